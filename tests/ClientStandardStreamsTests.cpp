// The client's standard streams as others set them up: a terminal at the
// input only, closed, non-blocking, interrupted, a reader that goes away, a
// full disk, and input that cannot be read.
// The real binary against a scripted peer on loopback, checking the whole
// standard output and standard error, the exit status and every byte that
// reached the peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ClientExpect.h"
#include "Harness.h"

namespace {

using namespace harness;
using namespace client_tests;
using namespace std::string_literals;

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

INSTANTIATE_TEST_SUITE_P(StandardStreams, ReaderGone,
                         testing::Values(
                             // DEF leaves before the write that fails (the sending line waits to
                             // go out with the waiting line); GHI never does.
                             WriteFailureCase{.name = "SigpipeIgnored",
                                              .ignoreSigpipe = true,
                                              .message = "mock-market: write error: Broken pipe\n",
                                              .rest = "DEF\nGHI\n",
                                              .received = "ABCDEF"},
                             WriteFailureCase{.name = "SigpipeDefault",
                                              .ignoreSigpipe = false,
                                              .message = nullptr,
                                              .rest = "DEF\nGHI\n",
                                              .received = "ABCDEF"},
                             // Only the closing line is left to write, and its failure is the
                             // session's too.
                             WriteFailureCase{.name = "BeforeStop",
                                              .ignoreSigpipe = true,
                                              .message = "mock-market: write error: Broken pipe\n",
                                              .rest = "stop\n",
                                              .received = "ABC"},
                             // Standard error is opened on /dev/null, so the message about the
                             // failed write cannot reach the connection in its place.
                             WriteFailureCase{.name = "WithoutStandardError",
                                              .ignoreSigpipe = true,
                                              .message = "",
                                              .rest = "DEF\nGHI\n",
                                              .received = "ABCDEF",
                                              .closeError = true}),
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

}  // namespace
