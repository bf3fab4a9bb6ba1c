// The floor for the stub's benchmark: the least a server on one epoll(7)
// set can do. Answers every read with one quote and keeps nothing: no
// tasks, no log, no bounds. Listens on 127.0.0.1 and prints its port on the
// first line.
//
//   epoll-floor
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Loopback.h"

namespace {

constexpr char kAnswer[] = "IBM 256.65 USD";  // what the stub answers to IBM

int fail(const char* what) {
  fprintf(stderr, "epoll-floor: %s: %s\n", what, strerror(errno));
  return 1;
}

}  // namespace

int main() {
  UniqueFd listening = listenOnLoopback(AF_INET, 0, SOMAXCONN, SOCK_NONBLOCK);
  uint16_t port = listening.get() == -1 ? 0 : boundPort(listening.get());
  if (port == 0)
    return fail("listen");
  int listener = listening.get();
  if (printf("%u\n", port) < 0 || fflush(stdout) != 0)
    return fail("write");
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set == -1)
    return fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (epoll_ctl(set, EPOLL_CTL_ADD, listener, &event) == -1)
    return fail("epoll_ctl");
  static char buffer[1 << 16];
  epoll_event ready[1024];
  for (;;) {
    int count = epoll_wait(set, ready, 1024, -1);
    if (count == -1 && errno == EINTR)
      continue;
    if (count == -1)
      return fail("epoll_wait");
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        for (int client; (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) != -1;) {
          event.data.fd = client;
          if (epoll_ctl(set, EPOLL_CTL_ADD, client, &event) == -1)
            close(client);
        }
        continue;
      }
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        if (send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) == -1 && errno != EAGAIN)
          close(fd);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fd);
      }
    }
  }
}
