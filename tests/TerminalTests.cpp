// The client at a terminal: the real binary on a pseudo-terminal of the
// test's own, against a peer on loopback. The keys typed must change what
// reaches the peer as a person expects, no escape byte may ever reach it,
// the history must outlive the session, and however the session ends the
// terminal must be left in the mode it was found in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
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

// Answers every task at once, with "<task> 1.00" or what `answerTo` makes
// of it, and keeps every byte it received, until the client closes the
// connection.
class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::function<std::string(const std::string&)> answerTo = {})
      : answerTo_(std::move(answerTo)), thread_([this] {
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
            connection.send(answerTo_ ? answerTo_(task) : task + " 1.00");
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
  std::function<std::string(const std::string&)> answerTo_;
  Listener listener_;
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> tasks_;
  std::thread thread_;
};

// "ID1" to "IDcount", a line each, as a history file holds them.
std::string numberedIds(int count) {
  std::string lines;
  for (int i = 1; i <= count; ++i)
    lines += "ID" + std::to_string(i) + "\n";
  return lines;
}

// A history file that holds `lines`.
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

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// A pseudo-terminal of the test's own, beside the one the client runs on.
class SpareTerminal {
 public:
  SpareTerminal() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1)
      fail("openpty");
    master_.reset(master);
    slave_.reset(slave);
    if (fcntl(master, F_SETFD, FD_CLOEXEC) == -1 || fcntl(slave, F_SETFD, FD_CLOEXEC) == -1)
      fail("fcntl");
    const char* name = ttyname(slave);
    if (name == nullptr)
      fail("ttyname");
    path_ = name;
  }

  const std::string& path() const { return path_; }
  termios modes() const {
    termios modes{};
    if (tcgetattr(slave_.get(), &modes) == -1)
      fail("tcgetattr");
    return modes;
  }
  void type(std::string_view keys) const {
    if (write(master_.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      fail("write to the terminal");
  }
  // The terminal goes, as when its window is closed: whoever still has it
  // open finds it hung up.
  void close() {
    master_.reset();
    slave_.reset();
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
  }

  UniqueFd master_, slave_;
  std::string path_;
};

// The modes that the client finds its terminal in: those of a new
// pseudo-terminal, which every one starts with. Read from one of the
// test's own, since the client's is read too late once the client is
// forked: a quick client has its editor's mode on by then.
termios modesFound() {
  return SpareTerminal().modes();
}

// Types `keys` once the terminal has shown its `count`th prompt and the
// editor has the terminal: what is typed before that, the terminal echoes.
// A prompt counts where it starts a line: the editor redraws its line from
// a carriage return (on a dumb terminal, at every key), and a redrawn
// prompt is not the next one.
void typeAtPrompt(TerminalClient& client, size_t count, std::string_view keys) {
  ASSERT_TRUE(client.waitForScreen("\nEnter stock ID: ", count)) << client.screen();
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
  std::string name;
  std::string keys;  // typed at the first prompt, Enter included
  std::string task;  // what must reach the peer
  // On top of the terminal's usual environment (TERM=xterm, C.UTF-8).
  std::vector<std::string> environment = {};
  bool bell = false;  // whether the terminal must hear the bell
};
PRINTS_ITS_NAME(EditCase);

class Editing : public testing::TestWithParam<EditCase> {};

TEST_P(Editing, KeysChangeWhatIsSent) {
  const EditCase& c = GetParam();
  std::vector<std::string> environment = {"MOCK_MARKET_HISTFILE="};
  environment.insert(environment.end(), c.environment.begin(), c.environment.end());
  TypedSession session = typeSession({c.keys}, environment);
  EXPECT_FALSE(session.outcome.timedOut);
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "");
  EXPECT_EQ(session.tasks, std::vector<std::string>{c.task});
  expectNoEscape(session.tasks);
  EXPECT_NE(session.outcome.out.find("Sending '" + c.task + "'..."), std::string::npos)
      << session.outcome.out;
  EXPECT_EQ(session.outcome.out.find('\a') != std::string::npos, c.bell)
      << (c.bell ? "no bell rang" : "the bell rang") << ":\n"
      << session.outcome.out;
}

