// The keys at a terminal as the line editor gets them: the bindings, and
// escape sequences taken whole by their grammar.
#ifndef MOCK_MARKET_TERMINAL_KEYS_H_
#define MOCK_MARKET_TERMINAL_KEYS_H_

#include <cwchar>
#include <span>
#include <string>
#include <string_view>

// A key and the editor's function it is bound to, on top of the editor's
// emacs map, so that keys do what people expect from other line-editing
// shells whatever the terminal description says.
struct Binding {
  const char* keys;
  const char* function;
};
std::span<const Binding> bindings();

// One escape sequence, taken byte by byte after its ESC, by its grammar
// (ECMA-48) rather than from a list of the sequences terminals are known to
// send, so that a key the editor does not bind is taken whole and nothing
// of it reaches the line:
//   - CSI: '[', parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F,
//     up to a final byte 0x40-0x7E; the Linux console's F1 to F5 are
//     "[[" and one byte more;
//   - SS3: 'O' and one byte;
//   - an Alt-prefixed key: any other key after the ESC, a character or
//     (after a second ESC) a sequence.
// The bracketed-paste markers (CSI 200~, CSI 201~) are CSI sequences too.
class EscapeSequence {
 public:
  enum class Step {
    kMore,     // taken; the sequence goes on
    kDone,     // taken; the sequence is whole
    kNotPart,  // not taken: it is no part of a sequence (a control in the
               // middle of one), and the sequence ends before it
  };
  Step take(char byte);

  // What the editor is to get for the sequence: the bound sequence that
  // stands for it, or nothing, when the editor binds nothing for it.
  // Arrows, Home and End with modifiers (CSI 1;2D and so on) act as the
  // plain key, but Left and Right with Ctrl or Alt move by a word.
  std::string_view keys() const;

 private:
  enum class State { kStart, kCsi, kLinuxFunction, kSs3, kCharacter, kDone };
  std::string_view motion() const;

  static constexpr size_t kMost = 16;  // no bound sequence is longer
  State state_ = State::kStart;
  bool alt_ = false;  // a second ESC came first
  bool intermediate_ = false;
  std::string seen_;  // the bytes after the ESC (or ESCs), up to kMost
  bool tooLong_ = false;
  mbstate_t shift_{};  // an Alt-prefixed character in pieces
};

#endif  // MOCK_MARKET_TERMINAL_KEYS_H_
