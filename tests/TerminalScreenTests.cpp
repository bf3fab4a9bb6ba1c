// The client at a terminal, what its screen shows: the transcript, pasted
// lines, stops, a terminal that goes away, resizes on a terminal emulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// ------------------------------------------------------------------ screen

TEST(TerminalScreen, ShowsTheSameTranscriptAsEver) {
  TypedSession session = typeSession({"IBM\r"});
  // The terminal's own line ends are CR LF; the text is the client's. After
  // Ctrl-D at the last prompt, the closing line starts a line of its own.
  EXPECT_EQ(session.outcome.out,
            "Connecting to Quarnel...\r\nConnected.\r\nEnter stock ID: IBM\r\n"
            "Sending 'IBM'...\r\nWaiting for data...\r\n8 bytes recieved:\r\nIBM 1.00\r\n"
            "Enter stock ID: \r\nClosing connection...\r\n");
}

// Lines pasted at the first prompt: each is taken at a prompt of its own.
struct PasteCase {
  const char* name;
  std::string pasted;  // what the terminal passes on of the paste
};
PRINTS_ITS_NAME(PasteCase);

class PastedLines : public testing::TestWithParam<PasteCase> {};

TEST_P(PastedLines, AreTakenOneByOne) {
  const PasteCase& c = GetParam();
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, c.pasted);
  typeAtPrompt(client, 4, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), (std::vector<std::string>{"AAA", "BBB", "CCC"}));
  for (const char* id : {"AAA", "BBB", "CCC"})
    EXPECT_NE(outcome.out.find(std::string("Enter stock ID: ") + id + "\r\nSending '" + id),
              std::string::npos)
        << outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Terminal, PastedLines,
                         testing::Values(PasteCase{.name = "Plain", .pasted = "AAA\rBBB\rCCC\r"},
                                         // Where the terminal brackets a paste (a program before
                                         // the client turned that on): the markers reach no line.
                                         PasteCase{.name = "Bracketed",
                                                   .pasted = "\x1b[200~AAA\rBBB\rCCC\x1b[201~\r"}),
                         CaseName());

TEST(TerminalScreen, CtrlZThenFgRedrawsThePromptAndTheLine) {
  if (underChecker())
    GTEST_SKIP() << "valgrind does not carry out a stop that the program raises itself, which "
                    "is how the client stops on Ctrl-Z or SIGTSTP";
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {JOB_SHELL_BINARY});
  typeAtPrompt(client, 1, "IB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB"));
  // Each Ctrl-Z stops the client the same way, the terminal given back:
  // continued, the client holds SIGTSTP back again for the next one.
  for (size_t stops = 1; stops <= 2; ++stops) {
    client.type("\x1a");
    ASSERT_TRUE(client.waitForScreen("[stopped]", stops)) << client.screen();
    // Continued, it redraws the prompt and what had been typed.
    ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB", stops + 1)) << client.screen();
    ASSERT_TRUE(client.waitForEditing());
  }
  // And the editing keys work on the line.
  client.type(keys({kLeft, "X", kEnd, "M", kEnter}));
  ASSERT_TRUE(client.waitForScreen("IXBM 1.00\r\nEnter stock ID: ")) << client.screen();
  ASSERT_TRUE(client.waitForEditing());
  client.type("\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IXBM"});
  // While it was stopped, the terminal was as it was found (the job shell
  // looks at each stop).
  EXPECT_EQ(outcome.out.find("[the terminal was left changed]"), std::string::npos) << outcome.out;
}

TEST(TerminalScreen, CtrlZWhereNothingStopsTheClientKeepsTheLine) {
  // The client leads a session of its own here, so its process group is
  // orphaned, and by the kernel's rule Ctrl-Z stops nothing in it (nothing
  // would ever continue it). The line goes on as it was typed, and so does
  // the editor's mode: in the terminal's own, Backspace would be the
  // terminal's to take.
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, "IB");
  // Typed at once, IB would still wait in the terminal, which drops what
  // waits when it turns a key into a signal.
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB")) << client.screen();
  client.type("\x1a");
  // The signal is to come while the client waits for the next key: a line
  // lost to it was lost there.
  std::this_thread::sleep_for(milliseconds(200));
  client.type(keys({kBackspace, "BM", kEnter}));
  typeAtPrompt(client, 2, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
}

