// An answer as a terminal is to show it: its text, never its controls.
#ifndef MOCK_MARKET_VISIBLE_TEXT_H_
#define MOCK_MARKET_VISIBLE_TEXT_H_

#include <string>
#include <string_view>

// The bytes that a terminal would take as controls, shown visibly instead,
// the way less(1) shows them: an answer written to a terminal can then
// neither type for the user (a query such as ESC [ 6 n makes the terminal
// answer on the client's input), nor retitle the window, clear the screen,
// or hide text behind a carriage return or a backspace.
//
//   - C0 controls and DEL in caret notation: ESC is ^[, CR ^M, BS ^H, NUL
//     ^@, DEL ^?. What an ESC introduces is then plain text, shown as it
//     came. Colour sequences are no exception: a colour left on would run
//     on into the prompt and the next ID, and some "colours" hide text.
//   - Line feed and tab stay, as the layout of the answer.
//   - C1 controls: in UTF-8, the characters U+0080 to U+009F as <U+009B>;
//     in any other encoding the raw bytes 0x80 to 0x9F as <9B>, since a
//     terminal in an 8-bit mode takes those bytes as controls.
//   - In UTF-8, a byte that begins no valid character (a stray
//     continuation byte, an overlong form, a surrogate, a cut-off
//     sequence) as <C3>: a terminal's own repair of such bytes differs
//     from one terminal to another, and some read C1 controls out of them.
//   - Everything else, printable ASCII and whole UTF-8 characters, as it
//     came.
enum class Encoding {
  kUtf8,   // the locale's character type is UTF-8
  kOther,  // any other: single bytes, or a multibyte code of its own
};

// Appends `bytes` to `shown` in the form above.
void appendVisible(std::string_view bytes, Encoding encoding, std::string& shown);

#endif  // MOCK_MARKET_VISIBLE_TEXT_H_
