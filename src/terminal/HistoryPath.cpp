#include "HistoryPath.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "FileIdentity.h"

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr long kLockPollNs = 1000000;  // a lock held elsewhere is tried again this often
// The most symbolic links one walk follows, as the kernel's own bound.
constexpr int kMostLinks = 40;
// How often a path that changes between the look at it and its open is
// walked again before the file is given up.
constexpr int kMostWalks = 16;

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

// `directory`/`name`, as the walk spells what it reached ("" is the
// working directory).
std::string joined(const std::string& directory, const std::string& name) {
  if (directory.empty())
    return name;
  return directory.ends_with('/') ? directory + name : directory + "/" + name;
}

std::string shown(const std::string& spelled) {
  return spelled.empty() ? std::string(".") : spelled;
}

// Puts the names of `path` before those in `pending`, a stack whose next
// name is its last; the empty ones and "." are no names.
void pushNames(std::string_view path, std::vector<std::string>* pending) {
  std::vector<std::string> names;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".")
      names.emplace_back(name);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  pending->insert(pending->end(), names.rbegin(), names.rend());
}

bool othersMayWrite(const struct stat& info) {
  return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool trustedOwner(uid_t owner) {
  return owner == geteuid() || owner == 0;
}

// Why the directory `info` cannot be trusted with the way to the file:
// somebody else than the session's user and root could change what is in
// it. Empty when it can.
std::string_view distrust(const struct stat& info) {
  if (!trustedOwner(info.st_uid))
    return "a directory of another user's; not used";
  if (othersMayWrite(info) && (info.st_mode & S_ISVTX) == 0)
    return "a directory that other users can write; not used";
  return {};
}

}  // namespace

// What a walk found: the file's directory, its name there, and what the
// name was when it was looked at.
struct HistoryPath::Found {
  UniqueFd directory;         // O_PATH; -1 where a directory on the way is missing
  std::string directoryPath;  // as the walk spelled it
  bool othersWrite = false;   // the directory is writable by others (and sticky)
  std::string name;
  UniqueFd look;  // O_PATH | O_NOFOLLOW; -1 where nothing has the name
  struct stat info {};
};

HistoryPath::HistoryPath(std::string path, bool createDirectories, Stop stop)
    : path_(std::move(path)), createDirectories_(createDirectories), stop_(std::move(stop)) {}

