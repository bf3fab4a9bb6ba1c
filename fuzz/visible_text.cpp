// An answer made visible (VisibleText.h), from any bytes, in UTF-8 and in
// any other encoding. Promised: no control reaches the terminal (no C0
// control but line feed and tab, no DEL, no C1 control, as a character in
// UTF-8 or as a byte otherwise); in UTF-8 what comes out is valid UTF-8
// whatever went in; printable text comes out unchanged, so what came out
// once comes out the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzInput.h"
#include "VisibleText.h"

namespace {

// The length of the valid UTF-8 character at the start of `text`, 0 for
// none: decoded here by value, not by Unicode's table of byte ranges as
// the unit does, so that the two can disagree.
size_t utf8Character(std::string_view text, char32_t* value) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  size_t length = lead < 0x80       ? 1
                  : lead >> 5 == 6  ? 2
                  : lead >> 4 == 14 ? 3
                  : lead >> 3 == 30 ? 4
                                    : 0;
  if (length == 0 || text.size() < length)
    return 0;
  char32_t code = length == 1 ? lead : lead & (0x7f >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xc0) != 0x80)
      return 0;
    code = code << 6 | (at(i) & 0x3f);
  }
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return 0;
  *value = code;
  return length;
}

bool printable(char32_t c) {
  return c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7f && (c < 0x80 || c > 0x9f));
}

// Whether `text` is valid UTF-8 with no control but line feed and tab.
bool visibleUtf8(std::string_view text) {
  while (!text.empty()) {
    char32_t c = 0;
    size_t length = utf8Character(text, &c);
    if (length == 0 || !printable(c))
      return false;
    text.remove_prefix(length);
  }
  return true;
}

// Whether `text`, taken byte by byte, has no control but line feed and tab.
bool visibleBytes(std::string_view text) {
  for (char byte : text)
    if (!printable(static_cast<unsigned char>(byte)))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  Encoding encoding = (input.byte() & 1) != 0 ? Encoding::kOther : Encoding::kUtf8;
  std::string_view bytes = input.all();
  std::string shown = "before ";
  appendVisible(bytes, encoding, shown);
  fuzz::check(shown.starts_with("before "), "what was there before stays");
  std::string_view added = std::string_view(shown).substr(7);
  bool utf8 = encoding == Encoding::kUtf8;
  fuzz::check(utf8 ? visibleUtf8(added) : visibleBytes(added),
              "no control out; in UTF-8, valid UTF-8 out");
  if (utf8 ? visibleUtf8(bytes) : visibleBytes(bytes))
    fuzz::check(added == bytes, "printable text comes out unchanged");
  std::string again;
  appendVisible(added, encoding, again);
  fuzz::check(again == added, "what was made visible stays as it is");
  return 0;
}
