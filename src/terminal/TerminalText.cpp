#include "TerminalText.h"

#include "CharacterDecoder.h"

#include <cstring>
#include <cwchar>
#include <cwctype>

int widthOf(std::string_view text) {
  int width = 0;
  mbstate_t shift{};
  while (!text.empty()) {
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, text.data(), text.size(), &shift);
    if (used == 0 || used > text.size()) {
      // A NUL, or a byte that is no character (or a piece of one): a
      // column, as a terminal shows it at most.
      ++width;
      shift = mbstate_t{};
      text.remove_prefix(1);
      continue;
    }
    int columns = wcwidth(wide);
    width += columns < 0 ? 1 : columns;
    text.remove_prefix(used);
  }
  return width;
}

std::string_view wholeCharacters(std::string_view text) {
  size_t whole = 0;
  mbstate_t shift{};
  while (whole < text.size()) {
    size_t used = mbrtowc(nullptr, text.data() + whole, text.size() - whole, &shift);
    if (used == 0)
      used = 1;  // a NUL byte is a character of its own
    if (used > text.size() - whole)
      break;  // cut short, or no character at all
    whole += used;
  }
  return text.substr(0, whole);
}

std::string withoutPadding(const char* capability) {
  std::string text;
  for (const char* c = capability; c != nullptr && *c != '\0'; ++c) {
    if (c[0] == '$' && c[1] == '<') {
      const char* end = strchr(c, '>');
      if (end != nullptr) {
        c = end;
        continue;
      }
    }
    text += *c;
  }
  return text;
}

std::string_view completionOf(std::string_view typed, const std::deque<std::string>& ids) {
  std::string_view common;
  bool any = false;
  for (const std::string& id : ids) {
    std::string_view candidate(id);
    // An ID that holds what is no character (a value above U+10FFFF, from
    // a history file) would make the editor fail on the line.
    if (!candidate.starts_with(typed) || !CharacterDecoder::isLineText(candidate))
      continue;
    if (!any) {
      common = candidate;
      any = true;
      continue;
    }
    size_t same = typed.size();
    while (same < common.size() && same < candidate.size() && common[same] == candidate[same])
      ++same;
    common = common.substr(0, same);
  }
  common = wholeCharacters(common);
  if (!any || common.size() <= typed.size())
    return {};
  return common.substr(typed.size());
}

size_t nextWordEnd(std::wstring_view line, size_t cursor) {
  auto inWord = [](wchar_t c) {
    return iswalnum(static_cast<wint_t>(c)) != 0 || wcschr(L"*?_-.[]~=", c) != nullptr;
  };
  size_t at = cursor < line.size() ? cursor : line.size();
  while (at < line.size() && !inWord(line[at]))
    ++at;
  while (at < line.size() && inWord(line[at]))
    ++at;
  return at;
}
