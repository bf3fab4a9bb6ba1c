#include "TerminalLineReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "Io.h"
#include "OutputBuffer.h"
#include "TerminalKeys.h"
#include "TerminalText.h"

namespace {

constexpr int kHistorySize = static_cast<int>(HistoryFile::kKept);

constexpr wchar_t kCtrlG = L'\x07';
constexpr wchar_t kCtrlR = L'\x12';
constexpr wchar_t kCtrlV = L'\x16';
constexpr wchar_t kCtrlW = L'\x17';
// The key that Ctrl-G becomes during a search (see nextCharacter()): a C1
// control, which no terminal sends for a key and which the reader refuses
// when it is typed, so only the reader itself ever gives it to the editor.
constexpr wchar_t kCancelSearch = L'\x9f';

}  // namespace

TerminalLineReader::TerminalLineReader(OutputBuffer& output)
    : output_(output), file_(HistoryFile::fromEnvironment()) {
  if (!edit_.loaded()) {
    report("line editing unavailable: " + edit_.problem());
    return;
  }
  history_ = edit_.history_init();
  // The editor says on its error stream that it does not know the
  // terminal, without the program's name; that is kept, and said as the
  // client says things (see noteTerminalType()). Without the stream, it
  // speaks for itself.
  //
  // What the editor writes to the terminal collects in memory too, and
  // leaves in one write when the reader is about to wait for the terminal
  // (flushEditorOutput()): the editor flushes after every key, which for a
  // paste was a write for each character. It is told that the terminal is
  // descriptor 1 all the same, for its modes. Without the stream, it
  // writes to standard output itself.
  if (history_ != nullptr)
    editor_ = edit_.el_init_fd(
        "mock-market", stdin, editorOutput_.file() != nullptr ? editorOutput_.file() : stdout,
        editorErrors_.file() != nullptr ? editorErrors_.file() : stderr, 0, 1, 2);
  if (editor_ != nullptr && !configure()) {
    edit_.el_end(editor_);
    editor_ = nullptr;
  }
  if (editor_ == nullptr) {
    report("line editing unavailable: the editor could not be set up");
    return;
  }
  noteTerminalType();
  file_.load();
  // What the history file says while the lock is tried again at the prompt
  // goes below the line being edited, which is then drawn anew under it
  // (see peekByte()).
  file_.beforeTelling([this] {
    if (!retrying_)
      return;
    static_cast<void>(writeAll(1, "\r\n", 2));  // a terminal gone is told by the next read
    toldWhileRetrying_ = true;
  });
  HistEvent event;
  // The file's IDs are text a line may hold (CharacterDecoder::isLineText):
  // a line of the file that holds what is no character stays out of them.
  for (const std::string& id : file_.ids())
    if (edit_.history(history_, &event, H_ENTER, id.c_str()) == -1)
      break;
}

TerminalLineReader::~TerminalLineReader() {
  file_.beforeTelling({});  // the file outlives the members the hook looks at
  // el_end gives the terminal back in the mode the editor found it in.
  if (editor_ != nullptr) {
    edit_.el_end(editor_);
    flushEditorOutput();
  }
  if (history_ != nullptr)
    edit_.history_end(history_);
}

// Writes what the editor has written since the last time to the terminal.
// When that fails the terminal has gone, and the next read of it says so.
void TerminalLineReader::flushEditorOutput() {
  if (editorOutput_.file() == nullptr) {
    static_cast<void>(fflush(stdout));
    return;
  }
  std::string_view written = editorOutput_.text();
  if (!written.empty())
    static_cast<void>(writeAll(1, written.data(), written.size()));
  editorOutput_.empty();  // the next is written over it
}

