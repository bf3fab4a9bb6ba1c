// What the fuzz targets share: the input taken apart as a target needs it,
// and the check that stops the run on a broken promise.
#ifndef MOCK_MARKET_FUZZ_FUZZ_INPUT_H_
#define MOCK_MARKET_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace fuzz {

// Stops the run when a promise is broken: libFuzzer saves the input that
// did it, and a replay fails on it. `error`, when not 0, is the errno of
// the system call that broke it, and is named too.
inline void check(bool holds, const char* promise, int error = 0) {
  if (!holds) {
    if (error != 0)
      fprintf(stderr, "fuzz: broken: %s: %s\n", promise, strerror(error));
    else
      fprintf(stderr, "fuzz: broken: %s\n", promise);
    abort();
  }
}

// The input, taken from the front: numbers for the choices a target
// makes, and the bytes it feeds its unit. Once used up, every number is 0
// and every piece empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  size_t left() const { return rest_.size(); }
  uint8_t byte() {
    if (rest_.empty())
      return 0;
    auto value = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return value;
  }
  // A number from 0 to `most`.
  size_t upTo(size_t most) {
    size_t value = byte();
    if (most > 255)
      value = value << 8 | byte();
    return value % (most + 1);
  }
  // The next `count` bytes, or what is left.
  std::string_view take(size_t count) {
    std::string_view piece = rest_.substr(0, count);
    rest_.remove_prefix(piece.size());
    return piece;
  }
  std::string_view all() { return take(rest_.size()); }

 private:
  std::string_view rest_;
};

}  // namespace fuzz

#endif  // MOCK_MARKET_FUZZ_FUZZ_INPUT_H_
