// quarnel-stub, the stand-in server: its command line, its answers, that
// it serves many clients at once, and that it holds up against clients
// that flood it, never read, pause in the middle of a task or come all at
// once, against a shortage of descriptors, and against a standard error
// that nobody reads. Answers are compared byte for byte with the stub's own
// quotes (Quote.h), which are pinned by a table of their own.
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Quote.h"

namespace {

using namespace harness;
using quarnel_stub::Task;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The stub's answer to a task of exactly `bytes`.
std::string answerTo(std::string_view bytes) {
  return quarnel_stub::answerFor(Task(bytes));
}

// The limits that the README and the man page give.
constexpr size_t kMaxWaitingPerClient = 4096;
constexpr size_t kMaxWaitingInAll = 32768;
constexpr size_t kAcceptPerRound = 256;

// A distinct stock ID of `width` bytes for each `number`: "ID", the number,
// then dots.
std::string idNumber(size_t number, size_t width = 8) {
  std::string id = "ID" + std::to_string(number);
  if (id.size() < width)
    id.append(width - id.size(), '.');
  return id;
}

// ------------------------------------------------------------------ quotes

struct QuoteCase {
  const char* name;
  std::string task;
  std::string answer;
};
PRINTS_ITS_NAME(QuoteCase);

class Quotes : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quotes, AreTheDocumentedAnswers) {
  EXPECT_EQ(answerTo(GetParam().task), GetParam().answer);
}

const std::string kLongId = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

INSTANTIATE_TEST_SUITE_P(
    Stub, Quotes,
    testing::Values(QuoteCase{"Ordinary", "IBM", "IBM 256.65 USD"},
                    QuoteCase{"Another", "AAPL", "AAPL 185.87 USD"},
                    // Named by its first 40 bytes; the price depends on all of them.
                    QuoteCase{"LongId", kLongId, kLongId.substr(0, 40) + "... 447.93 USD"},
                    QuoteCase{"LongIdOtherEnd", kLongId.substr(0, 51) + "!",
                              kLongId.substr(0, 40) + "... 581.44 USD"},
                    QuoteCase{"Nul", "NUL", std::string("NUL 0.00 USD\0after the NUL", 26)},
                    // Reserved IDs are whole tasks only.
                    QuoteCase{"NulAndMore", "NULL", "NULL 421.96 USD"},
                    QuoteCase{"BigAndALineEnd", "BIG\n", "BIG\n 989.33 USD"},
                    QuoteCase{"CloseAndMore", "CLOSE ", "CLOSE  838.25 USD"}),
    CaseName());

TEST(Stub, BigIsTwelveThousandBytesOfTheAlphabet) {
  std::string big = answerTo("BIG");
  ASSERT_EQ(big.size(), 12000u);
  EXPECT_EQ(big.substr(0, 10), "BIG efghij");
  EXPECT_EQ(big.substr(26, 4), "abcd");
  EXPECT_TRUE(std::all_of(big.begin() + 4, big.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
}

TEST(Stub, OnlyCloseClosesTheConnection) {
  EXPECT_TRUE(quarnel_stub::closesTheConnection(Task("CLOSE")));
  EXPECT_FALSE(quarnel_stub::closesTheConnection(Task("CLOSE\n")));
  EXPECT_FALSE(quarnel_stub::closesTheConnection(Task("CLOS")));
  EXPECT_FALSE(quarnel_stub::closesTheConnection(Task(std::string(100, 'C'))));
}

// ------------------------------------------------------------------ the stub

// A socket bound to the loopback address of `family` at `*port` (0: a free
// one, then named in `*port`); none when that cannot be.
UniqueFd boundToLoopback(int family, uint16_t* port) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  socklen_t length = sizeof storage;
  if (family == AF_INET6) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(*port);
  } else {
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(*port);
  }
  if (fd.get() == -1 || bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) == -1 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) == -1)
    return {};
  *port = ntohs(family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  return fd;
}

// Whether this machine has the IPv6 loopback address, ::1.
bool hasIpv6Loopback() {
  uint16_t port = 0;
  return boundToLoopback(AF_INET6, &port).get() != -1;
}

// The stub's first line: what it listens on, 127.0.0.1 and, where the
// machine has IPv6, ::1, at the same port.
std::string announcement(uint16_t port) {
  std::string text = "quarnel-stub listening on 127.0.0.1:" + std::to_string(port);
  if (hasIpv6Loopback())
    text += " and [::1]:" + std::to_string(port);
  return text + "\n";
}

// A port that is free on both loopback addresses just now.
uint16_t freePort() {
  for (int tries = 0; tries < 100; ++tries) {
    uint16_t port = 0;
    UniqueFd v4 = boundToLoopback(AF_INET, &port);
    if (v4.get() != -1 && (!hasIpv6Loopback() || boundToLoopback(AF_INET6, &port).get() != -1))
      return port;
  }
  ADD_FAILURE() << "no port free on both loopback addresses";
  return 0;
}

std::vector<std::string> stubCommand(std::vector<std::string> prefix, const std::string& port) {
  prefix.push_back(stubPath());
  if (!port.empty())
    prefix.push_back(port);
  return prefix;
}

// A log file of the test's own, already unlinked: a regular file, which the
// stub writes without ever dropping a line.
UniqueFd logFile() {
  char path[] = "/tmp/quarnel-stub-test.XXXXXX";
  UniqueFd fd(mkostemp(path, O_CLOEXEC));
  if (fd.get() == -1 || unlink(path) == -1)
    ADD_FAILURE() << "no log file: " << strerror(errno);
  return fd;
}

