// Test harness: runs the real mock-market binary as a child process with
// its standard streams on pipes, against a TCP peer on loopback that the
// test scripts. Every wait has a time limit, so a fault fails a test instead
// of hanging it.
#ifndef MOCK_MARKET_TESTS_HARNESS_H_
#define MOCK_MARKET_TESTS_HARNESS_H_

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "UniqueFd.h"

namespace harness {

using std::chrono::milliseconds;

// Limits for waits. Generous, because the sanitizer and valgrind runs are
// slow; a passing test never waits for them.
inline constexpr milliseconds kShortWait{5000};
inline constexpr milliseconds kLongWait{30000};

// Descriptors are owned as in the programs under test.
using ::UniqueFd;

// The paths of the binaries under test.
std::string clientPath();
std::string stubPath();

// The client's command line: `wrapper`, then MOCK_MARKET_WRAPPER's words
// (split at blanks; a checker such as valgrind), then the client and `args`.
std::vector<std::string> clientCommand(const std::vector<std::string>& args,
                                       const std::vector<std::string>& wrapper = {});

// A point in time after which a wait gives up.
class Deadline {
 public:
  explicit Deadline(milliseconds limit) : at_(std::chrono::steady_clock::now() + limit) {}
  // Milliseconds left, at least 0, for poll(2).
  int remainingMs() const;
  bool passed() const { return remainingMs() == 0; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// One accepted connection, seen from the server's side.
class Connection {
 public:
  Connection() = default;
  explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

  bool valid() const { return fd_.get() != -1; }
  int fd() const { return fd_.get(); }
  // Reads until `count` more bytes arrived; false on timeout, end or error.
  bool readExactly(size_t count, milliseconds limit = kShortWait);
  // Reads until nothing has arrived for `quiet`, or the end (true), or the
  // time runs out (false).
  bool readUntilQuiet(milliseconds quiet, milliseconds limit = kLongWait);
  // Reads until the client closes its side (true) or the time runs out.
  bool readToEnd(milliseconds limit = kShortWait);
  // Everything read from the client so far.
  const std::string& received() const { return received_; }

  void send(std::string_view bytes);
  // Sends what the connection takes within `limit`; the count sent.
  size_t sendSome(std::string_view bytes, milliseconds limit);
  void shutdownWrite();          // FIN, reading goes on
  void close() { fd_.reset(); }  // orderly close
  void reset();                  // RST: abortive close

 private:
  UniqueFd fd_;
  std::string received_;
};

// A listening socket on `address` (127.0.0.1 by default, or ::1) and
// `port`, 0 for a free one. Throws when it cannot bind.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1", uint16_t port = 0);
  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // An invalid Connection when no client came in time.
  Connection accept(milliseconds limit = kShortWait);

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A connection to a server on `host` (127.0.0.1 by default), seen from the
// client's side. A `receiveBuffer` other than 0 sets SO_RCVBUF first, so
// that the server's answers back up sooner when the test does not read.
Connection connectTo(uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0);
// Whether a connection to `host`:`port` is refused (false when it is made).
bool connectionRefused(uint16_t port, const char* host);

// A port on 127.0.0.1 at which nothing accepts: bound, never listening, and
// held for the test's lifetime so nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  std::string portText() const { return std::to_string(port_); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

struct Outcome {
  std::string out;      // everything the client wrote to standard output
  std::string err;      // ... and to standard error
  int exitStatus = -1;  // 0..255, or -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  bool timedOut = false;
};

// How a child's standard streams are set up. By default each is a pipe that
// the harness writes or reads, blocking, and SIGPIPE is at its default.
struct Streams {
  int inputFd = -1;         // other than -1: the child's standard input instead
  int outputFd = -1;        // ... standard output
  int errorFd = -1;         // ... standard error
  bool closeInput = false;  // the child starts with standard input closed
  bool closeOutput = false;
  bool closeError = false;
  bool nonBlockingInput = false;  // the child's end of the pipe is O_NONBLOCK
  bool nonBlockingOutput = false;
  bool holdOutput = false;     // standard output is not read until releaseOutput()
  bool ignoreSigpipe = false;  // the child starts with SIGPIPE ignored
};

// A child process with its standard streams on pipes.
class Process {
 public:
  explicit Process(std::vector<std::string> command, const Streams& streams = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the process's standard input on a thread of its own, so input
  // larger than a pipe never blocks the test; closes the input after it
  // when `thenClose`. A `chunk` other than 0 writes that many bytes at a
  // time, so lines reach the client in pieces.
  // `delay` passes before the first byte is written.
  void feed(std::string input, bool thenClose = true, size_t chunk = 0,
            milliseconds delay = milliseconds(0));
  // Waits until standard output holds `text`; false on timeout or exit.
  bool waitForOutput(std::string_view text, milliseconds limit = kShortWait);
  // Starts reading standard output, held by Streams::holdOutput.
  void releaseOutput();
  std::string outputSoFar();
  // Whether standard output so far ends with `text`; cheap on long output.
  bool outputEndsWith(std::string_view text);
  // Waits for the process to exit; kills it when the limit runs out.
  Outcome finish(milliseconds limit = kLongWait);

 private:
  void collect();
  void joinFeeder();

  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  std::thread feeder_, collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string outText_, errText_;
  bool finished_ = false;
  bool outputHeld_ = false;
};

// The client under test. `wrapper` is put in front of the client's command
// line (for example a fault injector).
class Client : public Process {
 public:
  explicit Client(const std::vector<std::string>& args,
                  const std::vector<std::string>& wrapper = {}, const Streams& streams = {});
};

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
  // The terminal's modes now, as the client's side of it sees them.
  termios modes() const;
  // Waits until the client has the terminal in a mode for editing (not
  // canonical): what is typed before that is the terminal's to echo.
  bool waitForEditing(milliseconds limit = kLongWait) const;
  // Waits for the client to exit (killing it when the limit runs out); the
  // outcome's `out` is everything the terminal showed.
  Outcome finish(milliseconds limit = kLongWait);

 private:
  void collect();

  pid_t pid_ = -1;
  UniqueFd master_, slave_, err_;
  std::thread collector_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string shown_, errText_;
  bool stop_ = false;
};

// A child process made with fork(2) alone, which runs `body` and exits
// with what it returns: for testing the client's classes in processes of
// their own (several at once, as another user, with a standard error of
// their own). Its standard output and standard error are pipes that the
// harness reads; its standard input is the test's. `body` must not touch
// the test's threads or GoogleTest: the child only does its work and says
// what came of it on standard output.
class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int()>& body);
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Reads its output until it exits, killing it when `limit` runs out.
  Outcome finish(milliseconds limit = kLongWait);

