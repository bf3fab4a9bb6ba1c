// The file that keeps the stock IDs typed at a terminal between sessions.
#ifndef MOCK_MARKET_HISTORY_FILE_H_
#define MOCK_MARKET_HISTORY_FILE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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
// The lock is waited for kLockWait at most: a process that holds it longer
// (another program, a session stopped inside its lock) holds up no
// session. What could not be appended meanwhile waits in memory (kKept IDs
// at most), and is appended when the lock is next free: at the next append,
// or when the reader that waits for input calls retryWaiting(); every ID
// that is not saved by the session's end is counted on standard error. A
// session that cannot get the lock at its start reads the file without
// it, and leaves its trim to a later append. Where a trim cannot be made
// (the owner cannot be kept, the directory cannot be written) that is said
// once, and the session only appends.
//
// The file may hold lines that are no IDs for this session: lines that are
// no text of the locale's encoding (a session in another locale wrote
// them, or a full disk cut one short) are left out of the session's
// history and kept in the file; lines longer than kLongestId are stepped
// over, and left out by a trim.
//
// Only a regular file (or one that a symbolic link of the session's user's
// own names) is used. The null device means no history file, silently; any
// other kind of file, and a link of another user's, is named on standard
// error and not touched. A file that cannot be read or written is named
// on standard error, once, with the reason; the session then goes on with
// its own history.
class HistoryFile {
 public:
  static constexpr size_t kKept = 1000;            // the IDs loaded, and left by a trim
  static constexpr size_t kMostLines = 2 * kKept;  // the file is trimmed at this
  // The longest ID that is recorded, in bytes: far beyond any stock ID. A
  // longer line is sent as any other, but recorded neither in the history
  // nor in the file.
  static constexpr size_t kLongestId = 4096;
  // What a load keeps in memory at most: kKept + 1 IDs of kLongestId bytes.
  static constexpr size_t kWindow = size_t{4} << 20;
  static_assert((kKept + 1) * (kLongestId + 1) <= kWindow);
  // The most of the file's end that is read: a file of any size, or one
  // huge line, costs at most that in time. Lines longer than kLongestId
  // within it are stepped over, not kept, so that the IDs before them are
  // found; a line that starts further back than this is not taken, nor is
  // anything before it.
  static constexpr size_t kReadLimit = size_t{64} << 20;
  // The longest a session waits for the lock, each time it waits: what
  // holds up a prompt, or a line between Enter and its sending, at most.
  static constexpr std::chrono::milliseconds kLockWait{500};
  // How often the lock is tried again while IDs wait and the session waits
  // for input (see retryWaiting()): they reach the file this soon after the
  // lock is free, also while nothing is typed.
  static constexpr std::chrono::milliseconds kRetryEvery{250};

  // The file named by the environment: $MOCK_MARKET_HISTFILE when that is
  // set (set and empty: none), otherwise mock-market/history under
  // $XDG_STATE_HOME, or under ~/.local/state when that is unset or empty.
  // `createDirectory` tells whether the directory is to be made when
  // missing (it is for the default place, not for a file named outright).
  struct Place {
    std::string path = {};  // empty: no history file
    bool createDirectory = false;
    std::string problem = {};  // why there is none, when there should be one
    // How long the lock is waited for at most; only tests that start many
    // sessions on a loaded machine at once wait longer.
    std::chrono::milliseconds lockWait = kLockWait;
  };
  static Place fromEnvironment();

  explicit HistoryFile(Place place);
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Reads the last kKept IDs kept in the file; once, before any add().
  void load();
  // Adds an ID that was sent, unless it is empty, the stop word, the same
  // as the one before, longer than kLongestId, holds a line feed (which
  // would part it into two in the file), or is no text of the locale's
  // encoding; and appends it to the file. True when it was added. The
  // history in memory is what was loaded and what this session added: IDs
  // that other sessions append meanwhile reach the file, and the next
  // session, but not this one.
  bool add(std::string_view id);
  // The history, oldest first: at most kKept IDs.
  const std::deque<std::string>& ids() const { return recent_; }
  // For a reader that waits for input while IDs wait for the lock: tries
  // the lock once more, without waiting, when kRetryEvery has passed since
  // the last try, and appends what waits when it is free. Returns how long
  // the reader may wait before calling this again, in milliseconds (for
  // poll(2)); -1 when nothing waits, which is all it does then.
  int retryWaiting();
  // Appends what waits for the lock, waiting for it as an append does, and
  // says how many IDs were not saved: those that still wait when it is
  // held, and those that waited beyond the bound of kKept meanwhile. For
  // the end of the session: the destructor does it too.
  void finish();
  // Calls `hook` just before the file says anything on standard error
  // (a reader that has a line on the screen makes room below it).
  void beforeTelling(std::function<void()> hook) { beforeTelling_ = std::move(hook); }

 private:
  enum class Locked {
    kYes,   // fd_ is the file at the path, locked by this session
    kBusy,  // fd_ is the file at the path, but somebody else held its lock throughout
    kNo,    // there is no file to use (told, if that is a fault)
  };

  bool admit(std::string_view id);
  void appendWaiting(std::chrono::milliseconds wait);
  Locked lock(bool create, std::chrono::milliseconds wait);
  bool nameToOpen(std::string* name, bool* direct);
  bool open(bool create);
  bool usable(const struct stat& info);
  bool stillAtPath();
  void unlock();
  void trim();
  void tell(const std::string& message);
  void stopUsing(const std::string& what, int error);
  void stopUsing(const std::string& what, std::string_view reason);

  Place place_;
  UniqueFd fd_;                      // the file, while it is in use
  UniqueFd replaced_;                // the file that this session's last trim replaced (see trim())
  bool writable_ = true;             // fd_ was opened for writing, not only for reading
  bool off_ = false;                 // the file is not used any more (told, unless by choice)
  bool appendOnly_ = false;          // a trim could not keep the file's owner: no more trims
  std::deque<std::string> recent_;   // the last kKept IDs
  std::deque<std::string> waiting_;  // added, not yet appended: the lock was held elsewhere
  size_t dropped_ = 0;               // added, not appended, and no longer waiting: beyond the bound
  std::chrono::steady_clock::time_point nextTry_{};  // when retryWaiting() tries the lock
  std::function<void()> beforeTelling_;              // see beforeTelling()
};

#endif  // MOCK_MARKET_HISTORY_FILE_H_
