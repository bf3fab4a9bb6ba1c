#include "LinePainter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr std::string_view kClearToEnd = "\x1b[K";

void appendMove(std::string& out, int count, char direction) {
  if (count <= 0)
    return;
  out += "\x1b[";
  out += std::to_string(count);
  out += direction;
}

}  // namespace

// The glyphs that show the character at `at` of the prompt and the line as
// one text: the character itself, or its visible form, a column a glyph.
// Returns the character's size in bytes.
size_t LinePainter::glyphs(std::string_view prompt, std::string_view line, size_t at, Glyph* out,
                           size_t* count) const {
  bool inPrompt = at < prompt.size();
  std::string_view text = inPrompt ? prompt : line;
  size_t offset = inPrompt ? at : at - prompt.size();
  Character character = steps_.at(text, offset);
  *count = 0;
  auto put = [&](std::string_view bytes, int width) {
    Glyph& glyph = out[(*count)++];
    memcpy(glyph.text, bytes.data(), bytes.size());
    glyph.size = bytes.size();
    glyph.width = width;
  };
  auto putEach = [&](std::string_view visible) {
    for (char c : visible)
      put(std::string_view(&c, 1), 1);
  };
  wchar_t value = character.value;
  if (value < L' ' || value == L'\x7f') {
    char caret[2] = {'^', static_cast<char>(value ^ 0x40)};
    putEach(std::string_view(caret, 2));
    return character.size;
  }
  if (value == L'\xfffd' && character.size == 1) {
    char visible[12];
    snprintf(visible, sizeof visible, "<%02X>", static_cast<unsigned char>(text[offset]));
    putEach(visible);
    return character.size;
  }
  int width = value >= L'\x80' && value <= L'\x9f' ? -1 : wcwidth(value);
  if (width < 0) {
    char visible[kMostGlyphs];
    snprintf(visible, sizeof visible, "<U+%04X>", static_cast<unsigned>(value));
    putEach(visible);
    return character.size;
  }
  if (width > window_.columns) {
    put("?", 1);  // a double-width character in a window of one column
    return character.size;
  }
  put(text.substr(offset, character.size), width);
  return character.size;
}

// Where a drawing may start so that the character at `at` is at most
// `budget` columns from its first cell: walked back a character at a time.
size_t LinePainter::anchorBefore(std::string_view prompt, std::string_view line, size_t at,
                                 int budget) const {
  Glyph shown[kMostGlyphs];
  size_t count = 0;
  long used = 0;
  while (at > 0) {
    size_t before = 0;
    if (at > prompt.size())
      before = prompt.size() + steps_.previous(line, at - prompt.size());
    else
      before = steps_.previous(prompt, at);
    glyphs(prompt, line, before, shown, &count);
    long width = 0;
    for (size_t i = 0; i < count; ++i)
      width += shown[i].width;
    if (used + width > budget)
      break;
    used += width;
    at = before;
  }
  return at;
}

