#include "TerminalSession.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OutputBuffer.h"

namespace {

// Whether TERM names a terminal that cannot move the cursor.
bool dumbTerminal() {
  const char* type = getenv("TERM");
  return type == nullptr || *type == '\0' || strcmp(type, "dumb") == 0;
}

// Whether two sets of a terminal's modes are the same, as far as the
// editor sets them.
bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The terminal on standard output opened anew, for writes that do not
// block: a new open file description of its own, so that the flag
// concerns no other process that shares standard output. -1 where it
// cannot be had, or is not the same terminal.
int openTerminalForWriting() {
  char path[PATH_MAX];
  if (ttyname_r(1, path, sizeof path) != 0)
    return -1;
  int fd = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1)
    return -1;
  struct stat opened {};
  struct stat output {};
  if (fstat(fd, &opened) == -1 || fstat(1, &output) == -1 || !S_ISCHR(opened.st_mode) ||
      opened.st_rdev != output.st_rdev) {
    close(fd);  // only read from; nothing to lose
    return -1;
  }
  return fd;
}

// Whether the terminal on standard input has hung up.
bool hungUp() {
  pollfd terminal = {0, POLLIN, 0};
  return poll(&terminal, 1, 0) == 1 && (terminal.revents & POLLHUP) != 0;
}

}  // namespace

TerminalSession::TerminalSession(OutputBuffer& output)
    : output_(output), file_(HistoryFile::fromEnvironment()) {
  if (dumbTerminal() || tcgetattr(0, &found_) == -1)
    return;
  takeModes(found_);
  takeWindowSize();
  ready_ = true;
  terminalOut_.reset(openTerminalForWriting());
  if (terminalOut_.get() != -1)
    output_.writeThrough(terminalOut_.get(), this);
  file_.load();
  // What the history file says while a line is on the screen goes below
  // it, and the line is drawn anew under it.
  file_.beforeTelling([this] {
    if (writing_)
      return;  // it is being written: what the file says comes after it
    if (editing_ && inEditingMode_) {
      painter_.leave(drawing_);
      redrawWanted_ = true;
    }
    static_cast<void>(flushDrawing());  // the transcript so far comes first
  });
}

TerminalSession::~TerminalSession() {
  file_.beforeTelling({});  // the file outlives the members the hook looks at
  setEditing(false);
  if (terminalOut_.get() != -1) {
    static_cast<void>(output_.flush());  // a failure has been said there
    output_.writeThrough(1, nullptr);
  }
}

// The editor's mode: keys one by one as they come, not echoed, with the
// terminal's signals (Ctrl-C, Ctrl-Z) and flow control (Ctrl-S, Ctrl-Q)
// still the terminal's, and Enter still a line feed.
void TerminalSession::takeModes(const termios& modes) {
  found_ = modes;
  editingModes_ = modes;
  editingModes_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  editingModes_.c_cc[VMIN] = 1;
  editingModes_.c_cc[VTIME] = 0;
  painter_.newlineReturns((modes.c_oflag & OPOST) != 0 && (modes.c_oflag & ONLCR) != 0);
  signals_.noteModesFound(found_);
}

// Puts the terminal in the editor's mode or back in the one it was found
// in. When that fails the terminal has gone (a hangup), and the next read
// of it ends the session, so there is nothing more to do about it here.
void TerminalSession::setEditing(bool editing) {
  if (!ready_ || editing == inEditingMode_)
    return;
  if (tcsetattr(0, TCSANOW, editing ? &editingModes_ : &found_) == -1)
    return;
  inEditingMode_ = editing;
}

// Asks the terminal for its window's size, which the session keeps until
// SIGWINCH (or SIGCONT, after which it may have changed unseen) says it
// has changed.
void TerminalSession::takeWindowSize() {
  winsize size{};
  if (ioctl(1, TIOCGWINSZ, &size) == -1 || size.ws_col == 0 || size.ws_row == 0)
    window_ = {};  // a terminal that does not know: the usual 80 by 24
  else
    window_ = {size.ws_col, size.ws_row};
}

