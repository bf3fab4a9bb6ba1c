// The client at a terminal, signals and the terminal's modes: a signal
// reaches the client alone, and however the session ends the terminal is
// left in the mode it was found in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// ------------------------------------------------------------- signals

// A script that a terminal runs without job control, as its session's
// leader: it starts a helper, then the client, and goes on after it.
// Everything runs in the one process group, so a signal that the client
// passed on to its group would hit the script and the helper too. The
// script writes the pids of the client (just before it becomes the client)
// and of itself into the directory named by its first argument. Where
// IGNORED_SIGNAL names a signal, the script ignores it, and so the client
// starts with it ignored, as under `trap '' INT` or nohup.
constexpr const char* kScript = R"(
ulimit -c 0
[ -z "$IGNORED_SIGNAL" ] || trap '' "$IGNORED_SIGNAL"
dir=$1
shift
echo $$ > "$dir/script"
sleep 60 &
helper=$!
bash -c 'echo $$ > "$0/client"; exec "$@"' "$dir" "$@"
status=$?
kill -0 "$helper" 2>/dev/null && echo "the helper lives"
kill "$helper"
echo "the client ended with $status"
echo "the script goes on"
)";

// The pid written to `path`, once it is there.
pid_t pidIn(const std::string& path) {
  pid_t pid = 0;
  waitUntil(
      [&] {
        std::ifstream file(path);
        return static_cast<bool>(file >> pid);
      },
      kLongWait);
  return pid;
}

struct ScriptSignalCase {
  std::string name;
  int signal;
  bool ends;  // the client is ended by it; otherwise it goes on editing
  // The script, and so the client, starts with it ignored.
  bool ignoredAtStart = false;
  // Why the case cannot run under a checker such as valgrind, if it cannot.
  const char* notUnderChecker = nullptr;
};
PRINTS_ITS_NAME(ScriptSignalCase);

class SignalInAScript : public testing::TestWithParam<ScriptSignalCase> {};

TEST_P(SignalInAScript, ReachesTheClientAlone) {
  const ScriptSignalCase& c = GetParam();
  if (c.notUnderChecker != nullptr && underChecker())
    GTEST_SKIP() << c.notUnderChecker;
  TemporaryDirectory directory;
  AnsweringPeer peer;
  termios found = modesFound();
  TerminalClient script(
      {"127.0.0.1", peer.portText()},
      {"MOCK_MARKET_HISTFILE=",
       "IGNORED_SIGNAL=" + (c.ignoredAtStart ? std::to_string(c.signal) : std::string())},
      {"bash", "-c", kScript, "script", directory.path()});
  pid_t client = pidIn(directory.path() + "/client");
  ASSERT_GT(client, 0);
  typeAtPrompt(script, 1, "IB");
  ASSERT_TRUE(script.waitForScreen("Enter stock ID: IB")) << script.screen();
  ASSERT_EQ(kill(client, c.signal), 0);
  if (!c.ends) {
    // The line goes on as it was typed. (The signal is to come while the
    // client waits for the next key: a line lost to it was lost there.)
    std::this_thread::sleep_for(milliseconds(200));
    script.type("M\r");
    typeAtPrompt(script, 2, "stop\r");
  }
  Outcome outcome = script.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0) << "the script did not end as it should";
  int status = c.ends ? 128 + c.signal : 0;
  EXPECT_NE(outcome.out.find("the client ended with " + std::to_string(status)), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("the helper lives"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("the script goes on"), std::string::npos) << outcome.out;
  EXPECT_TRUE(sameModes(script.modes(), found)) << "the terminal was left in another mode";
  EXPECT_EQ(peer.tasks(), c.ends ? std::vector<std::string>{} : std::vector<std::string>{"IBM"});
}

constexpr const char* kValgrindKeepsIt =
    "valgrind keeps this signal for itself: sent to a program that it runs, it never reaches "
    "the program, whatever the program does with it";