void LinePainter::layout(std::string_view prompt, std::string_view line, size_t cursor) {
  const int columns = window_.columns;
  const int height = window_.rows;
  const size_t total = prompt.size() + line.size();
  const size_t at = prompt.size() + cursor;
  const long window = static_cast<long>(columns) * height;
  // Keeps the anchor on the same byte of the line when the prompt changes
  // (a search's pattern grows).
  if (anchor_ >= promptSize_ && anchor_ > 0)
    anchor_ = anchor_ - promptSize_ + prompt.size();
  promptSize_ = prompt.size();
  auto startsAt = [&](size_t offset) {
    if (offset <= prompt.size())
      return offset == prompt.size() || steps_.startsAt(prompt, offset);
    return steps_.startsAt(line, offset - prompt.size());
  };
  int below = (height - 1) * columns;
  if (anchor_ > total || !startsAt(anchor_))
    anchor_ = anchorBefore(prompt, line, at, below);
  if (at < anchor_)
    anchor_ = anchorBefore(prompt, line, at,
                           anchor_ - at <= 4 * static_cast<size_t>(columns) ? 0 : below);
  else if (static_cast<long>(at - anchor_) > 8 * window + 64)
    anchor_ = anchorBefore(prompt, line, at, below);
  // Whenever everything fits, it is all shown, the prompt first.
  if (anchor_ > 0 && static_cast<long>(total) <= 4 * window)
    anchor_ = 0;

  std::vector<size_t> starts;  // where each row's first character starts
  for (int pass = 0;; ++pass) {
    rows_.assign(1, Row{});
    rowsWide_ = false;
    starts.assign(1, anchor_);
    int column = 0;
    bool found = false;
    Glyph shown[kMostGlyphs];
    size_t count = 0;
    size_t offset = anchor_;
    while (offset < total) {
      size_t size = glyphs(prompt, line, offset, shown, &count);
      bool full = false;
      for (size_t i = 0; i < count; ++i) {
        const Glyph& glyph = shown[i];
        if (glyph.width > 0 && column + glyph.width > columns) {
          if (found && static_cast<int>(rows_.size()) >= height) {
            full = true;  // the window's height are drawn
            break;
          }
          rows_.push_back(Row{});
          starts.push_back(offset);
          column = 0;
        }
        if (i == 0 && offset == at) {
          found = true;
          cursorRow_ = static_cast<int>(rows_.size()) - 1;
          cursorColumn_ = column;
        }
        Row& row = rows_.back();
        rowsWide_ = rowsWide_ || glyph.width > 1;
        if (glyph.width > 0) {
          row.lastColumn = column;
          row.lastStart = row.text.size();
        }
        row.text.append(glyph.text, glyph.size);
        row.width += glyph.width;
        column += glyph.width;
      }
      if (full)
        break;
      offset += size;
    }
    if (!found) {
      // The cursor at the end: after a full row, at the start of the next.
      if (column >= columns) {
        rows_.push_back(Row{});
        starts.push_back(total);
        column = 0;
      }
      cursorRow_ = static_cast<int>(rows_.size()) - 1;
      cursorColumn_ = column;
    }
    if (cursorRow_ < height || pass > 4)
      break;
    // The cursor is below the window's height: the drawing starts further on.
    size_t next = starts[static_cast<size_t>(cursorRow_) - static_cast<size_t>(height) + 1];
    anchor_ = next > anchor_ ? next : anchorBefore(prompt, line, at, 0);
  }
  if (static_cast<int>(rows_.size()) > height) {
    // Only after the cursor's row, when it is the window's last.
    rows_.resize(static_cast<size_t>(height));
  }
}

// The longest start that two rows drawn share, in whole characters, and
// the columns it fills; never ending before a character of no width (a
// combining one), which must be written after its base, in the row now or
// in the row drawn.
LinePainter::Shared LinePainter::shared(const std::string& before, const std::string& now) const {
  Shared best;
  size_t bytes = 0;
  int columns = 0;
  for (;;) {
    // Nor before one that was drawn there: it is in its base's cell, which
    // only the base written again clears of it.
    bool markDrawn = bytes < before.size() && wcwidth(steps_.at(before, bytes).value) == 0;
    if (bytes >= now.size()) {
      if (!markDrawn)
        best = {bytes, columns};
      break;
    }
    Character next = steps_.at(now, bytes);
    int width = wcwidth(next.value);
    if (width != 0 && !markDrawn)
      best = {bytes, columns};
    if (bytes >= before.size() || before.compare(bytes, next.size, now, bytes, next.size) != 0)
      break;
    bytes += next.size;
    columns += width < 0 ? 1 : width;
  }
  return best;
}

void LinePainter::draw(std::string_view prompt, std::string_view line, size_t cursor,
                       WindowSize window, std::string& out) {
  window.columns = std::max(window.columns, 1);
  window.rows = std::max(window.rows, 1);
  if (showing_ && (window.columns != window_.columns || window.rows != window_.rows))
    resized(window, out);
  window_ = window;
  layout(prompt, line, cursor);
  if (!showing_) {
    // A drawing afresh: where the cursor's row starts. The first after
    // the transcript starts there already, on a row of its own.
    if (!blank_)
      out += '\r';
    drawn_.clear();
    row_ = 0;
    column_ = 0;
    pendingWrap_ = false;
    showing_ = true;
  }
  const int columns = window_.columns;
  bool atRowEnd = false;  // just wrote the row before, and stand at its end
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    const int index = static_cast<int>(i);
    if (i < drawn_.size()) {
      const Row& before = drawn_[i];
      if (before == row) {
        atRowEnd = false;
        continue;
      }
      // Only what differs from the row on the screen.
      Shared same = shared(before.text, row.text);
      moveTo(index, same.columns, out);
      out.append(row.text, same.bytes);
      column_ = row.width;
      pendingWrap_ = row.width >= columns;
      if (before.width > row.width && i + 1 < rows_.size()) {
        // The row goes on in the next (a double-width character did not
        // fit in its last column): blanks clear what was there, since
        // erasing would tell the terminal that the row ends there, and it
        // would no longer rewrap the two as one line.
        out.append(static_cast<size_t>(columns - row.width), ' ');
        column_ = columns;
        pendingWrap_ = true;
      } else if (before.width > row.width) {
        out += kClearToEnd;
      }
      atRowEnd = true;
      continue;
    }
    if (i > 0 && !atRowEnd) {
      // Into a new row from the end of the one before, as the terminal
      // wraps, so that it knows the rows for one line: the last character
      // of the row before is written again.
      const Row& above = rows_[i - 1];
      moveTo(index - 1, above.lastColumn, out);
      out.append(above.text, above.lastStart);
      column_ = above.width;
      pendingWrap_ = above.width >= columns;
    }
    row_ = index;
    if (row.text.empty() && i > 0) {
      // The empty row after a full one, where the cursor stands at the end
      // of the line: a blank wraps into it, and stays, unseen; cleared, it
      // would end the line for the terminal, which would then not rewrap
      // the rows above as one with it.
      out += " \r";
      column_ = 0;
      pendingWrap_ = false;
    } else {
      out += row.text;
      column_ = row.width;
      pendingWrap_ = row.width >= columns;
      if (!blank_ && !pendingWrap_)
        out += kClearToEnd;
    }
    atRowEnd = true;
  }
  for (size_t i = rows_.size(); i < drawn_.size(); ++i) {
    moveTo(static_cast<int>(i), 0, out);
    out += kClearToEnd;
  }
  drawn_ = rows_;
  drawnWide_ = rowsWide_;
  blank_ = true;  // what is below the drawing now is what it cleared
  moveTo(cursorRow_, cursorColumn_, out);
}