bool TerminalLineReader::configure() {
  HistEvent event;
  if (edit_.history(history_, &event, H_SETSIZE, kHistorySize) == -1 ||
      edit_.history(history_, &event, H_SETUNIQUE, 1) == -1)
    return false;
  if (edit_.el_set(editor_, EL_CLIENTDATA, this) == -1 ||
      edit_.el_set(editor_, EL_PROMPT, &TerminalLineReader::promptOf) == -1 ||
      edit_.el_set(editor_, EL_EDITOR, "emacs") == -1 ||
      edit_.el_set(editor_, EL_HIST, edit_.history, history_) == -1 ||
      // The signals are the reader's (see TerminalSignals), and so is
      // reading the terminal, where they are watched for.
      edit_.el_set(editor_, EL_SIGNAL, 0) == -1 ||
      edit_.el_set(editor_, EL_GETCFN, &TerminalLineReader::readCharacter) == -1 ||
      // The wide form keeps these names where they are; the narrow one
      // copies them and never frees the copies.
      edit_.el_wset(editor_, EL_ADDFN, L"mm-complete", L"Complete a stock ID from the history",
                    &TerminalLineReader::complete) == -1 ||
      edit_.el_wset(editor_, EL_ADDFN, L"mm-delete-or-end",
                    L"Delete the character under the cursor, or end the input on an empty line",
                    &TerminalLineReader::deleteOrEnd) == -1 ||
      edit_.el_wset(editor_, EL_ADDFN, L"mm-cancel-search",
                    L"Put back the line as it was before the search",
                    &TerminalLineReader::cancelSearchKey) == -1 ||
      edit_.el_wset(editor_, EL_ADDFN, L"mm-move-to-end", L"Move to the end of the line",
                    &TerminalLineReader::moveToEnd) == -1 ||
      edit_.el_wset(editor_, EL_ADDFN, L"mm-next-char", L"Move a character to the right",
                    &TerminalLineReader::nextCharacterKey) == -1 ||
      edit_.el_wset(editor_, EL_ADDFN, L"mm-next-word", L"Move to the end of the next word",
                    &TerminalLineReader::nextWord) == -1)
    return false;
  for (const Binding& binding : bindings())
    if (edit_.el_set(editor_, EL_BIND, binding.keys, binding.function, nullptr) == -1)
      return false;
  const wchar_t cancel[] = {kCancelSearch, L'\0'};
  if (edit_.el_wset(editor_, EL_BIND, cancel, L"mm-cancel-search", nullptr) == -1)
    return false;
  char* up = nullptr;
  char* clearLine = nullptr;
  if (edit_.el_get(editor_, EL_GETTC, "up", &up) == 0)
    up_ = withoutPadding(up);
  if (edit_.el_get(editor_, EL_GETTC, "ce", &clearLine) == 0)
    clearLine_ = withoutPadding(clearLine);
  return true;
}

// The editor speaks at the start only when it has no description of the
// terminal (TERM names a type that the terminal database does not hold, or
// there is no database): it then edits as on a dumb terminal, which
// cannot move the cursor up, and says so without the program's name.
void TerminalLineReader::noteTerminalType() {
  if (editorErrors_.text().empty())
    return;
  const char* type = getenv("TERM");
  report(std::string("unknown terminal type '") + (type != nullptr ? type : "") +
         "'; editing as on a dumb terminal");
}

