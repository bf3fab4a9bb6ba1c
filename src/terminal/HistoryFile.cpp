#include "HistoryFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "Io.h"
#include "LineSource.h"

namespace {

constexpr mode_t kFileMode = 0600;  // the IDs a person typed are theirs alone
constexpr mode_t kDirectoryMode = 0700;
constexpr size_t kBlock = size_t{64} * 1024;  // the file's end is read this much at a time
constexpr long kLockPollNs = 1000000;         // a lock held elsewhere is tried again this often
// What the name of a trim's new file adds to the file's: the names that a
// later trim may remove (see removeLeftovers()).
constexpr std::string_view kTrimMark = ".mock-market-trim-";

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

// The last part of `path`.
std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether `id` is text of the locale's character encoding: whole
// characters, none of them NUL. A line that is not cannot be an entry of
// the editor's history, which holds characters.
bool isText(std::string_view id) {
  mbstate_t shift{};
  for (size_t at = 0; at < id.size();) {
    size_t used = mbrtowc(nullptr, id.data() + at, id.size() - at, &shift);
    if (used == 0 || used > id.size() - at)
      return false;  // a NUL, a character cut short, or no character at all
    at += used;
  }
  return mbsinit(&shift) != 0;
}

// Sleeps for `nanoseconds`, or less when a signal comes.
void sleepFor(long nanoseconds) {
  timespec wait{0, nanoseconds};
  // An interrupted pause only makes a lock be tried again sooner.
  static_cast<void>(nanosleep(&wait, nullptr));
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
  std::vector<std::string> ids;  // its IDs (lines that are not empty nor too long), oldest first
  size_t lines = 0;              // its lines, empty and long ones too
  size_t longLines = 0;          // its lines longer than HistoryFile::kLongestId
  bool whole = false;            // these are all the lines of the file
};

// Reads the file `fd`, `size` bytes long, backwards from its end a block at
// a time, until `wanted` IDs are found, or the start of the file, or
// HistoryFile::kReadLimit bytes: a file of any size, or one huge line,
// costs at most that in time. Only the IDs are kept, each of
// kLongestId bytes at most, so memory is bounded by what `wanted` of them
// take: a longer line is looked through for its start, not kept. A line
// that starts further back than the limit is not taken. `keepIds` false
// only counts. Returns 0 or an error number.
int readTail(int fd, off_t size, size_t wanted, bool keepIds, Tail* tail) {
  auto readable = static_cast<off_t>(std::min(static_cast<size_t>(size), HistoryFile::kReadLimit));
  const off_t floor = size - readable;
  // Left uninitialised: only what pread(2) filled is looked at.
  std::unique_ptr<char[]> block(new char[std::min(kBlock, static_cast<size_t>(readable))]);
  std::vector<std::string> found;  // newest first
  size_t ids = 0;                  // found, or counted
  std::string line;                // the end of the line being looked at, as far as read
  size_t length = 0;               // its length so far
  bool last = true;                // it is the file's last line
  // The line being looked at starts here. True when it makes `wanted`.
  auto taken = [&] {
    ++tail->lines;
    if (length > HistoryFile::kLongestId) {
      ++tail->longLines;
    } else if (length > 0) {
      ++ids;
      if (keepIds)
        found.push_back(std::move(line));
    }
    line.clear();
    length = 0;
    return ids == wanted;
  };
  off_t end = size;  // the file from here on has been looked at
  while (end > floor && ids < wanted) {
    size_t piece = std::min(kBlock, static_cast<size_t>(end - floor));
    off_t from = end - static_cast<off_t>(piece);
    if (int error = readAt(fd, block.get(), piece, from); error != 0)
      return error;
    bool enough = false;
    for (size_t at = piece; !enough;) {  // block[0, at) is still to be looked at
      const void* lineEnd = memrchr(block.get(), '\n', at);
      size_t start = lineEnd == nullptr
                         ? 0
                         : static_cast<size_t>(static_cast<const char*>(lineEnd) - block.get()) + 1;
      length += at - start;
      if (length > HistoryFile::kLongestId)
        line.clear();  // no ID: looked through, not kept
      else if (keepIds)
        line.insert(0, block.get() + start, at - start);
      if (lineEnd == nullptr)
        break;
      at = start - 1;
      if (last && length == 0) {  // the line end of the last line
        last = false;
        continue;
      }
      last = false;
      enough = taken();
    }
    end = from;
  }
  tail->whole = ids < wanted && end == 0;
  if (tail->whole && size > 0)
    static_cast<void>(taken());  // the first line, which no line end comes before
  if (keepIds)
    tail->ids.assign(std::make_move_iterator(found.rbegin()),
                     std::make_move_iterator(found.rend()));
  return 0;
}

// The new file of a trim, made beside the file that it is to replace.
struct NewFile {
  UniqueFd fd;
  std::string name;  // empty while it has none

