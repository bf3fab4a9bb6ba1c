// The line being typed at a terminal, and what each key does to it.
#ifndef MOCK_MARKET_LINE_EDITOR_H_
#define MOCK_MARKET_LINE_EDITOR_H_

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "TerminalKeys.h"
#include "TerminalText.h"

// The editor as a value: the line (its bytes, in the locale's encoding),
// the cursor (a byte offset at a character's start), the kill buffer, the
// place in the history and an incremental search of it. A key goes in and
// the state changes; it does no I/O and draws nothing (LinePainter draws
// what it shows), so that tests and fuzzing can drive it alone.
//
// The keys are those of other line-editing shells (emacs mode): moves,
// deletes, kill and yank, Up and Down through the history with the line
// being typed kept whole meanwhile, Ctrl-R's search as bash shows it, Tab's
// completion from the history, and Ctrl-V, which puts the next key into
// the line as it was typed.
class LineEditor {
 public:
  // `history`, oldest first, is walked, searched and completed from; it
  // must outlive the editor, and may grow between lines.
  explicit LineEditor(const std::deque<std::string>& history);

  // What a key did, beside what it did to the line.
  struct Result {
    bool done = false;         // Enter: the line is whole; see take()
    bool ended = false;        // Ctrl-D on an empty line: the end of input
    bool bell = false;         // the key could do nothing there
    bool clearScreen = false;  // Ctrl-L: the screen is to be cleared
  };
  Result press(const Key& key);

  // A new line: empty, at the newest end of the history.
  void begin();
  // The line as Enter left it, for the caller to keep; the editor begins
  // the next line empty.
  std::string take();

  // What the editor shows after the prompt, and where the cursor is in it.
  std::string_view line() const { return line_; }
  size_t cursor() const { return cursor_; }

  // The prompt as shown: `prompt` itself, or during a search what bash
  // shows in its place: (reverse-i-search)'PATTERN': and, once nothing
  // matches the pattern, (failed reverse-i-search)'PATTERN':.
  std::string promptFor(std::string_view prompt) const;
  bool searching() const { return searching_; }

 private:
  Result edit(const Key& key);
  Result search(const Key& key);
  bool insert(std::string_view text);
  void erase(size_t from, size_t to);
  void kill(size_t from, size_t to);
  bool recall(size_t entry);
  bool usable(size_t entry) const;
  std::string_view entry(size_t index) const;
  bool find(size_t fromEntry, size_t fromOffset, bool further);
  bool findGrown();
  void endSearch();

  const std::deque<std::string>& history_;
  CharacterSteps steps_;
  std::string line_;
  size_t cursor_ = 0;
  std::string killed_;
  bool killing_ = false;    // the key before this one killed too
  bool killedNow_ = false;  // this key killed
  bool quoting_ = false;    // the key before was Ctrl-V
  // The place in the history: an entry, or history_.size() for the line
  // being typed, which typed_ keeps meanwhile.
  size_t place_ = 0;
  std::string typed_;
  // The search: its pattern, whether it found nothing for it, the entry and
  // the offset of its match, and what Ctrl-G puts back.
  bool searching_ = false;
  bool failed_ = false;
  // Whether what failed was a look from the match itself on (a pattern
  // grown), rather than further back (Ctrl-R).
  bool failedHere_ = false;
  std::string pattern_;
  size_t matchEntry_ = 0;
  size_t matchOffset_ = 0;
  std::string lineBefore_;
  size_t cursorBefore_ = 0;
  size_t placeBefore_ = 0;
  std::string typedBefore_;
};

#endif  // MOCK_MARKET_LINE_EDITOR_H_
