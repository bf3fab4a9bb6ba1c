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
// length costs a fixed amount of memory, and so does an answer that waits
// to be sent; each client gets a bounded read per round, a burst of
// connections a bounded number of accepts per round, a shortage of
// descriptors pauses accepting instead of spinning, and logging never
// blocks.
//
// Exit status: 0 after a signal, --help or --version, 1 for a failed system call, 2 for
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

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "Quote.h"
#include "UniqueFd.h"

namespace {

using quarnel_stub::Task;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPortInUse = 3;

// The most one client's read takes in one round of the loop, so that a
// client that floods gets its turn and no more.
constexpr size_t kReadPerRound = size_t{64} * 1024;

// The stream has no framing. A task that arrives whole in one read this
// small is answered at once: mock-market sends an ordinary ID in one send,
// and loopback delivers that as one segment (up to 64 KiB), so it cannot
// have been cut. Anything longer is one task until the client goes quiet:
// mock-market sends a whole line and then waits, so it falls silent only
// at the line's end. The quiet time is far above the gaps between the
// pieces of one send, also on a loaded machine where the sender is not run
// for tens of milliseconds, and small beside the time a long line takes
// anyway. Short tasks never wait for it.
constexpr size_t kShortTask = size_t{8} * 1024;
constexpr std::chrono::milliseconds kQuietTime{500};

// What waits for a client is the tasks it sent, not their answers' bytes
// (a task costs about a hundred bytes, whatever its answer). The bytes are
// made as the socket takes them, at most this many per send.
constexpr size_t kSendChunk = size_t{64} * 1024;

// A client that does not read its answers is still read from, so that
// each of its reads stays a task of its own, until this many answers wait
// for it; then it is not read from again until it has taken half of them.
// Together, all clients' waiting answers are held to a bound too: past it
// only clients whose answers have all gone are read, until half are taken.
constexpr size_t kMaxWaitingPerClient = 4096;
constexpr size_t kMaxWaitingInAll = 32768;

// The kernel's share of a client's unsent answers. Left to itself, Linux
// lets it grow to megabytes on loopback; fixed, it stays small beside the
// stub's own bounds above.
constexpr int kSendBuffer = 64 * 1024;

// Connections accepted in one round of the loop at most: a burst is taken
// in a few rounds, and the connected clients are served between them.
constexpr int kAcceptPerRound = 256;

// How long accepting pauses when no descriptor is left for a new client.
constexpr std::chrono::milliseconds kAcceptPause{100};

// The slots of the poll set: the signal descriptor, the listener, then one
// per client in the order of the client list.
constexpr size_t kSignalSlot = 0;
constexpr size_t kListenerSlot = 1;
constexpr size_t kFirstClientSlot = 2;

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

// A port: decimal digits and nothing else (no sign, no blank), 0 to 65535.
bool parsePort(std::string_view text, uint16_t* port) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *port);
  return error == std::errc();
}

