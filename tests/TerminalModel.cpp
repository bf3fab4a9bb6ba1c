/*
 * Bytes pass one at a time through a small state machine: finished characters go to print(),
 * escape sequences to control(), and both change a grid of cells and a cursor. What has been read
 * so far stays in state_, pending_ and shift_, so a character or sequence may be split over
 * several writes. Each row carries a flag that the terminal wrapped it, from which resize() joins
 * rows back into lines before wrapping them anew. An unknown byte or sequence throws nothing: the
 * first is kept as text, reading goes on, and differenceFrom() reports it before it compares the
 * screen.
 */
#include "TerminalModel.h"

#include <algorithm>
#include <cstdio>

// Sizes below 1 become 1, so that the cursor's start at (0, 0) and cells_.back() exist.
TerminalModel::TerminalModel(int columns, int rows)
    : columns_(std::max(columns, 1)),
      cells_(static_cast<size_t>(std::max(rows, 1)),
             Line{Row(static_cast<size_t>(std::max(columns, 1)))}) {}

void TerminalModel::fail(std::string_view what) {
  if (!error_.empty())
    return;  // the first is the one that tells
  char where[64];
  snprintf(where, sizeof where, " (at row %d, column %d)", row_, column_);
  error_ = std::string(what) + where;
}

void TerminalModel::write(std::string_view bytes) {
  for (char byte : bytes)
    take(byte);
}

// pending_ serves two uses, the parameters of a CSI sequence and the first bytes of an unfinished
// character, so it must be empty whenever one use gives way to the other.
void TerminalModel::take(char byte) {
  switch (state_) {
    case State::kEscape:
      if (byte == '[') {
        state_ = State::kCsi;
        pending_.clear();
      } else {
        fail("ESC followed by 0x" + std::to_string(static_cast<unsigned char>(byte)));
        state_ = State::kText;
      }
      return;
    case State::kCsi:
      if (byte >= 0x30 && byte <= 0x3f) {
        pending_ += byte;
        return;
      }
      // A byte outside the parameter range ends the sequence, whatever it is; control() reports
      // those it does not know.
      state_ = State::kText;
      control(pending_, byte);
      pending_.clear();
      return;
    case State::kText:
      break;
  }
  // Control bytes count as such only between characters. Within an unfinished one they go to
  // mbrtowc, which then reports a broken character.
  if (pending_.empty()) {
    switch (byte) {
      case '\x1b':
        state_ = State::kEscape;
        return;
      case '\r':
        column_ = 0;
        wrapPending_ = false;
        return;
      case '\n':
        lineFeed();
        return;
      case '\a':
        ++bells_;
        return;
      default:
        break;
    }
  }
  wchar_t wide = 0;
  // One byte is decoded at a time, with the partial character held in shift_. In UTF-8, 0xC3 gives
  // -2 and waits in pending_; 0xA9 then completes the character, and print() gets both bytes.
  size_t used = mbrtowc(&wide, &byte, 1, &shift_);
  if (used == static_cast<size_t>(-2)) {
    pending_ += byte;
    return;
  }
  std::string bytes = pending_ + byte;
  pending_.clear();
  if (used == static_cast<size_t>(-1)) {
    // After a failed conversion the shift state is unspecified, so it is cleared before the next
    // byte is decoded.
    shift_ = mbstate_t{};
    fail("no character: " + std::to_string(bytes.size()) + " byte(s) from 0x" +
         std::to_string(static_cast<unsigned char>(bytes[0])));
    return;
  }
  print(wide, bytes);
}

void TerminalModel::lineFeed() {
  if (newlineReturns_)
    column_ = 0;
  wrapPending_ = false;
  if (row_ + 1 < height()) {
    ++row_;
    return;
  }
  // The top row goes, and comes back blank at the bottom: no row is made
  // anew (a row of a wide window is many cells).
  std::rotate(cells_.begin(), cells_.begin() + 1, cells_.end());
  // Only the first `used` cells are emptied, so `used` must never be less than the end of the
  // row's last filled cell. It may be more, as clearCell() does not lower it; trim() makes it
  // exact.
  Line& bottom = cells_.back();
  std::fill(bottom.cells.begin(), bottom.cells.begin() + bottom.used, Cell{});
  bottom.wrapped = false;
  bottom.used = 0;
  ++scrolled_;
}

