#include "Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace quarnel_stub {

namespace {

// Events taken from the set in one round at most. More ready descriptors
// wait for the next round: the set hands them out in turn.
constexpr int kEventsPerRound = 1024;

// How the log names a connection: "#" and its number.
std::string tag(const ClientConnection& client) {
  std::string text = "#";
  text += std::to_string(client.number);
  return text;
}

// "127.0.0.1:PORT" or "[::1]:PORT".
std::string peerName(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    std::string name = "[";
    name += host;
    name += "]:";
    name += std::to_string(ntohs(v6.sin6_port));
    return name;
  }
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

Server::Server(std::vector<UniqueFd> listeners, UniqueFd signals, Log& log)
    : listeners_(std::move(listeners)),
      signals_(std::move(signals)),
      log_(log),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  if (epoll_.get() == -1)
    log_.die("epoll_create1");
  watch(signals_.get(), EPOLLIN, EPOLL_CTL_ADD);
  for (const UniqueFd& listener : listeners_)
    watch(listener.get(), EPOLLIN, EPOLL_CTL_ADD);
}

bool Server::reading(const ClientConnection& client) const {
  return client.phase == Phase::kServing && !client.held && !(allHeld_ && !client.waiting.empty());
}

// Milliseconds until the next quiet time or accept pause runs out; -1 for
// none.
int Server::waitTimeout(Clock::time_point now) const {
  bool any = false;
  Clock::time_point next;
  auto consider = [&](Clock::time_point at) {
    if (!any || at < next)
      next = at;
    any = true;
  };
  for (int fd : quiet_)
    if (reading(*clients_[static_cast<size_t>(fd)]))
      consider(clients_[static_cast<size_t>(fd)]->lastByte + kQuietTime);
  for (int fd : lingering_)
    consider(clients_[static_cast<size_t>(fd)]->lingerEnd);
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

void Server::watch(int fd, uint32_t events, int operation) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  if (epoll_ctl(epoll_.get(), operation, fd, &event) == -1)
    log_.die("epoll_ctl");
}

// Brings the set's interest in `client` up to date: reading unless it is
// paused, writing while answers wait. Changing an interest takes no memory,
// so it cannot fail on a descriptor that is in the set.
void Server::watchClient(ClientConnection& client) {
  if (client.phase == Phase::kDone)
    return;
  uint32_t events = 0;
  if (reading(client) || client.phase == Phase::kLingering)
    events |= EPOLLIN;
  if (!client.waiting.empty())
    events |= EPOLLOUT;
  if (events != client.events) {
    watch(client.fd.get(), events, EPOLL_CTL_MOD);
    client.events = events;
  }
}

// While descriptors are short the listeners keep their place in the set
// but are watched for nothing, or they would be ready at once, again and
// again.
void Server::watchListeners(uint32_t events) {
  for (const UniqueFd& listener : listeners_)
    watch(listener.get(), events, EPOLL_CTL_MOD);
}

