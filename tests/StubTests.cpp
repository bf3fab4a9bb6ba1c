// quarnel-stub, the stand-in server: its command line, its answers, that
// it serves many clients at once, and that it holds up against clients
// that flood it, never read, or leave half-way, against a shortage of
// descriptors, and against a standard error that nobody reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The length of the quote at the start of `text` ("IBM 256.65 USD"), whose
// name is `name`, or any run of capitals and dots when `name` is empty; 0
// when there is none.
size_t quoteLength(std::string_view text, std::string_view name = {}) {
  size_t at = 0;
  if (name.empty()) {
    while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || text[at] == '.'))
      ++at;
    if (at == 0)
      return 0;
  } else if (text.starts_with(name)) {
    at = name.size();
  } else {
    return 0;
  }
  if (at >= text.size() || text[at++] != ' ')
    return 0;
  size_t digits = at;
  while (at < text.size() && isDigit(text[at]))
    ++at;
  if (at == digits || at + 3 > text.size() || text[at] != '.' || !isDigit(text[at + 1]) ||
      !isDigit(text[at + 2]))
    return 0;
  at += 3;
  return text.substr(at, 4) == " USD" ? at + 4 : 0;
}

// Whether `text` is exactly one quote for `name`.
bool isQuoteOf(std::string_view text, std::string_view name) {
  size_t length = quoteLength(text, name);
  return length != 0 && length == text.size();
}

std::vector<std::string> stubCommand(std::vector<std::string> prefix, const std::string& port) {
  prefix.push_back(stubPath());
  if (!port.empty())
    prefix.push_back(port);
  return prefix;
}

// The stub, started on a free port (or `port`), which it announces.
// `prefix` goes in front of its command line; `errorFd` as for Process.
class Stub {
 public:
  explicit Stub(std::vector<std::string> prefix = {}, int errorFd = -1,
                const std::string& port = "")
      : process_(stubCommand(std::move(prefix), port), Streams{.errorFd = errorFd}) {
    EXPECT_TRUE(process_.waitForOutput("\n")) << "the stub did not announce its port";
    std::string line = process_.outputSoFar();
    std::string_view announced = "quarnel-stub listening on 127.0.0.1:";
    std::string_view digits =
        std::string_view(line).substr(std::min(line.size(), announced.size()));
    if (line.starts_with(announced) && digits.size() >= 2 && digits.size() <= 6 &&
        digits.back() == '\n' &&
        std::all_of(digits.begin(), digits.end() - 1, [](char c) { return isDigit(c); }))
      port_ = static_cast<uint16_t>(std::stoi(std::string(digits)));
    EXPECT_NE(port_, 0) << line;
  }
  ~Stub() { stop(); }

  uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  std::string log() { return process_.errorSoFar(); }
  Outcome stop(int signal = SIGTERM) {
    if (!stopped_) {
      kill(process_.pid(), signal);
      outcome_ = process_.finish(kShortWait);
      stopped_ = true;
    }
    return outcome_;
  }

 private:
  Process process_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  Outcome outcome_;
};

// Sends one task and reads `size` bytes of answer.
std::string ask(Connection& connection, const std::string& task, size_t size) {
  size_t before = connection.received().size();
  connection.send(task);
  EXPECT_TRUE(connection.readExactly(size)) << "no answer to " << task;
  return connection.received().substr(before);
}

// Sends one task and reads its quote, a line of unknown length; an
// incomplete quote when it takes longer than `limit`.
std::string quote(Connection& connection, const std::string& task,
                  milliseconds limit = kShortWait) {
  size_t before = connection.received().size();
  connection.send(task);
  Deadline deadline(limit);
  while (connection.received().find(" USD", before) == std::string::npos)
    if (!connection.readExactly(1, milliseconds(deadline.remainingMs())))
      break;
  return connection.received().substr(before);
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheStubWithStatusZero) {
  Stub stub;
  Connection idle = connectTo(stub.port());
  Outcome outcome = stub.stop(GetParam());
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out,
            "quarnel-stub listening on 127.0.0.1:" + std::to_string(stub.port()) + "\n");
  EXPECT_TRUE(idle.readToEnd()) << "the connection stayed open";
}

