// quarnel-stub's log: every task logged before its answer however busy
// the round, and a standard error that nobody reads costs log lines,
// never service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Log.h"
#include "Quote.h"

namespace {

using namespace harness;
using quarnel_stub::Task;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

TEST(Stub, ABusyRoundLogsEveryTaskBeforeItsAnswer) {
  constexpr size_t kClients = 600;
  if (!allowDescriptors(kClients + 200))
    GTEST_SKIP() << "fewer than " << kClients + 200 << " descriptors allowed";
  Stub stub;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port()));
  ASSERT_TRUE(stub.waitForLine("#" + std::to_string(kClients) + " connected from"));
  // While the stub is stopped, each sends a task whose line shows each of
  // its 64 bytes as \xhh: about 300 bytes a line, 180 KB in one round.
  ASSERT_EQ(kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(stub.pid()) == 'T'; }, kShortWait));
  std::string task(Task::kHeadSize, '\x01');
  for (Connection& client : clients)
    client.send(task);
  ASSERT_EQ(kill(stub.pid(), SIGCONT), 0);
  std::string answer = answerTo(task);
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].readExactly(answer.size())) << "client " << i + 1;
    EXPECT_EQ(clients[i].received(), answer) << "client " << i + 1;
  }
  // Read at once, without waiting for more.
  EXPECT_EQ(stub.allTasks(), kClients);
  for (size_t number = 1; number <= kClients; ++number)
    EXPECT_EQ(stub.tasks(static_cast<int>(number)), std::vector<size_t>{Task::kHeadSize})
        << "connection #" << number;
  EXPECT_FALSE(stub.logged("dropped")) << stub.log().substr(0, 4000);
}

TEST(Stub, AStandardErrorThatNobodyReadsCostsLogLinesNotService) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  Stub stub({}, writer.get());
  writer.reset();
  Connection connection = connectTo(stub.port());
  // Far more log lines than a pipe holds.
  std::string ibm = answerTo("IBM");
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(exchange(connection, "IBM"), ibm) << "exchange " << i;

  // Once the log can be written again, it says what was lost, once.
  char chunk[65536];
  while (read(reader.get(), chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
  }
  ASSERT_EQ(exchange(connection, "AAPL"), answerTo("AAPL"));
  EXPECT_EQ(exchange(connection, "MSFT"), answerTo("MSFT"));
  std::string log;
  Deadline deadline(kShortWait);
  while (log.find("task 'MSFT'") == std::string::npos) {
    pollfd entry{reader.get(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, deadline.remainingMs()), 1) << log;
    ssize_t got = read(reader.get(), chunk, sizeof chunk);
    ASSERT_GT(got, 0);
    log.append(chunk, static_cast<size_t>(got));
  }
  size_t dropped = log.find(" log lines dropped\n");
  size_t number = log.rfind("quarnel-stub: ", dropped);
  EXPECT_TRUE(
      dropped != std::string::npos && number != std::string::npos && number + 14 < dropped &&
      std::all_of(log.begin() + static_cast<long>(number + 14),
                  log.begin() + static_cast<long>(dropped), [](char c) { return isDigit(c); }))
      << log;
  EXPECT_EQ(occurrences(log, " log lines dropped\n"), 1u) << log;

  // A reader that has gone costs nothing either; and SIGTERM is obeyed.
  reader.reset();
  EXPECT_EQ(exchange(connection, "IBM"), ibm);
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = stub.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitStatus, 0);
}

// Reads what the pipe `fd` (non-blocking) holds now.
std::string drain(int fd) {
  std::string text;
  char chunk[65536];
  for (ssize_t got = 0; (got = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(got));
  return text;
}

// A pipe that nobody reads, with one page free: a round that logs about
// 9 KB (30 tasks sent while the stub was stopped, each line showing its
// 64 bytes as \xhh) writes one PIPE_BUF's worth of whole lines, which the
// page takes, and drops the rest. A longer write would block the stub, and
// every client with it, until somebody read the pipe.
TEST(Stub, ALogPipeWithOnePageFreeHoldsUpNoBusyRound) {
  constexpr size_t kClients = 30;
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  ASSERT_EQ(fcntl(reader.get(), F_SETFL, O_NONBLOCK), 0);
  Stub stub({}, writer.get());
  std::vector<Connection> clients;
  clients.reserve(kClients);
  std::string logged;
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port()));
  std::string last = "#" + std::to_string(kClients) + " connected from";
  ASSERT_TRUE(waitUntil(
      [&] {
        logged += drain(reader.get());
        return logged.find(last) != std::string::npos;
      },
      kShortWait))
      << logged;
  ASSERT_EQ(kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(stub.pid()) == 'T'; }, kShortWait));
  drain(reader.get());
  // All but a page filled, in whole pages: the pipe is empty, so each
  // page of this write takes a buffer of its own.
  int size = fcntl(writer.get(), F_GETPIPE_SZ);
  ASSERT_GT(size, 4096);
  std::string filler(static_cast<size_t>(size) - 4096, 'f');
  ASSERT_EQ(write(writer.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  std::string task(Task::kHeadSize, '\x01');
  for (Connection& client : clients)
    client.send(task);
  ASSERT_EQ(kill(stub.pid(), SIGCONT), 0);
  std::string answer = answerTo(task);
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].readExactly(answer.size())) << "client " << i + 1 << " held up";
    EXPECT_EQ(clients[i].received(), answer) << "client " << i + 1;
  }
  writer.reset();
}

