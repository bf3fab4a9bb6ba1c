// The client at a terminal, the answers it shows: an answer that a
// terminal would take as commands is shown with its controls made visible,
// in the locale's own encoding, while a pipe gets it as it came.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// ------------------------------------------------------------- answers

// `text` as a terminal shows it: its line ends become CR LF.
std::string onScreen(std::string_view text) {
  std::string shown;
  for (char c : text)
    shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

// The lines of an answer on the screen, from its count to the next prompt.
std::string answerOnScreen(size_t received, std::string_view shown) {
  return std::to_string(received) + " bytes recieved:\r\n" + onScreen(shown) +
         "\r\nEnter stock ID: ";
}

// An answer that a terminal would take as commands: on a terminal it is
// shown, controls made visible; through a pipe it is written as it came.
struct AnswerCase {
  const char* name;
  std::string answer;  // what the peer sends
  std::string shown;   // what a terminal must show of it
};
PRINTS_ITS_NAME(AnswerCase);

class HostileAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(HostileAnswer, IsShownWithoutItsControlsAtATerminal) {
  const AnswerCase& c = GetParam();
  AnsweringPeer peer([&](const std::string&) { return c.answer; });
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, "IBM\r");
  typeAtPrompt(client, 2, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  // The count is of the bytes received; the line after it is all there is
  // of the answer on the screen.
  EXPECT_NE(outcome.out.find(answerOnScreen(c.answer.size(), c.shown)), std::string::npos)
      << outcome.out;
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
}

TEST_P(HostileAnswer, IsShownWithoutItsControlsWhenOnlyTheOutputIsATerminal) {
  const AnswerCase& c = GetParam();
  TemporaryDirectory directory;
  std::string ids = directory.path() + "/ids";
  {
    std::ofstream out(ids);
    out << "IBM\nstop\n";
  }
  AnsweringPeer peer([&](const std::string&) { return c.answer; });
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"sh", "-c", R"(exec "$@" < "$0")", ids});
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find(answerOnScreen(c.answer.size(), c.shown)), std::string::npos)
      << outcome.out;
}

TEST_P(HostileAnswer, IsWrittenAsItCameThroughAPipe) {
  const AnswerCase& c = GetParam();
  SessionResult result = runSession("IBM\nstop\n", {answer("IBM", c.answer)});
  EXPECT_EQ(result.client.exitStatus, 0);
  EXPECT_TRUE(result.peerOk) << result.peerError;
  EXPECT_EQ(result.client.out, std::string(kConnected) + std::string(kPrompt) +
                                   exchangeLines("IBM", c.answer) + std::string(kPrompt) +
                                   std::string(kClosing));
}

// The same bytes as a stock ID, read from a file: where standard output is
// a terminal the sending line shows the ID as answers are shown, and the
// task is still the ID's own bytes. (A line feed would end the line: the
// ID is what comes before it.)
TEST_P(HostileAnswer, AsAnIdIsEchoedVisiblyWhenTheOutputIsATerminal) {
  const AnswerCase& c = GetParam();
  std::string id = c.answer.substr(0, c.answer.find('\n'));
  std::string shown = c.shown.substr(0, c.shown.find('\n'));
  TemporaryDirectory directory;
  std::string ids = directory.path() + "/ids";
  {
    std::ofstream out(ids);
    out << id << "\nstop\n";
  }
  AnsweringPeer peer([](const std::string&) { return "ok"; });
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"sh", "-c", R"(exec "$@" < "$0")", ids});
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_NE(outcome.out.find("Enter stock ID: Sending '" + onScreen(shown) +
                             "'...\r\nWaiting for data...\r\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{id});
}

TEST_P(HostileAnswer, AsAnIdIsEchoedAsItCameThroughAPipe) {
  const AnswerCase& c = GetParam();
  std::string id = c.answer.substr(0, c.answer.find('\n'));
  SessionResult result = runSession(id + "\nstop\n", {answer(id, "ok")});
  EXPECT_EQ(result.client.exitStatus, 0);
  EXPECT_EQ(result.client.err, "");
  EXPECT_TRUE(result.peerOk) << result.peerError;
  EXPECT_EQ(result.client.out, transcript({{id, "ok"}}));
  EXPECT_EQ(result.peerReceived, id);
}

INSTANTIATE_TEST_SUITE_P(Terminal, HostileAnswer,
                         testing::Values(
                             // Queries: a terminal answers them on the client's input, as if
                             // typed at the next prompt.
                             AnswerCase{.name = "QueriesTheTerminalWouldAnswer",
                                        .answer = "QUOTE\x1b[6n\x1b[c",
                                        .shown = "QUOTE^[[6n^[[c"},
                             AnswerCase{.name = "WindowTitleAndClearScreen",
                                        .answer = "\x1b]0;pwned\a\x1b[2J\x1b[H",
                                        .shown = "^[]0;pwned^G^[[2J^[[H"},
                             AnswerCase{.name = "TextHiddenByReturnAndBackspace",
                                        .answer = "EVIL\rSAFE\b\b\b\bOKAY",
                                        .shown = "EVIL^MSAFE^H^H^H^HOKAY"},
                             AnswerCase{.name = "ColourAndDelete",
                                        .answer = "\x1b[8mhidden\x1b[0m\x7f",
                                        .shown = "^[[8mhidden^[[0m^?"},
                             AnswerCase{.name = "C1ControlsAndBrokenUtf8",
                                        .answer = "\xc2\x9b"
                                                  "6n\x9b"
                                                  "6n\xe2\x82",
                                        .shown = "<U+009B>6n<9B>6n<E2><82>"},
                             AnswerCase{.name = "TextAndLinesAsTheyCame",
                                        .answer = "A\xc3\x84\tB \xe2\x82\xac\nC 1.00",
                                        .shown = "A\xc3\x84\tB \xe2\x82\xac\nC 1.00"}),
                         CaseName());

TEST(TerminalLocale, AnotherLocaleKeepsItsEncoding) {
  // A Latin-1 locale of the test's own: the typed byte 0xC4 (Ä) is a
  // character of it, and reaches the peer as one byte; in an answer, the
  // raw bytes 0x80 to 0x9F are that encoding's C1 controls.
  TemporaryDirectory locales;
  Outcome made = Process({"localedef", "-i", "en_US", "-f", "ISO-8859-1",
                          locales.path() + "/en_US.ISO-8859-1"})
                     .finish(kLongWait);
  struct stat info {};
  ASSERT_EQ(stat((locales.path() + "/en_US.ISO-8859-1").c_str(), &info), 0)
      << "localedef failed: " << made.err;
  AnsweringPeer peer([](const std::string& task) {
    return task +
           " Q\x9b"
           "6n\xc2\x9b";
  });
  TerminalClient client(
      {"127.0.0.1", peer.portText()},
      {"MOCK_MARKET_HISTFILE=", "LOCPATH=" + locales.path(), "LC_ALL=en_US.ISO-8859-1"});
  typeAtPrompt(client, 1, keys({"A\xc4", "B", kLeft, kLeft, "X", kEnter}));
  typeAtPrompt(client, 2, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"AX\xc4"
                                                   "B"});
  EXPECT_NE(outcome.out.find("AX\xc4"
                             "B Q<9B>6n\xc2<9B>\r\n"),
            std::string::npos)
      << outcome.out;
}

}  // namespace
