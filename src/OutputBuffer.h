// Buffered writer for standard output.
#ifndef MOCK_MARKET_OUTPUT_BUFFER_H_
#define MOCK_MARKET_OUTPUT_BUFFER_H_

#include <cstddef>
#include <string_view>

#include "Io.h"

// Bytes collect until flush(), so lines written back to back leave in one
// write(2); the client flushes before every call that may block, which keeps
// the user's view complete whenever the client waits. A piece too large for
// the buffer is written straight from the caller's memory instead of being
// copied.
//
// A descriptor that says EAGAIN (a non-blocking one, set so by whoever
// started the client) is waited for with poll(2) and nothing is lost. A
// write that fails otherwise is reported once on standard error; from then
// on everything is dropped and flush() returns false, so that the session
// can end: a transcript that nobody can read is not worth going on for.
class OutputBuffer {
 public:
  explicit OutputBuffer(int fd) : fd_(fd) {}
  ~OutputBuffer() { flush(); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void put(const char* data, size_t length);
  void put(std::string_view text) { put(text.data(), text.size()); }
  void putDecimal(size_t value);
  // Writes out what is buffered; false once a write has failed.
  bool flush();
  bool failed() const { return failed_; }
  // Writes to `fd` from now on, waiting in `wait` when it cannot take more
  // (see WriteWait); (1, nullptr) is standard output as at the start.
  void writeThrough(int fd, WriteWait* wait) {
    fd_ = fd;
    wait_ = wait;
  }

 private:
  void writeOut(const char* data, size_t length);

  static constexpr size_t kCapacity = size_t{64} * 1024;

  int fd_;
  WriteWait* wait_ = nullptr;
  size_t used_ = 0;
  bool failed_ = false;
  char buffer_[kCapacity] = {};
};

#endif  // MOCK_MARKET_OUTPUT_BUFFER_H_