LineSource::Status TerminalLineReader::readLine(std::string_view prompt, std::string_view* line) {
  prompt_ = prompt;
  if (!output_.flush())  // what the session wrote comes before the prompt
    return Status::kEnd;
  int count = 0;
  const char* text = nullptr;
  {
    // A signal that comes while the line is edited is the reader's to act
    // on; one that came just before acts by its default now.
    TerminalSignals::Held held(signals_);
    text = edit_.el_gets(editor_, &count);
    flushEditorOutput();
  }
  if (text == nullptr) {
    // The editor ends the line alike whether the terminal ended or failed,
    // and whether anything was typed (where it could not set the terminal's
    // mode, it reads a line without editing, and says nothing of a failed
    // read): the reader knows which. An error of the terminal's has been
    // said where it came; the end of a terminal in the middle of a line
    // has no error number.
    if (readFailed_)
      return Status::kFailed;
    if (inputEnded_ == InputEnd::kInTheMiddleOfALine) {
      report("standard input: the terminal ended in the middle of a line");
      return Status::kFailed;
    }
    if (count == 0 || inputEnded_ == InputEnd::kAtAnEmptyLine) {
      // Ctrl-D, or the end of input: the cursor stands after the prompt,
      // and what the session says next goes on a line of its own, as a
      // shell's does after Ctrl-D.
      output_.put("\n");
      return Status::kEnd;
    }
    return Status::kFailed;
  }
  std::string_view typed(text, static_cast<size_t>(count));
  if (typed.ends_with('\n'))
    typed.remove_suffix(1);
  line_ = upToFirstNul(typed);
  HistEvent event;
  // The editor's history mirrors the one list of IDs. Should it fail to
  // take one (no memory), Up does not find that ID in this session; it is
  // in the one list all the same, for completion and the next session.
  if (file_.add(line_))
    static_cast<void>(edit_.history(history_, &event, H_ENTER, line_.c_str()));
  *line = line_;
  return Status::kLine;
}

bool TerminalLineReader::awaitAnswer(int socket, OutputBuffer& out) {
  if (file_.retryWaiting() == -1)
    return out.flush();  // the signals act by their defaults, as outside the editor
  // Held before "Waiting for data..." reaches the screen: a signal sent on
  // seeing it is then taken below, with the history's last try, and not
  // acted on by its default in between.
  TerminalSignals::Held held(signals_);
  if (!out.flush())
    return false;
  for (;;) {
    int wait = file_.retryWaiting();
    if (wait == -1)
      return true;  // all saved now: what came meanwhile acts by its default
    enum Slot { kAnswer, kSignals, kSlots };
    pollfd watched[kSlots] = {};
    watched[kAnswer] = {socket, POLLIN, 0};
    watched[kSignals] = {signals_.fd(), POLLIN, 0};
    int events = poll(watched, kSlots, wait);
    if (events == -1 && errno != EINTR)
      return true;  // the receive waits as ever, and says what fails
    if (events <= 0)
      continue;
    if (watched[kSignals].revents == 0)
      return true;  // the answer, or the end of the connection: the receive takes it
    for (int signal = signals_.take(); signal != 0; signal = signals_.take()) {
      if (TerminalSignals::ends(signal)) {
        file_.finish();
        signals_.endBy(signal);
      } else if (signal == SIGTSTP) {
        signals_.stop();
      }
      // SIGCONT and SIGWINCH: no line is shown to be drawn anew.
    }
  }
}

TerminalLineReader* TerminalLineReader::of(EditLine* editor) {
  return static_cast<TerminalLineReader*>(EditLibrary::clientDataOf(editor));
}

// The editor's source of characters: what is typed at the terminal, and
// the held signals beside it.
int TerminalLineReader::readCharacter(EditLine* editor, wchar_t* character) {
  TerminalLineReader* self = of(editor);
  *character = L'\0';
  return self != nullptr ? self->nextCharacter(character) : -1;
}

