/*
 * Gives tests the raw TCP side of a session: sockets that listen, connections accepted or made,
 * and ports that refuse. The reading calls poll against one deadline for the whole call before
 * each recv(), and append what arrives to `received_`, which so gathers the bytes of successive
 * calls. A timeout or an ended connection is told by the return value, while unexpected errors of
 * system calls go to fail().
 */
#include "Sockets.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Loopback.h"
#include "SystemError.h"

namespace harness {
namespace {

// Asks for port 0, so the kernel picks a free one, and reads back through `port` which it was.
UniqueFd boundSocket(uint16_t* port) {
  UniqueFd fd = listenOnLoopback(AF_INET, 0, /*backlog=*/0);
  if (fd.get() == -1)
    fail("bind");
  *port = boundPort(fd.get());
  if (*port == 0)
    fail("getsockname");
  return fd;
}

// Waits until `fd` is ready for `events`; false on timeout.
bool waitFor(int fd, short events, const Deadline& deadline) {
  // A signal only restarts the wait with the time that is left. Ready can also mean a hang-up or
  // an error, so the recv() after it may find no data.
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, deadline.remainingMs());
    if (ready > 0)
      return true;
    if (ready == 0)
      return false;
    if (errno != EINTR)
      fail("poll");
  }
}

// The port of `address`, either family.
uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

Connection::Connection(UniqueFd fd) : fd_(std::move(fd)) {
  // A connection that the other end reset before it was accepted has no
  // peer any more (ENOTCONN), nor anything to wait for: its ports stay 0.
  sockaddr_storage local{}, other{};
  socklen_t localLength = sizeof local, otherLength = sizeof other;
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
      getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&other), &otherLength) == 0) {
    localPort_ = portOf(local);
    otherPort_ = portOf(other);
  }
}

// Example: with local port 50000 and remote port 8080, the row with local "0100007F:1F90" and
// remote "0100007F:C350" matches. State "01" then counts as open, and queues "00000000:00000005"
// mean 5 unread bytes. Without a matching row the result is a default OtherEnd.
Connection::OtherEnd Connection::otherEnd() const {
  // A line of the table: "sl local rem st tx_queue:rx_queue ...", the
  // addresses as HEXADDRESS:HEXPORT. The other end is the socket whose
  // local port is this one's remote port, and the other way round.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues))
        continue;
      auto portIn = [](const std::string& address) {
        return std::stoul(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      if (portIn(local) != otherPort_ || portIn(remote) != localPort_)
        continue;
      OtherEnd end;
      end.state = static_cast<int>(std::stoul(state, nullptr, 16));
      end.open = end.state != 7;  // TCP_CLOSE
      end.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      return end;
    }
  }
  return {};
}

// On false, whatever did arrive is still in `received_`.
bool Connection::readExactly(size_t count, milliseconds limit) {
  Deadline deadline(limit);
  char chunk[65536];
  while (count > 0) {
    if (!waitFor(fd_.get(), POLLIN, deadline))
      return false;
    // Never asks for more than is still due, so bytes of a following task stay in the socket for
    // the next call. For 100000 bytes the first recv() asks for 65536.
    ssize_t got = recv(fd_.get(), chunk, std::min(count, sizeof chunk), 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    received_.append(chunk, static_cast<size_t>(got));
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool Connection::readUntilQuiet(milliseconds quiet, milliseconds limit) {
  Deadline deadline(limit);
  char chunk[65536];
  for (;;) {
    if (deadline.passed())
      return false;
    // Each piece that arrives starts a new quiet period, cut to what is left of `limit`. With
    // quiet 50 ms and limit 200 ms, data at 0 and 40 ms gives true at about 90 ms; data every 30
    // ms gives false at 200 ms.
    Deadline quietEnds(std::min(quiet, milliseconds(deadline.remainingMs())));
    if (!waitFor(fd_.get(), POLLIN, quietEnds))
      return !deadline.passed();
    ssize_t got = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    // The end of the stream counts as quiet, an error does not.
    if (got <= 0)
      return got == 0;
    received_.append(chunk, static_cast<size_t>(got));
  }
}

bool Connection::readToEnd(milliseconds limit) {
  Deadline deadline(limit);
  char chunk[65536];
  for (;;) {
    if (!waitFor(fd_.get(), POLLIN, deadline))
      return false;
    ssize_t got = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return errno == ECONNRESET;  // the client is gone all the same
    if (got == 0)
      return true;
    received_.append(chunk, static_cast<size_t>(got));
  }
}

// Blocks without a deadline while the other end reads nothing and the buffers are full.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test.
void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0)
      fail("send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

size_t Connection::sendSome(std::string_view bytes, milliseconds limit) {
  Deadline deadline(limit);
  if (!waitFor(fd_.get(), POLLOUT, deadline))
    return 0;
  // One attempt only. POLLOUT promises some room, not room for all of `bytes`, so without
  // MSG_DONTWAIT this could block past the limit. The caller must look at the count, and 0 may
  // just mean an interrupted call.
  ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EINTR || errno == EAGAIN))
    return 0;
  if (sent < 0)
    fail("send");
  return static_cast<size_t>(sent);
}

// Ends only the sending direction: the other end reads end of file, and this one can still
// receive.
void Connection::shutdownWrite() {
  if (shutdown(fd_.get(), SHUT_WR) == -1)
    fail("shutdown");
}

// The option has to be set before the descriptor is closed, since it is the close that sends the
// RST and drops unsent data.
void Connection::reset() {
  linger option{1, 0};  // close with RST instead of FIN
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option) == -1)
    fail("setsockopt");
  fd_.reset();
}

