// The network side of a test: a listener on loopback and the connections
// it accepts, for the peer that a test scripts, and connections made to a
// server under test.
#ifndef MOCK_MARKET_TESTS_SOCKETS_H_
#define MOCK_MARKET_TESTS_SOCKETS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "Basics.h"
#include "UniqueFd.h"

namespace harness {

// Descriptors are owned as in the programs under test.
using ::UniqueFd;

// One accepted connection, seen from the server's side.
class Connection {
 public:
  Connection() = default;
  explicit Connection(UniqueFd fd);

  bool valid() const { return fd_.get() != -1; }
  int fd() const { return fd_.get(); }
  // Reads until `count` more bytes arrived; false on timeout, end or error.
  bool readExactly(size_t count, milliseconds limit = kShortWait);
  // Reads until nothing has arrived for `quiet`, or the end (true), or the
  // time runs out (false).
  bool readUntilQuiet(milliseconds quiet, milliseconds limit = kLongWait);
  // Reads until the client closes its side (true) or the time runs out.
  bool readToEnd(milliseconds limit = kShortWait);
  // Everything read from the client so far.
  const std::string& received() const { return received_; }

  void send(std::string_view bytes);
  // Sends what the connection takes within `limit`; the count sent.
  size_t sendSome(std::string_view bytes, milliseconds limit);
  void shutdownWrite();          // FIN, reading goes on
  void close() { fd_.reset(); }  // orderly close
  void reset();                  // RST: abortive close

  // The other end of the connection, on this machine, as the kernel's
  // table of TCP sockets (/proc/net/tcp, tcp6) has it: for waiting until
  // what was sent, or a close, has reached it. Its state is the kernel's
  // number (kEstablished, kCloseWait); `open` is false once the other end
  // is closed, by a reset for one.
  struct OtherEnd {
    static constexpr int kEstablished = 1;
    static constexpr int kCloseWait = 8;
    bool open = false;
    int state = 0;
    size_t unread = 0;  // bytes in its receive queue
  };
  OtherEnd otherEnd() const;

 private:
  UniqueFd fd_;
  std::string received_;
  uint16_t localPort_ = 0, otherPort_ = 0;
};

// A listening socket on `address` (127.0.0.1 by default, or ::1) and
// `port`, 0 for a free one. Throws when it cannot bind.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1", uint16_t port = 0);
  uint16_t port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // An invalid Connection when no client came in time.
  Connection accept(milliseconds limit = kShortWait);

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

// A connection to a server on `host` (127.0.0.1 by default), seen from the
// client's side. A `receiveBuffer` other than 0 sets SO_RCVBUF first, so
// that the server's answers back up sooner when the test does not read.
Connection connectTo(uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0);
// Whether a connection to `host`:`port` is refused (false when it is made).
bool connectionRefused(uint16_t port, const char* host);

// A port on 127.0.0.1 at which nothing accepts: bound, never listening, and
// held for the test's lifetime so nobody else takes it.
class RefusingPort {
 public:
  RefusingPort();
  std::string portText() const { return std::to_string(port_); }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_SOCKETS_H_
