// The line editor and its painter (LineEditor, LinePainter) as the
// terminal session drives them, on a model of the terminal
// (tests/TerminalModel): keys typed (bytes through KeyDecoder), pastes,
// long runs of one key, resizes, windows from 1x1 to 300x100 (and a few
// rows of up to 20000 columns), Ctrl-L, a stop and a continue, lines
// ended with Enter or Ctrl-D. The painter's bytes go to the model. In
// UTF-8. After every step:
//   - the line is valid UTF-8 of Unicode's scalar values, with no NUL and
//     no C0 or C1 control but those that Ctrl-V put in;
//   - the cursor is inside the line, at a character's start;
//   - the screen shows the painter's rows from the cursor's row up, with
//     the cursor where the painter says, and nothing below them;
//   - those rows, one after the other, are a piece of the prompt and the
//     line as shown (controls as ^X and <U+XXXX>), with the cursor at its
//     place in it; the whole of it when it fits in the window.
// FUZZ_DEBUG=1 in the environment prints each draw's bytes, for a finding.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "HistoryFile.h"
#include "LineEditor.h"
#include "LinePainter.h"
#include "TerminalKeys.h"
#include "TerminalModel.h"

namespace {

// The code points of `text` if it is valid UTF-8 (the shortest form, no
// surrogate, nothing above U+10FFFF); false if not. Written out here, not
// taken from the C library, so that the check is the standard's own.
bool decodeUtf8(std::string_view text, std::vector<char32_t>* out) {
  for (size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    size_t size = lead < 0x80                    ? 1
                  : lead >= 0xc2 && lead <= 0xdf ? 2
                  : lead >= 0xe0 && lead <= 0xef ? 3
                  : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                 : 0;
    if (size == 0 || at + size > text.size())
      return false;
    char32_t value = size == 1 ? lead : lead & (0x7f >> size);
    for (size_t i = 1; i < size; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80)
        return false;
      value = value << 6 | (next & 0x3f);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kLeast[size] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
      return false;
    if (out != nullptr)
      out->push_back(value);
    at += size;
  }
  return true;
}

bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The prompt and the line as the painter promises to show them, in a
// window of `columns`: each character itself, a C0 control or DEL as ^X,
// a C1 control or what has no width as <U+XXXX>, a double-width one in a
// window of one column as "?". Also where the byte `at` of the text begins
// in what is shown.
struct Shown {
  std::string text;
  size_t at = 0;
  int rows = 0;  // at `columns`, with the cursor's row after a full one
};

Shown shownOf(std::string_view text, size_t at, int columns) {
  Shown shown;
  int column = 0;
  shown.rows = 1;
  auto put = [&](std::string_view glyphs, int width) {
    if (width > 0 && column + width > columns) {
      ++shown.rows;
      column = 0;
    }
    shown.text += glyphs;
    column += width;
  };
  mbstate_t shift{};
  for (size_t offset = 0; offset < text.size();) {
    if (offset == at)
      shown.at = shown.text.size();
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, text.data() + offset, text.size() - offset, &shift);
    fuzz::check(used > 0 && used <= text.size() - offset, "the line is whole characters");
    auto value = static_cast<char32_t>(wide);
    int width = wcwidth(wide);
    if (value < 0x20 || value == 0x7f) {
      put("^", 1);
      put(std::string(1, static_cast<char>(value ^ 0x40)), 1);
    } else if (isControl(value) || width < 0) {
      char name[16];
      snprintf(name, sizeof name, "<U+%04X>", static_cast<unsigned>(value));
      for (const char* c = name; *c != '\0'; ++c)
        put(std::string_view(c, 1), 1);
    } else if (width > columns) {
      put("?", 1);
    } else {
      put(text.substr(offset, used), width);
    }
    offset += used;
  }
  if (at >= text.size()) {
    shown.at = shown.text.size();
    if (column >= columns)
      ++shown.rows;  // the cursor after a full row stands on the next
  }
  return shown;
}

