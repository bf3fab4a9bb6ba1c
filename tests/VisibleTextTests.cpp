// How an answer is shown on a terminal: the one transformation of the
// client's output, as a table of bytes received and text shown.
#include <gtest/gtest.h>

#include <string>

#include "Harness.h"
#include "VisibleText.h"

namespace {

// One row of the table below. It stays an aggregate so that rows can use designated initializers,
// which must follow the order of these fields: a new field with a default can go last without
// touching the existing rows.
struct VisibleCase {
  const char* name;
  // A string literal converts to std::string only up to its first NUL, so a row with a NUL inside
  // needs the s suffix, as the "Nul" row has; without it the row would end at "USD" and test
  // nothing of the NUL.
  std::string bytes;  // as received
  // A C0 control is a caret and the byte with bit 0x40 flipped: 0x0d gives 0x4d, "^M", and 0x7f
  // gives 0x3f, "^?". A C1 character decoded from UTF-8 is <U+009B>, while a byte that can't be
  // decoded is its own hex, <9B>.
  std::string shown;  // as the terminal is to get them
  // Rows that leave this out are read as UTF-8.
  Encoding encoding = Encoding::kUtf8;
};
PRINTS_ITS_NAME(VisibleCase);

class VisibleText : public testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleText, ShowsControlsAndKeepsText) {
  const VisibleCase& c = GetParam();
  // The prefix makes even the "Empty" row check something: the result must be exactly "before|",
  // so clearing or assigning the string would fail there too.
  std::string shown = "before|";  // appended to, never replaced
  appendVisible(c.bytes, c.encoding, shown);
  // Both sides are std::string, so lengths count and a NUL let through unchanged would not cut the
  // comparison short.
  EXPECT_EQ(shown, "before|" + c.shown);
}

using namespace std::string_literals;
// The same bytes can have two right answers: c2 9b is U+009B in UTF-8 and shown as <U+009B>, but
// under kOther each byte stands alone, so c2 stays as text and 9b becomes <9B>.
constexpr Encoding kOther = Encoding::kOther;

