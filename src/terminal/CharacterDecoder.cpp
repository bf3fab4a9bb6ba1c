#include "CharacterDecoder.h"

CharacterDecoder::Result CharacterDecoder::take(char byte) {
  Result result;
  for (;;) {
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, &byte, 1, &shift_);
    if (used == static_cast<size_t>(-2)) {  // the character goes on
      ++pending_;
      return result;
    }
    if (used == static_cast<size_t>(-1)) {
      bool afterOthers = pending_ > 0;
      shift_ = mbstate_t{};
      pending_ = 0;
      ++result.refused;
      if (afterOthers)
        continue;  // what came before is refused; this byte may begin a character
      return result;
    }
    pending_ = 0;
    if (!admits(wide)) {
      ++result.refused;
      return result;
    }
    result.complete = true;
    result.character = wide;
    return result;
  }
}

bool CharacterDecoder::cut() {
  if (pending_ == 0)
    return false;
  shift_ = mbstate_t{};
  pending_ = 0;
  return true;
}

bool CharacterDecoder::admits(wchar_t character) {
  auto value = static_cast<unsigned long>(character);
  return value < 0x80 || value > 0x9f;
}
