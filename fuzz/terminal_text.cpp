// The line editor's text helpers (TerminalText.h) over any bytes, in UTF-8
// and in the C locale. Promised:
//   - widthOf: no more columns than bytes (no character is wider than its
//     encoding is long), and none fewer than for the whole characters;
//   - wholeCharacters: a start of the text, whole characters only (taking
//     it again changes nothing), and what it leaves begins with no whole
//     character;
//   - withoutPadding: a capability with no "$<" is unchanged, and one
//     padding "$<...>" between text with no '$' is taken out;
//   - completionOf: what all the IDs that begin with the typed text share
//     after it, cut to whole characters, found here by sorting them.
#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <deque>
#include <string>
#include <string_view>

#include "CharacterDecoder.h"
#include "FuzzInput.h"
#include "TerminalText.h"

namespace {

void checkWidth(std::string_view text) {
  int width = widthOf(text);
  fuzz::check(width >= 0 && static_cast<size_t>(width) <= text.size(),
              "a text takes no more columns than it has bytes");
  fuzz::check(widthOf(wholeCharacters(text)) <= width, "a start takes no more columns");
}

void checkWhole(std::string_view text) {
  std::string_view whole = wholeCharacters(text);
  fuzz::check(text.starts_with(whole), "whole characters are a start of the text");
  fuzz::check(wholeCharacters(whole) == whole, "whole characters are whole");
  std::string_view rest = text.substr(whole.size());
  if (!rest.empty()) {
    mbstate_t shift{};
    size_t used = mbrtowc(nullptr, rest.data(), rest.size(), &shift);
    fuzz::check(used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2),
                "what is left begins with no whole character");
  }
}

void checkPadding(std::string_view text) {
  std::string plain(text);
  plain.erase(std::remove(plain.begin(), plain.end(), '\0'), plain.end());
  if (plain.find("$<") == std::string::npos)
    fuzz::check(withoutPadding(plain.c_str()) == plain, "a capability without padding stays");
  // Text, one padding, text, none of it with a '$' or a '>' in the padding.
  std::string before, after, delay;
  size_t half = plain.size() / 2;
  for (size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (c == '$')
      continue;
    if (i < half)
      before += c;
    else if (c != '>' && delay.size() < 4)
      delay += c;
    else
      after += c;
  }
  fuzz::check(withoutPadding((before + "$<" + delay + ">" + after).c_str()) == before + after,
              "a padding is taken out, and only it");
  fuzz::check(withoutPadding(nullptr).empty(), "no capability is empty");
}

void checkCompletion(std::string_view typed, const std::deque<std::string>& ids) {
  std::string_view added = completionOf(typed, ids);
  std::deque<std::string> matching;
  for (const std::string& id : ids)
    // An ID that holds what is no character is passed over.
    if (std::string_view(id).starts_with(typed) && CharacterDecoder::isLineText(id))
      matching.push_back(id);
  std::string_view expected;
  if (!matching.empty()) {
    // What all share is what the first and the last in order share.
    auto [first, last] = std::minmax_element(matching.begin(), matching.end());
    size_t same = 0;
    while (same < first->size() && same < last->size() && (*first)[same] == (*last)[same])
      ++same;
    std::string_view common = wholeCharacters(std::string_view(*first).substr(0, same));
    if (common.size() > typed.size())
      expected = common.substr(typed.size());
  }
  fuzz::check(added == expected, "Tab adds what all the IDs that begin so share");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  setlocale(LC_CTYPE, (input.byte() & 1) != 0 ? "C" : "C.UTF-8");
  std::string_view bytes = input.all();
  checkWidth(bytes);
  checkWhole(bytes);
  checkPadding(bytes);
  // Lines: the typed text, then the IDs.
  std::deque<std::string> ids;
  std::string_view typed = bytes.substr(0, bytes.find('\n'));
  for (std::string_view rest = bytes.substr(std::min(bytes.size(), typed.size() + 1));
       !rest.empty();) {
    size_t end = std::min(rest.find('\n'), rest.size());
    ids.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  checkCompletion(typed, ids);
  return 0;
}
