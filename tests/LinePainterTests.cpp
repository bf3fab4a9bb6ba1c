// The line painter held against tables: draws of a prompt, a line and a
// cursor in a window, their bytes given to a model of the terminal
// (TerminalModel), and what the screen then shows. After every draw the
// screen shows the painter's rows from the cursor's row up, the cursor
// where the painter says, and nothing below; at the end it shows the rows
// of the case. The locale (UTF-8) is set for the program in
// LineEditorTests.cpp.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Basics.h"
#include "LinePainter.h"
#include "TerminalModel.h"

namespace {

constexpr size_t kAtTheEnd = std::string::npos;

struct Draw {
  std::string prompt = "> ";
  std::string line = {};
  size_t cursor = kAtTheEnd;  // a byte offset in the line
  WindowSize window = {20, 4};
  // The window was resized to `window` before the draw: the terminal
  // rewrapped its lines, and the painter is told.
  bool resized = false;
  // What was written before the draw by others (Ctrl-L's clear, a shell
  // after a stop), after which the painter forgets its drawing; whether
  // the cursor's row is then blank.
  const char* written = nullptr;
  bool blank = true;
};

struct PaintCase {
  const char* name;
  std::vector<std::string> transcript = {};  // rows above the prompt
  std::vector<Draw> draws;
  std::vector<std::string> rows;  // the screen at the end; the rest blank
  int row = 0;                    // the cursor at the end
  int column = 0;
  bool newlineReturns = true;  // ONLCR
};
PRINTS_ITS_NAME(PaintCase);

std::vector<std::string> texts(const LinePainter& painter) {
  std::vector<std::string> rows;
  for (const LinePainter::Row& row : painter.rows())
    rows.push_back(row.text);
  return rows;
}

class Painter : public testing::TestWithParam<PaintCase> {};

TEST_P(Painter, ShowsThePromptAndTheLine) {
  const PaintCase& c = GetParam();
  ASSERT_FALSE(c.draws.empty());
  TerminalModel screen(c.draws[0].window.columns, c.draws[0].window.rows);
  screen.newlineReturns(c.newlineReturns);
  for (const std::string& row : c.transcript)
    screen.write(row + "\r\n");
  LinePainter painter;
  painter.newlineReturns(c.newlineReturns);
  for (size_t i = 0; i < c.draws.size(); ++i) {
    const Draw& draw = c.draws[i];
    std::string out;
    if (draw.resized) {
      screen.resize(draw.window.columns, draw.window.rows, true);
      painter.resized(draw.window, out);
    }
    if (draw.written != nullptr) {
      screen.write(draw.written);
      painter.forget(draw.blank);
    }
    size_t cursor = draw.cursor == kAtTheEnd ? draw.line.size() : draw.cursor;
    painter.draw(draw.prompt, draw.line, cursor, draw.window, out);
    screen.write(out);
    EXPECT_EQ(screen.differenceFrom(texts(painter), painter.cursorRow(), painter.cursorColumn()),
              "")
        << "after draw " << i;
  }
  std::vector<std::string> expected = c.rows;
  expected.resize(static_cast<size_t>(screen.height()));
  EXPECT_EQ(screen.rows(), expected);
  EXPECT_EQ(screen.cursorRow(), c.row);
  EXPECT_EQ(screen.cursorColumn(), c.column);
  EXPECT_EQ(screen.bells(), 0);
}

std::string times(size_t count, std::string_view text) {
  std::string all;
  for (size_t i = 0; i < count; ++i)
    all += text;
  return all;
}

const std::string kDigits = times(5, "0123456789");  // five rows of ten

INSTANTIATE_TEST_SUITE_P(
    Rows, Painter,
    testing::Values(
        PaintCase{.name = "AShortLine", .draws = {{.line = "IBM"}}, .rows = {"> IBM"}, .column = 5},
        PaintCase{.name = "TheCursorInside",
                  .draws = {{.line = "IBM", .cursor = 1}},
                  .rows = {"> IBM"},
                  .column = 3},
        PaintCase{.name = "AnEmptyLine", .draws = {{.line = ""}}, .rows = {">"}, .column = 2},
        PaintCase{.name = "BelowATranscript",
                  .transcript = {"Enter stock ID: IBM", "IBM 1.00"},
                  .draws = {{.line = "AA"}},
                  .rows = {"Enter stock ID: IBM", "IBM 1.00", "> AA"},
                  .row = 2,
                  .column = 4},
        PaintCase{.name = "ALineWrapsAtTheLastColumn",
                  .draws = {{.line = "abcdefghijkl", .window = {10, 4}}},
                  .rows = {"> abcdefgh", "ijkl"},
                  .row = 1,
                  .column = 4},
        PaintCase{.name = "ALineExactlyFillingARowHasTheCursorOnTheNext",
                  .draws = {{.line = "abcdefgh", .window = {10, 4}}},
                  .rows = {"> abcdefgh"},
                  .row = 1,
                  .column = 0},
        PaintCase{.name = "TheCursorInTheLastColumn",
                  .draws = {{.line = "abcdefgh", .cursor = 7, .window = {10, 4}}},
                  .rows = {"> abcdefgh"},
                  .column = 9},
        PaintCase{.name = "MovesBackFromTheRowAfterAFullOne",
                  .draws = {{.line = "abcdefgh", .window = {10, 4}},
                            {.line = "abcdefgh", .cursor = 0, .window = {10, 4}}},
                  .rows = {"> abcdefgh"},
                  .column = 2},
        PaintCase{
            .name = "WithoutOnlcr",
            .draws = {{.line = kDigits, .window = {10, 8}},
                      {.line = kDigits, .cursor = 3, .window = {10, 8}},
                      {.line = kDigits + "x", .window = {10, 8}}},
            .rows = {"> 01234567", "8901234567", "8901234567", "8901234567", "8901234567", "89x"},
            .row = 5,
            .column = 3,
            .newlineReturns = false}));

INSTANTIATE_TEST_SUITE_P(
    Characters, Painter,
    testing::Values(PaintCase{.name = "DoubleWidthCharacters",
                              .draws = {{.line = "\xe4\xb8\xad\xe6\x96\x87x"}},
                              .rows = {"> \xe4\xb8\xad\xe6\x96\x87x"},
                              .column = 7},
                    PaintCase{.name = "TheCursorBeforeADoubleWidthCharacter",
                              .draws = {{.line = "\xe4\xb8\xad\xe6\x96\x87x", .cursor = 3}},
                              .rows = {"> \xe4\xb8\xad\xe6\x96\x87x"},
                              .column = 4},
                    PaintCase{.name = "ADoubleWidthCharacterThatDoesNotFitStartsTheNextRow",
                              .draws = {{.line = "ab\xe4\xb8\xad", .window = {5, 4}}},
                              .rows = {"> ab", "\xe4\xb8\xad"},
                              .row = 1,
                              .column = 2},
                    PaintCase{.name = "ADoubleWidthCharacterInTheLastTwoColumns",
                              .draws = {{.line = "\xe4\xb8\xad", .window = {4, 4}}},
                              .rows = {"> \xe4\xb8\xad"},
                              .row = 1,
                              .column = 0},
                    PaintCase{.name = "ACombiningCharacterJoinsItsBase",
                              .draws = {{.line = "e\xcc\x81x"}},
                              .rows = {"> e\xcc\x81x"},
                              .column = 4},
                    // A combining character is in its base's cell: erasing after the
                    // base leaves it, the base is written again.
                    PaintCase{.name = "ACombiningCharacterTakenAway",
                              .draws = {{.line = "ae\xcc\x81"}, {.line = "ae"}},
                              .rows = {"> ae"},
                              .column = 4},
                    PaintCase{.name = "ACombiningCharacterTakenAwayBeforeAnother",
                              .draws = {{.line = "ae\xcc\x81x"}, {.line = "aex"}},
                              .rows = {"> aex"},
                              .column = 5},
                    PaintCase{.name = "ACombiningCharacterAtTheLastColumn",
                              .draws = {{.line = "abe\xcc\x81", .window = {5, 4}}},
                              .rows = {"> abe\xcc\x81"},
                              .row = 1,
                              .column = 0},
                    PaintCase{.name = "ControlsAreShownVisibly",
                              .draws = {{.line = "a\tb\x1b\xc2\x85"}},
                              .rows = {"> a^Ib^[<U+0085>"},
                              .column = 16},
                    PaintCase{.name = "AOneByOneWindow",
                              .draws = {{.prompt = "", .line = "a", .cursor = 0, .window = {1, 1}}},
                              .rows = {"a"}},
                    PaintCase{.name = "AOneByOneWindowAtTheEnd",
                              .draws = {{.prompt = "", .line = "ab", .window = {1, 1}}},
                              .rows = {""}},
                    PaintCase{.name = "AOneByOneWindowWithAPromptAndADoubleWidthCharacter",
                              .draws = {{.line = "\xe4\xb8\xad", .cursor = 0, .window = {1, 1}}},
                              .rows = {"?"}},
                    PaintCase{.name = "OneColumn",
                              .draws = {{.line = "ab", .window = {1, 6}}},
                              .rows = {">", "", "a", "b"},
                              .row = 4}));

INSTANTIATE_TEST_SUITE_P(
    Changes, Painter,
    testing::Values(
        PaintCase{.name = "ALineTallerThanTheWindowShowsTheCursorsRows",
                  .draws = {{.line = kDigits, .window = {10, 3}}},
                  .rows = {"8901234567", "8901234567", "89"},
                  .row = 2,
                  .column = 2},
        PaintCase{.name = "ATallLineWithTheCursorBackAtTheStart",
                  .draws = {{.line = kDigits, .window = {10, 3}},
                            {.line = kDigits, .cursor = 0, .window = {10, 3}}},
                  .rows = {"> 01234567", "8901234567", "8901234567"},
                  .column = 2},
        PaintCase{.name = "ATallLineBelowATranscript",
                  .transcript = {"one", "two"},
                  .draws = {{.line = "abc", .window = {10, 3}},
                            {.line = kDigits, .window = {10, 3}},
                            {.line = kDigits, .cursor = 25, .window = {10, 3}}},
                  .rows = {"> 01234567", "8901234567", "8901234567"},
                  .row = 2,
                  .column = 7},
        // Longer than the window many times over: the window's rows
        // around the cursor, those above scrolled off.
        PaintCase{.name = "AVeryLongLineShowsTheRowsAroundTheCursor",
                  .draws = {{.line = "ab" + times(6, kDigits), .window = {10, 3}},
                            {.line = "ab" + times(6, kDigits), .cursor = 150, .window = {10, 3}}},
                  .rows = {"8901234567", "8901234567", "8901234567"},
                  .row = 2,
                  .column = 0},
        PaintCase{.name = "AVeryLongLineThenItsStart",
                  .draws = {{.line = "ab" + times(6, kDigits), .cursor = 150, .window = {10, 3}},
                            {.line = "ab" + times(6, kDigits), .cursor = 1, .window = {10, 3}}},
                  .rows = {"> ab012345", "6789012345", "6789012345"},
                  .row = 0,
                  .column = 3},
        PaintCase{.name = "ALineThatShrinksLeavesNothing",
                  .draws = {{.line = "abcdefghijklmnop", .window = {10, 4}},
                            {.line = "ab", .window = {10, 4}}},
                  .rows = {"> ab"},
                  .column = 4},
        PaintCase{.name = "ADoubleWidthCharacterWrapsAwayAndBack",
                  .draws = {{.line = "abc\xe4\xb8\xad", .window = {6, 4}},
                            {.line = "ab\xe4\xb8\xad", .window = {6, 4}},
                            {.line = "abc\xe4\xb8\xad", .window = {6, 4}}},
                  .rows = {"> abc", "\xe4\xb8\xad"},
                  .row = 1,
                  .column = 2},
        PaintCase{.name = "AfterTheScreenWasCleared",
                  .transcript = {"one", "two"},
                  .draws = {{.line = "IBM"}, {.line = "IBM", .written = "\x1b[H\x1b[2J"}},
                  .rows = {"> IBM"},
                  .column = 5},
        PaintCase{
            .name = "AfterAShellWroteOnTheCursorsRow",
            .draws = {{.line = "abcdefghijklmnopqrstuvwxyz"},
                      {.line = "IBM", .written = "\r\n\r\n[1]+ Stopped\r\n$ fg", .blank = false}},
            .rows = {"stuvwxyz", "", "[1]+ Stopped", "> IBM"},
            .row = 3,
            .column = 5},
        PaintCase{.name = "ThePromptOfASearch",
                  .draws = {{.line = "IBM", .window = {30, 4}},
                            {.prompt = "(reverse-i-search)'I': ",
                             .line = "IBM",
                             .cursor = 0,
                             .window = {30, 4}}},
                  .rows = {"(reverse-i-search)'I': IBM"},
                  .column = 23},
        PaintCase{.name = "ResizedNarrower",
                  .transcript = {"one", "two"},
                  .draws = {{.line = "abcdefghijkl", .window = {20, 5}},
                            {.line = "abcdefghijkl", .window = {10, 5}, .resized = true}},
                  .rows = {"one", "two", "> abcdefgh", "ijkl"},
                  .row = 3,
                  .column = 4},
        PaintCase{.name = "ResizedWider",
                  .transcript = {"one", "two"},
                  .draws = {{.line = "abcdefghijkl", .window = {10, 5}},
                            {.line = "abcdefghijkl", .window = {20, 5}, .resized = true}},
                  .rows = {"one", "two", "> abcdefghijkl"},
                  .row = 2,
                  .column = 14},
        // A row that ends before a double-width character, drawn shorter
        // than it was: the terminal must still know it and the next as one
        // line, to rewrap them as one.
        PaintCase{.name = "ResizedAfterARowBeforeADoubleWidthCharacterShrank",
                  .draws = {{.line = "abcdx\xe4\xb8\xad", .window = {6, 4}},
                            {.line = "abc\xe4\xb8\xadx", .window = {6, 4}},
                            {.line = "abc\xe4\xb8\xadx", .window = {12, 4}, .resized = true}},
                  .rows = {"> abc\xe4\xb8\xadx"},
                  .column = 8},
        PaintCase{.name = "ResizedToFewerRowsThanTheLine",
                  .draws = {{.line = kDigits, .cursor = 12, .window = {10, 8}},
                            {.line = kDigits, .cursor = 12, .window = {10, 2}, .resized = true}},
                  .rows = {"> 01234567", "8901234567"},
                  .row = 1,
                  .column = 4},
        // Drawn after a stop on a row that a shell's line wrapped into: the
        // terminal rewraps the drawing after that line's cells, so its end
        // moves a row further down than the drawing alone would take.
        PaintCase{
            .name = "ResizedAfterDrawingOnARowThatALineWrappedInto",
            .draws =
                {{.line = "abcd", .cursor = 1, .window = {3, 6}, .written = "$ xy", .blank = false},
                 {.line = "abcd", .cursor = 1, .window = {8, 6}, .resized = true}},
            .rows = {"> abcd"},
            .column = 3},
        // At the new width the terminal wraps each double-width character
        // that does not fit in a row's last column to the next row: the
        // rewrapped drawing takes more rows than its cells alone would.
        PaintCase{.name = "ResizedWhereDoubleWidthCharactersWrapAnew",
                  .draws = {{.prompt = "\xe4\xb8\xad> ", .line = "}\xe4\xb8\xad", .window = {7, 6}},
                            {.prompt = "\xe4\xb8\xad> ",
                             .line = "B}\xe4\xb8\xad"
                                     "0\xe4\xb8\xad\xe6\x96\x87"
                                     "e",
                             .cursor = 1,
                             .window = {7, 6}},
                            {.prompt = "\xe4\xb8\xad> ",
                             .line = "B}\xe4\xb8\xad"
                                     "0\xe4\xb8\xad\xe6\x96\x87"
                                     "e",
                             .cursor = 1,
                             .window = {4, 6},
                             .resized = true}},
                  .rows = {"\xe4\xb8\xad>", "B}\xe4\xb8\xad", "0\xe4\xb8\xad",
                           "\xe6\x96\x87"
                           "e"},
                  .row = 1,
                  .column = 1},
        PaintCase{.name = "ResizedToOneByOne",
                  .draws = {{.line = "abc", .cursor = 1, .window = {10, 3}},
                            {.line = "abc", .cursor = 1, .window = {1, 1}, .resized = true}},
                  .rows = {"b"}}));

// What a key typed at the end of a short line costs: the character, and
// no other byte (no prompt written again, no move).
TEST(PainterCost, ACharacterTypedAtTheEndWritesOnlyItself) {
  LinePainter painter;
  std::string out;
  painter.draw("Enter stock ID: ", "IB", 2, {80, 24}, out);
  out.clear();
  painter.draw("Enter stock ID: ", "IBM", 3, {80, 24}, out);
  EXPECT_EQ(out, "M");
  out.clear();
  painter.draw("Enter stock ID: ", "IBM", 3, {80, 24}, out);
  EXPECT_EQ(out, "") << "a draw with nothing changed writes nothing";
}

// A key in the middle of a line taller than the window writes no more
// than the window holds, whatever the line's length.
TEST(PainterCost, AKeyInALongLineWritesTheWindowsRowsAtMost) {
  LinePainter painter;
  std::string line = times(100000, "x");
  std::string out;
  painter.draw("> ", line, 50000, {80, 24}, out);
  out.clear();
  line.insert(50000, "y");
  painter.draw("> ", line, 50001, {80, 24}, out);
  EXPECT_LE(out.size(), 80U * 24U + 200U);
}

}  // namespace