// The stub, started on a free port (or `port`), which it announces.
// `prefix` goes in front of its command line. Its log goes to a file of the
// test's own, or to `errorFd` when given. When the test is done with it,
// it must stop with status 0 on SIGTERM: that is also how a sanitizer's
// finding in the stub fails the test.
class Stub {
 public:
  explicit Stub(std::vector<std::string> prefix = {}, int errorFd = -1,
                const std::string& port = "")
      : logFile_(errorFd == -1 ? logFile() : UniqueFd()),
        process_(stubCommand(std::move(prefix), port),
                 Streams{.errorFd = errorFd == -1 ? logFile_.get() : errorFd}) {
    EXPECT_TRUE(process_.waitForOutput("\n")) << "the stub did not announce its port";
    std::string line = process_.outputSoFar();
    std::string_view announced = "quarnel-stub listening on 127.0.0.1:";
    std::string_view digits =
        std::string_view(line).substr(std::min(line.size(), announced.size()));
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    if (line.starts_with(announced) && !digits.empty() && digits.size() <= 5 &&
        line == announcement(static_cast<uint16_t>(std::stoi(std::string(digits)))))
      port_ = static_cast<uint16_t>(std::stoi(std::string(digits)));
    EXPECT_NE(port_, 0) << line;
  }
  ~Stub() {
    bool byTheTest = stopped_;
    Outcome outcome = stop();
    if (!byTheTest) {
      EXPECT_EQ(outcome.exitStatus, 0) << "the stub failed: " << log().substr(0, 4000);
    }
  }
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
  void readLog() {
    if (logFile_.get() == -1)
      return;
    char chunk[65536];
    for (;;) {
      ssize_t got = pread(logFile_.get(), chunk, sizeof chunk, static_cast<off_t>(logText_.size()));
      if (got <= 0)
        break;
      logText_.append(chunk, static_cast<size_t>(got));
    }
    for (size_t end = logText_.find('\n', parsed_); end != std::string::npos;
         end = logText_.find('\n', parsed_)) {
      std::string_view line = std::string_view(logText_).substr(parsed_, end - parsed_);
      parsed_ = end + 1;
      std::string_view prefix = "quarnel-stub: #";
      size_t task = line.find(" task '");
      size_t length = line.rfind("' (");
      if (!line.starts_with(prefix) || task == std::string_view::npos ||
          length == std::string_view::npos || length < task || !line.ends_with(" bytes)"))
        continue;
      int number = std::stoi(std::string(line.substr(prefix.size(), task - prefix.size())));
      tasks_[number].push_back(std::stoul(std::string(line.substr(length + 3))));
      ++allTasks_;
    }
  }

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
                     milliseconds limit = kShortWait) {
  size_t before = connection.received().size();
  connection.send(task);
  EXPECT_TRUE(connection.readExactly(answerTo(task).size(), limit)) << "no answer to " << task;
  return connection.received().substr(before);
}

// Whether `received` is exactly the answers to the tasks that the stub
// logged for connection `number`, cut from `sent` (everything sent on that
// connection) by the logged lengths, and nothing else; and the tasks hold
// every byte sent. CLOSE gets no answer.
testing::AssertionResult answersToLoggedTasks(Stub& stub, int number, const std::string& sent,
                                              const std::string& received) {
  std::string expected;
  size_t at = 0;
  for (size_t length : stub.tasks(number)) {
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
  auto differ = std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
  return testing::AssertionFailure()
         << received.size() << " bytes received, " << expected.size()
         << " expected; they differ from byte " << differ.first - received.begin();
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheStubWithStatusZero) {
  Stub stub;
  Connection idle = connectTo(stub.port());
  Outcome outcome = stub.stop(GetParam());
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, announcement(stub.port()));
  EXPECT_TRUE(idle.readToEnd()) << "the connection stayed open";
}

INSTANTIATE_TEST_SUITE_P(Stub, StopSignal, testing::Values(SIGINT, SIGTERM));

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::string reason;  // the whole of standard error
};
PRINTS_ITS_NAME(CommandCase);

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
    "Serves made-up quotes to mock-market on 127.0.0.1 and ::1, at PORT (0 or none:\n"
    "a free port, named on the first line of output). See quarnel-stub(1).\n";

INSTANTIATE_TEST_SUITE_P(
    Stub, BadCommandLine,
    testing::Values(CommandCase{"Word", {"abc"}, notAPort("abc")},
                    CommandCase{"TooLarge", {"65536"}, notAPort("65536")},
                    CommandCase{"Negative", {"-1"}, notAPort("-1")},
                    CommandCase{"Empty", {""}, notAPort("")},
                    CommandCase{"Plus", {"+80"}, notAPort("+80")},
                    CommandCase{"Blank", {" 80"}, notAPort(" 80")},
                    CommandCase{"TrailingJunk", {"80x"}, notAPort("80x")},
                    CommandCase{"Tab", {"\t80"}, notAPort("\\x0980")},
                    CommandCase{"TrailingBlank", {"80 "}, notAPort("80 ")},
                    CommandCase{"MinusZero", {"-0"}, notAPort("-0")},
                    CommandCase{"Hex", {"0x50"}, notAPort("0x50")},
                    CommandCase{"Decimals", {"80.0"}, notAPort("80.0")},
                    // Would wrap around to 80 in 64 bits.
                    CommandCase{"Huge", {"18446744073709551696"}, notAPort("18446744073709551696")},
                    CommandCase{"ControlBytes", {"8\x1b[2J"}, notAPort("8\\x1b[2J")},
                    CommandCase{"TwoPorts", {"1", "2"}, kUsageText}),
    CaseName());

struct InformationCase {
  const char* name;
  std::string option;
  std::string out;  // the whole of standard output
};
PRINTS_ITS_NAME(InformationCase);

