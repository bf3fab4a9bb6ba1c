// The text helpers of the terminal's line editor, held against tables: what
// Tab adds to a line, the width and the whole characters of a text, the
// characters made of the bytes typed, the move to a word's end, and a
// terminal's strings without their padding. The locale's encoding is UTF-8,
// as the client makes it at a terminal (TerminalLocale).
#include <gtest/gtest.h>

#include <clocale>
#include <deque>
#include <string>

#include "CharacterDecoder.h"
#include "Harness.h"
#include "TerminalText.h"

namespace {

class Utf8Locale : public testing::Environment {
 public:
  void SetUp() override { ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr); }
};
const testing::Environment* const kUtf8 = testing::AddGlobalTestEnvironment(new Utf8Locale);

// ------------------------------------------------------------- completion

struct CompletionCase {
  const char* name;
  std::string typed;            // before the cursor
  std::deque<std::string> ids;  // the history, oldest first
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

// ------------------------------------------------------ width and pieces

struct WidthCase {
  const char* name;
  std::string text;
  int width;          // columns on the screen
  std::string whole;  // its longest start of whole characters
};
PRINTS_ITS_NAME(WidthCase);

class Width : public testing::TestWithParam<WidthCase> {};

TEST_P(Width, CountsColumnsAndWholeCharacters) {
  const WidthCase& c = GetParam();
  EXPECT_EQ(widthOf(c.text), c.width);
  EXPECT_EQ(wholeCharacters(c.text), c.whole);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Text, Width,
    testing::Values(
        WidthCase{.name = "Empty", .text = "", .width = 0, .whole = ""},
        WidthCase{
            .name = "Ascii", .text = "Enter stock ID: ", .width = 16, .whole = "Enter stock ID: "},
        WidthCase{.name = "MultibyteCharacters",
                  .text = "A\xc3\x84"
                          "B\xe2\x82\xac",
                  .width = 4,
                  .whole = "A\xc3\x84"
                           "B\xe2\x82\xac"},
        WidthCase{
            .name = "WideCharacters", .text = "\xe6\xa0\xaa", .width = 2, .whole = "\xe6\xa0\xaa"},
        WidthCase{.name = "CutOffAtTheEnd", .text = "AB\xe2\x82", .width = 4, .whole = "AB"},
        WidthCase{.name = "NotACharacter",
                  .text = "A\xff"
                          "B",
                  .width = 3,
                  .whole = "A"},
        WidthCase{.name = "Nul", .text = "A\0B"s, .width = 3, .whole = "A\0B"s}),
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

struct WordCase {
  const char* name;
  std::wstring line;
  size_t cursor;
  size_t end;  // where the cursor goes
};
PRINTS_ITS_NAME(WordCase);

class NextWord : public testing::TestWithParam<WordCase> {};

TEST_P(NextWord, EndsWhereTheEditorsOwnDoes) {
  const WordCase& c = GetParam();
  EXPECT_EQ(nextWordEnd(c.line, c.cursor), c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Text, NextWord,
    testing::Values(
        WordCase{.name = "InAWord", .line = L"ab cd", .cursor = 0, .end = 2},
        WordCase{.name = "BeforeAWord", .line = L"ab cd", .cursor = 2, .end = 5},
        WordCase{.name = "WordCharactersBeyondLetters", .line = L"a-b.c ~d", .cursor = 0, .end = 5},
        WordCase{.name = "OtherCharactersAreNone", .line = L"ab,cd", .cursor = 0, .end = 2},
        WordCase{.name = "NoWordAfter", .line = L"ab  ", .cursor = 2, .end = 4},
        WordCase{.name = "AtTheEnd", .line = L"ab", .cursor = 2, .end = 2}),
    harness::CaseName());

// ----------------------------------------------------------------- padding

struct PaddingCase {
  const char* name;
  const char* capability;
  std::string written;
};
PRINTS_ITS_NAME(PaddingCase);

class Padding : public testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, IsNeverWritten) {
  const PaddingCase& c = GetParam();
  EXPECT_EQ(withoutPadding(c.capability), c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Capability, Padding,
    testing::Values(
        PaddingCase{.name = "None", .capability = nullptr, .written = ""},
        PaddingCase{.name = "Plain", .capability = "\x1b[A", .written = "\x1b[A"},
        PaddingCase{.name = "AtTheEnd", .capability = "\x1b[K$<3>", .written = "\x1b[K"},
        PaddingCase{.name = "InTheMiddleWithFlags",
                    .capability = "\x1b[A$<5*/>\x1b[K",
                    .written = "\x1b[A\x1b[K"},
        PaddingCase{.name = "ADollarAlone", .capability = "$5", .written = "$5"},
        PaddingCase{.name = "UnclosedIsText", .capability = "\x1b[K$<3", .written = "\x1b[K$<3"}),
    harness::CaseName());

}  // namespace
