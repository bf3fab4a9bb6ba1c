// The keys at a terminal as the line editor gets them: bytes typed made
// into keys, escape sequences taken whole by their grammar.
#ifndef MOCK_MARKET_TERMINAL_KEYS_H_
#define MOCK_MARKET_TERMINAL_KEYS_H_

#include <cwchar>
#include <string>
#include <string_view>

#include "CharacterDecoder.h"

// What a key does in the editor (see LineEditor): the bindings of other
// line-editing shells, whatever the terminal.
enum class EditKey {
  kNone,  // bound to nothing: does nothing, but Ctrl-V puts it in the line
  kCharacter,
  kEnter,
  kBackspace,
  kDelete,
  kDeleteOrEnd,  // Ctrl-D
  kLeft,
  kRight,
  kHome,
  kEnd,
  kWordLeft,
  kWordRight,
  kDeleteWordBefore,
  kDeleteWordAfter,
  kKillToStart,
  kKillToEnd,
  kYank,
  kUp,
  kDown,
  kSearch,  // Ctrl-R
  kCancel,  // Ctrl-G
  kComplete,
  kQuote,  // Ctrl-V
  kClearScreen,
  // A bracketed paste's marker (CSI 200~ or CSI 201~): the terminal's, not
  // a key, so it does nothing and Ctrl-V never puts it in the line.
  kPasteMarker,
};

struct Key {
  EditKey what = EditKey::kNone;
  // The key's bytes as typed: a character's own, or the whole sequence.
  std::string typed = {};
};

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
// The bracketed-paste markers (CSI 200~, CSI 201~) are CSI sequences too,
// and a paste between them is taken as typed.
class EscapeSequence {
 public:
  enum class Step {
    kMore,     // taken; the sequence goes on
    kDone,     // taken; the sequence is whole
    kNotPart,  // not taken: it is no part of a sequence (a control in the
               // middle of one), and the sequence ends before it
  };
  Step take(char byte);

  // What the sequence does once whole. Arrows, Home and End with modifiers
  // (CSI 1;2D and so on) act as the plain key, but Left and Right with
  // Ctrl or Alt move by a word.
  EditKey key() const;

 private:
  enum class State { kStart, kCsi, kLinuxFunction, kSs3, kCharacter, kDone };
  EditKey motion() const;

  static constexpr size_t kMost = 16;  // no bound sequence is longer
  State state_ = State::kStart;
  bool alt_ = false;  // a second ESC came first
  bool intermediate_ = false;
  std::string seen_;  // the bytes after the ESC (or ESCs), up to kMost
  bool tooLong_ = false;
  mbstate_t shift_{};  // an Alt-prefixed character in pieces
};

// Makes the bytes typed into keys, a byte at a time: characters through a
// CharacterDecoder (what is no character the line may hold is refused, and
// the caller rings the bell for it), controls and escape sequences into
// what they do. No terminal and no I/O: tests and fuzzing drive it.
class KeyDecoder {
 public:
  struct Step {
    int refused = 0;        // bells to ring
    bool complete = false;  // whether `key` is a key that the byte completed
    Key key = {};
    // Whether the byte was not taken (it ended the sequence before it,
    // which is `key`), and is to be given again.
    bool again = false;
  };
  Step take(char byte);

  // The input ended: a character begun and not complete is refused (true).
  // A sequence begun is dropped.
  bool cut();

  // Whether the bytes so far end in the middle of a key.
  bool inKey() const { return inSequence_ || characters_.inCharacter(); }

 private:
  CharacterDecoder characters_;
  std::string character_;  // the bytes of the character begun
  bool inSequence_ = false;
  EscapeSequence sequence_;
  std::string typed_;  // the sequence's bytes, ESC included
};

#endif  // MOCK_MARKET_TERMINAL_KEYS_H_
