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
        CompletionCase{"NoHistory", "IB", {}, ""},
        CompletionCase{"NoMatch", "X", {"AAPL", "IBM"}, ""},
        CompletionCase{"OneMatchGivesTheRest", "MS", {"AAPL", "MSFT", "IBM"}, "FT"},
        CompletionCase{"AnEmptyLineAndOneId", "", {"IBM"}, "IBM"},
        CompletionCase{"MatchesShareAPrefix", "AA", {"AAPL", "IBM", "AAPX"}, "P"},
        CompletionCase{"OnlyTheMatchesCount", "A", {"AAPL", "B", "AAPX"}, "AP"},
        CompletionCase{"TextAlreadyAtTheCommonPrefix", "AAP", {"AAPL", "AAPX"}, ""},
        CompletionCase{"TextIsAWholeId", "IBM", {"IBM"}, ""},
        CompletionCase{"AShorterIdEndsTheCommonPrefix", "I", {"IBMX", "IB", "IBM"}, "B"},
        // "AÄ" and "AÖ" share the first byte of Ä and Ö too: not a
        // character, so only "A" is shared.
        CompletionCase{"IdsThatPartInsideAUtf8Character", "", {"A\xc3\x84", "A\xc3\x96"}, "A"},
        CompletionCase{"IdsThatPartAfterAUtf8Character",
                       "",
                       {"\xe2\x82\xac"
                        "1",
                        "\xe2\x82\xac"
                        "2"},
                       "\xe2\x82\xac"},
        CompletionCase{"AtTheCharacterWhereTheyPart", "A", {"A\xc3\x84", "A\xc3\x96"}, ""}),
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
    testing::Values(WidthCase{"Empty", "", 0, ""},
                    WidthCase{"Ascii", "Enter stock ID: ", 16, "Enter stock ID: "},
                    WidthCase{"MultibyteCharacters",
                              "A\xc3\x84"
                              "B\xe2\x82\xac",
                              4,
                              "A\xc3\x84"
                              "B\xe2\x82\xac"},
                    WidthCase{"WideCharacters", "\xe6\xa0\xaa", 2, "\xe6\xa0\xaa"},
                    WidthCase{"CutOffAtTheEnd", "AB\xe2\x82", 4, "AB"},
                    WidthCase{"NotACharacter",
                              "A\xff"
                              "B",
                              3, "A"},
                    WidthCase{"Nul", "A\0B"s, 3, "A\0B"s}),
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
    testing::Values(PaddingCase{"None", nullptr, ""}, PaddingCase{"Plain", "\x1b[A", "\x1b[A"},
                    PaddingCase{"AtTheEnd", "\x1b[K$<3>", "\x1b[K"},
                    PaddingCase{"InTheMiddleWithFlags", "\x1b[A$<5*/>\x1b[K", "\x1b[A\x1b[K"},
                    PaddingCase{"ADollarAlone", "$5", "$5"},
                    PaddingCase{"UnclosedIsText", "\x1b[K$<3", "\x1b[K$<3"}),
    harness::CaseName());

}  // namespace
