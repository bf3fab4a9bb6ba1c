// Text as the line editor puts it on a terminal: its width, its whole
// characters, the terminal's strings, and what Tab adds to a line.
#ifndef MOCK_MARKET_TERMINAL_TEXT_H_
#define MOCK_MARKET_TERMINAL_TEXT_H_

#include <deque>
#include <string>
#include <string_view>

// The columns that `text`, in the locale's encoding, takes on the screen at
// most: a NUL, a control, and each byte that is no character (or a piece of
// one), one column.
int widthOf(std::string_view text);

// The longest start of `text` that is whole characters of the locale's
// encoding: a piece of a character at the end is left out.
std::string_view wholeCharacters(std::string_view text);

// A terminal capability without the padding ("$<5>", "$<3*/>") that
// terminfo adds for slow terminals: the client writes the capability
// itself, and a terminal would show the padding as text. Null is empty.
std::string withoutPadding(const char* capability);

// What Tab adds after `typed`, the text before the cursor: the rest of the
// longest start that all the `ids` beginning with `typed` share, as far as
// it is whole characters (IDs may part in the middle of one). IDs that a
// line cannot hold (see CharacterDecoder::isLineText) are passed over. Empty when
// there is nothing to add (no ID begins so, or they part right there): the
// caller rings the bell.
std::string_view completionOf(std::string_view typed, const std::deque<std::string>& ids);

// Where a move to the next word's end takes the cursor at `cursor` in
// `line`, as the editor's own em-next-word does: past what is not a word's,
// then past the word (letters, digits and "*?_-.[]~=").
size_t nextWordEnd(std::wstring_view line, size_t cursor);

#endif  // MOCK_MARKET_TERMINAL_TEXT_H_
