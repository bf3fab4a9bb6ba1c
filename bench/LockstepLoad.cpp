// Load for the stub's benchmark: CLIENTS lockstep clients on 127.0.0.1,
// each sending IBM and waiting for its whole answer (14 bytes) before the
// next, beside IDLE connections that say nothing. Runs one epoll(7) loop
// for a warm-up of half a second, then SECONDS, and prints the exchanges
// a second and the median and 99th percentile round trip in microseconds.
//
//   lockstep-load PORT CLIENTS IDLE SECONDS
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTask[] = "IBM";
constexpr size_t kAnswer = 14;  // "IBM 256.65 USD"

int fail(const char* what) {
  fprintf(stderr, "lockstep-load: %s: %s\n", what, strerror(errno));
  return 1;
}

// Hands back a descriptor released from its UniqueFd, so the caller has to close it; -1 means no
// connection, with errno left for fail().
int connectTo(unsigned port) {
  int fd = connectToLoopback(AF_INET, static_cast<uint16_t>(port)).release();
  if (fd == -1)
    return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One client's state between events: `got` counts answer bytes not yet made up to a whole answer,
// and `sent` is when the task in flight went out.
struct Lockstep {
  int fd = -1;
  size_t got = 0;
  Clock::time_point sent;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: lockstep-load PORT CLIENTS IDLE SECONDS\n");
    return 2;
  }
  auto port = static_cast<unsigned>(atoi(argv[1]));
  int clients = atoi(argv[2]);
  int idle = atoi(argv[3]);
  double seconds = atof(argv[4]);
  // Held open to the end but never added to the epoll set, so they only take up places in the
  // server.
  std::vector<int> idlers;
  for (int i = 0; i < idle; ++i) {
    int fd = connectTo(port);
    if (fd == -1)
      return fail("connect idle");
    idlers.push_back(fd);
  }
  int set = epoll_create1(EPOLL_CLOEXEC);
  if (set == -1)
    return fail("epoll_create1");
  std::vector<Lockstep> steps(static_cast<size_t>(clients));
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].fd = connectTo(port);
    if (steps[i].fd == -1)
      return fail("connect");
    epoll_event event{};
    event.events = EPOLLIN;
    // The index into `steps`, not the descriptor, so an event leads straight to its client's
    // state; the vector never changes size after this.
    event.data.u64 = i;
    if (epoll_ctl(set, EPOLL_CTL_ADD, steps[i].fd, &event) == -1)
      return fail("epoll_ctl");
  }
  usleep(200 * 1000);  // every connection accepted
  // Puts one task in flight for each client; from here on the loop sends the next only when an
  // answer is whole.
  for (Lockstep& step : steps) {
    step.sent = Clock::now();
    if (send(step.fd, kTask, sizeof kTask - 1, 0) == -1)
      return fail("send");
  }
  Clock::time_point start = Clock::now();
  Clock::time_point measureFrom = start + std::chrono::milliseconds(500);
  // Goes through a double so that a fraction such as 0.5 seconds is kept.
  auto measureFor =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point end = measureFrom + measureFor;
  std::vector<long> trips;
  trips.reserve(1 << 20);
  char buffer[4096];
  epoll_event ready[1024];
  for (;;) {
    Clock::time_point now = Clock::now();
    if (now >= end)
      break;
    int count = epoll_wait(set, ready, 1024, 1000);
    if (count == -1 && errno == EINTR)
      continue;
    if (count == -1)
      return fail("epoll_wait");
    if (count == 0) {
      fprintf(stderr, "lockstep-load: no answer for a second\n");
      return 1;
    }
    // One reading serves the whole batch: it ends each finished trip and starts the next one.
    now = Clock::now();
    for (int i = 0; i < count; ++i) {
      Lockstep& step = steps[ready[i].data.u64];
      ssize_t got = recv(step.fd, buffer, sizeof buffer, 0);
      if (got <= 0)
        return fail("recv");
      step.got += static_cast<size_t>(got);
      // An answer may come in parts: 10 bytes leave the client waiting, and 4 more make 14 and
      // complete it.
      if (step.got < kAnswer)
        continue;
      step.got -= kAnswer;
      // Judged by when the answer came, so a trip begun in the warm-up but ended after it counts.
      if (now >= measureFrom)
        trips.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - step.sent).count()));
      step.sent = now;
      if (send(step.fd, kTask, sizeof kTask - 1, 0) == -1)
        return fail("send");
    }
  }
  // The indexing below needs at least one trip.
  if (trips.empty()) {
    fprintf(stderr, "lockstep-load: no exchange measured\n");
    return 1;
  }
  // Sorted, the percentiles are plain positions: of 200 trips, the median is at index 100 and the
  // 99th percentile at 198. Dividing by 1000 turns nanoseconds into microseconds.
  std::sort(trips.begin(), trips.end());
  double median = static_cast<double>(trips[trips.size() / 2]) / 1000;
  double p99 = static_cast<double>(trips[trips.size() * 99 / 100]) / 1000;
  printf("%.0f %.1f %.1f\n", static_cast<double>(trips.size()) / seconds, median, p99);
  for (int fd : idlers)
    close(fd);
  for (const Lockstep& step : steps)
    close(step.fd);
  return 0;
}
