// Text as the line editor keeps it: whole characters of the locale's
// encoding, steps by a character and a word, and what Tab adds to a line.
#ifndef MOCK_MARKET_TERMINAL_TEXT_H_
#define MOCK_MARKET_TERMINAL_TEXT_H_

#include <cstddef>
#include <cwchar>
#include <deque>
#include <string>
#include <string_view>

// The longest start of `text` that is whole characters of the locale's
// encoding: a piece of a character at the end is left out.
std::string_view wholeCharacters(std::string_view text);

// One character of a line: where it starts, how many bytes it takes, and
// what it is. A byte that is no character (which a line the editor made
// never holds) counts as a character of its own, L'\xfffd'.
struct Character {
  size_t size = 0;
  wchar_t value = 0;
};

// Steps through a line's characters. In UTF-8, and in any encoding of one
// byte a character, a step back costs no more than the character; in other
// multibyte encodings, which cannot be read backwards, it reads the line
// from its start.
class CharacterSteps {
 public:
  // Of the locale's encoding now.
  CharacterSteps();

  // The character that starts at `at` (at < text.size()).
  Character at(std::string_view text, size_t at) const;
  // Where the character after the one at `at` starts; text.size() at most.
  size_t next(std::string_view text, size_t at) const;
  // Where the character before `at` starts; 0 at the start.
  size_t previous(std::string_view text, size_t at) const;
  // The same, stepping over the characters of no width (combining marks)
  // that go with the one before them, so that the cursor, and a delete,
  // never part a letter from its accent, as bash does.
  size_t nextShown(std::string_view text, size_t at) const;
  size_t previousShown(std::string_view text, size_t at) const;
  // Whether a character starts at `at` (the end counts as one).
  bool startsAt(std::string_view text, size_t at) const;

  // Where a move to the next word's end takes the cursor at `cursor`: past
  // what is no word's, then past the word (letters, digits and
  // "*?_-.[]~="), as other line editors move.
  size_t nextWordEnd(std::string_view line, size_t cursor) const;
  // Where a move to the start of the word before the cursor takes it: back
  // past what is no word's, then back past the word.
  size_t previousWordStart(std::string_view line, size_t cursor) const;

  bool utf8() const { return utf8_; }

 private:
  bool utf8_ = false;
  bool singleBytes_ = false;
};

// What Tab adds after `typed`, the text before the cursor: the rest of the
// longest start that all the `ids` beginning with `typed` share, as far as
// it is whole characters (IDs may part in the middle of one). IDs that a
// line cannot hold (see CharacterDecoder::isLineText) are passed over. Empty when
// there is nothing to add (no ID begins so, or they part right there): the
// caller rings the bell.
std::string_view completionOf(std::string_view typed, const std::deque<std::string>& ids);

#endif  // MOCK_MARKET_TERMINAL_TEXT_H_
