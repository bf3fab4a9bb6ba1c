#include "ReplacementFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "Io.h"
#include "UniqueFd.h"

namespace {

// What the name of a new file adds to the target's: the names that a later
// replacement may remove (see removeLeftovers()).
constexpr std::string_view kMark = ".mock-market-trim-";

// The last part of `path`.
std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The new file, made beside the file that it is to replace.
struct NewFile {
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
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == -1 &&
        linkat(fd.get(), "", AT_FDCWD, named.c_str(), AT_EMPTY_PATH) == -1)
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

// Makes the new file of a replacement of `target`, and locks it, for as
// long as it lives here (see removeLeftovers()): without a name when
// `unnamed` and the file system can, otherwise under a name of its own.
// Returns 0 or an error number.
int makeNewFile(const std::string& target, mode_t mode, bool unnamed, NewFile* out) {
  if (unnamed)
    out->fd.reset(::open(directoryOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (!unnamed || out->fd.get() == -1) {
    if (unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return errno;
    std::string name = target + std::string(kMark) + "XXXXXX";
    out->fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (out->fd.get() == -1)
      return errno;
    out->name = std::move(name);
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

}  // namespace

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Replacement replaceFile(const std::string& target, std::string_view text, const struct stat& old,
                        mode_t mode) {
  removeLeftovers(target);
  NewFile out;
  if (int error = makeNewFile(target, mode, /*unnamed=*/true, &out); error != 0) {
    out.discard();
    return {Replacement::Failed::kMaking, error};
  }
  Replacement done = fill(out, text, old, mode);
  if (done.failed == Replacement::Failed::kNothing && out.name.empty() && out.link(target) != 0) {
    // A file without a name that cannot be given one here: made again,
    // under a name of its own.
    out.discard();
    if (int error = makeNewFile(target, mode, /*unnamed=*/false, &out); error != 0) {
      out.discard();
      return {Replacement::Failed::kMaking, error};
    }
    done = fill(out, text, old, mode);
  }
  if (done.failed == Replacement::Failed::kNothing && close(out.fd.release()) == -1)
    done = {Replacement::Failed::kWriting, errno};
  if (done.failed == Replacement::Failed::kNothing &&
      rename(out.name.c_str(), target.c_str()) == -1)
    done = {Replacement::Failed::kWriting, errno};
  if (done.failed != Replacement::Failed::kNothing)
    out.discard();
  return done;
}

// A replacement holds its new file's lock from before it has a name until
// just before the rename, or until the replacement is gone: a file so named
// whose lock is free is what a killed one left.
void removeLeftovers(const std::string& target) {
  std::string prefix = baseNameOf(target);
  prefix += kMark;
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
      continue;  // its replacement is at work, or it is not to be looked at
    // Locked by this process now, it is still the file of that name: a
    // replacement makes its new file under a name nobody has.
    static_cast<void>(unlinkat(at, entry->d_name, 0));  // best effort, as all of this
  }
  static_cast<void>(closedir(entries));  // read only: nothing to lose
}
