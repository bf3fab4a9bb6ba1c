// The client at a terminal, its history: walked, searched and completed
// from, kept in a private file that outlives the session, shared by
// sessions at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// A history file that holds `lines`.
// The history file's lock, taken by the test's own open file, as another
// process would hold it, for as long as the descriptor lives.
UniqueFd holdLock(const std::string& file) {
  UniqueFd held(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_NE(held.get(), -1) << file;
  EXPECT_EQ(flock(held.get(), LOCK_EX), 0) << file;
  return held;
}

void writeIds(const std::string& path, const std::string& lines) {
  std::ofstream out(path);
  out << lines;
}

// The names in `directory`, sorted.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ------------------------------------------------------------------ history

TEST(TerminalHistory, UpRecallsThePreviousId) {
  TypedSession session = typeSession({"IBM\r", keys({kUp, kEnter})});
  EXPECT_EQ(session.tasks, (std::vector<std::string>{"IBM", "IBM"}));
  EXPECT_EQ(session.outcome.exitStatus, 0);
}

TEST(TerminalHistory, OutlivesTheSessionInAPrivateFile) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  std::vector<std::string> environment = {"MOCK_MARKET_HISTFILE=" + file};
  // Not stored: the empty line, the same ID twice in a row, and "stop".
  TypedSession first =
      typeSession({"AAPL\r", "\r", "IBM\r", "IBM\r", "MSFT\r", "stop\r"}, environment);
  EXPECT_EQ(first.tasks, (std::vector<std::string>{"AAPL", "IBM", "IBM", "MSFT"}));
  EXPECT_EQ(fileText(file), "AAPL\nIBM\nMSFT\n");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The next session walks it with Up, searches it with Ctrl-R, and
  // completes from it with Tab.
  TypedSession second =
      typeSession({keys({kUp, kUp, kEnter}), keys({"\x12", "AA", kEnter}), keys({"MS\t", kEnter})},
                  environment);
  EXPECT_EQ(second.tasks, (std::vector<std::string>{"IBM", "AAPL", "MSFT"}));
  expectNoEscape(second.tasks);
  EXPECT_EQ(fileText(file), "AAPL\nIBM\nMSFT\nIBM\nAAPL\nMSFT\n");
}

TEST(TerminalHistory, KeepsTheLastThousandIds) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  std::string many;
  for (int i = 0; i < 1500; ++i)
    many += "ID" + std::to_string(i) + "\n";
  {
    std::ofstream out(file);
    out << many;
  }
  // Up once: the newest. Up 1001 times: the oldest of the 1000, and no
  // further.
  std::string back;
  for (int i = 0; i < 1001; ++i)
    back += kUp;
  TypedSession session =
      typeSession({keys({kUp, kEnter}), keys({back, kEnter})}, {"MOCK_MARKET_HISTFILE=" + file});
  EXPECT_EQ(session.tasks, (std::vector<std::string>{"ID1499", "ID500"}));
  std::string kept = fileText(file);
  // ID1499 again is the same as the one before: not stored twice.
  EXPECT_EQ(occurrences(kept, "\n"), 1001u);
  EXPECT_EQ(kept.substr(0, 6), "ID500\n");
  EXPECT_TRUE(kept.ends_with("\nID1499\nID500\n"));
}

// Where the history goes without MOCK_MARKET_HISTFILE.
struct PlaceCase {
  const char* name;
  std::string stateHome;  // XDG_STATE_HOME's setting; %T is the test's directory
  std::string home;       // HOME's
  std::string file;       // where the history must be
};
PRINTS_ITS_NAME(PlaceCase);

class TerminalHistoryPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(TerminalHistoryPlace, IsTheStateDirectory) {
  const PlaceCase& c = GetParam();
  TemporaryDirectory directory;
  auto inDirectory = [&](std::string text) {
    if (size_t at = text.find("%T"); at != std::string::npos)
      text.replace(at, 2, directory.path());
    return text;
  };
  TypedSession session = typeSession(
      {"IBM\r"}, {"MOCK_MARKET_HISTFILE", inDirectory(c.stateHome), inDirectory(c.home)});
  EXPECT_EQ(session.outcome.err, "");
  std::string file = inDirectory(c.file);
  EXPECT_EQ(fileText(file), "IBM\n");
  struct stat info {};
  ASSERT_EQ(stat(file.substr(0, file.rfind('/')).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalHistoryPlace,
                         testing::Values(PlaceCase{.name = "StateHome",
                                                   .stateHome = "XDG_STATE_HOME=%T/state",
                                                   .home = "HOME=/nonexistent",
                                                   .file = "%T/state/mock-market/history"},
                                         PlaceCase{.name = "StateHomeUnset",
                                                   .stateHome = "XDG_STATE_HOME",
                                                   .home = "HOME=%T",
                                                   .file = "%T/.local/state/mock-market/history"},
                                         PlaceCase{.name = "StateHomeEmpty",
                                                   .stateHome = "XDG_STATE_HOME=",
                                                   .home = "HOME=%T",
                                                   .file = "%T/.local/state/mock-market/history"}),
                         CaseName());

// Two sessions at once on one file: the second one's start-up trims the
// file that the first one has open, and the first one's later IDs still
// reach the file, in the order they were typed.
TEST(TerminalHistory, TwoSessionsAtOnceLoseNoId) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  std::string thousand = linesOf(numberedIds("ID", 1, 1000));
  writeIds(file, thousand);
  std::vector<std::string> environment = {"MOCK_MARKET_HISTFILE=" + file};
  AnsweringPeer peerA, peerB;
  TerminalClient a({"127.0.0.1", peerA.portText()}, environment);
  typeAtPrompt(a, 1, "A-first\r");
  ASSERT_TRUE(a.waitForScreen("Enter stock ID: ", 2)) << a.screen();
  TerminalClient b({"127.0.0.1", peerB.portText()}, environment);
  // Each line is typed once the other session has taken the one before:
  // its next prompt is shown after the ID went to the file.
  typeAtPrompt(b, 1, "B-1\r");
  ASSERT_TRUE(b.waitForScreen("Enter stock ID: ", 2)) << b.screen();
  typeAtPrompt(a, 2, "A-2\r");
  ASSERT_TRUE(a.waitForScreen("Enter stock ID: ", 3)) << a.screen();
  typeAtPrompt(b, 2, "B-2\r");
  ASSERT_TRUE(b.waitForScreen("Enter stock ID: ", 3)) << b.screen();
  typeAtPrompt(a, 3, "A-3\r");
  typeAtPrompt(a, 4, "\x04");
  typeAtPrompt(b, 3, "\x04");
  Outcome outcomeA = a.finish(), outcomeB = b.finish();
  EXPECT_EQ(outcomeA.exitStatus, 0);
  EXPECT_EQ(outcomeB.exitStatus, 0);
  EXPECT_EQ(outcomeA.err, "");
  EXPECT_EQ(outcomeB.err, "");
  EXPECT_EQ(peerA.tasks(), (std::vector<std::string>{"A-first", "A-2", "A-3"}));
  EXPECT_EQ(peerB.tasks(), (std::vector<std::string>{"B-1", "B-2"}));
  EXPECT_EQ(fileText(file),
            thousand.substr(thousand.find('\n') + 1) + "A-first\nB-1\nA-2\nB-2\nA-3\n");
}

// A FIFO as the history file: not opened (opening one waits for a writer),
// named once, and the session has its own history.
TEST(TerminalHistory, AFifoIsNamedAndTheSessionGoesOn) {
  TemporaryDirectory directory;
  std::string fifo = directory.path() + "/history";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  TypedSession session =
      typeSession({"IBM\r", keys({kUp, kEnter})}, {"MOCK_MARKET_HISTFILE=" + fifo});
  EXPECT_EQ(session.tasks, (std::vector<std::string>{"IBM", "IBM"}));
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "mock-market: history file " + fifo + ": not a regular file\n");
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST(TerminalHistory, AFileThatCannotBeWrittenIsNamedOnceAndTheSessionGoesOn) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/missing/history";
  TypedSession session = typeSession({"IBM\r", "AAPL\r"}, {"MOCK_MARKET_HISTFILE=" + file});
  EXPECT_EQ(session.tasks, (std::vector<std::string>{"IBM", "AAPL"}));
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err,
            "mock-market: history file " + file + ": No such file or directory\n");
}

