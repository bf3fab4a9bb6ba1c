#include "TerminalKeys.h"

namespace {

constexpr char kEscape = '\x1b';

// Tab completes from the history instead of inserting itself; Ctrl-D ends
// the input only on an empty line. The moves to the right (to the end, a
// character, a word) are the reader's own, which draw the line whole: the
// editor's own keep its idea of the cursor's row where it moves the cursor
// to a row below the screen's last, in a line taller than the window, and
// the next character typed at the end then writes past its rows. Ctrl-X
// Ctrl-X (swap the cursor and the mark) moves the same way, and is left
// out.
constexpr Binding kBindings[] = {
    {"^A", "ed-move-to-beg"},
    {"^E", "mm-move-to-end"},
    {"^F", "mm-next-char"},
    {"^X", "ed-unassigned"},
    {"^W", "ed-delete-prev-word"},
    {"^U", "vi-kill-line-prev"},
    {"^K", "ed-kill-line"},
    {"^R", "em-inc-search-prev"},
    {"^I", "mm-complete"},
    {"^D", "mm-delete-or-end"},
    {"\033[A", "ed-prev-history"},
    {"\033[B", "ed-next-history"},
    {"\033[C", "mm-next-char"},
    {"\033[D", "ed-prev-char"},
    {"\033OA", "ed-prev-history"},
    {"\033OB", "ed-next-history"},
    {"\033OC", "mm-next-char"},
    {"\033OD", "ed-prev-char"},
    {"\033[H", "ed-move-to-beg"},
    {"\033OH", "ed-move-to-beg"},
    {"\033[1~", "ed-move-to-beg"},
    {"\033[7~", "ed-move-to-beg"},
    {"\033[F", "mm-move-to-end"},
    {"\033OF", "mm-move-to-end"},
    {"\033[4~", "mm-move-to-end"},
    {"\033[8~", "mm-move-to-end"},
    {"\033[3~", "ed-delete-next-char"},
    // Word motion: Ctrl-Left and Ctrl-Right, and the word keys of other
    // line editors, Alt-B, Alt-F, Alt-D and Alt-Backspace. (Ctrl-Left and
    // Ctrl-Right with other modifiers become these; see motion().)
    {"\033[1;5C", "mm-next-word"},
    {"\033[1;5D", "ed-prev-word"},
    {"\033b", "ed-prev-word"},
    {"\033f", "mm-next-word"},
    {"\033d", "em-delete-next-word"},
    {"\033\177", "ed-delete-prev-word"},
    {"\033\b", "ed-delete-prev-word"},
};

bool inRange(char byte, char first, char last) {
  return byte >= first && byte <= last;
}

}  // namespace

std::span<const Binding> bindings() {
  return kBindings;
}

EscapeSequence::Step EscapeSequence::take(char byte) {
  auto keep = [&](Step step) {
    if (seen_.size() < kMost)
      seen_ += byte;
    else
      tooLong_ = true;
    if (step == Step::kDone)
      state_ = State::kDone;
    return step;
  };
  switch (state_) {
    case State::kStart:
      if (byte == kEscape && !alt_) {
        alt_ = true;  // Alt with a key that is a sequence itself
        return Step::kMore;
      }
      if (byte == '[') {
        state_ = State::kCsi;
        return keep(Step::kMore);
      }
      if (byte == 'O') {
        state_ = State::kSs3;
        return keep(Step::kMore);
      }
      if (byte == kEscape)
        return Step::kNotPart;  // a third: the two before are a key of their own
      if (static_cast<unsigned char>(byte) < 0x80)
        return keep(Step::kDone);
      state_ = State::kCharacter;
      [[fallthrough]];
    case State::kCharacter: {
      size_t used = mbrtowc(nullptr, &byte, 1, &shift_);
      if (used == static_cast<size_t>(-2))
        return keep(Step::kMore);
      if (used == static_cast<size_t>(-1))
        return Step::kNotPart;  // for the reader to refuse
      return keep(Step::kDone);
    }
    case State::kCsi:
      if (inRange(byte, 0x30, 0x3f) && !intermediate_)
        return keep(Step::kMore);
      if (inRange(byte, 0x20, 0x2f)) {
        intermediate_ = true;
        return keep(Step::kMore);
      }
      if (byte == '[' && seen_ == "[") {
        state_ = State::kLinuxFunction;
        return keep(Step::kMore);
      }
      if (inRange(byte, 0x40, 0x7e))
        return keep(Step::kDone);
      return Step::kNotPart;
    case State::kLinuxFunction:
      if (inRange(byte, 0x40, 0x7e))
        return keep(Step::kDone);
      return Step::kNotPart;
    case State::kSs3:
      if (inRange(byte, 0x20, 0x7e))
        return keep(Step::kDone);
      return Step::kNotPart;
    case State::kDone:
      break;
  }
  return Step::kNotPart;
}

std::string_view EscapeSequence::keys() const {
  if (state_ != State::kDone || tooLong_)
    return {};
  if (!alt_) {
    for (const Binding& binding : kBindings) {
      std::string_view bound(binding.keys);
      if (bound.size() == seen_.size() + 1 && bound[0] == kEscape && bound.substr(1) == seen_)
        return bound;
    }
  }
  return motion();
}

// An arrow, Home or End with modifiers: CSI 1;M and the key's final byte,
// where M-1 has a bit for each modifier (1 Shift, 2 Alt, 4 Ctrl, 8 Meta),
// or the plain key's sequence after the Alt-prefix's ESC.
std::string_view EscapeSequence::motion() const {
  if (seen_.size() < 2)
    return {};
  char key = seen_.back();
  std::string_view parameters(seen_.data() + 1, seen_.size() - 2);
  int modifiers = alt_ ? 2 : 0;
  if (!parameters.empty()) {
    if (seen_[0] != '[' || !parameters.starts_with("1;") || parameters.size() > 4)
      return {};
    int value = 0;
    for (char digit : parameters.substr(2)) {
      if (!inRange(digit, '0', '9'))
        return {};
      value = value * 10 + (digit - '0');
    }
    if (value < 2)
      return {};
    modifiers |= value - 1;
  }
  if (modifiers == 0)
    return {};  // a plain key the editor does not bind
  bool word = (modifiers & (2 | 4 | 8)) != 0;
  switch (key) {
    case 'A':
      return "\033[A";
    case 'B':
      return "\033[B";
    case 'C':
      return word ? "\033[1;5C" : "\033[C";
    case 'D':
      return word ? "\033[1;5D" : "\033[D";
    case 'H':
      return "\033[H";
    case 'F':
      return "\033[F";
    default:
      return {};
  }
}
