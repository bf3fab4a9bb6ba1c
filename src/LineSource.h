// Where the stock-ID loop gets its lines from.
#ifndef MOCK_MARKET_LINE_SOURCE_H_
#define MOCK_MARKET_LINE_SOURCE_H_

#include <string_view>

#include "OutputBuffer.h"

// The loop asks for one line at a time and does not know whether it comes
// from a pipe or a file (StreamLineReader) or from a person at a terminal
// (TerminalSession).
class LineSource {
 public:
  enum class Status {
    kLine,    // *line is the next line, valid until the next call
    kEnd,     // the input has ended
    kFailed,  // reading the input failed, or a line did not fit in memory
  };

  LineSource() = default;
  virtual ~LineSource() = default;
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Shows `prompt` and reads the next line. The line handed out has no line
  // end and stops before its first NUL byte: a line counts up to there, as
  // a task and as the stop word. Whatever part of a line was read before a
  // failure is dropped, never handed out.
  //
  // Before it waits for input a reader flushes the output, so that the
  // session is on the screen. When that flush fails the reader returns
  // kEnd, and the caller tells that case from a real end by asking the
  // output whether it failed.
  virtual Status readLine(std::string_view prompt, std::string_view* line) = 0;

  // Called when the loop has put "Waiting for data..." into `out` and is
  // about to read the answer on `socket`: flushes `out` (false when that
  // fails). A reader that has something to finish before a signal ends the
  // client (the terminal's history) may hold the signals from before the
  // flush, so that a signal sent on seeing the line finds it watching, and
  // keep watch until the socket is readable. Most only flush.
  virtual bool awaitAnswer(int /*socket*/, OutputBuffer& out) { return out.flush(); }

  // Called when a task's send would wait. A reader that keeps watch over
  // signals (the terminal's) waits beside them until `socket` can take
  // more of the task: 0, or the error number of the wait. Most return
  // kSendBlocking, and the rest of the task is sent with a send that waits
  // itself.
  static constexpr int kSendBlocking = -1;
  virtual int awaitRoom(int /*socket*/) { return kSendBlocking; }
};

// The line that ends the session where it stands. It is no task, and no
// stock ID for the history either.
inline constexpr std::string_view kStopWord = "stop";

// `text` up to its first NUL byte.
inline std::string_view upToFirstNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

#endif  // MOCK_MARKET_LINE_SOURCE_H_
