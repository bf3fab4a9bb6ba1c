// The loopback interface, named in one place for the stub, the tests and
// the benchmarks: its addresses, and sockets bound to them.
#ifndef MOCK_MARKET_LOOPBACK_H_
#define MOCK_MARKET_LOOPBACK_H_

#include <sys/socket.h>

#include <cstdint>

#include "UniqueFd.h"

// A socket address, and its length for bind(2) and connect(2).
struct LoopbackAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// 127.0.0.1 (AF_INET) or ::1 (AF_INET6) at `port`.
LoopbackAddress loopbackAddress(int family, uint16_t port);

// The port that the socket `fd` is bound to, either family; 0 when that
// cannot be told.
uint16_t boundPort(int fd);

// A stream socket of `family` (with `flags` such as SOCK_NONBLOCK besides
// SOCK_CLOEXEC) bound to the loopback address at `port` (0: a free one,
// which boundPort() tells), and listening with `backlog` unless it is 0.
// None (-1) when a call fails, with its errno.
UniqueFd listenOnLoopback(int family, uint16_t port, int backlog = SOMAXCONN, int flags = 0);

// A stream socket connected to the loopback address of `family` at `port`;
// none (-1) when it cannot be, with errno (ECONNREFUSED: nothing listens).
UniqueFd connectToLoopback(int family, uint16_t port);

#endif  // MOCK_MARKET_LOOPBACK_H_