std::string keys(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts)
    text += part;
  return text;
}

// The bytes of "AÄB€": one, two, one and three to a character.
constexpr std::string_view kMixedId =
    "A\xc3\x84"
    "B\xe2\x82\xac";

INSTANTIATE_TEST_SUITE_P(
    Terminal, Editing,
    testing::Values(
        EditCase{"LeftThenEnd", keys({"IB", kLeft, "X", kEnd, "M", kEnter}), "IXBM"},
        EditCase{"HomeAndRight", keys({"BM", kHome, "I", kRight, kRight, "!", kEnter}), "IBM!"},
        EditCase{"CtrlAAndCtrlE", keys({"BM", "\x01", "I", "\x05", "X", kEnter}), "IBMX"},
        EditCase{"Backspace", keys({"IBXM", kLeft, kBackspace, kEnter}), "IBM"},
        EditCase{"Delete", keys({"IXBM", kHome, kRight, kDelete, kEnter}), "IBM"},
        EditCase{"DeleteOnAVt100",
                 keys({"IXBM", kHome, kRight, kDelete, kEnter}),
                 "IBM",
                 {"TERM=vt100"}},
        EditCase{"DeleteOnADumbTerminal",
                 keys({"IXBM", kHome, kRight, kDelete, kEnter}),
                 "IBM",
                 {"TERM=dumb"}},
        EditCase{"CtrlDDeletesUnderTheCursor", keys({"IXBM", kHome, kRight, "\x04", kEnter}),
                 "IBM"},
        EditCase{"CtrlDAtTheEndOfALineDoesNothing", keys({"IBM", "\x04", kEnter}), "IBM"},
        EditCase{"CtrlW", keys({"FOO BAR", "\x17", "IBM", kEnter}), "FOO IBM"},
        EditCase{"CtrlU", keys({"JUNK", "\x15", "IBM", kEnter}), "IBM"},
        EditCase{"CtrlUDeletesOnlyWhatIsBeforeTheCursor",
                 keys({"IBMJUNK", kLeft, kLeft, kLeft, kLeft, "\x15", "X", kEnter}), "XJUNK"},
        EditCase{"CtrlK", keys({"IBMJUNK", kLeft, kLeft, kLeft, kLeft, "\x0b", kEnter}), "IBM"},
        // With nothing in the history to complete from, Tab says so.
        EditCase{"TabInsertsNothing", keys({"IB\tM", kEnter}), "IBM", {}, true},
        EditCase{"OtherKeysInsertNothing",
                 keys({"I", "\x1bOP", "B", "\x1b[5~", "\x1b[2~", "M", kHome, "\x1b[1;5C",
                       "\x1b[15~", "!", kEnter}),
                 "IBM!"},
        EditCase{"Utf8EditsAsCharacters", keys({"\xc3\x89T", kLeft, kLeft, "X", kEnter}),
                 "X\xc3\x89T"},
        // Where the locale's character type is C, UTF-8 is taken all the
        // same, and reaches the peer as it was typed.
        EditCase{"Utf8InTheCLocale", keys({kMixedId, kEnter}), std::string(kMixedId), {"LC_ALL=C"}},
        EditCase{"Utf8InThePosixLocale",
                 keys({kMixedId, kEnter}),
                 std::string(kMixedId),
                 {"LC_CTYPE=POSIX"}},
        EditCase{"Utf8WithNoLocaleNamed",
                 keys({kMixedId, kEnter}),
                 std::string(kMixedId),
                 {"LC_CTYPE", "LC_ALL", "LANG"}},
        EditCase{"Utf8InALocaleThatIsNotInstalled",
                 keys({kMixedId, kEnter}),
                 std::string(kMixedId),
                 {"LC_ALL=xx_YY.UTF-8"}},
        EditCase{"Utf8EditsAsCharactersInTheCLocale",
                 keys({kMixedId, kLeft, kLeft, kBackspace, kEnter}),
                 "AB\xe2\x82\xac",
                 {"LC_ALL=C"}},
        // A byte that is no character, and a C1 control, ring the bell and
        // go no further; what comes after them is taken.
        EditCase{"AByteThatIsNoCharacterRingsTheBell",
                 keys({"I\xff", "B\xc3", "M", kEnter}),
                 "IBM",
                 {},
                 true},
        EditCase{"AC1ControlRingsTheBell", keys({"IB\xc2\x9f", "M", kEnter}), "IBM", {}, true}),
    CaseName());

