// The text helpers of the terminal's line editor, held against tables: what
// Tab adds to a line, the width and the whole characters of a text, the
// characters made of the bytes typed, the move to a word's end, and a
// terminal's strings without their padding. The locale's encoding is UTF-8,
// as the client makes it at a terminal (TerminalLocale).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <clocale>
#include <deque>
#include <string>

#include "CharacterDecoder.h"
#include "Harness.h"
#include "TerminalText.h"

namespace {

class Utf8Locale : public testing::Environment {
 public:
  // Only the character type category changes; the rest of the process's locale stays as it was.
  // The assertion is fatal, so on a system without C.UTF-8 GoogleTest runs none of the tests,
  // rather than failing the multibyte cases one by one.
  void SetUp() override { ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
};
// The initializer is there for its side effect: it registers the environment during static
// initialization, before the tests are run. GoogleTest takes ownership of the object, so nothing
// here may delete it.
const testing::Environment* const kUtf8 = testing::AddGlobalTestEnvironment(new Utf8Locale);

// ------------------------------------------------------------- completion

struct CompletionCase {
  const char* name;
  std::string typed;            // before the cursor
  std::deque<std::string> ids;  // the history, oldest first
  // Holds the missing rest alone, without the typed text: "MS" with "MSFT" gives "FT".
  std::string added;            // what Tab adds; empty: the bell
};
PRINTS_ITS_NAME(CompletionCase);

class Completion : public testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, AddsWhatTheMatchesShare) {
  const CompletionCase& c = GetParam();
  EXPECT_EQ(completionOf(c.typed, c.ids), c.added);
}

INSTANTIATE_TEST_SUITE_P(
    Tab, Completion,
    testing::Values(
        CompletionCase{.name = "NoHistory", .typed = "IB", .ids = {}, .added = ""},
        CompletionCase{.name = "NoMatch", .typed = "X", .ids = {"AAPL", "IBM"}, .added = ""},
        CompletionCase{.name = "OneMatchGivesTheRest",
                       .typed = "MS",
                       .ids = {"AAPL", "MSFT", "IBM"},
                       .added = "FT"},
        CompletionCase{.name = "AnEmptyLineAndOneId", .typed = "", .ids = {"IBM"}, .added = "IBM"},
        CompletionCase{.name = "MatchesShareAPrefix",
                       .typed = "AA",
                       .ids = {"AAPL", "IBM", "AAPX"},
                       .added = "P"},
        CompletionCase{.name = "OnlyTheMatchesCount",
                       .typed = "A",
                       .ids = {"AAPL", "B", "AAPX"},
                       .added = "AP"},
        CompletionCase{.name = "TextAlreadyAtTheCommonPrefix",
                       .typed = "AAP",
                       .ids = {"AAPL", "AAPX"},
                       .added = ""},
        CompletionCase{.name = "TextIsAWholeId", .typed = "IBM", .ids = {"IBM"}, .added = ""},
        CompletionCase{.name = "AShorterIdEndsTheCommonPrefix",
                       .typed = "I",
                       .ids = {"IBMX", "IB", "IBM"},
                       .added = "B"},
        // "AÄ" and "AÖ" share the first byte of Ä and Ö too: not a
        // character, so only "A" is shared.
        CompletionCase{.name = "IdsThatPartInsideAUtf8Character",
                       .typed = "",
                       .ids = {"A\xc3\x84", "A\xc3\x96"},
                       .added = "A"},
        CompletionCase{.name = "IdsThatPartAfterAUtf8Character",
                       .typed = "",
                       .ids = {"\xe2\x82\xac"
                               "1",
                               "\xe2\x82\xac"
                               "2"},
                       .added = "\xe2\x82\xac"},
        // A line of the history that holds what is no character (a value
        // above U+10FFFF) is passed over.
        CompletionCase{.name = "AnIdThatIsNoTextIsPassedOver",
                       .typed = "M",
                       .ids = {"MSFT", "M\xf4\x90\x80\x80"},
                       .added = "SFT"},
        CompletionCase{.name = "AtTheCharacterWhereTheyPart",
                       .typed = "A",
                       .ids = {"A\xc3\x84", "A\xc3\x96"},
                       .added = ""}),
    harness::CaseName());

// ---------------------------------------------------- whole characters

struct WholeCase {
  const char* name;
  std::string text;
  // Ends before the first byte that starts no complete character, even when valid text follows it.
  std::string whole;  // its longest start of whole characters
};
PRINTS_ITS_NAME(WholeCase);

class Whole : public testing::TestWithParam<WholeCase> {};

TEST_P(Whole, FindsWholeCharacters) {
  const WholeCase& c = GetParam();
  EXPECT_EQ(wholeCharacters(c.text), c.whole);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Text, Whole,
    testing::Values(
        WholeCase{.name = "Empty", .text = "", .whole = ""},
        WholeCase{.name = "Ascii", .text = "Enter stock ID: ", .whole = "Enter stock ID: "},
        WholeCase{.name = "MultibyteCharacters",
                  .text = "A\xc3\x84"
                          "B\xe2\x82\xac",
                  .whole = "A\xc3\x84"
                           "B\xe2\x82\xac"},
        WholeCase{.name = "WideCharacters", .text = "\xe6\xa0\xaa", .whole = "\xe6\xa0\xaa"},
        WholeCase{.name = "CutOffAtTheEnd", .text = "AB\xe2\x82", .whole = "AB"},
        WholeCase{.name = "NotACharacter",
                  .text = "A\xff"
                          "B",
                  .whole = "A"},
        WholeCase{.name = "Nul", .text = "A\0B"s, .whole = "A\0B"s}),
    harness::CaseName());

// ------------------------------------------------------------- decoding

// Bytes typed, one at a time, and what the decoder makes of them: the
// characters it completes, and its refusals (a bell each); `cut` ends the
// bytes as an escape sequence would.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::wstring characters;
  int refused = 0;
  bool cut = false;
};
PRINTS_ITS_NAME(DecodeCase);

class Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, TakesOnlyCharactersALineMayHold) {
  const DecodeCase& c = GetParam();
  CharacterDecoder decoder;
  std::wstring characters;
  int refused = 0;
  for (char byte : c.bytes) {
    CharacterDecoder::Result result = decoder.take(byte);
    refused += result.refused;
    if (result.complete)
      characters += result.character;
  }
  if (c.cut && decoder.cut())
    ++refused;
  EXPECT_EQ(characters, c.characters);
  EXPECT_EQ(refused, c.refused);
  EXPECT_FALSE(decoder.inCharacter());
}

INSTANTIATE_TEST_SUITE_P(
    Text, Decoding,
    testing::Values(
        DecodeCase{.name = "Ascii", .bytes = "IBM", .characters = L"IBM"},
        DecodeCase{
            .name = "Utf8", .bytes = "A\xc3\x84\xe2\x82\xac", .characters = L"A\u00c4\u20ac"},
        DecodeCase{
            .name = "TheLastScalarValue", .bytes = "\xf4\x8f\xbf\xbf", .characters = L"\U0010ffff"},
        DecodeCase{.name = "AboveTheLastScalarValue",
                   .bytes = "A\xf4\x90\x80\x80"
                            "B",
                   .characters = L"AB",
                   .refused = 1},
        DecodeCase{.name = "FiveByteForm",
                   .bytes = "\xf8\x88\x80\x80\x80",
                   .characters = L"",
                   .refused = 1},
        DecodeCase{.name = "SixByteForm",
                   .bytes = "\xfc\x84\x80\x80\x80\x80",
                   .characters = L"",
                   .refused = 1},
        DecodeCase{.name = "Surrogate", .bytes = "\xed\xa0\x80", .characters = L"", .refused = 2},
        DecodeCase{.name = "C1Control",
                   .bytes = "\xc2\x9f"
                            "A",
                   .characters = L"A",
                   .refused = 1},
        DecodeCase{.name = "AStrayByte",
                   .bytes = "\xff"
                            "A",
                   .characters = L"A",
                   .refused = 1},
        // A byte that breaks off a character refuses it, and is taken
        // afresh: a character of its own, or a refusal of its own.
        DecodeCase{.name = "CutShortByAnotherCharacter",
                   .bytes = "\xc3"
                            "A",
                   .characters = L"A",
                   .refused = 1},
        DecodeCase{
            .name = "CutShortByAStrayByte", .bytes = "\xc3\xff", .characters = L"", .refused = 2},
        DecodeCase{.name = "CutShortByAnEscape",
                   .bytes = "A\xe2\x82",
                   .characters = L"A",
                   .refused = 1,
                   .cut = true},
        DecodeCase{.name = "ACutWithNothingBegun",
                   .bytes = "A",
                   .characters = L"A",
                   .refused = 0,
                   .cut = true}),
    harness::CaseName());