class Information : public testing::TestWithParam<InformationCase> {};

TEST_P(Information, IsPrintedWithStatusZero) {
  Process stub({stubPath(), GetParam().option});
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, GetParam().out);
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Stub, Information,
                         testing::Values(InformationCase{"Help", "--help", kUsageText},
                                         InformationCase{"ShortHelp", "-h", kUsageText},
                                         InformationCase{"Version", "--version",
                                                         "quarnel-stub 1.0\n"}),
                         CaseName());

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

struct LoopbackCase {
  const char* name;
  const char* address;  // as mock-market is given it
};
void PrintTo(const LoopbackCase& c, std::ostream* os) {
  *os << c.name;
}

// The first address that the resolver gives for `host`, as text; empty when
// there is none.
std::string firstAddress(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, "1", &hints, &found) != 0)
    return "";
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      found->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  inet_ntop(found->ai_family, address, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

class Loopback : public testing::TestWithParam<LoopbackCase> {};

// mock-market tries only the first address that the resolver gives, so the
// stub listens on both loopback addresses: localhost reaches it whichever
// comes first.
TEST_P(Loopback, TheClientReachesTheStub) {
  std::string address = firstAddress(GetParam().address);
  if (address != "127.0.0.1" && address != "::1")
    GTEST_SKIP() << GetParam().address << " is not a loopback address on this machine ('" << address
                 << "')";
  if (address == "::1" && !hasIpv6Loopback())
    GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  Stub stub;
  Client client({GetParam().address, std::to_string(stub.port())});
  client.feed("IBM\nstop\n");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, transcript({{"IBM", answerTo("IBM")}}));
  std::string from = address == "::1" ? "#1 connected from [::1]:" : "#1 connected from 127.0.0.1:";
  EXPECT_TRUE(stub.logged(from)) << stub.log();
}

INSTANTIATE_TEST_SUITE_P(Stub, Loopback,
                         testing::Values(LoopbackCase{"Ipv4", "127.0.0.1"},
                                         LoopbackCase{"Ipv6", "::1"},
                                         LoopbackCase{"Localhost", "localhost"}),
                         CaseName());

