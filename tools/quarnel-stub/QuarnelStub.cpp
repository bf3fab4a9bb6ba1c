// quarnel-stub: a stand-in Quarnel server for trying mock-market out.
//
//   quarnel-stub [PORT]
//
// Listens on 127.0.0.1 only, on PORT or on a free port when PORT is 0 or
// absent, and names the port on its first line of standard output. Every
// task gets one made-up quote, the same for the same stock ID. A few
// reserved IDs show the client's less common paths (Quote.h).
// Serves any number of clients at once from one poll(2) loop; logs to
// standard error; SIGINT and SIGTERM end it with status 0.
//
// It is built to hold up against clients that misbehave: a task of any
// length costs a fixed amount of memory, each client gets a bounded read per
// round, a shortage of descriptors pauses accepting instead of spinning, and
// logging never blocks.
//
// Exit status: 0 after a signal or --help, 1 for a failed system call, 2 for
// a bad command line, 3 when the port is already in use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Quote.h"
#include "UniqueFd.h"

namespace {

using quarnel_stub::Task;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPortInUse = 3;

// Stop reading from a client whose answers pile up unread.
constexpr size_t kMaxPendingOutput = 1 << 20;

// The most one client's read takes in one round of the loop, so that a
// client that floods gets its turn and no more.
constexpr size_t kReadPerRound = size_t{64} * 1024;

// The stream has no framing. A task that arrives whole in one read this
// small is answered at once: mock-market sends an ordinary ID in one send,
// and loopback delivers that as one segment (up to 64 KiB), so it cannot
// have been cut. Anything longer is one task until the client goes quiet:
// mock-market sends a whole line and then waits, so it falls silent only
// at the line's end. The quiet time is far above the gaps between the
// pieces of one send on loopback (microseconds, and none while bytes wait
// unread), and small beside the time a long line takes anyway.
constexpr size_t kShortTask = size_t{8} * 1024;
constexpr std::chrono::milliseconds kQuietTime{5};

// The kernel's share of a client's unsent answers. Left to itself, Linux
// lets it grow to megabytes on loopback; fixed, the stub's own queue (and
// its limit above) is what holds a client that does not read.
constexpr int kSendBuffer = 64 * 1024;

// How long accepting pauses when no descriptor is left for a new client.
constexpr std::chrono::milliseconds kAcceptPause{100};

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "usage: quarnel-stub [PORT]\n"
    "Serves made-up stock quotes to mock-market on 127.0.0.1:PORT (0 or none:\n"
    "a free port, named on the first line of output). See quarnel-stub(1).\n";

// Log lines on standard error. Logging must never hold up serving: a line
// goes out only when standard error can take it at once. poll(2) reports a
// pipe writable only when PIPE_BUF bytes fit, and a write of at most that
// much is then taken whole, so the write never blocks; a line that cannot
// go is counted, and the count is written before the next line that can.
// A regular file never keeps a write waiting for a reader, so it is written
// without asking first.
class Log {
 public:
  Log() {
    struct stat info {};
    askFirst_ = fstat(2, &info) == -1 || !S_ISREG(info.st_mode);
  }
  void line(std::string_view text);

