#include "TerminalKeys.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

constexpr char kEscape = '\x1b';

// The sequences that terminals send for the keys the editor binds, after
// their ESC.
struct Bound {
  std::string_view sequence;
  EditKey key;
};

constexpr Bound kSequences[] = {
    {"[A", EditKey::kUp},
    {"[B", EditKey::kDown},
    {"[C", EditKey::kRight},
    {"[D", EditKey::kLeft},
    {"OA", EditKey::kUp},
    {"OB", EditKey::kDown},
    {"OC", EditKey::kRight},
    {"OD", EditKey::kLeft},
    {"[H", EditKey::kHome},
    {"OH", EditKey::kHome},
    {"[1~", EditKey::kHome},
    {"[7~", EditKey::kHome},
    {"[F", EditKey::kEnd},
    {"OF", EditKey::kEnd},
    {"[4~", EditKey::kEnd},
    {"[8~", EditKey::kEnd},
    {"[3~", EditKey::kDelete},
    // Word motion: Ctrl-Left and Ctrl-Right, and the word keys of other
    // line editors, Alt-B, Alt-F, Alt-D and Alt-Backspace. (Ctrl-Left and
    // Ctrl-Right with other modifiers become these; see motion().)
    {"[1;5C", EditKey::kWordRight},
    {"[1;5D", EditKey::kWordLeft},
    {"b", EditKey::kWordLeft},
    {"f", EditKey::kWordRight},
    {"d", EditKey::kDeleteWordAfter},
    {"\177", EditKey::kDeleteWordBefore},
    {"\b", EditKey::kDeleteWordBefore},
};

// What a control typed on its own does. Ctrl-C, Ctrl-Z, Ctrl-\, Ctrl-S
// and Ctrl-Q are the terminal's own (signals, flow control), and never
// reach the editor while the terminal has them; when they do, they do
// nothing, as Ctrl-@ and Ctrl-X do.
EditKey controlKey(wchar_t control) {
  switch (control) {
    case L'\x01':
      return EditKey::kHome;
    case L'\x02':
      return EditKey::kLeft;
    case L'\x04':
      return EditKey::kDeleteOrEnd;
    case L'\x05':
      return EditKey::kEnd;
    case L'\x06':
      return EditKey::kRight;
    case L'\x07':
      return EditKey::kCancel;
    case L'\x08':
    case L'\x7f':
      return EditKey::kBackspace;
    case L'\t':
      return EditKey::kComplete;
    case L'\n':
    case L'\r':
      return EditKey::kEnter;
    case L'\x0b':
      return EditKey::kKillToEnd;
    case L'\x0c':
      return EditKey::kClearScreen;
    case L'\x0e':
      return EditKey::kDown;
    case L'\x10':
      return EditKey::kUp;
    case L'\x12':
      return EditKey::kSearch;
    case L'\x15':
      return EditKey::kKillToStart;
    case L'\x16':
      return EditKey::kQuote;
    case L'\x17':
      return EditKey::kDeleteWordBefore;
    case L'\x19':
      return EditKey::kYank;
    default:
      return EditKey::kNone;
  }
}

bool inRange(char byte, char first, char last) {
  return byte >= first && byte <= last;
}

}  // namespace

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

EditKey EscapeSequence::key() const {
  if (state_ != State::kDone || tooLong_)
    return EditKey::kNone;
  // A paste's marker after an ESC typed on its own is the marker still:
  // the ESC is no Alt that the terminal put on it.
  if (seen_ == "[200~" || seen_ == "[201~")
    return EditKey::kPasteMarker;
  if (!alt_) {
    const Bound* bound = std::find_if(std::begin(kSequences), std::end(kSequences),
                                      [&](const Bound& b) { return b.sequence == seen_; });
    if (bound != std::end(kSequences))
      return bound->key;
  }
  return motion();
}

// An arrow, Home or End with modifiers: CSI 1;M and the key's final byte,
// where M-1 has a bit for each modifier (1 Shift, 2 Alt, 4 Ctrl, 8 Meta),
// or the plain key's sequence after the Alt-prefix's ESC.
EditKey EscapeSequence::motion() const {
  if (seen_.size() < 2)
    return EditKey::kNone;
  char last = seen_.back();
  std::string_view parameters(seen_.data() + 1, seen_.size() - 2);
  int modifiers = alt_ ? 2 : 0;
  if (!parameters.empty()) {
    if (seen_[0] != '[' || !parameters.starts_with("1;") || parameters.size() > 4)
      return EditKey::kNone;
    int value = 0;
    for (char digit : parameters.substr(2)) {
      if (!inRange(digit, '0', '9'))
        return EditKey::kNone;
      value = value * 10 + (digit - '0');
    }
    if (value < 2)
      return EditKey::kNone;
    modifiers |= value - 1;
  }
  if (modifiers == 0)
    return EditKey::kNone;  // a plain last the editor does not bind
  bool word = (modifiers & (2 | 4 | 8)) != 0;
  switch (last) {
    case 'A':
      return EditKey::kUp;
    case 'B':
      return EditKey::kDown;
    case 'C':
      return word ? EditKey::kWordRight : EditKey::kRight;
    case 'D':
      return word ? EditKey::kWordLeft : EditKey::kLeft;
    case 'H':
      return EditKey::kHome;
    case 'F':
      return EditKey::kEnd;
    default:
      return EditKey::kNone;
  }
}

KeyDecoder::Step KeyDecoder::take(char byte) {
  Step step;
  if (inSequence_) {
    EscapeSequence::Step taken = sequence_.take(byte);
    if (taken == EscapeSequence::Step::kMore) {
      typed_ += byte;
      return step;
    }
    if (taken == EscapeSequence::Step::kDone)
      typed_ += byte;
    else
      step.again = true;  // the byte ends the sequence, and is taken afresh
    inSequence_ = false;
    step.complete = true;
    step.key = {sequence_.key(), std::move(typed_)};
    typed_.clear();
    return step;
  }
  if (byte == kEscape) {
    if (characters_.cut()) {
      step.refused = 1;  // a character cut short by the sequence
      character_.clear();
    }
    inSequence_ = true;
    sequence_ = EscapeSequence();
    typed_.assign(1, kEscape);
    return step;
  }
  CharacterDecoder::Result result = characters_.take(byte);
  step.refused = result.refused;
  if (result.refused > 0)
    character_.clear();  // what was begun is refused; the byte begins afresh
  character_ += byte;
  if (!result.complete) {
    if (!characters_.inCharacter())
      character_.clear();  // the byte itself was refused
    return step;
  }
  step.complete = true;
  wchar_t value = result.character;
  if (value == L'\0') {
    // Ctrl-@ (Ctrl-Space) is no key, and a line cannot hold a NUL: nothing
    // of it goes into the line, quoted or not.
    step.key = {EditKey::kNone, {}};
  } else if (value < L' ' || value == L'\x7f') {
    step.key = {controlKey(value), character_};
  } else {
    step.key = {EditKey::kCharacter, character_};
  }
  character_.clear();
  return step;
}

bool KeyDecoder::cut() {
  inSequence_ = false;
  typed_.clear();
  character_.clear();
  return characters_.cut();
}