// A line on standard error longer than the client's buffer for one (a
// history file's name of 9000 bytes) is cut to the buffer, and still ends
// with its line end.
TEST(TerminalHistory, AReasonLongerThanALineIsCutToOne) {
  std::string path = "/" + std::string(9000, 'a');
  TypedSession session = typeSession({"IBM\r"}, {"MOCK_MARKET_HISTFILE=" + path});
  EXPECT_EQ(session.tasks, std::vector<std::string>{"IBM"});
  EXPECT_EQ(session.outcome.exitStatus, 0);
  const std::string& err = session.outcome.err;
  EXPECT_EQ(err.size(), 8192u);
  EXPECT_TRUE(err.starts_with("mock-market: history file /aaaa")) << err.substr(0, 80);
  EXPECT_TRUE(err.ends_with("a\n"));
  EXPECT_EQ(occurrences(err, "\n"), 1u);
}

// Another process holds the history file's lock throughout: the session
// prompts, sends and answers all the same, and says at its end that the
// ID it could not append is not saved.
TEST(TerminalHistory, ALockHeldElsewhereHoldsUpNoLine) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  {
    std::ofstream out(file);
    out << "OLD\n";
  }
  UniqueFd held = holdLock(file);
  TypedSession session =
      typeSession({"IBM\r", keys({kUp, kUp, kEnter})}, {"MOCK_MARKET_HISTFILE=" + file});
  EXPECT_EQ(session.tasks, (std::vector<std::string>{"IBM", "OLD"}));
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "mock-market: history file " + file +
                                     ": still locked by another process; 2 IDs not saved\n");
  EXPECT_EQ(fileText(file), "OLD\n");
}

// Standard error without the lines of a checker such as valgrind ("==PID==
// ..."): one that a signal ends reports what the client still held then,
// as memcheck does at any such end, which is no leak of the session's.
std::string withoutCheckersLines(const std::string& err) {
  if (!underChecker())
    return err;
  std::string kept;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 2, "==") != 0)
      kept += err.substr(at, end - at);
    at = end;
  }
  return kept;
}

// The lock held elsewhere while IDs are typed, and let go while the
// session sits at its prompt: the IDs reach the file without another line
// typed, so a session killed then loses none of them.
TEST(TerminalHistory, WhatWaitedReachesTheFileAtThePromptOnceTheLockIsFree) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  UniqueFd held = holdLock(file);
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE=" + file});
  typeAtPrompt(client, 1, "X1\r");
  typeAtPrompt(client, 2, "X2\r");
  typeAtPrompt(client, 3, "X3\r");
  ASSERT_TRUE(client.waitForScreen("\nEnter stock ID: ", 4)) << client.screen();
  held.reset();
  EXPECT_TRUE(waitUntil([&] { return fileText(file) == "OLD\nX1\nX2\nX3\n"; }, kShortWait))
      << fileText(file);
  ASSERT_EQ(kill(client.pid(), SIGKILL), 0);
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(withoutCheckersLines(outcome.err), "");
  EXPECT_EQ(fileText(file), "OLD\nX1\nX2\nX3\n");
}

