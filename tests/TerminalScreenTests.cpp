// The client at a terminal, what its screen shows: the transcript, pasted
// lines, stops, a terminal that goes away, resizes on a terminal emulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>

#include <fstream>
#include <string>
#include <string_view>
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

// A paste is read as it came, in reads of up to 4 KiB, not a byte at a
// time: 2000 characters and Enter, written while the client is stopped,
// come in one read.
TEST(TerminalScreen, APasteIsTakenInOneRead) {
  if (underChecker())
    GTEST_SKIP() << "the reads are traced, which would trace the checker";
  TemporaryDirectory directory;
  std::string trace = directory.path() + "/trace";
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-e",
                         "trace=read", "-o", trace, "--"});
  ASSERT_TRUE(client.waitForScreen("\nEnter stock ID: ")) << client.screen();
  ASSERT_TRUE(client.waitForEditing());
  std::vector<pid_t> traced = childrenOf(client.pid());
  ASSERT_EQ(traced.size(), 1u);
  pid_t pid = traced.front();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(
      waitUntil([&] { return processState(pid) == 't' || processState(pid) == 'T'; }, kLongWait));
  std::string id(2000, 'a');
  client.type(id + "\r");
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  typeAtPrompt(client, 2, "stop\r");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{id});
  std::string reads = fileText(trace);
  EXPECT_NE(reads.find("read(0, \"aaaa"), std::string::npos) << reads;
  EXPECT_NE(reads.find(", 4096) = 2001\n"), std::string::npos) << reads;
}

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

// The same terminal going away at an empty prompt: that is the end of
// input, as Ctrl-D is, and the session ends as usual.
TEST(TerminalScreen, ATerminalThatGoesAwayAtAnEmptyPromptEndsTheSession) {
  SpareTerminal input;
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"sh", "-c", R"(exec "$@" < "$0")", input.path()});
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ")) << client.screen();
  ASSERT_TRUE(waitUntil([&] { return (input.modes().c_lflag & ICANON) == 0; }, kLongWait));
  input.close();
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_TRUE(outcome.out.ends_with("Enter stock ID: \r\nClosing connection...\r\n"))
      << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_TRUE(peer.tasks().empty());
}

// A terminal that is there but cannot be read: the client in a process
// group of the background that no shell looks after (orphaned), where a
// read of the terminal fails with EIO instead of stopping it. The reason
// comes before the transcript's "Reading failed.".
TEST(TerminalScreen, AReadThatFailsSaysWhy) {
  TemporaryDirectory directory;
  AnsweringPeer peer;
  // A shell with job control (its standard error the terminal, where it
  // looks for one) starts the client in a group of its own in the
  // background, and leaves at once; the client starts once it has gone,
  // its standard error the test's again. The script that leads the
  // terminal's session waits for it.
  constexpr const char* kOrphaned = R"script(
dir=$1
shift
bash -c 'set -m
         (while kill -0 $$ 2>/dev/null; do sleep 0.01; done; exec "$@" 2>&3 3>&-) &
         echo $! > "$0/client"' "$dir" "$@" 3>&2 2>/dev/tty
while kill -0 "$(cat "$dir/client")" 2>/dev/null; do sleep 0.01; done
)script";
  TerminalClient script({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"bash", "-c", kOrphaned, "script", directory.path()});
  // Once the client waits for the terminal, a line typed has it read
  // (the terminal stays in its own mode: the editor cannot set its own).
  pid_t client = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::ifstream file(directory.path() + "/client");
        return static_cast<bool>(file >> client) && currentSyscall(client) == SYS_poll;
      },
      kLongWait));
  script.type("IB\r");
  Outcome outcome = script.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.err, "mock-market: standard input: Input/output error\n");
  EXPECT_TRUE(outcome.out.ends_with("Reading failed.\r\nClosing connection...\r\n")) << outcome.out;
  EXPECT_TRUE(peer.tasks().empty());
}

// On a vt100 too the line is drawn anew after a resize, with no padding
// of the kind a terminal description adds for slow terminals ("$<3>").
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