void Server::run() {
  std::vector<epoll_event> events(kEventsPerRound);
  std::vector<bool> listenerReady(listeners_.size());
  // A round's log lines go together, before the loop waits again.
  Log::Batch batch(log_);
  for (;;) {
    log_.flush();
    Clock::time_point now = Clock::now();
    if (acceptPaused_ && now >= acceptAgain_) {
      acceptPaused_ = false;
      watchListeners(EPOLLIN);
    }
    // epoll_wait(2) fails only for a wrong argument or a signal: it takes
    // no descriptor and no more memory, whatever the limits.
    int ready = epoll_wait(epoll_.get(), events.data(), kEventsPerRound, waitTimeout(now));
    if (ready == -1) {
      if (errno == EINTR)
        continue;
      log_.die("epoll_wait");
    }
    auto readyEvents = std::span(events).first(static_cast<size_t>(ready));
    for (const epoll_event& event : readyEvents) {
      if (event.data.fd != signals_.get())
        continue;
      signalfd_siginfo info;
      if (read(signals_.get(), &info, sizeof info) != sizeof info)
        log_.die("read signalfd");
      log_.line(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      return;
    }
    // Serve the clients that are ready; accepting comes last, since it
    // adds to them.
    std::fill(listenerReady.begin(), listenerReady.end(), false);
    for (const epoll_event& event : readyEvents) {
      int fd = event.data.fd;
      auto listener = std::find_if(listeners_.begin(), listeners_.end(),
                                   [fd](const UniqueFd& l) { return l.get() == fd; });
      if (listener != listeners_.end()) {
        listenerReady[static_cast<size_t>(listener - listeners_.begin())] = true;
        continue;
      }
      serve(*clients_[static_cast<size_t>(fd)], event.events);
      served_.push_back(fd);
    }
    finishQuietTasks(Clock::now());
    endOverdueLingering(Clock::now());
    // The tasks are logged before their answers go.
    log_.flush();
    sendAnswers();
    if (rewatchAll_) {
      rewatchAll_ = false;
      for (const std::unique_ptr<ClientConnection>& client : clients_)
        if (client)
          watchClient(*client);
    }
    // ... and why a connection closes before it does.
    log_.flush();
    for (int fd : gone_)
      clients_[static_cast<size_t>(fd)].reset();
    gone_.clear();
    if (!acceptPaused_)
      acceptClients(listenerReady);
  }
}

void Server::serve(ClientConnection& client, uint32_t ready) {
  if (client.phase == Phase::kLingering) {
    discardInput(client);
    return;
  }
  bool asked = (client.events & EPOLLIN) != 0;
  // recv(2) tells bytes from an end or an error.
  if (asked && (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
    if (!readTasks(client))
      return;
  } else if ((ready & (EPOLLHUP | EPOLLERR)) != 0 && client.waiting.empty()) {
    // Neither read nor written: nothing else would ever take the event.
    end(client, "connection failed");
    return;
  }
  if ((ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0)
    client.sendNow = true;
}

// Sends what the clients served this round have room for, and brings the
// set's interest in them up to date.
void Server::sendAnswers() {
  for (int fd : served_) {
    ClientConnection& client = *clients_[static_cast<size_t>(fd)];
    if (client.phase == Phase::kDone)
      continue;
    if (client.sendNow && !client.waiting.empty()) {
      client.sendNow = false;
      if (!flushAnswers(client))
        continue;
    }
    client.sendNow = false;
    watchClient(client);
  }
  served_.clear();
}

// Answers the long tasks of the clients that have been quiet long enough.
void Server::finishQuietTasks(Clock::time_point now) {
  // finishLongTask takes a client off quiet_, so the list is walked as a
  // copy.
  std::vector<int> quiet = quiet_;
  for (int fd : quiet) {
    ClientConnection& client = *clients_[static_cast<size_t>(fd)];
    if (!client.task.empty() && reading(client) && now - client.lastByte >= kQuietTime) {
      finishLongTask(client);
      served_.push_back(fd);
    }
  }
}

// Takes connections from the listeners that are ready, one from each in
// turn, so that a burst on one does not keep the other waiting.
void Server::acceptClients(const std::vector<bool>& ready) {
  std::vector<bool> more = ready;
  int taken = 0;
  size_t first = nextListener_;
  nextListener_ = (nextListener_ + 1) % listeners_.size();
  while (taken < kAcceptPerRound && !acceptPaused_ &&
         std::find(more.begin(), more.end(), true) != more.end()) {
    for (size_t i = 0; i < listeners_.size() && taken < kAcceptPerRound && !acceptPaused_; ++i) {
      size_t which = (first + i) % listeners_.size();
      if (!more[which])
        continue;
      ++taken;
      if (!acceptClient(listeners_[which].get()))
        more[which] = false;
    }
  }
}

bool Server::acceptClient(int listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  int fd = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd == -1) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // accept4(2) takes a descriptor before it looks for a connection, so
      // the last one in use fails it also when nobody waits: then there is
      // no shortage (yet), and the next connection will tell.
      int shortage = errno;
      if (!connectionWaits(listener))
        return false;
      // The client stays queued; try again after a pause. One line for
      // the whole shortage, however long it lasts.
      static_assert(kAcceptPause == std::chrono::milliseconds(100),
                    "the line names the pause, as quarnel-stub(1) shows it");
      if (!shortage_)
        log_.line(std::string("accepting paused: ") + strerror(shortage) +
                  "; serving the connected clients and trying again every 100 ms");
      shortage_ = true;
      acceptPaused_ = true;
      acceptAgain_ = Clock::now() + kAcceptPause;
      watchListeners(0);
      return false;
    }
    // The client may have gone before we took it; the listener still works.
    if (errno == ECONNABORTED || errno == EINTR)
      return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      log_.line(std::string("accept failed: ") + strerror(errno));
    return false;
  }
  auto client = std::make_unique<ClientConnection>();
  client->fd = UniqueFd(fd);
  // Adding to the set takes memory, and the system's bound on watched
  // descriptors (max_user_watches) may be reached: the connection is
  // refused, as one would be without a descriptor, and nothing else is
  // lost.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == -1) {
    log_.line(std::string("epoll_ctl failed: ") + strerror(errno) + "; connection refused");
    return false;
  }
  client->events = EPOLLIN;
  if (shortage_)
    log_.line("accepting again");
  shortage_ = false;
  client->number = ++connections_;
  log_.line(tag(*client) + " connected from " + peerName(address));
  auto slot = static_cast<size_t>(fd);
  if (clients_.size() <= slot)
    clients_.resize(slot + 1);
  clients_[slot] = std::move(client);
  return true;
}

