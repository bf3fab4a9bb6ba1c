// The key decoder (TerminalKeys.h) over any bytes, as the terminal session
// drives it: a byte at a time, a byte it gives back ("again") given once
// more. Promised:
//   - a bound sequence typed exactly is taken a byte a call, whole at its
//     last byte, and gives its key, alone and through the decoder;
//   - an escape sequence takes one byte a call and nothing once whole;
//   - a byte given back is taken the next time, so the reader moves on;
//   - no byte is lost or doubled: the keys' typed bytes, in order, are the
//     input but for what was refused (a bell each, a byte at least each),
//     Ctrl-@, and a sequence begun when the input ends;
//   - a character key is one whole character that a line may hold, a
//     control key its one byte, and a sequence key a sequence that gives
//     the same key when typed again (nothing once it was cut short).
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <string>
#include <string_view>

#include "CharacterDecoder.h"
#include "FuzzInput.h"
#include "TerminalKeys.h"

namespace {

struct Bound {
  std::string_view typed;  // after the ESC
  EditKey key;
};

// What the man page lists, and a few of the modified arrows.
constexpr Bound kBound[] = {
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
    {"[1;5C", EditKey::kWordRight},
    {"[1;5D", EditKey::kWordLeft},
    {"[1;3C", EditKey::kWordRight},
    {"[1;2D", EditKey::kLeft},
    {"[1;2A", EditKey::kUp},
    {"[1;5H", EditKey::kHome},
    {"\x1b[D", EditKey::kWordLeft},  // Alt-Left
    {"\x1bOC", EditKey::kWordRight},
    {"b", EditKey::kWordLeft},
    {"f", EditKey::kWordRight},
    {"d", EditKey::kDeleteWordAfter},
    {"\177", EditKey::kDeleteWordBefore},
    {"\b", EditKey::kDeleteWordBefore},
};

void typeBound(const Bound& bound) {
  EscapeSequence sequence;
  for (size_t i = 0; i < bound.typed.size(); ++i) {
    EscapeSequence::Step step = sequence.take(bound.typed[i]);
    bool last = i + 1 == bound.typed.size();
    fuzz::check(step == (last ? EscapeSequence::Step::kDone : EscapeSequence::Step::kMore),
                "a bound sequence is taken whole, and ends at its last byte");
  }
  fuzz::check(sequence.key() == bound.key, "a bound sequence typed exactly gives its key");

  std::string typed = "\x1b" + std::string(bound.typed);
  KeyDecoder decoder;
  for (size_t i = 0; i < typed.size(); ++i) {
    KeyDecoder::Step step = decoder.take(typed[i]);
    fuzz::check(step.refused == 0 && !step.again, "a bound sequence is all taken");
    fuzz::check(step.complete == (i + 1 == typed.size()), "a bound sequence is one key");
    if (step.complete)
      fuzz::check(step.key.what == bound.key && step.key.typed == typed,
                  "the decoder gives a bound sequence's key and its bytes");
  }
  fuzz::check(!decoder.inKey(), "nothing is left of a bound sequence");
}

// The escape sequences in `bytes`, each fed to a sequence of its own after
// its ESC until it is whole or a byte is no part of it.
void checkSequences(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at++] != '\x1b')
      continue;
    EscapeSequence sequence;
    bool whole = false;
    while (at < bytes.size()) {
      EscapeSequence::Step step = sequence.take(bytes[at]);
      if (step == EscapeSequence::Step::kNotPart)
        break;  // left for the reader: `at` stays
      ++at;
      if (step == EscapeSequence::Step::kDone) {
        whole = true;
        break;
      }
    }
    if (whole) {
      EditKey key = sequence.key();
      for (char next : {'\x1b', 'A', '[', '~', '\n', '\xc3'})
        fuzz::check(sequence.take(next) == EscapeSequence::Step::kNotPart,
                    "a whole sequence takes nothing more");
      fuzz::check(sequence.key() == key, "what a whole sequence does stays");
    } else {
      fuzz::check(sequence.key() == EditKey::kNone, "a sequence cut short does nothing");
    }
  }
}

