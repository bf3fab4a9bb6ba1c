#include "CharacterDecoder.h"

namespace {

constexpr unsigned long kLastScalar = 0x10ffff;
constexpr unsigned long kFirstSurrogate = 0xd800;
constexpr unsigned long kLastSurrogate = 0xdfff;

}  // namespace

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

bool CharacterDecoder::isScalar(wchar_t character) {
  // glibc's decoder still takes the 5- and 6-byte forms of the first UTF-8
  // (up to U+7FFFFFFF), which name no character; the editor shows those
  // above U+10FFFF as other characters, and aborts on one that takes 6
  // bytes, since it keeps at most 5 a character when it writes a line back.
  auto value = static_cast<unsigned long>(character);
  return value <= kLastScalar && (value < kFirstSurrogate || value > kLastSurrogate);
}

bool CharacterDecoder::admits(wchar_t character) {
  auto value = static_cast<unsigned long>(character);
  return isScalar(character) && (value < 0x80 || value > 0x9f);
}

bool CharacterDecoder::isLineText(std::string_view text) {
  mbstate_t shift{};
  for (size_t at = 0; at < text.size();) {
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, text.data() + at, text.size() - at, &shift);
    if (used == 0 || used > text.size() - at || !isScalar(wide))
      return false;  // a NUL, a character cut short, no character, or none a line holds
    at += used;
  }
  return mbsinit(&shift) != 0;
}
