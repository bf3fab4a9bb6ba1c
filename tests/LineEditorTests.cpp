// The line editor held against tables: the keys typed (bytes, as the key
// decoder makes them into keys) and a history in; the line, the cursor,
// the bells and whether the line ended out. The keys are written as a
// person names them, "IBM<Home><C-r>I<Enter>" (see typedBytes()), so that
// a row reads as what was typed. The locale's encoding is UTF-8, as the
// client makes it at a terminal (TerminalLocale); this environment sets it
// for the whole program, the painter's tests too.
#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "Basics.h"
#include "LineEditor.h"
#include "TerminalKeys.h"

namespace {

// Checks a line editor by replaying typed keys and comparing the state it ends in. A row of
// EditCase gives the keys and the history; type() turns the key names into bytes through
// typedBytes(), passes them through a fresh KeyDecoder into a fresh LineEditor, and returns an
// Outcome, which the one parameterized test compares with the row field by field. Rows share no
// state but the constant history list and the process's locale, which must be set before a test
// runs, as the rows with multibyte characters depend on it.
class Utf8Locale : public testing::Environment {
 public:
  // setlocale returns null when the system has no such locale. The fatal assertion then makes
  // googletest run no tests at all, rather than let the multibyte rows fail one by one for a
  // reason that is hard to see. LC_CTYPE alone is changed, so number formats and collation stay as
  // they were.
  void SetUp() override { ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
};
// The variable is there for its initializer, which registers the environment during static
// initialization, before main can call RUN_ALL_TESTS. Googletest takes ownership of the object and
// deletes it, so nothing here may delete it.
const testing::Environment* const kUtf8 = testing::AddGlobalTestEnvironment(new Utf8Locale);

// The bytes that the keys named in `keys` send: text as it stands, and
// <Name> for a key, as xterm sends it.
std::string typedBytes(std::string_view keys) {
  // Both members are views: they point at string literals, which last as long as the program, so a
  // static table of them owns nothing.
  struct Named {
    std::string_view name;
    std::string_view bytes;
  };
  // Where the character after \x1b is a hex digit, as in M-b, M-f and M-d, the literal is split in
  // two: a hex escape takes in every hex digit that follows, so "\x1bb" would be one escape and
  // not Escape and b. C-@ gives its length of 1 by hand, since a view made from "\0" alone stops
  // at the zero byte and would be empty. Names are matched exactly, case included.
  static constexpr Named kNamed[] = {
      {"Left", "\x1b[D"},
      {"Right", "\x1b[C"},
      {"Up", "\x1b[A"},
      {"Down", "\x1b[B"},
      {"Home", "\x1b[H"},
      {"End", "\x1b[F"},
      {"Delete", "\x1b[3~"},
      {"Enter", "\r"},
      {"Tab", "\t"},
      {"BS", "\x7f"},
      {"C-Left", "\x1b[1;5D"},
      {"C-Right", "\x1b[1;5C"},
      {"M-Left", "\x1b[1;3D"},
      {"M-b",
       "\x1b"
       "b"},
      {"M-f",
       "\x1b"
       "f"},
      {"M-d",
       "\x1b"
       "d"},
      {"M-BS", "\x1b\x7f"},
      {"C-@", std::string_view("\0", 1)},
      {"PasteStart", "\x1b[200~"},
      {"PasteEnd", "\x1b[201~"},
      {"F5", "\x1b[15~"},
  };
  std::string bytes;
  while (!keys.empty()) {
    size_t open = keys.find('<');
    // The search starts at the '<', so a '>' that stands earlier in the text counts as text. With
    // no '<', open is npos, and a search from there gives npos too.
    size_t close = keys.find('>', open);
    // What is left holds no complete <Name>, so it goes in as it stands and the loop ends. An
    // unclosed '<' is thus typed as text, with no failure reported. For "IBM<Home>x" the first
    // round adds "IBM" and the Home bytes, and the second comes here with "x".
    if (open == std::string_view::npos || close == std::string_view::npos) {
      bytes += keys;
      break;
    }
    bytes += keys.substr(0, open);
    std::string_view name = keys.substr(open + 1, close - open - 1);
    // Moving the start of `keys` past the '>' doesn't disturb `name`, which is a view of the same
    // characters and stays valid. It must happen before the `continue` below, or a control key
    // would be read again for ever.
    keys.remove_prefix(close + 1);
    // Ctrl with a letter is worked out, not looked up: C-a gives 1, C-r gives 18 and C-z gives 26.
    // The length is tested first, so name[2] is read only when it exists. C-Left is too long for
    // this branch and C-@ has no lowercase letter, so both go to the table.
    if (name.size() == 3 && name.starts_with("C-") && name[2] >= 'a' && name[2] <= 'z') {
      bytes += static_cast<char>(name[2] - 'a' + 1);
      continue;
    }
    bool known = false;
    // The loop doesn't stop at a match, so a name entered twice in the table would send both sets
    // of bytes. Keep the names unique.
    for (const Named& named : kNamed) {
      if (named.name == name) {
        bytes += named.bytes;
        known = true;
      }
    }
    // A misspelt name marks the test as failed but sends nothing, and the remaining keys are still
    // typed. Googletest's fatal FAIL() can't be used here, because it returns without a value and
    // this function returns a string.
    if (!known)
      ADD_FAILURE() << "no key <" << name << ">";
  }
  return bytes;
}

// What the keys did: the editor's state, and what its results said.
struct Outcome {
  std::string line = {};
  // Counted in bytes from the start of the line, not in characters or columns: after é (two bytes)
  // and an X it is 3.
  size_t cursor = 0;
  std::string prompt;  // as the editor shows "> "
  // Refusals by the decoder and bells from the editor are added together, so a row can't tell
  // which of the two rang.
  int bells = 0;
  // Set by Enter, while `ended` is set by Ctrl-D on an empty line. Either one stops the typing.
  bool done = false;
  bool ended = false;
  bool cleared = false;
};

// Types `keys` at an editor over `history`, as the session does: a byte at
// a time through the key decoder, a bell for each byte it refuses; the
// keys after Enter or the end are not pressed.
Outcome type(std::string_view keys, const std::deque<std::string>& history) {
  std::string bytes = typedBytes(keys);
  KeyDecoder decoder;
  LineEditor editor(history);
  Outcome out;
  // There is no increment in the loop header, because a byte may have to be offered twice. The
  // loop also stops as soon as the line is sent or ended: in "IBM<Left><Enter>X" the X never
  // reaches the decoder, and the line stays "IBM" with the cursor at 2.
  for (size_t at = 0; at < bytes.size() && !out.done && !out.ended;) {
    KeyDecoder::Step step = decoder.take(bytes[at]);
    // When `again` is set the index stays, and the next round gives the same byte to the decoder
    // once more. The step's other results still count in this round, so a byte that breaks off a
    // sequence can first finish or refuse what came before it and then be taken for itself.
    if (!step.again)
      ++at;
    // Counted before the test for a complete key, since a refused byte need not yield a key. Below
    // that test, such bells would be lost.
    out.bells += step.refused;
    // A sequence such as Up takes several bytes, and the editor hears nothing until the last of
    // them. The decoder isn't flushed after the loop, so a sequence left unfinished at the end of
    // a row's keys is never pressed.
    if (!step.complete)
      continue;
    LineEditor::Result result = editor.press(step.key);
    out.bells += result.bell ? 1 : 0;
    // These flags are kept once set, whatever later results say. For `cleared` that matters, as
    // typing goes on after Ctrl-L and the next key's result would otherwise wipe it out.
    out.done = out.done || result.done;
    out.ended = out.ended || result.ended;
    out.cleared = out.cleared || result.clearScreen;
  }
  // The state is read from the editor after the last key pressed, also when that key was Enter or
  // ended the line, so rows with `done` still check where the cursor stood.
  out.line = editor.line();
  out.cursor = editor.cursor();
  // "> " is the ordinary prompt. While a search is still open the editor gives the search's own
  // prompt in its place, which is how a row sees the pattern and whether it failed.
  out.prompt = editor.promptFor("> ");
  return out;
}

// The count is of copies, not bytes: 1025 copies of the two-byte é make a line of 2050 bytes,
// which is the cursor that row expects.
std::string times(size_t count, std::string_view text) {
  std::string all;
  for (size_t i = 0; i < count; ++i)
    all += text;
  return all;
}

// One row of the tables. A field left out is still checked, against its default: a row with no
// .bells demands silence, and one with no .cursor demands that the cursor be at 0. Designated
// initializers must follow the order of declaration, so a new field's place decides where rows may
// name it.
struct EditCase {
  const char* name;
  std::deque<std::string> history = {};
  std::string keys = {};
  std::string line = {};
  size_t cursor = 0;
  int bells = 0;
  bool done = false;
  bool ended = false;
  std::string prompt = "> ";  // as shown at the end
  bool cleared = false;
};
// The suites below pass no name generator, so googletest numbers the tests by their row, as in
// Moves/Editor.GivesTheLineAndTheCursor/0. A row put in the middle renumbers those after it.
PRINTS_ITS_NAME(EditCase);

class Editor : public testing::TestWithParam<EditCase> {};

TEST_P(Editor, GivesTheLineAndTheCursor) {
  const EditCase& c = GetParam();
  Outcome out = type(c.keys, c.history);
  // The checks don't stop at the first difference, so one run shows everything that is wrong with
  // a row: a wrong cursor is often explained by the prompt or the bells.
  EXPECT_EQ(out.line, c.line);
  EXPECT_EQ(out.cursor, c.cursor);
  EXPECT_EQ(out.bells, c.bells);
  EXPECT_EQ(out.done, c.done);
  EXPECT_EQ(out.ended, c.ended);
  EXPECT_EQ(out.prompt, c.prompt);
  EXPECT_EQ(out.cleared, c.cleared);
}

// Oldest first: the last entry is the one that Up gives first. The order and the shared prefix
// matter to the rows below. IBMX is newer than IBM, so a search for "IB" meets IBMX first and IBM
// on the next Ctrl-R, and Tab after "I" can go no further than "IBM".
const std::deque<std::string> kIds = {"AAPL", "IBM", "IBMX", "MSFT"};

// A word move back stops at a word's start and one forward at a word's end. From the end of "foo
// bar baz", at 11, Alt-B goes to 8 and then 4, and the X typed there leaves the cursor at 5; from
// 0 in "foo bar", Alt-F goes to 3. A move with nowhere to go rings once and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Moves, Editor,
    testing::Values(
        EditCase{.name = "TypedAtTheEnd", .keys = "IBM", .line = "IBM", .cursor = 3},
        EditCase{.name = "LeftThenAKey", .keys = "AB<Left>X", .line = "AXB", .cursor = 2},
        EditCase{.name = "HomeThenAKey", .keys = "BM<Home>I", .line = "IBM", .cursor = 1},
        EditCase{.name = "CtrlAThenCtrlE", .keys = "BM<C-a>I<C-e>X", .line = "IBMX", .cursor = 4},
        EditCase{.name = "HomeThenEnd", .keys = "IBM<Home><End>x", .line = "IBMx", .cursor = 4},
        EditCase{.name = "CtrlBAndCtrlF", .keys = "ab<C-b><C-b><C-f>X", .line = "aXb", .cursor = 2},
        EditCase{.name = "LeftAtTheStartRings", .keys = "a<Home><Left>", .line = "a", .bells = 1},
        EditCase{.name = "RightAtTheEndRings",
                 .keys = "ab<Right>",
                 .line = "ab",
                 .cursor = 2,
                 .bells = 1},
        EditCase{
            .name = "CtrlFAtTheEndRings", .keys = "ab<C-f>", .line = "ab", .cursor = 2, .bells = 1},
        EditCase{.name = "AltBTwiceGoesBackTwoWords",
                 .keys = "foo bar baz<M-b><M-b>X",
                 .line = "foo Xbar baz",
                 .cursor = 5},
        EditCase{.name = "AltFGoesToTheWordsEnd",
                 .keys = "foo bar<Home><M-f>X",
                 .line = "fooX bar",
                 .cursor = 4},
        EditCase{.name = "CtrlLeftAndCtrlRight",
                 .keys = "a.b-c d<C-Left><C-Left><C-Right>X",
                 .line = "a.b-cX d",
                 .cursor = 6},
        EditCase{
            .name = "AltLeftMovesByAWord", .keys = "ab cd<M-Left>X", .line = "ab Xcd", .cursor = 4},
        EditCase{.name = "WordMoveAtTheEndRings",
                 .keys = "ab<M-f>",
                 .line = "ab",
                 .cursor = 2,
                 .bells = 1},
        // é takes two bytes and € three: a move steps over a character.
        EditCase{.name = "LeftStepsOverAWholeCharacter",
                 .keys = "\xc3\xa9\xe2\x82\xac<Left>X",
                 .line = "\xc3\xa9X\xe2\x82\xac",
                 .cursor = 3},
        EditCase{.name = "RightStepsOverAWholeCharacter",
                 .keys = "\xe2\x82\xac\xc3\xa9<Home><Right>X",
                 .line = "\xe2\x82\xacX\xc3\xa9",
                 .cursor = 4},
        // "e" and a combining acute are one thing on the screen: the
        // cursor never stands between them.
        EditCase{.name = "LeftStepsOverACombiningMark",
                 .keys = "ae\xcc\x81<Left>X",
                 .line = "aXe\xcc\x81",
                 .cursor = 2},
        EditCase{.name = "RightStepsOverACombiningMark",
                 .keys = "e\xcc\x81x<Home><Right>X",
                 .line = "e\xcc\x81Xx",
                 .cursor = 4}));

// Ctrl-D has three meanings here: it deletes under the cursor, does nothing and stays silent at
// the end of a line with text, and ends the input on an empty line. Kills in a row are joined by
// direction: Alt-D twice on "ab cd ef" appends " cd" to "ab", while Ctrl-W twice on "ab cd" puts
// "ab " before "cd", so both yank back "ab cd". Text yanked with Ctrl-Y leaves the cursor after
// it.
INSTANTIATE_TEST_SUITE_P(
    Deletes, Editor,
    testing::Values(
        EditCase{.name = "BackspaceAtTheEnd", .keys = "abc<BS>", .line = "ab", .cursor = 2},
        EditCase{.name = "BackspaceInside", .keys = "abc<Left><BS>", .line = "ac", .cursor = 1},
        EditCase{.name = "BackspaceTakesAWholeCharacter",
                 .keys = "a\xc3\xbc<BS>",
                 .line = "a",
                 .cursor = 1},
        EditCase{.name = "BackspaceTakesALetterWithItsMark",
                 .keys = "ae\xcc\x81<BS>",
                 .line = "a",
                 .cursor = 1},
        EditCase{.name = "DeleteTakesALetterWithItsMark",
                 .keys = "e\xcc\x81x<Home><Delete>",
                 .line = "x",
                 .cursor = 0},
        EditCase{.name = "BackspaceOnNothingRings", .keys = "<BS>", .bells = 1},
        EditCase{.name = "DeleteUnderTheCursor", .keys = "abc<Home><Delete>", .line = "bc"},
        EditCase{.name = "DeleteAtTheEndRings",
                 .keys = "abc<Delete>",
                 .line = "abc",
                 .cursor = 3,
                 .bells = 1},
        EditCase{.name = "CtrlDDeletesUnderTheCursor", .keys = "abc<Home><C-d>", .line = "bc"},
        EditCase{
            .name = "CtrlDAtTheEndDoesNothing", .keys = "abc<C-d>", .line = "abc", .cursor = 3},
        EditCase{.name = "CtrlDOnAnEmptyLineEnds", .keys = "ab<BS><BS><C-d>x", .ended = true},
        EditCase{.name = "CtrlWDeletesTheWordBefore",
                 .keys = "foo bar<C-w>",
                 .line = "foo ",
                 .cursor = 4},
        EditCase{.name = "CtrlWPastBlanks", .keys = "foo bar  <C-w>", .line = "foo ", .cursor = 4},
        EditCase{.name = "CtrlWThenCtrlY",
                 .keys = "foo bar<C-w><Home><C-y>",
                 .line = "barfoo ",
                 .cursor = 3},
        EditCase{.name = "CtrlUKillsToTheStart", .keys = "foo bar<Left><Left><C-u>", .line = "ar"},
        EditCase{.name = "CtrlUThenCtrlY",
                 .keys = "foo bar<Left><Left><C-u><C-y>",
                 .line = "foo bar",
                 .cursor = 5},
        EditCase{.name = "CtrlKKillsToTheEnd",
                 .keys = "foo bar<Home><M-f><C-k>",
                 .line = "foo",
                 .cursor = 3},
        EditCase{.name = "CtrlKThenCtrlYAtTheStart",
                 .keys = "foo bar<Home><M-f><C-k><Home><C-y>",
                 .line = " barfoo",
                 .cursor = 4},
        EditCase{.name = "AltDKillsToTheWordsEnd", .keys = "foo bar<Home><M-d>", .line = " bar"},
        EditCase{.name = "AltDThenCtrlY",
                 .keys = "foo bar<Home><M-d><End><C-y>",
                 .line = " barfoo",
                 .cursor = 7},
        EditCase{.name = "AltBackspaceKillsTheWordBefore",
                 .keys = "foo bar<M-BS>",
                 .line = "foo ",
                 .cursor = 4},
        EditCase{.name = "AltBackspaceThenCtrlY",
                 .keys = "foo bar<M-BS><Home><C-y>",
                 .line = "barfoo ",
                 .cursor = 3},
        // Kills in a row add up, in the line's order; a key between them
        // starts afresh.
        EditCase{.name = "AltDTwiceThenCtrlY",
                 .keys = "ab cd ef<Home><M-d><M-d><C-y>",
                 .line = "ab cd ef",
                 .cursor = 5},
        EditCase{.name = "CtrlWTwiceThenCtrlY",
                 .keys = "ab cd<C-w><C-w><C-y>",
                 .line = "ab cd",
                 .cursor = 5},
        EditCase{.name = "AKillAfterAMoveStartsAfresh",
                 .keys = "ab cd<C-w><Home><C-k><C-y><C-y>",
                 .line = "ab ab ",
                 .cursor = 6},
        EditCase{.name = "CtrlYWithNothingKilledRings",
                 .keys = "ab<C-y>",
                 .line = "ab",
                 .cursor = 2,
                 .bells = 1}));

// The line being typed lies one step below the newest entry, so Down from MSFT returns to it and a
// further Down would ring. It comes back with the cursor at its end, not where it was: "MS" left
// with the cursor at 1 returns with it at 2. An entry that can't be a line is passed over without
// a bell, and costs no extra key.
INSTANTIATE_TEST_SUITE_P(
    History, Editor,
    testing::Values(
        EditCase{.name = "UpGivesTheNewest",
                 .history = kIds,
                 .keys = "<Up>",
                 .line = "MSFT",
                 .cursor = 4},
        EditCase{
            .name = "UpTwice", .history = kIds, .keys = "<Up><Up>", .line = "IBMX", .cursor = 4},
        EditCase{.name = "CtrlPAndCtrlN",
                 .history = kIds,
                 .keys = "<C-p><C-p><C-p><C-n>",
                 .line = "IBMX",
                 .cursor = 4},
        EditCase{.name = "UpPastTheOldestRings",
                 .history = kIds,
                 .keys = "<Up><Up><Up><Up><Up>",
                 .line = "AAPL",
                 .cursor = 4,
                 .bells = 1},
        EditCase{.name = "DownAtTheNewestRings",
                 .history = kIds,
                 .keys = "MS<Down>",
                 .line = "MS",
                 .cursor = 2,
                 .bells = 1},
        EditCase{.name = "UpWithNoHistoryRings", .keys = "<Up>", .bells = 1},
        EditCase{.name = "DownGivesBackTheLineTyped",
                 .history = kIds,
                 .keys = "MS<Left><Up><Up><Down><Down>",
                 .line = "MS",
                 .cursor = 2},
        // Longer than any buffer of 1024 a line editor might keep: the line
        // comes back whole.
        EditCase{.name = "DownGivesBackALongLineWhole",
                 .history = kIds,
                 .keys = times(1100, "x") + "<Up><Down>",
                 .line = times(1100, "x"),
                 .cursor = 1100},
        EditCase{.name = "DownGivesBackALongLineOfTwoByteCharactersWhole",
                 .history = kIds,
                 .keys = times(1025, "\xc3\xa9") + "<Up><Up><Down><Down><Enter>",
                 .line = times(1025, "\xc3\xa9"),
                 .cursor = 2050,
                 .done = true},
        EditCase{.name = "EnterSendsARecalledLine",
                 .history = kIds,
                 .keys = "<Up><Left><Enter>",
                 .line = "MSFT",
                 .cursor = 3,
                 .done = true},
        // An ID that no line may hold (from a file written in another
        // encoding) is stepped over.
        EditCase{.name = "UpStepsOverWhatIsNoText",
                 .history = {"IBM", "\xff\xfe", "AAPL"},
                 .keys = "<Up><Up>",
                 .line = "IBM",
                 .cursor = 3}));

// A match puts the cursor at its start: "FT" in MSFT gives 2. A longer pattern is tried from the
// present match, a shortened one from the newest entry again, so Backspace after "IB" and Ctrl-R
// goes from IBM to IBMX. Each failing key rings: in "IBMQR" and Ctrl-R, the Q, the R and the
// Ctrl-R make 3. Ctrl-G restores line, cursor and history place, while another key keeps the match
// and then acts on it. The line being typed is searched too, as the rows without a history show.
INSTANTIATE_TEST_SUITE_P(
    Search, Editor,
    testing::Values(EditCase{.name = "FindsTheNewestMatch",
                             .history = kIds,
                             .keys = "<C-r>IB",
                             .line = "IBMX",
                             .prompt = "(reverse-i-search)'IB': "},
                    EditCase{.name = "TheCursorAtTheMatch",
                             .history = kIds,
                             .keys = "<C-r>FT",
                             .line = "MSFT",
                             .cursor = 2,
                             .prompt = "(reverse-i-search)'FT': "},
                    EditCase{.name = "CtrlRAgainGoesFurtherBack",
                             .history = kIds,
                             .keys = "<C-r>IB<C-r>",
                             .line = "IBM",
                             .prompt = "(reverse-i-search)'IB': "},
                    EditCase{.name = "NothingFurtherBackFails",
                             .history = kIds,
                             .keys = "<C-r>IB<C-r><C-r>",
                             .line = "IBM",
                             .bells = 1,
                             .prompt = "(failed reverse-i-search)'IB': "},
                    // Nothing further back than IBM, but IBM itself holds "IBM".
                    EditCase{.name = "AfterNothingFurtherBackAGrownPatternMatchesWhereItIs",
                             .history = kIds,
                             .keys = "<C-r>IB<C-r><C-r>M",
                             .line = "IBM",
                             .bells = 1,
                             .prompt = "(reverse-i-search)'IBM': "},
                    EditCase{.name = "AFailedPatternFailsAsItGrowsAndFurtherBack",
                             .history = kIds,
                             .keys = "<C-r>IBMQR<C-r>",
                             .line = "IBMX",
                             .bells = 3,
                             .prompt = "(failed reverse-i-search)'IBMQR': "},
                    EditCase{.name = "NoMatchKeepsTheLastOne",
                             .history = kIds,
                             .keys = "<C-r>IBMQ",
                             .line = "IBMX",
                             .bells = 1,
                             .prompt = "(failed reverse-i-search)'IBMQ': "},
                    EditCase{.name = "BackspaceTakesBackACharacter",
                             .history = kIds,
                             .keys = "<C-r>IBMQ<BS>",
                             .line = "IBMX",
                             .bells = 1,
                             .prompt = "(reverse-i-search)'IBM': "},
                    EditCase{.name = "BackspaceSearchesAfreshFromTheStart",
                             .history = kIds,
                             .keys = "<C-r>IB<C-r><BS>",
                             .line = "IBMX",
                             .prompt = "(reverse-i-search)'I': "},
                    EditCase{.name = "EnterTakesTheMatch",
                             .history = kIds,
                             .keys = "<C-r>IB<C-r><Enter>",
                             .line = "IBM",
                             .done = true},
                    EditCase{.name = "CtrlGGivesBackTheLineAndTheCursor",
                             .history = kIds,
                             .keys = "MS<Left><C-r>IB<C-g>",
                             .line = "MS",
                             .cursor = 1},
                    EditCase{.name = "CtrlGGivesBackThePlaceInTheHistory",
                             .history = kIds,
                             .keys = "<Up><Up><C-r>AP<C-g><Up>",
                             .line = "IBM",
                             .cursor = 3},
                    EditCase{.name = "CtrlGKeepsTheLineTypedForDown",
                             .history = kIds,
                             .keys = "MS<Up><C-r>AP<C-g><Down>",
                             .line = "MS",
                             .cursor = 2},
                    // In a 20000-column window a line editor once let the search's
                    // pattern into the line.
                    EditCase{.name = "CtrlGThenEnterSendsTheLineAsItWas",
                             .keys = "IBM<Home><End>x<C-r>I<C-g><Enter>",
                             .line = "IBMx",
                             .cursor = 4,
                             .done = true},
                    EditCase{.name = "AnotherKeyTakesTheMatchThenActs",
                             .history = kIds,
                             .keys = "<C-r>IB<C-r><Right>",
                             .line = "IBM",
                             .cursor = 1},
                    EditCase{.name = "AKeyAfterTheSearchEdits",
                             .history = kIds,
                             .keys = "<C-r>PL<C-e>X",
                             .line = "AAPLX",
                             .cursor = 5},
                    EditCase{.name = "DownFromTheMatchWalksOnToTheLineTyped",
                             .history = kIds,
                             .keys = "MS<C-r>PL<Left><Down><Down><Down><Down>",
                             .line = "MS",
                             .cursor = 2},
                    EditCase{.name = "CtrlRWithNoPatternRings",
                             .history = kIds,
                             .keys = "<C-r><C-r>",
                             .bells = 1,
                             .prompt = "(reverse-i-search)'': "},
                    EditCase{.name = "CtrlGWithNoSearchRings",
                             .keys = "ab<C-g>",
                             .line = "ab",
                             .cursor = 2,
                             .bells = 1},
                    // Ctrl-W adds the rest of the word at the match (after what the
                    // pattern matched there), as emacs and bash do.
                    EditCase{.name = "CtrlWAddsTheRestOfTheWordAtTheMatch",
                             .history = {"IBM.X stuff", "AAPL"},
                             .keys = "<C-r>IB<C-w>",
                             .line = "IBM.X stuff",
                             .prompt = "(reverse-i-search)'IBM.X': "},
                    EditCase{.name = "CtrlWWithTheCursorInsideTheLineAddsTheWord",
                             .keys = "ab IBM.X cd<C-Left><C-Left><Right><C-r><C-w>",
                             .line = "ab IBM.X cd",
                             .cursor = 4,
                             .prompt = "(reverse-i-search)'BM.X': "},
                    // The word that once overran a line editor's buffer: 600 bytes,
                    // the cursor inside it; Enter sends the line whole.
                    EditCase{.name = "CtrlWAddsALongWord",
                             .keys = times(600, "a") + "<Home>" + times(10, "<Right>") +
                                     "<C-r><C-w><Enter>",
                             .line = times(600, "a"),
                             .cursor = 10,
                             .done = true},
                    EditCase{.name = "CtrlWAtTheLinesEndRings",
                             .history = kIds,
                             .keys = "ab<C-r><C-w>",
                             .line = "ab",
                             .cursor = 2,
                             .bells = 1,
                             .prompt = "(reverse-i-search)'': "}));

// Ctrl-V takes the next key's bytes as they came: Up adds three, so with the x the cursor is at 4.
// A quoted Ctrl-@ rings and adds nothing, so no zero byte enters the line; unquoted, it is
// silently ignored. Tab completes only what stands before the cursor: in "MQ" with the cursor at
// 1, M grows to MSFT and the Q stays behind it. Bells for bad input go by sequence, not by byte:
// \xff rings once, and so does the two-byte control \xc2\x85.
INSTANTIATE_TEST_SUITE_P(
    Keys, Editor,
    testing::Values(EditCase{.name = "TabCompletesFromTheHistory",
                             .history = kIds,
                             .keys = "A<Tab>",
                             .line = "AAPL",
                             .cursor = 4},
                    EditCase{.name = "TabAsFarAsTheIdsAgree",
                             .history = kIds,
                             .keys = "I<Tab>",
                             .line = "IBM",
                             .cursor = 3},
                    EditCase{.name = "TabWithNothingToAddRings",
                             .history = kIds,
                             .keys = "IBM<Tab>",
                             .line = "IBM",
                             .cursor = 3,
                             .bells = 1},
                    EditCase{.name = "TabCompletesWhatIsBeforeTheCursor",
                             .history = kIds,
                             .keys = "MQ<Left><Tab>",
                             .line = "MSFTQ",
                             .cursor = 4},
                    EditCase{.name = "CtrlVPutsInAltWithACharacterAsTyped",
                             .keys = "ab<C-v>\x1b\xc3\xa9"
                                     "cd",
                             .line = "ab\x1b\xc3\xa9"
                                     "cd",
                             .cursor = 7},
                    EditCase{.name = "CtrlVPutsInASequenceWhole",
                             .keys = "<C-v><Up>x",
                             .line = "\x1b[Ax",
                             .cursor = 4},
                    EditCase{.name = "CtrlVPutsInAControl",
                             .keys = "a<C-v><Tab><C-v><C-d>",
                             .line = "a\t\x04",
                             .cursor = 3},
                    // A sequence cut short inside a character (Alt with a character
                    // that a byte broke off) is no text a line may hold: the bell.
                    EditCase{.name = "CtrlVThenAltWithACharacterCutShortRings",
                             .keys = "<C-v>\x1b\xc3"
                                     "A",
                             .line = "A",
                             .cursor = 1,
                             .bells = 1},
                    EditCase{.name = "CtrlVThenAltWithCtrlAtRings",
                             .keys = "<C-v>\x1b<C-@>b",
                             .line = "b",
                             .cursor = 1,
                             .bells = 1},
                    EditCase{.name = "CtrlVThenCtrlAtRings",
                             .keys = "a<C-v><C-@>b",
                             .line = "ab",
                             .cursor = 2,
                             .bells = 1},
                    EditCase{.name = "CtrlLClearsTheScreen",
                             .keys = "ab<C-l>",
                             .line = "ab",
                             .cursor = 2,
                             .cleared = true},
                    EditCase{.name = "EnterSendsTheWholeLine",
                             .keys = "IBM<Left><Enter>X",
                             .line = "IBM",
                             .cursor = 2,
                             .done = true},
                    EditCase{.name = "ABracketedPasteIsTakenAsTyped",
                             .keys = "<PasteStart>IBM<PasteEnd>",
                             .line = "IBM",
                             .cursor = 3},
                    // The markers are the terminal's: Ctrl-V never puts one in
                    // the line, and a Ctrl-V at a paste's end quotes nothing typed
                    // after it.
                    EditCase{.name = "CtrlVBeforeAPasteQuotesNoMarker",
                             .keys = "a<C-v><PasteStart>IBM<PasteEnd>",
                             .line = "aIBM",
                             .cursor = 4},
                    EditCase{.name = "CtrlVAtAPastesEndQuotesNothingAfterIt",
                             .keys = "<PasteStart>IB<C-v><PasteEnd><C-a>x",
                             .line = "xIB",
                             .cursor = 1},
                    EditCase{.name = "CtrlVThenEscapeBeforeAPasteQuotesNoMarker",
                             .keys = "a<C-v>\x1b<PasteStart>b<PasteEnd>",
                             .line = "ab",
                             .cursor = 2},
                    EditCase{.name = "AnUnboundKeyDoesNothing",
                             .keys = "a<F5>b<C-x><C-@>",
                             .line = "ab",
                             .cursor = 2},
                    EditCase{.name = "WhatIsNoCharacterRings",
                             .keys = "a\xff"
                                     "b\xc2\x85"
                                     "c",
                             .line = "abc",
                             .cursor = 3,
                             .bells = 2}));

}  // namespace
