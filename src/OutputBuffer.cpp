#include "OutputBuffer.h"

#include <charconv>
#include <cstring>
#include <string>

#include "Io.h"

void OutputBuffer::put(const char* data, size_t length) {
  if (failed_)
    return;
  if (length > kCapacity - used_) {
    if (!flush())
      return;
    if (length >= kCapacity) {
      // Too large to be worth a copy: write it where it stands.
      writeOut(data, length);
      return;
    }
  }
  memcpy(buffer_ + used_, data, length);
  used_ += length;
}

void OutputBuffer::putDecimal(size_t value) {
  char digits[20];  // enough for any 64-bit value
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  put(digits, static_cast<size_t>(end - digits));
}

bool OutputBuffer::flush() {
  if (used_ > 0 && !failed_)
    writeOut(buffer_, used_);
  used_ = 0;
  return !failed_;
}

void OutputBuffer::writeOut(const char* data, size_t length) {
  int error = writeAll(fd_, data, length, wait_);
  if (error == 0)
    return;
  // Said once: from now on everything is dropped.
  failed_ = true;
  report(std::string("write error: ") + strerror(error));
}
