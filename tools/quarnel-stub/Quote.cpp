#include "Quote.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quarnel_stub {
namespace {

// Reserved stock IDs.
constexpr std::string_view kCloseId = "CLOSE";  // close the connection
constexpr std::string_view kBigId = "BIG";      // answer with 12000 bytes
constexpr std::string_view kNulId = "NUL";      // answer with a NUL inside
constexpr size_t kBigAnswerSize = 12000;
constexpr std::string_view kNulAnswer{"NUL 0.00 USD\0after the NUL", 26};

// A quote names its stock by at most this many first bytes, so that it
// stays one short line.
constexpr size_t kNamed = 40;

}  // namespace

void Task::add(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    hash_ ^= static_cast<unsigned char>(bytes[i]);
    hash_ *= kFnvPrime;
  }
  size_t kept = std::min(count, kHeadSize - headSize_);
  memcpy(head_ + headSize_, bytes, kept);
  headSize_ += kept;
  length_ += count;
}

bool closesTheConnection(const Task& task) {
  return task.is(kCloseId);
}

void appendAnswer(const Task& task, std::string& out) {
  if (task.is(kBigId)) {
    // "BIG ", then the alphabet over and over, counted from the start.
    size_t at = out.size();
    out.resize(at + kBigAnswerSize);
    memcpy(&out[at], "BIG ", 4);
    for (size_t i = 4, letter = 4; i < kBigAnswerSize; ++i, letter = letter == 25 ? 0 : letter + 1)
      out[at + i] = static_cast<char>('a' + letter);
    return;
  }
  if (task.is(kNulId)) {
    out += kNulAnswer;
    return;
  }
  // A made-up price from 1.00 to 999.99, the same for the same ID; it
  // depends on every byte of the task, also those past the name.
  // " D.CC USD", made by hand: it is made for every answer, and a format
  // string's parsing would cost more than the rest of the answer.
  uint64_t cents = 100 + task.hash() % 99900;
  char price[32] = " ";
  char* end = std::to_chars(price + 1, price + sizeof price, cents / 100).ptr;
  *end++ = '.';
  *end++ = static_cast<char>('0' + cents % 100 / 10);
  *end++ = static_cast<char>('0' + cents % 10);
  out += task.head().substr(0, kNamed);
  if (task.length() > kNamed)
    out += "...";
  out.append(price, static_cast<size_t>(end - price));
  out += " USD";
}

std::string answerFor(const Task& task) {
  std::string answer;
  appendAnswer(task, answer);
  return answer;
}

}  // namespace quarnel_stub