// Where the row's blank cells at its end begin.
void TerminalModel::trim(Line& line) {
  // The bound matters after resize() has cut the cells. A printed space has text and so is not
  // blank here, unlike in row().
  line.used = std::min(line.used, static_cast<int>(line.cells.size()));
  while (line.used > 0 && line.cells[static_cast<size_t>(line.used) - 1].text.empty() &&
         !line.cells[static_cast<size_t>(line.used) - 1].second)
    --line.used;
}

// The terminal's own wrap: the row goes on in the next.
void TerminalModel::wrap() {
  Line& line = cells_[static_cast<size_t>(row_)];
  // Marked before lineFeed(), which may rotate the rows and leave `line` referring to another one.
  line.wrapped = true;
  line.end = columns_;
  wrapPending_ = false;
  lineFeed();
  // Needed apart from lineFeed(), which keeps the column when newlineReturns_ is off.
  column_ = 0;
}

// Empties the cell, and the other half of a double-width character in it.
void TerminalModel::clearCell(int row, int column) {
  // With a double-width character in cells 4 and 5, clearing either empties both, so no half is
  // left alone.
  Row& cells = cells_[static_cast<size_t>(row)].cells;
  auto at = static_cast<size_t>(column);
  if (cells[at].second && at > 0)
    cells[at - 1] = Cell{};
  else if (at + 1 < cells.size() && cells[at + 1].second)
    cells[at + 1] = Cell{};
  cells[at] = Cell{};
}

void TerminalModel::print(wchar_t character, std::string_view bytes) {
  int width = wcwidth(character);
  // The second test catches NUL, for which wcwidth gives 0 and which would otherwise pass as a
  // combining character.
  if (width < 0 || character < L' ') {
    char name[32];
    snprintf(name, sizeof name, "U+%04X, which has no width", static_cast<unsigned>(character));
    fail(name);
    return;
  }
  if (width == 0) {
    // A combining character joins the character before it; at a row's
    // start there is none, and it goes, as xterm drops it.
    int column = wrapPending_ ? column_ : column_ - 1;
    Row& cells = cells_[static_cast<size_t>(row_)].cells;
    // After a double-width character in cells 3 and 4 the cursor is at 5; the cell before it is
    // the right half, so the mark is added to cell 3, which holds the text.
    if (column >= 0 && cells[static_cast<size_t>(column)].second)
      --column;
    if (column >= 0 && !cells[static_cast<size_t>(column)].text.empty())
      cells[static_cast<size_t>(column)].text += bytes;
    return;
  }
  // Wrapping could never make room for it, and the cell at column_ + 1 would be outside the row.
  if (width > columns_) {
    fail("a double-width character in a window of one column");
    return;
  }
  // The wrap comes first, since it changes the row and column that the lines below use.
  if (wrapPending_ || column_ + width > columns_)
    wrap();
  clearCell(row_, column_);
  if (width == 2)
    clearCell(row_, column_ + 1);
  Line& line = cells_[static_cast<size_t>(row_)];
  Row& cells = line.cells;
  line.used = std::max(line.used, column_ + width);
  cells[static_cast<size_t>(column_)].text = bytes;
  if (width == 2)
    cells[static_cast<size_t>(column_) + 1].second = true;
  column_ += width;
  if (column_ >= columns_) {
    // The cursor never leaves the grid: after the last of 10 columns it stays at 9, and
    // wrapPending_ alone tells this from a cursor moved there.
    column_ = columns_ - 1;
    wrapPending_ = true;
  }
}

void TerminalModel::control(std::string_view parameters, char final) {
  int count = 0;
  bool plain = true;  // digits only
  for (char c : parameters) {
    if (c < '0' || c > '9') {
      plain = false;
      break;
    }
    // The cap keeps long digit strings from overflowing, here and where the count is added to a
    // row or column.
    count = std::min(count * 10 + (c - '0'), 1 << 20);
  }
  std::string sequence = "CSI " + std::string(parameters) + final;
  if (!plain && !(final == 'H' && parameters == "1;1")) {
    fail("unknown " + sequence);
    return;
  }
  // A missing count and a 0 both move by one.
  int moves = std::max(count, 1);
  switch (final) {
    case 'A':
      row_ = std::max(row_ - moves, 0);
      wrapPending_ = false;
      return;
    case 'B':
      row_ = std::min(row_ + moves, height() - 1);
      wrapPending_ = false;
      return;
    case 'C':
      column_ = std::min(column_ + moves, columns_ - 1);
      wrapPending_ = false;
      return;
    case 'K':
      if (count != 0)
        break;
      // The erasing includes the cursor's own cell, so with a wrap pending the character in the
      // last column goes too.
      for (int column = column_; column < columns_; ++column)
        clearCell(row_, column);
      // With its end erased the row no longer runs into the next, and resize() must not join them.
      cells_[static_cast<size_t>(row_)].wrapped = false;
      trim(cells_[static_cast<size_t>(row_)]);
      wrapPending_ = false;
      return;
    case 'H':
      row_ = 0;
      column_ = 0;
      wrapPending_ = false;
      return;
    case 'J':
      if (count != 2)
        break;
      // Fresh lines also drop the wrapped flags; the cursor stays where it is.
      for (Line& line : cells_)
        line = Line{Row(static_cast<size_t>(columns_))};
      return;
    default:
      break;
  }
  fail("unknown " + sequence);
}

