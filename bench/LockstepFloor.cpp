// The floor for the benchmark: the least a lockstep client can do. Reads
// standard input a line at a time through a 64 KiB buffer, sends each line,
// takes one receive of the answer, and writes nothing.
//
//   lockstep-floor ADDRESS PORT < ids.txt
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: lockstep-floor ADDRESS PORT < lines\n");
    return 2;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int status = getaddrinfo(argv[1], argv[2], &hints, &list); status != 0) {
    fprintf(stderr, "lockstep-floor: %s\n", gai_strerror(status));
    return 1;
  }
  int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
  if (fd == -1 || connect(fd, list->ai_addr, list->ai_addrlen) == -1) {
    perror("lockstep-floor: connect");
    return 1;
  }
  freeaddrinfo(list);

  static char input[65536];
  char answer[10000];
  size_t start = 0, end = 0;
  for (;;) {
    char* lineFeed = static_cast<char*>(memchr(input + start, '\n', end - start));
    if (lineFeed == nullptr) {
      memmove(input, input + start, end - start);
      end -= start;
      start = 0;
      ssize_t got = read(0, input + end, sizeof input - end);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      end += static_cast<size_t>(got);
      continue;
    }
    auto length = static_cast<size_t>(lineFeed - (input + start));
    if (length == 4 && memcmp(input + start, "stop", 4) == 0)
      break;
    if (length > 0) {
      if (send(fd, input + start, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length) ||
          recv(fd, answer, sizeof answer, 0) <= 0) {
        perror("lockstep-floor: exchange");
        return 1;
      }
    }
    start += length + 1;
  }
  close(fd);
  return 0;
}
