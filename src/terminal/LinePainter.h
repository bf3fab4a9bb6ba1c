// Drawing the prompt and the line being edited on a terminal.
#ifndef MOCK_MARKET_LINE_PAINTER_H_
#define MOCK_MARKET_LINE_PAINTER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalText.h"

// The size of the terminal's window, in character cells.
struct WindowSize {
  int columns = 80;
  int rows = 24;
};

// Draws the prompt and the line as a function of what it drew last: given
// them, the cursor and the window's size, it appends to `out` the bytes
// that bring the screen there, and writes nothing itself.
//
// The line wraps at the window's last column as the terminal wraps it
// (a double-width character that does not fit in a row's last column
// starts the next row), and is written in one piece, so that the terminal
// knows it as one line and rewraps it when the window is resized. Only the
// rows that changed are written again. A line taller than the window shows
// the window's rows around the cursor, so that a key costs work in the
// window's size, not the line's; the rows above have scrolled off, as any
// long text does.
//
// It uses only what every terminal since the VT100 has: CR, LF, the
// cursor up, down and right by N, and erase to the end of the row. Controls
// in the line are shown as a terminal's own cannot be trusted to show them:
// ^X for C0 controls and DEL, <U+XXXX> for what has no width of its own.
class LinePainter {
 public:
  // A row as drawn: its bytes, the columns they fill, and where its last
  // character starts (its column and its bytes' start in `text`).
  struct Row {
    std::string text;
    int width = 0;
    int lastColumn = 0;
    size_t lastStart = 0;
    bool operator==(const Row& other) const { return text == other.text; }
  };

  LinePainter() = default;

  // Whether the terminal starts a line feed at the row's start (its
  // output mode ONLCR), as is usual: then a line feed alone ends a row.
  void newlineReturns(bool returns) { newlineReturns_ = returns; }

  // Draws `prompt` and `line` with the cursor before the byte at `cursor`.
  void draw(std::string_view prompt, std::string_view line, size_t cursor, WindowSize window,
            std::string& out);

  // The window is now `window`: a terminal that rewraps its lines keeps
  // the cursor after the same text, so the drawing's first row is as many
  // rows above the cursor as what is before the cursor fills at the new
  // width. Moves there, clears the rows the drawing now takes, and draws
  // from there at the next draw().
  void resized(WindowSize window, std::string& out);

  // Moves the cursor to the start of a fresh row below the drawing, which
  // stays as it is; the next draw() starts there.
  void leave(std::string& out);

  // What was drawn is gone (the screen was cleared; another program has
  // had the terminal): the next draw() starts afresh at the start of the
  // cursor's row, which is `blank` from there on or holds what it holds.
  void forget(bool blank);

  // The drawing as it stands: its rows, and the cursor's row and column in
  // them.
  const std::vector<Row>& rows() const { return rows_; }
  int cursorRow() const { return cursorRow_; }
  int cursorColumn() const { return cursorColumn_; }

 private:
  // The most glyphs a character is shown as: <U+10FFFF>, with room.
  static constexpr size_t kMostGlyphs = 16;
  struct Glyph {
    char text[kMostGlyphs];
    size_t size;
    int width;
  };
  void layout(std::string_view prompt, std::string_view line, size_t cursor);
  size_t glyphs(std::string_view prompt, std::string_view line, size_t at, Glyph* out,
                size_t* count) const;
  size_t anchorBefore(std::string_view prompt, std::string_view line, size_t at, int budget) const;
  struct Shared {
    size_t bytes = 0;
    int columns = 0;
  };
  Shared shared(const std::string& before, const std::string& now) const;
  void moveTo(int row, int column, std::string& out);

  CharacterSteps steps_;
  WindowSize window_;
  // Where the drawing starts in the prompt and the line as one text: 0, or
  // for a line taller than the window the start of its first row shown.
  size_t anchor_ = 0;
  size_t promptSize_ = 0;  // the prompt's size at the last draw
  std::vector<Row> rows_;
  std::vector<Row> drawn_;  // what the screen shows
  // Whether rows_, and drawn_, hold a double-width character.
  bool rowsWide_ = false;
  bool drawnWide_ = false;
  int cursorRow_ = 0;
  int cursorColumn_ = 0;
  // Where the terminal's cursor is, in the rows drawn, and whether it is
  // past the last column of a full row (the terminal's pending wrap).
  int row_ = 0;
  int column_ = 0;
  bool pendingWrap_ = false;
  // Whether the screen has a drawing of ours, and where the cursor was in
  // it (for resized()), counted from the drawing's first cell.
  bool showing_ = false;
  // Whether the rows from the drawing's first on are blank but for what
  // it drew (a fresh row after the transcript, or rows it cleared).
  bool blank_ = true;
  // Whether the drawing starts where a line starts for the terminal (a
  // fresh row, or the top of a cleared screen), which tells where a resize
  // rewraps it. Not after a stop: the row found then may go on from one
  // above.
  bool startKnown_ = true;
  bool newlineReturns_ = true;
};

#endif  // MOCK_MARKET_LINE_PAINTER_H_