// In a network namespace of its own whose loopback has no IPv6 (the test's
// process is forked for it): the stub there, its first line, one exchange
// with it, and its exit status after SIGTERM, on standard output. Status 77
// when no namespace can be made here.
int exchangeWithoutIpv6() {
  if (unshare(CLONE_NEWNET) == -1) {
    printf("no network namespace: %s", strerror(errno));
    fflush(stdout);
    return 77;
  }
  // Where IPv6 is missing altogether, the file is too.
  UniqueFd ipv6(open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC));
  if (ipv6.get() != -1 && write(ipv6.get(), "1", 1) != 1)
    return 1;
  UniqueFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopback{};
  memcpy(loopback.ifr_name, "lo", 3);
  if (ioctl(control.get(), SIOCGIFFLAGS, &loopback) == -1)
    return 1;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (ioctl(control.get(), SIOCSIFFLAGS, &loopback) == -1)
    return 1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) == -1)
    return 1;
  UniqueFd reader(out[0]), writer(out[1]);
  std::string stub = stubPath();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(writer.get(), 1);
    execl(stub.c_str(), stub.c_str(), "0", nullptr);
    _exit(127);
  }
  writer.reset();
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos && read(reader.get(), &c, 1) == 1)
    line += c;
  uint16_t port = 0;
  size_t colon = line.find(':');
  if (colon != std::string::npos)
    port = static_cast<uint16_t>(atoi(line.c_str() + colon + 1));
  std::string answer;
  UniqueFd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(connection.get(), "IBM", 3, 0) == 3) {
    char chunk[64];
    for (ssize_t got = 0;
         answer.size() < 14 && (got = recv(connection.get(), chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<size_t>(got));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  printf("%s%s\nstatus %d\n", line.c_str(), answer.c_str(),
         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return fflush(stdout) == 0 ? 0 : 1;
}

TEST(Stub, WithoutIpv6ItListensOn127001Alone) {
  ForkedChild child(exchangeWithoutIpv6);
  Outcome outcome = child.finish();
  if (outcome.exitStatus == 77)
    GTEST_SKIP() << outcome.out;
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::string_view announced = "quarnel-stub listening on 127.0.0.1:";
  std::string_view out = outcome.out;
  ASSERT_TRUE(out.starts_with(announced)) << out;
  size_t digits = out.find_first_not_of("0123456789", announced.size());
  EXPECT_EQ(out.substr(digits), "\nIBM 256.65 USD\nstatus 0\n") << out;
  EXPECT_TRUE(outcome.err.ends_with("quarnel-stub: stopping on Terminated\n")) << outcome.err;
  EXPECT_EQ(outcome.err.find("bind"), std::string::npos) << outcome.err;
}

TEST(Stub, PortInUseExitsWithStatusThree) {
  Listener taken;
  Process stub({stubPath(), taken.portText()});
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "quarnel-stub: port " + taken.portText() + " is already in use\n");
}

struct ClosedStreamCase {
  const char* name;
  Streams streams;
};
void PrintTo(const ClosedStreamCase& c, std::ostream* os) {
  *os << c.name;
}

class ClosedAtStart : public testing::TestWithParam<ClosedStreamCase> {};

// A standard stream closed at start is opened on /dev/null, so that neither
// the signalfd nor a socket takes its place (the announcement would go to
// the one, a log line to the other).
TEST_P(ClosedAtStart, IsOpenedOnDevNullAndTheStubServes) {
  uint16_t port = freePort();
  UniqueFd log = logFile();
  Streams streams = GetParam().streams;
  if (!streams.closeError)
    streams.errorFd = log.get();
  Process stub({stubPath(), std::to_string(port)}, streams);
  ASSERT_TRUE(waitUntil([&] { return !connectionRefused(port, "127.0.0.1"); }, kLongWait))
      << "the stub did not listen";
  Connection connection = connectTo(port);
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
  ASSERT_EQ(kill(stub.pid(), SIGTERM), 0);
  Outcome outcome = stub.finish(kLongWait);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, streams.closeOutput ? "" : announcement(port));
  std::string logged(65536, '\0');
  ssize_t got = pread(log.get(), logged.data(), logged.size(), 0);
  logged.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (!streams.closeError) {
    EXPECT_NE(logged.find(" task 'IBM' (3 bytes)\n"), std::string::npos) << logged;
    EXPECT_TRUE(logged.ends_with("quarnel-stub: stopping on Terminated\n")) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(Stub, ClosedAtStart,
                         testing::Values(ClosedStreamCase{"Input", Streams{.closeInput = true}},
                                         ClosedStreamCase{"Output", Streams{.closeOutput = true}},
                                         ClosedStreamCase{"Error", Streams{.closeError = true}},
                                         ClosedStreamCase{"All", Streams{.closeInput = true,
                                                                         .closeOutput = true,
                                                                         .closeError = true}}),
                         CaseName());

// The port is the same on both addresses, so one taken on ::1 alone is in
// use too.
TEST(Stub, APortTakenOnIpv6AloneIsInUse) {
  if (!hasIpv6Loopback())
    GTEST_SKIP() << "this machine has no IPv6 loopback address (::1)";
  Listener taken("::1", freePort());
  Process stub({stubPath(), taken.portText()});
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "quarnel-stub: port " + taken.portText() + " is already in use\n");
}

TEST(Stub, EachTaskGetsItsQuoteOnEveryConnection) {
  Stub stub;
  Connection first = connectTo(stub.port());
  Connection second = connectTo(stub.port());
  EXPECT_EQ(exchange(first, "IBM"), "IBM 256.65 USD");
  EXPECT_EQ(exchange(second, "AAPL"), answerTo("AAPL"));
  EXPECT_EQ(exchange(second, "IBM"), answerTo("IBM"));
  EXPECT_EQ(exchange(first, kLongId), answerTo(kLongId));
  EXPECT_EQ(exchange(first, "IBM"), answerTo("IBM"));
  EXPECT_FALSE(first.readExactly(1, milliseconds(100))) << "more than one answer came";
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
  EXPECT_EQ(exchange(active, "IBM"), answerTo("IBM"));
  EXPECT_TRUE(notReading.readExactly(12000)) << "a slow client's answers were lost";
  EXPECT_EQ(notReading.received(), answerTo("BIG"));
  EXPECT_EQ(exchange(silent, "IBM"), answerTo("IBM"));
}

TEST(Stub, ReservedIdsShowTheClientsLessCommonPaths) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  EXPECT_EQ(exchange(connection, "BIG"), answerTo("BIG"));
  EXPECT_EQ(exchange(connection, "NUL"), std::string("NUL 0.00 USD\0after the NUL", 26));
  connection.send("CLOSE");
  EXPECT_TRUE(connection.readToEnd());
  EXPECT_EQ(connection.received().size(), 12000u + 26u) << "CLOSE got an answer";
}

// ------------------------------------------------- careless and hostile clients

struct FloodCase {
  const char* name;
  int flooders;
};
PRINTS_ITS_NAME(FloodCase);

class Flooding : public testing::TestWithParam<FloodCase> {};

// Clients that send without pause, and never read: each is one endless
// task to the stub, which reads a bounded share of each per round.
TEST_P(Flooding, HoldsUpNoOtherClientNorTheStubsMemory) {
  Stub stub;
  auto count = static_cast<size_t>(GetParam().flooders);
  std::vector<Connection> floods;
  floods.reserve(count);
  for (size_t i = 0; i < count; ++i)
    floods.push_back(connectTo(stub.port()));
  std::atomic<bool> stop{false};
  std::atomic<long long> flooded{0};
  // Each sends without pause until the test has seen enough, never waiting
  // longer than 100 ms.
  std::vector<std::thread> flooders;
  flooders.reserve(count);
  for (Connection& flood : floods)
    flooders.emplace_back([&stop, &flooded, connection = &flood] {
      std::string chunk(4 << 20, 'F');
      while (!stop)
        flooded += static_cast<long long>(connection->sendSome(chunk, milliseconds(100)));
    });
  usleep(200 * 1000);  // the flood is on

  // Each exchange waits a round of the stub's loop at most; a second is
  // ample even under valgrind or the sanitizers, and far below the flood.
  Connection other = connectTo(stub.port());
  long peakKib = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(exchange(other, "IBM", milliseconds(1000)), answerTo("IBM"))
        << "exchange " << i << " was held up";
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  }
  // The flood goes on until it is twice the memory bound below, however
  // long this machine takes for that: a stub that kept what it read would
  // show it.
  Deadline deadline(kLongWait);
  do {
    usleep(100 * 1000);
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  } while (flooded.load() <= 64ll << 20 && !deadline.passed());
  stop = true;
  for (std::thread& flooder : flooders)
    flooder.join();
  EXPECT_GT(flooded.load(), 64ll << 20) << "the flood was too small to show anything";
  EXPECT_LT(peakKib, 32 * 1024) << "the stub grew with the flood";
}

INSTANTIATE_TEST_SUITE_P(Stub, Flooding,
                         testing::Values(FloodCase{"OneClient", 1}, FloodCase{"FourClients", 4}),
                         CaseName());

