// The client at a terminal: the real binary on a pseudo-terminal of the
// test's own, against a peer on loopback. The keys typed must change what
// reaches the peer as a person expects, no escape byte may ever reach it,
// the history must outlive the session, and however the session ends the
// terminal must be left in the mode it was found in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

constexpr std::string_view kEnter = "\r";
constexpr std::string_view kLeft = "\x1b[D";
constexpr std::string_view kRight = "\x1b[C";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kHome = "\x1b[H";
constexpr std::string_view kEnd = "\x1b[F";
constexpr std::string_view kDelete = "\x1b[3~";
constexpr std::string_view kBackspace = "\x7f";

constexpr char control(char key) {
  return static_cast<char>(key & 0x1f);
}

// Answers every task at once with "<task> 1.00", and keeps every byte it
// received, until the client closes the connection.
class AnsweringPeer {
 public:
  AnsweringPeer()
      : thread_([this] {
          Connection connection = listener_.accept(kLongWait);
          if (!connection.valid())
            return;
          size_t answered = 0;
          Deadline deadline(kLongWait);
          while (!deadline.passed()) {
            // The client is lockstep: whatever has arrived is one task.
            if (!connection.readExactly(1, milliseconds(deadline.remainingMs())))
              break;
            connection.readUntilQuiet(milliseconds(20), kShortWait);
            std::string task = connection.received().substr(answered);
            answered = connection.received().size();
            {
              std::lock_guard<std::mutex> lock(mutex_);
              tasks_.push_back(task);
            }
            if (task == "BYE") {
              connection.close();
              break;
            }
            connection.send(task + " 1.00");
          }
          std::lock_guard<std::mutex> lock(mutex_);
          received_ = connection.received();
        }) {}
  ~AnsweringPeer() {
    if (thread_.joinable())
      thread_.join();
  }
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  std::string portText() const { return listener_.portText(); }
  // Everything received, once the client has gone.
  std::string received() {
    if (thread_.joinable())
      thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<std::string> tasks() {
    received();
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_;
  }

 private:
  Listener listener_;
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> tasks_;
  std::thread thread_;
};

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Types `keys` once the terminal has shown its `count`th prompt and the
// editor has the terminal: what is typed before that, the terminal echoes.
void typeAtPrompt(TerminalClient& client, size_t count, std::string_view keys) {
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: ", count)) << client.screen();
  ASSERT_TRUE(client.waitForEditing());
  client.type(keys);
}

// Runs a session that types each of `lines` (keys, with their Enter) at a
// prompt, then Ctrl-D, unless the last line was "stop"; returns the tasks
// the peer received.
struct TypedSession {
  std::vector<std::string> tasks;
  Outcome outcome;
};
TypedSession typeSession(const std::vector<std::string>& lines,
                         const std::vector<std::string>& environment = {"MOCK_MARKET_HISTFILE="}) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, environment);
  size_t prompts = 0;
  for (const std::string& keys : lines)
    typeAtPrompt(client, ++prompts, keys);
  if (lines.empty() || lines.back() != "stop\r")
    typeAtPrompt(client, ++prompts, std::string(1, control('D')));
  TypedSession session;
  session.outcome = client.finish();
  session.tasks = peer.tasks();
  return session;
}

void expectNoEscape(const std::vector<std::string>& tasks) {
  for (const std::string& task : tasks)
    EXPECT_EQ(task.find('\x1b'), std::string::npos) << "an escape byte reached the peer: " << task;
}

// ------------------------------------------------------------------ editing

struct EditCase {
  const char* name;
  std::string keys;  // typed at the first prompt, Enter included
  std::string task;  // what must reach the peer
};
void PrintTo(const EditCase& c, std::ostream* os) {
  *os << c.name;
}

class Editing : public testing::TestWithParam<EditCase> {};

TEST_P(Editing, KeysChangeWhatIsSent) {
  TypedSession session = typeSession({GetParam().keys});
  EXPECT_FALSE(session.outcome.timedOut);
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "");
  EXPECT_EQ(session.tasks, std::vector<std::string>{GetParam().task});
  expectNoEscape(session.tasks);
  EXPECT_NE(session.outcome.out.find("Sending '" + GetParam().task + "'..."), std::string::npos)
      << session.outcome.out;
}