// The editor needs no description of the terminal: what it writes every
// terminal since the VT100 does, so a type it has never heard of edits as
// any other.
TEST(TerminalScreen, AnUnknownTerminalTypeEditsAsAnyOther) {
  TypedSession session =
      typeSession({keys({"IB", kLeft, "X", kEnter})}, {"MOCK_MARKET_HISTFILE=", "TERM=nosuchterm"});
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "");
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

// Waits until the client in `tmux`'s window has its terminal in the
// editor's mode: keys typed before that are the terminal's to echo.
void waitForEditing(Tmux& tmux) {
  std::string tty = tmux.display("#{pane_tty}");
  UniqueFd terminal(open(tty.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  ASSERT_NE(terminal.get(), -1) << tty;
  ASSERT_TRUE(waitUntil(
      [&] {
        termios modes{};
        return tcgetattr(terminal.get(), &modes) == 0 && (modes.c_lflag & ICANON) == 0;
      },
      kLongWait));
}

// `count` times `text`.
std::string times(int count, std::string_view text) {
  std::string repeated;
  for (int i = 0; i < count; ++i)
    repeated += text;
  return repeated;
}

constexpr std::string_view kWide = "\xe3\x81\x82";   // あ, two columns
constexpr std::string_view kCombined = "e\xcc\x81";  // e and a combining acute
constexpr std::string_view kAltF =
    "\x1b"
    "f";  // a word to the right
constexpr std::string_view kCtrlRight = "\x1b[1;5C";

// A line taller than the window, moved in and typed at: in a window of
// `columns` by `rows`, `keys` are typed at the first prompt (with `history`
// in the history file), then Enter and "stop". The client must send
// `task` and end as usual, however small the window.
struct TallLineCase {
  std::string name;
  int columns;
  int rows;
  std::string keys;
  std::string task;
  std::string history = "";
};
PRINTS_ITS_NAME(TallLineCase);

class TallLine : public testing::TestWithParam<TallLineCase> {};

TEST_P(TallLine, IsEditedAndSent) {
  const TallLineCase& c = GetParam();
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  {
    std::ofstream out(file);
    out << c.history;
  }
  AnsweringPeer peer;
  Tmux tmux(clientCommand({"127.0.0.1", peer.portText()}), {"MOCK_MARKET_HISTFILE=" + file},
            c.columns, c.rows);
  ASSERT_NO_FATAL_FAILURE(waitForEditing(tmux));
  // The line and "stop" at once, as a paste: "stop" waits for its prompt.
  tmux.type(c.keys + "\rstop\r");
  EXPECT_EQ(tmux.finish(), 0) << tmux.screen();
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{c.task});
}

// The same keys in every window from 1x1 up to 9x5: each move there is,
// with wide and combining characters, and Tab, Up and Ctrl-R. (A window of
// one column is one of 80 to the editor, as it is to most programs; the
// line is long enough to be taller than that too.)
std::vector<TallLineCase> smallWindows() {
  std::string id =
      "ab" + times(3, kWide) + std::string(kCombined) + "cd ef" + std::string(500, 'g');
  std::string keys = id + "\x01\x05" + std::string(80, 'x') + "\x01" + std::string(kRight) +
                     std::string(kAltF) + "\x05" + "x" + "\x01" + std::string(kCtrlRight) +
                     std::string(kCtrlRight) + "\x06" + "\x05" + "y" + std::string(kUp) +
                     std::string(kUp) + "\x05" + "z" + "\x12" + "h" + "\x05" + "w" + "\x15" +
                     "IB\t" + "\x05" + "v";
  std::vector<TallLineCase> cases;
  for (int columns = 1; columns <= 9; columns += 2)
    for (int rows = 1; rows <= 5; rows += 2)
      cases.push_back(
          {.name = "Window" + std::to_string(columns) + "x" + std::to_string(rows),
           .columns = columns,
           .rows = rows,
           .keys = keys,
           .task = "IBM" + std::string(40, 'h') + "v",
           .history = "IBM" + std::string(40, 'h') + "\n" + std::string(50, 'h') + "\n"});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(SmallWindow, TallLine, testing::ValuesIn(smallWindows()), CaseName());

INSTANTIATE_TEST_SUITE_P(
    Terminal, TallLine,
    testing::Values(TallLineCase{.name = "CtrlEThenTypingIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = std::string(14, 'a') + "\x01\x05" + std::string(10, 'x'),
                                 .task = std::string(14, 'a') + std::string(10, 'x')},
                    TallLineCase{.name = "EndAfterAPasteIn80x24",
                                 .columns = 80,
                                 .rows = 24,
                                 .keys = std::string(1905, 'a') + std::string(kHome) +
                                         std::string(kEnd) + std::string(80, 'x'),
                                 .task = std::string(1905, 'a') + std::string(80, 'x')},
                    TallLineCase{.name = "CtrlEThenTypingIn6x21",
                                 .columns = 6,
                                 .rows = 21,
                                 .keys = std::string(140, 'a') + "\x01\x05" + std::string(10, 'x'),
                                 .task = std::string(140, 'a') + std::string(10, 'x')},
                    TallLineCase{.name = "AltFToTheEndIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = std::string(14, 'a') + "\x01" + std::string(kAltF) +
                                         std::string(10, 'x'),
                                 .task = std::string(14, 'a') + std::string(10, 'x')},
                    TallLineCase{.name = "CtrlRightToTheEndIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = std::string(14, 'a') + "\x01" + std::string(kCtrlRight) +
                                         std::string(10, 'x'),
                                 .task = std::string(14, 'a') + std::string(10, 'x')},
                    // Swapping the cursor and the mark twice moved to the end the same
                    // way; Ctrl-X now does nothing.
                    TallLineCase{
                        .name = "CtrlXCtrlXTwiceIn10x3",
                        .columns = 10,
                        .rows = 3,
                        .keys = std::string(14, 'a') + "\x18\x18\x18\x18" + std::string(10, 'x'),
                        .task = std::string(14, 'a') + std::string(10, 'x')},
                    TallLineCase{.name = "WideCharactersIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = times(8, kWide) + "\x01\x05" + std::string(10, 'x'),
                                 .task = times(8, kWide) + std::string(10, 'x')},
                    TallLineCase{.name = "CombiningCharactersIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = times(14, kCombined) + "\x01\x05" + std::string(10, 'x'),
                                 .task = times(14, kCombined) + std::string(10, 'x')},
                    TallLineCase{.name = "UpThenCtrlEIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = std::string(kUp) + "\x01\x05" + std::string(10, 'x'),
                                 .task = std::string(30, 'a') + std::string(10, 'x'),
                                 .history = std::string(30, 'a') + "\n"},
                    TallLineCase{.name = "TabThenCtrlAAndCtrlEIn10x3",
                                 .columns = 10,
                                 .rows = 3,
                                 .keys = "a\t\x01\x05" + std::string(10, 'x'),
                                 .task = std::string(30, 'a') + std::string(10, 'x'),
                                 .history = std::string(30, 'a') + "\n"}),
    CaseName());

// A window resized while a line taller than it is edited: narrower,
// taller, wider, with moves and typing at each size.
TEST(TerminalEmulator, ATallLineOutlivesResizes) {
  AnsweringPeer peer;
  Tmux tmux(clientCommand({"127.0.0.1", peer.portText()}), {"MOCK_MARKET_HISTFILE="}, 10, 3);
  ASSERT_NO_FATAL_FAILURE(waitForEditing(tmux));
  auto client = static_cast<pid_t>(std::stol(tmux.display("#{pane_pid}")));
  std::string typed;
  const std::pair<int, int> kSizes[] = {{6, 21}, {80, 24}, {1, 1}, {10, 3}, {7, 2}};
  for (const auto& [columns, rows] : kSizes) {
    std::string keys = std::string(20, 'a') + "\x01\x05" + "b";
    typed += std::string(20, 'a') + "b";
    tmux.type(keys);
    ASSERT_NO_FATAL_FAILURE(resizeFor(tmux, client, columns, rows));
    tmux.type(
        "\x01\x05"
        "c");
    typed += "c";
  }
  tmux.type("\rstop\r");
  EXPECT_EQ(tmux.finish(), 0) << tmux.screen();
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{typed});
}

}  // namespace