// Each key that edits nothing, typed in the middle of an ID: none of it
// may reach the line.
std::vector<EditCase> ignoredKeys() {
  const std::pair<const char*, const char*> kKeys[] = {
      {"F1", "\x1bOP"},        {"F2", "\x1bOQ"},       {"F3", "\x1bOR"},
      {"F4", "\x1bOS"},        {"F1Rxvt", "\x1b[11~"}, {"F2Rxvt", "\x1b[12~"},
      {"F3Rxvt", "\x1b[13~"},  {"F4Rxvt", "\x1b[14~"}, {"F5", "\x1b[15~"},
      {"F6", "\x1b[17~"},      {"F7", "\x1b[18~"},     {"F8", "\x1b[19~"},
      {"F9", "\x1b[20~"},      {"F10", "\x1b[21~"},    {"F11", "\x1b[23~"},
      {"F12", "\x1b[24~"},     {"Insert", "\x1b[2~"},  {"PageUp", "\x1b[5~"},
      {"PageDown", "\x1b[6~"}, {"ShiftTab", "\x1b[Z"},
  };
  std::vector<EditCase> cases;
  for (const auto& [name, sequence] : kKeys)
    cases.push_back(
        {std::string(name) + "InsertsNothing", keys({"IB", sequence, "M", kEnter}), "IBM"});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(IgnoredKey, Editing, testing::ValuesIn(ignoredKeys()), CaseName());

// Escape sequences, taken whole by their grammar: "AB", the key, "CD" and
// Enter. Arrows, Home and End with Shift act as the plain key; Left and
// Right with Ctrl or Alt move by a word; what the editor binds nothing for
// leaves nothing in the line.
struct KeyCase {
  const char* name;
  std::string key;   // its bytes
  std::string task;  // what must reach the peer
};
PRINTS_ITS_NAME(KeyCase);

class Keys : public testing::TestWithParam<KeyCase> {};

TEST_P(Keys, AreTakenWhole) {
  const KeyCase& c = GetParam();
  TypedSession session = typeSession({"AB" + c.key + "CD\r"});
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "");
  EXPECT_EQ(session.tasks, std::vector<std::string>{c.task});
  expectNoEscape(session.tasks);
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, Keys,
    testing::Values(
        KeyCase{"ShiftLeft", "\x1b[1;2D", "ACDB"}, KeyCase{"ShiftRight", "\x1b[1;2C", "ABCD"},
        KeyCase{"ShiftHome", "\x1b[1;2H", "CDAB"}, KeyCase{"ShiftEnd", "\x1b[1;2F", "ABCD"},
        KeyCase{"ShiftUpWithNoHistory", "\x1b[1;2A", "ABCD"},
        KeyCase{"CtrlHome", "\x1b[1;5H", "CDAB"}, KeyCase{"CtrlLeft", "\x1b[1;5D", "CDAB"},
        KeyCase{"AltLeft", "\x1b[1;3D", "CDAB"}, KeyCase{"CtrlShiftLeft", "\x1b[1;6D", "CDAB"},
        KeyCase{"AltLeftAsEscapeThenLeft", "\x1b\x1b[D", "CDAB"},
        KeyCase{"AltLeftAsEscapeThenSs3Left", "\x1b\x1bOD", "CDAB"},
        KeyCase{"AltB",
                "\x1b"
                "b",
                "CDAB"},
        KeyCase{"AltBackspace", "\x1b\x7f", "CD"},
        KeyCase{"AltBThenAltD",
                "\x1b"
                "b\x1b"
                "d",
                "CD"},
        KeyCase{"CtrlDelete", "\x1b[3;5~", "ABCD"}, KeyCase{"ShiftDelete", "\x1b[3;2~", "ABCD"},
        KeyCase{"ShiftF5", "\x1b[15;2~", "ABCD"}, KeyCase{"F13", "\x1b[25~", "ABCD"},
        KeyCase{"CtrlF1", "\x1b[1;5P", "ABCD"}, KeyCase{"F1OnTheLinuxConsole", "\x1b[[A", "ABCD"},
        KeyCase{"Ss3WithAnyByte", "\x1bOx", "ABCD"},
        KeyCase{"AltWithAKeyTheEditorDoesNotBind", "\x1bx", "ABCD"},
        KeyCase{"AltWithAUtf8Character", "\x1b\xc3\xa4", "ABCD"},
        KeyCase{"WithAnIntermediateByte", "\x1b[2 q", "ABCD"},
        KeyCase{"WithManyParameters", "\x1b[" + std::string(300, '9') + ";1;2;3~", "ABCD"},
        KeyCase{"FocusIn", "\x1b[I", "ABCD"}, KeyCase{"MouseReport", "\x1b[<0;12;5M", "ABCD"},
        KeyCase{"BracketedPaste", "\x1b[200~XY\x1b[201~", "ABXYCD"},
        // A byte that belongs to no sequence ends the one it interrupts,
        // and is taken as typed: here Backspace, and a Left of its own.
        KeyCase{"CutShortByBackspace", "\x1b[1;2\x7f", "ACD"},
        KeyCase{"CutShortByAnotherSequence", "\x1b[1\x1b[D", "ACDB"}),
    CaseName());

