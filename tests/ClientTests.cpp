// The client's transcript: the real binary against a scripted peer on
// loopback, checking the whole standard output, the exit status and every
// byte that reached the peer.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

extern char** environ;

namespace {

using namespace harness;
using namespace std::string_literals;

constexpr std::string_view kUsage = "Run client with 2 arguments: Quarnel IP address and Port!\n";
// The last line of --help: where the manual is, installed or not.
constexpr std::string_view kManualLine =
    "\nThe manual: man mock-market, or in the source tree: man -l docs/mock-market.1\n";

// Standard output from the start to the first prompt.
std::string connected() {
  return std::string(kConnected) + std::string(kPrompt);
}

// An exit with `status`, and standard error holding `err` alone: nothing,
// or the reason beside a failure of the transcript.
void expectClean(const Outcome& outcome, int status = 0, const std::string& err = "") {
  EXPECT_FALSE(outcome.timedOut) << "the client had to be killed";
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitStatus, status);
  EXPECT_EQ(outcome.err, err);
}

void expectSession(const SessionResult& result, const std::string& out, const std::string& peer,
                   int status = 0, const std::string& err = "") {
  expectClean(result.client, status, err);
  EXPECT_TRUE(result.peerOk) << result.peerError;
  EXPECT_EQ(result.client.out, out);
  EXPECT_EQ(result.peerReceived, peer);
}

std::string resolverText(const char* host, const char* service) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int status = getaddrinfo(host, service, &hints, &list);
  if (status == 0) {
    freeaddrinfo(list);
    return "(it resolves)";
  }
  return gai_strerror(status);
}

// ------------------------------------------------------------ command line

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
};
PRINTS_ITS_NAME(ArgsCase);

class WrongArgumentCount : public testing::TestWithParam<ArgsCase> {};

TEST_P(WrongArgumentCount, PrintsUsageAndExits255WithoutConnecting) {
  Listener listener;  // the only server a stray connect could reach
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args)
    if (arg == "PORT")
      arg = listener.portText();
  Client client(args);
  Outcome outcome = client.finish();
  expectClean(outcome, 255);
  EXPECT_EQ(outcome.out, kUsage);
  EXPECT_FALSE(listener.accept(milliseconds(50)).valid());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, WrongArgumentCount,
                         testing::Values(ArgsCase{"None", {}}, ArgsCase{"One", {"127.0.0.1"}},
                                         ArgsCase{"Three", {"127.0.0.1", "PORT", "extra"}},
                                         ArgsCase{"Four", {"127.0.0.1", "PORT", "a", "b"}}),
                         CaseName());

struct InformationCase {
  const char* name;
  std::string option;
  std::string start;  // what standard output starts with
  std::string end;    // ... and ends with
};
PRINTS_ITS_NAME(InformationCase);

class Information : public testing::TestWithParam<InformationCase> {};

TEST_P(Information, IsPrintedWithStatusZeroWithoutConnecting) {
  Listener listener;
  Client client({GetParam().option});
  Outcome outcome = client.finish();
  expectClean(outcome, 0);
  EXPECT_TRUE(outcome.out.starts_with(GetParam().start)) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(GetParam().end)) << outcome.out;
  EXPECT_FALSE(listener.accept(milliseconds(50)).valid());
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Information,
    testing::Values(
        // The usage line, a few lines on the client, and where the manual is.
        InformationCase{"Help", "--help",
                        std::string(kUsage) + "\nusage: ", std::string(kManualLine)},
        InformationCase{"ShortHelp", "-h",
                        std::string(kUsage) + "\nusage: ", std::string(kManualLine)},
        InformationCase{"Version", "--version", "mock-market 1.0\n", "mock-market 1.0\n"}),
    CaseName());

TEST(CommandLine, AnOptionBesideOtherArgumentsIsAWrongCount) {
  for (const char* option : {"--help", "--version"}) {
    Client client({option, "extra", "more"});
    Outcome outcome = client.finish();
    expectClean(outcome, 255);
    EXPECT_EQ(outcome.out, kUsage);
  }
}