Listener::Listener(const char* address, uint16_t port) {
  if (strchr(address, ':') == nullptr && port == 0 && strcmp(address, "127.0.0.1") == 0) {
    fd_ = boundSocket(&port_);
  } else {
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both pointers view the same storage; the family set below decides which one counts.
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    } else {
      throw std::runtime_error(std::string("not an address: ") + address);
    }
    fd_.reset(socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd_.get() == -1)
      fail("socket");
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&storage), length) == -1)
      fail("bind");
    // Needed for port 0, where only the kernel knows the port it chose.
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) == -1)
      fail("getsockname");
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  // From here the kernel completes connections by itself, so a client may connect before accept()
  // is called.
  if (listen(fd_.get(), 8) == -1)
    fail("listen");
}

Connection Listener::accept(milliseconds limit) {
  Deadline deadline(limit);
  if (!waitFor(fd_.get(), POLLIN, deadline))
    return {};
  // Close-on-exec keeps the connection out of programs started later, whose copy would hold it
  // open after close().
  UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.get() == -1)
    fail("accept");
  return Connection(std::move(fd));
}

namespace {

// A socket and the address of `host`:`port`; -1 in the result's fd on a
// refused connection.
UniqueFd tryConnect(uint16_t port, const char* host, int receiveBuffer) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1)
    fail("socket");
  // Set before connect(), because the window scale is settled in the handshake. 0 leaves the
  // system's default.
  if (receiveBuffer != 0 &&
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == -1)
    fail("setsockopt");
  // Each send leaves at once, as its own segment: a test that sends tasks
  // one after another means them as separate tasks.
  int on = 1;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1)
    fail("setsockopt");
  LoopbackAddress address = loopbackAddress(AF_INET, port);
  // Puts `host` in place of the address that loopbackAddress() filled in; the port stays.
  if (inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in&>(address.storage).sin_addr) != 1)
    throw std::runtime_error(std::string("not an IPv4 address: ") + host);
  if (connect(fd.get(), address.get(), address.length) == -1) {
    if (errno == ECONNREFUSED)
      return {};
    fail("connect");
  }
  return fd;
}

}  // namespace

Connection connectTo(uint16_t port, const char* host, int receiveBuffer) {
  UniqueFd fd = tryConnect(port, host, receiveBuffer);
  if (fd.get() == -1) {
    // Closing the refused socket on return from tryConnect() may have changed errno, so it is set
    // again for fail().
    errno = ECONNREFUSED;
    fail("connect");
  }
  return Connection(std::move(fd));
}

// If something does listen there, it sees a connection that is closed again at once.
bool connectionRefused(uint16_t port, const char* host) {
  return tryConnect(port, host, 0).get() == -1;
}

// Makes no listen() call of its own, unlike Listener. Holding `fd_` keeps the port from being
// handed to another socket meanwhile.
RefusingPort::RefusingPort() {
  fd_ = boundSocket(&port_);
}

}  // namespace harness