 private:
  static constexpr size_t kMaxLine = 1024;  // well below PIPE_BUF
  bool askFirst_ = true;
  unsigned long long dropped_ = 0;
};

void Log::line(std::string_view text) {
  std::string out;
  if (dropped_ > 0)
    out = "quarnel-stub: " + std::to_string(dropped_) + " log lines dropped\n";
  out += "quarnel-stub: ";
  out.append(text.substr(0, kMaxLine));
  out += '\n';
  pollfd entry{2, POLLOUT, 0};
  if (!askFirst_ || (poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0)) {
    ssize_t written = write(2, out.data(), out.size());
    if (written == static_cast<ssize_t>(out.size())) {
      dropped_ = 0;
      return;
    }
  }
  // Not ready, gone (EPIPE: SIGPIPE is ignored), full, or cut short.
  ++dropped_;
}

[[noreturn]] void die(Log& log, const char* what) {
  log.line(std::string(what) + ": " + strerror(errno));
  exit(kExitFailure);
}

// Bytes from the network, made safe for a log line.
std::string printable(std::string_view bytes, bool more = false) {
  constexpr size_t kShown = 64;
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  if (bytes.size() > kShown || more)
    text += "...";
  return text;
}

bool parsePort(const char* text, uint16_t* port) {
  if (*text == '\0' || strlen(text) > 5)
    return false;
  unsigned value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (value > 65535)
    return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::string peerName(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

struct ClientConnection {
  UniqueFd fd;
  int number = 0;
  std::string pending;     // answers not yet taken by the client
  Task task;               // the task arriving
  bool taskWaits = false;  // a long task, answered once the client is quiet
  Clock::time_point lastByte;
  bool inputEnded = false;  // the client closed its side
  bool closing = false;     // close once pending is sent

  bool reading() const { return !closing && !inputEnded && pending.size() < kMaxPendingOutput; }
};

// How the log names a connection: "#" and its number.
std::string tag(const ClientConnection& client) {
  std::string text = "#";
  text += std::to_string(client.number);
  return text;
}

class Server {
 public:
  Server(UniqueFd listener, UniqueFd signals, Log& log)
      : listener_(std::move(listener)), signals_(std::move(signals)), log_(log) {}

  // Serves until SIGINT or SIGTERM.
  void run();

 private:
  int pollTimeout(Clock::time_point now) const;
  void acceptClient();
  // Each returns false when the connection is done with.
  bool readTasks(ClientConnection& client);
  bool finishTask(ClientConnection& client);
  bool flushAnswers(ClientConnection& client);
  void drop(ClientConnection& client, const char* why);

  UniqueFd listener_;
  UniqueFd signals_;
  Log& log_;
  std::vector<ClientConnection> clients_;
  int connections_ = 0;
  bool acceptPaused_ = false;  // out of descriptors: the listener rests
  bool shortage_ = false;      // the shortage has been logged
  Clock::time_point acceptAgain_;
};

// Milliseconds until the next quiet time or accept pause runs out; -1 for
// none.
int Server::pollTimeout(Clock::time_point now) const {
  bool any = false;
  Clock::time_point next;
  auto consider = [&](Clock::time_point at) {
    if (!any || at < next)
      next = at;
    any = true;
  };
  for (const ClientConnection& client : clients_)
    if (client.taskWaits && client.reading())
      consider(client.lastByte + kQuietTime);
  if (acceptPaused_)
    consider(acceptAgain_);
  if (!any)
    return -1;
  if (next <= now)
    return 0;
  // Round up, so the wake-up is never early.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(wait.count());
}

void Server::run() {
  std::vector<pollfd> polled;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (acceptPaused_ && now >= acceptAgain_)
      acceptPaused_ = false;
    polled.clear();
    polled.push_back({signals_.get(), POLLIN, 0});
    // While descriptors are short the listener leaves the set, or it would
    // be ready at once, again and again.
    polled.push_back({acceptPaused_ ? -1 : listener_.get(), POLLIN, 0});
    for (const ClientConnection& client : clients_) {
      short events = 0;
      if (client.reading())
        events |= POLLIN;
      if (!client.pending.empty())
        events |= POLLOUT;
      polled.push_back({client.fd.get(), events, 0});
    }
    if (poll(polled.data(), polled.size(), pollTimeout(now)) == -1) {
      if (errno == EINTR)
        continue;
      die(log_, "poll");
    }
    if (polled[0].revents != 0) {
      signalfd_siginfo info;
      if (read(signals_.get(), &info, sizeof info) != sizeof info)
        die(log_, "read signalfd");
      log_.line(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      return;
    }
    // Serve the clients polled this round; accepting comes last, since it
    // may add to the list.
    now = Clock::now();
    std::vector<ClientConnection> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      ClientConnection& client = clients_[i];
      short revents = polled[i + 2].revents;
      bool asked = (polled[i + 2].events & POLLIN) != 0;
      bool keep = true;
      if (asked && (revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        keep = readTasks(client);  // recv(2) tells bytes from an end or an error
      if (keep && client.taskWaits && client.reading() && now - client.lastByte >= kQuietTime)
        keep = finishTask(client);
      if (keep && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && !client.pending.empty())
        keep = flushAnswers(client);
      if (keep)
        kept.push_back(std::move(client));
    }
    clients_ = std::move(kept);
    if ((polled[1].revents & POLLIN) != 0)
      acceptClient();
  }
}

void Server::acceptClient() {
  sockaddr_in address;
  socklen_t length = sizeof address;
  int fd = accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == -1) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The client stays queued; try again after a pause. One line for
      // the whole shortage, however long it lasts.
      if (!shortage_)
        log_.line(std::string("accepting paused: ") + strerror(errno) +
                  "; serving the connected clients and trying again every " +
                  std::to_string(kAcceptPause.count()) + " ms");
      shortage_ = true;
      acceptPaused_ = true;
      acceptAgain_ = Clock::now() + kAcceptPause;
      return;
    }
    // The client may have gone before we took it; the listener still works.
    if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR)
      log_.line(std::string("accept failed: ") + strerror(errno));
    return;
  }
  ClientConnection client;
  client.fd = UniqueFd(fd);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) == -1) {
    log_.line(std::string("setsockopt failed: ") + strerror(errno));
    return;
  }
  if (shortage_)
    log_.line("accepting again");
  shortage_ = false;
  client.number = ++connections_;
  log_.line(tag(client) + " connected from " + peerName(address));
  clients_.push_back(std::move(client));
}