// A sequence that comes in two reads (a slow link, or a key pressed as the
// terminal hands over what came before) is taken whole all the same.
TEST(TerminalKeys, ASequenceInPiecesIsTakenWhole) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, "AB\x1b[1;");
  // The first piece is to be read before the second comes.
  std::this_thread::sleep_for(milliseconds(200));
  client.type("2DCD\r");
  typeAtPrompt(client, 2, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), std::vector<std::string>{"ACDB"});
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
  std::string thousand = numberedIds(1000);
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
  UniqueFd held(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);  // the test's own open file: another process's lock
  TypedSession session =
      typeSession({"IBM\r", keys({kUp, kUp, kEnter})}, {"MOCK_MARKET_HISTFILE=" + file});
  EXPECT_EQ(session.tasks, (std::vector<std::string>{"IBM", "OLD"}));
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "mock-market: history file " + file +
                                     ": still locked by another process; 2 IDs not saved\n");
  EXPECT_EQ(fileText(file), "OLD\n");
}

// A trim killed at any point leaves nothing beside the file, and the file
// as it was: here killed in the trim's fsync(2), by the tracer.
TEST(TerminalHistory, ATrimKilledOnItsWayLeavesNothingBeside) {
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  TemporaryDirectory directory;
  std::string file = directory.path() + "/history";
  std::string many = numberedIds(1500);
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

constexpr std::string_view kSearch = "\x12";  // Ctrl-R
constexpr std::string_view kCancel = "\x07";  // Ctrl-G

INSTANTIATE_TEST_SUITE_P(
    Terminal, HistoryKeys,
    testing::Values(
        HistoryKeysCase{"TabCompletesTheOnlyMatch", "AAPL\nMSFT\n", "MS\t\r", "MSFT", false},
        HistoryKeysCase{"TabCompletesAsFarAsTheMatchesAgree", "AAPL\nAAPX\n", "AA\t\r", "AAP",
                        false},
        HistoryKeysCase{"TabWhereTheMatchesPartRingsTheBell", "AAPL\nAAPX\n", "AAP\t\r", "AAP",
                        true},
        HistoryKeysCase{"TabWithNoMatchRingsTheBell", "AAPL\n", "X\t\r", "X", true},
        HistoryKeysCase{"TabCompletesWholeCharacters", "A\xc3\x84\nA\xc3\x96\n", "\t\r", "A",
                        false},
        // Ctrl-G ends the search with the line and the cursor as they were
        // before Ctrl-R, and what is typed next goes into that line.
        HistoryKeysCase{"CtrlGPutsBackTheLineBeforeTheSearch", "B4\nC5\n",
                        keys({kUp, kSearch, "B", kCancel, "X", kEnter}), "C5X", std::nullopt},
        HistoryKeysCase{"CtrlGPutsBackTheCursor", "B4\nC5\n",
                        keys({kUp, kLeft, kSearch, "B", kCancel, "X", kEnter}), "CX5",
                        std::nullopt},
        HistoryKeysCase{"CtrlGAfterAFailedSearch", "B4\nC5\n",
                        keys({kUp, kSearch, "BX", kCancel, "X", kEnter}), "C5X", std::nullopt},
        HistoryKeysCase{"CtrlGAfterSearchingFurther", "B4\nC5\nB6\n",
                        keys({kUp, kLeft, kSearch, "B", kSearch, kCancel, "X", kEnter}), "BX6",
                        std::nullopt},
        HistoryKeysCase{"CtrlGOnAnEmptyLine", "B4\n", keys({kSearch, "B", kCancel, "X", kEnter}),
                        "X", std::nullopt},
        // Lines that are no text of the session's encoding (Latin-1, a
        // character cut short) are left out; the rest stays within reach.
        HistoryKeysCase{"UpStepsOverALatin1Line", "ONE\nK\xc4SE\nNEWEST\n",
                        keys({kUp, kUp, kEnter}), "ONE", std::nullopt},
        HistoryKeysCase{"UpStepsOverACutCharacter", "ONE\n\xc3\x84\xc3\x96\xc3\n",
                        keys({kUp, kEnter}), "ONE", std::nullopt},
        HistoryKeysCase{"CtrlRSearchesPastALatin1Line", "ONE\nK\xc4SE\nNEWEST\n",
                        keys({kSearch, "O", kEnter}), "ONE", std::nullopt},
        HistoryKeysCase{"TabCompletesPastALatin1Line", "MSFT\nM\xc4X\n", "M\t\r", "MSFT", false},
        // Ctrl-V Ctrl-M puts a line feed in the line (the terminal turns
        // the carriage return into one): sent whole, and not recorded,
        // which would part it into two IDs.
        HistoryKeysCase{"ALineFeedInAnIdIsSentWholeAndNotRecorded", "AB\n",
                        keys({"EF\x16\x0dGH", kEnter}), "EF\nGH", std::nullopt, "AB\n"}),
    CaseName());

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

// Pasted where the terminal brackets a paste (a program before the client
// turned that on): the markers reach no line, and the lines are still taken
// one by one.
TEST(TerminalScreen, BracketedPastedLinesAreTakenOneByOne) {
  AnsweringPeer peer;
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
  typeAtPrompt(client, 1, "\x1b[200~AAA\rBBB\rCCC\x1b[201~\r");
  typeAtPrompt(client, 4, "\x04");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(peer.tasks(), (std::vector<std::string>{"AAA", "BBB", "CCC"}));
  for (const char* id : {"AAA", "BBB", "CCC"})
    EXPECT_NE(outcome.out.find(std::string("Enter stock ID: ") + id + "\r\nSending '" + id),
              std::string::npos)
        << outcome.out;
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

INSTANTIATE_TEST_SUITE_P(
    Terminal, HostileAnswer,
    testing::Values(
        // Queries: a terminal answers them on the client's input, as if
        // typed at the next prompt.
        AnswerCase{"QueriesTheTerminalWouldAnswer", "QUOTE\x1b[6n\x1b[c", "QUOTE^[[6n^[[c"},
        AnswerCase{"WindowTitleAndClearScreen", "\x1b]0;pwned\a\x1b[2J\x1b[H",
                   "^[]0;pwned^G^[[2J^[[H"},
        AnswerCase{"TextHiddenByReturnAndBackspace", "EVIL\rSAFE\b\b\b\bOKAY",
                   "EVIL^MSAFE^H^H^H^HOKAY"},
        AnswerCase{"ColourAndDelete", "\x1b[8mhidden\x1b[0m\x7f", "^[[8mhidden^[[0m^?"},
        AnswerCase{"C1ControlsAndBrokenUtf8",
                   "\xc2\x9b"
                   "6n\x9b"
                   "6n\xe2\x82",
                   "<U+009B>6n<9B>6n<E2><82>"},
        AnswerCase{"TextAndLinesAsTheyCame", "A\xc3\x84\tB \xe2\x82\xac\nC 1.00",
                   "A\xc3\x84\tB \xe2\x82\xac\nC 1.00"}),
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
    testing::Values(NoEditorCase{"EmptyFile", &emptyLibrary, "libedit.so.2: file too short"},
                    NoEditorCase{"LibraryWithoutTheEditor", &libraryWithoutTheEditor,
                                 "libedit.so.2: undefined symbol: el_init"},
                    NoEditorCase{"LibraryOneFunctionShort", &libraryOneFunctionShort,
                                 "libedit.so.2: undefined symbol: el_beep"}),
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
    testing::Values(
        StreamsCase{"InputFromAPipe", {"sh", "-c", R"(printf 'IBM\nstop\n' | "$@")", "sh"}, ""},
        StreamsCase{"OutputIntoAPipe", {"sh", "-c", R"("$@" | cat)", "sh"}, "IBM\rstop\r"}),
    CaseName());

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
      {"Sigint", SIGINT, true},
      {"Sigterm", SIGTERM, true},
      {"Sighup", SIGHUP, true},
      {"Sigquit", SIGQUIT, true},
      {"Sigalrm", SIGALRM, true},
      {"Sigusr1", SIGUSR1, true},
      {"Sigusr2", SIGUSR2, true},
      {"Sigpipe", SIGPIPE, true},
      {"Sigabrt", SIGABRT, true},
      {"Sigpoll", SIGPOLL, true},
      {"Sigprof", SIGPROF, true},
      {"Sigvtalrm", SIGVTALRM, true},
      {"Sigxcpu", SIGXCPU, true},
      {"Sigxfsz", SIGXFSZ, true},
      {"Sigpwr", SIGPWR, true},
      {"Sigstkflt", SIGSTKFLT, true, false, kValgrindKeepsIt},
      // The real-time signals, numbered when the program runs.
      {"Sigrtmin", SIGRTMIN, true},
      {"SigrtminPlus1", SIGRTMIN + 1, true},
      {"Sigrtmax", SIGRTMAX, true, false, kValgrindKeepsIt},
      {"Sigwinch", SIGWINCH, false},
      {"Sigcont", SIGCONT, false},
      // The script's group is orphaned (it leads the session), so nothing
      // could continue the client: it is not stopped, and goes on.
      {"SigtstpWhereNothingWouldContinueIt", SIGTSTP, false},
      // One ignored when the client started stays ignored while a line is
      // edited: `trap '' INT` in the calling shell, nohup's SIGHUP.
      {"IgnoredSigint", SIGINT, false, true},
      {"IgnoredSighup", SIGHUP, false, true},
      {"IgnoredSigusr1", SIGUSR1, false, true},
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
  TerminalClient client({"127.0.0.1", peer.portText()}, {"MOCK_MARKET_HISTFILE="});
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