// --------------------------------------------------------- word motion

// Moves by a word, in the C.UTF-8 locale (see Main.cpp), where a character
// may take several bytes: the cursor is a byte offset at a character's
// start.
struct WordCase {
  const char* name;
  std::string line;
  size_t cursor;
  size_t end;    // where a move to the next word's end takes the cursor
  size_t start;  // where a move to the start of the word before takes it
};
PRINTS_ITS_NAME(WordCase);

class Words : public testing::TestWithParam<WordCase> {};

TEST_P(Words, EndWhereOtherLineEditorsDo) {
  const WordCase& c = GetParam();
  CharacterSteps steps;
  EXPECT_EQ(steps.nextWordEnd(c.line, c.cursor), c.end);
  EXPECT_EQ(steps.previousWordStart(c.line, c.cursor), c.start);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Words,
    testing::Values(
        WordCase{.name = "InAWord", .line = "ab cd", .cursor = 1, .end = 2, .start = 0},
        WordCase{.name = "BeforeAWord", .line = "ab cd", .cursor = 2, .end = 5, .start = 0},
        WordCase{.name = "AfterABlank", .line = "ab cd", .cursor = 3, .end = 5, .start = 0},
        WordCase{.name = "WordCharactersBeyondLetters",
                 .line = "a-b.c ~d",
                 .cursor = 0,
                 .end = 5,
                 .start = 0},
        WordCase{
            .name = "OtherCharactersAreNone", .line = "ab,cd", .cursor = 3, .end = 5, .start = 0},
        WordCase{.name = "NoWordAfter", .line = "ab  ", .cursor = 2, .end = 4, .start = 0},
        WordCase{.name = "AtTheEnd", .line = "ab", .cursor = 2, .end = 2, .start = 0},
        WordCase{.name = "AtTheStart", .line = "ab", .cursor = 0, .end = 2, .start = 0},
        // "x ÄÖ y": letters of two bytes each are a word's.
        WordCase{.name = "Utf8Letters",
                 .line = "x \xc3\x84\xc3\x96 y",
                 .cursor = 2,
                 .end = 6,
                 .start = 0},
        WordCase{.name = "Utf8LettersBack",
                 .line = "x \xc3\x84\xc3\x96 y",
                 .cursor = 6,
                 .end = 8,
                 .start = 2}),
    harness::CaseName());

// A step a character at a time, forwards and back, lands on each
// character's start.
struct StepCase {
  const char* name;
  std::string text;
  std::vector<size_t> starts;  // every character's start, and the end
};
PRINTS_ITS_NAME(StepCase);

class Steps : public testing::TestWithParam<StepCase> {};

TEST_P(Steps, LandOnEveryCharactersStart) {
  const StepCase& c = GetParam();
  CharacterSteps steps;
  std::vector<size_t> forwards = {0};
  for (size_t at = 0; at < c.text.size();)
    forwards.push_back(at = steps.next(c.text, at));
  EXPECT_EQ(forwards, c.starts);
  std::vector<size_t> backwards = {c.text.size()};
  for (size_t at = c.text.size(); at > 0;)
    backwards.insert(backwards.begin(), at = steps.previous(c.text, at));
  EXPECT_EQ(backwards, c.starts);
  for (size_t at = 0; at <= c.text.size(); ++at)
    EXPECT_EQ(steps.startsAt(c.text, at),
              std::find(c.starts.begin(), c.starts.end(), at) != c.starts.end())
        << at;
}

INSTANTIATE_TEST_SUITE_P(
    Text, Steps,
    testing::Values(StepCase{.name = "Ascii", .text = "ab", .starts = {0, 1, 2}},
                    StepCase{.name = "Empty", .text = "", .starts = {0}},
                    // "AÄB€": one, two, one and three bytes.
                    StepCase{.name = "Utf8",
                             .text = "A\xc3\x84"
                                     "B\xe2\x82\xac",
                             .starts = {0, 1, 3, 4, 7}},
                    StepCase{
                        .name = "FourBytes", .text = "\xf0\x9f\x98\x80x", .starts = {0, 4, 5}}),
    harness::CaseName());

}  // namespace