bool Server::readTasks(ClientConnection& client) {
  char chunk[kReadPerRound];
  ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, 0);
  if (got > 0) {
    auto count = static_cast<size_t>(got);
    bool whole = client.task.empty() && count < kShortTask;
    client.task.add(chunk, count);
    client.lastByte = Clock::now();
    if (whole)
      return finishTask(client);
    client.taskWaits = true;  // answered once the client goes quiet
    return true;
  }
  if (got == 0) {
    // The client has said all it will: answer what it sent, deliver every
    // answer, then close.
    client.inputEnded = true;
    if (!client.task.empty() && !finishTask(client))
      return false;
    if (client.pending.empty()) {
      drop(client, "disconnected");
      return false;
    }
    return true;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
    return true;
  drop(client, "connection failed");
  return false;
}

bool Server::finishTask(ClientConnection& client) {
  Task task = client.task;
  client.task = Task();
  client.taskWaits = false;
  std::string who = tag(client);
  log_.line(who + " task '" + printable(task.head(), task.length() > task.head().size()) + "' (" +
            std::to_string(task.length()) + " bytes)");
  if (quarnel_stub::closesTheConnection(task)) {
    log_.line(who + " closing the connection, as asked");
    client.closing = true;
    if (client.pending.empty()) {
      drop(client, "closed");
      return false;
    }
    return true;
  }
  quarnel_stub::appendAnswer(task, client.pending);
  return flushAnswers(client);
}

bool Server::flushAnswers(ClientConnection& client) {
  while (!client.pending.empty()) {
    ssize_t sent =
        send(client.fd.get(), client.pending.data(), client.pending.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;  // the rest when the client reads
    if (sent < 0) {
      drop(client, "connection failed");
      return false;
    }
    client.pending.erase(0, static_cast<size_t>(sent));
  }
  if (client.closing) {
    drop(client, "closed");
    return false;
  }
  if (client.inputEnded) {
    drop(client, "disconnected");
    return false;
  }
  return true;
}

void Server::drop(ClientConnection& client, const char* why) {
  log_.line(tag(client) + " " + why);
  client.fd.reset();
}

}  // namespace

int main(int argc, char** argv) {
  Log log;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    if (fwrite(kUsage.data(), 1, kUsage.size(), stdout) != kUsage.size() || fflush(stdout) != 0)
      return kExitFailure;
    return 0;
  }
  if (argc > 2) {
    fprintf(stderr, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return kExitUsage;
  }
  uint16_t port = 0;
  if (argc == 2 && !parsePort(argv[1], &port)) {
    fprintf(stderr, "quarnel-stub: '%s' is not a port (a number from 0 to 65535)\n",
            printable(argv[1]).c_str());
    return kExitUsage;
  }

  // A client or a log reader that has gone must cost a write, not the
  // process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) == -1)
    die(log, "sigaction");

  // Signals arrive as reads on a descriptor, so the poll loop sees them
  // like any other event and shuts down in order.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stopping, nullptr) == -1)
    die(log, "sigprocmask");
  UniqueFd signals(signalfd(-1, &stopping, SFD_CLOEXEC));
  if (signals.get() == -1)
    die(log, "signalfd");

  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() == -1)
    die(log, "socket");
  int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    die(log, "setsockopt");
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never all interfaces
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    if (errno == EADDRINUSE) {
      fprintf(stderr, "quarnel-stub: port %u is already in use\n", port);
      return kExitPortInUse;
    }
    die(log, "bind");
  }
  if (listen(listener.get(), SOMAXCONN) == -1)
    die(log, "listen");
  socklen_t length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1)
    die(log, "getsockname");

  // Scripts read this line to learn the port, so it leaves at once.
  if (printf("quarnel-stub listening on 127.0.0.1:%u\n", ntohs(address.sin_port)) < 0 ||
      fflush(stdout) != 0)
    die(log, "write");

  Server server(std::move(listener), std::move(signals), log);
  server.run();
  return 0;
}