TEST(TerminalScreen, TwoAnswersInARowShowEachItsOwnText) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, "IBM\r");
  typeAtPrompt(client, 2, "MSFT\r");
  typeAtPrompt(client, 3, "stop\r");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\r\nConnected.\r\nEnter stock ID: IBM\r\n"
            "Sending 'IBM'...\r\nWaiting for data...\r\n8 bytes recieved:\r\nIBM 1.00\r\n"
            "Enter stock ID: MSFT\r\n"
            "Sending 'MSFT'...\r\nWaiting for data...\r\n9 bytes recieved:\r\nMSFT 1.00\r\n"
            "Enter stock ID: stop\r\nClosing connection...\r\n");
}

// The terminal the client reads goes away while a line is edited, and the
// client lives on, as one does that ignores the hangup (under nohup): here
// the terminal read is not the client's controlling one, so no SIGHUP
// comes at all, and standard output, another terminal, stays to show what
// follows. Reading fails, and the session ends as a failure.
TEST(TerminalScreen, ATerminalThatGoesAwayEndsTheSessionWithReadingFailed) {
  SpareTerminal input;
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"sh", "-c", R"(exec "$@" < "$0")", input.path()});
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ")) << client.screen();
  ASSERT_TRUE(waitUntil([&] { return (input.modes().c_lflag & ICANON) == 0; }, kLongWait));
  input.type("IB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB")) << client.screen();
  input.close();
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_TRUE(outcome.out.ends_with("Reading failed.\r\nClosing connection...\r\n")) << outcome.out;
  EXPECT_EQ(outcome.err,
            "mock-market: standard input: the terminal ended in the middle of a line\n");
  EXPECT_TRUE(peer.tasks().empty());
}

// A vt100's description pads its strings for clearing a row and moving up
// ("\x1b[K$<3>"): the line drawn anew after a resize shows no padding.
TEST(TerminalScreen, ARedrawWritesNoPadding) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE=", "TERM=vt100"});
  typeAtPrompt(client, 1, "IB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB")) << client.screen();
  ASSERT_EQ(kill(client.pid(), SIGWINCH), 0);
  ASSERT_TRUE(client.waitForScreen("\x1b[K")) << client.screen();
  client.type("M\r");
  typeAtPrompt(client, 2, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
  EXPECT_EQ(outcome.out.find("$<"), std::string::npos) << outcome.out;
}

TEST(TerminalScreen, AnUnknownTerminalTypeIsNamedAndEditingGoesOn) {
  TypedSession session =
      typeSession({keys({"IB", kLeft, "X", kEnter})}, {"MOCK_MARKET_HISTFILE=", "TERM=nosuchterm"});
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err,
            "mock-market: unknown terminal type 'nosuchterm'; editing as on a dumb terminal\n");
  EXPECT_EQ(session.tasks, std::vector<std::string>{"IXB"});
}

// ------------------------------------------------ on a terminal emulator