// 1 and the next character typed; 0 at the end of input; -1 on an error.
int TerminalLineReader::nextCharacter(wchar_t* character) {
  for (;;) {
    if (keysGiven_ < keys_.size()) {
      *character = static_cast<unsigned char>(keys_[keysGiven_++]);
      return 1;
    }
    // A search goes on until the editor takes it off the screen: it ends
    // at whatever key the editor does not take into the search.
    if (searching_ && !searchShown())
      searching_ = false;
    if (cancelling_) {
      // The editor's own Ctrl-G, until the search is over: it ends a
      // search and puts back the history's place, the pattern and the
      // entry, but first only goes back to the last match of a failed
      // search. Then the reader's own key puts back the line and the
      // cursor, which the editor does not always (cancelSearch()).
      if (searchShown()) {
        *character = kCtrlG;
        return 1;
      }
      cancelling_ = false;
      *character = kCancelSearch;
      return 1;
    }
    char byte = 0;
    if (int got = peekByte(&byte); got != 1)
      return got;
    ++inputStart_;
    if (byte == '\x1b') {
      if (decoder_.cut())  // a character cut short by the sequence
        refuse();
      if (int got = takeEscapeSequence(); got != 1)
        return got;
      continue;
    }
    if (!decode(byte, character))
      continue;
    // NUL (Ctrl-@, Ctrl-Space) is no key here: in the editor's mode the
    // terminal has no literal-next character, which the editor then takes
    // to be NUL, and binds NUL to quote the next key; a line cannot hold a
    // NUL either.
    if (*character == L'\0')
      continue;
    if (quoting_) {  // taken as it is
      quoting_ = false;
      return 1;
    }
    if (*character == kCtrlV) {
      quoting_ = true;
      return 1;
    }
    if (*character == kCtrlR && !searching_) {
      const LineInfo* line = edit_.el_line(editor_);
      lineBeforeSearch_.assign(line->buffer, static_cast<size_t>(line->lastchar - line->buffer));
      const LineInfoW* wide = edit_.el_wline(editor_);
      cursorBeforeSearch_ = static_cast<int>(wide->cursor - wide->buffer);
      searching_ = true;
    } else if (*character == kCtrlG && searching_) {
      cancelling_ = true;
    } else if (*character == kCtrlW && searching_ && wordWouldStartBeforeTheLine()) {
      // The editor's Ctrl-W in a search adds the word at the cursor to the
      // pattern; with no pattern yet, at the start of the line, it starts
      // one character before the line's buffer.
      refuse();
      continue;
    }
    return 1;
  }
}

// Takes the rest of an escape sequence whole, its ESC taken already; what
// the editor binds for it is given to the editor next (keys_), and a
// sequence it binds nothing for is dropped. 1 when it is taken; 0 or -1 as
// for nextCharacter(), when the input ends or fails in the middle of it.
int TerminalLineReader::takeEscapeSequence() {
  EscapeSequence sequence;
  quoted_ = "\x1b";
  for (;;) {
    char byte = 0;
    if (int got = peekByte(&byte); got != 1)
      return got;
    EscapeSequence::Step step = sequence.take(byte);
    if (step == EscapeSequence::Step::kNotPart)
      break;  // the byte is taken afresh
    ++inputStart_;
    quoted_ += byte;
    if (step == EscapeSequence::Step::kDone)
      break;
  }
  // After Ctrl-V, the key as it was typed: the editor puts its first byte
  // in the line, and takes the rest, printable all, as typed.
  keys_ = quoting_ ? std::string_view(quoted_) : sequence.keys();
  quoting_ = false;
  keysGiven_ = 0;
  return 1;
}

