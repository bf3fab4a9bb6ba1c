/*
 * Steps through text held as bytes, one locale character at a time, and works out what a
 * completion adds. CharacterSteps looks at the locale once, when constructed, and its two flags
 * then choose how a step back is made. Decoding goes through at(); next() adds the size it
 * reports, and the shown and word moves are built on these steps. Since at() reports a size of at
 * least one byte even for undecodable input, loops that go forward always advance.
 */
#include "TerminalText.h"

#include "CharacterDecoder.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include <langinfo.h>

std::string_view wholeCharacters(std::string_view text) {
  size_t whole = 0;
  mbstate_t shift{};
  while (whole < text.size()) {
    size_t used = mbrtowc(nullptr, text.data() + whole, text.size() - whole, &shift);
    if (used == 0)
      used = 1;  // a NUL byte is a character of its own
    // mbrtowc reports an invalid or incomplete sequence as (size_t)-1 or (size_t)-2, both larger
    // than any remainder, so this one comparison catches them.
    if (used > text.size() - whole)
      break;  // cut short, or no character at all
    whole += used;
  }
  return text.substr(0, whole);
}

CharacterSteps::CharacterSteps()
    : utf8_(strcmp(nl_langinfo(CODESET), "UTF-8") == 0), singleBytes_(MB_CUR_MAX == 1) {}

Character CharacterSteps::at(std::string_view text, size_t at) const {
  if (singleBytes_) {
    wchar_t wide = 0;
    char byte = text[at];
    mbstate_t shift{};
    size_t used = mbrtowc(&wide, &byte, 1, &shift);
    return {1, used == 1 ? wide : (byte == '\0' ? L'\0' : L'\xfffd')};
  }
  mbstate_t shift{};
  wchar_t wide = 0;
  size_t used = mbrtowc(&wide, text.data() + at, text.size() - at, &shift);
  if (used == 0)
    return {1, L'\0'};
  if (used > text.size() - at)
    return {1, L'\xfffd'};
  return {used, wide};
}

size_t CharacterSteps::next(std::string_view text, size_t at) const {
  if (at >= text.size())
    return text.size();
  return at + this->at(text, at).size;
}

// A position past the end is taken as the end.
size_t CharacterSteps::previous(std::string_view text, size_t at) const {
  if (at == 0)
    return 0;
  if (at > text.size())
    at = text.size();
  if (singleBytes_)
    return at - 1;
  if (utf8_) {
    // Back over the continuation bytes (10xxxxxx) to the byte that starts
    // the character: at most three of them in a line the editor made.
    size_t start = at - 1;
    for (int back = 0; back < 3 && start > 0; ++back) {
      auto byte = static_cast<unsigned char>(text[start]);
      if ((byte & 0xc0) != 0x80)
        break;
      --start;
    }
    // The candidate counts only if its character ends exactly at `at`. With bytes 61 C3 A9 and at
    // 3, start falls to 1 and the two-byte character ends at 3, so 1 is returned. With 61 80 and
    // at 2, start falls to 0, whose character ends at 1, so the stray byte is stepped over alone.
    if (next(text, start) == at)
      return start;
    return at - 1;  // no character of the line's own: a byte on its own
  }
  size_t start = 0;
  for (size_t step = next(text, 0); step < at; step = next(text, step))
    start = step;
  return start;
}

size_t CharacterSteps::nextShown(std::string_view text, size_t at) const {
  size_t after = next(text, at);
  // wcwidth gives -1 for an unprintable character, so only a width of exactly 0 is stepped over.
  while (after < text.size() && wcwidth(this->at(text, after).value) == 0)
    after = next(text, after);
  return after;
}

size_t CharacterSteps::previousShown(std::string_view text, size_t at) const {
  size_t before = previous(text, at);
  while (before > 0 && wcwidth(this->at(text, before).value) == 0)
    before = previous(text, before);
  return before;
}

bool CharacterSteps::startsAt(std::string_view text, size_t at) const {
  if (at == 0 || at >= text.size())
    return at <= text.size();
  if (singleBytes_)
    return true;
  if (utf8_)
    return (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
  size_t start = 0;
  while (start < at)
    start = next(text, start);
  return start == at;
}

namespace {

bool inWord(wchar_t c) {
  // wcschr also finds the terminating null, so zero is ruled out first.
  return iswalnum(static_cast<wint_t>(c)) != 0 || (c != 0 && wcschr(L"*?_-.[]~=", c) != nullptr);
}

}  // namespace

// In "foo, bar" a cursor at 3 skips the comma and space, then the word, and ends at 8.
size_t CharacterSteps::nextWordEnd(std::string_view line, size_t cursor) const {
  size_t step = cursor < line.size() ? cursor : line.size();
  while (step < line.size() && !inWord(this->at(line, step).value))
    step = next(line, step);
  while (step < line.size() && inWord(this->at(line, step).value))
    step = next(line, step);
  return step;
}

size_t CharacterSteps::previousWordStart(std::string_view line, size_t cursor) const {
  size_t step = cursor < line.size() ? cursor : line.size();
  while (step > 0) {
    size_t before = previous(line, step);
    if (inWord(this->at(line, before).value))
      break;
    step = before;
  }
  while (step > 0) {
    size_t before = previous(line, step);
    if (!inWord(this->at(line, before).value))
      break;
    step = before;
  }
  return step;
}

// The result is a view into one of `ids`, valid only while that string is unchanged. For "a" with
// "ab12" and "ab17", common shrinks to "ab1" and "b1" is returned.
std::string_view completionOf(std::string_view typed, const std::deque<std::string>& ids) {
  std::string_view common;
  bool any = false;
  for (const std::string& id : ids) {
    std::string_view candidate(id);
    // An ID that holds what is no character (a value above U+10FFFF, from
    // a history file) cannot be part of a line.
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
  // In UTF-8, IDs parting at C3 A9 and C3 A8 share the lone byte C3, which is dropped here.
  common = wholeCharacters(common);
  if (!any || common.size() <= typed.size())
    return {};
  return common.substr(typed.size());
}
