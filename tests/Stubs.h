// The stub under test, quarnel-stub, as the stub's tests run it: started on
// a free port that it announces, its log in a file of the test's own read
// as it grows, and what the tests compare its answers with (its own
// quotes, Quote.h).
#ifndef MOCK_MARKET_TESTS_STUBS_H_
#define MOCK_MARKET_TESTS_STUBS_H_

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Basics.h"
#include "Processes.h"
#include "Sockets.h"

namespace harness {

// The stub's answer to a task of exactly `bytes`.
std::string answerTo(std::string_view bytes);

// The limits that the README and the man page give.
constexpr size_t kMaxWaitingPerClient = 4096;
constexpr size_t kMaxWaitingInAll = 32768;
constexpr size_t kAcceptPerRound = 256;

// An ID longer than the 40 bytes that its answer names it by.
inline const std::string kLongId = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// A distinct stock ID of `width` bytes for each `number`: "ID", the number,
// then dots.
std::string idNumber(size_t number, size_t width = 8);

// A socket bound to the loopback address of `family` at `*port` (0: a free
// one, then named in `*port`); none when that cannot be.
UniqueFd boundToLoopback(int family, uint16_t* port);

// Whether this machine has the IPv6 loopback address, ::1.
bool hasIpv6Loopback();

// The stub's first line: what it listens on, 127.0.0.1 and, where the
// machine has IPv6, ::1, at the same port.
std::string announcement(uint16_t port);

// A port that is free on both loopback addresses just now.
uint16_t freePort();

// A log file of the test's own, already unlinked: a regular file, which the
// stub writes without ever dropping a line.
UniqueFd logFile();

class Stub {
 public:
  explicit Stub(std::vector<std::string> prefix = {}, int errorFd = -1,
                const std::string& port = "");
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  Outcome stop(int signal = SIGTERM) {
    if (!stopped_) {
      kill(process_.pid(), signal);
      outcome_ = process_.finish(kShortWait);
      stopped_ = true;
    }
    return outcome_;
  }

  // Everything logged so far.
  const std::string& log() {
    readLog();
    return logText_;
  }
  // The lengths of the tasks logged for connection `number`, in order.
  const std::vector<size_t>& tasks(int number) {
    readLog();
    return tasks_[number];
  }
  // Whether the log so far holds `text`.
  bool logged(std::string_view text) { return log().find(text) != std::string::npos; }
  // Tasks logged for all connections together.
  size_t allTasks() {
    readLog();
    return allTasks_;
  }
  // Waits until `done` holds for the log; false when `limit` runs out.
  // Looks often: some tests wait so for every task they send.
  template <typename Condition>
  bool waitForLog(Condition done, milliseconds limit = kShortWait) {
    Deadline deadline(limit);
    for (;;) {
      readLog();
      if (done())
        return true;
      if (deadline.passed())
        return false;
      usleep(20);
    }
  }
  bool waitForTasks(size_t count, milliseconds limit = kShortWait) {
    return waitForLog([&] { return allTasks_ >= count; }, limit);
  }
  bool waitForLine(std::string_view text, milliseconds limit = kShortWait) {
    return waitForLog([&] { return logText_.find(text) != std::string::npos; }, limit);
  }

 private:
  // Reads what is new in the log file and counts its whole task lines:
  // "quarnel-stub: #N task '...' (LENGTH bytes)".
  void readLog();

  UniqueFd logFile_;
  Process process_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  Outcome outcome_;
  std::string logText_;
  size_t parsed_ = 0;  // of logText_: up to the end of its last whole line
  std::map<int, std::vector<size_t>> tasks_;
  size_t allTasks_ = 0;
};

// Sends one task and reads its answer, as long as the stub's answer to it
// is; the bytes read. The test compares them with answerTo(task).
std::string exchange(Connection& connection, const std::string& task,
                     milliseconds limit = kShortWait);

// Whether `received` is exactly the answers to the tasks that the stub
// logged for connection `number`, cut from `sent` (everything sent on that
// connection) by the logged lengths, and nothing else; and the tasks hold
// every byte sent. CLOSE gets no answer.
testing::AssertionResult answersToLoggedTasks(Stub& stub, int number, const std::string& sent,
                                              const std::string& received);

// Raises the limit on open descriptors to at least `count`; false when the
// hard limit is lower.
bool allowDescriptors(rlim_t count);

// The CPU time that process `pid` has used, in nanoseconds; -1 when it
// cannot be read.
long long cpuNanoseconds(pid_t pid);

// The CPU time that a thread which never waits gets in `wall`, in
// nanoseconds: what a process that spins would get on this machine just
// now, however busy it is.
long long spinnersShare(milliseconds wall);

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_STUBS_H_
