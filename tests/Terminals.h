// The client at a terminal: on a pseudo-terminal of the test's own, or in
// a window of a terminal emulator (tmux), for what a screen shows.
#ifndef MOCK_MARKET_TESTS_TERMINALS_H_
#define MOCK_MARKET_TESTS_TERMINALS_H_

#include <sys/types.h>
#include <termios.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Basics.h"
#include "Processes.h"
#include "UniqueFd.h"

namespace harness {

// The environment of a client at a terminal: the test's own without
// LC_ALL and LANG, then TERM=xterm and LC_CTYPE=C.UTF-8, then
// `environment`, whose NAME=value settings replace any of the same name,
// and whose bare NAMEs remove it.
std::vector<std::string> terminalEnvironment(const std::vector<std::string>& environment);

// The client on a pseudo-terminal: its standard input and output are the
// terminal, so it edits lines as it does for a person; its standard error
// is a pipe of its own. `environment` as for terminalEnvironment().
// `wrapper` as for Client.
class TerminalClient {
 public:
  explicit TerminalClient(const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {},
                          const std::vector<std::string>& wrapper = {});
  ~TerminalClient();
  TerminalClient(const TerminalClient&) = delete;
  TerminalClient& operator=(const TerminalClient&) = delete;

  pid_t pid() const { return pid_; }
  // Types `keys` as they are: "\r" is Enter, "\x1b[D" Left, and so on.
  void type(std::string_view keys);
  // Waits until the terminal has shown `text` `count` times in all.
  bool waitForScreen(std::string_view text, size_t count = 1, milliseconds limit = kLongWait);
  std::string screen();
  // The terminal's modes now, as the client's side of it sees them, and
  // set so, as another program on the terminal may set them.
  termios modes() const;
  void setModes(const termios& modes) const;
  // Waits until the client has the terminal in a mode for editing (not
  // canonical): what is typed before that is the terminal's to echo.
  bool waitForEditing(milliseconds limit = kLongWait) const;
  // Waits for the client to exit (killing it when the limit runs out); the
  // outcome's `out` is everything the terminal showed.
  Outcome finish(milliseconds limit = kLongWait);

 private:
  void collect();

  pid_t pid_ = -1;
  pid_t group_ = -1;
  UniqueFd master_, slave_, err_;
  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string shown_, errText_;
  bool stop_ = false;
};

// A pseudo-terminal of the test's own, beside the one the client runs on.
class SpareTerminal {
 public:
  SpareTerminal();

  const std::string& path() const { return path_; }
  termios modes() const;
  void type(std::string_view keys) const;
  // The terminal goes, as when its window is closed: whoever still has it
  // open finds it hung up.
  void close();

 private:
  UniqueFd master_, slave_;
  std::string path_;
};

// Whether two sets of a terminal's modes are the same.
bool sameModes(const termios& a, const termios& b);

// The modes that the client finds its terminal in: those of a new
// pseudo-terminal, which every one starts with. Read from one of the
// test's own, since the client's is read too late once the client is
// forked: a quick client has its editor's mode on by then.
termios modesFound();

// A terminal emulator, for what a screen shows: a tmux server of the
// test's own (its socket in a directory of its own), with one window of
// `columns` by `rows` that runs `command` in `environment` (as for
// terminalEnvironment(), but TERM is tmux's own). Like a terminal, tmux
// draws what the program writes, rewraps its lines when the window is
// resized, and answers the program's queries (ESC [ 6 n) on its input.
class Tmux {
 public:
  Tmux(const std::vector<std::string>& command, const std::vector<std::string>& environment,
       int columns, int rows);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Types `text` as it is.
  void type(std::string_view text);
  // Presses a key by tmux's name for it: "Home", "End", "Enter", ...
  void press(const std::string& key);
  void resize(int columns, int rows);
  // What tmux's `format` says of the window's pane (#{pane_pid}, ...).
  std::string display(const std::string& format);
  // What the window shows, a line per row without its trailing blanks,
  // and without the empty rows at the bottom and the last line end;
  // `joined`: each row that wrapped joined with the next, as the lines were
  // written.
  std::string screen(bool joined = false);
  // Waits until the window shows `text` `count` times in all.
  bool waitForScreen(std::string_view text, size_t count = 1, milliseconds limit = kLongWait);
  // Waits for the command to end; its exit status as a shell has it
  // (128+n when signal n ended it), or -1 when it did not end in time.
  // The window then shows "[exited with STATUS]" after the command's own
  // output.
  int finish(milliseconds limit = kLongWait);

 private:
  std::string run(const std::vector<std::string>& args);

  TemporaryDirectory directory_;
  std::string socket_;
  std::vector<pid_t> groups_;  // the server's and the window's
};

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_TERMINALS_H_