TEST(CommandLine, EmptyArgumentVectorPrintsUsage) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = clientPath();
  char* argv[] = {nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = read(out[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(text, kUsage);
}

// ------------------------------------------------------------- connecting

TEST(Connecting, RefusedConnectionEndsInThreeLines) {
  RefusingPort port;
  Client client({"127.0.0.1", port.portText()});
  client.feed("ABC\n");
  Outcome outcome = client.finish();
  expectClean(
      outcome, 1,
      "mock-market: connect to 127.0.0.1 port " + port.portText() + ": Connection refused\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling connect function caused an error.\n"
            "Closing connection...\n");
}

struct ResolverCase {
  const char* name;
  const char* host;
  const char* service;
  const char* text = nullptr;  // the resolver's text; null: what it says for host and service
  // Standard error's line: "mock-market: ", then what it names (the host or
  // the port), then its reason (null: the resolver's text again).
  const char* named;
  const char* reason = nullptr;
};
PRINTS_ITS_NAME(ResolverCase);

class ResolverFailure : public testing::TestWithParam<ResolverCase> {};

TEST_P(ResolverFailure, AppendsResolverTextAndJoinsClosingLine) {
  const ResolverCase& c = GetParam();
  Client client({c.host, c.service});
  Outcome outcome = client.finish();
  std::string text = c.text != nullptr ? c.text : resolverText(c.host, c.service);
  expectClean(outcome, 1,
              "mock-market: "s + c.named + ": " + (c.reason != nullptr ? c.reason : text) + "\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling getaddrinfo function caused an error: " +
                text + "Closing connection...\n");
}

// The resolver's text for a port it does not know, which the transcript
// also gives for a number that is no port.
const char* const kUnknownService = gai_strerror(EAI_SERVICE);
constexpr const char* kOutOfRange = "out of range (0 to 65535)";

INSTANTIATE_TEST_SUITE_P(
    Connecting, ResolverFailure,
    testing::Values(
        ResolverCase{.name = "UnknownHost",
                     .host = "no-such-host.invalid",
                     .service = "4000",
                     .named = "host no-such-host.invalid"},
        ResolverCase{.name = "UnknownService",
                     .host = "127.0.0.1",
                     .service = "no-such-service",
                     .named = "port no-such-service"},
        // Neither is known; the port is named, as the resolver says.
        ResolverCase{.name = "UnknownHostAndService",
                     .host = "no-such-host.invalid",
                     .service = "no-such-service",
                     .named = "port no-such-service"},
        ResolverCase{.name = "EmptyHostAndPort", .host = "", .service = "", .named = "host \"\""},
        // The resolver would wrap these around to ports 0 and 34463.
        ResolverCase{.name = "Port65536",
                     .host = "127.0.0.1",
                     .service = "65536",
                     .text = kUnknownService,
                     .named = "port 65536",
                     .reason = kOutOfRange},
        ResolverCase{.name = "Port99999",
                     .host = "127.0.0.1",
                     .service = "99999",
                     .text = kUnknownService,
                     .named = "port 99999",
                     .reason = kOutOfRange},
        // Spellings that the resolver also reads as numbers.
        ResolverCase{.name = "LeadingBlank",
                     .host = "127.0.0.1",
                     .service = " 99999",
                     .text = kUnknownService,
                     .named = "port  99999",
                     .reason = kOutOfRange},
        ResolverCase{.name = "LeadingTab",
                     .host = "127.0.0.1",
                     .service = "\t70000",
                     .text = kUnknownService,
                     .named = "port \t70000",
                     .reason = kOutOfRange},
        ResolverCase{.name = "PlusSign",
                     .host = "127.0.0.1",
                     .service = "+70000",
                     .text = kUnknownService,
                     .named = "port +70000",
                     .reason = kOutOfRange},
        ResolverCase{.name = "LeadingZerosAndHuge",
                     .host = "127.0.0.1",
                     .service = "000099999999999999999999",
                     .text = kUnknownService,
                     .named = "port 000099999999999999999999",
                     .reason = kOutOfRange},
        // A minus sign: the resolver wraps the number around, to
        // 43907, 0, 65535 and 1.
        ResolverCase{.name = "NegativeWrapsToAPort",
                     .host = "127.0.0.1",
                     .service = "-4294923389",
                     .text = kUnknownService,
                     .named = "port -4294923389",
                     .reason = kOutOfRange},
        ResolverCase{.name = "NegativeWrapsToZero",
                     .host = "127.0.0.1",
                     .service = "-4294967296",
                     .text = kUnknownService,
                     .named = "port -4294967296",
                     .reason = kOutOfRange},
        ResolverCase{.name = "NegativeAfterABlank",
                     .host = "127.0.0.1",
                     .service = " -4294901761",
                     .text = kUnknownService,
                     .named = "port  -4294901761",
                     .reason = kOutOfRange},
        ResolverCase{.name = "NegativeHuge",
                     .host = "127.0.0.1",
                     .service = "-18446744073709551615",
                     .text = kUnknownService,
                     .named = "port -18446744073709551615",
                     .reason = kOutOfRange},
        ResolverCase{.name = "MinusOne",
                     .host = "127.0.0.1",
                     .service = "-1",
                     .text = kUnknownService,
                     .named = "port -1",
                     .reason = kOutOfRange}),
    CaseName());

TEST(Connecting, SocketFailureJoinsClosingLine) {
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  // socket() fails as it does when the process has no descriptor left.
  RefusingPort port;
  Client client({"127.0.0.1", port.portText()}, underStrace("socket", "socket:error=EMFILE"));
  Outcome outcome = client.finish();
  expectClean(outcome, 1, "mock-market: socket: Too many open files\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling socket function caused an error."
            "Closing connection...\n");
}

// Runs `command` and returns its standard output; empty when it fails.
std::string outputOf(const std::vector<std::string>& command) {
  Process process(command);
  Outcome outcome = process.finish(kShortWait);
  return outcome.exitStatus == 0 ? outcome.out : std::string();
}

TEST(Connecting, HostNameUsesOnlyTheFirstResolverEntry) {
  // A name with two addresses, ::1 and 127.0.0.1, from a private /etc/hosts
  // in a mount namespace of the client's own; the listener takes the second
  // address only, so a client that went on to later entries would connect.
  char hosts[] = "/tmp/mock-market-hosts.XXXXXX";
  UniqueFd file(mkstemp(hosts));
  ASSERT_NE(file.get(), -1);
  std::unique_ptr<char, int (*)(const char*)> removed(hosts, unlink);
  std::string lines = "::1 mm-two-addresses\n127.0.0.1 mm-two-addresses\n";
  ASSERT_EQ(write(file.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string mount = std::string("mount --bind ") + hosts + " /etc/hosts && exec \"$@\"";
  std::vector<std::string> privateHosts = {"unshare", "-m", "sh", "-c", mount, "sh"};
  std::vector<std::string> lookup = privateHosts;
  lookup.insert(lookup.end(), {"getent", "ahosts", "mm-two-addresses"});
  std::string entries = outputOf(lookup);
  if (entries.empty())
    GTEST_SKIP() << "cannot give the client a private /etc/hosts here (unshare -m and mount "
                    "--bind need the right to make a mount namespace), and this machine's own "
                    "names have one address each, which cannot tell the first entry from all";
  bool ipv6First = entries.rfind("::1", 0) == 0;
  std::unique_ptr<Listener> second;
  try {
    second = std::make_unique<Listener>(ipv6First ? "127.0.0.1" : "::1");
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no listener on the second address: " << error.what();
  }

  Client client({"mm-two-addresses", second->portText()}, privateHosts);
  client.feed("stop\n");
  Outcome outcome = client.finish();
  EXPECT_FALSE(second->accept(milliseconds(100)).valid()) << "a later entry was tried";
  // The reason names the address tried, as a number.
  expectClean(outcome, 1,
              "mock-market: connect to " + std::string(ipv6First ? "::1" : "127.0.0.1") + " port " +
                  second->portText() + ": Connection refused\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling connect function caused an error.\n"
            "Closing connection...\n");
}

struct AddressCase {
  const char* name;
  const char* listen;  // the listener's address
  const char* host;    // what the client is given
  uint16_t port;       // 0: a free one
};
PRINTS_ITS_NAME(AddressCase);

class Reaches : public testing::TestWithParam<AddressCase> {};

TEST_P(Reaches, TheServerAtThatAddress) {
  const AddressCase& c = GetParam();
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>(c.listen, c.port);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "cannot listen on " << c.listen << " port " << c.port << ": " << error.what();
  }
  Client client({c.host, listener->portText()});
  client.feed("stop\n");
  Connection connection = listener->accept();
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.valid());
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript());
}

INSTANTIATE_TEST_SUITE_P(Connecting, Reaches,
                         testing::Values(AddressCase{"Ipv6Literal", "::1", "::1", 0},
                                         AddressCase{"HighestPort", "127.0.0.1", "127.0.0.1",
                                                     65535}),
                         CaseName());

// -------------------------------------------------------------- stop word

struct LineCase {
  const char* name;
  std::string line;  // as typed, with its line end
  std::string task;  // what must reach the server; empty: the stop word
};
PRINTS_ITS_NAME(LineCase);

class StopWord : public testing::TestWithParam<LineCase> {};

TEST_P(StopWord, OnlyTheExactWordStops) {
  const LineCase& c = GetParam();
  std::vector<Step> steps;
  std::vector<Exchange> exchanges;
  if (!c.task.empty()) {
    steps.push_back(answer(c.task, "ok"));
    exchanges.push_back({c.task, "ok"});
  }
  expectSession(runSession(c.line, steps), transcript(exchanges), c.task);
}

INSTANTIATE_TEST_SUITE_P(Loop, StopWord,
                         testing::Values(LineCase{"Exact", "stop\n", ""},
                                         LineCase{"AtEndOfInput", "stop", ""},
                                         LineCase{"NulAndMoreBytes", "stop\0junk\n"s, ""},
                                         LineCase{"BlankBefore", " stop\n", " stop"},
                                         LineCase{"BlankAfter", "stop \n", "stop "},
                                         LineCase{"Capitals", "STOP\n", "STOP"},
                                         LineCase{"CapitalFirst", "Stop\n", "Stop"},
                                         LineCase{"LongerWord", "stopped\n", "stopped"},
                                         LineCase{"TwoWords", "stop now\n", "stop now"},
                                         LineCase{"CarriageReturn", "stop\r\n", "stop\r"}),
                         CaseName());

TEST(Loop, StopAfterSeveralExchangesSendsNothingMore) {
  SessionResult result = runSession(
      "IBM\nAAPL\nMSFT\nstop\nNEVER\n",
      {answer("IBM", "IBM 101.25"), answer("AAPL", "AAPL 7.5"), answer("MSFT", "MSFT 300")});
  expectSession(result,
                transcript({{"IBM", "IBM 101.25"}, {"AAPL", "AAPL 7.5"}, {"MSFT", "MSFT 300"}}),
                "IBMAAPLMSFT");
}

TEST(Loop, ManyExchangesInOneRun) {
  std::string input, peer;
  std::vector<Step> steps;
  std::vector<Exchange> exchanges;
  for (int i = 0; i < 300; ++i) {
    std::string id = "ID" + std::to_string(i);
    std::string reply = id + " " + std::to_string(i * 7) + ".25 USD";
    input += id + "\n";
    steps.push_back(answer(id, reply));
    exchanges.push_back({id, reply});
    peer += id;
  }
  expectSession(runSession(input + "stop\n", steps), transcript(exchanges), peer);
}

// ----------------------------------------------------------------- answers

struct AnswerCase {
  const char* name;
  std::string reply;
};
PRINTS_ITS_NAME(AnswerCase);

class Answer : public testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, IsShownWholeWithItsByteCount) {
  const std::string& reply = GetParam().reply;
  expectSession(runSession("ABC\nstop\n", {answer("ABC", reply)}), transcript({{"ABC", reply}}),
                "ABC");
}

