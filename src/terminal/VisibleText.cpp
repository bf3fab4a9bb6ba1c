#include "VisibleText.h"

#include <cstdint>

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendHexByte(unsigned char byte, std::string& shown) {
  shown += '<';
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0xf];
  shown += '>';
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 character that `text` begins with
// (Unicode's table of well-formed byte sequences), or 0 when it begins
// with none.
size_t utf8Length(std::string_view text) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = at(0);
  size_t length = 0;
  unsigned char low = 0x80;  // the bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0)
      low = 0xa0;  // shorter forms are overlong
    if (lead == 0xed)
      high = 0x9f;  // above are the surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0)
      low = 0x90;
    if (lead == 0xf4)
      high = 0x8f;  // above is beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high)
    return 0;
  for (size_t i = 2; i < length; ++i)
    if (!isContinuation(at(i)))
      return 0;
  return length;
}

}  // namespace

void appendVisible(std::string_view bytes, Encoding encoding, std::string& shown) {
  shown.reserve(shown.size() + bytes.size());
  while (!bytes.empty()) {
    auto byte = static_cast<unsigned char>(bytes[0]);
    if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte < 0x7f)) {
      shown += static_cast<char>(byte);
      bytes.remove_prefix(1);
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) {
      shown += '^';
      shown += static_cast<char>(byte ^ 0x40);  // ^@ to ^_, and ^? for DEL
      bytes.remove_prefix(1);
      continue;
    }
    if (encoding != Encoding::kUtf8) {
      if (byte <= 0x9f)
        appendHexByte(byte, shown);
      else
        shown += static_cast<char>(byte);
      bytes.remove_prefix(1);
      continue;
    }
    size_t length = utf8Length(bytes);
    if (length == 0) {
      appendHexByte(byte, shown);  // and look for a character at the next byte
      bytes.remove_prefix(1);
      continue;
    }
    // U+0080 to U+009F are C2 80 to C2 9F.
    auto second = static_cast<unsigned char>(bytes[1]);
    if (byte == 0xc2 && second <= 0x9f) {
      shown += "<U+00";
      shown += kHex[second >> 4];
      shown += kHex[second & 0xf];
      shown += '>';
    } else {
      shown.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
}