// How a long task is sent: pieces of `bytes`, each followed by a pause.
struct Piece {
  size_t bytes;
  milliseconds pause{0};
};
struct LongTaskCase {
  const char* name;
  std::vector<Piece> pieces;
  bool halfClose = false;  // the client closes its side after the task
};
PRINTS_ITS_NAME(LongTaskCase);

class LongTask : public testing::TestWithParam<LongTaskCase> {};

// A task longer than a short one ends when the client has been quiet for
// half a second, or closes its side: however it was cut on the way, and
// whatever pauses shorter than that were in it, it gets one answer.
TEST_P(LongTask, GetsOneAnswer) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  std::string sent;
  for (const Piece& piece : GetParam().pieces) {
    std::string bytes(piece.bytes, 'x');
    for (size_t i = 0; i < bytes.size(); i += 1000)
      bytes[i] = static_cast<char>('A' + (sent.size() + i) / 1000 % 26);
    connection.send(bytes);
    sent += bytes;
    std::this_thread::sleep_for(piece.pause);
  }
  if (GetParam().halfClose)
    connection.shutdownWrite();
  std::string answer = answerTo(sent);
  ASSERT_TRUE(connection.readExactly(answer.size()));
  EXPECT_EQ(connection.received(), answer);
  if (GetParam().halfClose) {
    EXPECT_TRUE(connection.readToEnd()) << "the connection stayed open";
    EXPECT_EQ(connection.received(), answer);
    return;
  }
  // Nothing more follows, and the next task gets its own answer.
  EXPECT_FALSE(connection.readExactly(1, milliseconds(200))) << "a second answer came";
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
  EXPECT_EQ(stub.tasks(1).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Stub, LongTask,
    testing::Values(
        // Sent back to back as 64 pieces of 64 KiB.
        LongTaskCase{"InPieces", std::vector<Piece>(64, Piece{size_t{1} << 16})},
        // A piece that would be a whole short task on its own.
        LongTaskCase{"AShortPieceInTheMiddle",
                     {{20000, milliseconds(100)}, {100, milliseconds(100)}, {20000}}},
        // Longer than a loaded machine's stalls, shorter than the quiet time.
        LongTaskCase{"APauseInTheMiddle", {{20000, milliseconds(300)}, {20000}}},
        LongTaskCase{"ThenTheClientClosesItsSide", {{20000}}, true}),
    CaseName());

struct PauseCase {
  const char* name;
  milliseconds pause;
};
PRINTS_ITS_NAME(PauseCase);

// The real client, with a long line and then a short one, against the
// stub; the client is stopped in the middle of sending the long line and
// continued after a pause.
class LongLineFromTheClient : public testing::TestWithParam<PauseCase> {};

TEST_P(LongLineFromTheClient, StoppedInTheMiddleIsStillOneTask) {
  Stub stub;
  std::string line(32 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 4096)
    line[i] = static_cast<char>('a' + (i / 4096) % 26);
  Client client({"127.0.0.1", std::to_string(stub.port())});
  client.feed(line + "\nSECOND\nstop\n");

  // The stub takes a long line more slowly than the client sends it, so
  // the client waits in its send for most of the way.
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_sendto; }, kLongWait));
  ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(client.pid()) == 'T'; }, kShortWait));
  std::this_thread::sleep_for(GetParam().pause);
  ASSERT_EQ(kill(client.pid(), SIGCONT), 0);

  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(stub.tasks(1), (std::vector<size_t>{line.size(), 6}));
  EXPECT_TRUE(outcome.out == std::string(kConnected) + std::string(kPrompt) +
                                 exchangeLines(line, answerTo(line)) + std::string(kPrompt) +
                                 exchangeLines("SECOND", answerTo("SECOND")) +
                                 std::string(kPrompt) + std::string(kClosing))
      << "the output ends: "
      << outcome.out.substr(outcome.out.size() - std::min<size_t>(300, outcome.out.size()));
}

INSTANTIATE_TEST_SUITE_P(Stub, LongLineFromTheClient,
                         testing::Values(PauseCase{"For50ms", milliseconds(50)},
                                         PauseCase{"For300ms", milliseconds(300)}),
                         CaseName());

enum class End { kReadLate, kHalfClose, kCloseTask };
struct QueuedCase {
  const char* name;
  std::string (*task)(size_t i);
  size_t tasks;
  End end;
};
PRINTS_ITS_NAME(QueuedCase);

std::string big(size_t /*i*/) {
  return "BIG";
}

class AnswersQueued : public testing::TestWithParam<QueuedCase> {};

// A client that sends many tasks, each once the stub has taken the one
// before, and reads nothing until the end: each gets its own answer, and
// every answer arrives, however the client ends. The answers are far more
// than the kernel's buffers hold, so that most of them wait in the stub.
TEST_P(AnswersQueued, AreAllDeliveredOneForEachTask) {
  Stub stub;
  const QueuedCase& c = GetParam();
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  std::string sent;
  for (size_t i = 0; i < c.tasks; ++i) {
    std::string task = c.task(i);
    connection.send(task);
    sent += task;
    ASSERT_TRUE(stub.waitForTasks(i + 1)) << "the stub stopped reading at task " << i + 1;
  }
  switch (c.end) {
    case End::kReadLate:
      EXPECT_TRUE(connection.readUntilQuiet(milliseconds(500)));
      break;
    case End::kHalfClose:
      connection.shutdownWrite();
      EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
      break;
    case End::kCloseTask:
      connection.send("CLOSE");
      sent += "CLOSE";
      EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
      break;
  }
  EXPECT_EQ(stub.tasks(1).size(), c.tasks + (c.end == End::kCloseTask ? 1 : 0));
  EXPECT_TRUE(answersToLoggedTasks(stub, 1, sent, connection.received()));
}

