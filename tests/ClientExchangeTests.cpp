// The stock-ID loop: the stop word, answers shown whole with their byte
// count, and the server going away while the client waits or sends.
// The real binary against a scripted peer on loopback, checking the whole
// standard output and standard error, the exit status and every byte that
// reached the peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ClientExpect.h"
#include "Harness.h"

namespace {

using namespace harness;
using namespace client_tests;
using namespace std::string_literals;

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

INSTANTIATE_TEST_SUITE_P(
    Loop, StopWord,
    testing::Values(LineCase{.name = "Exact", .line = "stop\n", .task = ""},
                    LineCase{.name = "AtEndOfInput", .line = "stop", .task = ""},
                    LineCase{.name = "NulAndMoreBytes", .line = "stop\0junk\n"s, .task = ""},
                    LineCase{.name = "BlankBefore", .line = " stop\n", .task = " stop"},
                    LineCase{.name = "BlankAfter", .line = "stop \n", .task = "stop "},
                    LineCase{.name = "Capitals", .line = "STOP\n", .task = "STOP"},
                    LineCase{.name = "CapitalFirst", .line = "Stop\n", .task = "Stop"},
                    LineCase{.name = "LongerWord", .line = "stopped\n", .task = "stopped"},
                    LineCase{.name = "TwoWords", .line = "stop now\n", .task = "stop now"},
                    LineCase{.name = "CarriageReturn", .line = "stop\r\n", .task = "stop\r"}),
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

INSTANTIATE_TEST_SUITE_P(
    Exchange, Answer,
    testing::Values(AnswerCase{.name = "OneByte", .reply = "x"},
                    AnswerCase{.name = "Full10000Bytes", .reply = std::string(10000, 'q')},
                    AnswerCase{.name = "NulInside", .reply = "ABC \0 9.5\0!"s},
                    AnswerCase{.name = "NulFirst", .reply = "\0rest"s},
                    AnswerCase{.name = "EndsWithLineEnd", .reply = "ABC 10.00\n"},
                    AnswerCase{.name = "HighBytes", .reply = "\xff\x80\x01 \r\t"}),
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

INSTANTIATE_TEST_SUITE_P(
    ServerGone, GoneWhileWaiting,
    testing::Values(GoneCase{.name = "Close",
                             .goAway = closeAfter,
                             .message = "Quarnel shut down.",
                             .reason = ""},
                    GoneCase{.name = "Reset",
                             .goAway = resetAfter,
                             .message = "Receiving failed.",
                             .reason = "mock-market: receive: Connection reset by peer\n"}),
    CaseName());

struct SendAfterCase {
  const char* name;
  void (*goAway)(Connection&);
  // What follows "Sending 'DEF'...\nSending failed.\nWaiting for data...\n".
  std::string ending = "Quarnel shut down.\n";
  // ABC's answer, sent in one piece; the client shows its first 10000 bytes.
  std::string answer = "quote";
  // The send's reason on standard error: the kernel's for a reset, and for
  // a reset after the server's FIN.
  std::string reason = "mock-market: send: Connection reset by peer\n";
};
PRINTS_ITS_NAME(SendAfterCase);

class SendAfterGone : public testing::TestWithParam<SendAfterCase> {};

// One exchange; then, while the client waits for its next line, the server
// goes away; then the user types DEF and GHI. The send of DEF fails without
// killing the client, and the receive after it shows what it finds: the end
// of the connection, or answer bytes that came before the server went. Then
// the session ends, since the connection is gone, and the status says that
// a task could not be sent: GHI is never sent.
TEST_P(SendAfterGone, FailsAndTheLoopEndsInOrder) {
  const SendAfterCase& c = GetParam();
  std::string shown = c.answer.substr(0, 10000);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  client.feed("ABC\n", false);
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send(c.answer);
  ASSERT_TRUE(client.waitForOutput(shown + "\nEnter stock ID: "));
  c.goAway(connection);
  // The client's kernel has taken in what the peer sent, the reset last.
  ASSERT_TRUE(waitUntil([&] { return !connection.otherEnd().open; }, kShortWait));
  client.feed("DEF\nGHI\n");
  Outcome outcome = client.finish();
  expectClean(outcome, 1, c.reason);
  EXPECT_EQ(connection.received(), "ABC");
  EXPECT_EQ(outcome.out,
            transcript({{"ABC", shown}},
                       "Sending 'DEF'...\nSending failed.\nWaiting for data...\n" + c.ending));
}

// 25000 bytes, lettered a to z over and over, so that each piece of 10000
// differs from the others.
std::string longAnswer() {
  std::string text(25000, 'a');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + i % 26);
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    ServerGone, SendAfterGone,
    testing::Values(
        SendAfterCase{.name = "Reset", .goAway = [](Connection& c) { c.reset(); }},
        // FIN, then RST: the case in which a plain send raises SIGPIPE.
        SendAfterCase{.name = "HalfCloseThenReset",
                      .goAway =
                          [](Connection& c) {
                            c.shutdownWrite();
                            EXPECT_TRUE(waitUntil(
                                [&] {
                                  return c.otherEnd().state == Connection::OtherEnd::kCloseWait;
                                },
                                kShortWait));
                            c.reset();
                          },
                      .ending = "Quarnel shut down.\n",
                      .reason = "mock-market: send: Broken pipe\n"},
        // The receive after the failed send still finds this answer,
        // and shows it; then the session ends.
        SendAfterCase{.name = "LastAnswerThenReset",
                      .goAway =
                          [](Connection& c) {
                            c.send("late");
                            // In the client's kernel before the reset.
                            EXPECT_TRUE(
                                waitUntil([&] { return c.otherEnd().unread == 4; }, kShortWait));
                            c.reset();
                          },
                      .ending = "4 bytes recieved:\nlate\n"},
        // ABC's answer was longer than one receive takes: what is
        // left of it is what the receive after the failed send
        // finds, 10000 bytes of it, and the session ends with the
        // rest unread, not shown as GHI's answer.
        SendAfterCase{
            .name = "AnswerLeftUnreadThenReset",
            .goAway =
                [](Connection& c) {
                  EXPECT_TRUE(waitUntil([&] { return c.otherEnd().unread == 15000; }, kShortWait));
                  c.reset();
                },
            .ending = "10000 bytes recieved:\n" + longAnswer().substr(10000, 10000) + "\n",
            .answer = longAnswer()}),
    CaseName());

// Standard output and standard error on one pipe, as `2>&1` puts them: the
// transcript that came before a failure is flushed before its reason, so
// the reason stands after "Sending 'DEF'..." and before "Sending failed.".
TEST(ServerGone, TheReasonFollowsWhatCameBeforeItOnOneStream) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()}, {},
                Streams{.outputFd = writeEnd.get(), .errorFd = writeEnd.get()});
  writeEnd.reset();  // the client's copies alone hold it open
  std::string both;
  // What the client wrote to the pipe, until `text` is in it.
  auto readUntil = [&](std::string_view text) {
    return waitUntil(
        [&] {
          pollfd ready{readEnd.get(), POLLIN, 0};
          if (poll(&ready, 1, 50) == 1) {
            char buffer[4096];
            ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
            if (got > 0)
              both.append(buffer, static_cast<size_t>(got));
          }
          return both.find(text) != std::string::npos;
        },
        kShortWait);
  };
  client.feed("ABC\n", false);
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("quote");
  ASSERT_TRUE(readUntil("quote\nEnter stock ID: ")) << both;
  connection.reset();
  ASSERT_TRUE(waitUntil([&] { return !connection.otherEnd().open; }, kShortWait));
  client.feed("DEF\n");
  ASSERT_TRUE(readUntil("Closing connection...\n")) << both;
  Outcome outcome = client.finish();
  expectClean(outcome, 1);
  EXPECT_EQ(connection.received(), "ABC");
  EXPECT_EQ(both, transcript({{"ABC", "quote"}},
                             "Sending 'DEF'...\n"
                             "mock-market: send: Connection reset by peer\n"
                             "Sending failed.\nWaiting for data...\nQuarnel shut down.\n"));
}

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

}  // namespace