void TerminalSession::draw() {
  painter_.draw(editor_.promptFor(prompt_), editor_.line(), editor_.cursor(), window_, drawing_);
}

// The line is done with: the cursor to a row of its own below it, for what
// the session writes next, which goes out with it when the session next
// waits; and the terminal back in its own mode, unless the next line has
// come already (a paste), whose keys the terminal would not echo anyway:
// it stays in the editor's mode, without two changes of mode a line.
void TerminalSession::leaveLine(bool keepMode) {
  draw();
  painter_.leave(drawing_);
  output_.put(drawing_);
  drawing_.clear();
  editing_ = false;
  if (!keepMode || inputStart_ == inputEnd_)
    setEditing(false);
}

// Writes what was drawn, after what the session wrote before it, in one
// write; false when standard output has failed.
bool TerminalSession::flushDrawing() {
  output_.put(drawing_);
  drawing_.clear();
  return output_.flush();
}

LineSource::Status TerminalSession::readLine(std::string_view prompt, std::string_view* line) {
  std::string().swap(line_);  // the last line's memory is given back
  prompt_ = prompt;
  if (output_.failed())
    return Status::kEnd;
  setEditing(true);
  editing_ = true;
  editor_.begin();  // at the history's newest end, which the last line may have made
  draw();
  for (;;) {
    while (inputStart_ < inputEnd_) {
      KeyDecoder::Step step = keys_.take(input_[inputStart_]);
      if (!step.again)
        ++inputStart_;
      for (int refusal = 0; refusal < step.refused; ++refusal)
        drawing_ += '\a';
      if (!step.complete)
        continue;
      LineEditor::Result result = editor_.press(step.key);
      if (result.bell)
        drawing_ += '\a';
      if (result.clearScreen) {
        drawing_ += "\x1b[H\x1b[2J";
        painter_.forget(true);
      }
      if (result.ended) {
        leaveLine(false);
        return Status::kEnd;
      }
      if (result.done) {
        leaveLine(true);
        line_ = editor_.take();
        file_.add(line_);
        *line = upToFirstNul(line_);
        return Status::kLine;
      }
    }
    // What the keys so far did is seen before the wait, drawn once however
    // many keys came in one read (a paste).
    draw();
    if (!flushDrawing()) {
      // Nobody can see the session: it ends, as the caller finds.
      editing_ = false;
      setEditing(false);
      return Status::kEnd;
    }
    if (int error = wait(0, POLLIN, Context::kReading); error != 0) {
      leaveLine(false);
      static_cast<void>(output_.flush());  // the reason comes after the transcript
      report("standard input", error);
      return Status::kFailed;
    }
    ssize_t count = read(0, input_, sizeof input_);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    // A terminal that went away (its window closed: the other side of a
    // pseudo-terminal gone) gives an end of input or EIO, whichever the
    // read meets first; either is its end. EIO of a terminal that is still
    // there (a read from an orphaned process group in the background) is
    // an error.
    if (count == 0 || (count < 0 && errno == EIO && hungUp()))
      return endOfInput();
    if (count < 0) {
      int error = errno;
      leaveLine(false);
      static_cast<void>(output_.flush());  // the reason comes after the transcript
      report("standard input", error);     // beside the transcript's "Reading failed."
      return Status::kFailed;
    }
    inputStart_ = 0;
    inputEnd_ = static_cast<size_t>(count);
  }
}

// The terminal has nothing more to give: at an empty line that is the end
// of input, as Ctrl-D is; a line left half typed cannot be sent, and that
// is the reason said.
LineSource::Status TerminalSession::endOfInput() {
  bool empty = editor_.line().empty() && !editor_.searching();
  leaveLine(false);
  if (empty)
    return Status::kEnd;
  static_cast<void>(output_.flush());  // the reason comes after the transcript
  report("standard input: the terminal ended in the middle of a line");
  return Status::kFailed;
}