INSTANTIATE_TEST_SUITE_P(Stub, AnswersQueued,
                         testing::Values(QueuedCase{"ReadLate", big, 300, End::kReadLate},
                                         QueuedCase{"HalfClose", big, 300, End::kHalfClose},
                                         QueuedCase{"CloseTask", big, 300, End::kCloseTask},
                                         QueuedCase{"ShortTasks",
                                                    [](size_t i) { return idNumber(i); }, 2000,
                                                    End::kReadLate}),
                         CaseName());

TEST(Stub, AClientThatDoesNotReadIsNotReadFromPastABound) {
  Stub stub;
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  std::string held = "#1 has " + std::to_string(kMaxWaitingPerClient) +
                     " answers waiting unread: not reading from it until it has taken half of them";
  // Tasks one at a time, each once the stub has taken the one before,
  // until it says it stops reading; the kernel takes the first few
  // thousand answers. The last task may come after that.
  std::string sent;
  for (size_t i = 0; !stub.logged(held); ++i) {
    ASSERT_LT(i, 50000u) << "the stub never stopped reading";
    std::string task = idNumber(i, 40);
    connection.send(task);
    sent += task;
    ASSERT_TRUE(stub.waitForLog([&] { return stub.tasks(1).size() > i || stub.logged(held); }))
        << "the stub stopped reading at task " << i + 1;
  }
  // From now on it does not read this client, and serves others.
  size_t taken = stub.tasks(1).size();
  connection.send("AFTER");
  sent += "AFTER";
  Connection other = connectTo(stub.port());
  EXPECT_EQ(exchange(other, "IBM"), answerTo("IBM"));
  usleep(300 * 1000);
  EXPECT_EQ(stub.tasks(1).size(), taken) << "the stub read on";

  // Once the client takes its answers, the stub reads it again, and every
  // task gets its answer.
  connection.shutdownWrite();
  EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
  EXPECT_TRUE(stub.waitForLine("#1 reading again\n"));
  EXPECT_TRUE(answersToLoggedTasks(stub, 1, sent, connection.received()));
  EXPECT_EQ(stub.tasks(1).size(), taken + 1);
}

TEST(Stub, ClientsThatDoNotReadAreNotReadFromPastABoundForAll) {
  Stub stub;
  // More clients than the bound for all holds at the bound for each.
  constexpr size_t kClients = kMaxWaitingInAll / kMaxWaitingPerClient + 2;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port(), "127.0.0.1", 4096));
  std::string held = std::to_string(kMaxWaitingInAll) +
                     " answers waiting unread in all: reading only from clients that have taken "
                     "theirs, until half of them are taken";
  // A task on each, once the stub has taken the ones before, until it says
  // it stops reading; BIG, so that the kernel holds few answers and most
  // wait in the stub. Some of the last tasks may come after that.
  size_t sent = 0;
  while (!stub.logged(held)) {
    ASSERT_LT(sent, 2 * kMaxWaitingInAll) << "the stub never stopped reading";
    for (Connection& client : clients)
      client.send("BIG");
    sent += clients.size();
    ASSERT_TRUE(stub.waitForLog([&] { return stub.allTasks() >= sent || stub.logged(held); }))
        << "the stub stopped reading at task " << sent;
  }
  // No client held for itself: the bound for all came first.
  EXPECT_FALSE(stub.logged("answers waiting unread: not reading"));

  // A client whose answers wait is not read; one with none waiting is.
  size_t taken = stub.tasks(1).size();
  clients[0].send("AFTER");
  Connection other = connectTo(stub.port());
  EXPECT_EQ(exchange(other, "IBM"), answerTo("IBM"));
  usleep(300 * 1000);
  EXPECT_EQ(stub.tasks(1).size(), taken) << "the stub read on";

  // The answers of clients that go are forgotten, and reading goes on.
  for (size_t i = 1; i < clients.size(); ++i)
    clients[i].reset();
  EXPECT_TRUE(stub.waitForLine("reading from every client again\n"));
  EXPECT_TRUE(stub.waitForLog([&] { return stub.tasks(1).size() == taken + 1; }))
      << "the first client was not read again";
}

// BIG tasks on `clients` in turn, each once the stub has taken the ones
// before, until the log holds `held`; the tasks sent.
size_t sendBigUntil(Stub& stub, std::vector<Connection>& clients, const std::string& held) {
  size_t sent = 0;
  while (!stub.logged(held)) {
    if (sent > 2 * kMaxWaitingInAll) {
      ADD_FAILURE() << "the stub never stopped reading";
      break;
    }
    for (Connection& client : clients)
      client.send("BIG");
    sent += clients.size();
    if (!stub.waitForLog([&] { return stub.allTasks() >= sent || stub.logged(held); })) {
      ADD_FAILURE() << "the stub stopped reading at task " << sent;
      break;
    }
  }
  return sent;
}

// Reads the answers waiting for `clients`, one answer from each in turn,
// until the log holds `resumed`; the answers read by then. The stub sends
// as the client reads, and the kernel holds only a dozen BIG answers of a
// client on the way, so the count is close to what the stub had sent when
// it resumed.
size_t readUntilLogged(Stub& stub, std::vector<Connection>& clients, const std::string& resumed) {
  const size_t answer = answerTo("BIG").size();
  Deadline deadline(kLongWait);
  size_t read = 0;
  for (size_t round = 1; !stub.logged(resumed); ++round) {
    if (deadline.passed()) {
      ADD_FAILURE() << "the stub never resumed reading";
      break;
    }
    read = 0;
    for (Connection& client : clients) {
      if (client.received().size() < round * answer)
        client.readExactly(round * answer - client.received().size(), milliseconds(1));
      read += client.received().size() / answer;
    }
  }
  return read;
}