INSTANTIATE_TEST_SUITE_P(Exchange, Answer,
                         testing::Values(AnswerCase{"OneByte", "x"},
                                         AnswerCase{"Full10000Bytes", std::string(10000, 'q')},
                                         AnswerCase{"NulInside", "ABC \0 9.5\0!"s},
                                         AnswerCase{"NulFirst", "\0rest"s},
                                         AnswerCase{"EndsWithLineEnd", "ABC 10.00\n"},
                                         AnswerCase{"HighBytes", "\xff\x80\x01 \r\t"}),
                         CaseName());

TEST(Exchange, AnswerBeyond10000BytesIsShownByTheNextExchange) {
  std::string reply(10500, 'a');
  for (size_t i = 0; i < reply.size(); ++i)
    reply[i] = static_cast<char>('a' + i % 26);
  // The peer answers only the first task; the rest of that answer, already
  // waiting in the connection, is what the second receive returns.
  SessionResult result = runSession("ONE\nTWO\nstop\n", {answer("ONE", reply), silentAfter("TWO")});
  expectSession(result, transcript({{"ONE", reply.substr(0, 10000)}, {"TWO", reply.substr(10000)}}),
                "ONETWO");
}

// ------------------------------------------------------ the server goes away

struct GoneCase {
  const char* name;
  Step (*goAway)(std::string task);
  const char* message;
  std::string reason;  // on standard error
};
PRINTS_ITS_NAME(GoneCase);

