#include "OutputBuffer.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

void OutputBuffer::put(const char* data, size_t length) {
  if (failed_)
    return;
  if (length > kCapacity - used_) {
    if (!flush())
      return;
    if (length >= kCapacity) {
      // Too large to be worth a copy: write it where it stands.
      writeAll(data, length);
      return;
    }
  }
  memcpy(buffer_ + used_, data, length);
  used_ += length;
}

void OutputBuffer::putDecimal(size_t value) {
  char digits[20];  // enough for any 64-bit value
  size_t first = sizeof digits;
  do {
    digits[--first] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(digits + first, sizeof digits - first);
}

bool OutputBuffer::flush() {
  if (used_ > 0 && !failed_)
    writeAll(buffer_, used_);
  used_ = 0;
  return !failed_;
}

void OutputBuffer::writeAll(const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd_, data, length);
    if (written == 0) {
      fail(EIO);  // no progress, and no reason given: do not spin on it
      return;
    }
    if (written > 0) {
      // A write can take part of the bytes (a signal, a full pipe): go on
      // after what it took.
      data += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Only a non-blocking descriptor says this; wait until it has room.
      pollfd entry{fd_, POLLOUT, 0};
      if (poll(&entry, 1, -1) == -1 && errno != EINTR) {
        fail(errno);
        return;
      }
      continue;
    }
    fail(errno);
    return;
  }
}

void OutputBuffer::fail(int error) {
  if (failed_)
    return;  // said once is enough
  failed_ = true;
  std::string line = "mock-market: write error: ";
  line += strerror(error);
  line += '\n';
  // Standard error is the only place left to say it; if that fails too,
  // the exit status still tells.
  if (write(2, line.data(), line.size()) < 0)
    return;
}