  // Gives the file, made without a name, the name of this process's trim
  // of `target`, for the rename. Returns 0 or an error number.
  int link(const std::string& target) {
    std::string named = target + std::string(kTrimMark) + std::to_string(getpid());
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == -1)
      return errno;
    name = std::move(named);
    return 0;
  }
  // Gives the file up: it goes when its descriptor is closed, or once its
  // name is removed.
  void discard() {
    // Best effort: the failure that is told is the one that led here.
    if (!name.empty())
      static_cast<void>(unlink(name.c_str()));
    name.clear();
    fd.reset();
  }
};

// Makes the new file of a trim of `target`, and locks it, for as long as
// it lives here (see HistoryFile::removeLeftovers()). Where the file
// system can, it is made without a name (O_TMPFILE) and named only once it
// is complete, just before the rename, so that a trim killed on its way
// leaves nothing; otherwise under a name of its own (mkostemp(3), O_EXCL),
// which a later trim removes: two sessions never share one, and no link
// planted there is followed. Returns 0 or an error number.
int makeNewFile(const std::string& target, NewFile* out) {
  out->fd.reset(::open(directoryOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode));
  if (out->fd.get() == -1) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errno;
    std::string name = target + std::string(kTrimMark) + "XXXXXX";
    out->fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (out->fd.get() == -1)
      return errno;
    out->name = std::move(name);
  }
  // Not waited for: a file just made is nobody else's, but for a later
  // trim that took a named one for a leftover in the moment before this.
  if (flock(out->fd.get(), LOCK_EX | LOCK_NB) == -1)
    return errno;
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

HistoryFile::~HistoryFile() {
  finish();
}

void HistoryFile::load() {
  if (off_)
    return;
  Locked locked = lock(false, kLockWait);
  if (locked == Locked::kNo)
    return;
  // Held elsewhere throughout the wait, the file is read all the same:
  // whoever holds the lock may append meanwhile, which can cost at most
  // the ID being appended, and a trim only renames a new file over the
  // path, so the file read stays whole. Its trim is left to an append.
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
  if (locked == Locked::kBusy)
    return;
  // A file opened for reading only is somebody's choice to keep it as it is.
  if (writable_ && (!tail.whole || tail.lines > kKept || tail.longLines > 0))
    trim();
  unlock();
}

bool HistoryFile::add(std::string_view id) {
  if (!admit(id))
    return false;
  if (off_)
    return true;
  waiting_.emplace_back(id);
  // More than the file keeps after a trim need not wait.
  if (waiting_.size() > kKept)
    waiting_.pop_front();
  // Once IDs wait, the lock is only looked at: a session whose lock is held
  // for long waits once, not at every line.
  flush(waiting_.size() == 1 ? kLockWait : std::chrono::milliseconds(0));
  return true;
}

// Takes `id` into the history in memory, by the rules that add() tells.
bool HistoryFile::admit(std::string_view id) {
  if (id.empty() || id == kStopWord || id.size() > kLongestId ||
      id.find('\n') != std::string_view::npos || !isText(id) ||
      (!recent_.empty() && recent_.back() == id))
    return false;
  recent_.emplace_back(id);
  if (recent_.size() > kKept)
    recent_.pop_front();
  return true;
}

void HistoryFile::finish() {
  if (waiting_.empty() || off_)
    return;
  flush(kLockWait);
  if (waiting_.empty() || off_)
    return;
  size_t count = waiting_.size();
  waiting_.clear();
  report("history file " + place_.path + ": still locked by another process; " +
         std::to_string(count) + (count == 1 ? " ID" : " IDs") + " not saved");
}

// Appends the IDs that wait, once the lock is had within `wait`; when it is
// not, they wait on.
void HistoryFile::flush(std::chrono::milliseconds wait) {
  if (!writable_)
    fd_.reset();  // opened to be read: open it to be written, which tells why not
  Locked locked = lock(true, wait);
  if (locked != Locked::kYes) {
    if (locked == Locked::kNo)
      waiting_.clear();  // no file to append to: why was told
    return;
  }
  struct stat info {};
  if (fstat(fd_.get(), &info) == -1) {
    fail(place_.path, errno);
    return;
  }
  // A last line without its line end (a crash, a writer of its own) gets
  // one first, so that two IDs never run together into one.
  std::string text;
  char last = '\n';
  if (info.st_size > 0) {
    if (int error = readAt(fd_.get(), &last, 1, info.st_size - 1); error != 0) {
      fail(place_.path, error);
      return;
    }
  }
  if (last != '\n')
    text += '\n';
  for (const std::string& id : waiting_) {
    text += id;
    text += '\n';
  }
  if (int error = writeAll(fd_.get(), text.data(), text.size()); error != 0) {
    // A write that took part of the text (a full disk) would leave a piece
    // of an ID, which later sessions would offer: the file is cut back to
    // what it was. Should that fail too, the next append ends the piece's
    // line; the failure told is the write's either way.
    bool cutBack = ftruncate(fd_.get(), info.st_size) == 0;
    static_cast<void>(cutBack);
    fail(place_.path, error);
    return;
  }
  waiting_.clear();
  if (appendOnly_) {
    unlock();
    return;
  }
  // The lines the file holds now, whoever appended them.
  Tail tail;
  int error = fstat(fd_.get(), &info) == -1
                  ? errno
                  : readTail(fd_.get(), info.st_size, kMostLines, /*keepIds=*/false, &tail);
  if (error != 0) {
    fail(place_.path, error);
    return;
  }
  if (!tail.whole || tail.lines >= kMostLines || tail.longLines > 0)
    trim();
  unlock();
}

