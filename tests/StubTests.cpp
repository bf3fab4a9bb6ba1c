// quarnel-stub, the stand-in server: its command line, its signals, the
// addresses it listens on, its standard streams, and that it serves many
// clients at once with each task's quote.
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
#include "Loopback.h"
#include "Quote.h"

namespace {

using namespace harness;

// Runs the stub as a real process and checks it from outside: exit status, output streams, and
// answers over TCP. Tests that need it serving build a Stub and connect to its port(); those in
// which it exits by itself, or starts with odd arguments or streams, run Process on stubPath() and
// compare the Outcome from finish(). Expected answers come from answerTo(), with a few written out
// as literals to pin them. The parameterized suites each run one body over a table of cases, and
// the test without IPv6 works in a forked child, so that its changes to the network stay there.
class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheStubWithStatusZero) {
  Stub stub;
  // Opened before the signal, so that the stub has to stop with a client still connected and
  // silent; readToEnd() below then sees that connection closed.
  Connection idle = connectTo(stub.port());
  Outcome outcome = stub.stop(GetParam());
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  // Compared whole: the announcement is all that may appear on standard output, since the log goes
  // to standard error.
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

// `text` is the argument as the message shows it, not as it was given: the Tab case passes a real
// tab and expects the four characters \x09 before the 80.
std::string notAPort(const std::string& text) {
  return "quarnel-stub: '" + text + "' is not a port (a number from 0 to 65535)\n";
}

// Expected in two places: on standard error with status 2 after two ports, and on standard output
// with status 0 after --help or -h.
constexpr const char* kUsageText =
    "usage: quarnel-stub [PORT]\n"
    "Serves made-up quotes to mock-market on 127.0.0.1 and ::1, at PORT (0 or none:\n"
    "a free port, named on the first line of output). See quarnel-stub(1).\n";

// Many of these are texts that strtol would accept in whole or in part, such as " 80", "+80", "-0"
// and "80x" (read as 80). A port is digits only, and 65536 is the first number too large.
INSTANTIATE_TEST_SUITE_P(
    Stub, BadCommandLine,
    testing::Values(
        CommandCase{.name = "Word", .args = {"abc"}, .reason = notAPort("abc")},
        CommandCase{.name = "TooLarge", .args = {"65536"}, .reason = notAPort("65536")},
        CommandCase{.name = "Negative", .args = {"-1"}, .reason = notAPort("-1")},
        CommandCase{.name = "Empty", .args = {""}, .reason = notAPort("")},
        CommandCase{.name = "Plus", .args = {"+80"}, .reason = notAPort("+80")},
        CommandCase{.name = "Blank", .args = {" 80"}, .reason = notAPort(" 80")},
        CommandCase{.name = "TrailingJunk", .args = {"80x"}, .reason = notAPort("80x")},
        CommandCase{.name = "Tab", .args = {"\t80"}, .reason = notAPort("\\x0980")},
        CommandCase{.name = "TrailingBlank", .args = {"80 "}, .reason = notAPort("80 ")},
        CommandCase{.name = "MinusZero", .args = {"-0"}, .reason = notAPort("-0")},
        CommandCase{.name = "Hex", .args = {"0x50"}, .reason = notAPort("0x50")},
        CommandCase{.name = "Decimals", .args = {"80.0"}, .reason = notAPort("80.0")},
        // Would wrap around to 80 in 64 bits.
        CommandCase{.name = "Huge",
                    .args = {"18446744073709551696"},
                    .reason = notAPort("18446744073709551696")},
        CommandCase{.name = "ControlBytes", .args = {"8\x1b[2J"}, .reason = notAPort("8\\x1b[2J")},
        CommandCase{.name = "TwoPorts", .args = {"1", "2"}, .reason = kUsageText}),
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

INSTANTIATE_TEST_SUITE_P(
    Stub, Information,
    testing::Values(InformationCase{.name = "Help", .option = "--help", .out = kUsageText},
                    InformationCase{.name = "ShortHelp", .option = "-h", .out = kUsageText},
                    InformationCase{
                        .name = "Version", .option = "--version", .out = "quarnel-stub 1.0\n"}),
    CaseName());

TEST(Stub, TheHighestPortIsAccepted) {
  // This port is fixed, not picked from the free ones, so another program may hold it; that says
  // nothing about the stub, hence a skip.
  if (!connectionRefused(65535, "127.0.0.1"))
    GTEST_SKIP() << "port 65535 is in use on this machine";
  // The largest 16-bit number, the accepted side of the limit whose refused side, 65536, is a
  // BadCommandLine case.
  Stub stub({}, -1, "65535");
  EXPECT_EQ(stub.port(), 65535);
}

TEST(Stub, ListensOnTheLoopbackAddressOnly) {
  Stub stub;
  // 127.0.0.2 reaches this machine too, but not a socket bound to 127.0.0.1.
  EXPECT_TRUE(connectionRefused(stub.port(), "127.0.0.2"));
  // Shows that the refusal above came from the address and not from a stub that was not listening
  // at all.
  EXPECT_FALSE(connectionRefused(stub.port(), "127.0.0.1"));
}

struct LoopbackCase {
  const char* name;
  const char* address;  // as mock-market is given it
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter;
// without it, a failure would print the struct's raw bytes.
void PrintTo(const LoopbackCase& c, std::ostream* os) {
  *os << c.name;
}

// The first address that the resolver gives for `host`, as text; empty when
// there is none.
std::string firstAddress(const char* host) {
  // Zeroed hints leave the family open, so either IPv4 or IPv6 may come first. The service "1" is
  // only a filler: the port in the result is not used.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, "1", &hints, &found) != 0)
    return "";
  // Starts empty, so a failed inet_ntop also returns "". INET6_ADDRSTRLEN is enough for either
  // family.
  char text[INET6_ADDRSTRLEN] = "";
  const void* address =
      found->ai_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
  inet_ntop(found->ai_family, address, text, sizeof text);
  // `address` points into this list, so the list can be freed only after inet_ntop has made the
  // text.
  freeaddrinfo(found);
  return text;
}

class Loopback : public testing::TestWithParam<LoopbackCase> {};

// mock-market tries only the first address that the resolver gives, so the
// stub listens on both loopback addresses: localhost reaches it whichever
// comes first.
TEST_P(Loopback, TheClientReachesTheStub) {
  std::string address = firstAddress(GetParam().address);
  // Also true of the empty string, when the name does not resolve. A localhost mapped to some
  // other address could not reach the stub.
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
  // The log shows which address was really used. IPv6 is in brackets, and the last colon comes
  // before the client's own port, which varies.
  std::string from = address == "::1" ? "#1 connected from [::1]:" : "#1 connected from 127.0.0.1:";
  EXPECT_TRUE(stub.logged(from)) << stub.log();
}

INSTANTIATE_TEST_SUITE_P(Stub, Loopback,
                         testing::Values(LoopbackCase{.name = "Ipv4", .address = "127.0.0.1"},
                                         LoopbackCase{.name = "Ipv6", .address = "::1"},
                                         LoopbackCase{.name = "Localhost", .address = "localhost"}),
                         CaseName());

// In a network namespace of its own whose loopback has no IPv6 (the test's
// process is forked for it): the stub there, its first line, one exchange
// with it, and its exit status after SIGTERM, on standard output. Status 77
// when no namespace can be made here.
int exchangeWithoutIpv6() {
  // Moves only the calling process to a new, empty network namespace, and usually needs privilege.
  // The reason printed on failure becomes the test's skip message.
  if (unshare(CLONE_NEWNET) == -1) {
    printf("no network namespace: %s", strerror(errno));
    fflush(stdout);
    return 77;
  }
  // Where IPv6 is missing altogether, the file is too.
  UniqueFd ipv6(open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC));
  // A missing file is fine, but a failed write is not: ::1 could still be there, and the test
  // would prove nothing.
  if (ipv6.get() != -1 && write(ipv6.get(), "1", 1) != 1)
    return 1;
  // Never sends anything; the interface ioctls just need some socket to work on.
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
    // The copy made by dup2 does not inherit close-on-exec, so the stub keeps it as standard
    // output while both original pipe ends close at exec.
    dup2(writer.get(), 1);
    execl(stub.c_str(), stub.c_str(), "0", nullptr);
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // With this end still open here, the loop below would never see end of file if the stub died
  // before printing a full line.
  writer.reset();
  std::string line;
  char c = 0;
  // One byte at a time, up to the newline: the stub keeps the pipe open while it runs, so reading
  // to the end would block.
  while (line.find('\n') == std::string::npos && read(reader.get(), &c, 1) == 1)
    line += c;
  uint16_t port = 0;
  size_t colon = line.find(':');
  if (colon != std::string::npos)
    port = static_cast<uint16_t>(atoi(line.c_str() + colon + 1));
  std::string answer;
  UniqueFd connection = connectToLoopback(AF_INET, port);
  if (connection.get() != -1 && send(connection.get(), "IBM", 3, 0) == 3) {
    char chunk[64];
    // "IBM 256.65 USD" is 14 bytes, and TCP may deliver them in pieces. A closed connection or an
    // error ends the loop with a shorter answer, which the test then reports.
    for (ssize_t got = 0;
         answer.size() < 14 && (got = recv(connection.get(), chunk, sizeof chunk, 0)) > 0;)
      answer.append(chunk, static_cast<size_t>(got));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // `line` brings its own newline, so none follows it in the format. A stub killed by a signal
  // shows as status -1.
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
  // Skips the port, which differs from run to run: from here on the output must match exactly, and
  // the newline right after the digits shows that no second address was announced.
  size_t digits = out.find_first_not_of("0123456789", announced.size());
  EXPECT_EQ(out.substr(digits), "\nIBM 256.65 USD\nstatus 0\n") << out;
  EXPECT_TRUE(outcome.err.ends_with("quarnel-stub: stopping on Terminated\n")) << outcome.err;
  // The lack of IPv6 is to be passed over quietly, not logged as a failed bind.
  EXPECT_EQ(outcome.err.find("bind"), std::string::npos) << outcome.err;
}

TEST(Stub, PortInUseExitsWithStatusThree) {
  // Holds the port until the end of the test, so the stub cannot get it.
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
  // Chosen beforehand because the announcement, the usual way to learn the port, cannot be read
  // when standard output is closed.
  uint16_t port = freePort();
  UniqueFd log = logFile();
  Streams streams = GetParam().streams;
  if (!streams.closeError)
    streams.errorFd = log.get();
  Process stub({stubPath(), std::to_string(port)}, streams);
  // For the same reason, readiness is found by trying to connect. These tries may take connection
  // numbers, so the log check below looks for the task without one.
  ASSERT_TRUE(waitUntil([&] { return !connectionRefused(port, "127.0.0.1"); }, kLongWait))
      << "the stub did not listen";
  Connection connection = connectTo(port);
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
  ASSERT_EQ(kill(stub.pid(), SIGTERM), 0);
  Outcome outcome = stub.finish(kLongWait);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, streams.closeOutput ? "" : announcement(port));
  std::string logged(65536, '\0');
  // pread starts at offset 0 whatever the file's current position, which the stub's writes through
  // the shared open file may have moved.
  ssize_t got = pread(log.get(), logged.data(), logged.size(), 0);
  logged.resize(got > 0 ? static_cast<size_t>(got) : 0);
  if (!streams.closeError) {
    EXPECT_NE(logged.find(" task 'IBM' (3 bytes)\n"), std::string::npos) << logged;
    EXPECT_TRUE(logged.ends_with("quarnel-stub: stopping on Terminated\n")) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stub, ClosedAtStart,
    testing::Values(ClosedStreamCase{.name = "Input", .streams = Streams{.closeInput = true}},
                    ClosedStreamCase{.name = "Output", .streams = Streams{.closeOutput = true}},
                    ClosedStreamCase{.name = "Error", .streams = Streams{.closeError = true}},
                    ClosedStreamCase{.name = "All",
                                     .streams = Streams{.closeInput = true,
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
  // By now each answer has been read, so even one more byte within 100 ms would be a surplus one.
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
  // Closed without reading its answer, so the stub may be answering a client that is no longer
  // there.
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
  // The length is given because the text holds a NUL: 12 bytes, the NUL, then 13 more make 26.
  // Without it the string would end after "USD".
  EXPECT_EQ(exchange(connection, "NUL"), std::string("NUL 0.00 USD\0after the NUL", 26));
  connection.send("CLOSE");
  EXPECT_TRUE(connection.readToEnd());
  // received() still holds the two earlier answers, so the total stays at their sum only if CLOSE
  // added nothing.
  EXPECT_EQ(connection.received().size(), 12000u + 26u) << "CLOSE got an answer";
}

TEST(Stub, TheClientAgainstTheStub) {
  Stub stub;
  Client client({"127.0.0.1", std::to_string(stub.port())});
  // CLOSE makes the stub hang up, so the third line must not appear in the transcript; there is no
  // "stop" line, which in the Loopback test lets the client end with status 0.
  client.feed("NUL\nCLOSE\nnever sent\n");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 1);  // the server left before the input ended
  EXPECT_EQ(outcome.out,
            transcript({{"NUL", std::string("NUL 0.00 USD\0after the NUL", 26)}},
                       "Sending 'CLOSE'...\nWaiting for data...\nQuarnel shut down.\n"));
}

}  // namespace
