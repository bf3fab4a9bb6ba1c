#include "HistoryFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Io.h"

namespace {

constexpr mode_t kFileMode = 0600;  // the IDs a person typed are theirs alone
constexpr mode_t kDirectoryMode = 0700;

// Makes `directory` and any parents missing, each of mode 0700.
bool makeDirectories(const std::string& directory) {
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    std::string part = directory.substr(0, slash);
    if (mkdir(part.c_str(), kDirectoryMode) == -1 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      return true;
  }
}

}  // namespace

HistoryFile::Place HistoryFile::fromEnvironment() {
  Place place;
  if (const char* named = getenv("MOCK_MARKET_HISTFILE")) {
    place.path = named;  // set and empty: no file, by the user's choice
    return place;
  }
  std::string base;
  if (const char* state = getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    base = state;
  } else if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/state";
  } else {
    place.problem = "neither XDG_STATE_HOME nor HOME is set";
    return place;
  }
  place.path = base + "/mock-market/history";
  place.createDirectory = true;
  return place;
}

HistoryFile::HistoryFile(Place place) : place_(std::move(place)) {
  if (!place_.problem.empty())
    fail("", 0);
}

HistoryFile::~HistoryFile() {
  if (fd_ != -1)
    close(fd_);  // every line was written whole before; nothing is pending
}

void HistoryFile::load() {
  if (place_.path.empty() || failed_)
    return;
  int fd = open(place_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    if (errno != ENOENT)  // no file yet is no failure
      fail(place_.path, errno);
    return;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      fail(place_.path, errno);
      close(fd);
      return;
    }
    if (got == 0)
      break;
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      recent_.emplace_back(text, start, end - start);
    if (recent_.size() > kKept)
      recent_.pop_front();
    ++linesInFile_;
    start = end + 1;
  }
  if (linesInFile_ > kKept)
    rewrite();
}

bool HistoryFile::add(std::string_view id) {
  if (id.empty() || id == "stop" || (!recent_.empty() && recent_.back() == id))
    return false;
  recent_.emplace_back(id);
  if (recent_.size() > kKept)
    recent_.pop_front();
  if (place_.path.empty() || failed_)
    return true;
  if (fd_ == -1 && !openForAppending())
    return true;
  std::string line(id);
  line += '\n';
  if (int error = writeAll(fd_, line.data(), line.size()); error != 0) {
    fail(place_.path, error);
    return true;
  }
  if (++linesInFile_ >= 2 * kKept)
    rewrite();
  return true;
}

bool HistoryFile::openForAppending() {
  if (place_.createDirectory) {
    std::string directory = place_.path.substr(0, place_.path.rfind('/'));
    if (!makeDirectories(directory)) {
      fail(directory, errno);
      return false;
    }
  }
  fd_ = open(place_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd_ == -1) {
    fail(place_.path, errno);
    return false;
  }
  return true;
}

// Replaces the file with the last kKept IDs: written beside it and renamed
// over it, so that a crash leaves the old file or the new one, never half.
void HistoryFile::rewrite() {
  std::string text;
  for (const std::string& id : recent_) {
    text += id;
    text += '\n';
  }
  std::string temporary = place_.path + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd == -1) {
    fail(temporary, errno);
    return;
  }
  int error = writeAll(fd, text.data(), text.size());
  if (close(fd) == -1 && error == 0)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), place_.path.c_str()) == -1)
    error = errno;
  if (error != 0) {
    unlink(temporary.c_str());  // best effort; the failure is what is told
    fail(place_.path, error);
    return;
  }
  linesInFile_ = recent_.size();
  if (fd_ != -1) {
    close(fd_);  // it appends to the old file; the next append reopens
    fd_ = -1;
  }
}

void HistoryFile::fail(const std::string& what, int error) {
  if (failed_)
    return;
  failed_ = true;
  report(error != 0 ? "history file " + what + ": " + strerror(error)
                    : "no history file: " + place_.problem);
}