class GoneWhileWaiting : public testing::TestWithParam<GoneCase> {};

TEST_P(GoneWhileWaiting, EndsTheLoopWithItsMessage) {
  SessionResult result = runSession("ABC\nDEF\n", {GetParam().goAway("ABC")});
  expectSession(result,
                transcript({}, "Sending 'ABC'...\nWaiting for data...\n" +
                                   std::string(GetParam().message) + "\n"),
                "ABC", 1, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(ServerGone, GoneWhileWaiting,
                         testing::Values(GoneCase{"Close", closeAfter, "Quarnel shut down.", ""},
                                         GoneCase{
                                             "Reset", resetAfter, "Receiving failed.",
                                             "mock-market: receive: Connection reset by peer\n"}),
                         CaseName());

struct SendAfterCase {
  const char* name;
  void (*goAway)(Connection&);
  // What follows "Sending 'DEF'...\nSending failed.\nWaiting for data...\n".
  std::string ending = "Quarnel shut down.\n";
  // The send's reason on standard error: the kernel's for a reset, and for
  // a reset after the server's FIN.
  std::string reason = "mock-market: send: Connection reset by peer\n";
};
PRINTS_ITS_NAME(SendAfterCase);

class SendAfterGone : public testing::TestWithParam<SendAfterCase> {};

// One exchange; then, while the client waits for its next line, the server
// goes away; then the user types DEF and the input ends. The send fails
// without killing the client, and the receive after it ends the loop, or
// finds an answer that came before the server went. Either way a task
// could not be sent, and the status says so.
TEST_P(SendAfterGone, FailsAndTheLoopEndsInOrder) {
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  client.feed("ABC\n", false);
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("quote");
  ASSERT_TRUE(client.waitForOutput("quote\nEnter stock ID: "));
  GetParam().goAway(connection);
  // The client's kernel has taken in what the peer sent, the reset last.
  ASSERT_TRUE(waitUntil([&] { return !connection.otherEnd().open; }, kShortWait));
  client.feed("DEF\n");
  Outcome outcome = client.finish();
  expectClean(outcome, 1, GetParam().reason);
  EXPECT_EQ(connection.received(), "ABC");
  EXPECT_EQ(outcome.out, transcript({{"ABC", "quote"}},
                                    "Sending 'DEF'...\nSending failed.\nWaiting for data...\n" +
                                        GetParam().ending));
}

INSTANTIATE_TEST_SUITE_P(
    ServerGone, SendAfterGone,
    testing::Values(SendAfterCase{"Reset", [](Connection& c) { c.reset(); }},
                    // FIN, then RST: the case in which a plain send raises SIGPIPE.
                    SendAfterCase{"HalfCloseThenReset",
                                  [](Connection& c) {
                                    c.shutdownWrite();
                                    EXPECT_TRUE(waitUntil(
                                        [&] {
                                          return c.otherEnd().state ==
                                                 Connection::OtherEnd::kCloseWait;
                                        },
                                        kShortWait));
                                    c.reset();
                                  },
                                  "Quarnel shut down.\n", "mock-market: send: Broken pipe\n"},
                    // The receive after the failed send still finds this answer.
                    SendAfterCase{"LastAnswerThenReset",
                                  [](Connection& c) {
                                    c.send("late");
                                    // In the client's kernel before the reset.
                                    EXPECT_TRUE(waitUntil([&] { return c.otherEnd().unread == 4; },
                                                          kShortWait));
                                    c.reset();
                                  },
                                  "4 bytes recieved:\nlate\n" + std::string(kPrompt)}),
    CaseName());

TEST(ServerGone, StopAfterTheServerLeftEndsQuietly) {
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(client.waitForOutput(std::string(kPrompt)));
  connection.close();
  client.feed("stop\n");
  Outcome outcome = client.finish();
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript());
}

// ------------------------------------------------------------------ input

TEST(Input, EndOfInputEndsTheLoopLikeStop) {
  expectSession(runSession("", {}), transcript(), "");
}

TEST(Input, LastLineWithoutLineFeedIsSent) {
  expectSession(runSession("ABC\nXYZ", {answer("ABC", "1"), answer("XYZ", "2")}),
                transcript({{"ABC", "1"}, {"XYZ", "2"}}), "ABCXYZ");
}

TEST(Input, EmptyLinesSendNothingAndPromptAgain) {
  // A line that starts with NUL is empty as a task too.
  expectSession(runSession("\n\n\0hidden\nABC\n\n"s, {answer("ABC", "1")}),
                connected() + std::string(kPrompt) + std::string(kPrompt) + std::string(kPrompt) +
                    exchangeLines("ABC", "1") + std::string(kPrompt) + std::string(kPrompt) +
                    std::string(kClosing),
                "ABC");
}

TEST(Input, TaskEndsAtTheFirstNul) {
  expectSession(runSession("AB\0CD\n"s, {answer("AB", "1")}), transcript({{"AB", "1"}}), "AB");
}

TEST(Input, OneMebibyteLineIsSentWholeAsOneTask) {
  std::string line(1 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 7)
    line[i] = static_cast<char>('A' + i % 26);
  expectSession(runSession(line + "\nstop\n", {answer(line, "long")}), transcript({{line, "long"}}),
                line);
}

TEST(Input, LinesAcrossReadBufferBoundariesArriveIntact) {
  // Lines of 1 to 4000 bytes, about 600 KiB in all, so that many of them
  // straddle the reader's 64 KiB buffer as it is refilled and compacted.
  std::string input, peer;
  std::vector<Step> steps;
  std::vector<Exchange> exchanges;
  uint32_t state = 12345;
  for (int i = 0; i < 300; ++i) {
    state = state * 1103515245 + 12345;
    std::string line(1 + (state >> 8) % 4000, static_cast<char>('a' + i % 26));
    line.front() = 'A';
    line.back() = 'Z';
    input += line + "\n";
    steps.push_back(answer(line, "ok"));
    exchanges.push_back({line, "ok"});
    peer += line;
  }
  expectSession(runSession(input, steps), transcript(exchanges), peer);
}

TEST(Input, SendInterruptedByStopAndContinueStillDeliversEveryByte) {
  if (underChecker())
    GTEST_SKIP() << "a 48 MiB line takes minutes under a checker such as valgrind, and its "
                    "path is the same as the 1 MiB line's";
  // Large enough that the send blocks on a peer that does not read yet.
  std::string line(48 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 4096)
    line[i] = static_cast<char>('a' + (i / 4096) % 26);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  client.feed(line + "\nstop\n");
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());

  // Once the client blocks in its send, stop and continue it: the send
  // returns early with only part of the bytes taken.
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_sendto; }, kLongWait));
  // While the send waits, the whole sending line stands.
  std::string sendingLineEnd = line.substr(line.size() - 100) + "'...\n";
  EXPECT_TRUE(waitUntil([&] { return client.outputEndsWith(sendingLineEnd); }, kShortWait));
  ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(client.pid()) == 'T'; }, kShortWait));
  ASSERT_EQ(kill(client.pid(), SIGCONT), 0);

  ASSERT_TRUE(connection.readExactly(line.size(), kLongWait));
  connection.send("done");
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
  expectClean(outcome);
  EXPECT_TRUE(connection.received() == line) << "the task did not arrive whole";
  EXPECT_TRUE(outcome.out == transcript({{line, "done"}}));
}

