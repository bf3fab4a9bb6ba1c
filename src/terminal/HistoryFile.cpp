#include "HistoryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Io.h"
#include "LineSource.h"

namespace {

constexpr mode_t kFileMode = 0600;  // the IDs a person typed are theirs alone
constexpr mode_t kDirectoryMode = 0700;
constexpr size_t kBlock = size_t{64} * 1024;  // the file's end is read this much at a time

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

// The directory that holds `path`.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether `info` is the null device, the usual way to keep no history: a
// symbolic link to /dev/null, or the variable set to it.
bool isNullDevice(const struct stat& info) {
  struct stat null {};
  return S_ISCHR(info.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         null.st_rdev == info.st_rdev;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads `length` bytes at `offset`. Returns 0, or an error number; EIO for
// a file that ends before them (cut meanwhile by a writer that does not
// lock it).
int readAt(int fd, char* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t got = pread(fd, data, length, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno;
    if (got == 0)
      return EIO;
    data += got;
    length -= static_cast<size_t>(got);
    offset += got;
  }
  return 0;
}

// The end of a history file, as far as it was read.
struct Tail {
  std::vector<std::string> ids;  // its lines but the empty ones, oldest first
  size_t lines = 0;              // its lines, empty ones too
  bool whole = false;            // these are all the lines of the file
};

// Reads the file `fd`, `size` bytes long, backwards from its end a block at
// a time, until `wanted` IDs (lines that are not empty) are found, or the
// start of the file, or HistoryFile::kReadLimit bytes: a file of any size,
// or one huge line, costs at most that in time and memory. A line that
// starts further back than that is not taken. `keepIds` false only counts.
// Returns 0 or an error number.
int readTail(int fd, off_t size, size_t wanted, bool keepIds, Tail* tail) {
  size_t length = std::min(static_cast<size_t>(size), HistoryFile::kReadLimit);
  // Left uninitialised: only what pread(2) filled is looked at, and pages
  // never written cost no memory.
  std::unique_ptr<char[]> buffer(new char[length]);
  std::vector<std::pair<size_t, size_t>> found;  // the IDs' [start, end) in buffer, newest first
  size_t start = length;    // buffer[start, length) holds the last bytes of the file
  size_t lineEnd = length;  // where the line being looked at ends
  bool enough = false;
  while (start > 0 && !enough) {
    size_t from = start - std::min(kBlock, start);
    off_t offset = size - static_cast<off_t>(length - from);
    if (int error = readAt(fd, buffer.get() + from, start - from, offset); error != 0)
      return error;
    for (size_t at = start; at > from && !enough;) {
      const void* end = memrchr(buffer.get() + from, '\n', at - from);
      if (end == nullptr)
        break;
      at = static_cast<size_t>(static_cast<const char*>(end) - buffer.get());
      if (at + 1 == length) {  // the line end of the last line
        lineEnd = at;
        continue;
      }
      ++tail->lines;
      if (lineEnd > at + 1)
        found.emplace_back(at + 1, lineEnd);
      lineEnd = at;
      enough = found.size() == wanted;
    }
    start = from;
  }
  tail->whole = !enough && length == static_cast<size_t>(size);
  if (tail->whole && length > 0) {  // the first line, which no line end comes before
    ++tail->lines;
    if (lineEnd > 0)
      found.emplace_back(0, lineEnd);
  }
  if (keepIds) {
    std::reverse(found.begin(), found.end());  // oldest first
    for (const auto& [begin, end] : found)
      tail->ids.emplace_back(buffer.get() + begin, end - begin);
  }
  return 0;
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
  if (!place_.problem.empty()) {
    off_ = true;
    report("no history file: " + place_.problem);
  }
  if (place_.path.empty())
    off_ = true;
}

void HistoryFile::load() {
  if (off_ || !lock(false))
    return;
  struct stat info {};
  Tail tail;
  // One more than is kept: a file that holds more is trimmed.
  int error = fstat(fd_.get(), &info) == -1 ? errno
                                            : readTail(fd_.get(), info.st_size, kKept + 1,
                                                       /*keepIds=*/true, &tail);
  if (error != 0) {
    fail(place_.path, error);
    return;
  }
  size_t skipped = tail.ids.size() > kKept ? tail.ids.size() - kKept : 0;
  for (size_t i = skipped; i < tail.ids.size(); ++i)
    admit(tail.ids[i]);
  // A file opened for reading only is somebody's choice to keep it as it is.
  if (writable_ && (!tail.whole || tail.lines > kKept))
    trim();
  unlock();
}

bool HistoryFile::add(std::string_view id) {
  if (!admit(id))
    return false;
  if (!off_)
    append(id);
  return true;
}

// Takes `id` into the history in memory, by the rules that add() tells.
bool HistoryFile::admit(std::string_view id) {
  if (id.empty() || id == kStopWord || (!recent_.empty() && recent_.back() == id))
    return false;
  recent_.emplace_back(id);
  if (recent_.size() > kKept)
    recent_.pop_front();
  return true;
}

void HistoryFile::append(std::string_view id) {
  if (!writable_)
    fd_.reset();  // opened to be read: open it to be written, which tells why not
  if (!lock(true))
    return;
  struct stat info {};
  if (fstat(fd_.get(), &info) == -1) {
    fail(place_.path, errno);
    return;
  }
  // A last line without its line end (a crash, a full disk) gets one
  // first, so that two IDs never run together into one.
  std::string line;
  char last = '\n';
  if (info.st_size > 0) {
    if (int error = readAt(fd_.get(), &last, 1, info.st_size - 1); error != 0) {
      fail(place_.path, error);
      return;
    }
  }
  if (last != '\n')
    line += '\n';
  line += id;
  line += '\n';
  Tail tail;
  int error = writeAll(fd_.get(), line.data(), line.size());
  if (error == 0 && fstat(fd_.get(), &info) == -1)
    error = errno;
  // The lines the file holds now, whoever appended them.
  if (error == 0)
    error = readTail(fd_.get(), info.st_size, kMostLines, /*keepIds=*/false, &tail);
  if (error != 0) {
    fail(place_.path, error);
    return;
  }
  if (!tail.whole || tail.lines >= kMostLines)
    trim();
  unlock();
}

// Makes fd_ the file at the path, locked for this session alone. Another
// session's trim renames a new file over the path, and somebody may remove
// the file; the file locked is then no longer the one at the path, and
// the one at the path (made anew when `create`) is opened and locked
// instead. False when there is no file to use; why is told, if that is a
// fault.
bool HistoryFile::lock(bool create) {
  for (;;) {
    if (fd_.get() == -1 && !open(create))
      return false;
    if (flock(fd_.get(), LOCK_EX) == -1) {
      if (errno == EINTR)
        continue;
      fail(place_.path, errno);
      return false;
    }
    struct stat held {};
    struct stat atPath {};
    if (fstat(fd_.get(), &held) == -1) {
      fail(place_.path, errno);
      return false;
    }
    int found = stat(place_.path.c_str(), &atPath);
    if (found == 0 && sameFile(held, atPath))
      return true;
    if (found == -1 && errno != ENOENT) {
      fail(place_.path, errno);
      return false;
    }
    fd_.reset();  // closing it lets go of its lock
  }
}

// Opens the file at the path as fd_, made when missing and `create`. Only a
// regular file is opened: the path is looked at first, so that a FIFO or a
// device is never opened, and opened without waiting (O_NONBLOCK) and
// looked at again, for a path that changed meanwhile. A symbolic link is
// followed, also to a file that it names but that is not there yet.
bool HistoryFile::open(bool create) {
  struct stat info {};
  if (stat(place_.path.c_str(), &info) == 0) {
    if (!usable(info))
      return false;
  } else if (errno != ENOENT) {
    fail(place_.path, errno);
    return false;
  } else if (!create) {
    return false;  // no file yet is no fault
  } else if (place_.createDirectory) {
    std::string directory = directoryOf(place_.path);
    if (!makeDirectories(directory)) {
      fail(directory, errno);
      return false;
    }
  }
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  fd_.reset(
      ::open(place_.path.c_str(), O_RDWR | O_APPEND | kFlags | (create ? O_CREAT : 0), kFileMode));
  writable_ = true;
  if (fd_.get() == -1 && !create && (errno == EACCES || errno == EROFS)) {
    fd_.reset(::open(place_.path.c_str(), O_RDONLY | kFlags));
    writable_ = false;
  }
  if (fd_.get() == -1) {
    if (errno == ENOENT && !create)
      return false;  // removed meanwhile
    fail(place_.path, errno);
    return false;
  }
  if (fstat(fd_.get(), &info) == -1) {
    fail(place_.path, errno);
    return false;
  }
  return usable(info);
}

// Whether what the path names can hold the history. When not, the file is
// not used any more: silently for the null device, told for anything else.
bool HistoryFile::usable(const struct stat& info) {
  if (S_ISREG(info.st_mode))
    return true;
  if (isNullDevice(info)) {
    off_ = true;
    fd_.reset();
  } else {
    fail(place_.path, "not a regular file");
  }
  return false;
}

void HistoryFile::unlock() {
  if (fd_.get() != -1 && flock(fd_.get(), LOCK_UN) == -1)
    fd_.reset();  // closing lets go of the lock all the same
}

// Replaces the file, locked by this session, with its last kKept IDs: read
// again (other sessions may have appended since this one looked), written
// to a new file beside it (beside the target, for a symbolic link, which
// stays), flushed to the disk and renamed over it, so that a crash leaves
// the old file or the new one, never part of one. The new file's name is
// this trim's own (mkostemp(3), O_EXCL): two sessions never share one, and
// no link planted there is followed.
void HistoryFile::trim() {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(place_.path.c_str(), nullptr), &free);
  if (resolved == nullptr) {
    fail(place_.path, errno);
    return;
  }
  std::string target = resolved.get();
  struct stat held {};
  struct stat there {};
  if (fstat(fd_.get(), &held) == -1 || stat(target.c_str(), &there) == -1) {
    fail(place_.path, errno);
    return;
  }
  if (!sameFile(held, there))
    return;  // the link was changed meanwhile; the next append looks again
  Tail tail;
  if (int error = readTail(fd_.get(), held.st_size, kKept, /*keepIds=*/true, &tail); error != 0) {
    fail(place_.path, error);
    return;
  }
  std::string text;
  for (const std::string& id : tail.ids) {
    text += id;
    text += '\n';
  }
  std::string temporary = target + ".XXXXXX";
  UniqueFd out(mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() == -1) {
    fail(directoryOf(target), errno);
    return;
  }
  int error = writeAll(out.get(), text.data(), text.size());
  if (error == 0 && fsync(out.get()) == -1)
    error = errno;
  if (error == 0 && close(out.release()) == -1)
    error = errno;
  if (error == 0 && rename(temporary.c_str(), target.c_str()) == -1)
    error = errno;
  if (error != 0) {
    // Best effort: the failure that is told is the one above.
    static_cast<void>(unlink(temporary.c_str()));
    fail(place_.path, error);
    return;
  }
  // The old file's lock goes now: a session waiting for it finds the new
  // file at the path. The old file itself stays open until the session
  // ends (or trims again): the last close frees its blocks, which for a
  // huge file takes long (0.45 s for 1 GB on ext4), and that must not
  // stand between a session's start and its prompt.
  unlock();
  replaced_ = std::move(fd_);
}

void HistoryFile::fail(const std::string& what, int error) {
  fail(what, std::string_view(strerror(error)));
}

// Tells that the file cannot be used, once, and stops using it.
void HistoryFile::fail(const std::string& what, std::string_view reason) {
  if (off_)
    return;
  off_ = true;
  fd_.reset();
  std::string message = "history file " + what + ": ";
  message += reason;
  report(message);
}