INSTANTIATE_TEST_SUITE_P(Stub, StopSignal, testing::Values(SIGINT, SIGTERM));

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::string reason;  // the whole of standard error
};
void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class BadCommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(BadCommandLine, ExitsWithStatusTwoAndSaysWhy) {
  std::vector<std::string> command = {stubPath()};
  command.insert(command.end(), GetParam().args.begin(), GetParam().args.end());
  Process stub(command);
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, GetParam().reason);
}

std::string notAPort(const std::string& text) {
  return "quarnel-stub: '" + text + "' is not a port (a number from 0 to 65535)\n";
}

constexpr const char* kUsageText =
    "usage: quarnel-stub [PORT]\n"
    "Serves made-up stock quotes to mock-market on 127.0.0.1:PORT (0 or none:\n"
    "a free port, named on the first line of output). See quarnel-stub(1).\n";

INSTANTIATE_TEST_SUITE_P(Stub, BadCommandLine,
                         testing::Values(CommandCase{"Word", {"abc"}, notAPort("abc")},
                                         CommandCase{"TooLarge", {"65536"}, notAPort("65536")},
                                         CommandCase{"Negative", {"-1"}, notAPort("-1")},
                                         CommandCase{"Empty", {""}, notAPort("")},
                                         CommandCase{"TrailingJunk", {"80x"}, notAPort("80x")},
                                         CommandCase{
                                             "ControlBytes", {"8\x1b[2J"}, notAPort("8\\x1b[2J")},
                                         CommandCase{"TwoPorts", {"1", "2"}, kUsageText}),
                         CaseName());

class Help : public testing::TestWithParam<const char*> {};

TEST_P(Help, PrintsTheUsageAndExitsZero) {
  Process stub({stubPath(), GetParam()});
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, kUsageText);
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Stub, Help, testing::Values("--help", "-h"));

TEST(Stub, TheHighestPortIsAccepted) {
  if (!connectionRefused(65535, "127.0.0.1"))
    GTEST_SKIP() << "port 65535 is in use on this machine";
  Stub stub({}, -1, "65535");
  EXPECT_EQ(stub.port(), 65535);
}

TEST(Stub, ListensOnTheLoopbackAddressOnly) {
  Stub stub;
  // 127.0.0.2 reaches this machine too, but not a socket bound to 127.0.0.1.
  EXPECT_TRUE(connectionRefused(stub.port(), "127.0.0.2"));
  EXPECT_FALSE(connectionRefused(stub.port(), "127.0.0.1"));
}

TEST(Stub, PortInUseExitsWithStatusThree) {
  Listener taken;
  Process stub({stubPath(), taken.portText()});
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "quarnel-stub: port " + taken.portText() + " is already in use\n");
}

TEST(Stub, QuotesAreDeterministicAndNameTheStock) {
  Stub stub;
  Connection first = connectTo(stub.port());
  Connection second = connectTo(stub.port());
  std::string ibm = quote(first, "IBM");
  EXPECT_TRUE(isQuoteOf(ibm, "IBM")) << ibm;
  EXPECT_EQ(quote(first, "IBM"), ibm);
  EXPECT_EQ(quote(second, "IBM"), ibm);
  std::string aapl = quote(second, "AAPL");
  EXPECT_TRUE(isQuoteOf(aapl, "AAPL")) << aapl;
}

TEST(Stub, ServesClientsAtTheSameTime) {
  Stub stub;
  // One client that connects and says nothing, one that asks and never
  // reads its answers, one that has gone: none holds up the next.
  Connection silent = connectTo(stub.port());
  Connection notReading = connectTo(stub.port());
  notReading.send("BIG");
  Connection gone = connectTo(stub.port());
  gone.send("IBM");
  gone.reset();

  Connection active = connectTo(stub.port());
  std::string ibm = quote(active, "IBM");
  EXPECT_TRUE(isQuoteOf(ibm, "IBM")) << ibm;
  EXPECT_TRUE(notReading.readExactly(12000)) << "a slow client's answers were lost";
  EXPECT_EQ(quote(silent, "IBM"), ibm);
}

TEST(Stub, ReservedIdsShowTheClientsLessCommonPaths) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  std::string big = ask(connection, "BIG", 12000);
  EXPECT_EQ(big.substr(0, 4), "BIG ");
  std::string nul = ask(connection, "NUL", 26);
  EXPECT_NE(nul.find('\0'), std::string::npos);
  connection.send("CLOSE");
  EXPECT_TRUE(connection.readToEnd());
  EXPECT_EQ(connection.received().size(), 12000u + 26u) << "CLOSE got an answer";
}