// Whether a connection waits in the listener's backlog. When that cannot
// be told, one is taken to wait: a pause costs a new client 100 ms at
// most, and never the connected ones.
bool Server::connectionWaits(int listener) {
  pollfd entry{listener, POLLIN, 0};
  int ready = poll(&entry, 1, 0);
  return ready != 0 && (ready == -1 || (entry.revents & POLLIN) != 0);
}

bool Server::readTasks(ClientConnection& client) {
  char chunk[kReadPerRound];
  ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, 0);
  if (got > 0) {
    auto count = static_cast<size_t>(got);
    if (client.task.empty() && count < kShortTask)
      return takeTask(client, Task(std::string_view(chunk, count)));
    // Answered once the client goes quiet: only a task that waits for
    // that needs to know when.
    if (client.task.empty())
      quiet_.push_back(client.fd.get());
    client.task.add(chunk, count);
    client.lastByte = Clock::now();
    return true;
  }
  if (got == 0) {
    // The client has said all it will: answer what it sent, deliver every
    // answer, then close. A long task is no CLOSE, which is one short read.
    client.phase = Phase::kInputEnded;
    if (!client.task.empty() && !finishLongTask(client))
      return false;
    if (client.waiting.empty()) {
      end(client, "disconnected");
      return false;
    }
    return true;
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
    return true;
  end(client, "connection failed");
  return false;
}

void Server::unlistQuiet(int fd) {
  std::erase(quiet_, fd);
}

// Takes the long task that has arrived: it is whole now.
bool Server::finishLongTask(ClientConnection& client) {
  unlistQuiet(client.fd.get());
  Task task = client.task;
  client.task = Task();
  return takeTask(client, task);
}

// Logs a whole task, and queues its answer or closes as it asks.
bool Server::takeTask(ClientConnection& client, const Task& task) {
  // The line every exchange makes: of parts, each short enough to need no
  // memory of its own.
  std::string who = tag(client);
  std::string head = printable(task.head(), task.length() > task.head().size());
  std::string length = std::to_string(task.length());
  log_.line({who, " task '", head, "' (", length, " bytes)"});
  if (closesTheConnection(task)) {
    log_.line(who + " closing the connection, as asked");
    client.phase = Phase::kClosing;
    if (client.waiting.empty()) {
      startLingering(client);
      return false;
    }
    return true;
  }
  // Answers that already wait mean a full socket: they go when the set
  // says it has room, and making their bytes now would be in vain.
  if (client.waiting.empty())
    client.sendNow = true;
  client.waiting.push_back(task);
  ++waitingInAll_;
  if (!client.held && client.waiting.size() >= kMaxWaitingPerClient) {
    client.held = true;
    log_.line(who + " has " + std::to_string(client.waiting.size()) +
              " answers waiting unread: not reading from it until it has taken half of them");
  }
  if (!allHeld_ && waitingInAll_ >= kMaxWaitingInAll) {
    allHeld_ = true;
    rewatchAll_ = true;
    log_.line(std::to_string(waitingInAll_) +
              " answers waiting unread in all: reading only from clients that have taken "
              "theirs, until half of them are taken");
  }
  return true;
}

