// Processes that a test starts: the client under test (or any command)
// with its standard streams on pipes, and a forked copy of the test that
// runs a function. None outlives the test that started it: each leads a
// process group of its own, which is ended when its object goes, when the
// test ends (Main.cpp), and when the test binary itself dies (killed by
// ctest's timeout, say).
#ifndef MOCK_MARKET_TESTS_PROCESSES_H_
#define MOCK_MARKET_TESTS_PROCESSES_H_

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Basics.h"
#include "UniqueFd.h"

namespace harness {

using ::UniqueFd;

// The paths of the binaries under test.
std::string clientPath();
std::string stubPath();

// The client's command line: `wrapper`, then MOCK_MARKET_WRAPPER's words
// (split at blanks; a checker such as valgrind), then the client and `args`.
std::vector<std::string> clientCommand(const std::vector<std::string>& args,
                                       const std::vector<std::string>& wrapper = {});

// A `wrapper` for Client that runs the client under strace(1), which
// injects `fault` into its system calls (strace's -e inject=, such as
// "socket:error=EMFILE") and writes each call that `traced` names (-e
// trace=) to `log`. A test that uses it skips under a checker, which it
// would trace instead. LeakSanitizer cannot run under a tracer, so it is
// off there; the other sanitizers still check the path.
std::vector<std::string> underStrace(const std::string& traced, const std::string& fault,
                                     const std::string& log = "/dev/null");
// The same with each of `faults` injected (none: the calls are only traced).
std::vector<std::string> underStrace(const std::string& traced,
                                     const std::vector<std::string>& faults,
                                     const std::string& log = "/dev/null");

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
  pid_t group_ = -1;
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
  pid_t group_ = -1;
  UniqueFd out_, err_;
};

// ------------------------------------------------------ process groups
// Every process the harness starts leads a process group, which the
// harness keeps track of until nothing is left in it, and ends with
// SIGKILL when the test is done with it. A guardian process (started by
// Main.cpp, before the tests) holds the same list, and ends what is in it
// when the test binary dies without ending them itself.

// Starts the guardian; once, before any test runs.
void startGuardian();
// Keeps track of `group`, a group the harness started or found (tmux's).
void trackGroup(pid_t group);
// Ends `group` if it is still tracked, and forgets it.
void endGroup(pid_t group);
// Forgets `group` if nothing is left in it (its leader was reaped).
void forgetGroupIfEmpty(pid_t group);
// Ends every group still tracked: what a test left running. How many.
size_t endEveryGroup();

// ----------------------------------------- for the harness's own children

// Waits for `pid` to exit, killing its group when `limit` runs out; the
// outcome's status, signal and whether it timed out.
Outcome awaitExit(pid_t pid, milliseconds limit);

// Reads each of `fds` into its text in `texts`, under `mutex`, telling
// `changed` of every piece, until every one of them has ended. With `stop`,
// it also ends once `*stop` is set (under `mutex`) and nothing more is
// waiting; it then looks at `stop` every 20 ms.
void collectStreams(std::array<int, 2> fds, std::array<std::string*, 2> texts, std::mutex& mutex,
                    std::condition_variable& changed, const bool* stop);

// What a child does first after fork(2): it dies with the test binary
// (PR_SET_PDEATHSIG), and, with `ownGroup`, leads a process group of its
// own. False when it could not (the child then exits). Only
// async-signal-safe calls.
bool becomeChild(pid_t parent, bool ownGroup);

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_PROCESSES_H_