// What the history file says when the lock is tried again at the prompt
// goes below the line being edited, which is drawn anew under it: here the
// history path has become a link of another user's meanwhile.
TEST(TerminalHistory, WhatARetrySaysGoesBelowTheLine) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs as root only: only root can give a link to another user";
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  UniqueFd held = holdLock(file);
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE=" + file});
  typeAtPrompt(client, 1, "IBM\r");
  typeAtPrompt(client, 2, "AB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB")) << client.screen();
  std::string planted = directory.path() + "/planted";
  ASSERT_EQ(symlink("elsewhere", planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 12345, 12345), 0);
  ASSERT_EQ(rename(planted.c_str(), file.c_str()), 0);
  // The line end goes out as the terminal's modes make it: "\r\n".
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB\r\n")) << client.screen();
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB", 2))
      << "not drawn anew: " << client.screen();
  client.type("C\r");
  typeAtPrompt(client, 3, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "mock-market: history file " + file +
                             ": a symbolic link of another user's; not followed\n");
  EXPECT_EQ(peer.tasks(), (std::vector<std::string>{"IBM", "ABC"}));
}

// What the history file says when Enter appends an ID comes right below
// the line sent, on the row the session goes on from, with no blank row
// before it: here the history path has become a link of another user's
// while the line was typed.
TEST(TerminalHistory, WhatEnterMakesTheFileSayFollowsTheLine) {
  if (geteuid() != 0)
    GTEST_SKIP() << "runs as root only: only root can give a link to another user";
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE=" + file},
                        {"sh", "-c", R"(exec "$@" 2>&1)", "sh"});
  typeAtPrompt(client, 1, "AB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB")) << client.screen();
  std::string planted = directory.path() + "/planted";
  ASSERT_EQ(symlink("elsewhere", planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 12345, 12345), 0);
  ASSERT_EQ(rename(planted.c_str(), file.c_str()), 0);
  client.type("C\r");
  typeAtPrompt(client, 2, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_NE(outcome.out.find("Enter stock ID: ABC\r\nmock-market: history file " + file +
                             ": a symbolic link of another user's; not followed\r\n"
                             "Sending 'ABC'..."),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"ABC"});
}

// A signal that ends the session gives what waits for the lock its last
// try first, and says what could not be saved: at the prompt, and while
// an answer is awaited.
struct EndWhileLockedCase {
  const char* name;
  int signal = SIGTERM;
  bool awaitingAnswer = false;  // sent while the second ID's answer is awaited, else at a prompt
  bool released = false;        // the lock is let go just before the signal
};
PRINTS_ITS_NAME(EndWhileLockedCase);

class EndWhileLocked : public testing::TestWithParam<EndWhileLockedCase> {};