void TerminalModel::resize(int columns, int rows, bool rewrap) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  std::vector<Line> lines;
  int cursorLine = row_;
  if (!rewrap) {
    lines = cells_;
    for (Line& line : lines) {
      Row& cells = line.cells;
      // A double-width character cut in two goes.
      if (static_cast<size_t>(columns) < cells.size() && cells[static_cast<size_t>(columns)].second)
        cells[static_cast<size_t>(columns) - 1] = Cell{};
      // Must follow the test above, which reads the first cell to be cut. From 10 columns to 5, a
      // character in cells 4 and 5 leaves cell 4 blank.
      cells.resize(static_cast<size_t>(columns));
      line.wrapped = false;
      trim(line);
    }
    // Set before fit(), which pads the screen with rows of columns_ cells.
    columns_ = columns;
    column_ = std::min(column_, columns_ - 1);
    wrapPending_ = false;
    fit(std::move(lines), cursorLine, rows);
    return;
  }
  // Each line the terminal wrapped as one row of cells, and where the
  // cursor is in its line.
  std::vector<Row> texts;
  size_t cursorText = 0;
  size_t cursorAt = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const Line& line = cells_[i];
    if (i == 0 || !cells_[i - 1].wrapped)
      texts.emplace_back();
    Row& text = texts.back();
    if (static_cast<int>(i) == row_) {
      cursorText = texts.size() - 1;
      // The cursor as an index into the joined line: column 3 of the second row, after 10 cells,
      // is 13. A pending wrap counts as one cell further, past the character just printed.
      cursorAt = text.size() + static_cast<size_t>(column_ + (wrapPending_ ? 1 : 0));
    }
    // A wrapped row gives only its cells up to `end`, which is short of the width where an earlier
    // rewrap left no room for a double-width character.
    size_t end = line.wrapped ? static_cast<size_t>(line.end) : line.cells.size();
    text.insert(text.end(), line.cells.begin(), line.cells.begin() + static_cast<long>(end));
    if (!line.wrapped) {
      // A line's blanks at its end are none of its text, but for where
      // the cursor stands.
      size_t keep = text.size();
      while (keep > 0 && text[keep - 1].text.empty() && !text[keep - 1].second)
        --keep;
      if (texts.size() - 1 == cursorText)
        keep = std::max(keep, std::min(cursorAt, text.size()));
      text.resize(keep);
    }
  }
  // Each wrapped anew.
  columns_ = columns;
  for (size_t t = 0; t < texts.size(); ++t) {
    const Row& text = texts[t];
    lines.push_back(Line{Row(static_cast<size_t>(columns))});
    int column = 0;
    // The loop goes one step past the text to place a cursor standing at its end. That step has
    // width 0, so a text that just fills its row starts no further row.
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && text[at].second)
        continue;  // the half of a character that was cut, or has no room
      // In a window of one column the left half is kept as a single cell and the right half is
      // skipped above.
      bool wide = at + 1 < text.size() && text[at + 1].second && columns > 1;
      int width = at == text.size() ? 0 : (wide ? 2 : 1);
      if (column + width > columns || (at < text.size() && column == columns)) {
        lines.back().wrapped = true;
        lines.back().end = column;
        lines.push_back(Line{Row(static_cast<size_t>(columns))});
        column = 0;
      }
      // Checked after any new row is begun, so the cursor goes along with its cell. Eight cells
      // with a wrap pending, rewrapped to 4 columns, end at column 4: the cursor is put at 3, the
      // wrap still pending.
      if (t == cursorText && at == cursorAt) {
        cursorLine = static_cast<int>(lines.size()) - 1;
        column_ = std::min(column, columns - 1);
        wrapPending_ = column == columns;
      }
      if (at == text.size())
        break;
      Row& cells = lines.back().cells;
      cells[static_cast<size_t>(column)] = text[at];
      if (wide)
        cells[static_cast<size_t>(column) + 1] = text[at + 1];
      column += width;
      lines.back().used = column;
    }
    if (t == cursorText && cursorAt > text.size()) {
      cursorLine = static_cast<int>(lines.size()) - 1;
      column_ = std::min(column + static_cast<int>(cursorAt - text.size()), columns - 1);
      wrapPending_ = false;
    }
  }
  fit(std::move(lines), cursorLine, rows);
}

