// The file that keeps the stock IDs typed at a terminal between sessions.
#ifndef MOCK_MARKET_HISTORY_FILE_H_
#define MOCK_MARKET_HISTORY_FILE_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "HistoryPath.h"

// The history of the IDs sent at a terminal: the one list of them, which
// the editor's history and completion are fed from, and the policy of the
// file that keeps it between sessions (what is loaded, admitted, appended
// and trimmed, and what waits while another session holds the lock).
// Finding, opening and locking the file safely is HistoryPath's; what the
// file holds and how sessions share it is in the man page (LINE EDITING).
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
  bool admit(std::string_view id);
  void appendWaiting(std::chrono::milliseconds wait);
  void trim();
  void tell(const std::string& message);
  void stopUsing(const std::string& what, int error);
  void stopUsing(const std::string& what, std::string_view reason);

  Place place_;
  HistoryPath file_;                 // the file at the path
  bool off_ = false;                 // the file is not used any more (told, unless by choice)
  bool appendOnly_ = false;          // a trim could not be made: no more trims
  std::deque<std::string> recent_;   // the last kKept IDs
  std::deque<std::string> waiting_;  // added, not yet appended: the lock was held elsewhere
  size_t dropped_ = 0;               // added, not appended, and no longer waiting: beyond the bound
  std::chrono::steady_clock::time_point nextTry_{};  // when retryWaiting() tries the lock
  std::function<void()> beforeTelling_;              // see beforeTelling()
};

#endif  // MOCK_MARKET_HISTORY_FILE_H_