// The next byte typed, left for the next call until inputStart_ passes it:
// 1 and the byte; 0 at the end of input; -1 on an error. What the terminal
// has ready is taken in one read, and only when all of the last one has
// been used is the terminal waited for again, with the held signals beside
// it, which are acted on as they come.
int TerminalLineReader::peekByte(char* byte) {
  while (inputStart_ == inputEnd_) {
    flushEditorOutput();  // what the keys so far did is seen before the wait
    enum Slot { kTerminal, kSignals, kSlots };
    pollfd watched[kSlots] = {};
    watched[kTerminal] = {0, POLLIN, 0};
    watched[kSignals] = {signals_.fd(), POLLIN, 0};  // -1: not watched
    // While IDs wait for the history file's lock, the wait ends in time for
    // the next try of it; otherwise (-1) it lasts until something comes.
    retrying_ = true;
    int wait = file_.retryWaiting();
    retrying_ = false;
    if (toldWhileRetrying_) {
      toldWhileRetrying_ = false;
      redraw(false);
      flushEditorOutput();
    }
    int events = poll(watched, kSlots, wait);
    if (events == -1) {
      if (errno == EINTR)
        continue;
      report("standard input", errno);
      readFailed_ = true;
      return -1;
    }
    if (events == 0)
      continue;  // the lock is tried again first
    if (watched[kSignals].revents != 0) {
      for (int signal = signals_.take(); signal != 0; signal = signals_.take())
        handle(signal);
      continue;
    }
    if (watched[kTerminal].revents == 0)
      continue;
    ssize_t count = read(0, input_, sizeof input_);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    // A terminal that went away (its window closed: the other side of a
    // pseudo-terminal gone) gives an end of input or EIO, whichever the
    // read meets first; either is its end. EIO of a terminal that is still
    // there (a read from an orphaned process group in the background) is
    // an error.
    if (count == 0 || (count < 0 && errno == EIO && hungUp())) {
      const LineInfo* line = edit_.el_line(editor_);
      inputEnded_ =
          line->buffer == line->lastchar ? InputEnd::kAtAnEmptyLine : InputEnd::kInTheMiddleOfALine;
      return 0;
    }
    if (count < 0) {
      report("standard input", errno);  // beside the transcript's "Reading failed."
      readFailed_ = true;
      return -1;
    }
    inputStart_ = 0;
    inputEnd_ = static_cast<size_t>(count);
  }
  *byte = input_[inputStart_];
  return 1;
}

// Whether the terminal on standard input has hung up.
bool TerminalLineReader::hungUp() {
  pollfd terminal = {0, POLLIN, 0};
  return poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0;
}

// Takes one byte of what is typed; true when it completes a character.
// Each refusal rings the bell (see CharacterDecoder).
bool TerminalLineReader::decode(char byte, wchar_t* character) {
  CharacterDecoder::Result result = decoder_.take(byte);
  for (int refusal = 0; refusal < result.refused; ++refusal)
    refuse();
  if (result.complete)
    *character = result.character;
  return result.complete;
}

void TerminalLineReader::refuse() {
  edit_.el_beep(editor_);  // heard with what the keys before it did
}

// What a signal that came while the line was edited does.
void TerminalLineReader::handle(int signal) {
  switch (signal) {
    case SIGWINCH:
      // The editor takes the new width, and the line is drawn anew from
      // the row where the prompt now is.
      edit_.el_resize(editor_);
      redraw(true);
      return;
    case SIGCONT:
      // Whoever had the terminal meanwhile (a shell) may have set its modes
      // as they liked: the editor takes them as the mode it found, and
      // puts its own back.
      setEditingMode(false);
      signals_.noteModesFound();  // and so does a fault
      setEditingMode(true);
      // Drawn anew where the cursor is, at the start of its row: whoever
      // stopped and continued the client (a shell) has written below the
      // line meanwhile, and the cursor stands on a fresh row.
      redraw(false);
      return;
    default:
      break;
  }
  // Stopping or ending: the terminal is given back first, in the mode the
  // editor found it in.
  setEditingMode(false);
  if (signal == SIGTSTP)
    signals_.stop();  // the redraw comes with the SIGCONT that continues it
  else if (TerminalSignals::ends(signal)) {
    file_.finish();  // what waits for the history file's lock goes first
    signals_.endBy(signal);
  }
  // Not stopped (nothing would have continued it), or not ended: editing
  // goes on where it was.
  setEditingMode(true);
}

// Puts the terminal in the editor's mode, or back in the mode the editor
// found it in. The editor sets the modes with tcsetattr(3); when that
// fails the terminal has gone (a hangup), and the next read of it ends the
// session, so there is nothing more to do about it here.
void TerminalLineReader::setEditingMode(bool editing) {
  static_cast<void>(edit_.el_set(editor_, EL_PREP_TERM, editing ? 1 : 0));
}