// Each signal the client may get while a line is edited.
std::vector<ScriptSignalCase> scriptSignals() {
  return {
      // Every signal that ends a process by its default action and that
      // the client can hold back (not SIGKILL; not those a fault raises,
      // such as SIGSEGV) ends it so, with the terminal given back.
      {.name = "Sigint", .signal = SIGINT, .ends = true},
      {.name = "Sigterm", .signal = SIGTERM, .ends = true},
      {.name = "Sighup", .signal = SIGHUP, .ends = true},
      {.name = "Sigquit", .signal = SIGQUIT, .ends = true},
      {.name = "Sigalrm", .signal = SIGALRM, .ends = true},
      {.name = "Sigusr1", .signal = SIGUSR1, .ends = true},
      {.name = "Sigusr2", .signal = SIGUSR2, .ends = true},
      {.name = "Sigpipe", .signal = SIGPIPE, .ends = true},
      {.name = "Sigabrt", .signal = SIGABRT, .ends = true},
      {.name = "Sigpoll", .signal = SIGPOLL, .ends = true},
      {.name = "Sigprof", .signal = SIGPROF, .ends = true},
      {.name = "Sigvtalrm", .signal = SIGVTALRM, .ends = true},
      {.name = "Sigxcpu", .signal = SIGXCPU, .ends = true},
      {.name = "Sigxfsz", .signal = SIGXFSZ, .ends = true},
      {.name = "Sigpwr", .signal = SIGPWR, .ends = true},
      {.name = "Sigstkflt", .signal = SIGSTKFLT, .ends = true, .notUnderChecker = kValgrindKeepsIt},
      // The real-time signals, numbered when the program runs.
      {.name = "Sigrtmin", .signal = SIGRTMIN, .ends = true},
      {.name = "SigrtminPlus1", .signal = SIGRTMIN + 1, .ends = true},
      {.name = "Sigrtmax", .signal = SIGRTMAX, .ends = true, .notUnderChecker = kValgrindKeepsIt},
      {.name = "Sigwinch", .signal = SIGWINCH, .ends = false},
      {.name = "Sigcont", .signal = SIGCONT, .ends = false},
      // The script's group is orphaned (it leads the session), so nothing
      // could continue the client: it is not stopped, and goes on.
      {.name = "SigtstpWhereNothingWouldContinueIt", .signal = SIGTSTP, .ends = false},
      // One ignored when the client started stays ignored while a line is
      // edited: `trap '' INT` in the calling shell, nohup's SIGHUP.
      {.name = "IgnoredSigint", .signal = SIGINT, .ends = false, .ignoredAtStart = true},
      {.name = "IgnoredSighup", .signal = SIGHUP, .ends = false, .ignoredAtStart = true},
      {.name = "IgnoredSigusr1", .signal = SIGUSR1, .ends = false, .ignoredAtStart = true},
  };
}
INSTANTIATE_TEST_SUITE_P(Terminal, SignalInAScript, testing::ValuesIn(scriptSignals()), CaseName());

// The same script as a job of a shell with job control, which could
// continue it: SIGTSTP stops the client alone, and SIGCONT continues it with
// the prompt and the line redrawn.
TEST(TerminalSignals, SigtstpStopsTheClientAlone) {
  if (underChecker())
    GTEST_SKIP() << "valgrind does not carry out a stop that the program raises itself, which "
                    "is how the client stops on Ctrl-Z or SIGTSTP";
  TemporaryDirectory directory;
  AnsweringPeer peer;
  termios found = modesFound();
  TerminalClient shell({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                       {JOB_SHELL_BINARY, "bash", "-c", kScript, "script", directory.path()});
  pid_t client = pidIn(directory.path() + "/client");
  pid_t script = pidIn(directory.path() + "/script");
  ASSERT_GT(client, 0);
  ASSERT_GT(script, 0);
  typeAtPrompt(shell, 1, "IB");
  ASSERT_TRUE(shell.waitForScreen("Enter stock ID: IB")) << shell.screen();
  ASSERT_EQ(kill(client, SIGTSTP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(client) == 'T'; }, kLongWait))
      << "the client was not stopped";
  EXPECT_NE(processState(script), 'T') << "the script was stopped too";
  EXPECT_TRUE(sameModes(shell.modes(), found)) << "stopped, the client left the terminal changed";
  ASSERT_EQ(kill(client, SIGCONT), 0);
  ASSERT_TRUE(shell.waitForScreen("Enter stock ID: IB", 2)) << shell.screen();
  ASSERT_TRUE(shell.waitForEditing());
  shell.type("M\r");
  typeAtPrompt(shell, 2, "stop\r");
  Outcome outcome = shell.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_NE(outcome.out.find("the client ended with 0"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("the helper lives"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("[stopped]"), std::string::npos) << "the whole job was stopped";
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
}

// A stop that the client cannot act on (SIGSTOP) leaves the terminal in
// the editor's mode, and a shell then puts its own modes back, as bash does
// when its job in the foreground stops. Continued, the client puts the
// editor's mode back, and the keys that need it work again on the line:
// Ctrl-R, which a terminal in its usual mode takes for itself (to reprint
// the line), as it takes Backspace and Ctrl-U.
TEST(TerminalSignals, ContinuedAfterAStopItCouldNotActOnItEditsAgain) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  {
    std::ofstream out(file);
    out << "AAPL\nMSFT\n";
  }
  termios found = modesFound();
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE=" + file});
  typeAtPrompt(client, 1, "IB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB")) << client.screen();
  ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(client.pid()) == 'T'; }, kLongWait));
  {
    std::string terminalPath = "/proc/" + std::to_string(client.pid()) + "/fd/0";
    UniqueFd terminal(open(terminalPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_NE(terminal.get(), -1) << terminalPath << ": " << strerror(errno);
    ASSERT_EQ(tcsetattr(terminal.get(), TCSANOW, &found), 0) << strerror(errno);
  }
  ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
  ASSERT_TRUE(client.waitForEditing()) << "continued, the client left the terminal in its own mode";
  client.type(keys({kSearch, "AA", kEnter}));
  typeAtPrompt(client, 2, "stop\r");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"AAPL"});
  EXPECT_TRUE(sameModes(client.modes(), found)) << "the terminal was left in another mode";
}