// Literals are split where a hex digit follows an escape: "\x9b" "6n" in one piece would read 9b6
// as a single escape. Malformed input is shown byte by byte, and reading resumes at the very next
// byte, so c3 c3 84 loses only its first c3. Limits come in pairs: ed 9f bf (U+D7FF) passes and ed
// a0 80 (U+D800) does not; f4 8f bf bf (U+10FFFF) passes and f4 90 80 80 does not. The last
// argument names the tests, and gtest needs those names unique, of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Answer, VisibleText,
    testing::Values(
        VisibleCase{.name = "Empty", .bytes = "", .shown = ""},
        VisibleCase{.name = "PrintableAscii",
                    .bytes = "IBM 256.65 USD ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./",
                    .shown = "IBM 256.65 USD ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./"},
        VisibleCase{.name = "LineEndAndTabStay", .bytes = "A\tB\nC\n", .shown = "A\tB\nC\n"},
        VisibleCase{.name = "CarriageReturn", .bytes = "SAFE\rEVIL", .shown = "SAFE^MEVIL"},
        VisibleCase{.name = "Backspace", .bytes = "SAFE\b\b\b\bEVIL", .shown = "SAFE^H^H^H^HEVIL"},
        VisibleCase{.name = "Nul", .bytes = "NUL 0.00 USD\0after"s, .shown = "NUL 0.00 USD^@after"},
        VisibleCase{.name = "Bell", .bytes = "\a", .shown = "^G"},
        VisibleCase{.name = "EveryOtherC0Control",
                    .bytes = "\x01\x02\x0b\x0c\x0e\x1a\x1c\x1d\x1e\x1f",
                    .shown = "^A^B^K^L^N^Z^\\^]^^^_"},
        VisibleCase{.name = "Delete", .bytes = "\x7f", .shown = "^?"},
        // ESC, and so everything it would introduce, is plain text.
        VisibleCase{.name = "QueriesThatTheTerminalWouldAnswer",
                    .bytes = "QUOTE\x1b[6n\x1b[c",
                    .shown = "QUOTE^[[6n^[[c"},
        VisibleCase{.name = "WindowTitle", .bytes = "\x1b]0;pwned\a", .shown = "^[]0;pwned^G"},
        VisibleCase{.name = "ClearScreen", .bytes = "\x1b[2J\x1b[H", .shown = "^[[2J^[[H"},
        VisibleCase{.name = "ColourToo", .bytes = "\x1b[31mred\x1b[0m", .shown = "^[[31mred^[[0m"},
        VisibleCase{.name = "EscapeAtTheEnd", .bytes = "A\x1b", .shown = "A^["},
        // UTF-8 passes; C1 controls and what is no UTF-8 are shown.
        VisibleCase{.name = "Utf8",
                    .bytes = "A\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
                    .shown = "A\xc3\x84 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
        VisibleCase{.name = "NoBreakSpaceIsText", .bytes = "\xc2\xa0", .shown = "\xc2\xa0"},
        VisibleCase{.name = "C1Controls",
                    .bytes = "\xc2\x80\xc2\x9b"
                             "6n\xc2\x9d"
                             "0;t\xc2\x9c\xc2\x9f",
                    .shown = "<U+0080><U+009B>6n<U+009D>0;t<U+009C><U+009F>"},
        VisibleCase{.name = "RawC1ByteInUtf8",
                    .bytes = "\x9b"
                             "6n",
                    .shown = "<9B>6n"},
        VisibleCase{.name = "StrayContinuationBytes",
                    .bytes = "A\x80\xbf"
                             "B",
                    .shown = "A<80><BF>B"},
        VisibleCase{.name = "CutOffCharacter", .bytes = "A\xe2\x82", .shown = "A<E2><82>"},
        VisibleCase{.name = "CutOffCharacterThenText",
                    .bytes = "\xe2\x82"
                             "B",
                    .shown = "<E2><82>B"},
        VisibleCase{.name = "LeadByteThenAnotherCharacter",
                    .bytes = "\xc3\xc3\x84",
                    .shown = "<C3>\xc3\x84"},
        VisibleCase{.name = "OverlongNul", .bytes = "\xc0\x80", .shown = "<C0><80>"},
        VisibleCase{.name = "OverlongC1Control", .bytes = "\xe0\x82\x9b", .shown = "<E0><82><9B>"},
        VisibleCase{
            .name = "OverlongSlash", .bytes = "\xf0\x80\x80\xaf", .shown = "<F0><80><80><AF>"},
        VisibleCase{.name = "Surrogate", .bytes = "\xed\xa0\x80", .shown = "<ED><A0><80>"},
        VisibleCase{
            .name = "LastBeforeSurrogates", .bytes = "\xed\x9f\xbf", .shown = "\xed\x9f\xbf"},
        VisibleCase{.name = "BeyondTheLastCharacter",
                    .bytes = "\xf4\x90\x80\x80",
                    .shown = "<F4><90><80><80>"},
        VisibleCase{
            .name = "TheLastCharacter", .bytes = "\xf4\x8f\xbf\xbf", .shown = "\xf4\x8f\xbf\xbf"},
        VisibleCase{
            .name = "BytesThatBeginNothing", .bytes = "\xf5\xfe\xff", .shown = "<F5><FE><FF>"},
        VisibleCase{
            .name = "ControlAfterACutOffCharacter", .bytes = "\xe2\x1b[2J", .shown = "<E2>^[[2J"},
        // In another encoding the bytes 0x80 to 0x9F are the C1 controls;
        // every other byte above them is the encoding's text.
        VisibleCase{.name = "RawC1BytesInAnotherEncoding",
                    .bytes = "\x80\x9b"
                             "6n\x9f",
                    .shown = "<80><9B>6n<9F>",
                    .encoding = kOther},
        VisibleCase{.name = "TextInAnotherEncoding",
                    .bytes = "A\xc4\xe9\xa0\xff",
                    .shown = "A\xc4\xe9\xa0\xff",
                    .encoding = kOther},
        VisibleCase{.name = "Utf8C1InAnotherEncoding",
                    .bytes = "\xc2\x9b",
                    .shown = "\xc2<9B>",
                    .encoding = kOther},
        VisibleCase{.name = "C0InAnotherEncoding",
                    .bytes = "\x1b[6n\r\x7f",
                    .shown = "^[[6n^M^?",
                    .encoding = kOther}),
    harness::CaseName());

}  // namespace
