// Where the stock-ID loop gets its lines from.
#ifndef MOCK_MARKET_LINE_SOURCE_H_
#define MOCK_MARKET_LINE_SOURCE_H_

#include <string_view>

// The loop asks for one line at a time and does not know whether it comes
// from a pipe or a file (StreamLineReader) or from a person at a terminal
// (TerminalLineReader).
class LineSource {
 public:
  enum class Status {
    kLine,      // *line points at the next line, valid until the next call
    kEnd,       // the input has ended
    kFailed,    // reading the input failed
    kNoMemory,  // the line does not fit in the memory available
  };

  LineSource() = default;
  virtual ~LineSource() = default;
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  // Shows `prompt` and reads the next line, without its line end and
  // NUL-terminated. Whatever part of a line was read before a failure is
  // dropped, never handed out.
  virtual Status readLine(std::string_view prompt, const char** line) = 0;
};

#endif  // MOCK_MARKET_LINE_SOURCE_H_