#if defined(__SANITIZE_ADDRESS__)
// A wrapper that runs the client with the sanitizer options of the test
// run and `extra` after them.
std::vector<std::string> withAsanOptions(const std::string& extra) {
  std::string options = "ASAN_OPTIONS=";
  if (const char* inherited = getenv("ASAN_OPTIONS"))
    options += std::string(inherited) + ":";
  return {"env", options + extra};
}
#endif

TEST(Input, LineBeyondTheMemoryLimitEndsTheLoopWithoutSending) {
  if (underChecker())
    GTEST_SKIP() << "a checker such as valgrind does not fit an address-space limit";
  Listener listener;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory does not fit an address-space limit; its
  // allocator refuses large blocks instead, as a full address space would.
  Client client({"127.0.0.1", listener.portText()},
                withAsanOptions("allocator_may_return_null=1:max_allocation_size_mb=64"));
#else
  Client client({"127.0.0.1", listener.portText()}, {"prlimit", "--as=67108864", "--"});
#endif
  client.feed("ABC\n" + std::string(128 << 20, 'y') + "\nstop\n");
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("1");
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer names each block it refused; anything else it says fails.
  std::string rest;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);)
    if (!(line.starts_with("==") &&
          line.find("==WARNING: AddressSanitizer failed to allocate 0x") != std::string::npos))
      rest += line + "\n";
  outcome.err = rest;
#endif
  expectClean(outcome, 1, "mock-market: standard input: Cannot allocate memory\n");
  EXPECT_EQ(connection.received(), "ABC");
  EXPECT_EQ(outcome.out, transcript({{"ABC", "1"}}, "Reading failed.\n"));
}

// ---------------------------------------------------------- output path

TEST(OutputPath, EverythingIsVisibleBeforeEachWait) {
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  // Waiting for a line: the prompt stands.
  EXPECT_TRUE(client.waitForOutput(connected()));
  client.feed("ABC\n", false);
  ASSERT_TRUE(connection.readExactly(3));
  // Waiting for the answer: the sending and waiting lines stand.
  EXPECT_TRUE(client.waitForOutput(connected() + "Sending 'ABC'...\nWaiting for data...\n"));
  connection.send("ABC 1.00");
  // Waiting for the next line: the answer and the next prompt stand.
  EXPECT_TRUE(client.waitForOutput(exchangeLines("ABC", "ABC 1.00") + std::string(kPrompt)));
  client.feed("stop\n");
  Outcome outcome = client.finish();
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript({{"ABC", "ABC 1.00"}}));
}

// ------------------------------------------------------- standard streams

