// The stub's server loop (Server.h) in this process, on a listener of
// 127.0.0.1, against clients that the input scripts: they connect, send
// tasks (short ones, BIG, CLOSE, bytes after CLOSE, a long one now and
// then), pause, read some, close their side or reset. At the end every
// client still there closes its side and reads to the end, and the server
// is stopped through its signal descriptor. Promised, for each client that
// did not reset: the tasks logged for its connection are the bytes it sent,
// cut where the log says, up to and with a CLOSE, and nothing after one is
// a task; what it received is exactly the answers to those tasks, in
// order; the connection ended in order, never with a reset; and the server
// holds no descriptor after it stops.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "Log.h"
#include "Loopback.h"
#include "Quote.h"
#include "Server.h"
#include "UniqueFd.h"

namespace {

using quarnel_stub::Task;

constexpr size_t kMostClients = 6;
constexpr size_t kMostSteps = 48;
constexpr int kEndWaitMs = 20000;  // for one client's end: a long task takes 500 ms

struct Client {
  UniqueFd fd;
  uint16_t port = 0;  // its own, by which the log names it
  std::string sent;
  std::string received;
  bool shut = false;   // its side closed
  bool reset = false;  // gone with a reset: owed nothing
};

// poll(2) for one descriptor, tried again when a signal cuts it short
// (libFuzzer's timer for -timeout is one).
int pollFor(int fd, short events, short* revents) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, kEndWaitMs);
    if (ready == -1 && errno == EINTR)
      continue;
    *revents = entry.revents;
    return ready;
  }
}

int openDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  fuzz::check(directory != nullptr, "opendir /proc/self/fd", errno);
  int count = 0;
  while (const dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.')
      ++count;
  closedir(directory);
  return count - 1;  // the directory's own
}

// connect(2) on a blocking socket: 0, or the errno of its failure. A
// signal that cuts it short does not stop the connection being made (a
// second connect would only say EALREADY): poll(2) says when it is done,
// and SO_ERROR how it went.
int connectLoopback(int fd, uint16_t port) {
  LoopbackAddress address = loopbackAddress(AF_INET, port);
  if (connect(fd, address.get(), address.length) == 0)
    return 0;
  if (errno != EINTR)
    return errno;
  short revents = 0;
  int ready = pollFor(fd, POLLOUT, &revents);
  if (ready == -1)
    return errno;
  if (ready == 0)
    return ETIMEDOUT;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == -1)
    return errno;
  return error;
}

