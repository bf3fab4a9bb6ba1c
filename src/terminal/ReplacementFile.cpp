#include "ReplacementFile.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include "FileIdentity.h"
#include "Io.h"
#include "UniqueFd.h"

namespace {

// What the name of a new file adds to the target's: the names that a later
// replacement may remove (see removeLeftovers()).
constexpr std::string_view kMark = ".mock-market-trim-";
constexpr std::string_view kLetters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// A name of its own is tried this often before the directory is given up.
constexpr int kNameTries = 100;

bool isLetterOrDigit(char c) {
  return kLetters.find(c) != std::string_view::npos;
}

// Six letters or digits that differ from one call to the next and from
// one process to another: a name to try with O_EXCL, which is what makes
// it the caller's alone.
std::string uniqueLetters(unsigned attempt) {
  timespec now{};
  // A clock that cannot be read only leaves the pid and the attempt to
  // tell names apart, which O_EXCL still keeps apart.
  static_cast<void>(clock_gettime(CLOCK_REALTIME, &now));
  unsigned long long mixed = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(now.tv_sec) << 30) ^
                             (static_cast<unsigned long long>(getpid()) << 16) ^
                             (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ULL);
  std::string letters;
  for (int i = 0; i < 6; ++i) {
    letters += kLetters[mixed % kLetters.size()];
    mixed /= kLetters.size();
  }
  return letters;
}

// The new file, made in the directory of the file that it is to replace.
struct NewFile {
  int directory = -1;
  UniqueFd fd;
  std::string name;  // empty while it has none

  // Gives the file, made without a name, the name of this process's
  // replacement of `target`, for the rename. Returns 0 or an error number.
  // Through /proc, as anybody may; where there is no /proc (a chroot, a
  // small container), by the descriptor itself, as a process with
  // CAP_DAC_READ_SEARCH may.
  int link(const std::string& target) {
    std::string named = target + std::string(kMark) + std::to_string(getpid());
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (linkat(AT_FDCWD, self.c_str(), directory, named.c_str(), AT_SYMLINK_FOLLOW) == -1 &&
        linkat(fd.get(), "", directory, named.c_str(), AT_EMPTY_PATH) == -1)
      return errno;
    name = std::move(named);
    return 0;
  }
  // Gives the file up: it goes when its descriptor is closed, or once its
  // name is removed.
  void discard() {
    // Best effort: the failure that is told is the one that led here.
    if (!name.empty())
      static_cast<void>(unlinkat(directory, name.c_str(), 0));
    name.clear();
    fd.reset();
  }
};

// Makes the new file of a replacement of `target`, and locks it, for as
// long as it lives here (see removeLeftovers()): without a name when
// `unnamed` and the file system can, otherwise under a name of its own.
// Returns 0 or an error number.
int makeNewFile(const std::string& target, mode_t mode, bool unnamed, NewFile* out) {
  if (unnamed)
    out->fd.reset(openat(out->directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!unnamed || out->fd.get() == -1) {
    if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errno;
    for (unsigned attempt = 0;; ++attempt) {
      std::string name = target + std::string(kMark) + uniqueLetters(attempt);
      out->fd.reset(openat(out->directory, name.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out->fd.get() != -1) {
        out->name = std::move(name);
        break;
      }
      if (errno != EEXIST || attempt + 1 == kNameTries)
        return errno;
    }
  }
  // Not waited for: a file just made is nobody else's, but for a later
  // replacement that took a named one for a leftover in the moment before
  // this.
  if (flock(out->fd.get(), LOCK_EX | LOCK_NB) == -1)
    return errno;
  return 0;
}

// Gives the new file `old`'s owner and group, and `mode`, and `text`,
// flushed to the disk.
Replacement fill(const NewFile& out, std::string_view text, const struct stat& old, mode_t mode) {
  struct stat made {};
  if (fstat(out.fd.get(), &made) == -1)
    return {Replacement::Failed::kWriting, errno};
  if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      fchown(out.fd.get(), old.st_uid, old.st_gid) == -1)
    return {Replacement::Failed::kOwner, errno};
  int error = 0;
  if (fchmod(out.fd.get(), mode) == -1)  // whatever the umask
    error = errno;
  if (error == 0)
    error = writeAll(out.fd.get(), text.data(), text.size());
  if (error == 0 && fsync(out.fd.get()) == -1)
    error = errno;
  if (error != 0)
    return {Replacement::Failed::kWriting, error};
  return {};
}

// Whether `name` is one that a replacement of `target` gives its new file.
bool isLeftoverName(std::string_view name, const std::string& target) {
  if (!name.starts_with(target) || !name.substr(target.size()).starts_with(kMark))
    return false;
  std::string_view letters = name.substr(target.size() + kMark.size());
  return !letters.empty() && std::all_of(letters.begin(), letters.end(), isLetterOrDigit);
}

}  // namespace