// ------------------------------------------------- careless and hostile clients

TEST(Stub, AFloodingClientDoesNotHoldUpAnotherNorItsMemory) {
  Stub stub;
  Connection flood = connectTo(stub.port());
  std::atomic<bool> stop{false};
  std::atomic<long long> flooded{0};
  // Sends without pause for at most 3 s, never waiting longer than 100 ms.
  std::thread flooder([&] {
    std::string chunk(4 << 20, 'F');
    Deadline deadline(milliseconds(3000));
    while (!stop && !deadline.passed())
      flooded += static_cast<long long>(flood.sendSome(chunk, milliseconds(100)));
  });
  usleep(200 * 1000);  // the flood is on

  // Each exchange waits a round of the stub's loop at most; a second is
  // ample even under valgrind or the sanitizers, and far below the flood.
  Connection other = connectTo(stub.port());
  long peakKib = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(isQuoteOf(quote(other, "IBM", milliseconds(1000)), "IBM"))
        << "exchange " << i << " was held up";
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  }
  usleep(500 * 1000);
  peakKib = std::max(peakKib, residentKib(stub.pid()));
  stop = true;
  flooder.join();
  EXPECT_GT(flooded.load(), 64ll << 20) << "the flood was too small to show anything";
  EXPECT_LT(peakKib, 32 * 1024) << "the stub grew with the flood";
}

TEST(Stub, ALongTaskSentInPiecesGetsOneAnswer) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  std::string line(4 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 1000)
    line[i] = static_cast<char>('A' + (i / 1000) % 26);
  for (size_t at = 0; at < line.size(); at += 1 << 16)
    connection.send(std::string_view(line).substr(at, 1 << 16));
  std::string answer = quote(connection, "");
  EXPECT_TRUE(isQuoteOf(answer, line.substr(0, 40) + "...")) << answer.substr(0, 100);
  // Nothing more follows, and the next task gets its own answer.
  EXPECT_FALSE(connection.readExactly(1, milliseconds(200))) << "a second answer came";
  Connection fresh = connectTo(stub.port());
  EXPECT_EQ(quote(connection, "IBM"), quote(fresh, "IBM"));
}

struct EndCase {
  const char* name;
  int tasks;
  void (*end)(Connection&);  // after the tasks; null: the client just reads late
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

// Whether `received` holds, in order, one answer to each task that the
// stub logged (BIG's 12000 bytes, or a quote), and nothing else; and the
// tasks hold all `taskBytes` bytes sent. A stub that has stopped reading
// from a client that does not read may take several tasks as one, which is
// why the log, not the count sent, says what to expect.
testing::AssertionResult answersToLoggedTasks(const std::string& received, const std::string& log,
                                              size_t taskBytes) {
  std::string big = "BIG ";
  while (big.size() < 12000)
    big += static_cast<char>('a' + big.size() % 26);
  size_t at = 0, bytes = 0, tasks = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // quarnel-stub: #1 task 'ID' (N bytes)
    std::string_view text(line);
    size_t start = text.find("#1 task '");
    size_t end = text.rfind("' (");
    if (start == std::string_view::npos || end == std::string_view::npos || end < start ||
        !text.ends_with(" bytes)"))
      continue;
    std::string_view id = text.substr(start + 9, end - start - 9);
    bytes += std::stoul(std::string(text.substr(end + 3)));
    ++tasks;
    if (id == "CLOSE")
      continue;
    if (id == "BIG") {
      if (received.compare(at, big.size(), big) != 0)
        return testing::AssertionFailure()
               << "answer " << tasks << " at byte " << at << " is not BIG's";
      at += big.size();
      continue;
    }
    size_t length = quoteLength(std::string_view(received).substr(at));
    if (length == 0)
      return testing::AssertionFailure()
             << "answer " << tasks << " at byte " << at << " is no quote";
    at += length;
  }
  if (bytes != taskBytes)
    return testing::AssertionFailure()
           << "the stub took " << bytes << " task bytes of " << taskBytes;
  if (at != received.size())
    return testing::AssertionFailure()
           << received.size() - at << " bytes of " << received.size()
           << " answer no logged task, or " << tasks << " tasks lack theirs";
  return testing::AssertionSuccess();
}

class AnswersQueued : public testing::TestWithParam<EndCase> {};