TEST_P(EndWhileLocked, SavesOrCountsWhatWaits) {
  const EndWhileLockedCase& c = GetParam();
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  UniqueFd held = holdLock(file);
  Listener listener;
  TerminalClient client({"127.0.0.1", listener.portText()}, {"MOCK_MARKET_HISTFILE=" + file});
  Connection connection = listener.accept(kLongWait);
  ASSERT_TRUE(connection.valid()) << "no connection came in";
  typeAtPrompt(client, 1, "IBM\r");
  ASSERT_TRUE(connection.readExactly(3, kLongWait)) << "the task did not arrive";
  connection.send("IBM 1.00");
  typeAtPrompt(client, 2, c.awaitingAnswer ? "MSFT\r" : "");
  if (c.awaitingAnswer) {
    ASSERT_TRUE(connection.readExactly(4, kLongWait)) << "the task did not arrive";
    ASSERT_TRUE(client.waitForScreen("Waiting for data...\r\n", 2)) << client.screen();
  }
  if (c.released)
    held.reset();
  ASSERT_EQ(kill(client.pid(), c.signal), 0);
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, c.signal);
  std::string typed = c.awaitingAnswer ? "IBM\nMSFT\n" : "IBM\n";
  std::string err = withoutCheckersLines(outcome.err);
  if (c.released) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(fileText(file), "OLD\n" + typed);
  } else {
    EXPECT_EQ(err, "mock-market: history file " + file + ": still locked by another process; " +
                       (c.awaitingAnswer ? "2 IDs" : "1 ID") + " not saved\n");
    EXPECT_EQ(fileText(file), "OLD\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, EndWhileLocked,
    testing::Values(
        EndWhileLockedCase{.name = "SigtermAtThePrompt"},
        EndWhileLockedCase{.name = "SigtermWhileAnAnswerIsAwaited", .awaitingAnswer = true},
        EndWhileLockedCase{
            .name = "SighupWhileAnAnswerIsAwaited", .signal = SIGHUP, .awaitingAnswer = true},
        EndWhileLockedCase{.name = "SigtermWhileAnAnswerIsAwaitedOnceTheLockIsFree",
                           .awaitingAnswer = true,
                           .released = true}),
    CaseName());

// A signal that comes while the session waits for the lock just after
// Enter finds it holding the signal: the ID waits in memory, gets its last
// try, and is counted, rather than lost without a word.
TEST(TerminalHistory, ASignalInTheLockWaitAfterEnterCountsTheId) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  UniqueFd held = holdLock(file);
  Listener listener;
  TerminalClient client({"127.0.0.1", listener.portText()}, {"MOCK_MARKET_HISTFILE=" + file});
  Connection connection = listener.accept(kLongWait);
  ASSERT_TRUE(connection.valid()) << "no connection came in";
  typeAtPrompt(client, 1, "IBM\r");
  // Between two tries of the lock, the session sleeps.
  ASSERT_TRUE(waitUntil(
      [&] {
        long call = currentSyscall(client.pid());
        return call == SYS_clock_nanosleep || call == SYS_nanosleep;
      },
      kLongWait));
  ASSERT_EQ(kill(client.pid(), SIGTERM), 0);
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_EQ(
      withoutCheckersLines(outcome.err),
      "mock-market: history file " + file + ": still locked by another process; 1 ID not saved\n");
  EXPECT_EQ(fileText(file), "OLD\n");
}

// What the session says as a signal ends it, where standard error is the
// terminal too, starts a row of its own below the line being edited.
TEST(TerminalHistory, WhatTheEndSaysStartsARowOfItsOwn) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  UniqueFd held = holdLock(file);
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE=" + file},
                        {"sh", "-c", R"(exec "$@" 2>&1)", "sh"});
  typeAtPrompt(client, 1, "IBM\r");
  typeAtPrompt(client, 2, "AB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: AB")) << client.screen();
  ASSERT_EQ(kill(client.pid(), SIGTERM), 0);
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.signal, SIGTERM);
  EXPECT_NE(outcome.out.find("Enter stock ID: AB\r\nmock-market: history file " + file +
                             ": still locked by another process; 1 ID not saved\r\n"),
            std::string::npos)
      << outcome.out;
}

// Ctrl-C while the answer is written to a terminal whose output is stopped
// (Ctrl-S) acts at once, and the IDs that wait for the lock are saved
// first: the write is waited for in the session's loop, beside the signals.
TEST(TerminalHistory, CtrlCWhileTheOutputIsStoppedSavesWhatWaits) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  writeIds(file, "OLD\n");
  UniqueFd held = holdLock(file);
  Listener listener;
  TerminalClient client({"127.0.0.1", listener.portText()}, {"MOCK_MARKET_HISTFILE=" + file});
  Connection connection = listener.accept(kLongWait);
  ASSERT_TRUE(connection.valid()) << "no connection came in";
  typeAtPrompt(client, 1, "IBM\r");
  ASSERT_TRUE(connection.readExactly(3, kLongWait)) << "the task did not arrive";
  ASSERT_TRUE(client.waitForScreen("Waiting for data...\r\n")) << client.screen();
  client.type("\x13");  // Ctrl-S: the terminal holds what is written to it
  // The terminal takes the key before the answer comes.
  std::this_thread::sleep_for(milliseconds(100));
  std::string answer(10000, 'Q');
  connection.send(answer);
  // Taken, and not shown: the client waits to write it.
  ASSERT_TRUE(waitUntil([&] { return connection.otherEnd().unread == 0; }, kLongWait));
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_poll; }, kLongWait));
  EXPECT_EQ(client.screen().find("QQQQ"), std::string::npos) << "the output was not stopped";
  held.reset();  // the lock is free for the last try
  ASSERT_EQ(kill(client.pid(), SIGINT), 0);
  Outcome outcome = client.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, SIGINT);
  EXPECT_EQ(withoutCheckersLines(outcome.err), "");
  EXPECT_EQ(fileText(file), "OLD\nIBM\n");
}

