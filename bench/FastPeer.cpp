// The server for the benchmark: answers as fast as it can. Serves one
// connection after another on 127.0.0.1.
//
//   fast-peer [TASK_BYTES]
//
// Prints its port on the first line. Without TASK_BYTES, whatever one
// receive (and anything already queued behind it) brings is one task, as it
// is for a lockstep client with short lines. With TASK_BYTES, a task is that
// many bytes, for a single long line that arrives in many pieces.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Loopback.h"

namespace {

constexpr char kAnswer[] = "ID 123.45 USD";

void serve(int fd, unsigned long long taskBytes) {
  static char buffer[1 << 16];
  unsigned long long gathered = 0;
  for (;;) {
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    if (taskBytes == 0) {
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    } else {
      gathered += static_cast<unsigned long long>(got);
      if (gathered < taskBytes)
        continue;
      gathered = 0;
    }
    if (send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0)
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long taskBytes = argc > 1 ? strtoull(argv[1], nullptr, 10) : 0;
  UniqueFd listening = listenOnLoopback(AF_INET, 0, 16);
  uint16_t port = listening.get() == -1 ? 0 : boundPort(listening.get());
  if (port == 0) {
    perror("fast-peer: listen");
    return 1;
  }
  int listener = listening.get();
  printf("%u\n", port);
  if (fflush(stdout) != 0)
    return 1;
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd == -1) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      perror("fast-peer: accept");
      return 1;
    }
    serve(fd, taskBytes);
    close(fd);
  }
}