void LinePainter::moveTo(int row, int column, std::string& out) {
  if (row == row_ && column == column_)
    return;
  if (pendingWrap_) {
    out += '\r';
    column_ = 0;
    pendingWrap_ = false;
  }
  if (row < row_) {
    appendMove(out, row_ - row, 'A');
  } else if (row > row_) {
    // Down to a row the drawing has: a line feed would tell the terminal
    // that the row above ends there, and it would not rewrap the rows as
    // one line on a resize.
    appendMove(out, row - row_, 'B');
  }
  row_ = row;
  if (column == column_)
    return;
  if (column < column_) {
    out += '\r';
    column_ = 0;
  }
  appendMove(out, column - column_, 'C');
  column_ = column;
}

void LinePainter::resized(WindowSize window, std::string& out) {
  window.columns = std::max(window.columns, 1);
  window.rows = std::max(window.rows, 1);
  if (showing_) {
    // The cells of the drawing before the cursor and in all, as one line
    // that the terminal has wrapped anew.
    long columns = window_.columns;
    long before = row_ * columns + (pendingWrap_ ? columns : column_);
    long all = drawn_.empty()
                   ? before
                   : static_cast<long>(drawn_.size() - 1) * columns + drawn_.back().width;
    all = std::max(all, before);
    long up = std::min<long>(before / window.columns, window.rows - 1);
    // A double-width character that does not fit in a row's last column
    // goes to the next row, and leaves that column empty: where the
    // drawing has one, each row rewrapped may hold a column less.
    long usable = drawnWide_ && window.columns > 1 ? window.columns - 1 : window.columns;
    long height = all / usable + 1;
    if (!startKnown_) {
      // The drawing began at the start of the cursor's row as it found it
      // (after a stop), which may go on from a row above: another
      // program's line that the terminal wrapped into it. The terminal then
      // rewraps the drawing after that line's cells, and the cells after
      // the cursor may reach a row further down; those rows are cleared
      // too. (Above, the first row is taken as the drawing's: so it is
      // when the row was a fresh one, as after a shell's "fg".)
      long after = all - before;
      long below = after > 0 ? (after - 1 + window.columns - 1) / usable : 0;
      height = std::max(height, up + 1 + below);
    }
    height = std::min<long>(height, window.rows);
    out += '\r';
    appendMove(out, static_cast<int>(up), 'A');
    for (long row = 0; row < height; ++row) {
      out += kClearToEnd;
      if (row + 1 < height)
        out += '\n';
    }
    appendMove(out, static_cast<int>(height - 1), 'A');
    out += '\r';
    drawn_.clear();
    row_ = 0;
    column_ = 0;
    pendingWrap_ = false;
    blank_ = true;
  }
  window_ = window;
}

void LinePainter::leave(std::string& out) {
  if (showing_ && !drawn_.empty()) {
    moveTo(static_cast<int>(drawn_.size()) - 1, drawn_.back().width, out);
    if (!newlineReturns_)
      out += '\r';
    out += '\n';
  }
  forget(true);
  anchor_ = 0;
}

void LinePainter::forget(bool blank) {
  blank_ = blank;
  startKnown_ = blank;
  showing_ = false;
  drawn_.clear();
  row_ = 0;
  column_ = 0;
  pendingWrap_ = false;
}