Replacement replaceFile(int directory, const std::string& name, std::string_view text,
                        const struct stat& old, mode_t mode) {
  removeLeftovers(directory, name, old.st_uid);
  NewFile out;
  out.directory = directory;
  if (int error = makeNewFile(name, mode, /*unnamed=*/true, &out); error != 0) {
    out.discard();
    return {Replacement::Failed::kMaking, error};
  }
  Replacement done = fill(out, text, old, mode);
  if (done.failed == Replacement::Failed::kNothing && out.name.empty() && out.link(name) != 0) {
    // A file without a name that cannot be given one here: made again,
    // under a name of its own.
    out.discard();
    if (int error = makeNewFile(name, mode, /*unnamed=*/false, &out); error != 0) {
      out.discard();
      return {Replacement::Failed::kMaking, error};
    }
    done = fill(out, text, old, mode);
  }
  if (done.failed == Replacement::Failed::kNothing && close(out.fd.release()) == -1)
    done = {Replacement::Failed::kWriting, errno};
  if (done.failed == Replacement::Failed::kNothing &&
      renameat(directory, out.name.c_str(), directory, name.c_str()) == -1)
    done = {Replacement::Failed::kWriting, errno};
  if (done.failed != Replacement::Failed::kNothing)
    out.discard();
  return done;
}

// A replacement holds its new file's lock from before it has a name until
// just before the rename, or until the replacement is gone: a file so named
// whose lock is free is what a killed one left. Each name is looked at
// through O_PATH first, which opens nothing; only a regular file of the
// right owner is opened, and only the one that was looked at is removed.
void removeLeftovers(int directory, const std::string& name, uid_t owner) {
  UniqueFd listed(openat(directory, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  DIR* entries = listed.get() == -1 ? nullptr : fdopendir(listed.get());
  if (entries == nullptr)
    return;
  static_cast<void>(listed.release());  // the stream's now
  const uid_t self = geteuid();
  while (const dirent* entry = readdir(entries)) {
    if (!isLeftoverName(entry->d_name, name))
      continue;
    UniqueFd look(openat(directory, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat named {};
    if (look.get() == -1 || fstat(look.get(), &named) == -1 || !S_ISREG(named.st_mode) ||
        (named.st_uid != self && named.st_uid != owner))
      continue;
    // Opened again through /proc, which names the file looked at and no
    // other; by its name only where there is no /proc.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    std::string again = "/proc/self/fd/" + std::to_string(look.get());
    UniqueFd left(::open(again.c_str(), kFlags & ~O_NOFOLLOW));
    if (left.get() == -1)
      left.reset(openat(directory, entry->d_name, kFlags));
    struct stat opened {};
    if (left.get() == -1 || fstat(left.get(), &opened) == -1 || !sameFile(named, opened) ||
        flock(left.get(), LOCK_EX | LOCK_NB) == -1)
      continue;  // its replacement is at work, or it is not to be looked at
    // Locked by this process now, it is still the file of that name: a
    // replacement makes its new file under a name nobody has, and only its
    // owner or the directory's (who the walk to it trusts) can rename it.
    static_cast<void>(unlinkat(directory, entry->d_name, 0));  // best effort, as all of this
  }
  static_cast<void>(closedir(entries));  // read only: nothing to lose
}