// A backslash is shown as \x5c, so that a task's own backslash cannot pass
// for a byte the log escaped.
TEST(Stub, ABackslashInATaskIsLoggedEscaped) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  EXPECT_EQ(exchange(connection, "A\\B"), answerTo("A\\B"));
  EXPECT_TRUE(stub.waitForLine("quarnel-stub: #1 task 'A\\x5cB' (3 bytes)\n")) << stub.log();
}

// The order of the stub's own writes and sends, as strace(1) sees them:
// each task's line has been written to the log before its answer is sent,
// every time, not only when a test happens to look in between.
TEST(Stub, EachTasksLineIsWrittenBeforeItsAnswerIsSent) {
  TemporaryDirectory directory;
  std::string trace = directory.path() + "/trace";
  constexpr size_t kTasks = 20;
  {
    Stub stub({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o", trace, "-s", "256",
               "-e", "trace=write,sendto", "--"});
    Connection connection = connectTo(stub.port());
    for (size_t i = 0; i < kTasks; ++i)
      EXPECT_EQ(harness::exchange(connection, idNumber(i)), answerTo(idNumber(i)));
    // SIGTERM to strace would leave the stub behind: the stub gets it, and
    // strace ends with it.
    std::vector<pid_t> traced = childrenOf(stub.pid());
    ASSERT_EQ(traced.size(), 1u);
    ASSERT_EQ(kill(traced[0], SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return hasEnded(stub.pid()); }, kShortWait));
  }
  std::string text = fileText(trace);
  size_t lastSend = 0;
  for (size_t i = 0; i < kTasks; ++i) {
    std::string id = idNumber(i);
    // The log's write, which may hold other lines before this one, and
    // the send of the answer, each a line of the trace.
    size_t line = text.find("#1 task '" + id + "' (8 bytes)");
    size_t answer = text.find("\"" + answerTo(id) + "\"");
    size_t send = answer == std::string::npos ? answer : text.rfind("sendto(", answer);
    ASSERT_NE(line, std::string::npos) << "task " << id << " not logged:\n" << text;
    ASSERT_NE(send, std::string::npos) << "no answer sent to " << id << ":\n" << text;
    EXPECT_LT(line, send) << "the answer to " << id << " was sent before its line was written";
    EXPECT_LT(lastSend, send);
    lastSend = send;
  }
}

// A terminal as standard error that nobody reads (a stopped window, a pty
// whose other side is never read): every client is still served, the
// terminal's open file is shared with the shell and every other process
// on it, so it is never made non-blocking for them.
TEST(Stub, ATerminalThatNobodyReadsCostsLogLinesNotService) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_NE(master.get(), -1) << strerror(errno);
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  UniqueFd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_NE(terminal.get(), -1) << strerror(errno);
  Stub stub({}, terminal.get());
  Connection connection = connectTo(stub.port());
  // Far more log lines than the terminal holds.
  std::string ibm = answerTo("IBM");
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(exchange(connection, "IBM"), ibm) << "exchange " << i;
  EXPECT_EQ(fcntl(terminal.get(), F_GETFL) & O_NONBLOCK, 0)
      << "the terminal's shared open file was made non-blocking";
}

// A terminal that the stub cannot open again, another user's (root's, the
// stub running as nobody): it logs nothing, and says so in one line on the
// open file it was given, which blocks; so only when the terminal takes the
// line at once. Never the stub's first line kept waiting for a reader.
struct UnopenableTerminalCase {
  const char* name;
  // Its output suspended, as by ^S: it takes nothing, as when it is full,
  // and so for sure (a full pty gains room as the kernel moves its bytes
  // on), and a blocking write on it waits.
  bool stopped;
  const char* received;  // what the stub wrote on it
};
PRINTS_ITS_NAME(UnopenableTerminalCase);

class UnopenableTerminal : public testing::TestWithParam<UnopenableTerminalCase> {};

TEST_P(UnopenableTerminal, CostsTheLogAndTheLineSaysSoOnlyWhenItFits) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs as root only: the stub runs as nobody on a terminal of root's";
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_NE(master.get(), -1) << strerror(errno);
  ASSERT_EQ(grantpt(master.get()), 0);
  ASSERT_EQ(unlockpt(master.get()), 0);
  UniqueFd terminal(open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_NE(terminal.get(), -1) << strerror(errno);
  ASSERT_EQ(fchmod(terminal.get(), 0600), 0);
  if (GetParam().stopped) {
    ASSERT_EQ(tcflow(terminal.get(), TCOOFF), 0) << strerror(errno);
  }
  Stub stub({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, terminal.get());
  ASSERT_NE(stub.port(), 0) << "the stub did not start";
  Connection connection = connectTo(stub.port());
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
  // Dropped, not kept for later.
  if (GetParam().stopped) {
    ASSERT_EQ(tcflow(terminal.get(), TCOON), 0) << strerror(errno);
  }
  ASSERT_EQ(fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(drain(master.get()), GetParam().received);
}

INSTANTIATE_TEST_SUITE_P(
    Stub, UnopenableTerminal,
    testing::Values(
        UnopenableTerminalCase{
            .name = "WithRoom",
            .stopped = false,
            // The line end as the terminal's modes make it.
            .received =
                "quarnel-stub: the terminal cannot be opened again without blocking: no log\r\n"},
        UnopenableTerminalCase{.name = "Stopped", .stopped = true, .received = ""}),
    CaseName());

// Usage text with nothing in it writes nothing, and drops nothing either.
TEST(Stub, ALogOfNothingDropsNoLine) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  {
    quarnel_stub::Log log(writer.get());
    log.raw("");
    log.line("after");
  }
  EXPECT_EQ(drain(reader.get()), "quarnel-stub: after\n");
}

}  // namespace
