// quarnel-stub: a stand-in Quarnel server for trying mock-market out.
//
//   quarnel-stub [PORT]
//
// Listens on 127.0.0.1 only, on PORT or on a free port when PORT is 0 or
// absent, and names the port on its first line of standard output. Every
// task gets one made-up quote, the same for the same stock ID. A few
// reserved IDs show the client's less common paths (see kReserved below).
// Serves any number of clients at once from one poll(2) loop; logs to
// standard error; SIGINT and SIGTERM end it with status 0.
//
// Exit status: 0 after a signal, 1 for a failed system call, 2 for a bad
// command line, 3 when the port is already in use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPortInUse = 3;

// Reserved stock IDs.
constexpr std::string_view kCloseId = "CLOSE";  // close the connection
constexpr std::string_view kBigId = "BIG";      // answer with 12000 bytes
constexpr std::string_view kNulId = "NUL";      // answer with a NUL inside
constexpr size_t kBigAnswerSize = 12000;

// Stop reading from a client whose answers pile up unread.
constexpr size_t kMaxPendingOutput = 1 << 20;

// Owns one descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ != -1)
      close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void logLine(const std::string& text) {
  std::string line = "quarnel-stub: " + text + "\n";
  // Logging is best effort: a closed standard error must not stop serving.
  if (fwrite(line.data(), 1, line.size(), stderr) != line.size())
    clearerr(stderr);
}

[[noreturn]] void die(const char* what) {
  logLine(std::string(what) + ": " + strerror(errno));
  exit(kExitFailure);
}

// Bytes from the network, made safe for a log line.
std::string printable(std::string_view bytes) {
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
  if (bytes.size() > kShown)
    text += "...";
  return text;
}

uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The answer to one task, or an empty string for "close the connection".
std::string answerFor(std::string_view id) {
  if (id == kCloseId)
    return {};
  if (id == kBigId) {
    std::string big = "BIG ";
    while (big.size() < kBigAnswerSize)
      big += static_cast<char>('a' + big.size() % 26);
    return big;
  }
  if (id == kNulId)
    return {"NUL 0.00 USD\0after the NUL", 26};
  // A made-up price from 1.00 to 999.99, the same for the same ID. Long IDs
  // are named by their start, so a quote stays one short line.
  uint64_t cents = 100 + fnv1a(id) % 99900;
  char price[32];
  snprintf(price, sizeof price, " %llu.%02llu USD", static_cast<unsigned long long>(cents / 100),
           static_cast<unsigned long long>(cents % 100));
  constexpr size_t kNamed = 40;
  std::string quote(id.substr(0, kNamed));
  if (id.size() > kNamed)
    quote += "...";
  return quote + price;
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
  std::string pending;   // answers not yet taken by the client
  bool closing = false;  // close once pending is sent
};

// How the log names a connection: "#" and its number.
std::string tag(const ClientConnection& client) {
  std::string text = "#";
  text += std::to_string(client.number);
  return text;
}

class Server {
 public:
  Server(UniqueFd listener, UniqueFd signals)
      : listener_(std::move(listener)), signals_(std::move(signals)) {}

  // Serves until SIGINT or SIGTERM.
  void run();

 private:
  void acceptClient();
  // Each returns false when the connection is done with.
  bool readTasks(ClientConnection& client);
  bool flushAnswers(ClientConnection& client);
  void drop(ClientConnection& client, const char* why);

  UniqueFd listener_;
  UniqueFd signals_;
  std::vector<ClientConnection> clients_;
  int connections_ = 0;
};

