#include "CharacterDecoder.h"

namespace {

// wchar_t holds Unicode's code points in the C library (__STDC_ISO_10646__),
// whatever the locale's encoding.
constexpr wchar_t kLastScalar = 0x10ffff;
constexpr wchar_t kFirstSurrogate = 0xd800;
constexpr wchar_t kLastSurrogate = 0xdfff;
constexpr wchar_t kFirstC1 = 0x80;
constexpr wchar_t kLastC1 = 0x9f;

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
  return character >= 0 && character <= kLastScalar &&
         (character < kFirstSurrogate || character > kLastSurrogate);
}

bool CharacterDecoder::admits(wchar_t character) {
  return isScalar(character) && (character < kFirstC1 || character > kLastC1);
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