std::string keys(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts)
    text += part;
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, Editing,
    testing::Values(
        EditCase{"LeftThenEnd", keys({"IB", kLeft, "X", kEnd, "M", kEnter}), "IXBM"},
        EditCase{"HomeAndRight", keys({"BM", kHome, "I", kRight, kRight, "!", kEnter}), "IBM!"},
        EditCase{"CtrlAAndCtrlE", keys({"BM", "\x01", "I", "\x05", "X", kEnter}), "IBMX"},
        EditCase{"Backspace", keys({"IBXM", kLeft, kBackspace, kEnter}), "IBM"},
        EditCase{"Delete", keys({"IXBM", kHome, kRight, kDelete, kEnter}), "IBM"},
        EditCase{"CtrlDDeletesUnderTheCursor", keys({"IXBM", kHome, kRight, "\x04", kEnter}),
                 "IBM"},
        EditCase{"CtrlW", keys({"FOO BAR", "\x17", "IBM", kEnter}), "FOO IBM"},
        EditCase{"CtrlU", keys({"JUNK", "\x15", "IBM", kEnter}), "IBM"},
        EditCase{"CtrlK", keys({"IBMJUNK", kLeft, kLeft, kLeft, kLeft, "\x0b", kEnter}), "IBM"},
        EditCase{"TabInsertsNothing", keys({"IB\tM", kEnter}), "IBM"},
        EditCase{
            "OtherKeysInsertNothing",
            keys({"I", "\x1bOP", "B", "\x1b[5~", "\x1b[2~", "M", "\x1b[1;5C", "\x1b[15~", kEnter}),
            "IBM"},
        EditCase{"Utf8EditsAsCharacters", keys({"\xc3\x89T", kLeft, kLeft, "X", kEnter}),
                 "X\xc3\x89T"}),
    CaseName());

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
void PrintTo(const PlaceCase& c, std::ostream* os) {
  *os << c.name;
}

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
                         testing::Values(PlaceCase{"StateHome", "XDG_STATE_HOME=%T/state",
                                                   "HOME=/nonexistent",
                                                   "%T/state/mock-market/history"},
                                         PlaceCase{"StateHomeUnset", "XDG_STATE_HOME", "HOME=%T",
                                                   "%T/.local/state/mock-market/history"},
                                         PlaceCase{"StateHomeEmpty", "XDG_STATE_HOME=", "HOME=%T",
                                                   "%T/.local/state/mock-market/history"}),
                         CaseName());

// Two sessions at once on one file: the second one's start-up trims the
// file that the first one has open, and the first one's later IDs still
// reach the file, in the order they were typed.
TEST(TerminalHistory, TwoSessionsAtOnceLoseNoId) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  std::string thousand;
  for (int i = 1; i <= 1000; ++i)
    thousand += "ID" + std::to_string(i) + "\n";
  {
    std::ofstream out(file);
    out << thousand;
  }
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

// ------------------------------------------------------------------ screen

TEST(TerminalScreen, ShowsTheSameTranscriptAsEver) {
  TypedSession session = typeSession({"IBM\r"});
  // The terminal's own line ends are CR LF; the text is the client's.
  EXPECT_EQ(session.outcome.out,
            "Connecting to Quarnel...\r\nConnected.\r\nEnter stock ID: IBM\r\n"
            "Sending 'IBM'...\r\nWaiting for data...\r\n8 bytes recieved:\r\nIBM 1.00\r\n"
            "Enter stock ID: Closing connection...\r\n");
}

TEST(TerminalScreen, PastedLinesAreTakenOneByOne) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, "AAA\rBBB\rCCC\r");
  typeAtPrompt(client, 4, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(peer.tasks(), (std::vector<std::string>{"AAA", "BBB", "CCC"}));
  for (const char* id : {"AAA", "BBB", "CCC"})
    EXPECT_NE(outcome.out.find(std::string("Enter stock ID: ") + id + "\r\nSending '" + id),
              std::string::npos)
        << outcome.out;
}

TEST(TerminalScreen, CtrlZThenFgRedrawsThePromptAndTheLine) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="},
                        {JOB_SHELL_BINARY});
  termios found = client.modes();
  typeAtPrompt(client, 1, "IB");
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB"));
  client.type("\x1a");
  ASSERT_TRUE(client.waitForScreen("[stopped]")) << client.screen();
  // While it is stopped, the terminal is as it was found.
  EXPECT_TRUE(sameModes(client.modes(), found));
  // Continued, it redraws the prompt and what had been typed.
  ASSERT_TRUE(client.waitForScreen("Enter stock ID: IB", 2)) << client.screen();
  ASSERT_TRUE(client.waitForEditing());
  client.type("M\r");
  typeAtPrompt(client, 3, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"IBM"});
}

// ------------------------------------------------------- terminal modes

struct EndCase {
  const char* name;
  // Ends the session, which waits for a line at its second prompt.
  void (*end)(TerminalClient&);
  int status;  // the exit status, or the signal when `signal`
  bool signal;
};
void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class TerminalModes : public testing::TestWithParam<EndCase> {};

TEST_P(TerminalModes, AreLeftAsTheyWereFound) {
  const EndCase& c = GetParam();
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  termios found = client.modes();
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
    testing::Values(
        EndCase{"Stop", [](TerminalClient& c) { c.type("\x15stop\r"); }, 0, false},
        EndCase{"CtrlD", [](TerminalClient& c) { c.type("\x15\x04"); }, 0, false},
        EndCase{"ServerLeaves",
                [](TerminalClient& c) {
                  c.type(
                      "\x15"
                      "BYE\r");
                },
                1, false},
        EndCase{"CtrlC", [](TerminalClient& c) { c.type("\x03"); }, SIGINT, true},
        EndCase{"Sigterm", [](TerminalClient& c) { kill(c.pid(), SIGTERM); }, SIGTERM, true},
        EndCase{"Sighup", [](TerminalClient& c) { kill(c.pid(), SIGHUP); }, SIGHUP, true}),
    CaseName());

}  // namespace