// A client that sends many tasks and does not read for a while: the stub
// must wait until it can send, and deliver every answer however the client
// ends. The answers are more than the kernel's buffers hold, so that some
// still wait in the stub when the end arrives.
TEST_P(AnswersQueued, AreAllDelivered) {
  Stub stub;
  const EndCase& c = GetParam();
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  for (int i = 0; i < c.tasks; ++i) {
    connection.send("BIG");
    usleep(2 * 1000);  // one task at a time, as a lockstep client would
  }
  usleep(50 * 1000);
  size_t taskBytes = 3 * static_cast<size_t>(c.tasks);
  if (c.end != nullptr) {
    c.end(connection);
    usleep(300 * 1000);
    EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
  } else {
    usleep(300 * 1000);
    EXPECT_TRUE(connection.readUntilQuiet(milliseconds(500)));
  }
  if (std::string(c.name) == "CloseTask")
    taskBytes += 5;
  stub.stop();
  EXPECT_TRUE(answersToLoggedTasks(connection.received(), stub.log(), taskBytes));
}

INSTANTIATE_TEST_SUITE_P(
    Stub, AnswersQueued,
    testing::Values(EndCase{"ReadLate", 80, nullptr},
                    EndCase{"HalfClose", 80, [](Connection& c) { c.shutdownWrite(); }},
                    EndCase{"CloseTask", 80, [](Connection& c) { c.send("CLOSE"); }}),
    CaseName());

TEST(Stub, OutOfDescriptorsPausesAcceptingAndServesTheConnected) {
  // Standard streams, signalfd and listener take five; this leaves three.
  Stub stub({"prlimit", "--nofile=8", "--"});
  Connection served = connectTo(stub.port());
  std::string ibm = quote(served, "IBM");
  std::vector<Connection> waiting;
  waiting.reserve(50);
  for (int i = 0; i < 50; ++i)
    waiting.push_back(connectTo(stub.port()));  // queued by the kernel
  usleep(200 * 1000);
  long before = cpuTicks(stub.pid());
  usleep(1000 * 1000);
  long used = cpuTicks(stub.pid()) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 10) << "the stub spins while it cannot accept";
  EXPECT_EQ(quote(served, "IBM"), ibm);
  std::string log = stub.log();
  size_t paused = 0;
  for (size_t at = log.find("accepting paused"); at != std::string::npos;
       at = log.find("accepting paused", at + 1))
    ++paused;
  EXPECT_EQ(paused, 1u) << log.substr(0, 2000);
  EXPECT_NE(log.find("accepting paused: Too many open files"), std::string::npos);
}

TEST(Stub, AStandardErrorThatNobodyReadsCostsLogLinesNotService) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  Stub stub({}, writer.get());
  writer.reset();
  Connection connection = connectTo(stub.port());
  // Far more log lines than a pipe holds.
  std::string ibm = quote(connection, "IBM");
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(quote(connection, "IBM"), ibm) << "exchange " << i;

  // Once the log can be written again, it says what was lost.
  char chunk[65536];
  while (read(reader.get(), chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
  }
  ASSERT_EQ(quote(connection, "AAPL").substr(0, 4), "AAPL");
  pollfd entry{reader.get(), POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, kShortWait.count()), 1);
  ssize_t got = read(reader.get(), chunk, sizeof chunk);
  ASSERT_GT(got, 0);
  std::string log(chunk, static_cast<size_t>(got));
  size_t dropped = log.find(" log lines dropped\n");
  size_t number = log.rfind("quarnel-stub: ", dropped);
  EXPECT_TRUE(
      dropped != std::string::npos && number != std::string::npos && number + 14 < dropped &&
      std::all_of(log.begin() + static_cast<long>(number + 14),
                  log.begin() + static_cast<long>(dropped), [](char c) { return isDigit(c); }))
      << log;

  // A reader that has gone costs nothing either; and SIGTERM is obeyed.
  reader.reset();
  EXPECT_EQ(quote(connection, "IBM"), ibm);
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = stub.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(Stub, TheClientAgainstTheStub) {
  Stub stub;
  Client client({"127.0.0.1", std::to_string(stub.port())});
  client.feed("NUL\nCLOSE\nnever sent\n");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 1);  // the server left before the input ended
  EXPECT_EQ(outcome.out,
            transcript({{"NUL", std::string("NUL 0.00 USD\0after the NUL", 26)}},
                       "Sending 'CLOSE'...\nWaiting for data...\nQuarnel shut down.\n"));
}

}  // namespace