// Outside a line's editing the signals act as they do on any program: the
// signal mask the client started with is given back after each line, and
// Ctrl-C while an answer is awaited ends the client at once.
TEST(TerminalSignals, CtrlCWhileAnAnswerIsAwaitedEndsTheClientAtOnce) {
  Listener listener;
  termios found = modesFound();
  TerminalClient client({"127.0.0.1", listener.portText()}, {"MOCK_MARKET_HISTFILE="});
  Connection connection = listener.accept(kLongWait);
  ASSERT_TRUE(connection.valid()) << "no connection came in";
  typeAtPrompt(client, 1, "IBM\r");
  ASSERT_TRUE(connection.readExactly(3, kLongWait)) << "the task did not arrive";
  ASSERT_TRUE(client.waitForScreen("Waiting for data...\r\n")) << client.screen();
  client.type("\x03");
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut) << "Ctrl-C did not end the client";
  EXPECT_EQ(outcome.signal, SIGINT);
  EXPECT_TRUE(sameModes(client.modes(), found)) << "the terminal was left in another mode";
}

// ------------------------------------------------------- terminal modes

struct EndCase {
  const char* name;
  // Ends the session, which waits for a line at its second prompt.
  void (*end)(TerminalClient&);
  int status;  // the exit status, or the signal when `signal`
  bool signal;
};
PRINTS_ITS_NAME(EndCase);

class TerminalModes : public testing::TestWithParam<EndCase> {};

TEST_P(TerminalModes, AreLeftAsTheyWereFound) {
  const EndCase& c = GetParam();
  AnsweringPeer peer;
  termios found = modesFound();
  // No core file of a fault's signal is left behind.
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"sh", "-c", R"(ulimit -c 0; exec "$@")", "sh"});
  typeAtPrompt(client, 1, "IBM\r");
  typeAtPrompt(client, 2, "AB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB"));
  // The editor has the terminal in a mode of its own while it reads, or
  // this test could not tell a restored terminal from an untouched one.
  ASSERT_FALSE(sameModes(client.modes(), found));
  c.end(client);
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  if (c.signal) {
    EXPECT_EQ(outcome.signal, c.status);
  } else {
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitStatus, c.status);
  }
  EXPECT_TRUE(sameModes(client.modes(), found)) << "the terminal was left in another mode";
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, TerminalModes,
    testing::Values(EndCase{.name = "Stop",
                            .end = [](TerminalClient& c) { c.type("\x15stop\r"); },
                            .status = 0,
                            .signal = false},
                    EndCase{.name = "CtrlD",
                            .end = [](TerminalClient& c) { c.type("\x15\x04"); },
                            .status = 0,
                            .signal = false},
                    EndCase{.name = "ServerLeaves",
                            .end =
                                [](TerminalClient& c) {
                                  c.type(
                                      "\x15"
                                      "BYE\r");
                                },
                            .status = 1,
                            .signal = false},
                    EndCase{.name = "CtrlC",
                            .end = [](TerminalClient& c) { c.type("\x03"); },
                            .status = SIGINT,
                            .signal = true},
                    EndCase{.name = "Sigterm",
                            .end = [](TerminalClient& c) { kill(c.pid(), SIGTERM); },
                            .status = SIGTERM,
                            .signal = true},
                    EndCase{.name = "Sighup",
                            .end = [](TerminalClient& c) { kill(c.pid(), SIGHUP); },
                            .status = SIGHUP,
                            .signal = true},
                    // A fault's signal, sent: its default action, the terminal given
                    // back first.
                    EndCase{.name = "Sigsegv",
                            .end = [](TerminalClient& c) { kill(c.pid(), SIGSEGV); },
                            .status = SIGSEGV,
                            .signal = true},
                    EndCase{.name = "Sigbus",
                            .end = [](TerminalClient& c) { kill(c.pid(), SIGBUS); },
                            .status = SIGBUS,
                            .signal = true},
                    EndCase{.name = "Sigfpe",
                            .end = [](TerminalClient& c) { kill(c.pid(), SIGFPE); },
                            .status = SIGFPE,
                            .signal = true},
                    EndCase{.name = "Sigill",
                            .end = [](TerminalClient& c) { kill(c.pid(), SIGILL); },
                            .status = SIGILL,
                            .signal = true}),
    CaseName());

