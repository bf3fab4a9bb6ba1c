// The line editor's text helpers (TerminalText.h) over any bytes, in UTF-8
// and in the C locale. Promised:
//   - wholeCharacters: a start of the text, whole characters only (taking
//     it again changes nothing), and what it leaves begins with no whole
//     character;
//   - CharacterSteps: at, next and previous walk the same characters both
//     ways, each a step from one start to the next; in a line's text
//     startsAt says where they start; a move to a word's end or start
//     goes past what is no word's, then past one word, and no further;
//   - completionOf: what all the IDs that begin with the typed text share
//     after it, cut to whole characters, found here by sorting them.
#include <algorithm>
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "CharacterDecoder.h"
#include "FuzzInput.h"
#include "TerminalText.h"

namespace {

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

// Letters, digits and "*?_-.[]~=", as the header says a word is made.
bool inWord(wchar_t c) {
  return iswalnum(static_cast<wint_t>(c)) != 0 || (c != 0 && wcschr(L"*?_-.[]~=", c) != nullptr);
}

// The characters' starts in `text`, walked forward with next() and back
// with previous(), the end included; returns the forward walk.
std::vector<size_t> checkWalk(const CharacterSteps& steps, std::string_view text) {
  const bool line = CharacterDecoder::isLineText(text);
  std::vector<size_t> starts{0};
  for (size_t at = 0; at < text.size();) {
    Character character = steps.at(text, at);
    fuzz::check(character.size >= 1 && character.size <= text.size() - at,
                "a character is inside the text, a byte at least");
    size_t next = steps.next(text, at);
    fuzz::check(next == at + character.size, "next() steps over the character at()");
    size_t back = steps.previous(text, next);
    // What is no line's text (glibc takes the 5- and 6-byte forms of the
    // first UTF-8 whole, which a step back does not) steps back a byte at
    // a time at worst.
    if (line)
      fuzz::check(back == at, "previous() steps back to where next() came from");
    else
      fuzz::check(back >= at && back < next, "previous() steps back inside the character");
    at = next;
    starts.push_back(at);
  }
  fuzz::check(steps.next(text, text.size()) == text.size(), "next() stops at the end");
  fuzz::check(steps.previous(text, 0) == 0, "previous() stops at the start");
  fuzz::check(steps.startsAt(text, 0) && steps.startsAt(text, text.size()),
              "the start and the end are characters' starts");
  fuzz::check(!steps.startsAt(text, text.size() + 1), "nothing starts past the end");
  if (line) {
    size_t walked = 0;
    for (size_t at = 0; at <= text.size(); ++at) {
      bool start = walked < starts.size() && starts[walked] == at;
      if (start)
        ++walked;
      fuzz::check(steps.startsAt(text, at) == start, "startsAt() where the walk stops");
    }
  }
  return starts;
}

// The moves by a word from each character's start.
void checkWords(const CharacterSteps& steps, std::string_view text,
                const std::vector<size_t>& starts) {
  std::vector<bool> word;  // each character's
  for (size_t i = 0; i + 1 < starts.size(); ++i)
    word.push_back(inWord(steps.at(text, starts[i]).value));
  auto indexOf = [&](size_t offset) {
    auto found = std::lower_bound(starts.begin(), starts.end(), offset);
    fuzz::check(found != starts.end() && *found == offset, "a move ends at a character's start");
    return static_cast<size_t>(found - starts.begin());
  };
  size_t last = starts.size() - 1;
  for (size_t from = 0; from < starts.size(); ++from) {
    // Forward: past what is no word's, then past the word, to its end.
    size_t to = indexOf(steps.nextWordEnd(text, starts[from]));
    size_t expected = from;
    while (expected < last && !word[expected])
      ++expected;
    while (expected < last && word[expected])
      ++expected;
    fuzz::check(to == expected, "a move to the next word's end ends there");
    // Back: past what is no word's, then past the word, to its start.
    size_t back = indexOf(steps.previousWordStart(text, starts[from]));
    expected = from;
    while (expected > 0 && !word[expected - 1])
      --expected;
    while (expected > 0 && word[expected - 1])
      --expected;
    fuzz::check(back == expected, "a move to the word's start before ends there");
  }
  fuzz::check(steps.nextWordEnd(text, text.size() + 7) == text.size() &&
                  steps.previousWordStart(text, text.size() + 7) ==
                      steps.previousWordStart(text, text.size()),
              "a cursor past the end is at the end");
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
  checkWhole(bytes);
  CharacterSteps steps;
  // A move from each character costs the line's length: a piece will do.
  std::string_view line = bytes.substr(0, 512);
  std::vector<size_t> starts = checkWalk(steps, line);
  // The moves by a word are promised for what a line may hold.
  if (CharacterDecoder::isLineText(line))
    checkWords(steps, line, starts);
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
