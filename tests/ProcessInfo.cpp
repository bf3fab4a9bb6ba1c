#include "ProcessInfo.h"

#include <dirent.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Basics.h"

namespace harness {

namespace {

// The text of /proc/PID/NAME. Each is read whole, then parsed: a process
// may end at any moment, and a read that finds it gone gives nothing (see
// fileText), which each function below takes as "cannot be read".
std::string procText(pid_t pid, const std::string& name) {
  return fileText("/proc/" + std::to_string(pid) + "/" + name);
}

// The fields of /proc/PID/stat after the command's name, which may itself
// hold blanks and parentheses; the first is the state, field 3.
std::vector<std::string> statFields(pid_t pid) {
  std::string text = procText(pid, "stat");
  size_t paren = text.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos)
    return fields;
  std::istringstream words(text.substr(paren + 1));
  for (std::string word; words >> word;)
    fields.push_back(word);
  return fields;
}

// The value of the line of /proc/PID/status that starts with `key`, such as
// "VmRSS:"; empty when there is none.
std::string statusValue(const std::string& status, std::string_view key) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(key))
      return line.substr(key.size());
  return {};
}

}  // namespace

long currentSyscall(pid_t pid) {
  std::istringstream text(procText(pid, "syscall"));
  long number = -1;
  if (!(text >> number))
    return -1;
  return number;
}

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
  std::string value = statusValue(procText(pid, "status"), "VmRSS:");
  return value.empty() ? 0 : std::stol(value);
}

bool hasEnded(pid_t pid) {
  char state = processState(pid);
  return state == '?' || state == 'Z';
}

std::vector<pid_t> childrenOf(pid_t pid) {
  std::istringstream text(procText(pid, "task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child = 0; text >> child;)
    children.push_back(child);
  return children;
}

bool hasPending(pid_t pid, int signal) {
  std::string status = procText(pid, "status");
  unsigned long long pending = 0;
  for (std::string_view key : {"SigPnd:", "ShdPnd:"}) {
    std::string value = statusValue(status, key);
    if (!value.empty())
      pending |= std::stoull(value, nullptr, 16);
  }
  return (pending >> (signal - 1) & 1) != 0;
}

}  // namespace harness
