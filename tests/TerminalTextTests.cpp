// The text helpers of the terminal's line editor, held against tables: what
// Tab adds to a line, the width and the whole characters of a text, and a
// terminal's strings without their padding. The locale's encoding is UTF-8,
// as the client makes it at a terminal (TerminalLocale).
#include <gtest/gtest.h>

#include <clocale>
#include <deque>
#include <string>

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

// The result is the longest prefix shared by the ids that start with the typed text, less that
// text. For "AA" the matches AAPL and AAPX share "AAP", which leaves "P"; IBM between them plays
// no part. An empty line matches every id. An empty result covers no match, a text that is already
// a whole id, and matches that part right after it. The euro literals are split before the digit
// because a hex escape takes in every hex digit that follows.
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
        CompletionCase{.name = "AtTheCharacterWhereTheyPart",
                       .typed = "A",
                       .ids = {"A\xc3\x84", "A\xc3\x96"},
                       .added = ""}),
    harness::CaseName());

// ------------------------------------------------------ width and pieces

struct WidthCase {
  const char* name;
  std::string text;
  // Counts the whole text, including bytes that form no character: each of those takes one column,
  // as does a NUL.
  int width;          // columns on the screen
  // Ends before the first byte that starts no complete character, even when valid text follows it.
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

// "AÄB€" is 7 bytes but 4 columns, while the single wide character is 3 bytes and 2 columns. "AB"
// plus two bytes of a cut-off character is 2 + 2 = 4 columns, yet only "AB" is whole. The NUL case
// needs the s suffix: a plain literal would convert to a string that ends at the NUL, leaving just
// "A".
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

// ----------------------------------------------------------------- padding

struct PaddingCase {
  const char* name;
  // A plain pointer rather than a std::string, since it may be null, which a std::string can't be
  // built from.
  const char* capability;
  std::string written;
};
PRINTS_ITS_NAME(PaddingCase);

class Padding : public testing::TestWithParam<PaddingCase> {};

TEST_P(Padding, IsNeverWritten) {
  const PaddingCase& c = GetParam();
  EXPECT_EQ(withoutPadding(c.capability), c.written);
}

// A padding mark runs from "$<" to the next ">" and is dropped with all it holds, flags such as *
// and / included; the text on both sides is joined. A "$" without "<", or a mark that never
// closes, is kept as ordinary text. A null capability gives an empty string.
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