// Draws the prompt and the line afresh, once: from the start of the row
// where the prompt now begins when `fromPrompt` (else from the start of the
// cursor's row), after clearing the rows the line takes, so that no stale
// piece of it stays.
//
// Where the prompt begins after a resize: a terminal that rewraps its lines
// to the new width (most do) keeps the cursor after the same text, so the
// prompt is as many rows above it as the prompt and the text before the
// cursor fill at the new width. The rows are cleared one by one, not with
// a clear to the end of the screen, which some terminals (tmux) take, at
// the top left, as clearing the screen into the scrollback, from where a
// later resize brings the old line back.
void TerminalLineReader::redraw(bool fromPrompt) {
  int columns = 0;
  if (edit_.el_get(editor_, EL_GETTC, "co", &columns) != 0 || columns <= 0)
    columns = 1 << 16;  // no width known: one row
  const LineInfoW* line = edit_.el_wline(editor_);
  int rowsUp = fromPrompt ? columnAfter(line->cursor) / columns : 0;
  // A line that fills its last row exactly makes the editor begin the
  // next, where the cursor then stands: hence the row more.
  int rows = columnAfter(line->lastchar) / columns + 1;
  std::string moves = "\r";
  auto up = [&](int count) {
    for (int row = 0; row < count && !up_.empty(); ++row)
      moves += up_;
  };
  up(rowsUp);
  if (!clearLine_.empty()) {
    for (int row = 0; row < rows; ++row)
      moves += row + 1 < rows ? clearLine_ + "\n" : clearLine_;
    up(rows - 1);
  }
  flushEditorOutput();  // what the editor wrote goes first
  if (writeAll(1, moves.data(), moves.size()) != 0)
    return;  // the terminal is gone; reading it will say so
  edit_.el_set(editor_, EL_REFRESH);
}

// The column after the prompt and the line's text up to `end`, counted from
// the prompt's start as if on one row without end.
int TerminalLineReader::columnAfter(const wchar_t* end) const {
  int column = widthOf(prompt_);
  const LineInfoW* line = edit_.el_wline(editor_);
  for (const wchar_t* c = line->buffer; c < end; ++c) {
    int columns = wcwidth(*c);
    column += columns < 0 ? 2 : columns;  // a control shows as ^X
  }
  return column;
}

// The pattern of the search that the editor shows on the row below the
// line, which it writes into the line's buffer after the text ("\nbck:"
// and the pattern, "bck?" when nothing matches); nothing when it shows
// none.
std::optional<std::wstring_view> TerminalLineReader::searchPattern() const {
  const LineInfoW* line = edit_.el_wline(editor_);
  std::wstring_view shown(line->buffer, static_cast<size_t>(line->lastchar - line->buffer));
  size_t row = shown.rfind(L'\n');
  if (row == std::wstring_view::npos)
    return std::nullopt;
  std::wstring_view label = shown.substr(row + 1);
  if (label.size() < 4 || (!label.starts_with(L"bck") && !label.starts_with(L"fwd")))
    return std::nullopt;
  return label.substr(4);
}

bool TerminalLineReader::searchShown() const {
  return searchPattern().has_value();
}

bool TerminalLineReader::wordWouldStartBeforeTheLine() const {
  std::optional<std::wstring_view> pattern = searchPattern();
  const LineInfoW* line = edit_.el_wline(editor_);
  return pattern.has_value() && pattern->empty() && line->cursor == line->buffer;
}

unsigned char TerminalLineReader::cancelSearch() {
  const LineInfoW* line = edit_.el_wline(editor_);
  edit_.el_cursor(editor_, static_cast<int>(line->lastchar - line->cursor));
  line = edit_.el_wline(editor_);
  edit_.el_deletestr(editor_, static_cast<int>(line->lastchar - line->buffer));
  if (!lineBeforeSearch_.empty() && edit_.el_insertstr(editor_, lineBeforeSearch_.c_str()) == -1)
    return CC_ERROR;
  line = edit_.el_wline(editor_);
  edit_.el_cursor(editor_, cursorBeforeSearch_ - static_cast<int>(line->cursor - line->buffer));
  return CC_REFRESH;
}

unsigned char TerminalLineReader::cancelSearchKey(EditLine* editor, int /*key*/) {
  TerminalLineReader* self = of(editor);
  return self != nullptr ? self->cancelSearch() : CC_ERROR;
}