// A paused client is read again once it has taken half of its waiting
// answers, and all clients once half of those waiting for all are taken:
// not only when all have gone, nor at an eighth. The log tells when.
TEST(Stub, AClientThatDoesNotReadIsReadAgainOnceItHasTakenHalf) {
  Stub stub;
  std::vector<Connection> clients;
  clients.push_back(connectTo(stub.port(), "127.0.0.1", 4096));
  sendBigUntil(stub, clients, "#1 has 4096 answers waiting unread");
  size_t tasks = stub.tasks(1).size();
  size_t read = readUntilLogged(stub, clients, "#1 reading again\n");
  // 2048 waiting when it resumed: the rest were taken, or on the way. The
  // client goes on reading until the test sees the log's line, which on a
  // busy machine can be a few rounds later: the same room on both sides
  // still tells half from an eighth (512 waiting) or from none.
  constexpr size_t kOnTheWay = 256;  // a dozen BIG answers, with room to spare
  EXPECT_LE(read, tasks - kMaxWaitingPerClient / 2 + kOnTheWay) << "of " << tasks;
  EXPECT_GE(read + kOnTheWay, tasks - kMaxWaitingPerClient / 2) << "of " << tasks;
}

TEST(Stub, ClientsThatDoNotReadAreReadAgainOnceHalfOfAllAreTaken) {
  Stub stub;
  constexpr size_t kClients = kMaxWaitingInAll / kMaxWaitingPerClient + 2;
  std::vector<Connection> clients;
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port(), "127.0.0.1", 4096));
  sendBigUntil(stub, clients, std::to_string(kMaxWaitingInAll) + " answers waiting unread in all");
  size_t tasks = stub.allTasks();
  size_t read = readUntilLogged(stub, clients, "reading from every client again\n");
  constexpr size_t kOnTheWay = 1024;  // a dozen BIG answers a client, with room to spare
  EXPECT_LE(read, tasks - kMaxWaitingInAll / 2 + kOnTheWay) << "of " << tasks;
  EXPECT_GE(read + kOnTheWay, tasks - kMaxWaitingInAll / 2) << "of " << tasks;
}

TEST(Stub, ClientsThatDoNotReadCostLittleMemory) {
  Stub stub;
  constexpr int kClients = 100;
  constexpr int kTasks = 100;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port()));
  // What the stub takes with all of them connected and one task served.
  Connection served = connectTo(stub.port());
  EXPECT_EQ(exchange(served, "IBM"), answerTo("IBM"));
  long firstKib = residentKib(stub.pid());
  // A BIG on each, once the stub has taken the ones before.
  long peakKib = 0;
  for (int round = 0; round < kTasks; ++round) {
    for (Connection& client : clients)
      client.send("BIG");
    ASSERT_TRUE(stub.waitForTasks(static_cast<size_t>((round + 1) * kClients + 1)));
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  }
  // A new client is answered meanwhile.
  Connection other = connectTo(stub.port());
  EXPECT_EQ(exchange(other, "IBM"), answerTo("IBM"));
  // 12000 bytes for each of the 10,000 answers would be 114 MiB.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps every freed block for a while (each
  // task's log line, for one): only the growth tells, and loosely.
  EXPECT_LT(peakKib - firstKib, 48 * 1024) << "from " << firstKib;
#else
  EXPECT_LT(peakKib, 16 * 1024) << "from " << firstKib;
#endif
}

// Raises the limit on open descriptors to at least `count`; false when the
// hard limit is lower.
bool allowDescriptors(rlim_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
    return false;
  if (limit.rlim_cur >= count)
    return true;
  if (limit.rlim_max < count)
    return false;
  limit.rlim_cur = count;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TEST(Stub, ABurstOfConnectionsIsTakenInFewRoundsAndServedMeanwhile) {
  constexpr size_t kBurst = 1000;
  // The stub inherits the limit; both sides hold a descriptor a connection.
  if (!allowDescriptors(kBurst + 200))
    GTEST_SKIP() << "fewer than " << kBurst + 200 << " descriptors allowed";
  Stub stub;
  // While the stub is stopped, every connection waits in its backlog, each
  // with a task of its own on it.
  ASSERT_EQ(kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(stub.pid()) == 'T'; }, kShortWait));
  std::vector<Connection> burst;
  burst.reserve(kBurst);
  for (size_t i = 0; i < kBurst; ++i) {
    burst.push_back(connectTo(stub.port()));
    burst.back().send(idNumber(i + 1));
  }
  ASSERT_EQ(kill(stub.pid(), SIGCONT), 0);
  // The next client waits for the ones before it to be taken, not served.
  Connection next = connectTo(stub.port());
  Deadline deadline(milliseconds(2000));
  EXPECT_EQ(exchange(next, "NEXT", milliseconds(2000)), answerTo("NEXT"));
  EXPECT_FALSE(deadline.passed()) << "the next client was held up";

  for (size_t i = 0; i < kBurst; ++i) {
    std::string id = idNumber(i + 1);
    ASSERT_TRUE(burst[i].readExactly(answerTo(id).size())) << "client " << i + 1;
    EXPECT_EQ(burst[i].received(), answerTo(id)) << "client " << i + 1;
  }
  // A few hundred connections were taken in the first round, and the
  // tasks on them answered before the next few hundred were taken.
  const std::string& log = stub.log();
  size_t firstTask = log.find(" task '");
  ASSERT_NE(firstTask, std::string::npos);
  EXPECT_EQ(occurrences(std::string_view(log).substr(0, firstTask), " connected from "),
            kAcceptPerRound);
}

