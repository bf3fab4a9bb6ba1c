// The key parser (TerminalKeys.h) over any bytes, as the terminal reader
// drives it: at each ESC a sequence is started and fed the bytes after it
// until it is whole or refuses one. Promised: a sequence takes one byte a
// call and nothing after it is whole, a refused byte is left for the
// reader, so the reader always moves on; what the editor gets is a bound
// sequence or nothing; and a bound sequence typed exactly gives its key.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "TerminalKeys.h"

namespace {

bool isBound(std::string_view keys) {
  for (const Binding& binding : bindings())
    if (keys == binding.keys)
      return true;
  return false;
}

// A bound escape sequence, typed exactly, byte by byte.
void typeBinding(const Binding& binding) {
  std::string_view keys = binding.keys;
  if (keys.empty() || keys[0] != '\x1b')
    return;
  EscapeSequence sequence;
  for (size_t i = 1; i < keys.size(); ++i) {
    EscapeSequence::Step step = sequence.take(keys[i]);
    bool last = i + 1 == keys.size();
    fuzz::check(step == (last ? EscapeSequence::Step::kDone : EscapeSequence::Step::kMore),
                "a bound sequence is taken whole, and ends at its last byte");
  }
  fuzz::check(sequence.keys() == keys, "a bound sequence typed exactly gives its key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // The locale decides how an Alt-prefixed character is read.
  setlocale(LC_CTYPE, (input.byte() & 1) != 0 ? "C" : "C.UTF-8");
  auto all = bindings();
  typeBinding(all[input.upTo(all.size() - 1)]);

  std::string_view bytes = input.all();
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at++] != '\x1b')
      continue;
    EscapeSequence sequence;
    std::string taken = "\x1b";
    bool whole = false;
    while (at < bytes.size()) {
      EscapeSequence::Step step = sequence.take(bytes[at]);
      if (step == EscapeSequence::Step::kNotPart)
        break;  // left for the reader: `at` stays
      taken += bytes[at++];
      if (step == EscapeSequence::Step::kDone) {
        whole = true;
        break;
      }
    }
    if (whole) {
      for (char next : {'\x1b', 'A', '[', '~', '\n'})
        fuzz::check(sequence.take(next) == EscapeSequence::Step::kNotPart,
                    "a whole sequence takes nothing more");
    }
    std::string_view keys = sequence.keys();
    fuzz::check(keys.empty() || isBound(keys), "what the editor gets is a bound sequence");
    fuzz::check(whole || keys.empty(), "a sequence cut short gives nothing");
    if (whole && isBound(taken))
      fuzz::check(keys == taken, "a bound sequence gives its own key");
  }
  return 0;
}
