// The client at a terminal, the editor it loads: a library in its place that
// is no editor is named once and the terminal is read plainly; a session
// that is not at a terminal loads nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// ------------------------------------------------------------ the editor

// A libedit.so.2 that the loader finds before the system's, and that is no
// editor: the client says so once and reads the terminal plainly.
struct NoEditorCase {
  const char* name;
  // Makes a directory that holds the library in `scratch`; returns it.
  std::string (*directory)(const std::string& scratch);
  const char* reason;  // what the loader says of it
};
PRINTS_ITS_NAME(NoEditorCase);

class NoEditor : public testing::TestWithParam<NoEditorCase> {};

TEST_P(NoEditor, IsSaidOnceAndLinesAreReadPlainly) {
  const NoEditorCase& c = GetParam();
  TemporaryDirectory scratch;
  AnsweringPeer peer;
  TerminalClient client(
      {"127.0.0.1", peer.portText()},
      {"MOCK_MARKET_HISTFILE=", "LD_LIBRARY_PATH=" + c.directory(scratch.path())});
  // Read plainly, the terminal stays in its own mode and echoes.
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ")) << client.screen();
  client.type("IBM\r");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ", 2)) << client.screen();
  client.type("stop\r");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(outcome.err.starts_with("mock-market: line editing unavailable: ")) << outcome.err;
  EXPECT_NE(outcome.err.find(c.reason), std::string::npos) << outcome.err;
  EXPECT_EQ(occurrences(outcome.err, "\n"), 1u) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with("\n"));
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
  EXPECT_NE(outcome.out.find("IBM 1.00"), std::string::npos) << outcome.out;
}

std::string emptyLibrary(const std::string& scratch) {
  std::ofstream(scratch + "/libedit.so.2").flush();
  return scratch;
}

std::string libraryWithoutTheEditor(const std::string& /*scratch*/) {
  return NO_EDITOR_DIRECTORY;
}

std::string libraryOneFunctionShort(const std::string& /*scratch*/) {
  return ONE_FUNCTION_SHORT_DIRECTORY;
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, NoEditor,
    testing::Values(NoEditorCase{.name = "EmptyFile",
                                 .directory = &emptyLibrary,
                                 .reason = "libedit.so.2: file too short"},
                    NoEditorCase{.name = "LibraryWithoutTheEditor",
                                 .directory = &libraryWithoutTheEditor,
                                 .reason = "libedit.so.2: undefined symbol: el_init"},
                    NoEditorCase{.name = "LibraryOneFunctionShort",
                                 .directory = &libraryOneFunctionShort,
                                 .reason = "libedit.so.2: undefined symbol: el_beep"}),
    CaseName());

// A session whose standard input or output is not a terminal does not load
// the editor at all: with a library in its place that would be refused,
// nothing is said.
struct StreamsCase {
  const char* name;
  std::vector<std::string> wrapper;  // puts the client's streams elsewhere
  std::string typed;                 // at the terminal, when it reads it
};
PRINTS_ITS_NAME(StreamsCase);

class NotAtATerminal : public testing::TestWithParam<StreamsCase> {};

TEST_P(NotAtATerminal, NeverLoadsTheEditor) {
  const StreamsCase& c = GetParam();
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()},
                        {"MOCK_MARKET_HISTFILE=", "LD_LIBRARY_PATH=" NO_EDITOR_DIRECTORY},
                        c.wrapper);
  if (!c.typed.empty()) {
    ASSERT_TRUE(client.waitForScreen("Enter stock ID: ")) << client.screen();
    client.type(c.typed);
  }
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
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