TEST(StandardStreams, ATerminalOnlyAtTheInputGetsThePlainTranscript) {
  // Standard input is a terminal, standard output a pipe (mock-market ... >
  // quotes.txt at a terminal): the editor would draw its prompts and line
  // into the file, so the lines are read as from a pipe.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  UniqueFd terminal(master), input(slave);
  SessionResult result;
  std::thread session([&] {
    result = runSession("", {answer("IBM", "1")}, {.streams = {.inputFd = input.get()}});
  });
  // The terminal delivers the line once it is in its usual mode; typing it
  // before the client reads is fine, the terminal keeps it.
  std::string typed = "IBM\rstop\r";
  EXPECT_EQ(write(terminal.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  session.join();
  expectSession(result, transcript({{"IBM", "1"}}), "IBM");
}

TEST(StandardStreams, ClosedInputIsAnEmptyInput) {
  Listener listener;
  Client client({"127.0.0.1", listener.portText()}, {}, Streams{.closeInput = true});
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
  expectClean(outcome);
  EXPECT_EQ(connection.received(), "");
  EXPECT_EQ(outcome.out, transcript());
}

TEST(StandardStreams, ClosedOutputSendsOnlyTheTasks) {
  SessionResult result = runSession("IBM\nAAPL\nstop\n", {answer("IBM", "1"), answer("AAPL", "2")},
                                    {.streams = {.closeOutput = true}});
  expectSession(result, "", "IBMAAPL");
}

TEST(StandardStreams, NonBlockingOutputReadLateLosesNothing) {
  // Far more than a pipe holds, while nobody reads it.
  std::string input, peer;
  std::vector<Step> steps;
  std::vector<Exchange> exchanges;
  for (int i = 0; i < 50; ++i) {
    std::string id = "ID" + std::to_string(i);
    std::string reply(10000, static_cast<char>('a' + i % 26));
    input += id + "\n";
    steps.push_back(answer(id, reply));
    exchanges.push_back({id, reply});
    peer += id;
  }
  long heldTicks = -1;
  SessionResult result = runSession(input, steps,
                                    {.streams = {.nonBlockingOutput = true, .holdOutput = true},
                                     .meanwhile = [&](Process& client) {
                                       // While its output is full the client waits in poll(2), and
                                       // spends no CPU time on it.
                                       EXPECT_TRUE(waitUntil(
                                           [&] {
                                             long call = currentSyscall(client.pid());
                                             return call == SYS_poll || call == SYS_ppoll;
                                           },
                                           kLongWait));
                                       long before = cpuTicks(client.pid());
                                       usleep(300 * 1000);
                                       heldTicks = cpuTicks(client.pid()) - before;
                                       client.releaseOutput();
                                     }});
  expectSession(result, transcript(exchanges), peer);
  EXPECT_GE(heldTicks, 0);
  EXPECT_LT(heldTicks, sysconf(_SC_CLK_TCK) / 20) << "the client spins while its output is full";
}

TEST(StandardStreams, NonBlockingInputWrittenLateLosesNothing) {
  SessionResult result = runSession(
      "IBM\nAAPL\nMSFT\n", {answer("IBM", "1"), answer("AAPL", "2"), answer("MSFT", "3")},
      {.streams = {.nonBlockingInput = true}, .inputDelay = milliseconds(300)});
  expectSession(result, transcript({{"IBM", "1"}, {"AAPL", "2"}, {"MSFT", "3"}}), "IBMAAPLMSFT");
}

TEST(StandardStreams, InterruptedWriteGoesOnAfterWhatItTook) {
  // The sending line of a 1 MiB ID is written straight from the line, into a
  // pipe that nobody reads yet; stopping and continuing the client cuts that
  // write short.
  std::string line(1 << 20, 'w');
  for (size_t i = 0; i < line.size(); i += 997)
    line[i] = static_cast<char>('A' + (i / 997) % 26);
  SessionResult result = runSession(
      line + "\n", {answer(line, "ok")},
      {.streams = {.holdOutput = true}, .meanwhile = [](Process& client) {
         EXPECT_TRUE(
             waitUntil([&] { return currentSyscall(client.pid()) == SYS_write; }, kLongWait));
         usleep(20 * 1000);
         EXPECT_EQ(kill(client.pid(), SIGSTOP), 0);
         EXPECT_TRUE(waitUntil([&] { return processState(client.pid()) == 'T'; }, kShortWait));
         EXPECT_EQ(kill(client.pid(), SIGCONT), 0);
         client.releaseOutput();
       }});
  expectClean(result.client);
  EXPECT_TRUE(result.peerOk) << result.peerError;
  EXPECT_TRUE(result.client.out == transcript({{line, "ok"}}))
      << "the transcript differs (" << result.client.out.size() << " bytes)";
}

struct WriteFailureCase {
  const char* name;
  bool ignoreSigpipe;
  const char* message;      // on standard error; null: killed by SIGPIPE
  std::string rest;         // the input after the first exchange
  std::string received;     // every byte the peer must get
  bool closeError = false;  // the client starts without standard error
};
PRINTS_ITS_NAME(WriteFailureCase);

class ReaderGone : public testing::TestWithParam<WriteFailureCase> {};

// After one exchange, the reader of standard output goes away. With SIGPIPE
// ignored the client says so and ends in order with status 1; at SIGPIPE's
// default it ends as any filter does. Either way no task goes out after the
// write that failed, and nothing but tasks reaches the peer.
TEST_P(ReaderGone, EndsTheSession) {
  const WriteFailureCase& c = GetParam();
  if (c.closeError && underChecker())
    GTEST_SKIP() << "a checker such as valgrind does not start without a standard error";
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  Listener listener;
  Client client(
      {"127.0.0.1", listener.portText()}, {},
      Streams{
          .outputFd = writer.get(), .closeError = c.closeError, .ignoreSigpipe = c.ignoreSigpipe});
  writer.reset();
  client.feed("ABC\n", false);
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("quote");
  std::string seen;
  Deadline deadline(kShortWait);
  while (!std::string_view(seen).ends_with("quote\nEnter stock ID: ") && !deadline.passed()) {
    pollfd entry{reader.get(), POLLIN, 0};
    char chunk[4096];
    if (poll(&entry, 1, deadline.remainingMs()) == 1) {
      ssize_t got = read(reader.get(), chunk, sizeof chunk);
      if (got <= 0)
        break;
      seen.append(chunk, static_cast<size_t>(got));
    }
  }
  ASSERT_EQ(seen, connected() + exchangeLines("ABC", "quote") + std::string(kPrompt));
  reader.reset();
  client.feed(c.rest);
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
  EXPECT_FALSE(outcome.timedOut);
  if (c.message != nullptr) {
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err, c.message);
  } else {
    EXPECT_EQ(outcome.signal, SIGPIPE);
  }
  EXPECT_EQ(connection.received(), c.received);
}

INSTANTIATE_TEST_SUITE_P(
    StandardStreams, ReaderGone,
    testing::Values(
        // DEF leaves before the write that fails (the sending line waits to
        // go out with the waiting line); GHI never does.
        WriteFailureCase{"SigpipeIgnored", true, "mock-market: write error: Broken pipe\n",
                         "DEF\nGHI\n", "ABCDEF"},
        WriteFailureCase{"SigpipeDefault", false, nullptr, "DEF\nGHI\n", "ABCDEF"},
        // Only the closing line is left to write, and its failure is the
        // session's too.
        WriteFailureCase{"BeforeStop", true, "mock-market: write error: Broken pipe\n", "stop\n",
                         "ABC"},
        // Standard error is opened on /dev/null, so the message about the
        // failed write cannot reach the connection in its place.
        WriteFailureCase{"WithoutStandardError", true, "", "DEF\nGHI\n", "ABCDEF", true}),
    CaseName());

TEST(StandardStreams, FullOutputIsReportedAndEndsTheSession) {
  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_NE(full.get(), -1);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()}, {}, Streams{.outputFd = full.get()});
  client.feed("ABC\n");
  Outcome outcome = client.finish();
  Connection connection = listener.accept(milliseconds(100));
  if (connection.valid()) {
    EXPECT_TRUE(connection.readToEnd());
    EXPECT_EQ(connection.received(), "") << "a task was sent after the failure";
  }
  expectClean({outcome.out, "", outcome.exitStatus, outcome.signal, outcome.timedOut}, 1);
  EXPECT_EQ(outcome.err, "mock-market: write error: No space left on device\n");
}