// A round that logs far more than the log keeps waiting (64 KiB) loses no
// line, and a client that has its answer finds its task logged already.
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

// The CPU time that process `pid` has used, in nanoseconds; -1 when it
// cannot be read.
long long cpuNanoseconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) == -1)
    return -1;
  return static_cast<long long>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

// The CPU time that a thread which never waits gets in `wall`, in
// nanoseconds: what a process that spins would get on this machine just
// now, however busy it is.
long long spinnersShare(milliseconds wall) {
  Deadline deadline(wall);
  while (!deadline.passed()) {
  }
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<long long>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

TEST(Stub, OutOfDescriptorsPausesAcceptingAndServesTheConnected) {
  // Standard streams, signalfd, the epoll set and two listeners take
  // seven; this leaves three.
  Stub stub({"prlimit", "--nofile=10", "--"});
  Connection served = connectTo(stub.port());
  EXPECT_EQ(exchange(served, "IBM"), answerTo("IBM"));
  std::vector<Connection> waiting;
  waiting.reserve(50);
  for (int i = 0; i < 50; ++i)
    waiting.push_back(connectTo(stub.port()));  // queued by the kernel
  ASSERT_TRUE(stub.waitForLine("accepting paused", kLongWait));
  // A stub that pauses wakes ten times a second; one that spins gets as
  // much of a core as a spinning thread of the test does beside it, on a
  // busy machine as on an idle one.
  long long before = cpuNanoseconds(stub.pid());
  long long spinner = 0;
  std::thread([&spinner] { spinner = spinnersShare(milliseconds(1000)); }).join();
  ASSERT_GE(before, 0) << "the stub's CPU time cannot be read";
  long long used = cpuNanoseconds(stub.pid()) - before;
  EXPECT_LT(used, spinner / 10) << "the stub spins while it cannot accept: " << used
                                << " ns of CPU, a spinning thread " << spinner << " ns";
  EXPECT_EQ(exchange(served, "IBM"), answerTo("IBM"));
  std::string log = stub.log();
  EXPECT_EQ(occurrences(log, "accepting paused"), 1u) << log.substr(0, 2000);
  EXPECT_NE(log.find("accepting paused: Too many open files"), std::string::npos);
}

TEST(Stub, AcceptingAgainIsLoggedOncePerShortage) {
  // Room for a few clients; how many depends on the descriptors that the
  // test's runner leaves open.
  Stub stub({"prlimit", "--nofile=11", "--"});
  // Clients, each with a task, until one waits for a descriptor.
  std::vector<Connection> served;
  Connection waiting;
  while (!waiting.valid()) {
    ASSERT_LT(served.size(), 8u) << "accepting never paused";
    Connection client = connectTo(stub.port());
    client.send("IBM");
    Deadline deadline(kShortWait);
    while (!client.readExactly(14, milliseconds(10)) && !stub.logged("accepting paused"))
      ASSERT_FALSE(deadline.passed()) << "neither an answer nor a pause";
    if (client.received().empty())
      waiting = std::move(client);
    else
      served.push_back(std::move(client));
  }
  ASSERT_GE(served.size(), 2u) << "too few descriptors left to show anything";
  // Those served leave: the waiting one is taken, and room is left for
  // another, which takes no new shortage.
  served.clear();
  ASSERT_TRUE(waiting.readExactly(14));
  EXPECT_EQ(waiting.received(), answerTo("IBM"));
  Connection next = connectTo(stub.port());
  EXPECT_EQ(exchange(next, "IBM"), answerTo("IBM"));
  const std::string& log = stub.log();
  EXPECT_EQ(occurrences(log, "accepting paused"), 1u) << log;
  EXPECT_EQ(occurrences(log, "accepting again"), 1u) << log;
}

// A limit on descriptors lowered below those in use, while the stub runs
// (prlimit(1) does that to a running server), costs new clients a wait for
// a descriptor, never the clients connected.
TEST(Stub, ALoweredDescriptorLimitCostsNewClientsOnly) {
  constexpr size_t kClients = 100;
  if (!allowDescriptors(2 * kClients + 100))
    GTEST_SKIP() << "fewer than " << 2 * kClients + 100 << " descriptors allowed";
  Stub stub;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(stub.port()));
    EXPECT_EQ(exchange(clients.back(), idNumber(i).c_str()), answerTo(idNumber(i)));
  }
  rlimit before{};
  ASSERT_EQ(prlimit(stub.pid(), RLIMIT_NOFILE, nullptr, &before), 0) << strerror(errno);
  rlimit lowered{64, before.rlim_max};
  ASSERT_EQ(prlimit(stub.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);

  Connection late = connectTo(stub.port());
  late.send("LATE");
  for (size_t i = 0; i < kClients; ++i)
    EXPECT_EQ(exchange(clients[i], "IBM"), answerTo("IBM")) << "client " << i + 1;
  EXPECT_TRUE(stub.waitForLine("accepting paused: Too many open files"));

  // With the limit back, the late client is taken and answered.
  ASSERT_EQ(prlimit(stub.pid(), RLIMIT_NOFILE, &before, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(late.readExactly(answerTo("LATE").size(), kLongWait));
  EXPECT_EQ(late.received(), answerTo("LATE"));
  EXPECT_TRUE(stub.logged("accepting again")) << stub.log().substr(0, 4000);
  for (size_t i = 0; i < kClients; ++i)
    EXPECT_EQ(exchange(clients[i], "AAPL"), answerTo("AAPL")) << "client " << i + 1;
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
