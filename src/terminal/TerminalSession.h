// A session at a terminal: lines from a person, edited, and the one loop
// that waits for everything while the session lasts.
#ifndef MOCK_MARKET_TERMINAL_SESSION_H_
#define MOCK_MARKET_TERMINAL_SESSION_H_

#include <termios.h>

#include <string>
#include <string_view>

#include "HistoryFile.h"
#include "Io.h"
#include "LineEditor.h"
#include "LinePainter.h"
#include "LineSource.h"
#include "TerminalKeys.h"
#include "TerminalSignals.h"
#include "UniqueFd.h"

class OutputBuffer;

// Reads each line through the editor (LineEditor, drawn by LinePainter),
// with a history of the IDs sent that the next session loads (HistoryFile).
// The terminal is in the editor's mode only while a line is read, and in
// the mode it was found in otherwise.
//
// The signals that would end or stop the client are held for the whole
// session (TerminalSignals), and every wait is one poll(2) over what it
// waits for (a key, the answer, room in a terminal whose output is stopped
// with Ctrl-S), the held signals, and the history's timer, while IDs wait
// for its lock. So a signal is acted on wherever it finds the client: the
// terminal given back, the waiting IDs given their last try, and then the
// client ended by it; and no wait keeps the history from its retries.
//
// Used only when standard input and standard output are both terminals
// that can move the cursor; see ready().
class TerminalSession : public LineSource, private WriteWait {
 public:
  explicit TerminalSession(OutputBuffer& output);
  ~TerminalSession() override;
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Whether lines are edited here: not on a dumb terminal (TERM unset,
  // empty or "dumb"), which cannot move the cursor, nor where the
  // terminal's modes cannot be had. When not, the caller reads the
  // terminal as a stream, the terminal's own line editing and all.
  bool ready() const { return ready_; }

  Status readLine(std::string_view prompt, std::string_view* line) override;
  bool awaitAnswer(int socket, OutputBuffer& out) override;
  int awaitRoom(int socket) override;

 private:
  // Where a wait is: while the terminal is read, signals may redraw the
  // line; while output is written, a redraw waits until it is done.
  enum class Context { kReading, kWriting };

  int waitToWrite(int fd) override;
  int wait(int fd, short events, Context context);
  void handle(int signal, Context context);
  void setEditing(bool editing);
  void takeModes(const termios& modes);
  void takeWindowSize();
  void draw();
  void leaveLine(bool keepMode);
  bool flushDrawing();
  Status endOfInput();

  OutputBuffer& output_;
  HistoryFile file_;
  TerminalSignals signals_;
  TerminalSignals::Held held_{signals_};
  LineEditor editor_{file_.ids()};
  LinePainter painter_;
  KeyDecoder keys_;
  bool ready_ = false;
  // The modes the terminal was found in, and the editor's own.
  termios found_{};
  termios editingModes_{};
  bool inEditingMode_ = false;
  WindowSize window_;
  // The terminal opened anew for writing, without blocking, so that a
  // terminal whose output is stopped is waited for in the loop; -1 when it
  // could not be, and standard output is written as it is.
  UniqueFd terminalOut_;
  // A line is on the screen, being edited.
  bool editing_ = false;
  bool redrawWanted_ = false;
  // Output is waiting for room in the terminal: nothing more is written
  // until it has gone.
  bool writing_ = false;
  // What the painter and the bell write, until flushDrawing().
  std::string drawing_;
  // What was read from the terminal and not yet taken: the bytes from
  // inputStart_ to inputEnd_. Pasted lines after the one being read wait
  // here for their own prompts.
  char input_[4096] = {};
  size_t inputStart_ = 0;
  size_t inputEnd_ = 0;
  std::string prompt_;
  std::string line_;  // the line handed out
};

#endif  // MOCK_MARKET_TERMINAL_SESSION_H_
