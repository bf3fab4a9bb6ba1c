// The file that keeps the stock IDs typed at a terminal between sessions.
#ifndef MOCK_MARKET_HISTORY_FILE_H_
#define MOCK_MARKET_HISTORY_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "UniqueFd.h"

// The history of the IDs sent at a terminal: the one list of them, which
// the editor's history and completion are fed from, and the file that
// keeps it between sessions.
//
// The file holds one ID a line, oldest first, mode 0600, and any number of
// sessions share it. Each ID is appended as it is entered, so a session
// that is killed loses none. When the file reaches kMostLines lines it is
// trimmed to its last kKept IDs; a session that loads a file of more than
// kKept lines trims it too. Every append, count and trim happens while
// the session holds an exclusive flock(2) on the file that is at the path
// at that moment, so that the file holds every ID typed in any session, in
// the order they were appended, up to the last kKept of them at least.
//
// Only a regular file (or one that a symbolic link names) is used. The
// null device means no history file, silently; any other kind of file is
// named on standard error and not touched. A file that cannot be read or
// written is named on standard error, once, with the reason; the session
// then goes on with its own history.
class HistoryFile {
 public:
  static constexpr size_t kKept = 1000;            // the IDs loaded, and left by a trim
  static constexpr size_t kMostLines = 2 * kKept;  // the file is trimmed at this
  // The most of the file's end that is read: what the last kKept IDs of any
  // sensible length need, and a bound on what a file of any size costs.
  static constexpr size_t kReadLimit = size_t{4} << 20;

  // The file named by the environment: $MOCK_MARKET_HISTFILE when that is
  // set (set and empty: none), otherwise mock-market/history under
  // $XDG_STATE_HOME, or under ~/.local/state when that is unset or empty.
  // `createDirectory` tells whether the directory is to be made when
  // missing (it is for the default place, not for a file named outright).
  struct Place {
    std::string path;  // empty: no history file
    bool createDirectory = false;
    std::string problem;  // why there is none, when there should be one
  };
  static Place fromEnvironment();

  explicit HistoryFile(Place place);
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Reads the last kKept IDs kept in the file; once, before any add().
  void load();
  // Adds an ID that was sent, unless it is empty, the stop word, or the
  // same as the one before, and appends it to the file; true when it was
  // added. The history in memory is what was loaded and what this session
  // added: IDs that other sessions append meanwhile reach the file, and
  // the next session, but not this one.
  bool add(std::string_view id);
  // The history, oldest first: at most kKept IDs.
  const std::deque<std::string>& ids() const { return recent_; }

 private:
  bool admit(std::string_view id);
  void append(std::string_view id);
  bool lock(bool create);
  bool open(bool create);
  bool usable(const struct stat& info);
  void unlock();
  void trim();
  void fail(const std::string& what, int error);
  void fail(const std::string& what, std::string_view reason);

  Place place_;
  UniqueFd fd_;                     // the file, while it is in use
  UniqueFd replaced_;               // the file that this session's last trim replaced (see trim())
  bool writable_ = true;            // fd_ was opened for writing, not only for reading
  bool off_ = false;                // the file is not used any more (told, unless by choice)
  std::deque<std::string> recent_;  // the last kKept IDs
};

#endif  // MOCK_MARKET_HISTORY_FILE_H_
