// quarnel-stub's answers: the documented quote for each task, the reserved
// IDs, and which task closes the connection. The other stub tests compare
// the stub's answers with these same quotes byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Harness.h"
#include "Quote.h"

namespace {

using namespace harness;
using quarnel_stub::Task;

struct QuoteCase {
  const char* name;
  std::string task;
  std::string answer;
};
PRINTS_ITS_NAME(QuoteCase);

class Quotes : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quotes, AreTheDocumentedAnswers) {
  EXPECT_EQ(answerTo(GetParam().task), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Stub, Quotes,
    testing::Values(
        QuoteCase{.name = "Ordinary", .task = "IBM", .answer = "IBM 256.65 USD"},
        QuoteCase{.name = "Another", .task = "AAPL", .answer = "AAPL 185.87 USD"},
        // Named by its first 40 bytes; the price depends on all of them.
        QuoteCase{
            .name = "LongId", .task = kLongId, .answer = kLongId.substr(0, 40) + "... 447.93 USD"},
        // Exactly as long as the name: all of it, and no "...".
        QuoteCase{.name = "FortyBytes",
                  .task = kLongId.substr(0, 40),
                  .answer = kLongId.substr(0, 40) + " 403.77 USD"},
        QuoteCase{.name = "FortyOneBytes",
                  .task = kLongId.substr(0, 41),
                  .answer = kLongId.substr(0, 40) + "... 255.58 USD"},
        QuoteCase{.name = "LongIdOtherEnd",
                  .task = kLongId.substr(0, 51) + "!",
                  .answer = kLongId.substr(0, 40) + "... 581.44 USD"},
        QuoteCase{
            .name = "Nul", .task = "NUL", .answer = std::string("NUL 0.00 USD\0after the NUL", 26)},
        // Reserved IDs are whole tasks only.
        QuoteCase{.name = "NulAndMore", .task = "NULL", .answer = "NULL 421.96 USD"},
        QuoteCase{.name = "BigAndALineEnd", .task = "BIG\n", .answer = "BIG\n 989.33 USD"},
        QuoteCase{.name = "CloseAndMore", .task = "CLOSE ", .answer = "CLOSE  838.25 USD"}),
    CaseName());

TEST(Stub, BigIsTwelveThousandBytesOfTheAlphabet) {
  std::string big = answerTo("BIG");
  ASSERT_EQ(big.size(), 12000u);
  EXPECT_EQ(big.substr(0, 10), "BIG efghij");
  EXPECT_EQ(big.substr(26, 4), "abcd");
  EXPECT_TRUE(std::all_of(big.begin() + 4, big.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
}

TEST(Stub, OnlyCloseClosesTheConnection) {
  EXPECT_TRUE(quarnel_stub::closesTheConnection(Task("CLOSE")));
  EXPECT_FALSE(quarnel_stub::closesTheConnection(Task("CLOSE\n")));
  EXPECT_FALSE(quarnel_stub::closesTheConnection(Task("CLOS")));
  EXPECT_FALSE(quarnel_stub::closesTheConnection(Task(std::string(100, 'C'))));
}

}  // namespace
