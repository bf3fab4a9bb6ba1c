// Lines from a person at a terminal, edited with BSD libedit.
#ifndef MOCK_MARKET_TERMINAL_LINE_READER_H_
#define MOCK_MARKET_TERMINAL_LINE_READER_H_

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>

#include "EditLibrary.h"
#include "HistoryFile.h"
#include "LineSource.h"
#include "TerminalSignals.h"

class OutputBuffer;

// Reads each line through the editor: the usual editing keys, a history of
// the IDs sent that Up, Down and Ctrl-R walk and that Tab completes from,
// and a history file that the next session loads. The editor puts the
// terminal in its own mode only while it reads a line, and gives it back
// when the line is done, when the client is stopped, and when a signal
// ends it (see TerminalSignals). Used only when standard input and
// standard output are both terminals, and only when the system's libedit
// can be loaded; see ready().
class TerminalLineReader : public LineSource {
 public:
  explicit TerminalLineReader(OutputBuffer& output);
  ~TerminalLineReader() override;
  TerminalLineReader(const TerminalLineReader&) = delete;
  TerminalLineReader& operator=(const TerminalLineReader&) = delete;

  // Whether the editor could be set up; when not, the reason has been
  // said on standard error, and the caller reads the terminal as a plain
  // stream instead.
  bool ready() const { return editor_ != nullptr; }

  Status readLine(std::string_view prompt, std::string_view* line) override;
  // While IDs wait for the history file's lock: the signals that would end
  // the client are held until the answer comes, so that one that comes
  // meanwhile gives them their last try first (and the lock is tried again
  // as at the prompt). When nothing waits, it does nothing.
  void awaitAnswer(int socket) override;

 private:
  bool configure();
  void noteTerminalType();
  int nextCharacter(wchar_t* character);
  int takeEscapeSequence();
  int peekByte(char* byte);
  bool decode(char byte, wchar_t* character);
  void refuse();
  void flushEditorOutput();
  void handle(int signal);
  void setEditingMode(bool editing);
  void redraw(bool fromPrompt);
  int columnAfter(const wchar_t* end) const;
  bool searching() const;
  unsigned char cancelSearch();

  static TerminalLineReader* of(EditLine* editor);
  static int readCharacter(EditLine* editor, wchar_t* character);
  static char* promptOf(EditLine* editor);
  static unsigned char complete(EditLine* editor, int key);
  static unsigned char deleteOrEnd(EditLine* editor, int key);
  static unsigned char cancelSearchKey(EditLine* editor, int key);

  OutputBuffer& output_;
  EditLibrary edit_;  // loaded first, unloaded last
  HistoryFile file_;
  TerminalSignals signals_;
  History* history_ = nullptr;
  EditLine* editor_ = nullptr;
  // What the editor says on its error stream; it speaks only at the start,
  // when it does not know the terminal (see noteTerminalType()).
  FILE* editorErrors_ = nullptr;
  char* editorErrorText_ = nullptr;
  size_t editorErrorSize_ = 0;
  // What the editor writes to the terminal, until flushEditorOutput().
  FILE* editorOutput_ = nullptr;
  char* editorOutputText_ = nullptr;
  size_t editorOutputSize_ = 0;
  // The terminal's strings for moving up a row and clearing to the end of
  // the row, for redrawing; empty when it has none.
  std::string up_;
  std::string clearLine_;
  // What was read from the terminal and is not yet taken: the bytes from
  // inputStart_ to inputEnd_. Pasted lines after the one being read wait
  // here for their own prompts.
  char input_[4096] = {};
  size_t inputStart_ = 0;
  size_t inputEnd_ = 0;
  // Whether the terminal said it has nothing more to give: a line left
  // half typed then cannot be read, and that is the reason said.
  bool inputEnded_ = false;
  // The keys that stand for the last escape sequence, given to the editor
  // one by one (see EscapeSequence).
  std::string_view keys_;
  size_t keysGiven_ = 0;
  // A character typed in pieces (the bytes of one UTF-8 character arrive
  // one at a time): the conversion state, and how many bytes are in it.
  mbstate_t shift_{};
  size_t pending_ = 0;
  // The line and the cursor as they were when Ctrl-R began a search, for
  // Ctrl-G to put back.
  std::string lineBeforeSearch_;
  int cursorBeforeSearch_ = 0;
  std::string prompt_;
  std::string line_;  // the line handed out
};

#endif  // MOCK_MARKET_TERMINAL_LINE_READER_H_