bool TerminalSession::awaitAnswer(int socket, OutputBuffer& out) {
  if (!out.flush())  // "Waiting for data..." is seen before the wait
    return false;
  // Ready or not, the receive says what the socket has to say.
  static_cast<void>(wait(socket, POLLIN, Context::kReading));
  return true;
}

int TerminalSession::awaitRoom(int socket) {
  return wait(socket, POLLOUT, Context::kReading);
}

int TerminalSession::waitToWrite(int fd) {
  writing_ = true;
  int error = wait(fd, POLLOUT, Context::kWriting);
  writing_ = false;
  return error;
}

// Waits until `fd` is ready for `events`, acting meanwhile on the signals
// that come and trying the history file's lock again while IDs wait for
// it. 0, or the error number of poll(2).
int TerminalSession::wait(int fd, short events, Context context) {
  for (;;) {
    enum Slot { kWaited, kSignals, kSlots };
    pollfd watched[kSlots] = {};
    watched[kWaited] = {fd, events, 0};
    watched[kSignals] = {signals_.fd(), POLLIN, 0};  // -1: not watched
    // While IDs wait for the history file's lock, the wait ends in time for
    // the next try of it; otherwise (-1) it lasts until something comes.
    int timeout = file_.retryWaiting();
    if (redrawWanted_ && context == Context::kReading && editing_) {
      redrawWanted_ = false;
      painter_.forget(true);
      draw();
      static_cast<void>(flushDrawing());
    }
    if (poll(watched, kSlots, timeout) == -1) {
      if (errno == EINTR)
        continue;
      return errno;
    }
    if (watched[kSignals].revents != 0) {
      for (int signal = signals_.take(); signal != 0; signal = signals_.take())
        handle(signal, context);
    }
    if (watched[kWaited].revents != 0)
      return 0;
  }
}

// What a signal does wherever it finds the session.
void TerminalSession::handle(int signal, Context context) {
  bool drawing = context == Context::kReading && editing_;
  switch (signal) {
    case SIGWINCH:
      // The painter takes the new size, and the line is drawn anew from
      // the row where the prompt now is.
      if (drawing) {
        takeWindowSize();
        painter_.resized(window_, drawing_);
        draw();
        static_cast<void>(flushDrawing());
      } else {
        takeWindowSize();
        redrawWanted_ = editing_;
      }
      return;
    case SIGCONT: {
      // Whoever had the terminal meanwhile (a shell) may have set its modes
      // as they liked: those are the modes found from now on, unless they
      // are the editor's own (a stop the client could not act on, SIGSTOP,
      // and a shell that put back what it saw then).
      termios now{};
      bool editingModes = inEditingMode_;
      inEditingMode_ = false;
      if (tcgetattr(0, &now) == 0 && !(editingModes && sameModes(now, editingModes_)))
        takeModes(now);
      takeWindowSize();
      if (editing_)
        setEditing(true);
      // Drawn anew where the cursor is, at the start of its row: whoever
      // stopped and continued the client (a shell) has written below the
      // line meanwhile.
      if (drawing) {
        painter_.forget(false);
        draw();
        static_cast<void>(flushDrawing());
      } else if (editing_) {
        redrawWanted_ = true;
      }
      return;
    }
    default:
      break;
  }
  // Stopping or ending: the terminal is given back first, in the mode it
  // was found in.
  bool wasEditing = inEditingMode_;
  if (TerminalSignals::ends(signal)) {
    // What waits for the history file's lock goes first; what the file
    // says of it goes on a row of its own, below the line (see the hook).
    file_.finish();
    setEditing(false);
    signals_.endBy(signal);
    if (drawing)
      redrawWanted_ = true;  // it did not end the client: the line again
  } else if (signal == SIGTSTP) {
    setEditing(false);
    signals_.stop();  // the redraw comes with the SIGCONT that continues it
  }
  // Not stopped (nothing would have continued it), or not ended: editing
  // goes on where it was.
  setEditing(wasEditing);
}