// abort(3), which lets SIGABRT through however it is held (a failed check
// in the C library's allocator calls it): the terminal is given back all
// the same, and the client ends by SIGABRT.
TEST(TerminalModes, AreGivenBackWhenTheClientAborts) {
  if (underChecker())
    GTEST_SKIP() << "the checker runs the client itself, and would take the library for its own";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP()
      << "the sanitizer's runtime must come first of the libraries, before a preloaded one";
#endif
  AnsweringPeer peer;
  termios found = modesFound();
  TerminalClient client({"127.0.0.1", peer.portText()},
                        {"MOCK_MARKET_HISTFILE=", "LD_PRELOAD=" ABORT_ON_KEY_LIBRARY},
                        {"sh", "-c", R"(ulimit -c 0; exec "$@")", "sh"});
  typeAtPrompt(client, 1, "AB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB")) << client.screen();
  ASSERT_FALSE(sameModes(client.modes(), found));
  client.type("!");
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGABRT);
  EXPECT_TRUE(sameModes(client.modes(), found)) << "the terminal was left in the editor's mode";
}

// Modes that another program set while an answer was awaited, kept by the
// shell across a stop and a continue, are the ones a later fault gives
// back.
TEST(TerminalModes, SetWhileAnAnswerWasAwaitedAreThoseAFaultGivesBack) {
  if (underChecker())
    GTEST_SKIP() << "valgrind does not carry out a stop that the program raises itself";
  Listener listener;
  TerminalClient client({"127.0.0.1", listener.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {"sh", "-c", R"(ulimit -c 0; exec "$0" "$@")", JOB_SHELL_BINARY});
  Connection connection = listener.accept(kLongWait);
  ASSERT_TRUE(connection.valid()) << "no connection came in";
  typeAtPrompt(client, 1, "IBM\r");
  ASSERT_TRUE(connection.readExactly(3, kLongWait)) << "the task did not arrive";
  ASSERT_TRUE(client.waitForScreen("Waiting for data...\r\n")) << client.screen();
  termios changed = client.modes();
  changed.c_lflag ^= ECHOCTL;
  changed.c_cc[VERASE] = '\b';
  client.setModes(changed);
  client.type("\x1a");  // Ctrl-Z, which the terminal makes SIGTSTP
  ASSERT_TRUE(client.waitForScreen("[stopped]")) << client.screen();
  // Continued by the shell: the answer, and a line at the next prompt.
  connection.send("IBM 1.00");
  typeAtPrompt(client, 2, "AB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB")) << client.screen();
  ASSERT_FALSE(sameModes(client.modes(), changed));
  std::vector<pid_t> job = childrenOf(client.pid());  // the shell's one child
  ASSERT_EQ(job.size(), 1u);
  ASSERT_EQ(kill(job[0], SIGSEGV), 0);
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 128 + SIGSEGV);
  EXPECT_TRUE(sameModes(client.modes(), changed)) << "not the modes set while it waited";
}

// A task that the server does not take waits for room in the socket
// beside the signals: Ctrl-C ends the client at once, and the terminal is
// left as it was found.
TEST(TerminalSignals, CtrlCWhileATaskWaitsForRoomEndsTheClient) {
  if (underChecker())
    GTEST_SKIP() << "a task larger than the socket's buffers, typed, takes minutes under the "
                    "checker";
  Listener listener;
  termios found = modesFound();
  TerminalClient client({"127.0.0.1", listener.portText()}, {"MOCK_MARKET_HISTFILE="});
  Connection connection = listener.accept(kLongWait);  // and never read
  ASSERT_TRUE(connection.valid()) << "no connection came in";
  // Far more than the socket's buffers on both sides take.
  std::string task(24 << 20, 'A');
  typeAtPrompt(client, 1, task + "\r");
  // The task has begun to arrive, and the client waits: for room in the
  // socket, since the peer holds what came unread.
  ASSERT_TRUE(waitUntil(
      [&] {
        int unread = 0;
        return ioctl(connection.fd(), FIONREAD, &unread) == 0 && unread > 0 &&
               currentSyscall(client.pid()) == SYS_poll;
      },
      kLongWait * 2));
  client.type("\x03");
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGINT);
  EXPECT_TRUE(sameModes(client.modes(), found));
}

}  // namespace