// Walks the path as the class comment says. kFound: the last name is
// there, as `found` says; kMissing: it is not, nor perhaps the directory
// (made first when `create` and createDirectories_); kStopped: told why.
HistoryPath::Walk HistoryPath::walk(bool create, Found* found) {
  struct Directory {
    UniqueFd fd;
    std::string spelled;
    bool othersWrite;
  };
  std::vector<Directory> way;
  // Takes `fd`, a directory reached as `spelled`, as the next on the way.
  auto enter = [&](UniqueFd fd, std::string spelled) {
    struct stat info {};
    if (fd.get() == -1 || fstat(fd.get(), &info) == -1) {
      stop(path_, errno);
      return false;
    }
    if (!S_ISDIR(info.st_mode)) {
      stop(path_, ENOTDIR);
      return false;
    }
    if (std::string_view why = distrust(info); !why.empty()) {
      stop(path_, shown(spelled) + ": " + std::string(why));
      return false;
    }
    way.push_back({std::move(fd), std::move(spelled), othersMayWrite(info)});
    return true;
  };
  auto start = [&](bool absolute) {
    way.clear();
    const char* spelled = absolute ? "/" : ".";
    return enter(UniqueFd(::open(spelled, O_PATH | O_DIRECTORY | O_CLOEXEC)), absolute ? "/" : "");
  };

  std::vector<std::string> pending;
  pushNames(path_, &pending);
  if (pending.empty()) {
    stop(path_, "not a regular file");  // "/", ".": a directory
    return Walk::kStopped;
  }
  if (!start(path_.starts_with('/')))
    return Walk::kStopped;
  int links = 0;
  int made = 0;
  while (!pending.empty()) {
    const bool last = pending.size() == 1;
    std::string name = std::move(pending.back());
    pending.pop_back();
    Directory& here = way.back();
    std::string spelled = joined(here.spelled, name);
    if (name == "..") {
      if (last) {
        stop(path_, "not a regular file");
        return Walk::kStopped;
      }
      if (way.size() > 1) {
        way.pop_back();  // the one it was reached from
        continue;
      }
      // Above where the walk started: looked at as any directory on the way.
      UniqueFd up(openat(here.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      way.pop_back();
      if (!enter(std::move(up), spelled))
        return Walk::kStopped;
      continue;
    }
    UniqueFd look(openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (look.get() == -1) {
      if (errno != ENOENT) {
        stop(path_, errno);
        return Walk::kStopped;
      }
      if (last) {
        found->directory = std::move(here.fd);
        found->directoryPath = shown(here.spelled);
        found->othersWrite = here.othersWrite;
        found->name = name;
        return Walk::kMissing;
      }
      if (!create)
        return Walk::kMissing;  // no file yet is no fault
      if (!createDirectories_) {
        stop(path_, ENOENT);
        return Walk::kStopped;
      }
      // Made, and then looked at as any directory on the way; somebody
      // who removes it meanwhile makes it be made again, a few times.
      if (++made > kMostWalks) {
        stop(spelled, "removed each time it was made");
        return Walk::kStopped;
      }
      if (mkdirat(here.fd.get(), name.c_str(), kDirectoryMode) == -1 && errno != EEXIST) {
        stop(spelled, errno);
        return Walk::kStopped;
      }
      pending.push_back(std::move(name));
      continue;
    }
    struct stat info {};
    if (fstat(look.get(), &info) == -1) {
      stop(path_, errno);
      return Walk::kStopped;
    }
    if (S_ISLNK(info.st_mode)) {
      if (!trustedOwner(info.st_uid)) {
        // The last part of the path itself is the path: not named twice.
        std::string why = last && links == 0 ? std::string() : spelled + ": ";
        why += "a symbolic link of another user's; not followed";
        stop(path_, why);
        return Walk::kStopped;
      }
      std::string target(PATH_MAX, '\0');
      ssize_t length = readlinkat(look.get(), "", target.data(), target.size());
      int error = length == -1                                   ? errno
                  : static_cast<size_t>(length) == target.size() ? ENAMETOOLONG
                  : ++links > kMostLinks                         ? ELOOP
                                                                 : 0;
      if (error != 0) {
        stop(path_, error);
        return Walk::kStopped;
      }
      target.resize(static_cast<size_t>(length));
      pushNames(target, &pending);
      if (target.starts_with('/') && !start(true))
        return Walk::kStopped;
      if (pending.empty()) {
        stop(path_, "not a regular file");  // a link to "/"
        return Walk::kStopped;
      }
      continue;
    }
    if (last) {
      found->directory = std::move(here.fd);
      found->directoryPath = shown(here.spelled);
      found->othersWrite = here.othersWrite;
      found->name = name;
      found->look = std::move(look);
      found->info = info;
      return Walk::kFound;
    }
    if (!enter(std::move(look), spelled))
      return Walk::kStopped;
  }
  return Walk::kStopped;  // not reached: the last name returns above
}

HistoryPath::Locked HistoryPath::lock(bool create, std::chrono::milliseconds wait) {
  auto giveUp = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (fd_.get() == -1 && !open(create))
      return Locked::kNo;
    bool locked = flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EINTR)
      continue;
    if (!locked && errno != EWOULDBLOCK) {
      stop(path_, errno);
      return Locked::kNo;
    }
    // Also when the lock is held: the file that holds it may have left the
    // path meanwhile.
    bool there = stillAtPath();
    if (fd_.get() == -1)
      return Locked::kNo;  // stopped: told why
    if (!there) {
      close();  // closing it lets go of its lock
      continue;
    }
    if (locked)
      return Locked::kYes;
    if (std::chrono::steady_clock::now() >= giveUp)
      return Locked::kBusy;
    sleepFor(kLockPollNs);
  }
}

void HistoryPath::unlock() {
  if (fd_.get() != -1 && flock(fd_.get(), LOCK_UN) == -1)
    close();  // closing lets go of the lock all the same
}

void HistoryPath::close() {
  fd_.reset();
  directory_.reset();
}

// Whether fd_ is the file at the path, walked again; the file's directory
// is then the one this walk found. When that cannot be told, why is told,
// and the file is not used any more.
bool HistoryPath::stillAtPath() {
  struct stat held {};
  if (fstat(fd_.get(), &held) == -1) {
    stop(path_, errno);
    return false;
  }
  Found found;
  if (walk(false, &found) != Walk::kFound)
    return false;  // gone (made again by the next open), or told
  if (!sameFile(held, found.info))
    return false;
  directory_ = std::move(found.directory);
  name_ = std::move(found.name);
  directoryPath_ = std::move(found.directoryPath);
  return true;
}

// Opens the file at the path as fd_, made when missing and `create`: by
// its name in the directory the walk found, with O_NOFOLLOW, and taken
// only when it is what the walk looked at (or, when nothing was there,
// what this open made). A path that changed in between is walked again.
bool HistoryPath::open(bool create) {
  for (int walks = 0; walks < kMostWalks; ++walks) {
    Found found;
    Walk walked = walk(create, &found);
    if (walked == Walk::kStopped)
      return false;
    if (walked == Walk::kMissing && !create)
      return false;  // no file yet is no fault
    if (walked == Walk::kFound && !usable(found.info, found.othersWrite))
      return false;
    if (beforeOpening_)
      beforeOpening_();
    constexpr int kFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    // A missing file is made here and now, or not at all: what another
    // process put there meanwhile is walked to and looked at first.
    const int making = walked == Walk::kMissing ? O_CREAT | O_EXCL : 0;
    const char* name = found.name.c_str();
    fd_.reset(openat(found.directory.get(), name, O_RDWR | O_APPEND | kFlags | making, kFileMode));
    writable_ = true;
    if (fd_.get() == -1 && !create && (errno == EACCES || errno == EROFS)) {
      fd_.reset(openat(found.directory.get(), name, O_RDONLY | kFlags));
      writable_ = false;
    }
    if (fd_.get() == -1) {
      if (errno == ELOOP || errno == EEXIST)
        continue;  // a link, or a file, put there since the look: looked at anew
      if (errno == ENOENT && !create)
        return false;  // removed meanwhile
      stop(path_, errno);
      return false;
    }
    struct stat opened {};
    if (fstat(fd_.get(), &opened) == -1) {
      stop(path_, errno);
      return false;
    }
    if (walked == Walk::kFound && !sameFile(opened, found.info)) {
      fd_.reset();
      continue;  // another file took the name since the look
    }
    if (!usable(opened, found.othersWrite))
      return false;
    directory_ = std::move(found.directory);
    name_ = std::move(found.name);
    directoryPath_ = std::move(found.directoryPath);
    return true;
  }
  stop(path_, "changed each time it was opened");
  return false;
}

// Whether the file `info`, in a directory that `othersWrite` when so, can
// hold the history. When not, the file is not used any more: silently for
// the null device, told for anything else.
bool HistoryPath::usable(const struct stat& info, bool othersWrite) {
  if (S_ISREG(info.st_mode)) {
    // Anybody may have put a file there, or another name of one of the
    // user's own or root's (a hard link).
    if (othersWrite && info.st_uid != geteuid()) {
      stop(path_, "a file of another user's in a directory that others can write; not used");
      return false;
    }
    if (othersWrite && info.st_nlink != 1) {
      stop(path_, "a file of more than one name in a directory that others can write; not used");
      return false;
    }
    return true;
  }
  if (isNullDevice(info))
    stop(path_, std::string_view());
  else
    stop(path_, "not a regular file");
  return false;
}

bool HistoryPath::stillNamed() {
  struct stat held {};
  struct stat there {};
  if (fstat(fd_.get(), &held) == -1 ||
      fstatat(directory_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == -1) {
    stop(path_, errno);
    return false;
  }
  return sameFile(held, there);
}

Replacement HistoryPath::replace(std::string_view text) {
  struct stat held {};
  if (fstat(fd_.get(), &held) == -1)
    return {Replacement::Failed::kWriting, errno};
  Replacement done = replaceFile(directory_.get(), name_, text, held, kFileMode);
  if (done.failed == Replacement::Failed::kNothing) {
    // The old file's lock goes now: a session waiting for it finds the new
    // file at the path.
    unlock();
    replaced_ = std::move(fd_);
    directory_.reset();
  }
  return done;
}

void HistoryPath::stop(const std::string& what, int error) {
  stop(what, std::string_view(strerror(error)));
}

// Lets go of the file, and tells why.
void HistoryPath::stop(const std::string& what, std::string_view reason) {
  close();
  stop_(what, reason);
}
