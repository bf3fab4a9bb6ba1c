// A small model of a terminal's screen, for the line painter's tests and
// its fuzz target: what a drawing's bytes leave on the screen.
#ifndef MOCK_MARKET_TESTS_TERMINAL_MODEL_H_
#define MOCK_MARKET_TESTS_TERMINAL_MODEL_H_

#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

// A grid of cells, columns x rows, that takes bytes as xterm does, but only
// those the painter may write: printable characters in the locale's
// encoding (UTF-8 in the tests) by their wcwidth, a double-width one
// taking two cells and wrapping to the next row when it does not fit in
// the last column, a combining one joining the cell before; CR; LF (which
// also returns to the row's start when the terminal has ONLCR); BEL,
// counted; and CSI n A, n B and n C (clamped at the screen's edges, never
// scrolling), K (erase to the row's end), H and 2 J (Ctrl-L's clear).
// Printing in the last column leaves the cursor there with a wrap pending,
// which the next printable character makes (scrolling at the bottom row)
// and CR, LF and the cursor's moves cancel. Anything else is an error,
// kept with what the model was given, so that a test fails on bytes the
// painter was not to write.
class TerminalModel {
 public:
  TerminalModel(int columns, int rows);

  // Whether LF also returns to the row's start (the output mode ONLCR).
  void newlineReturns(bool returns) { newlineReturns_ = returns; }

  void write(std::string_view bytes);

  // The window is now `columns` x `rows`. With `rewrap`, as VTE, tmux and
  // kitty do, each line that the terminal wrapped is wrapped anew at the new
  // width (the blank that a double-width character left at a row's end is
  // a cell of the line, as the painter counts it), with the cursor after
  // the same cells; without, the rows are kept, cut
  // or padded with blanks. When the rows are too many, the blank ones below
  // the cursor go first, then those at the top, as they scroll off.
  void resize(int columns, int rows, bool rewrap);

  // Sets a row's text, as a transcript above the prompt would be.
  void put(int row, std::string_view text);

  // Each row as text: a cell's character, a blank for an empty cell, and
  // the blanks at the row's end left out.
  std::vector<std::string> rows() const;
  std::string row(int index) const;

  // Whether the screen shows `rows` (their blanks at the end aside) on
  // the rows from the cursor's `cursorRow` up, with the cursor at
  // `cursorColumn` (unless `anyColumn`), blank rows below them, and nothing
  // unknown written: an empty text, or what differs.
  std::string differenceFrom(const std::vector<std::string>& rows, int cursorRow, int cursorColumn,
                             bool anyColumn = false) const;

  int columns() const { return columns_; }
  int height() const { return static_cast<int>(cells_.size()); }
  int cursorRow() const { return row_; }
  int cursorColumn() const { return column_; }
  bool wrapPending() const { return wrapPending_; }
  int bells() const { return bells_; }
  int scrolled() const { return scrolled_; }  // rows gone off the top
  // The first thing it did not know, with where it was; empty if none.
  const std::string& error() const { return error_; }

 private:
  struct Cell {
    std::string text;     // empty: blank
    bool second = false;  // the right half of a double-width character
  };
  using Row = std::vector<Cell>;
  // A row of the screen: its cells, and whether the terminal wrapped it
  // into the next (then its cells up to `end` are the line's).
  struct Line {
    Row cells;
    bool wrapped = false;
    int end = 0;
    int used = 0;  // the cells from here on are blank
  };

  void take(char byte);
  void print(wchar_t character, std::string_view bytes);
  void control(std::string_view parameters, char final);
  void lineFeed();
  void clearCell(int row, int column);
  void wrap();
  static void trim(Line& line);
  void fit(std::vector<Line> lines, int cursorLine, int rows);
  void fail(std::string_view what);

  int columns_;
  std::vector<Line> cells_;
  int row_ = 0;
  int column_ = 0;
  bool wrapPending_ = false;
  bool newlineReturns_ = true;
  int bells_ = 0;
  int scrolled_ = 0;
  std::string error_;
  // What is being read: a character in pieces, or an escape sequence.
  enum class State { kText, kEscape, kCsi };
  State state_ = State::kText;
  std::string pending_;
  mbstate_t shift_{};
};

#endif  // MOCK_MARKET_TESTS_TERMINAL_MODEL_H_