std::string peerName(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

struct ClientConnection {
  UniqueFd fd;  // -1 once the connection is done with
  int number = 0;
  std::deque<Task> waiting;  // tasks whose answers the client has not taken
  size_t firstSent = 0;      // bytes of the first one's answer already sent
  bool held = false;         // too many answers wait: not read until it takes half
  Task task;                 // the task arriving
  bool taskWaits = false;    // a long task, answered once the client is quiet
  Clock::time_point lastByte;
  bool inputEnded = false;  // the client closed its side
  bool closing = false;     // close once every answer is sent

  bool gone() const { return fd.get() == -1; }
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
  bool reading(const ClientConnection& client) const;
  int pollTimeout(Clock::time_point now) const;
  void pollSet();
  void serveClients();
  void acceptClients();
  // False when no further connection should be tried this round.
  bool acceptClient();
  bool connectionWaits();
  void serve(ClientConnection& client, const pollfd& slot, Clock::time_point now);
  // Each returns false when the connection is done with.
  bool readTasks(ClientConnection& client);
  bool finishTask(ClientConnection& client);
  bool flushAnswers(ClientConnection& client);
  void answersTaken(ClientConnection& client, size_t bytes);
  void drop(ClientConnection& client, const char* why);
  void forget(ClientConnection& client, size_t answers);

  UniqueFd listener_;
  UniqueFd signals_;
  Log& log_;
  std::vector<ClientConnection> clients_;
  std::vector<pollfd> polled_;
  int connections_ = 0;
  bool acceptPaused_ = false;  // out of descriptors: the listener rests
  bool shortage_ = false;      // the shortage has been logged
  Clock::time_point acceptAgain_;
  size_t waitingInAll_ = 0;    // answers waiting for all clients together
  bool allHeld_ = false;       // too many: only clients with none waiting are read
  std::string outgoing_;       // the answers' bytes of one send
  std::vector<size_t> sizes_;  // ... and the size of each answer in it
};

bool Server::reading(const ClientConnection& client) const {
  return !client.closing && !client.inputEnded && !client.held &&
         !(allHeld_ && !client.waiting.empty());
}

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
    if (client.taskWaits && reading(client))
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
  for (;;) {
    Clock::time_point now = Clock::now();
    if (acceptPaused_ && now >= acceptAgain_)
      acceptPaused_ = false;
    pollSet();
    if (poll(polled_.data(), polled_.size(), pollTimeout(now)) == -1) {
      if (errno == EINTR)
        continue;
      die(log_, "poll");
    }
    if (polled_[kSignalSlot].revents != 0) {
      signalfd_siginfo info;
      if (read(signals_.get(), &info, sizeof info) != sizeof info)
        die(log_, "read signalfd");
      log_.line(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      return;
    }
    // Serve the clients polled this round; accepting comes last, since it
    // adds to the list.
    serveClients();
    std::erase_if(clients_, [](const ClientConnection& client) { return client.gone(); });
    if ((polled_[kListenerSlot].revents & POLLIN) != 0)
      acceptClients();
  }
}

void Server::pollSet() {
  polled_.resize(kFirstClientSlot);
  polled_[kSignalSlot] = {signals_.get(), POLLIN, 0};
  // While descriptors are short the listener leaves the set, or it would
  // be ready at once, again and again.
  polled_[kListenerSlot] = {acceptPaused_ ? -1 : listener_.get(), POLLIN, 0};
  for (const ClientConnection& client : clients_) {
    short events = 0;
    if (reading(client))
      events |= POLLIN;
    if (!client.waiting.empty())
      events |= POLLOUT;
    polled_.push_back({client.fd.get(), events, 0});
  }
}

void Server::serveClients() {
  Clock::time_point now = Clock::now();
  for (size_t i = 0; kFirstClientSlot + i < polled_.size(); ++i)
    serve(clients_[i], polled_[kFirstClientSlot + i], now);
}

void Server::serve(ClientConnection& client, const pollfd& slot, Clock::time_point now) {
  bool asked = (slot.events & POLLIN) != 0;
  // recv(2) tells bytes from an end or an error.
  if (asked && (slot.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readTasks(client))
    return;
  if (client.taskWaits && reading(client) && now - client.lastByte >= kQuietTime &&
      !finishTask(client))
    return;
  if ((slot.revents & (POLLOUT | POLLHUP | POLLERR)) != 0 && !client.waiting.empty())
    flushAnswers(client);
}

void Server::acceptClients() {
  for (int i = 0; i < kAcceptPerRound; ++i)
    if (!acceptClient())
      return;
}

bool Server::acceptClient() {
  sockaddr_in address;
  socklen_t length = sizeof address;
  int fd = accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == -1) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // accept4(2) takes a descriptor before it looks for a connection, so
      // the last one in use fails it also when nobody waits: then there is
      // no shortage (yet), and the next connection will tell.
      if (!connectionWaits())
        return false;
      // The client stays queued; try again after a pause. One line for
      // the whole shortage, however long it lasts.
      if (!shortage_)
        log_.line(std::string("accepting paused: ") + strerror(errno) +
                  "; serving the connected clients and trying again every " +
                  std::to_string(kAcceptPause.count()) + " ms");
      shortage_ = true;
      acceptPaused_ = true;
      acceptAgain_ = Clock::now() + kAcceptPause;
      return false;
    }
    // The client may have gone before we took it; the listener still works.
    if (errno == ECONNABORTED || errno == EINTR)
      return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      log_.line(std::string("accept failed: ") + strerror(errno));
    return false;
  }
  ClientConnection client;
  client.fd = UniqueFd(fd);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer) == -1) {
    log_.line(std::string("setsockopt failed: ") + strerror(errno));
    return true;
  }
  if (shortage_)
    log_.line("accepting again");
  shortage_ = false;
  client.number = ++connections_;
  log_.line(tag(client) + " connected from " + peerName(address));
  clients_.push_back(std::move(client));
  return true;
}

// Whether a connection waits in the listener's backlog.
bool Server::connectionWaits() {
  pollfd entry{listener_.get(), POLLIN, 0};
  int ready = poll(&entry, 1, 0);
  if (ready == -1 && errno != EINTR)
    die(log_, "poll");
  return ready == 1 && (entry.revents & POLLIN) != 0;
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
    if (client.waiting.empty()) {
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
    if (client.waiting.empty()) {
      drop(client, "closed");
      return false;
    }
    return true;
  }
  // Answers that already wait mean a full socket: they go when poll(2)
  // says it has room, and making their bytes now would be in vain.
  bool socketFull = !client.waiting.empty();
  client.waiting.push_back(task);
  ++waitingInAll_;
  if (!client.held && client.waiting.size() >= kMaxWaitingPerClient) {
    client.held = true;
    log_.line(who + " has " + std::to_string(client.waiting.size()) +
              " answers waiting unread: not reading from it until it has taken half of them");
  }
  if (!allHeld_ && waitingInAll_ >= kMaxWaitingInAll) {
    allHeld_ = true;
    log_.line(std::to_string(waitingInAll_) +
              " answers waiting unread in all: reading only from clients that have taken "
              "theirs, until half of them are taken");
  }
  return socketFull || flushAnswers(client);
}

