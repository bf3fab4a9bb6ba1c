#include "Io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <poll.h>
#include <unistd.h>

int writeAll(int fd, const char* data, size_t length, WriteWait* wait) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written > 0) {
      data += written;
      length -= static_cast<size_t>(written);
      continue;
    }
    if (written == 0)
      return EIO;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return errno;
    if (int error = wait != nullptr ? wait->waitToWrite(fd) : waitFor(fd, POLLOUT); error != 0)
      return error;
  }
  return 0;
}

int readAt(int fd, char* data, size_t length, off_t offset) {
  while (length > 0) {
    ssize_t got = pread(fd, data, length, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno;
    if (got == 0)
      return ENODATA;
    data += got;
    length -= static_cast<size_t>(got);
    offset += got;
  }
  return 0;
}

int waitFor(int fd, short events) {
  pollfd entry{fd, events, 0};
  while (poll(&entry, 1, -1) == -1) {
    if (errno != EINTR)
      return errno;
  }
  return 0;
}

// The line is put together on the stack: one of the failures it reports is
// that memory ran out. A line longer than the buffer (none that the client
// writes) is cut short, and still ends with its line end.
void reportParts(std::initializer_list<std::string_view> parts) {
  constexpr std::string_view kName = "mock-market: ";
  std::array<char, 8192> line;
  memcpy(line.data(), kName.data(), kName.size());
  size_t used = kName.size();
  for (std::string_view part : parts) {
    size_t count = std::min(part.size(), line.size() - 1 - used);
    memcpy(line.data() + used, part.data(), count);
    used += count;
  }
  line[used++] = '\n';
  // Standard error is the last place to say anything. When even it fails
  // there is nobody left to tell, and the exit status still says that the
  // session did not go as it should; so its error is not acted on.
  static_cast<void>(writeAll(2, line.data(), used));
}

void report(std::string_view message) {
  reportParts({message});
}

void report(std::string_view what, int error) {
  reportParts({what, ": ", strerror(error)});
}