// Resizes the window, and waits until the client has taken the new size:
// keys typed before that would be edited for the old width.
void resizeFor(Tmux& tmux, pid_t client, int columns, int rows) {
  std::string tty = tmux.display("#{pane_tty}");
  UniqueFd terminal(open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  ASSERT_NE(terminal.get(), -1) << tty;
  tmux.resize(columns, rows);
  // The terminal's size is set, and the client signalled, at once; the
  // signal then waits until the client takes it.
  ASSERT_TRUE(waitUntil(
      [&] {
        winsize size{};
        return ioctl(terminal.get(), TIOCGWINSZ, &size) == 0 && size.ws_col == columns;
      },
      kLongWait));
  ASSERT_TRUE(waitUntil([&] { return !hasPending(client, SIGWINCH); }, kLongWait));
}

TEST(TerminalEmulator, AResizeShowsThePromptAndTheLineOnce) {
  AnsweringPeer peer;
  Tmux tmux(clientCommand({"127.0.0.1", peer.portText()}), {"MOCK_MARKET_HISTFILE="}, 80, 24);
  ASSERT_TRUE(tmux.waitForScreen("Enter stock ID:"))
      << tmux.screen();  // trailing blanks are not shown
  auto client = static_cast<pid_t>(std::stol(tmux.display("#{pane_pid}")));
  // 16 and 62 columns: the prompt and the ID fill most of a row of 80.
  std::string id;
  for (int i = 0; id.size() < 62; ++i)
    id += static_cast<char>('A' + i % 26);
  tmux.type(id);
  ASSERT_TRUE(tmux.waitForScreen("Enter stock ID: " + id)) << tmux.screen();
  // Narrower: the line takes three rows, and is edited at both ends.
  ASSERT_NO_FATAL_FAILURE(resizeFor(tmux, client, 30, 24));
  tmux.press("Home");
  tmux.type("<");
  tmux.press("End");
  tmux.type(">");
  std::string line = "Enter stock ID: <" + id + ">";
  ASSERT_TRUE(
      waitUntil([&] { return tmux.screen(true).find(line) != std::string::npos; }, kLongWait))
      << tmux.screen();
  EXPECT_EQ(occurrences(tmux.screen(true), "Enter stock ID:"), 1u) << tmux.screen();
  // Wide again: the line fills a row exactly.
  ASSERT_NO_FATAL_FAILURE(resizeFor(tmux, client, 80, 24));
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForScreen("Enter stock ID:", 2)) << tmux.screen();
  // Rows joined where they wrapped: the line that fills its row exactly
  // makes the editor go on to the next row, which stays empty.
  std::string screen = tmux.screen(true);
  EXPECT_EQ(occurrences(screen, "Enter stock ID:"), 2u) << screen;
  // What follows the line starts on a row of its own, with no piece of
  // the line left beside it.
  EXPECT_TRUE(screen.ends_with(line + "\nSending '<" + id + ">'...\nWaiting for data...\n" +
                               std::to_string(id.size() + 2 + 5) + " bytes recieved:\n<" + id +
                               "> 1.00\nEnter stock ID:"))
      << screen;
  tmux.type("stop");
  tmux.press("Enter");
  EXPECT_EQ(tmux.finish(), 0) << tmux.screen();
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"<" + id + ">"});
}

TEST(TerminalEmulator, AnAnswerCannotTypeForTheUser) {
  // A terminal answers these queries on the client's input, where the next
  // prompt would take the answers as typed.
  AnsweringPeer peer([](const std::string& task) {
    return task == "IBM" ? "QUOTE\x1b[6n\x1b[c\x1b[5n" : task + " 1.00";
  });
  Tmux tmux(clientCommand({"127.0.0.1", peer.portText()}), {"MOCK_MARKET_HISTFILE="}, 80, 24);
  ASSERT_TRUE(tmux.waitForScreen("Enter stock ID:"))
      << tmux.screen();  // trailing blanks are not shown
  tmux.type("IBM");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForScreen("QUOTE^[[6n^[[c^[[5n")) << tmux.screen();
  ASSERT_TRUE(tmux.waitForScreen("Enter stock ID:", 2)) << tmux.screen();
  tmux.type("MSFT");
  tmux.press("Enter");
  ASSERT_TRUE(tmux.waitForScreen("Enter stock ID:", 3)) << tmux.screen();
  tmux.type("stop");
  tmux.press("Enter");
  EXPECT_EQ(tmux.finish(), 0) << tmux.screen();
  EXPECT_EQ(peer.tasks(), (std::vector<std::string>{"IBM", "MSFT"}));
}

}  // namespace