bool Server::flushAnswers(ClientConnection& client) {
  while (!client.waiting.empty()) {
    // The bytes of the first answers, from where the last send stopped.
    outgoing_.clear();
    sizes_.clear();
    for (const Task& task : client.waiting) {
      size_t before = outgoing_.size();
      quarnel_stub::appendAnswer(task, outgoing_);
      sizes_.push_back(outgoing_.size() - before);
      if (outgoing_.size() - client.firstSent >= kSendChunk)
        break;
    }
    std::string_view unsent = std::string_view(outgoing_).substr(client.firstSent);
    ssize_t sent = send(client.fd.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return true;  // the rest when the client reads
    if (sent < 0) {
      drop(client, "connection failed");
      return false;
    }
    answersTaken(client, client.firstSent + static_cast<size_t>(sent));
    if (static_cast<size_t>(sent) < unsent.size())
      return true;  // the socket is full: the rest when the client reads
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

// `bytes` of the answers in outgoing_ have been sent, counted from the
// start of the first.
void Server::answersTaken(ClientConnection& client, size_t bytes) {
  size_t done = 0;
  while (done < sizes_.size() && bytes >= sizes_[done])
    bytes -= sizes_[done++];
  client.firstSent = bytes;
  forget(client, done);
  if (client.held && client.waiting.size() <= kMaxWaitingPerClient / 2) {
    client.held = false;
    log_.line(tag(client) + " reading again");
  }
}

// Takes the first `answers` waiting answers of `client` off the queue.
void Server::forget(ClientConnection& client, size_t answers) {
  client.waiting.erase(client.waiting.begin(),
                       client.waiting.begin() + static_cast<std::ptrdiff_t>(answers));
  waitingInAll_ -= answers;
  if (allHeld_ && waitingInAll_ <= kMaxWaitingInAll / 2) {
    allHeld_ = false;
    log_.line("reading from every client again");
  }
}

void Server::drop(ClientConnection& client, const char* why) {
  log_.line(tag(client) + " " + why);
  forget(client, client.waiting.size());
  client.firstSent = 0;
  client.fd.reset();
}

// A client or a log reader that has gone must cost a write, not the
// process.
void ignoreSigpipe(Log& log) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGPIPE, &ignore, nullptr) == -1)
    die(log, "sigaction");
}

// SIGINT and SIGTERM, blocked, arrive as reads on the descriptor returned,
// so the poll loop sees them like any other event and shuts down in order.
UniqueFd stopSignals(Log& log) {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &stopping, nullptr) == -1)
    die(log, "sigprocmask");
  UniqueFd signals(signalfd(-1, &stopping, SFD_CLOEXEC));
  if (signals.get() == -1)
    die(log, "signalfd");
  return signals;
}

// A listening socket on 127.0.0.1 (never all interfaces) and `*port`, 0 for
// a free one; `*port` is then the one bound. None (-1) when the port is in
// use.
UniqueFd listenOnLoopback(uint16_t* port, Log& log) {
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() == -1)
    die(log, "socket");
  int on = 1;
  if (setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1)
    die(log, "setsockopt");
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(*port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    if (errno == EADDRINUSE)
      return {};
    die(log, "bind");
  }
  // The longest backlog the system allows: a burst of connections waits
  // there while the loop takes a few hundred a round.
  if (listen(listener.get(), SOMAXCONN) == -1)
    die(log, "listen");
  socklen_t length = sizeof address;
  if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1)
    die(log, "getsockname");
  *port = ntohs(address.sin_port);
  return listener;
}

// Writes `text` on standard output; the exit status for it.
int say(std::string_view text) {
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size() || fflush(stdout) != 0)
    return kExitFailure;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Log log;
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
    return say(kUsage);
  if (argc == 2 && strcmp(argv[1], "--version") == 0)
    return say("quarnel-stub " QUARNEL_STUB_VERSION "\n");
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

  ignoreSigpipe(log);
  UniqueFd signals = stopSignals(log);
  uint16_t requested = port;
  UniqueFd listener = listenOnLoopback(&port, log);
  if (listener.get() == -1) {
    fprintf(stderr, "quarnel-stub: port %u is already in use\n", requested);
    return kExitPortInUse;
  }

  // Scripts read this line to learn the port, so it leaves at once.
  if (printf("quarnel-stub listening on 127.0.0.1:%u\n", port) < 0 || fflush(stdout) != 0)
    die(log, "write");

  Server server(std::move(listener), std::move(signals), log);
  server.run();
  return 0;
}