// Makes fd_ the file at the path, locked for this session alone. Another
// session's trim renames a new file over the path, and somebody may remove
// the file; the file locked is then no longer the one at the path, and
// the one at the path (made anew when `create`) is opened and locked
// instead. A lock that is held elsewhere is tried again until `wait` has
// passed (it is not waited for in flock(2), which would wait for as long as
// the holder likes); then fd_ stays open, and unlocked.
HistoryFile::Locked HistoryFile::lock(bool create, std::chrono::milliseconds wait) {
  auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (fd_.get() == -1 && !open(create))
      return Locked::kNo;
    bool locked = flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EINTR)
      continue;
    if (!locked && errno != EWOULDBLOCK) {
      fail(place_.path, errno);
      return Locked::kNo;
    }
    // Also when the lock is held: the file that holds it may have left the
    // path meanwhile.
    bool there = stillAtPath();
    if (off_)
      return Locked::kNo;
    if (!there) {
      fd_.reset();  // closing it lets go of its lock
      continue;
    }
    if (locked)
      return Locked::kYes;
    if (std::chrono::steady_clock::now() >= giveUp)
      return Locked::kBusy;
    sleepFor(kLockPollNs);
  }
}

// Whether fd_ is the file at the path. When that cannot be told, why is
// told, and the file is not used any more.
bool HistoryFile::stillAtPath() {
  struct stat held {};
  struct stat atPath {};
  if (fstat(fd_.get(), &held) == -1) {
    fail(place_.path, errno);
    return false;
  }
  if (stat(place_.path.c_str(), &atPath) == 0)
    return sameFile(held, atPath);
  if (errno != ENOENT)
    fail(place_.path, errno);
  return false;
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
// the old file or the new one, never part of one. The new file gets the
// old one's owner and group (a session run as root keeps a user's file
// the user's) and mode 0600; where the owner cannot be kept, the file is
// not replaced, that is said, and the session only appends from then on.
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
  removeLeftovers(target);
  NewFile out;
  if (int error = makeNewFile(target, &out); error != 0) {
    out.discard();
    fail(directoryOf(target), error);
    return;
  }
  struct stat made {};
  int error = fstat(out.fd.get(), &made) == -1 ? errno : 0;
  if (error == 0 && (made.st_uid != held.st_uid || made.st_gid != held.st_gid) &&
      fchown(out.fd.get(), held.st_uid, held.st_gid) == -1) {
    int reason = errno;
    out.discard();
    appendOnly_ = true;
    report("history file " + place_.path + ": cannot keep its owner (" + strerror(reason) +
           "); appended to, not trimmed");
    return;
  }
  if (error == 0 && fchmod(out.fd.get(), kFileMode) == -1)  // whatever the umask
    error = errno;
  if (error == 0)
    error = writeAll(out.fd.get(), text.data(), text.size());
  if (error == 0 && fsync(out.fd.get()) == -1)
    error = errno;
  if (error == 0 && out.name.empty())
    error = out.link(target);
  if (error == 0 && close(out.fd.release()) == -1)
    error = errno;
  if (error == 0 && rename(out.name.c_str(), target.c_str()) == -1)
    error = errno;
  if (error != 0) {
    out.discard();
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

// Removes what trims of the file that were killed left beside it: regular
// files named as a trim names its new file (the file's name, kTrimMark,
// letters and digits) whose lock nobody holds, since a trim holds its new
// file's lock from before it has a name until just before the rename, or
// until the trim is gone. Anything else so
// named (a link, a FIFO) is neither opened nor removed. What cannot be
// looked at stays: this only tidies up.
void HistoryFile::removeLeftovers(const std::string& target) {
  std::string prefix = baseNameOf(target);
  prefix += kTrimMark;
  UniqueFd directory(
      ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  DIR* entries = directory.get() == -1 ? nullptr : fdopendir(directory.get());
  if (entries == nullptr)
    return;
  int at = directory.release();  // the stream's now
  while (const dirent* entry = readdir(entries)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        !std::all_of(
            name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            }))
      continue;
    struct stat named {};
    struct stat opened {};
    if (fstatat(at, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISREG(named.st_mode))
      continue;
    UniqueFd left(
        openat(at, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (left.get() == -1 || fstat(left.get(), &opened) == -1 || !sameFile(named, opened) ||
        flock(left.get(), LOCK_EX | LOCK_NB) == -1)
      continue;  // its trim is at work, or it is not to be looked at
    // Locked by this session now, it is still the file of that name: a
    // trim makes its new file under a name nobody has.
    static_cast<void>(unlinkat(at, entry->d_name, 0));  // best effort, as all of this
  }
  static_cast<void>(closedir(entries));  // read only: nothing to lose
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