Client connectTo(uint16_t port, int receiveBuffer) {
  Client client;
  client.fd = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  fuzz::check(client.fd.get() != -1, "socket", errno);
  // Before the connection is made, so that the window it offers is small.
  if (receiveBuffer > 0)
    setsockopt(client.fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  int error = connectLoopback(client.fd.get(), port);
  fuzz::check(error == 0, "connect", error);
  client.port = boundPort(client.fd.get());
  fuzz::check(client.port != 0, "getsockname");
  return client;
}

// Sends all of `bytes` unless the server has gone; reads what waits
// meanwhile, so that a client with many answers waiting cannot stall.
void sendTask(Client& client, std::string_view bytes) {
  if (client.shut || client.reset)
    return;
  while (!bytes.empty()) {
    short revents = 0;
    fuzz::check(pollFor(client.fd.get(), POLLIN | POLLOUT, &revents) == 1, "a client can go on");
    if ((revents & POLLIN) != 0) {
      char chunk[65536];
      ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0)
        client.received.append(chunk, static_cast<size_t>(got));
      if (got == 0)
        return;  // after CLOSE: the rest is thrown away anyway
    }
    if ((revents & POLLOUT) == 0)
      continue;
    ssize_t sent = send(client.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (sent < 0)
      return;
    client.sent += bytes.substr(0, static_cast<size_t>(sent));
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void readSome(Client& client) {
  char chunk[65536];
  ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (got > 0)
    client.received.append(chunk, static_cast<size_t>(got));
}

// Reads until the server ends the connection: true for an orderly end.
bool readToEnd(Client& client) {
  char chunk[65536];
  for (;;) {
    short revents = 0;
    if (pollFor(client.fd.get(), POLLIN, &revents) != 1) {
      fprintf(stderr, "fuzz: no end within %d ms, after %zu bytes\n", kEndWaitMs,
              client.received.size());
      return false;
    }
    ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      fprintf(stderr, "fuzz: %s after %zu bytes\n", strerror(errno), client.received.size());
    if (got <= 0)
      return got == 0;
    client.received.append(chunk, static_cast<size_t>(got));
  }
}

// The lengths of the tasks the log holds for each connection, by the port
// it came from.
std::map<uint16_t, std::vector<size_t>> tasksByPort(const std::string& log) {
  std::map<int, uint16_t> ports;
  std::map<uint16_t, std::vector<size_t>> tasks;
  for (std::string_view rest = log; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    fuzz::check(line.starts_with("quarnel-stub: "), "every log line is the stub's");
    line.remove_prefix(14);
    if (!line.starts_with('#'))
      continue;
    // "#N", then what happened: the task's own bytes come only after
    // " task '", so that they cannot pass for a line of another kind.
    size_t digits = line.find_first_not_of("0123456789", 1);
    fuzz::check(digits != std::string_view::npos && digits > 1, "a connection's number");
    int number = std::stoi(std::string(line.substr(1, digits - 1)));
    std::string_view what = line.substr(digits);
    std::string_view from = " connected from 127.0.0.1:";
    if (what.starts_with(from)) {
      ports[number] = static_cast<uint16_t>(std::stoi(std::string(what.substr(from.size()))));
      tasks[ports[number]];
    } else if (what.starts_with(" task '") && what.ends_with(" bytes)")) {
      size_t open = what.rfind(" (");
      tasks[ports.at(number)].push_back(std::stoul(std::string(what.substr(open + 2))));
    }
  }
  return tasks;
}

void checkClient(const Client& client, const std::vector<size_t>& lengths) {
  std::string expected;
  size_t at = 0;
  bool closed = false;
  for (size_t length : lengths) {
    fuzz::check(!closed, "no task after CLOSE");
    fuzz::check(length <= client.sent.size() - at, "the tasks are the bytes sent");
    Task task(std::string_view(client.sent).substr(at, length));
    closed = quarnel_stub::closesTheConnection(task);
    if (!closed)
      quarnel_stub::appendAnswer(task, expected);
    at += length;
  }
  fuzz::check(closed || at == client.sent.size(),
              "every byte sent is in a task, unless after CLOSE");
  fuzz::check(client.received == expected, "the answers to the tasks, in order, and nothing else");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  int before = openDescriptors();
  UniqueFd logFile(memfd_create("log", MFD_CLOEXEC));
  fuzz::check(logFile.get() != -1, "memfd_create", errno);
  int stopFds[2];
  fuzz::check(pipe2(stopFds, O_CLOEXEC) == 0, "pipe2", errno);
  UniqueFd stopWriter(stopFds[1]);
  uint16_t port = 0;
  std::vector<Client> clients;
  {
    quarnel_stub::Log log(logFile.get());
    std::vector<UniqueFd> listeners;
    listeners.push_back(listenOnLoopback(AF_INET, 0, SOMAXCONN, SOCK_NONBLOCK));
    port = boundPort(listeners.back().get());
    fuzz::check(port != 0, "a listener on 127.0.0.1");
    quarnel_stub::Server server(std::move(listeners), UniqueFd(stopFds[0]), log);
    std::thread serving([&server] { server.run(); });

    for (size_t step = 0; step < kMostSteps && !input.empty(); ++step) {
      uint8_t action = input.byte();
      if (clients.empty() || (action % 9 == 0 && clients.size() < kMostClients)) {
        clients.push_back(connectTo(port, (input.byte() & 1) != 0 ? 4096 : 0));
        continue;
      }
      Client& client = clients[input.upTo(clients.size() - 1)];
      switch (action % 9) {
        case 1:
        case 2:
          sendTask(client, input.take(1 + input.upTo(199)));
          break;
        case 3:
          sendTask(client, "CLOSE");
          break;
        case 4:
          sendTask(client, "BIG");
          break;
        case 5:
          // Long: more than one read can hold at once as a short task.
          sendTask(client, std::string(quarnel_stub::kShortTask + input.upTo(1000), 'L'));
          break;
        case 6:
          if (!client.shut && !client.reset && shutdown(client.fd.get(), SHUT_WR) == 0)
            client.shut = true;
          break;
        case 7:
          if ((input.byte() & 7) == 0 && !client.reset) {
            linger option{1, 0};
            setsockopt(client.fd.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
            client.fd.reset();
            client.reset = true;
          } else if (!client.reset) {
            readSome(client);
          }
          break;
        default:
          // A pause, so that what follows comes in a read of its own.
          usleep(200);
          break;
      }
    }
    for (Client& client : clients) {
      if (client.reset)
        continue;
      if (!client.shut)
        shutdown(client.fd.get(), SHUT_WR);
      fuzz::check(readToEnd(client), "the connection ends in order, after every answer");
    }
    signalfd_siginfo stop{};
    stop.ssi_signo = SIGTERM;
    fuzz::check(write(stopWriter.get(), &stop, sizeof stop) == sizeof stop, "the stop");
    serving.join();
  }
  off_t length = lseek(logFile.get(), 0, SEEK_END);
  std::string log(static_cast<size_t>(length), '\0');
  fuzz::check(pread(logFile.get(), log.data(), log.size(), 0) == length, "pread");
  fuzz::check(log.ends_with("quarnel-stub: stopping on Terminated\n"), "the stop is logged last");
  std::map<uint16_t, std::vector<size_t>> tasks = tasksByPort(log);
  for (const Client& client : clients)
    if (!client.reset)
      checkClient(client, tasks[client.port]);
  clients.clear();
  logFile.reset();
  stopWriter.reset();
  fuzz::check(openDescriptors() == before, "the server holds no descriptor after it stops");
  return 0;
}