TEST(StandardStreams, InputThatIsADirectoryFailsToRead) {
  UniqueFd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_NE(directory.get(), -1);
  SessionResult result = runSession("", {}, {.streams = {.inputFd = directory.get()}});
  expectSession(result, transcript({}, "Reading failed.\n"), "", 1,
                "mock-market: standard input: Is a directory\n");
}

TEST(StandardStreams, ReadErrorAfterPartOfALineSendsNothingOfIt) {
  // Standard input is a TCP connection that the test resets after "ABC".
  Listener inputListener;
  Connection inputFeeder = connectTo(inputListener.port());
  Connection inputEnd = inputListener.accept();
  ASSERT_TRUE(inputEnd.valid());
  Listener listener;
  Client client({"127.0.0.1", listener.portText()}, {}, Streams{.inputFd = inputEnd.fd()});
  inputEnd.close();
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(client.waitForOutput(connected()));
  inputFeeder.send("ABC");
  // Once the client waits for the rest of the line, the input breaks.
  ASSERT_TRUE(waitUntil(
      [&] { return currentSyscall(client.pid()) == SYS_read && processState(client.pid()) == 'S'; },
      kLongWait));
  usleep(50 * 1000);
  inputFeeder.reset();
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
  expectClean(outcome, 1, "mock-market: standard input: Connection reset by peer\n");
  EXPECT_EQ(connection.received(), "");
  EXPECT_EQ(outcome.out, transcript({}, "Reading failed.\n"));
}

TEST(OutputPath, FlushesBeforeASendThatWouldWait) {
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  // The first send says it would wait: what the client has written so far
  // must be out before it waits in the send.
  char log[] = "/tmp/mock-market-strace.XXXXXX";
  UniqueFd file(mkstemp(log));
  ASSERT_NE(file.get(), -1);
  std::unique_ptr<char, int (*)(const char*)> removed(log, unlink);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()},
                underStrace("write,sendto", "sendto:error=EAGAIN:when=1", log));
  client.feed("ABC\nstop\n");
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("quote");
  Outcome outcome = client.finish();
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript({{"ABC", "quote"}}));
  std::ifstream trace(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(trace, line);)
    calls.push_back(line);
  // The send that would wait, the sending line, the send that waits.
  size_t first = 0;
  while (first < calls.size() && calls[first].rfind("sendto(", 0) != 0)
    ++first;
  ASSERT_LT(first + 2, calls.size());
  EXPECT_TRUE(calls[first].find("EAGAIN") != std::string::npos) << calls[first];
  EXPECT_EQ(calls[first + 1].rfind("write(1, \"Sending 'ABC'...\\n\"", 0), 0u) << calls[first + 1];
  EXPECT_EQ(calls[first + 2].rfind("sendto(", 0), 0u) << calls[first + 2];
}

TEST(Input, TheMemoryOfAHugeLineIsGivenBack) {
  if (underChecker())
    GTEST_SKIP() << "a checker such as valgrind has a resident size of its own";
  std::string line(64 << 20, 'h');
  Listener listener;
#if defined(__SANITIZE_ADDRESS__)
  // Freed blocks go out of the sanitizer's quarantine at once.
  Client client({"127.0.0.1", listener.portText()}, withAsanOptions("quarantine_size_mb=0"));
#else
  Client client({"127.0.0.1", listener.portText()});
#endif
  client.feed(line + "\n", false);
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(line.size(), kLongWait));
  connection.send("ok");
  ASSERT_TRUE(waitUntil([&] { return client.outputEndsWith("ok\nEnter stock ID: "); }, kLongWait));
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_read; }, kShortWait));
  long resident = residentKib(client.pid());
  EXPECT_GT(resident, 0);
  EXPECT_LT(resident, 16 * 1024) << "the line's 64 MiB were kept";
  client.feed("stop\n");
  Outcome outcome = client.finish();
  expectClean(outcome);
}

// ------------------------------------------------------- failures say why

