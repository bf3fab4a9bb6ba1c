// Lines from a person at a terminal, edited with BSD libedit.
#ifndef MOCK_MARKET_TERMINAL_LINE_READER_H_
#define MOCK_MARKET_TERMINAL_LINE_READER_H_

#include <string>

#include "HistoryFile.h"
#include "LineSource.h"

class OutputBuffer;
struct editline;
struct history;

// Reads each line through the editor: the usual editing keys, a history of
// the IDs sent that Up, Down and Ctrl-R walk and that Tab completes from,
// and a history file that the next session loads. The editor puts the
// terminal in its own mode only while it reads a line, and gives it back
// when the line is done, when the process is stopped, and when a signal
// ends it. Used only when standard input and standard output are both
// terminals; see ready().
class TerminalLineReader : public LineSource {
 public:
  explicit TerminalLineReader(OutputBuffer& output);
  ~TerminalLineReader() override;
  TerminalLineReader(const TerminalLineReader&) = delete;
  TerminalLineReader& operator=(const TerminalLineReader&) = delete;

  // Whether the editor could be set up; when not, the caller reads the
  // terminal as a plain stream instead.
  bool ready() const { return editor_ != nullptr; }

  Status readLine(std::string_view prompt, std::string_view* line) override;

 private:
  bool configure();
  static char* promptOf(editline* editor);
  static unsigned char complete(editline* editor, int key);
  static unsigned char deleteOrEnd(editline* editor, int key);

  OutputBuffer& output_;
  HistoryFile file_;
  struct history* history_ = nullptr;
  struct editline* editor_ = nullptr;
  std::string prompt_;
  std::string line_;  // the line handed out
};

#endif  // MOCK_MARKET_TERMINAL_LINE_READER_H_