// Where the cursor's column may be in a row's bytes: before the first
// character that starts there and has a width, or before a character of
// no width (a combining one) between it and the one before, where the
// editor's cursor may stand.
std::vector<size_t> bytesAtColumn(std::string_view row, int column) {
  std::vector<size_t> candidates;
  mbstate_t shift{};
  int at = 0;
  for (size_t offset = 0; offset < row.size();) {
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, row.data() + offset, row.size() - offset, &shift);
    fuzz::check(used > 0 && used <= row.size() - offset, "a row is whole characters");
    int width = wcwidth(wide);
    if (at >= column) {
      candidates.push_back(offset);
      if (width > 0)
        return candidates;
    }
    at += width > 0 ? width : 0;
    offset += used;
  }
  candidates.push_back(row.size());
  return candidates;
}

// A row without the characters of no width at its start: written with no
// character before them in the row (a line that begins with a combining
// character, after an empty prompt or where the rows shown begin), they
// join nothing, and the terminal drops them.
std::string withoutLoneMarks(std::string_view row) {
  mbstate_t shift{};
  size_t offset = 0;
  while (offset < row.size()) {
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, row.data() + offset, row.size() - offset, &shift);
    if (used == 0 || used > row.size() - offset || wcwidth(wide) != 0)
      break;
    offset += used;
  }
  return std::string(row.substr(offset));
}

// What one input's checks may walk, after which the rest of it is not
// run: each check walks the whole line (the product draws in the window's
// size), a held Ctrl-Y or Up and Enter can make a line of megabytes over
// and over, and the run of an input must stay well within libFuzzer's
// time and memory for one, on a busy machine too. A read's keys stop where
// the line would take the checks past it.
constexpr size_t kMostChecked = 4 << 20;

class Session {
 public:
  Session(WindowSize window, std::string prompt, bool newlineReturns)
      : window_(window),
        prompt_(std::move(prompt)),
        screen_(window.columns, window.rows),
        editor_(history_) {
    screen_.newlineReturns(newlineReturns);
    painter_.newlineReturns(newlineReturns);
  }

  std::deque<std::string>& history() { return history_; }

  // The bytes of the lines that the checks have walked: each walks the
  // whole line, so a session of long lines costs this much.
  size_t checked() const { return checked_; }