// A trim killed at any point leaves nothing beside the file, and the file
// as it was: here killed in the trim's fsync(2), by the tracer.
TEST(TerminalHistory, ATrimKilledOnItsWayLeavesNothingBeside) {
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  std::string many = linesOf(numberedIds("ID", 1, 1500));
  writeIds(file, many);
  std::vector<std::string> environment = {"MOCK_MARKET_HISTFILE=" + file};
  {
    AnsweringPeer peer;
    // Its start-up trims the file, and the trim's fsync(2) kills it.
    TerminalClient client(
        {"127.0.0.1", peer.portText()}, environment,
        {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
         "trace=fsync", "-e", "inject=fsync:signal=SIGKILL", "--"});
    Outcome outcome = client.finish();
    EXPECT_EQ(outcome.signal, SIGKILL) << outcome.out;
  }
  EXPECT_EQ(fileText(file), many);
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"history"});
  // The next session's trim is whole.
  TypedSession session = typeSession({}, environment);
  EXPECT_EQ(session.outcome.err, "");
  EXPECT_EQ(fileText(file), many.substr(many.find("ID501\n")));
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"history"});
}

// Keys that work on the history: Tab's completion and Ctrl-R's search.
struct HistoryKeysCase {
  const char* name;
  std::string history;  // the history file's lines at the start
  std::string keys;     // typed at the first prompt, Enter included
  std::string task;     // what must reach the peer
  // Whether the terminal must hear the bell; nothing when either will do.
  std::optional<bool> bell;
  std::optional<std::string> fileAfter = std::nullopt;  // the history file at the end
};
PRINTS_ITS_NAME(HistoryKeysCase);

class HistoryKeys : public testing::TestWithParam<HistoryKeysCase> {};

