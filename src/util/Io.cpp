#include "Io.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

int writeAll(int fd, const char* data, size_t length) {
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
    if (int error = waitFor(fd, POLLOUT); error != 0)
      return error;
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

void report(std::string_view message) {
  std::string line = "mock-market: ";
  line += message;
  line += '\n';
  // Standard error is the last place to say anything. When even it fails
  // there is nobody left to tell, and the exit status still says that the
  // session did not go as it should; so its error is not acted on.
  static_cast<void>(writeAll(2, line.data(), line.size()));
}

void report(std::string_view what, int error) {
  std::string message(what);
  message += ": ";
  message += strerror(error);
  report(message);
}
