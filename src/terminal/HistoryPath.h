// The history file at its path: found by a walk that trusts no link or
// directory another user could have changed, opened, and locked.
#ifndef MOCK_MARKET_HISTORY_PATH_H_
#define MOCK_MARKET_HISTORY_PATH_H_

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ReplacementFile.h"
#include "UniqueFd.h"

// The file that a history path names, for the history file (HistoryFile)
// to read, append to and replace.
//
// The path is walked a name at a time from the descriptor of the directory
// before it: each name is opened with O_PATH | O_NOFOLLOW, which opens
// nothing but looks at what the name is, and the next name is looked up
// in that descriptor; no path is ever handed to the kernel whole (no
// realpath(3), no second lookup of a path). The walk goes on only where
// no user but the session's own and root could have changed what it
// found:
//   - a symbolic link is followed when it is the session's user's or
//     root's, and what it names is walked by the same rule;
//   - a directory on the way (the first one too, / or the working
//     directory) must be the session's user's or root's, and writable by
//     nobody else unless it is sticky (as /tmp);
//   - in a directory that others can write (a sticky one), the file must
//     be the session's user's own, with no other name.
// Missing directories are made on the way (mode 0700) when asked for. The
// file itself is opened by its name in its directory with O_NOFOLLOW, and
// taken only when it is the one that was looked at: a regular file (the
// null device means no file, silently), never opened when it is anything
// else.
class HistoryPath {
 public:
  enum class Locked {
    kYes,   // fd() is the file at the path, locked by this session
    kBusy,  // fd() is the file at the path, but somebody else held its lock throughout
    kNo,    // there is no file to use (told, if that is a fault)
  };
  // How a fault ends the use of the file: `what` (the path, or a directory
  // on it) and why; an empty `reason` when the file is not to be used and
  // that is no fault (the null device). Nothing is used after it.
  using Stop = std::function<void(const std::string& what, std::string_view reason)>;
  static constexpr mode_t kFileMode = 0600;  // the IDs a person typed are theirs alone

  HistoryPath(std::string path, bool createDirectories, Stop stop);

  // Makes fd() the file at the path, locked for this session alone, made
  // when missing and `create`. Another session's trim renames a new file
  // over the path, and somebody may remove the file; the file locked is
  // then no longer the one at the path, and the one at the path is opened
  // and locked instead. A lock that is held elsewhere is tried again until
  // `wait` has passed (it is not waited for in flock(2), which would wait
  // for as long as the holder likes); then fd() stays open, and unlocked.
  Locked lock(bool create, std::chrono::milliseconds wait);
  void unlock();
  // Lets go of the file (and its lock); the next lock() opens it again.
  void close();

  int fd() const { return fd_.get(); }
  // fd() was opened for writing, not only for reading.
  bool writable() const { return writable_; }
  // The directory that holds the file, as the walk reached it.
  const std::string& directory() const { return directoryPath_; }

  // Whether the locked file is still the one its directory names. When
  // that cannot be told, the file is not used any more (told).
  bool stillNamed();
  // Replaces the locked file with one that holds `text`, of kFileMode,
  // with its owner and group, in its directory (see replaceFile()). Once it is
  // replaced, the old file's lock goes, and the file stays open until the
  // session ends or replaces it again: the last close frees its blocks,
  // which for a huge file takes long (0.45 s for 1 GB on ext4), and that
  // must not stand between a session's start and its prompt.
  Replacement replace(std::string_view text);

  // For tests: called between the look at the file's name and its open,
  // where a link swapped in must not be followed.
  void beforeOpening(std::function<void()> hook) { beforeOpening_ = std::move(hook); }

 private:
  struct Found;
  enum class Walk { kFound, kMissing, kStopped };

  Walk walk(bool create, Found* found);
  bool open(bool create);
  bool stillAtPath();
  bool usable(const struct stat& info, bool othersWrite);
  void stop(const std::string& what, std::string_view reason);
  void stop(const std::string& what, int error);

  std::string path_;
  bool createDirectories_;
  Stop stop_;
  UniqueFd fd_;                // the file, while it is in use
  UniqueFd directory_;         // the directory that holds it (O_PATH), while fd_ is open
  std::string name_;           // its name there
  std::string directoryPath_;  // the directory, as the walk spelled it
  UniqueFd replaced_;          // the file that this session's last replace() replaced
  bool writable_ = true;
  std::function<void()> beforeOpening_;
};

#endif  // MOCK_MARKET_HISTORY_PATH_H_
