/*
 * Every answer comes from a fresh read under /proc and nothing is kept between calls, so two
 * answers can describe different moments. A file or directory that cannot be opened yields a
 * fallback value, not an error. statFields() parses the stat line for processState() and
 * cpuTicks(), and hasEnded() judges by the state letter.
 */
#include "ProcessInfo.h"

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace harness {

long currentSyscall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

namespace {

// The fields of /proc/PID/stat after the command's name, which may itself
// hold blanks and parentheses; the first is the state, field 3.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Searching from the end keeps a parenthesis in the name harmless: "7 (a) b) S 1" gives "S",
  // "1".
  size_t paren = text.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos)
    return fields;
  std::istringstream words(text.substr(paren + 1));
  for (std::string word; words >> word;)
    fields.push_back(word);
  return fields;
}

}  // namespace

char processState(pid_t pid) {
  std::vector<std::string> fields = statFields(pid);
  return fields.empty() ? '?' : fields[0][0];
}

std::vector<int> openDescriptors(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  std::vector<int> open;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr)
    return open;
  // Skips "." and "..", on which std::stoi would throw. For the calling process itself, the list
  // includes the descriptor opendir() holds.
  while (const dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.')
      open.push_back(std::stoi(entry->d_name));
  closedir(directory);
  return open;
}

long cpuTicks(pid_t pid) {
  // utime and stime are fields 14 and 15 of the whole line.
  std::vector<std::string> fields = statFields(pid);
  // Field n sits at index n - 3, so 14 and 15 are at 11 and 12, which takes 13 entries.
  if (fields.size() < 13)
    return 0;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  return 0;
}

bool hasEnded(pid_t pid) {
  char state = processState(pid);
  return state == '?' || state == 'Z';
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; file >> child;)
    children.push_back(child);
  return children;
}

bool hasPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long pending = 0;
  for (std::string line; std::getline(status, line);) {
    // A signal may wait for the thread or for the whole process; the two hexadecimal masks are
    // merged.
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
      pending |= std::stoull(line.substr(7), nullptr, 16);
  }
  // Signal n is bit n - 1: SIGINT, 2, is mask value 2. `signal` must be at least 1.
  return (pending >> (signal - 1) & 1) != 0;
}

}  // namespace harness