// Beside each failure line of the transcript, standard error says what
// failed and the system's reason, in one line; the transcript keeps its
// words.
struct ReasonCase {
  const char* name;
  bool listening;  // false: nothing listens at the port
  std::string input;
  std::vector<Step> steps;  // the peer's
  std::string out;          // the whole standard output
  std::string err;          // the whole standard error; PORT is the port
  std::string peer;         // every byte that reached the peer
  std::vector<std::string> wrapper = {};
  bool directoryInput = false;  // standard input is the directory /
  bool closeInput = false;      // the client starts without standard input
};
PRINTS_ITS_NAME(ReasonCase);

std::string withPort(std::string text, const std::string& port) {
  size_t at = text.find("PORT");
  return at == std::string::npos ? text : text.replace(at, 4, port);
}

class FailureReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(FailureReason, IsSaidOnStandardErrorBesideTheTranscript) {
  const ReasonCase& c = GetParam();
  // The one row with a wrapper runs the client under a limit of three
  // descriptors; Connecting.SocketFailureJoinsClosingLine takes that path
  // in these builds.
  if (!c.wrapper.empty() && underChecker())
    GTEST_SKIP() << "valgrind (a shell script, then descriptors of its own) does not start "
                    "under a limit of three descriptors";
#if defined(__SANITIZE_ADDRESS__)
  if (!c.wrapper.empty())
    GTEST_SKIP() << "the sanitizers' runtime does not start under a limit of three "
                    "descriptors (it retries a failed dup(2) for ever)";
#endif
  UniqueFd directory;
  Streams streams{.closeInput = c.closeInput};
  if (c.directoryInput) {
    directory = UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_NE(directory.get(), -1);
    streams.inputFd = directory.get();
  }
  SessionResult result;
  std::string port;
  if (!c.listening) {
    RefusingPort refusing;
    port = refusing.portText();
    Client client({"127.0.0.1", port}, c.wrapper, streams);
    if (!c.closeInput)
      client.feed(c.input);
    result.client = client.finish();
    result.peerOk = true;  // nothing listens, so nothing can reach a peer
  } else {
    ASSERT_TRUE(c.wrapper.empty());
    result = runSession(c.input, c.steps, {.streams = streams});
  }
  expectSession(result, c.out, c.peer, 1, withPort(c.err, port));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureReason,
    testing::Values(
        ReasonCase{"ConnectionRefused",
                   false,
                   "ABC\n",
                   {},
                   "Connecting to Quarnel...\n"
                   "Connection failed. Calling connect function caused an error.\n"
                   "Closing connection...\n",
                   "mock-market: connect to 127.0.0.1 port PORT: Connection refused\n",
                   ""},
        ReasonCase{"ResetByThePeer",
                   true,
                   "ABC\nDEF\n",
                   {resetAfter("ABC")},
                   transcript({}, "Sending 'ABC'...\nWaiting for data...\nReceiving failed.\n"),
                   "mock-market: receive: Connection reset by peer\n",
                   "ABC"},
        ReasonCase{"UnreadableInput",
                   true,
                   "",
                   {},
                   transcript({}, "Reading failed.\n"),
                   "mock-market: standard input: Is a directory\n",
                   "",
                   {},
                   true},
        // The dynamic loader opens its libraries on descriptor 0, which is
        // free then; the client opens /dev/null there before it makes its
        // socket, which then finds every descriptor below the limit taken.
        ReasonCase{"NoDescriptorLeft",
                   false,
                   "",
                   {},
                   "Connecting to Quarnel...\n"
                   "Connection failed. Calling socket function caused an error."
                   "Closing connection...\n",
                   "mock-market: socket: Too many open files\n",
                   "",
                   {"prlimit", "--nofile=3:", "--"},
                   false,
                   true}),
    CaseName());

// ------------------------------------------------------------ exit status

struct ExitCase {
  const char* name;
  std::function<Outcome()> run;
  int status;
};
PRINTS_ITS_NAME(ExitCase);

Outcome sessionOutcome(const std::string& input, const std::vector<Step>& steps,
                       const Streams& streams = {}) {
  return runSession(input, steps, {.streams = streams}).client;
}

Outcome clientOutcome(const std::vector<std::string>& args) {
  Client client(args);
  client.feed("ABC\n");
  return client.finish();
}

class ExitStatus : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitStatus, TellsHowTheSessionEnded) {
  Outcome outcome = GetParam().run();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitStatus, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Session, ExitStatus,
    testing::Values(
        ExitCase{"Stop", [] { return sessionOutcome("A\nstop\n", {answer("A", "1")}); }, 0},
        ExitCase{"EndOfInput",
                 [] {
                   return sessionOutcome("A\nB", {answer("A", "1"), answer("B", "2")});
                 },
                 0},
        ExitCase{"ServerClosed", [] { return sessionOutcome("A\nB\n", {closeAfter("A")}); }, 1},
        ExitCase{"ServerReset", [] { return sessionOutcome("A\nB\n", {resetAfter("A")}); }, 1},
        ExitCase{"Refused",
                 [] {
                   RefusingPort port;
                   return clientOutcome({"127.0.0.1", port.portText()});
                 },
                 1},
        ExitCase{"UnknownHost",
                 [] {
                   return clientOutcome({"no-such-host.invalid", "4000"});
                 },
                 1},
        ExitCase{"PortOutOfRange",
                 [] {
                   return clientOutcome({"127.0.0.1", "99999"});
                 },
                 1},
        ExitCase{"InputFailed",
                 [] {
                   UniqueFd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                   return sessionOutcome("", {}, Streams{.inputFd = directory.get()});
                 },
                 1},
        ExitCase{"OutputFailed",
                 [] {
                   UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
                   Listener listener;
                   Client client({"127.0.0.1", listener.portText()}, {},
                                 Streams{.outputFd = full.get()});
                   client.feed("A\n");
                   return client.finish();
                 },
                 1},
        ExitCase{"Usage", [] { return clientOutcome({"127.0.0.1"}); }, 255}),
    CaseName());

}  // namespace
