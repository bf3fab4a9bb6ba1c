/*
 * Runs the stub as a child process and turns its log into figures that tests can check. The
 * constructor starts the process and takes the port from its first output line. Later calls pull
 * new log text from a file shared with the child and parse whole lines into task lengths for each
 * connection. Those lengths are then used to cut the bytes a test sent back into tasks and work
 * out the expected answers. The remaining helpers find loopback ports and measure or raise process
 * resources.
 */
#include "Stubs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Loopback.h"
#include "Quote.h"

namespace harness {

using quarnel_stub::Task;

std::string answerTo(std::string_view bytes) {
  return quarnel_stub::answerFor(Task(bytes));
}

std::string idNumber(size_t number, size_t width) {
  std::string id = "ID" + std::to_string(number);
  // Pads but never cuts: 7 at width 8 gives "ID7.....", while 1234567 gives the nine bytes
  // "ID1234567".
  if (id.size() < width)
    id.append(width - id.size(), '.');
  return id;
}

UniqueFd boundToLoopback(int family, uint16_t* port) {
  UniqueFd fd = listenOnLoopback(family, *port, /*backlog=*/0);
  if (fd.get() == -1 || (*port = boundPort(fd.get())) == 0)
    return {};
  return fd;
}

bool hasIpv6Loopback() {
  uint16_t port = 0;
  return boundToLoopback(AF_INET6, &port).get() != -1;
}

std::string announcement(uint16_t port) {
  std::string text = "quarnel-stub listening on 127.0.0.1:" + std::to_string(port);
  if (hasIpv6Loopback())
    text += " and [::1]:" + std::to_string(port);
  return text + "\n";
}

uint16_t freePort() {
  for (int tries = 0; tries < 100; ++tries) {
    uint16_t port = 0;
    UniqueFd v4 = boundToLoopback(AF_INET, &port);
    // The first call wrote its port into `port`, so the IPv6 attempt asks for that same number
    // while the IPv4 socket still holds it.
    if (v4.get() != -1 && (!hasIpv6Loopback() || boundToLoopback(AF_INET6, &port).get() != -1))
      return port;
  }
  ADD_FAILURE() << "no port free on both loopback addresses";
  return 0;
}

namespace {

std::vector<std::string> stubCommand(std::vector<std::string> prefix, const std::string& port) {
  prefix.push_back(stubPath());
  if (!port.empty())
    prefix.push_back(port);
  return prefix;
}

}  // namespace

UniqueFd logFile() {
  char path[] = "/tmp/quarnel-stub-test.XXXXXX";
  UniqueFd fd(mkostemp(path, O_CLOEXEC));
  // Once unlinked, the file lasts only as long as a descriptor to it is open, so nothing is left
  // in /tmp.
  if (fd.get() == -1 || unlink(path) == -1)
    ADD_FAILURE() << "no log file: " << strerror(errno);
  return fd;
}

// logFile_ is declared before process_, so its descriptor exists when the child starts. With a
// caller's errorFd there is no log file, and the log and task counts stay empty.
Stub::Stub(std::vector<std::string> prefix, int errorFd, const std::string& port)
    : logFile_(errorFd == -1 ? logFile() : UniqueFd()),
      process_(stubCommand(std::move(prefix), port),
               Streams{.errorFd = errorFd == -1 ? logFile_.get() : errorFd}) {
  EXPECT_TRUE(process_.waitForOutput("\n")) << "the stub did not announce its port";
  std::string line = process_.outputSoFar();
  std::string_view announced = "quarnel-stub listening on 127.0.0.1:";
  // substr throws when its start is past the end, so a short or empty line is clamped to give no
  // digits.
  std::string_view digits = std::string_view(line).substr(std::min(line.size(), announced.size()));
  digits = digits.substr(0, digits.find_first_not_of("0123456789"));
  // Five digits at most keep stoi in range. A number too big for a port wraps in the cast, 70000
  // to 4464, and the rebuilt announcement then differs from the line, leaving port_ at 0.
  if (line.starts_with(announced) && !digits.empty() && digits.size() <= 5 &&
      line == announcement(static_cast<uint16_t>(std::stoi(std::string(digits)))))
    port_ = static_cast<uint16_t>(std::stoi(std::string(digits)));
  EXPECT_NE(port_, 0) << line;
}

Stub::~Stub() {
  // Read before stop(), which sets stopped_. A test that stopped the stub itself judges the
  // outcome itself.
  bool byTheTest = stopped_;
  Outcome outcome = stop();
  if (!byTheTest) {
    EXPECT_EQ(outcome.exitStatus, 0) << "the stub failed: " << log().substr(0, 4000);
  }
}

void Stub::readLog() {
  if (logFile_.get() == -1)
    return;
  char chunk[65536];
  for (;;) {
    // pread leaves the file offset alone; the child's inherited descriptor shares that offset, and
    // a plain read would move where it writes.
    ssize_t got = pread(logFile_.get(), chunk, sizeof chunk, static_cast<off_t>(logText_.size()));
    if (got <= 0)
      break;
    logText_.append(chunk, static_cast<size_t>(got));
  }
  // An unfinished last line stays beyond parsed_ and is looked at again once its newline has
  // arrived.
  for (size_t end = logText_.find('\n', parsed_); end != std::string::npos;
       end = logText_.find('\n', parsed_)) {
    std::string_view line = std::string_view(logText_).substr(parsed_, end - parsed_);
    parsed_ = end + 1;
    std::string_view prefix = "quarnel-stub: #";
    size_t task = line.find(" task '");
    // Searched from the end, since the task's own text may hold the same characters. In
    // "quarnel-stub: #7 task 'IBM' (3 bytes)" the number is 7, and stoul reads 3 and stops at the
    // space.
    size_t length = line.rfind("' (");
    if (!line.starts_with(prefix) || task == std::string_view::npos ||
        length == std::string_view::npos || length < task || !line.ends_with(" bytes)"))
      continue;
    int number = std::stoi(std::string(line.substr(prefix.size(), task - prefix.size())));
    tasks_[number].push_back(std::stoul(std::string(line.substr(length + 3))));
    ++allTasks_;
  }
}

std::string exchange(Connection& connection, const std::string& task, milliseconds limit) {
  // Marks where earlier answers end, so that only bytes received from here on are returned.
  size_t before = connection.received().size();
  connection.send(task);
  EXPECT_TRUE(connection.readExactly(answerTo(task).size(), limit)) << "no answer to " << task;
  return connection.received().substr(before);
}

testing::AssertionResult answersToLoggedTasks(Stub& stub, int number, const std::string& sent,
                                              const std::string& received) {
  std::string expected;
  size_t at = 0;
  for (size_t length : stub.tasks(number)) {
    // `at` never exceeds sent.size(), so the subtraction cannot wrap.
    if (length > sent.size() - at)
      return testing::AssertionFailure() << "the stub logged more task bytes than were sent";
    Task task(std::string_view(sent).substr(at, length));
    if (!quarnel_stub::closesTheConnection(task))
      quarnel_stub::appendAnswer(task, expected);
    at += length;
  }
  if (at != sent.size())
    return testing::AssertionFailure()
           << "the stub took " << at << " task bytes of " << sent.size();
  if (received == expected)
    return testing::AssertionSuccess();
  // The four-iterator form stops at the end of the shorter string, so a cut-off answer is reported
  // as differing at its own length.
  auto differ = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  return testing::AssertionFailure()
         << received.size() << " bytes received, " << expected.size()
         << " expected; they differ from byte " << differ.first - received.begin();
}

bool allowDescriptors(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
    return false;
  if (limit.rlim_cur >= count)
    return true;
  if (limit.rlim_max < count)
    return false;
  // Only the soft limit changes; the hard limit is passed back as it was read.
  limit.rlim_cur = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

long long cpuNanoseconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  // clock_getcpuclockid returns an error number rather than -1, hence the two different tests.
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) == -1)
    return -1;
  return static_cast<long long>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

long long spinnersShare(milliseconds wall) {
  Deadline deadline(wall);
  // The loop has to stay busy: a sleeping thread would be charged no CPU time.
  while (!deadline.passed()) {
  }
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<long long>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

}  // namespace harness