  // Bytes as one read gives them: every key they make, then a draw.
  void type(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size() && checked_ + editor_.line().size() < kMostChecked;) {
      KeyDecoder::Step step = keys_.take(bytes[at]);
      if (!step.again)
        ++at;
      out_.append(static_cast<size_t>(step.refused), '\a');
      if (step.complete)
        press(step.key);
    }
    draw();
  }

  void resize(WindowSize window) {
    window_ = window;
    screen_.resize(window.columns, window.rows, true);
    painter_.resized(window, out_);
    draw();
  }

  // A stop and a continue: below the drawing, the shell's lines, and on
  // the cursor's row what it echoed; the line is drawn anew there.
  void stoppedAndContinued() {
    painter_.leave(out_);
    screen_.write(out_);
    out_.clear();
    screen_.write("[1]+ Stopped\r\n$ fg");
    painter_.forget(false);
    draw();
  }

 private:
  void press(const Key& key) {
    bool quoted = quoteNext_;
    quoteNext_ = !quoted && key.what == EditKey::kQuote;
    // A paste's marker is never quoted: its ESC may not reach the line.
    if (quoted && key.what != EditKey::kPasteMarker) {
      std::vector<char32_t> values;
      if (decodeUtf8(key.typed, &values))
        for (char32_t value : values)
          if (isControl(value))
            quotedControls_.insert(value);
    }
    LineEditor::Result result = editor_.press(key);
    if (result.bell)
      out_ += '\a';
    if (result.clearScreen) {
      out_ += "\x1b[H\x1b[2J";
      painter_.forget(true);
    }
    if (result.ended || result.done) {
      draw();
      painter_.leave(out_);
      screen_.write(out_);
      out_.clear();
      if (result.done) {
        std::string line = editor_.take();
        // As the session's history admits it: an ID no longer than a
        // history file keeps.
        if (!line.empty() && line.size() <= HistoryFile::kLongestId && history_.size() < 50)
          history_.push_back(std::move(line));
      }
      editor_.begin();
    }
  }

  void draw() {
    std::string prompt = editor_.promptFor(prompt_);
    std::string_view line = editor_.line();
    size_t cursor = editor_.cursor();
    painter_.draw(prompt, line, cursor, window_, out_);
    if (getenv("FUZZ_DEBUG") != nullptr) {
      std::string shown;
      for (char c : out_)
        shown += c == '\x1b' ? std::string("\\e")
                 : c == '\r' ? std::string("\\r")
                 : c == '\n' ? std::string("\\n")
                             : std::string(1, c);
      fprintf(stderr, "draw %dx%d cursor %zu: %s\n", window_.columns, window_.rows, cursor,
              shown.c_str());
    }
    screen_.write(out_);
    out_.clear();
    check(prompt, line, cursor);
  }

  void check(const std::string& prompt, std::string_view line, size_t cursor) {
    checked_ += prompt.size() + line.size();
    std::vector<char32_t> values;
    fuzz::check(decodeUtf8(line, &values), "the line is valid UTF-8 of scalar values");
    for (char32_t value : values) {
      fuzz::check(value != 0, "no NUL in the line");
      if (isControl(value))
        fuzz::check(quotedControls_.contains(value), "no control in the line but those quoted");
    }
    fuzz::check(cursor <= line.size(), "the cursor is inside the line");
    fuzz::check(cursor == line.size() || (static_cast<unsigned char>(line[cursor]) & 0xc0) != 0x80,
                "the cursor is at a character's start");

    const std::vector<LinePainter::Row>& rows = painter_.rows();
    std::vector<std::string> texts;
    std::string all;
    for (const LinePainter::Row& row : rows) {
      texts.push_back(withoutLoneMarks(row.text));
      all += row.text;
    }
    // The editor steps by code points, so its cursor may stand before a
    // character of no width (a combining one), inside what the screen
    // shows as one cell; the painter's column for it is that after the
    // cell before, past the last column when that is the row's last. The
    // cursor's column is not held to the painter's there, only its row.
    bool insideCell = false;
    if (cursor < line.size()) {
      wchar_t wide = 0;
      mbstate_t shift{};
      size_t used = mbrtowc(&wide, line.data() + cursor, line.size() - cursor, &shift);
      insideCell = used <= line.size() - cursor && wcwidth(wide) == 0;
    }
    std::string difference =
        screen_.differenceFrom(texts, painter_.cursorRow(), painter_.cursorColumn(), insideCell);
    if (!difference.empty())
      fprintf(stderr, "fuzz: the screen: %s\n", difference.c_str());
    fuzz::check(difference.empty(), "the screen shows the painter's rows, the cursor as it says");
    fuzz::check(!rows.empty() && static_cast<int>(rows.size()) <= window_.rows,
                "the drawing is a row at least, and no taller than the window");
    fuzz::check(painter_.cursorRow() < static_cast<int>(rows.size()),
                "the cursor is in a row drawn");

    std::string text = prompt + std::string(line);
    Shown shown = shownOf(text, prompt.size() + cursor, window_.columns);
    size_t above = 0;  // the bytes drawn in the rows above the cursor's
    for (int i = 0; i < painter_.cursorRow(); ++i)
      above += rows[static_cast<size_t>(i)].text.size();
    bool placed =
        insideCell && all.size() <= shown.text.size() && shown.text.find(all) != std::string::npos;
    for (size_t inRow : bytesAtColumn(rows[static_cast<size_t>(painter_.cursorRow())].text,
                                      painter_.cursorColumn())) {
      size_t before = above + inRow;
      placed = placed ||
               (before <= shown.at && shown.text.compare(shown.at - before, all.size(), all) == 0);
    }
    if (!placed && getenv("FUZZ_DEBUG") != nullptr)
      fprintf(stderr, "window %dx%d at %zu rows %zu cursor (%d,%d)\n  drawn [%s]\n  shown [%s]\n",
              window_.columns, window_.rows, shown.at, rows.size(), painter_.cursorRow(),
              painter_.cursorColumn(), all.c_str(), shown.text.c_str());
    fuzz::check(placed, "the rows are a piece of the prompt and the line, the cursor at its place");
    // What fits is all shown; the painter judges that by the bytes (at
    // most 4 a cell), not by walking the whole line, so a line of many
    // characters of no width (combining ones) that fits may be shown in
    // part, as a line taller than the window is.
    long cells = static_cast<long>(window_.columns) * window_.rows;
    if (shown.rows <= window_.rows && static_cast<long>(text.size()) <= 4 * cells)
      fuzz::check(all == shown.text, "what fits in the window is all shown");
  }

  WindowSize window_;
  std::string prompt_;
  TerminalModel screen_;
  std::deque<std::string> history_;
  LineEditor editor_;
  LinePainter painter_;
  KeyDecoder keys_;
  std::string out_;
  bool quoteNext_ = false;
  std::set<char32_t> quotedControls_;
  size_t checked_ = 0;
};

