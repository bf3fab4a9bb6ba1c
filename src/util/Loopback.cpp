/*
 * Opens TCP sockets on the machine's own loopback address, to listen or to connect, and tells
 * which port one is bound to. Both openers take their address from loopbackAddress(), which gives
 * an IPv4 one for any family but AF_INET6; when a step fails, errno still says why.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <utility>

LoopbackAddress loopbackAddress(int family, uint16_t port) {
  LoopbackAddress address;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    address.length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.length = sizeof v4;
  }
  return address;
}

// After a bind to port 0, for which the kernel picks a free port, this finds the one picked, in
// host byte order. 0 means that getsockname(2) failed or that no port is bound yet.
uint16_t boundPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == -1)
    return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

namespace {

// Gives up `fd` without letting its close change errno.
UniqueFd failed(UniqueFd fd) {
  int error = errno;
  fd.reset();
  errno = error;
  return fd;
}

}  // namespace

UniqueFd listenOnLoopback(int family, uint16_t port, int backlog, int flags) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (fd.get() == -1)
    return fd;
  LoopbackAddress address = loopbackAddress(family, port);
  // With a backlog of 0 the socket holds its port but does not listen, so connections to it are
  // refused.
  if (bind(fd.get(), address.get(), address.length) == -1 ||
      (backlog != 0 && listen(fd.get(), backlog) == -1))
    return failed(std::move(fd));
  return fd;
}

UniqueFd connectToLoopback(int family, uint16_t port) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1)
    return fd;
  LoopbackAddress address = loopbackAddress(family, port);
  // The socket is a blocking one, so this waits until the connection is made or fails.
  if (connect(fd.get(), address.get(), address.length) == -1)
    return failed(std::move(fd));
  return fd;
}
