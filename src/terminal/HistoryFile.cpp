#include "HistoryFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "CharacterDecoder.h"
#include "HistoryTail.h"
#include "Io.h"
#include "LineSource.h"
#include "ReplacementFile.h"

namespace {

constexpr mode_t kFileMode = 0600;  // the IDs a person typed are theirs alone
constexpr mode_t kDirectoryMode = 0700;
constexpr long kLockPollNs = 1000000;  // a lock held elsewhere is tried again this often
constexpr TailLimits kLimits{.longestId = HistoryFile::kLongestId,
                             .readLimit = HistoryFile::kReadLimit};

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

// Looks at the file `fd` (*info) and its last byte (*last, left as it is
// for an empty file). A file cut meanwhile by a writer that does not lock
// it is looked at again. Returns 0 or an error number.
int lastByte(int fd, struct stat* info, char* last) {
  int error = 0;
  for (int tries = 0; tries < 4; ++tries) {
    if (fstat(fd, info) == -1)
      return errno;
    if (info->st_size == 0)
      return 0;
    error = readAt(fd, last, 1, info->st_size - 1);
    if (error != ENODATA)
      return error;
  }
  return error;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
  Locked locked = lock(false, place_.lockWait);
  if (locked == Locked::kNo)
    return;
  // Held elsewhere throughout the wait, the file is read all the same:
  // whoever holds the lock may append meanwhile, which can cost at most
  // the ID being appended, and a trim only renames a new file over the
  // path, so the file read stays whole. Its trim is left to an append.
  Tail tail;
  // One more than is kept: a file that holds more is trimmed.
  int error = readTail(fd_.get(), kKept + 1, /*keepIds=*/true, kLimits, &tail);
  if (error != 0) {
    stopUsing(place_.path, error);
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
  // More than the file keeps after a trim need not wait; those dropped are
  // counted, for the end.
  if (waiting_.size() > kKept) {
    waiting_.pop_front();
    ++dropped_;
  }
  // Once IDs wait, the lock is only looked at: a session whose lock is held
  // for long waits once, not at every line.
  appendWaiting(waiting_.size() == 1 ? place_.lockWait : std::chrono::milliseconds(0));
  if (!waiting_.empty())
    nextTry_ = std::chrono::steady_clock::now() + kRetryEvery;
  return true;
}

int HistoryFile::retryWaiting() {
  if (waiting_.empty())
    return -1;
  auto now = std::chrono::steady_clock::now();
  if (now >= nextTry_) {
    appendWaiting(std::chrono::milliseconds(0));
    if (waiting_.empty())
      return -1;
    nextTry_ = now + kRetryEvery;
  }
  // Rounded up: a wait that ends a little early would only come back here
  // to wait again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTry_ - now);
  return static_cast<int>(left.count());
}

// Takes `id` into the history in memory, by the rules that add() tells.
bool HistoryFile::admit(std::string_view id) {
  if (id.empty() || id == kStopWord || id.size() > kLongestId ||
      id.find('\n') != std::string_view::npos || !CharacterDecoder::isLineText(id) ||
      (!recent_.empty() && recent_.back() == id))
    return false;
  recent_.emplace_back(id);
  if (recent_.size() > kKept)
    recent_.pop_front();
  return true;
}

void HistoryFile::finish() {
  if (off_)
    return;
  if (!waiting_.empty())
    appendWaiting(place_.lockWait);
  if (off_)
    return;  // why was told
  size_t count = waiting_.size() + dropped_;
  if (count == 0)
    return;
  bool stillLocked = !waiting_.empty();
  waiting_.clear();
  dropped_ = 0;
  tell("history file " + place_.path +
       (stillLocked ? ": still locked by another process; "
                    : ": locked by another process meanwhile; ") +
       std::to_string(count) + (count == 1 ? " ID" : " IDs") + " not saved");
}

// Appends the IDs that wait, once the lock is had within `wait`; when it is
// not, they wait on.
void HistoryFile::appendWaiting(std::chrono::milliseconds wait) {
  if (!writable_)
    fd_.reset();  // opened to be read: open it to be written, which tells why not
  Locked locked = lock(true, wait);
  if (locked != Locked::kYes) {
    if (locked == Locked::kNo)
      waiting_.clear();  // no file to append to: why was told
    return;
  }
  // A last line without its line end (a crash, a writer of its own) gets
  // one first, so that two IDs never run together into one.
  struct stat info {};
  char last = '\n';
  if (int error = lastByte(fd_.get(), &info, &last); error != 0) {
    stopUsing(place_.path, error);
    return;
  }
  std::string text;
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
    stopUsing(place_.path, error);
    return;
  }
  waiting_.clear();
  if (appendOnly_) {
    unlock();
    return;
  }
  // The lines the file holds now, whoever appended them.
  Tail tail;
  int error = readTail(fd_.get(), kMostLines, /*keepIds=*/false, kLimits, &tail);
  if (error != 0) {
    stopUsing(place_.path, error);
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
      stopUsing(place_.path, errno);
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
    stopUsing(place_.path, errno);
    return false;
  }
  if (stat(place_.path.c_str(), &atPath) == 0)
    return sameFile(held, atPath);
  if (errno != ENOENT)
    stopUsing(place_.path, errno);
  return false;
}

// The name to open for the history path: the path itself (*direct true:
// opened with O_NOFOLLOW, so that a link put there meanwhile is not
// followed), or, where a symbolic link of the session's user's own is
// there, what it names, read from the link that was looked at. A link of
// another user's is not followed, by the rule of the kernel's
// protected_symlinks in sticky directories: a session run as root (sudo -E
// keeps XDG_STATE_HOME) would otherwise write wherever a link planted in
// somebody else's directory points. False when nothing is to be opened
// (told).
bool HistoryFile::nameToOpen(std::string* name, bool* direct) {
  *name = place_.path;
  *direct = true;
  UniqueFd at(::open(place_.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat link {};
  if (at.get() == -1 || fstat(at.get(), &link) == -1 || !S_ISLNK(link.st_mode))
    return true;  // what is there, if anything, is opened and looked at as it is
  if (link.st_uid != geteuid()) {
    stopUsing(place_.path, "a symbolic link of another user's; not followed");
    return false;
  }
  std::string target(PATH_MAX, '\0');
  ssize_t length = readlinkat(at.get(), "", target.data(), target.size());
  if (length == -1 || static_cast<size_t>(length) == target.size()) {
    stopUsing(place_.path, length == -1 ? errno : ENAMETOOLONG);
    return false;
  }
  target.resize(static_cast<size_t>(length));
  *name = target.starts_with('/') ? target : directoryOf(place_.path) + "/" + target;
  *direct = false;
  return true;
}

// Opens the file at the path as fd_, made when missing and `create`. Only a
// regular file is opened: the path is looked at first, so that a FIFO or a
// device is never opened, and opened without waiting (O_NONBLOCK) and
// looked at again, for a path that changed meanwhile. A symbolic link of
// the user's own is followed, also to a file that it names but that is
// not there yet (see nameToOpen()).
bool HistoryFile::open(bool create) {
  std::string name;
  bool direct = true;
  if (!nameToOpen(&name, &direct))
    return false;
  struct stat info {};
  if (stat(name.c_str(), &info) == 0) {
    if (!usable(info))
      return false;
  } else if (errno != ENOENT) {
    stopUsing(place_.path, errno);
    return false;
  } else if (!create) {
    return false;  // no file yet is no fault
  } else if (place_.createDirectory) {
    std::string directory = directoryOf(place_.path);
    if (!makeDirectories(directory)) {
      stopUsing(directory, errno);
      return false;
    }
  }
  const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (direct ? O_NOFOLLOW : 0);
  fd_.reset(::open(name.c_str(), O_RDWR | O_APPEND | flags | (create ? O_CREAT : 0), kFileMode));
  writable_ = true;
  if (fd_.get() == -1 && !create && (errno == EACCES || errno == EROFS)) {
    fd_.reset(::open(name.c_str(), O_RDONLY | flags));
    writable_ = false;
  }
  if (fd_.get() == -1) {
    if (errno == ENOENT && !create)
      return false;  // removed meanwhile
    stopUsing(place_.path, errno);
    return false;
  }
  if (fstat(fd_.get(), &info) == -1) {
    stopUsing(place_.path, errno);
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
    stopUsing(place_.path, "not a regular file");
  }
  return false;
}

void HistoryFile::unlock() {
  if (fd_.get() != -1 && flock(fd_.get(), LOCK_UN) == -1)
    fd_.reset();  // closing lets go of the lock all the same
}

// Replaces the file, locked by this session, with its last kKept IDs: read
// again (other sessions may have appended since this one looked), and put
// in its place by replaceFile() (beside the target, for a symbolic link,
// which stays), with the old one's owner and group and mode 0600. Where
// that cannot be done (the owner cannot be kept, the directory cannot be
// written), the file is not replaced, that is said, and the session only
// appends from then on.
void HistoryFile::trim() {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(place_.path.c_str(), nullptr), &free);
  if (resolved == nullptr) {
    stopUsing(place_.path, errno);
    return;
  }
  std::string target = resolved.get();
  struct stat held {};
  struct stat there {};
  if (fstat(fd_.get(), &held) == -1 || stat(target.c_str(), &there) == -1) {
    stopUsing(place_.path, errno);
    return;
  }
  if (!sameFile(held, there))
    return;  // the link was changed meanwhile; the next append looks again
  Tail tail;
  if (int error = readTail(fd_.get(), kKept, /*keepIds=*/true, kLimits, &tail); error != 0) {
    stopUsing(place_.path, error);
    return;
  }

  std::string text;
  for (const std::string& id : tail.ids) {
    text += id;
    text += '\n';
  }
  Replacement done = replaceFile(target, text, held, kFileMode);
  // Where no trim can be made, the file is still appended to: said once.
  std::string why;
  switch (done.failed) {
    case Replacement::Failed::kNothing:
      break;
    case Replacement::Failed::kMaking:
      why = "cannot be trimmed in " + directoryOf(target) + " (" + strerror(done.error) + ")";
      break;
    case Replacement::Failed::kOwner:
      why = std::string("cannot keep its owner (") + strerror(done.error) + ")";
      break;
    case Replacement::Failed::kWriting:
      why = std::string("cannot be trimmed (") + strerror(done.error) + ")";
      break;
  }
  if (!why.empty()) {
    appendOnly_ = true;
    tell("history file " + place_.path + ": " + why + "; appended to, not trimmed");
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

void HistoryFile::stopUsing(const std::string& what, int error) {
  stopUsing(what, std::string_view(strerror(error)));
}

// Tells that the file cannot be used, once, and stops using it.
void HistoryFile::stopUsing(const std::string& what, std::string_view reason) {
  if (off_)
    return;
  off_ = true;
  fd_.reset();
  std::string message = "history file " + what + ": ";
  message += reason;
  tell(message);
}

void HistoryFile::tell(const std::string& message) {
  if (beforeTelling_)
    beforeTelling_();
  report(message);
}
