// How an answer is shown on a terminal: the one transformation of the
// client's output, as a table of bytes received and text shown.
#include <gtest/gtest.h>

#include <string>

#include "Harness.h"
#include "VisibleText.h"

namespace {

struct VisibleCase {
  const char* name;
  std::string bytes;  // as received
  std::string shown;  // as the terminal is to get them
  Encoding encoding = Encoding::kUtf8;
};
PRINTS_ITS_NAME(VisibleCase);

class VisibleText : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleText, ShowsControlsAndKeepsText) {
  const VisibleCase& c = GetParam();
  std::string shown = "before|";  // appended to, never replaced
  appendVisible(c.bytes, c.encoding, shown);
  EXPECT_EQ(shown, "before|" + c.shown);
}

using namespace std::string_literals;
constexpr Encoding kOther = Encoding::kOther;

INSTANTIATE_TEST_SUITE_P(
    Answer, VisibleText,
    testing::Values(
        VisibleCase{"Empty", "", ""},
        VisibleCase{"PrintableAscii", "IBM 256.65 USD ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./",
                    "IBM 256.65 USD ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
        VisibleCase{"LineEndAndTabStay", "A\tB\nC\n", "A\tB\nC\n"},
        VisibleCase{"CarriageReturn", "SAFE\rEVIL", "SAFE^MEVIL"},
        VisibleCase{"Backspace", "SAFE\b\b\b\bEVIL", "SAFE^H^H^H^HEVIL"},
        VisibleCase{"Nul", "NUL 0.00 USD\0after"s, "NUL 0.00 USD^@after"},
        VisibleCase{"Bell", "\a", "^G"},
        VisibleCase{"EveryOtherC0Control", "\x01\x02\x0b\x0c\x0e\x1a\x1c\x1d\x1e\x1f",
                    "^A^B^K^L^N^Z^\\^]^^^_"},
        VisibleCase{"Delete", "\x7f", "^?"},
        // ESC, and so everything it would introduce, is plain text.
        VisibleCase{"QueriesThatTheTerminalWouldAnswer", "QUOTE\x1b[6n\x1b[c", "QUOTE^[[6n^[[c"},
        VisibleCase{"WindowTitle", "\x1b]0;pwned\a", "^[]0;pwned^G"},
        VisibleCase{"ClearScreen", "\x1b[2J\x1b[H", "^[[2J^[[H"},
        VisibleCase{"ColourToo", "\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
        VisibleCase{"EscapeAtTheEnd", "A\x1b", "A^["},
        // UTF-8 passes; C1 controls and what is no UTF-8 are shown.
        VisibleCase{"Utf8", "A\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
                    "A\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
        VisibleCase{"NoBreakSpaceIsText", "\xc2\xa0", "\xc2\xa0"},
        VisibleCase{"C1Controls",
                    "\xc2\x80\xc2\x9b"
                    "6n\xc2\x9d"
                    "0;t\xc2\x9c\xc2\x9f",
                    "<U+0080><U+009B>6n<U+009D>0;t<U+009C><U+009F>"},
        VisibleCase{"RawC1ByteInUtf8",
                    "\x9b"
                    "6n",
                    "<9B>6n"},
        VisibleCase{"StrayContinuationBytes",
                    "A\x80\xbf"
                    "B",
                    "A<80><BF>B"},
        VisibleCase{"CutOffCharacter", "A\xe2\x82", "A<E2><82>"},
        VisibleCase{"CutOffCharacterThenText",
                    "\xe2\x82"
                    "B",
                    "<E2><82>B"},
        VisibleCase{"LeadByteThenAnotherCharacter", "\xc3\xc3\x84", "<C3>\xc3\x84"},
        VisibleCase{"OverlongNul", "\xc0\x80", "<C0><80>"},
        VisibleCase{"OverlongC1Control", "\xe0\x82\x9b", "<E0><82><9B>"},
        VisibleCase{"OverlongSlash", "\xf0\x80\x80\xaf", "<F0><80><80><AF>"},
        VisibleCase{"Surrogate", "\xed\xa0\x80", "<ED><A0><80>"},
        VisibleCase{"LastBeforeSurrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        VisibleCase{"BeyondTheLastCharacter", "\xf4\x90\x80\x80", "<F4><90><80><80>"},
        VisibleCase{"TheLastCharacter", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        VisibleCase{"BytesThatBeginNothing", "\xf5\xfe\xff", "<F5><FE><FF>"},
        VisibleCase{"ControlAfterACutOffCharacter", "\xe2\x1b[2J", "<E2>^[[2J"},
        // In another encoding the bytes 0x80 to 0x9F are the C1 controls;
        // every other byte above them is the encoding's text.
        VisibleCase{"RawC1BytesInAnotherEncoding",
                    "\x80\x9b"
                    "6n\x9f",
                    "<80><9B>6n<9F>", kOther},
        VisibleCase{"TextInAnotherEncoding", "A\xc4\xe9\xa0\xff", "A\xc4\xe9\xa0\xff", kOther},
        VisibleCase{"Utf8C1InAnotherEncoding", "\xc2\x9b", "\xc2<9B>", kOther},
        VisibleCase{"C0InAnotherEncoding", "\x1b[6n\r\x7f", "^[[6n^M^?", kOther}),
    harness::CaseName());

}  // namespace