void checkKey(const KeyDecoder::Step& step) {
  const Key& key = step.key;
  if (key.typed.empty()) {
    fuzz::check(key.what == EditKey::kNone, "a key of no bytes (Ctrl-@) does nothing");
    return;
  }
  if (key.typed[0] == '\x1b') {
    // Typed again, the sequence ends as it did, with the same key.
    EscapeSequence again;
    std::string_view rest = std::string_view(key.typed).substr(1);
    EscapeSequence::Step last = EscapeSequence::Step::kMore;
    for (size_t i = 0; i < rest.size(); ++i) {
      last = again.take(rest[i]);
      fuzz::check(i + 1 == rest.size() || last == EscapeSequence::Step::kMore,
                  "a sequence's bytes are all its own");
    }
    bool whole = last == EscapeSequence::Step::kDone && !rest.empty();
    fuzz::check(whole != step.again, "a sequence ends whole, or before the byte given back");
    fuzz::check(again.key() == key.what, "a sequence typed again does the same");
    if (!whole)
      fuzz::check(key.what == EditKey::kNone, "a sequence cut short does nothing");
    return;
  }
  fuzz::check(!step.again, "only a sequence gives a byte back");
  if (key.what == EditKey::kCharacter) {
    mbstate_t shift{};
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, key.typed.data(), key.typed.size(), &shift);
    fuzz::check(used == key.typed.size(), "a character key is one whole character");
    fuzz::check(CharacterDecoder::admits(wide) && wide >= L' ' && wide != L'\x7f',
                "a character key is one that a line may hold");
    return;
  }
  auto byte = static_cast<unsigned char>(key.typed[0]);
  fuzz::check(key.typed.size() == 1 && (byte < 0x20 || byte == 0x7f),
              "a control key is its one byte");
}

// Every byte through the decoder, accounted for.
void checkDecoder(std::string_view bytes) {
  KeyDecoder decoder;
  std::string unaccounted;  // taken since the last key
  int refusals = 0;
  bool gaveBack = false;
  auto account = [&](std::string_view typed) {
    fuzz::check(std::string_view(unaccounted).ends_with(typed),
                "a key's bytes are the last ones taken");
    size_t gap = unaccounted.size() - typed.size();
    fuzz::check(gap == 0 ? refusals == 0 : refusals >= 1 && static_cast<size_t>(refusals) <= gap,
                "the bytes before a key are refused, a bell each at least");
    unaccounted.clear();
    refusals = 0;
  };
  for (size_t at = 0; at < bytes.size();) {
    char byte = bytes[at];
    KeyDecoder::Step step = decoder.take(byte);
    fuzz::check(step.refused >= 0 && step.refused <= 2, "a byte makes at most two refusals");
    fuzz::check(!(gaveBack && step.again), "a byte given back is taken the next time");
    gaveBack = step.again;
    if (!step.again) {
      unaccounted += byte;
      ++at;
    }
    fuzz::check(!step.again || step.complete, "a byte is given back only after a key");
    refusals += step.refused;
    if (!step.complete)
      continue;
    checkKey(step);
    if (step.key.typed.empty()) {
      fuzz::check(!unaccounted.empty() && unaccounted.back() == '\0',
                  "a key of no bytes is Ctrl-@");
      unaccounted.pop_back();
    }
    account(step.key.typed);
  }
  bool inSequence =
      decoder.inKey() && !unaccounted.empty() && unaccounted.find('\x1b') != std::string::npos;
  if (decoder.cut())
    ++refusals;
  fuzz::check(!decoder.inKey(), "nothing is left once the input is cut");
  if (!inSequence)
    fuzz::check(unaccounted.empty() ? refusals == 0 : refusals >= 1,
                "what is left at the end is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // The locale decides how a character, and an Alt-prefixed one, is read.
  setlocale(LC_CTYPE, (input.byte() & 1) != 0 ? "C" : "C.UTF-8");
  typeBound(kBound[input.upTo(std::size(kBound) - 1)]);
  std::string_view bytes = input.all();
  checkSequences(bytes);
  checkDecoder(bytes);
  return 0;
}
