// The client at a terminal, the keys that edit a line: each must change
// what reaches the peer as a person expects, and no escape byte may ever
// reach it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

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

// U+4000000 in the 6-byte form of the first UTF-8: no character.
constexpr std::string_view kSixByteForm = "\xfc\x84\x80\x80\x80\x80";

// The bytes of "AÄB€": one, two, one and three to a character.
constexpr std::string_view kMixedId =
    "A\xc3\x84"
    "B\xe2\x82\xac";

INSTANTIATE_TEST_SUITE_P(
    Terminal, Editing,
    testing::Values(
        EditCase{.name = "LeftThenEnd",
                 .keys = keys({"IB", kLeft, "X", kEnd, "M", kEnter}),
                 .task = "IXBM"},
        EditCase{.name = "HomeAndRight",
                 .keys = keys({"BM", kHome, "I", kRight, kRight, "!", kEnter}),
                 .task = "IBM!"},
        EditCase{.name = "CtrlAAndCtrlE",
                 .keys = keys({"BM", "\x01", "I", "\x05", "X", kEnter}),
                 .task = "IBMX"},
        EditCase{
            .name = "Backspace", .keys = keys({"IBXM", kLeft, kBackspace, kEnter}), .task = "IBM"},
        EditCase{.name = "Delete",
                 .keys = keys({"IXBM", kHome, kRight, kDelete, kEnter}),
                 .task = "IBM"},
        EditCase{.name = "DeleteOnAVt100",
                 .keys = keys({"IXBM", kHome, kRight, kDelete, kEnter}),
                 .task = "IBM",
                 .environment = {"TERM=vt100"}},
        EditCase{.name = "CtrlDDeletesUnderTheCursor",
                 .keys = keys({"IXBM", kHome, kRight, "\x04", kEnter}),
                 .task = "IBM"},
        // Right and Ctrl-F at the end of the line have nowhere to go.
        EditCase{.name = "RightAtTheEndRingsTheBell",
                 .keys = keys({"IBM", kRight, kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "CtrlFAtTheEndRingsTheBell",
                 .keys = keys({"IB", "\x06", "M", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "CtrlBAndCtrlFMove",
                 .keys = keys({"IM", "\x02", "B", "\x06", "!", kEnter}),
                 .task = "IBM!"},
        // Ctrl-Y puts back what Ctrl-K, Ctrl-U or Ctrl-W took last.
        EditCase{.name = "CtrlKThenCtrlY",
                 .keys = keys({"BMIB", kLeft, kLeft, "\x0b", kHome, "\x19", kEnter}),
                 .task = "IBBM"},
        EditCase{.name = "CtrlWThenCtrlY",
                 .keys = keys({"AB CD", "\x17", kHome, "\x19", kEnter}),
                 .task = "CDAB "},
        EditCase{.name = "CtrlDAtTheEndOfALineDoesNothing",
                 .keys = keys({"IBM", "\x04", kEnter}),
                 .task = "IBM"},
        EditCase{.name = "CtrlW",
                 .keys = keys({"FOO BAR", "\x17", "IBM", kEnter}),
                 .task = "FOO IBM"},
        EditCase{.name = "CtrlU", .keys = keys({"JUNK", "\x15", "IBM", kEnter}), .task = "IBM"},
        EditCase{.name = "CtrlUDeletesOnlyWhatIsBeforeTheCursor",
                 .keys = keys({"IBMJUNK", kLeft, kLeft, kLeft, kLeft, "\x15", "X", kEnter}),
                 .task = "XJUNK"},
        EditCase{.name = "CtrlK",
                 .keys = keys({"IBMJUNK", kLeft, kLeft, kLeft, kLeft, "\x0b", kEnter}),
                 .task = "IBM"},
        // With nothing in the history to complete from, Tab says so.
        EditCase{.name = "TabInsertsNothing",
                 .keys = keys({"IB\tM", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "OtherKeysInsertNothing",
                 .keys = keys({"I", "\x1bOP", "B", "\x1b[5~", "\x1b[2~", "M", kHome, "\x1b[1;5C",
                               "\x1b[15~", "!", kEnter}),
                 .task = "IBM!"},
        EditCase{.name = "Utf8EditsAsCharacters",
                 .keys = keys({"\xc3\x89T", kLeft, kLeft, "X", kEnter}),
                 .task = "X\xc3\x89T"},
        // Where the locale's character type is C, UTF-8 is taken all the
        // same, and reaches the peer as it was typed.
        EditCase{.name = "Utf8InTheCLocale",
                 .keys = keys({kMixedId, kEnter}),
                 .task = std::string(kMixedId),
                 .environment = {"LC_ALL=C"}},
        EditCase{.name = "Utf8InThePosixLocale",
                 .keys = keys({kMixedId, kEnter}),
                 .task = std::string(kMixedId),
                 .environment = {"LC_CTYPE=POSIX"}},
        EditCase{.name = "Utf8WithNoLocaleNamed",
                 .keys = keys({kMixedId, kEnter}),
                 .task = std::string(kMixedId),
                 .environment = {"LC_CTYPE", "LC_ALL", "LANG"}},
        EditCase{.name = "Utf8InALocaleThatIsNotInstalled",
                 .keys = keys({kMixedId, kEnter}),
                 .task = std::string(kMixedId),
                 .environment = {"LC_ALL=xx_YY.UTF-8"}},
        EditCase{.name = "Utf8EditsAsCharactersInTheCLocale",
                 .keys = keys({kMixedId, kLeft, kLeft, kBackspace, kEnter}),
                 .task = "AB\xe2\x82\xac",
                 .environment = {"LC_ALL=C"}},
        // A byte that is no character, and a C1 control, ring the bell and
        // go no further; what comes after them is taken.
        EditCase{.name = "AByteThatIsNoCharacterRingsTheBell",
                 .keys = keys({"I\xff", "B\xc3", "M", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "AC1ControlRingsTheBell",
                 .keys = keys({"IB\xc2\x9f", "M", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        // Only Unicode's scalar values are characters: the C library still
        // takes the 5- and 6-byte forms of the first UTF-8, up to
        // U+7FFFFFFF, on which the editor fails (one of 6 bytes aborts it
        // at Enter, Tab, Ctrl-D or Ctrl-R).
        EditCase{.name = "ASixByteFormRingsTheBell",
                 .keys = keys({"I", kSixByteForm, "BM", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "ASixByteFormThenTab",
                 .keys = keys({"IB", kSixByteForm, "\t", "M", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "ASixByteFormThenCtrlD",
                 .keys = keys({"IBM", kSixByteForm, "\x04", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "ASixByteFormThenCtrlR",
                 .keys = keys({"IBM", kSixByteForm, kSearch, kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "AFiveByteFormRingsTheBell",
                 .keys = keys({"IB\xf8\x88\x80\x80\x80", "M", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        EditCase{.name = "AValueAboveU10FFFFRingsTheBell",
                 .keys = keys({"IB\xf4\x90\x80\x80", "M", kEnter}),
                 .task = "IBM",
                 .environment = {},
                 .bell = true},
        // A character cut short by an escape sequence is refused too.
        EditCase{.name = "ACharacterCutShortByASequenceRingsTheBell",
                 .keys = keys({"IB\xc3", kLeft, "M", kEnter}),
                 .task = "IMB",
                 .environment = {},
                 .bell = true},
        // Ctrl-@ then Enter: the line ends; Ctrl-@ put nothing in it.
        EditCase{.name = "CtrlAtThenEnter",
                 .keys = keys({"IBM", std::string_view("\0", 1), kEnter}),
                 .task = "IBM"},
        EditCase{.name = "TheLastScalarValueIsTaken",
                 .keys = keys({"IB\xf4\x8f\xbf\xbf", "M", kEnter}),
                 .task = "IB\xf4\x8f\xbf\xbfM"}),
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
    cases.push_back({.name = std::string(name) + "InsertsNothing",
                     .keys = keys({"IB", sequence, "M", kEnter}),
                     .task = "IBM"});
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
        KeyCase{.name = "ShiftLeft", .key = "\x1b[1;2D", .task = "ACDB"},
        KeyCase{.name = "ShiftRight", .key = "\x1b[1;2C", .task = "ABCD"},
        KeyCase{.name = "ShiftHome", .key = "\x1b[1;2H", .task = "CDAB"},
        KeyCase{.name = "ShiftEnd", .key = "\x1b[1;2F", .task = "ABCD"},
        KeyCase{.name = "ShiftUpWithNoHistory", .key = "\x1b[1;2A", .task = "ABCD"},
        KeyCase{.name = "CtrlHome", .key = "\x1b[1;5H", .task = "CDAB"},
        KeyCase{.name = "CtrlLeft", .key = "\x1b[1;5D", .task = "CDAB"},
        KeyCase{.name = "AltLeft", .key = "\x1b[1;3D", .task = "CDAB"},
        KeyCase{.name = "CtrlShiftLeft", .key = "\x1b[1;6D", .task = "CDAB"},
        KeyCase{.name = "AltLeftAsEscapeThenLeft", .key = "\x1b\x1b[D", .task = "CDAB"},
        KeyCase{.name = "AltLeftAsEscapeThenSs3Left", .key = "\x1b\x1bOD", .task = "CDAB"},
        KeyCase{.name = "AltB",
                .key = "\x1b"
                       "b",
                .task = "CDAB"},
        KeyCase{.name = "AltBackspace", .key = "\x1b\x7f", .task = "CD"},
        KeyCase{.name = "AltBThenAltD",
                .key = "\x1b"
                       "b\x1b"
                       "d",
                .task = "CD"},
        KeyCase{.name = "CtrlDelete", .key = "\x1b[3;5~", .task = "ABCD"},
        KeyCase{.name = "ShiftDelete", .key = "\x1b[3;2~", .task = "ABCD"},
        KeyCase{.name = "ShiftF5", .key = "\x1b[15;2~", .task = "ABCD"},
        KeyCase{.name = "F13", .key = "\x1b[25~", .task = "ABCD"},
        KeyCase{.name = "CtrlF1", .key = "\x1b[1;5P", .task = "ABCD"},
        KeyCase{.name = "F1OnTheLinuxConsole", .key = "\x1b[[A", .task = "ABCD"},
        KeyCase{.name = "Ss3WithAnyByte", .key = "\x1bOx", .task = "ABCD"},
        KeyCase{.name = "AltWithAKeyTheEditorDoesNotBind", .key = "\x1bx", .task = "ABCD"},
        KeyCase{.name = "AltWithAUtf8Character", .key = "\x1b\xc3\xa4", .task = "ABCD"},
        KeyCase{.name = "WithAnIntermediateByte", .key = "\x1b[2 q", .task = "ABCD"},
        KeyCase{.name = "WithManyParameters",
                .key = "\x1b[" + std::string(300, '9') + ";1;2;3~",
                .task = "ABCD"},
        KeyCase{.name = "FocusIn", .key = "\x1b[I", .task = "ABCD"},
        KeyCase{.name = "MouseReport", .key = "\x1b[<0;12;5M", .task = "ABCD"},
        KeyCase{.name = "BracketedPaste", .key = "\x1b[200~XY\x1b[201~", .task = "ABXYCD"},
        // A byte that belongs to no sequence ends the one it interrupts,
        // and is taken as typed: here Backspace, and a Left of its own.
        KeyCase{.name = "CutShortByBackspace", .key = "\x1b[1;2\x7f", .task = "ACD"},
        KeyCase{.name = "CutShortByAnotherSequence", .key = "\x1b[1\x1b[D", .task = "ACDB"},
        // A third ESC ends the Alt-prefix of the two before (a key of their
        // own, which the editor binds nothing for) and begins a sequence.
        KeyCase{.name = "ThreeEscapesThenLeft", .key = "\x1b\x1b\x1b[D", .task = "ACDB"},
        // Ctrl-@ (Ctrl-Space) does nothing: the key after it is taken as
        // any other.
        KeyCase{.name = "CtrlAtThenLeft", .key = std::string(1, '\0') + "\x1b[D", .task = "ACDB"},
        KeyCase{.name = "CtrlAtThenAltLeft",
                .key = std::string(1, '\0') + "\x1b[1;3D",
                .task = "CDAB"}),
    CaseName());

// Ctrl-V puts the key after it into the line as it was typed, escape
// sequences whole: "AB", Ctrl-V, the key, "CD" and Enter.
class QuotedKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(QuotedKeys, GoIntoTheLineAsTyped) {
  const KeyCase& c = GetParam();
  TypedSession session = typeSession({"AB\x16" + c.key + "CD\r"});
  EXPECT_EQ(session.outcome.exitStatus, 0);
  EXPECT_EQ(session.outcome.err, "");
  EXPECT_EQ(session.tasks, std::vector<std::string>{c.task});
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, QuotedKeys,
    testing::Values(KeyCase{.name = "AltLeft", .key = "\x1b[1;3D", .task = "AB\x1b[1;3DCD"},
                    KeyCase{.name = "F1", .key = "\x1bOP", .task = "AB\x1bOPCD"},
                    KeyCase{.name = "CtrlV",
                            .key = "\x16",
                            .task = "AB\x16"
                                    "CD"}),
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

}  // namespace