void Server::run() {
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    polled.push_back({signals_.get(), POLLIN, 0});
    polled.push_back({listener_.get(), POLLIN, 0});
    for (const ClientConnection& client : clients_) {
      short events = 0;
      if (client.pending.size() < kMaxPendingOutput && !client.closing)
        events |= POLLIN;
      if (!client.pending.empty())
        events |= POLLOUT;
      polled.push_back({client.fd.get(), events, 0});
    }
    if (poll(polled.data(), polled.size(), -1) == -1) {
      if (errno == EINTR)
        continue;
      die("poll");
    }
    if (polled[0].revents != 0) {
      signalfd_siginfo info;
      if (read(signals_.get(), &info, sizeof info) != sizeof info)
        die("read signalfd");
      logLine(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      return;
    }
    // Serve the clients polled this round; accepting comes last, since it
    // may add to the list.
    std::vector<ClientConnection> kept;
    for (size_t i = 0; i < clients_.size(); ++i) {
      ClientConnection& client = clients_[i];
      short revents = polled[i + 2].revents;
      bool keep = true;
      if (revents & (POLLIN | POLLHUP | POLLERR))
        keep = readTasks(client);  // recv(2) tells a task from an end
      if (keep && (revents & POLLOUT))
        keep = flushAnswers(client);
      if (keep)
        kept.push_back(std::move(client));
    }
    clients_ = std::move(kept);
    if (polled[1].revents & POLLIN)
      acceptClient();
  }
}

void Server::acceptClient() {
  sockaddr_in address;
  socklen_t length = sizeof address;
  int fd = accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == -1) {
    // The client may have gone before we took it; the listener still works.
    if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR)
      logLine(std::string("accept failed: ") + strerror(errno));
    return;
  }
  ClientConnection client;
  client.fd = UniqueFd(fd);
  client.number = ++connections_;
  logLine(tag(client) + " connected from " + peerName(address));
  clients_.push_back(std::move(client));
}

bool Server::readTasks(ClientConnection& client) {
  // Everything that has arrived counts as one task: the client sends one
  // and then waits for its answer.
  std::string task;
  char chunk[65536];
  for (;;) {
    ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, 0);
    if (got > 0) {
      task.append(chunk, static_cast<size_t>(got));
      continue;
    }
    if (got == 0 && task.empty()) {
      drop(client, "disconnected");
      return false;
    }
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      drop(client, "connection failed");
      return false;
    }
    break;  // nothing more for now, or the end after this task
  }
  if (task.empty())
    return true;

  std::string answer = answerFor(task);
  std::string who = tag(client);
  logLine(who + " task '" + printable(task) + "' (" + std::to_string(task.size()) + " bytes)");
  if (answer.empty()) {
    logLine(who + " closing the connection, as asked");
    client.closing = true;
    if (client.pending.empty()) {
      drop(client, "closed");
      return false;
    }
    return true;
  }
  client.pending += answer;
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
  return true;
}

void Server::drop(ClientConnection& client, const char* why) {
  logLine(tag(client) + " " + why);
  client.fd.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: quarnel-stub [PORT]\n");
    return kExitUsage;
  }
  uint16_t port = 0;
  if (argc == 2 && !parsePort(argv[1], &port)) {
    fprintf(stderr, "quarnel-stub: '%s' is not a port (a number from 0 to 65535)\n",
            printable(argv[1]).c_str());
    return kExitUsage;
  }

  // Signals arrive as reads on a descriptor, so the poll loop sees them
  // like any other event and shuts down in order.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stopping, nullptr) == -1)
    die("sigprocmask");
  UniqueFd signals(signalfd(-1, &stopping, SFD_CLOEXEC));
  if (signals.get() == -1)
    die("signalfd");

  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() == -1)
    die("socket");
  int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    die("setsockopt");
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
    die("bind");
  }
  if (listen(listener.get(), SOMAXCONN) == -1)
    die("listen");
  socklen_t length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1)
    die("getsockname");

  // Scripts read this line to learn the port, so it leaves at once.
  if (printf("quarnel-stub listening on 127.0.0.1:%u\n", ntohs(address.sin_port)) < 0 ||
      fflush(stdout) != 0)
    die("write");

  Server server(std::move(listener), std::move(signals));
  server.run();
  return 0;
}