TEST_P(HistoryKeys, ChangeWhatIsSent) {
  const HistoryKeysCase& c = GetParam();
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  {
    std::ofstream out(file);
    out << c.history;
  }
  TypedSession session = typeSession({c.keys}, {"MOCK_MARKET_HISTFILE=" + file});
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "");
  EXPECT_EQ(session.tasks, std::vector<std::string>{c.task});
  if (c.bell.has_value()) {
    EXPECT_EQ(session.outcome.out.find('\a') != std::string::npos, *c.bell)
        << (*c.bell ? "no bell rang" : "the bell rang") << ":\n"
        << session.outcome.out;
  }
  if (c.fileAfter.has_value()) {
    EXPECT_EQ(fileText(file), *c.fileAfter);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, HistoryKeys,
    testing::Values(HistoryKeysCase{.name = "TabCompletesTheOnlyMatch",
                                    .history = "AAPL\nMSFT\n",
                                    .keys = "MS\t\r",
                                    .task = "MSFT",
                                    .bell = false},
                    HistoryKeysCase{.name = "TabCompletesAsFarAsTheMatchesAgree",
                                    .history = "AAPL\nAAPX\n",
                                    .keys = "AA\t\r",
                                    .task = "AAP",
                                    .bell = false},
                    HistoryKeysCase{.name = "TabWhereTheMatchesPartRingsTheBell",
                                    .history = "AAPL\nAAPX\n",
                                    .keys = "AAP\t\r",
                                    .task = "AAP",
                                    .bell = true},
                    HistoryKeysCase{.name = "TabWithNoMatchRingsTheBell",
                                    .history = "AAPL\n",
                                    .keys = "X\t\r",
                                    .task = "X",
                                    .bell = true},
                    HistoryKeysCase{.name = "TabCompletesWholeCharacters",
                                    .history = "A\xc3\x84\nA\xc3\x96\n",
                                    .keys = "\t\r",
                                    .task = "A",
                                    .bell = false},
                    // Ctrl-G ends the search with the line and the cursor as they were
                    // before Ctrl-R, and what is typed next goes into that line.
                    HistoryKeysCase{.name = "CtrlGPutsBackTheLineBeforeTheSearch",
                                    .history = "B4\nC5\n",
                                    .keys = keys({kUp, kSearch, "B", kCancel, "X", kEnter}),
                                    .task = "C5X",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "CtrlGPutsBackTheCursor",
                                    .history = "B4\nC5\n",
                                    .keys = keys({kUp, kLeft, kSearch, "B", kCancel, "X", kEnter}),
                                    .task = "CX5",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "CtrlGAfterAFailedSearch",
                                    .history = "B4\nC5\n",
                                    .keys = keys({kUp, kSearch, "BX", kCancel, "X", kEnter}),
                                    .task = "C5X",
                                    .bell = std::nullopt},
                    HistoryKeysCase{
                        .name = "CtrlGAfterSearchingFurther",
                        .history = "B4\nC5\nB6\n",
                        .keys = keys({kUp, kLeft, kSearch, "B", kSearch, kCancel, "X", kEnter}),
                        .task = "BX6",
                        .bell = std::nullopt},
                    HistoryKeysCase{.name = "CtrlGOnAnEmptyLine",
                                    .history = "B4\n",
                                    .keys = keys({kSearch, "B", kCancel, "X", kEnter}),
                                    .task = "X",
                                    .bell = std::nullopt},
                    // And the history's place and the search: Up after Ctrl-G
                    // is the newest ID, and the next Ctrl-R starts afresh.
                    HistoryKeysCase{.name = "CtrlGPutsBackTheHistoryPlace",
                                    .history = "AAA\nBBB\nNEWEST\n",
                                    .keys = keys({kSearch, "A", kCancel, kUp, kEnter}),
                                    .task = "NEWEST",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "CtrlGAfterAFailedSearchPutsBackTheHistoryPlace",
                                    .history = "AAA\nBBB\nNEWEST\n",
                                    .keys = keys({kSearch, "AX", kCancel, kUp, kEnter}),
                                    .task = "NEWEST",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "ASearchAfterCtrlGStartsAfresh",
                                    .history = "QQ\nAAA\nQ\nNEWEST\n",
                                    .keys = keys({kSearch, "A", kCancel, kSearch, "Q", kEnter}),
                                    .task = "Q",
                                    .bell = std::nullopt},
                    // Ctrl-W in a search adds the word at the cursor to the
                    // pattern: at the start of the line with no pattern yet
                    // there is none, and the bell says so.
                    HistoryKeysCase{.name = "CtrlWAtTheStartOfASearchRingsTheBell",
                                    .history = "AB\n",
                                    .keys = keys({kSearch, "\x17", "A", kEnter}),
                                    .task = "AB",
                                    .bell = true},
                    // With the cursor inside a word, Ctrl-W in a search adds the
                    // rest of it to the pattern: "AB", then "C", which the line
                    // typed does not hold.
                    HistoryKeysCase{.name = "CtrlWInASearchAddsTheWordAtTheCursor",
                                    .history = "ABC\nXY\n",
                                    .keys = keys({"AB CD", kHome, kSearch, "\x17", "C", kEnter}),
                                    .task = "ABC",
                                    .bell = false},
                    // Ctrl-R again goes further back; Enter takes the match.
                    HistoryKeysCase{.name = "CtrlRAgainGoesFurtherBack",
                                    .history = "IBM1\nXX\nIBM2\n",
                                    .keys = keys({kSearch, "IB", kSearch, kEnter}),
                                    .task = "IBM1",
                                    .bell = false},
                    HistoryKeysCase{.name = "BackspaceInASearchTakesBackTheLastCharacter",
                                    .history = "IBM\nIXX\n",
                                    .keys = keys({kSearch, "IB", kBackspace, kEnter}),
                                    .task = "IXX",
                                    .bell = false},
                    // Any other key takes the match as the line, and acts on it.
                    HistoryKeysCase{.name = "AnEndAfterASearchEditsTheMatch",
                                    .history = "IBM\n",
                                    .keys = keys({kSearch, "BM", kEnd, "X", kEnter}),
                                    .task = "IBMX",
                                    .bell = false},
                    // Lines that are no text of the session's encoding (Latin-1, a
                    // character cut short) are left out; the rest stays within reach.
                    HistoryKeysCase{.name = "UpStepsOverALatin1Line",
                                    .history = "ONE\nK\xc4SE\nNEWEST\n",
                                    .keys = keys({kUp, kUp, kEnter}),
                                    .task = "ONE",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "UpStepsOverACutCharacter",
                                    .history = "ONE\n\xc3\x84\xc3\x96\xc3\n",
                                    .keys = keys({kUp, kEnter}),
                                    .task = "ONE",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "CtrlRSearchesPastALatin1Line",
                                    .history = "ONE\nK\xc4SE\nNEWEST\n",
                                    .keys = keys({kSearch, "O", kEnter}),
                                    .task = "ONE",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "TabCompletesPastALatin1Line",
                                    .history = "MSFT\nM\xc4X\n",
                                    .keys = "M\t\r",
                                    .task = "MSFT",
                                    .bell = false},
                    // A line that holds what is no character (U+4000000 in
                    // the 6-byte form of the first UTF-8, a value above
                    // U+10FFFF) is kept in the file and left out of the
                    // session: recalled, it would make the editor fail.
                    HistoryKeysCase{.name = "UpStepsOverASixByteForm",
                                    .history = "ONE\n\xfc\x84\x80\x80\x80\x80\n",
                                    .keys = keys({kUp, kEnter}),
                                    .task = "ONE",
                                    .bell = std::nullopt,
                                    // As for any line that is no text: ONE
                                    // is still the last ID, so not added again.
                                    .fileAfter = "ONE\n\xfc\x84\x80\x80\x80\x80\n"},
                    HistoryKeysCase{.name = "CtrlRSearchesPastASixByteForm",
                                    .history = "ONE\nO\xfc\x84\x80\x80\x80\x80\n",
                                    .keys = keys({kSearch, "O", kEnter}),
                                    .task = "ONE",
                                    .bell = std::nullopt},
                    HistoryKeysCase{.name = "TabCompletesPastAValueAboveU10FFFF",
                                    .history = "MSFT\nM\xf4\x90\x80\x80\n",
                                    .keys = "M\t\r",
                                    .task = "MSFT",
                                    .bell = false},
                    // Ctrl-V Ctrl-M puts a line feed in the line (the terminal turns
                    // the carriage return into one): sent whole, and not recorded,
                    // which would part it into two IDs.
                    HistoryKeysCase{.name = "ALineFeedInAnIdIsSentWholeAndNotRecorded",
                                    .history = "AB\n",
                                    .keys = keys({"EF\x16\x0dGH", kEnter}),
                                    .task = "EF\nGH",
                                    .bell = std::nullopt,
                                    .fileAfter = "AB\n"}),
    CaseName());

}  // namespace
