// The file that keeps the stock IDs typed at a terminal between sessions.
#ifndef MOCK_MARKET_HISTORY_FILE_H_
#define MOCK_MARKET_HISTORY_FILE_H_

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

// The history of the IDs sent at a terminal: the one list of them, which
// the editor's history and completion are fed from, and the file that
// keeps it between sessions.
//
// One ID a line, oldest first, in a file of mode 0600. Each ID is appended
// as it is entered, so a session that is killed loses none; the file is cut
// back to the last kKept IDs when it is loaded, and when it grows to twice
// that. A file that cannot be read or written is named on standard error,
// once, with the reason; the session goes on with its own history.
class HistoryFile {
 public:
  static constexpr size_t kKept = 1000;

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
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Reads the IDs kept in the file.
  void load();
  // Adds an ID that was sent, unless it is empty, the stop word, or the
  // same as the one before; true when it was added.
  bool add(std::string_view id);
  // The history, oldest first: at most kKept IDs.
  const std::deque<std::string>& ids() const { return recent_; }

 private:
  bool openForAppending();
  void rewrite();
  void fail(const std::string& what, int error);

  Place place_;
  int fd_ = -1;  // open for appending; -1 while not
  bool failed_ = false;
  size_t linesInFile_ = 0;
  std::deque<std::string> recent_;  // the last kKept IDs
};

#endif  // MOCK_MARKET_HISTORY_FILE_H_
