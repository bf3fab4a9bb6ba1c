// The character encoding of what is typed at and shown on a terminal.
#ifndef MOCK_MARKET_TERMINAL_LOCALE_H_
#define MOCK_MARKET_TERMINAL_LOCALE_H_

#include "VisibleText.h"

// Takes the character type (LC_CTYPE, and nothing else of the locale: the
// resolver's messages stay in the C locale) from the environment, for a
// session at a terminal, and returns its encoding.
//
// Where that resolves to the C or POSIX locale (no locale named at all,
// LC_ALL=C, or one that is not installed), it takes C.UTF-8 instead, as
// Python does for its C locale: the C locale knows no character beyond
// ASCII, so every other byte typed at the terminal would be lost, while
// today's terminals send UTF-8. Every other locale keeps its own encoding.
Encoding useTerminalCharacterType();

#endif  // MOCK_MARKET_TERMINAL_LOCALE_H_