 private:
  pid_t pid_ = -1;
  UniqueFd out_, err_;
};

// What /proc tells of a running process.
// Its current system call's number; -1 when it cannot be read.
long currentSyscall(pid_t pid);
// Its state letter ('R', 'S', 'T', ...); '?' when it cannot be read.
char processState(pid_t pid);
// Its resident memory in KiB; 0 when it cannot be read.
long residentKib(pid_t pid);
// The CPU time it has used, in clock ticks.
long cpuTicks(pid_t pid);
// Polls `condition` every millisecond until it holds (true) or `limit`
// runs out (false).
bool waitUntil(const std::function<bool()>& condition, milliseconds limit);

// A directory of the test's own under /tmp, removed with what is in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Whether the client runs under a checker such as valgrind
// (MOCK_MARKET_WRAPPER): a test that cannot run so skips itself, saying
// why, with GTEST_SKIP.
bool underChecker();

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
};

// How often `text` occurs in `haystack`.
size_t occurrences(std::string_view haystack, std::string_view text);

// One step of a scripted peer: read `task` from the client (exactly these
// bytes), then act.
struct Step {
  enum class Action { kAnswer, kClose, kReset, kNothing };
  std::string task;
  Action action = Action::kAnswer;
  std::string answer;  // for kAnswer
};

inline Step answer(std::string task, std::string reply) {
  return {std::move(task), Step::Action::kAnswer, std::move(reply)};
}
inline Step closeAfter(std::string task) {
  return {std::move(task), Step::Action::kClose, {}};
}
inline Step resetAfter(std::string task) {
  return {std::move(task), Step::Action::kReset, {}};
}
inline Step silentAfter(std::string task) {
  return {std::move(task), Step::Action::kNothing, {}};
}

struct SessionResult {
  Outcome client;
  std::string peerReceived;  // every byte that reached the peer
  bool peerOk = false;       // the peer saw each scripted task in time
  std::string peerError;
};

struct SessionOptions {
  size_t chunk = 0;  // as for Process::feed
  Streams streams = {};
  milliseconds inputDelay{0};  // as for Process::feed
  // Runs once the client has started, while the session goes on.
  std::function<void(Process&)> meanwhile = {};
};

// Runs the client against a peer that follows `steps`, with `input` piped
// into the client and its input closed after it. When the steps run out and
// the connection is still open, the peer reads on until the client closes.
SessionResult runSession(const std::string& input, const std::vector<Step>& steps,
                         const SessionOptions& options = {});

// Standard output of a session from connect to the first prompt.
inline constexpr std::string_view kConnected = "Connecting to Quarnel...\nConnected.\n";
inline constexpr std::string_view kPrompt = "Enter stock ID: ";
inline constexpr std::string_view kClosing = "Closing connection...\n";

// Names a parameterised case after its `name` field.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& test) const {
    return test.param.name;
  }
};

// The lines of one exchange that got an answer, after its prompt.
std::string exchangeLines(std::string_view task, std::string_view reply);

// One task and the answer it got.
struct Exchange {
  std::string task;
  std::string reply;
};

// The standard output of a session that connects, has each of `exchanges`
// answered (each followed by the next prompt), then writes `ending` and
// the closing line: `ending` is empty when the input ended the session.
std::string transcript(const std::vector<Exchange>& exchanges = {}, std::string_view ending = {});

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_HARNESS_H_