bool Server::flushAnswers(ClientConnection& client) {
  while (!client.waiting.empty()) {
    // The bytes of the first answers, from where the last send stopped.
    outgoing_.clear();
    sizes_.clear();
    for (const Task& task : client.waiting) {
      size_t before = outgoing_.size();
      appendAnswer(task, outgoing_);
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
      end(client, "connection failed");
      return false;
    }
    answersTaken(client, client.firstSent + static_cast<size_t>(sent));
    if (static_cast<size_t>(sent) < unsent.size())
      return true;  // the socket is full: the rest when the client reads
  }
  if (client.phase == Phase::kClosing) {
    startLingering(client);
    return false;
  }
  if (client.phase == Phase::kInputEnded) {
    end(client, "disconnected");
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
  popAnswers(client, done);
  if (client.held && client.waiting.size() <= kMaxWaitingPerClient / 2) {
    client.held = false;
    log_.line(tag(client) + " reading again");
  }
}

// Takes the first `answers` waiting answers of `client` off the queue.
void Server::popAnswers(ClientConnection& client, size_t answers) {
  client.waiting.erase(client.waiting.begin(),
                       client.waiting.begin() + static_cast<std::ptrdiff_t>(answers));
  waitingInAll_ -= answers;
  if (allHeld_ && waitingInAll_ <= kMaxWaitingInAll / 2) {
    allHeld_ = false;
    rewatchAll_ = true;
    log_.line("reading from every client again");
  }
}

// Every answer after CLOSE has been sent: the stub's side is shut, so the
// client reads them all and then the end, and what the client still sends
// is read and thrown away until it closes (or kLingerTime runs out), so
// that the close sends no reset. From here on the log calls it closed.
void Server::startLingering(ClientConnection& client) {
  log_.line({tag(client), " closed"});
  if (shutdown(client.fd.get(), SHUT_WR) == -1) {
    end(client);  // the client has gone already: nothing to wait for
    return;
  }
  client.phase = Phase::kLingering;
  client.lingerEnd = Clock::now() + kLingerTime;
  lingering_.push_back(client.fd.get());
  watchClient(client);
}

// A lingering client's bytes, thrown away; its end, or a failure, ends the
// connection.
void Server::discardInput(ClientConnection& client) {
  char chunk[kReadPerRound];
  ssize_t got = recv(client.fd.get(), chunk, sizeof chunk, 0);
  if (got > 0 || (got == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
    return;
  end(client);
}

// Ends the lingering connections whose time is up.
void Server::endOverdueLingering(Clock::time_point now) {
  // end() takes a client off lingering_, so the list is walked as a copy.
  std::vector<int> lingering = lingering_;
  for (int fd : lingering) {
    ClientConnection& client = *clients_[static_cast<size_t>(fd)];
    if (now >= client.lingerEnd)
      end(client);
  }
}

// The one way a connection ends: `why`, when given, is logged; its answers
// are forgotten; and it is closed, which also takes it out of the set, when
// it is freed at the end of the round, once the line is written.
void Server::end(ClientConnection& client, const char* why) {
  if (why != nullptr)
    log_.line({tag(client), " ", why});
  popAnswers(client, client.waiting.size());
  client.firstSent = 0;
  if (!client.task.empty())
    unlistQuiet(client.fd.get());
  client.task = Task();
  if (client.phase == Phase::kLingering)
    std::erase(lingering_, client.fd.get());
  client.phase = Phase::kDone;
  gone_.push_back(client.fd.get());
}

}  // namespace quarnel_stub
