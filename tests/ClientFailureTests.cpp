// Every failure of the transcript with its reason on standard error, and
// the exit status of each way a session ends.
// The real binary against a scripted peer on loopback, checking the whole
// standard output and standard error, the exit status and every byte that
// reached the peer.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "ClientExpect.h"
#include "Harness.h"

namespace {

using namespace harness;
using namespace client_tests;
using namespace std::string_literals;

// ------------------------------------------------------- failures say why

// Beside each failure line of the transcript, standard error says what
// failed and the system's reason, in one line; the transcript keeps its
// words.
struct ReasonCase {
  const char* name;
  bool listening;  // false: nothing listens at the port
  std::string input;
  std::vector<Step> steps = {};  // the peer's
  std::string out;               // the whole standard output
  std::string err;               // the whole standard error; PORT is the port
  std::string peer;              // every byte that reached the peer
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
        ReasonCase{.name = "ConnectionRefused",
                   .listening = false,
                   .input = "ABC\n",
                   .out = "Connecting to Quarnel...\n"
                          "Connection failed. Calling connect function caused an error.\n"
                          "Closing connection...\n",
                   .err = "mock-market: connect to 127.0.0.1 port PORT: Connection refused\n",
                   .peer = ""},
        ReasonCase{
            .name = "ResetByThePeer",
            .listening = true,
            .input = "ABC\nDEF\n",
            .steps = {resetAfter("ABC")},
            .out = transcript({}, "Sending 'ABC'...\nWaiting for data...\nReceiving failed.\n"),
            .err = "mock-market: receive: Connection reset by peer\n",
            .peer = "ABC"},
        ReasonCase{.name = "UnreadableInput",
                   .listening = true,
                   .input = "",
                   .out = transcript({}, "Reading failed.\n"),
                   .err = "mock-market: standard input: Is a directory\n",
                   .peer = "",
                   .directoryInput = true},
        // The dynamic loader opens its libraries on descriptor 0, which is
        // free then; the client opens /dev/null there before it makes its
        // socket, which then finds every descriptor below the limit taken.
        ReasonCase{.name = "NoDescriptorLeft",
                   .listening = false,
                   .input = "",
                   .out = "Connecting to Quarnel...\n"
                          "Connection failed. Calling socket function caused an error."
                          "Closing connection...\n",
                   .err = "mock-market: socket: Too many open files\n",
                   .peer = "",
                   .wrapper = {"prlimit", "--nofile=3:", "--"},
                   .closeInput = true}),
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
        ExitCase{.name = "Stop",
                 .run = [] { return sessionOutcome("A\nstop\n", {answer("A", "1")}); },
                 .status = 0},
        ExitCase{.name = "EndOfInput",
                 .run =
                     [] {
                       return sessionOutcome("A\nB", {answer("A", "1"), answer("B", "2")});
                     },
                 .status = 0},
        ExitCase{.name = "ServerClosed",
                 .run = [] { return sessionOutcome("A\nB\n", {closeAfter("A")}); },
                 .status = 1},
        ExitCase{.name = "ServerReset",
                 .run = [] { return sessionOutcome("A\nB\n", {resetAfter("A")}); },
                 .status = 1},
        ExitCase{.name = "Refused",
                 .run =
                     [] {
                       RefusingPort port;
                       return clientOutcome({"127.0.0.1", port.portText()});
                     },
                 .status = 1},
        ExitCase{.name = "UnknownHost",
                 .run =
                     [] {
                       return clientOutcome({kUnknownHost, "4000"});
                     },
                 .status = 1},
        ExitCase{.name = "PortOutOfRange",
                 .run =
                     [] {
                       return clientOutcome({"127.0.0.1", "99999"});
                     },
                 .status = 1},
        ExitCase{.name = "InputFailed",
                 .run =
                     [] {
                       UniqueFd directory(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                       return sessionOutcome("", {}, Streams{.inputFd = directory.get()});
                     },
                 .status = 1},
        ExitCase{.name = "OutputFailed",
                 .run =
                     [] {
                       UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
                       Listener listener;
                       Client client({"127.0.0.1", listener.portText()}, {},
                                     Streams{.outputFd = full.get()});
                       client.feed("A\n");
                       return client.finish();
                     },
                 .status = 1},
        ExitCase{
            .name = "Usage", .run = [] { return clientOutcome({"127.0.0.1"}); }, .status = 255}),
    CaseName());

}  // namespace