WindowSize windowOf(fuzz::Input& input) {
  uint8_t shape = input.byte();
  if ((shape & 0xc0) == 0xc0)  // a few rows of a window that is very wide
    return {1 + static_cast<int>(input.upTo(19999)), 1 + (shape & 3)};
  return {1 + static_cast<int>(input.upTo(299)), 1 + static_cast<int>(input.upTo(99))};
}

constexpr std::string_view kPrompts[] = {
    "Enter stock ID: ", "> ",          "",
    "\xe4\xb8\xad> ",   "e\xcc\x81: ", "a prompt of more than one row of a narrow window: ",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  uint8_t flags = input.byte();
  std::string_view prompt = kPrompts[(flags >> 1) % std::size(kPrompts)];
  WindowSize window = windowOf(input);
  Session session(window, std::string(prompt), (flags & 1) == 0);
  // A history: what no line may hold (the editor steps over it), or text
  // with no control, as the lines of a history file are.
  for (size_t entries = input.upTo(3); entries > 0; --entries) {
    std::string entry(input.take(input.upTo(40)));
    std::vector<char32_t> values;
    bool text = decodeUtf8(entry, &values);
    bool clean = true;
    for (char32_t value : values)
      clean = clean && !isControl(value) && value != 0;
    if (!text || clean)
      session.history().push_back(entry);
  }
  int steps = 0;
  while (!input.empty() && ++steps < 2000 && session.checked() < kMostChecked) {
    switch (input.byte() % 8) {
      case 0:
        session.resize(windowOf(input));
        break;
      case 1: {
        // A paste, bracketed, read at once.
        std::string paste = "\x1b[200~";
        paste += input.take(input.upTo(4000));
        paste += "\x1b[201~";
        session.type(paste);
        break;
      }
      case 2: {
        // A key held down: a run of the same bytes, read at once.
        size_t count = input.upTo(2047);
        std::string_view key = input.take(1 + input.upTo(3));
        std::string run;
        for (size_t i = 0; i < count; ++i)
          run += key;
        session.type(run);
        break;
      }
      case 3:
        if ((input.byte() & 7) == 0)
          session.stoppedAndContinued();
        break;
      default:
        session.type(input.take(1 + input.upTo(15)));
        break;
    }
  }
  if (getenv("FUZZ_DEBUG") != nullptr)
    fprintf(stderr, "checked %zu bytes in %d steps\n", session.checked(), steps);
  return 0;
}
