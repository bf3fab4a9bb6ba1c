// Sessions typed at a terminal: the keys a test types, typing them at a
// prompt, and a whole session of lines typed against an AnsweringPeer.
#ifndef MOCK_MARKET_TESTS_TYPED_SESSION_H_
#define MOCK_MARKET_TESTS_TYPED_SESSION_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Processes.h"
#include "Terminals.h"

namespace harness {

// Keys as an xterm sends them.
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kLeft = "\x1b[D";
inline constexpr std::string_view kRight = "\x1b[C";
inline constexpr std::string_view kUp = "\x1b[A";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kEnd = "\x1b[F";
inline constexpr std::string_view kDelete = "\x1b[3~";
inline constexpr std::string_view kBackspace = "\x7f";
inline constexpr std::string_view kSearch = "\x12";  // Ctrl-R
inline constexpr std::string_view kCancel = "\x07";  // Ctrl-G

// The byte that Ctrl and `key` make.
constexpr char control(char key) {
  return static_cast<char>(key & 0x1f);
}

// `parts` one after the other.
std::string keys(std::initializer_list<std::string_view> parts);

// Types `keys` once the terminal has shown its `count`th prompt and the
// editor has the terminal: what is typed before that, the terminal echoes.
// A prompt counts where it starts a line: the editor redraws its line from
// a carriage return (on a dumb terminal, at every key), and a redrawn
// prompt is not the next one.
void typeAtPrompt(TerminalClient& client, size_t count, std::string_view keys);

struct TypedSession {
  std::vector<std::string> tasks;  // what the peer received, a task each
  Outcome outcome;
};

// Runs a session against an AnsweringPeer that types each of `lines`
// (keys, with their Enter) at a prompt, then Ctrl-D, unless the last line
// was "stop".
TypedSession typeSession(const std::vector<std::string>& lines,
                         const std::vector<std::string>& environment = {"MOCK_MARKET_HISTFILE="});

// Fails the test where an escape byte is in any of `tasks`.
void expectNoEscape(const std::vector<std::string>& tasks);

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_TYPED_SESSION_H_
