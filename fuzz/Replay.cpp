// The fuzz targets' main outside libFuzzer: runs the target once over each
// file named, and over each file in each directory named (not further
// down), in the order of their names, so that a finding fails the build
// that replays it. Exits 1 when an argument cannot be read or names no
// input at all: a corpus that went missing must not pass as replayed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "UniqueFd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool readFile(const std::string& path, std::string& bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() == -1)
    return false;
  bytes.clear();
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got == -1 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    bytes.append(chunk, static_cast<size_t>(got));
  }
}

// The files that `path` names: itself, or what its directory holds.
bool inputsOf(const std::string& path, std::vector<std::string>& inputs) {
  struct stat info {};
  if (stat(path.c_str(), &info) == -1)
    return false;
  if (!S_ISDIR(info.st_mode)) {
    inputs.push_back(path);
    return true;
  }
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr)
    return false;
  std::vector<std::string> found;
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name[0] == '.')
      continue;  // ".", "..", and files kept hidden
    std::string input = path;
    input += '/';
    input += name;
    found.push_back(std::move(input));
  }
  bool listed = errno == 0;
  if (closedir(directory) == -1)
    listed = false;
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
  return listed;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!inputsOf(argv[i], inputs)) {
      fprintf(stderr, "replay: %s: %s\n", argv[i], strerror(errno));
      return 1;
    }
  }
  if (inputs.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::string bytes;
  for (const std::string& input : inputs) {
    if (!readFile(input, bytes)) {
      fprintf(stderr, "replay: %s: %s\n", input.c_str(), strerror(errno));
      return 1;
    }
    // Printed first, so that a failure names the input that caused it.
    fprintf(stderr, "replay: %s\n", input.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  fprintf(stderr, "replay: %zu inputs, all passed\n", inputs.size());
  return 0;
}