// Moves the cursor to `offset` characters into the line, and has the
// editor draw the line whole (CC_REFRESH) rather than only move the cursor
// (CC_CURSOR). The editor's own moves to the right leave its idea of the
// cursor's row where it was when the new row is below the screen's last (a
// line taller than the window), and the next character typed at the end
// then makes it write through the end of its rows; drawn whole, the line
// has the cursor where the terminal has it.
unsigned char TerminalLineReader::moveTo(size_t offset) {
  const LineInfoW* line = edit_.el_wline(editor_);
  edit_.el_cursor(editor_,
                  static_cast<int>(offset) - static_cast<int>(line->cursor - line->buffer));
  return CC_REFRESH;
}

unsigned char TerminalLineReader::moveToEnd(EditLine* editor, int /*key*/) {
  TerminalLineReader* self = of(editor);
  if (self == nullptr)
    return CC_ERROR;
  const LineInfoW* line = self->edit_.el_wline(editor);
  return self->moveTo(static_cast<size_t>(line->lastchar - line->buffer));
}

// At the end of the line there is nothing to move to: the bell.
unsigned char TerminalLineReader::nextCharacterKey(EditLine* editor, int /*key*/) {
  TerminalLineReader* self = of(editor);
  if (self == nullptr)
    return CC_ERROR;
  const LineInfoW* line = self->edit_.el_wline(editor);
  if (line->cursor >= line->lastchar)
    return CC_ERROR;
  return self->moveTo(static_cast<size_t>(line->cursor - line->buffer) + 1);
}

unsigned char TerminalLineReader::nextWord(EditLine* editor, int /*key*/) {
  TerminalLineReader* self = of(editor);
  if (self == nullptr)
    return CC_ERROR;
  const LineInfoW* line = self->edit_.el_wline(editor);
  if (line->cursor >= line->lastchar)
    return CC_ERROR;
  std::wstring_view text(line->buffer, static_cast<size_t>(line->lastchar - line->buffer));
  return self->moveTo(nextWordEnd(text, static_cast<size_t>(line->cursor - line->buffer)));
}

char* TerminalLineReader::promptOf(EditLine* editor) {
  TerminalLineReader* self = of(editor);
  if (self == nullptr)
    return const_cast<char*>("");  // NOLINT: the editor's interface wants char*
  return self->prompt_.data();
}

// Ctrl-D: the end of input on an empty line, as at a terminal in its usual
// mode, and nothing shown for it (the editor's own version echoes "^D");
// otherwise deletes the character under the cursor, and at the end of the
// line does nothing.
unsigned char TerminalLineReader::deleteOrEnd(EditLine* editor, int /*key*/) {
  TerminalLineReader* self = of(editor);
  if (self == nullptr)
    return CC_ERROR;
  const LineInfo* info = self->edit_.el_line(editor);
  if (info->buffer == info->lastchar)
    return CC_EOF;
  if (info->cursor == info->lastchar)
    return CC_NORM;
  self->edit_.el_cursor(editor, 1);
  self->edit_.el_deletestr(editor, 1);
  return CC_REFRESH;
}

// Tab: completes the text before the cursor to the longest start that all
// the IDs in the history beginning with it share. When that adds nothing
// (no ID begins so, or they part right there) it rings the bell, as shells
// do.
unsigned char TerminalLineReader::complete(EditLine* editor, int /*key*/) {
  TerminalLineReader* self = of(editor);
  if (self == nullptr)
    return CC_ERROR;
  const LineInfo* info = self->edit_.el_line(editor);
  std::string_view typed(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
  std::string rest(completionOf(typed, self->file_.ids()));
  if (rest.empty())
    return CC_ERROR;  // the editor rings the bell for it
  if (self->edit_.el_insertstr(editor, rest.c_str()) == -1)
    return CC_ERROR;
  return CC_REFRESH;
}
