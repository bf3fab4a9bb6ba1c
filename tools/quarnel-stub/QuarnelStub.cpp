// quarnel-stub, a stand-in Quarnel server for trying mock-market out, as
// quarnel-stub(1) describes it. This file holds the command line, the
// signals and the listeners; the server loop is Server.h's, the log Log.h's.
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "Log.h"
#include "Loopback.h"
#include "Server.h"
#include "StandardStreams.h"
#include "UniqueFd.h"

namespace {

using quarnel_stub::kExitFailure;
using quarnel_stub::Log;

constexpr int kExitUsage = 2;
constexpr int kExitPortInUse = 3;

// Free ports tried for both addresses when PORT is 0: a port free on
// 127.0.0.1 is nearly always free on ::1 too, so a few are plenty.
constexpr int kFreePortTries = 64;

constexpr std::string_view kUsage =
    "usage: quarnel-stub [PORT]\n"
    "Serves made-up quotes to mock-market on 127.0.0.1 and ::1, at PORT (0 or none:\n"
    "a free port, named on the first line of output). See quarnel-stub(1).\n";

// A port: decimal digits and nothing else (no sign, no blank), 0 to 65535.
bool parsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return error == std::errc();
}

// A client or a log reader that has gone must cost a write, not the
// process.
void ignoreSigpipe(Log& log) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) == -1)
    log.die("sigaction");
}

// SIGINT and SIGTERM, blocked, arrive as reads on the descriptor returned,
// so the server loop sees them like any other event and shuts down in
// order.
UniqueFd stopSignals(Log& log) {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stopping, nullptr) == -1)
    log.die("sigprocmask");
  UniqueFd signals(signalfd(-1, &stopping, SFD_CLOEXEC));
  if (signals.get() == -1)
    log.die("signalfd");
  return signals;
}

// A socket listening on the loopback address of `family` (AF_INET:
// 127.0.0.1, AF_INET6: ::1; never all interfaces) and `*port`, 0 for a free
// one; `*port` is then the one bound. None (-1) when the socket cannot be
// made or bound, with the reason in errno: EADDRINUSE when the port is
// taken, EAFNOSUPPORT or EADDRNOTAVAIL when the system has no such address.
UniqueFd listenOnLoopback(int family, uint16_t* port, Log& log) {
  UniqueFd listener(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() == -1)
    return {};
  int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    log.die("setsockopt");
  // Every connection accepted inherits the bound on its unsent answers.
  if (setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &quarnel_stub::kSendBuffer,
                 sizeof quarnel_stub::kSendBuffer) == -1)
    log.die("setsockopt");
  LoopbackAddress address = loopbackAddress(family, *port);
  if (bind(listener.get(), address.get(), address.length) == -1) {
    int error = errno;  // the socket's close must not overwrite it
    listener.reset();
    errno = error;
    return {};
  }
  // The longest backlog the system allows: a burst of connections waits
  // there while the loop takes a few hundred a round.
  if (listen(listener.get(), SOMAXCONN) == -1)
    log.die("listen");
  *port = boundPort(listener.get());
  if (*port == 0)
    log.die("getsockname");
  return listener;
}

// Whether a failure to listen on ::1 means that the system has no IPv6.
bool noIpv6(int error) {
  return error == EAFNOSUPPORT || error == EADDRNOTAVAIL || error == EPROTONOSUPPORT;
}

// The listeners on 127.0.0.1 and on ::1 at the same `*port` (0: a port
// free on both), or on 127.0.0.1 alone where there is no IPv6. None when
// the port asked for is in use on either address.
std::vector<UniqueFd> listenOnBothLoopbacks(uint16_t* port, Log& log) {
  uint16_t requested = *port;
  for (int tries = 0; tries < kFreePortTries; ++tries) {
    *port = requested;
    std::vector<UniqueFd> listeners;
    listeners.push_back(listenOnLoopback(AF_INET, port, log));
    if (listeners.back().get() == -1) {
      if (errno == EADDRINUSE)
        return {};
      log.die("bind 127.0.0.1");
    }
    uint16_t bound = *port;
    UniqueFd v6 = listenOnLoopback(AF_INET6, &bound, log);
    if (v6.get() != -1) {
      listeners.push_back(std::move(v6));
      return listeners;
    }
    if (noIpv6(errno))
      return listeners;
    if (errno != EADDRINUSE)
      log.die("bind ::1");
    if (requested != 0)
      return {};
    // Free on 127.0.0.1, taken on ::1: another free port.
  }
  errno = EADDRINUSE;
  log.die("bind ::1");
}

// Writes `text` on standard output; the exit status for it.
int say(std::string_view text) {
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
    return kExitFailure;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!openMissingStandardStreams())
    return kExitFailure;
  Log log;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    return say(kUsage);
  if (argc == 2 && strcmp(argv[1], "--version") == 0)
    return say("quarnel-stub " QUARNEL_STUB_VERSION "\n");
  if (argc > 2) {
    log.raw(kUsage);
    return kExitUsage;
  }
  uint16_t port = 0;
  if (argc == 2 && !parsePort(argv[1], &port)) {
    log.line("'" + quarnel_stub::printable(argv[1]) + "' is not a port (a number from 0 to 65535)");
    return kExitUsage;
  }

  ignoreSigpipe(log);
  UniqueFd signals = stopSignals(log);
  uint16_t requested = port;
  std::vector<UniqueFd> listeners = listenOnBothLoopbacks(&port, log);
  if (listeners.empty()) {
    log.line("port " + std::to_string(requested) + " is already in use");
    return kExitPortInUse;
  }

  // Every descriptor the stub serves with is made before the first line:
  // a script that reads it may count them, or limit them, from then on.
  bool bothAddresses = listeners.size() == 2;
  quarnel_stub::Server server(std::move(listeners), std::move(signals), log);

  // Scripts read this line to learn the port, so it leaves at once. The
  // port follows the first address, as it always has, so that a script
  // that reads it from there goes on working.
  std::string listening = "quarnel-stub listening on 127.0.0.1:" + std::to_string(port);
  if (bothAddresses)
    listening += " and [::1]:" + std::to_string(port);
  listening += '\n';
  if (say(listening) != 0)
    log.die("write");
  server.run();
  return 0;
}