// Makes `lines` the screen's rows, `rows` of them, the cursor on
// `cursorLine`.
void TerminalModel::fit(std::vector<Line> lines, int cursorLine, int rows) {
  // blank() below relies on an exact `used`.
  for (Line& line : lines)
    trim(line);
  auto blank = [](const Line& line) { return line.used == 0; };
  while (static_cast<int>(lines.size()) > rows && static_cast<int>(lines.size()) - 1 > cursorLine &&
         blank(lines.back()))
    lines.pop_back();
  int gone = std::max(static_cast<int>(lines.size()) - rows, 0);
  // Rows go off the top only as far as the cursor's. With 6 rows for a screen of 4, a cursor on
  // row 5 loses 2 above and lands on 3; one on row 1 loses 1, and the last row is cut below.
  gone = std::min(gone, cursorLine);
  lines.erase(lines.begin(), lines.begin() + gone);
  scrolled_ += gone;
  cursorLine -= gone;
  if (static_cast<int>(lines.size()) > rows)
    lines.resize(static_cast<size_t>(rows));
  while (static_cast<int>(lines.size()) < rows)
    lines.push_back(Line{Row(static_cast<size_t>(columns_))});
  cells_ = std::move(lines);
  row_ = cursorLine;
}

// `row` must be on the screen, as it is not checked. The text goes through write(), so it changes
// only the cells it covers, and one that wraps or holds LF runs on into the next row.
void TerminalModel::put(int row, std::string_view text) {
  int saveRow = row_;
  int saveColumn = column_;
  row_ = row;
  column_ = 0;
  wrapPending_ = false;
  write(text);
  row_ = saveRow;
  column_ = saveColumn;
  wrapPending_ = false;
}

std::string TerminalModel::row(int index) const {
  const Line& line = cells_[static_cast<size_t>(index)];
  const Row& cells = line.cells;
  auto end = static_cast<size_t>(line.used);
  while (end > 0 && cells[end - 1].text.empty() && !cells[end - 1].second)
    --end;
  std::string text;
  for (size_t i = 0; i < end; ++i) {
    // A double-width character is added once, from its left half, so a position in this text is
    // not a column.
    if (cells[i].second)
      continue;
    if (cells[i].text.empty())
      text += ' ';
    else
      text += cells[i].text;
  }
  // For a text of blanks alone the search gives npos, and npos + 1 is 0, so all of it is erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::vector<std::string> TerminalModel::rows() const {
  std::vector<std::string> all;
  all.reserve(cells_.size());
  for (int i = 0; i < height(); ++i)
    all.push_back(row(i));
  return all;
}

std::string TerminalModel::differenceFrom(const std::vector<std::string>& rows, int cursorRow,
                                          int cursorColumn, bool anyColumn) const {
  if (!error_.empty())
    return "the terminal was given what it does not know: " + error_;
  // cursorRow counts within `rows`: with the cursor on screen row 5 and cursorRow 1, rows[0] is
  // compared with screen row 4. The rows above that are not looked at.
  int top = row_ - cursorRow;
  auto at = [](int row, int column) {
    return "(" + std::to_string(row) + ", " + std::to_string(column) + ")";
  };
  // Taking the cursor's own column makes the test below pass, and a pending wrap is accepted as
  // well.
  if (anyColumn)
    cursorColumn = column_;
  else if (wrapPending_)
    return "the cursor is past the end of row " + std::to_string(row_) + ", a wrap pending";
  if (top < 0 || top + static_cast<int>(rows.size()) > height() || column_ != cursorColumn)
    return "the cursor is at " + at(row_, column_) + ", not at " + at(cursorRow, cursorColumn) +
           " of " + std::to_string(rows.size()) + " row(s)";
  for (int i = top; i < height(); ++i) {
    auto index = static_cast<size_t>(i - top);
    // Past the end of `rows` the expected text is empty, so whatever is left over below is a
    // difference.
    std::string expected = index < rows.size() ? rows[index] : std::string();
    expected.erase(expected.find_last_not_of(' ') + 1);
    if (row(i) != expected)
      return "row " + std::to_string(i) + " shows \"" + row(i) + "\", not \"" + expected + "\"";
  }
  return {};
}
