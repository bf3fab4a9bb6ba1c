// The stub's answers: what a task is to it, and the one answer each task
// gets. The tests link this too, so that they compare answers exactly.
#ifndef MOCK_MARKET_QUARNEL_STUB_QUOTE_H_
#define MOCK_MARKET_QUARNEL_STUB_QUOTE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarnel_stub {

// One task as it arrives: a hash of all its bytes (FNV-1a, computed as they
// pass) and its first bytes, which name it. A task of any length costs this
// much and no more, which is also all that an answer waiting to be sent
// needs.
class Task {
 public:
  static constexpr size_t kHeadSize = 64;

  Task() = default;
  // A whole task of `bytes`.
  explicit Task(std::string_view bytes) { add(bytes.data(), bytes.size()); }

  void add(const char* bytes, size_t count);
  bool empty() const { return length_ == 0; }
  size_t length() const { return length_; }
  uint64_t hash() const { return hash_; }
  std::string_view head() const { return {head_, headSize_}; }
  // Whether the whole task is exactly `id`.
  bool is(std::string_view id) const { return length_ == headSize_ && head() == id; }

 private:
  static constexpr uint64_t kFnvOffset = 14695981039346656037ull;
  static constexpr uint64_t kFnvPrime = 1099511628211ull;

  uint64_t hash_ = kFnvOffset;
  size_t length_ = 0;
  size_t headSize_ = 0;
  char head_[kHeadSize] = {};
};

// Whether `task` asks the stub to close the connection (the ID CLOSE); it
// gets no answer.
bool closesTheConnection(const Task& task);

// Appends the answer to `task`, which does not close the connection, to
// `out`: a made-up quote, or the answer of a reserved ID (BIG: 12000
// bytes; NUL: a NUL inside).
void appendAnswer(const Task& task, std::string& out);

// The same answer as a string of its own.
std::string answerFor(const Task& task);

}  // namespace quarnel_stub

#endif  // MOCK_MARKET_QUARNEL_STUB_QUOTE_H_
