// The client at a terminal, whether it edits lines: on a terminal that
// cannot move the cursor, and where standard input or output is no
// terminal, lines are read as they come, the terminal's own line editing
// and all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// A terminal whose type says that it cannot move the cursor: the terminal
// edits the line itself (here its erase character, DEL), echoes it, and
// hands over the whole line; the client writes no escape sequence.
struct DumbCase {
  const char* name;
  std::vector<std::string> environment;
};
PRINTS_ITS_NAME(DumbCase);

class DumbTerminal : public testing::TestWithParam<DumbCase> {};

TEST_P(DumbTerminal, ReadsLinesAsTheTerminalGivesThem) {
  const DumbCase& c = GetParam();
  std::vector<std::string> environment = {"MOCK_MARKET_HISTFILE="};
  environment.insert(environment.end(), c.environment.begin(), c.environment.end());
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, environment);
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ")) << client.screen();
  client.type("IBX\x7fM\r");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ", 2)) << client.screen();
  client.type("\x04");
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
  // Only the terminal's echo: no cursor moves, no clearing, and the
  // terminal's modes never left canonical.
  EXPECT_EQ(outcome.out.find("\x1b["), std::string::npos) << outcome.out;
  EXPECT_TRUE(sameModes(client.modes(), modesFound()));
}

INSTANTIATE_TEST_SUITE_P(Terminal, DumbTerminal,
                         testing::Values(DumbCase{.name = "Dumb", .environment = {"TERM=dumb"}},
                                         DumbCase{.name = "Unset", .environment = {"TERM"}},
                                         DumbCase{.name = "Empty", .environment = {"TERM="}}),
                         CaseName());

// A session whose standard input or output is not a terminal reads and
// writes as a pipe does: nothing of the editor's, and nothing said.
struct StreamsCase {
  const char* name;
  std::vector<std::string> wrapper;  // puts the client's streams elsewhere
  std::string typed;                 // at the terminal, when it reads it
};
PRINTS_ITS_NAME(StreamsCase);

class NotAtATerminal : public testing::TestWithParam<StreamsCase> {};

TEST_P(NotAtATerminal, NeverEdits) {
  const StreamsCase& c = GetParam();
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="}, c.wrapper);
  if (!c.typed.empty()) {
    ASSERT_TRUE(client.waitForScreen("Enter stock ID: ")) << client.screen();
    client.type(c.typed);
  }
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
  EXPECT_EQ(outcome.out.find("\x1b["), std::string::npos) << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, NotAtATerminal,
    testing::Values(StreamsCase{.name = "InputFromAPipe",
                                .wrapper = {"sh", "-c", R"(printf 'IBM\nstop\n' | "$@")", "sh"},
                                .typed = ""},
                    StreamsCase{.name = "OutputIntoAPipe",
                                .wrapper = {"sh", "-c", R"("$@" | cat)", "sh"},
                                .typed = "IBM\rstop\r"}),
    CaseName());

}  // namespace
