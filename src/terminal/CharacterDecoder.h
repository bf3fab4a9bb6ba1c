// The bytes typed at a terminal made into the characters of a line.
#ifndef MOCK_MARKET_CHARACTER_DECODER_H_
#define MOCK_MARKET_CHARACTER_DECODER_H_

#include <cwchar>
#include <string_view>

// Decodes what is typed, a byte at a time, in the locale's encoding
// (mbrtowc(3)), keeping the state of a character that arrives in pieces.
// Only characters that a line may hold come out: Unicode's scalar values
// (not the surrogates, nothing above U+10FFFF) other than the C1 controls.
// A byte that is no such character, or that ends a character none could
// be, is refused: the caller rings the bell for each refusal, visibly,
// rather than dropping it or passing it on. The editor can hold only
// characters, and an ID that differs from what the screen shows would be
// worse than one the user has to type again.
//
// No terminal, no editor and no state of its own beyond the character in
// pieces: what comes out is a function of the bytes given and of the
// process's LC_CTYPE, which mbrtowc(3) reads, for tests and fuzzing to
// drive in a locale they set.
class CharacterDecoder {
 public:
  struct Result {
    int refused = 0;        // refusals the byte made: 0, 1 or 2
    bool complete = false;  // whether `character` is one that it completed
    wchar_t character = 0;
  };

  // Takes the next byte typed. A byte that breaks off a character begun
  // before refuses that one, and is then taken afresh: it may begin a
  // character of its own, or be refused in turn.
  Result take(char byte);

  // Cuts off a character begun and not complete, as an escape sequence or
  // the end of the line does: true when there was one, which is refused.
  bool cut();

  // Whether a character begun is waiting for its next byte.
  bool inCharacter() const { return pending_ > 0; }

  // Whether `character` is one of Unicode's scalar values.
  static bool isScalar(wchar_t character);

  // Whether `character` may be typed into a line: a scalar value, and no C1
  // control, which a terminal would take as one if the line were shown.
  static bool admits(wchar_t character);

  // Whether `text` is whole characters of the locale's encoding, scalar
  // values all, none of them NUL: a line of the history that is not must
  // not reach the editor, which fails on such a character.
  static bool isLineText(std::string_view text);

 private:
  mbstate_t shift_{};
  size_t pending_ = 0;  // the bytes of the character begun
};

#endif  // MOCK_MARKET_CHARACTER_DECODER_H_
