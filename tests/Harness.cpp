/*
 * Runs a client program as a child process, plays the TCP peer it talks to, and gathers what both
 * sides saw, so that tests can script a session and compare the result. A child gets pipes in
 * Process, a pseudo-terminal in TerminalClient, a window in Tmux, or a plain fork in ForkedChild.
 * Process and TerminalClient start a collector thread that appends output to strings under a mutex
 * and signals a condition variable, on which the waiting calls sleep. Their finish() reaps the
 * child, sets pid_ to -1 so that the destructor leaves it alone, and returns an Outcome. Timeouts
 * come back as return values, while failed system calls mostly throw. runSession() joins a
 * Listener, a Client and a list of steps into one exchange.
 */
#include "Harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace harness {
namespace {

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Port 0 lets the kernel pick a free port, which getsockname() then reads back into *port. The
// socket is bound but not yet listening; Listener adds that step itself.
UniqueFd boundSocket(uint16_t* port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1)
    fail("socket");
  sockaddr_in address = loopback(0);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == -1)
    fail("bind");
  socklen_t length = sizeof address;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == -1)
    fail("getsockname");
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits until `fd` is ready for `events`; false on timeout.
bool waitFor(int fd, short events, const Deadline& deadline) {
  // The time left is worked out anew on each turn, so signals cannot stretch the wait. A positive
  // result may also mean a hang-up or an error, so true promises only that the next call has
  // something to report, not that there is data.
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

// Waits for `pid` to exit, killing it when `limit` runs out; the outcome's
// status, signal and whether it timed out.
Outcome awaitExit(pid_t pid, milliseconds limit) {
  // Looks at the child without blocking, once a millisecond. The child is checked before the
  // deadline, so even with a limit of 0 one that has already ended reports its own status instead
  // of being killed.
  Outcome outcome;
  Deadline deadline(limit);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done == -1 && errno != EINTR)
      fail("waitpid");
    if (deadline.passed()) {
      outcome.timedOut = true;
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so a wait without a limit is acceptable here. It is needed to
      // reap the child and to fill in `status`, which the lines below decode.
      if (waitpid(pid, &status, 0) == -1)
        fail("waitpid");
      break;
    }
    usleep(1000);
  }
  if (WIFEXITED(status))
    outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    outcome.signal = WTERMSIG(status);
  return outcome;
}

// Reads each of `fds` into its text in `texts`, under `mutex`, telling
// `changed` of every piece, until every one of them has ended. With `stop`,
// it also ends once `*stop` is set (under `mutex`) and nothing more is
// waiting; it then looks at `stop` every 20 ms.
void collectStreams(std::array<int, 2> fds, std::array<std::string*, 2> texts, std::mutex& mutex,
                    std::condition_variable& changed, const bool* stop) {
  // poll() skips entries whose fd is negative. A stream that has ended is therefore set to -1 in
  // place, and the indexes of `streams` and `texts` keep matching.
  pollfd streams[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    bool stopping = false;
    if (stop != nullptr) {
      // The flag is copied under the lock and the lock is dropped before poll(), so that whoever
      // sets it, or reads the texts, is not held up while this thread sleeps.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = *stop;
    }
    // Once told to stop, take what is still there and no more.
    int ready = poll(streams, 2, stop == nullptr ? -1 : stopping ? 0 : 20);
    // Only a poll that began after the flag was seen may end the loop, so output already waiting
    // when the stop was asked for is still collected.
    if (ready == 0 && stopping)
      return;
    if (ready == -1) {
      if (errno == EINTR)
        continue;
      return;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (streams[i].fd == -1 || streams[i].revents == 0)
        continue;
      // A hang-up alone also leads here: read() first hands over what is left in the pipe and
      // returns 0 only after that, so the tail of the output is kept.
      ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      std::lock_guard<std::mutex> lock(mutex);
      if (got <= 0) {
        streams[i].fd = -1;
        --open;
      } else {
        texts[i]->append(chunk, static_cast<size_t>(got));
      }
      changed.notify_all();
    }
  }
}

}  // namespace

std::vector<std::string> terminalEnvironment(const std::vector<std::string>& environment) {
  // The test's own, without what names a locale; then the defaults; then
  // the caller's, each replacing one of the same name, or removing it.
  std::vector<std::string> settings = {"TERM=xterm", "LC_CTYPE=C.UTF-8"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  // Without a '=' find() gives npos and substr() keeps the whole string, so a bare "TERM" names
  // the variable TERM.
  auto nameOf = [](const std::string& setting) { return setting.substr(0, setting.find('=')); };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string setting = *entry;
    // LC_ALL would override the LC_CTYPE default set above. Only the inherited entries are
    // filtered here; a caller can still pass either name and have it added below.
    if (nameOf(setting) != "LC_ALL" && nameOf(setting) != "LANG")
      env.push_back(setting);
  }
  for (const std::string& mine : settings) {
    // Settings are applied in order and later ones win: with "TERM=dumb" from the caller,
    // "TERM=xterm" is added first, then erased and replaced. A bare "TERM" erases the entry and
    // adds nothing.
    std::erase_if(env, [&](const std::string& setting) { return nameOf(setting) == nameOf(mine); });
    if (mine.find('=') != std::string::npos)
      env.push_back(mine);
  }
  return env;
}

std::vector<std::string> clientCommand(const std::vector<std::string>& args,
                                       const std::vector<std::string>& wrapper) {
  // The order is the caller's wrapper, the checker from the environment, the client, then its
  // arguments, so each program starts the one after it. The checker's text is split at blanks with
  // no regard to quotes: "valgrind -q" becomes two words.
  std::vector<std::string> command = wrapper;
  if (const char* checker = getenv("MOCK_MARKET_WRAPPER")) {
    std::istringstream words(checker);
    std::string word;
    while (words >> word)
      command.push_back(word);
  }
  command.push_back(clientPath());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string clientPath() {
  // The environment takes precedence over the path fixed at build time.
  if (const char* path = getenv("MOCK_MARKET_CLIENT"))
    return path;
  return MOCK_MARKET_BINARY;
}

std::string stubPath() {
  return QUARNEL_STUB_BINARY;
}

int Deadline::remainingMs() const {
  // The cast drops fractions, so less than a millisecond left counts as 0. The result must not be
  // negative, since poll() would take that as a wait without end.
  auto left = std::chrono::duration_cast<milliseconds>(at_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// ------------------------------------------------------------ Connection

bool Connection::readExactly(size_t count, milliseconds limit) {
  // Asks for no more than `count` bytes, so what belongs to a later task stays in the socket for
  // the next call. Bytes that came before a timeout or an early end are kept in received_, and a
  // count of 0 succeeds without touching the socket.
  Deadline deadline(limit);
  char chunk[65536];
  while (count > 0) {
    if (!waitFor(fd_.get(), POLLIN, deadline))
      return false;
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
  // Every piece that arrives starts the quiet period afresh, while the overall limit keeps
  // running.
  Deadline deadline(limit);
  char chunk[65536];
  for (;;) {
    if (deadline.passed())
      return false;
    // The quiet wait is capped by the overall limit: with a quiet period of 50 ms and 30 ms left,
    // it lasts 30 ms. Silence is a success only if the overall limit has not passed as well.
    Deadline quietEnds(std::min(quiet, milliseconds(deadline.remainingMs())));
    if (!waitFor(fd_.get(), POLLIN, quietEnds))
      return !deadline.passed();
    ssize_t got = recv(fd_.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR)
      continue;
    // An orderly end of the stream is as good as silence, since nothing more can come; an error is
    // not.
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

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error, which is thrown, instead of a SIGPIPE that could end the
    // test runner.
    ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent < 0)
      fail("send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

size_t Connection::sendSome(std::string_view bytes, milliseconds limit) {
  // Makes a single attempt and returns how many bytes were taken, 0 if there was no room in time.
  // The caller has to go on from that offset itself.
  Deadline deadline(limit);
  if (!waitFor(fd_.get(), POLLOUT, deadline))
    return 0;
  // Being writable means only that there is some room. MSG_DONTWAIT makes the call take what fits,
  // where a blocking send would wait until all of it had gone.
  ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && (errno == EINTR || errno == EAGAIN))
    return 0;
  if (sent < 0)
    fail("send");
  return static_cast<size_t>(sent);
}

void Connection::shutdownWrite() {
  // Closes one direction only: the other side reads an end of stream, while this side can still
  // receive.
  if (shutdown(fd_.get(), SHUT_WR) == -1)
    fail("shutdown");
}

void Connection::reset() {
  linger option{1, 0};  // close with RST instead of FIN
  // The option must be set before the descriptor is closed, because it decides how that close
  // behaves.
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &option, sizeof option) == -1)
    fail("setsockopt");
  fd_.reset();
}

// -------------------------------------------------------------- Listener

Listener::Listener(const char* address, uint16_t port) {
  if (strchr(address, ':') == nullptr && port == 0 && strcmp(address, "127.0.0.1") == 0) {
    fd_ = boundSocket(&port_);
  } else {
    sockaddr_storage storage{};
    // Both pointers view the same storage, and the family is filled in once the text has parsed as
    // that kind of address. `length` is first the size given to bind() and then the room
    // getsockname() may use.
    socklen_t length = 0;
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
    if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) == -1)
      fail("getsockname");
    // Read back from the socket, so that a port given as 0 is replaced by the one the kernel
    // chose.
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  // From here on the kernel completes connections by itself, so a client can connect before
  // accept() is called.
  if (listen(fd_.get(), 8) == -1)
    fail("listen");
}

Connection Listener::accept(milliseconds limit) {
  Deadline deadline(limit);
  // Running out of time is not an exception: the caller gets an empty Connection and has to check
  // valid() before using it.
  if (!waitFor(fd_.get(), POLLIN, deadline))
    return {};
  UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (fd.get() == -1)
    fail("accept");
  return Connection(std::move(fd));
}

namespace {

// A socket and the address of `host`:`port`; -1 in the result's fd on a
// refused connection.
UniqueFd tryConnect(uint16_t port, const char* host, int receiveBuffer) {
  // Tells a refusal, which tests ask about, from every other failure, which throws. A
  // `receiveBuffer` of 0 leaves the system's default size.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() == -1)
    fail("socket");
  if (receiveBuffer != 0 &&
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) == -1)
    fail("setsockopt");
  // Each send leaves at once, as its own segment: a test that sends tasks
  // one after another means them as separate tasks.
  int on = 1;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == -1)
    fail("setsockopt");
  // loopback() supplies the family and the port; its address is then overwritten with `host`.
  sockaddr_in address = loopback(port);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1)
    throw std::runtime_error(std::string("not an IPv4 address: ") + host);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == -1) {
    if (errno == ECONNREFUSED)
      return {};
    fail("connect");
  }
  return fd;
}

}  // namespace

Connection connectTo(uint16_t port, const char* host, int receiveBuffer) {
  UniqueFd fd = tryConnect(port, host, receiveBuffer);
  // errno is set again because the socket was given up on the way out of tryConnect(), which may
  // have changed it.
  if (fd.get() == -1) {
    errno = ECONNREFUSED;
    fail("connect");
  }
  return Connection(std::move(fd));
}

bool connectionRefused(uint16_t port, const char* host) {
  return tryConnect(port, host, 0).get() == -1;
}

RefusingPort::RefusingPort() {
  // Bound but never listened on: the port stays taken, so nothing else can be given it, and the
  // kernel refuses whoever connects.
  fd_ = boundSocket(&port_);
}

// --------------------------------------------------------------- Process

Client::Client(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
               const Streams& streams)
    : Process(clientCommand(args, wrapper), streams) {}

// Makes the three pipes, places their ends in the child, starts it, and only then starts the
// collector, which needs out_ and err_ to be set. All pipe ends are close-on-exec, so the child
// keeps only the copies dup2() makes. If it inherited the write end of its own input, it would
// never see that input end.
Process::Process(std::vector<std::string> command, const Streams& streams)
    : outputHeld_(streams.holdOutput) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
    fail("pipe2");
  // These locals own the child's ends and give them up when the constructor returns. A write end
  // kept open here would stop the collector from ever seeing the end of the output.
  UniqueFd childIn(in[0]), childOut(out[1]), childErr(err[1]);
  in_.reset(in[1]);
  out_.reset(out[0]);
  err_.reset(err[0]);
  // The child's ends only: the harness's own ends stay blocking.
  if (streams.nonBlockingInput && fcntl(childIn.get(), F_SETFL, O_NONBLOCK) == -1)
    fail("fcntl");
  if (streams.nonBlockingOutput && fcntl(childOut.get(), F_SETFL, O_NONBLOCK) == -1)
    fail("fcntl");

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  // The pointers lead into the strings of `command`, a parameter held by value, which must stay
  // unchanged until the child has been spawned.
  for (std::string& word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0)
    fail("posix_spawn_file_actions_init");
  // Closing wins over a descriptor given by the test, and that wins over the pipe: place(1, -1, 5,
  // false) makes descriptor 5 the child's standard output. dup2() leaves the copy without
  // close-on-exec, so it survives the exec.
  auto place = [&](int fd, int given, int pipeEnd, bool closed) {
    if (closed)
      posix_spawn_file_actions_addclose(&actions, fd);
    else
      posix_spawn_file_actions_adddup2(&actions, given != -1 ? given : pipeEnd, fd);
  };
  place(0, streams.inputFd, childIn.get(), streams.closeInput);
  place(1, streams.outputFd, childOut.get(), streams.closeOutput);
  place(2, streams.errorFd, childErr.get(), streams.closeError);
  // The test runner ignores SIGPIPE; the client must start with the
  // default action, as it would from a shell, unless the test says not.
  posix_spawnattr_t attributes;
  sigset_t defaults;
  if (posix_spawnattr_init(&attributes) != 0)
    fail("posix_spawnattr_init");
  // With ignoreSigpipe the set stays empty and the child inherits the runner's setting, as an
  // ignored signal stays ignored across exec.
  sigemptyset(&defaults);
  if (!streams.ignoreSigpipe)
    sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  int status = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp() returns its error instead of setting errno, so it is stored there for fail() to
  // read.
  if (status != 0) {
    errno = status;
    fail("posix_spawnp");
  }
  collector_ = std::thread([this] { collect(); });
}

// A child still running is given no time and killed. Both threads must be joined or detached by
// the end, since destroying a joinable std::thread terminates the program.
Process::~Process() {
  if (pid_ != -1)
    finish(milliseconds(0));
  joinFeeder();
  if (collector_.joinable())
    collector_.join();
}

void Process::feed(std::string input, bool thenClose, size_t chunk, milliseconds delay) {
  // Waits for the previous feed to end, so pieces from two calls cannot mix and feeder_ is free to
  // be assigned.
  joinFeeder();
  // Writing happens on its own thread because a full pipe blocks until the client reads. The
  // lambda owns the input, and `rest` is only a view of it.
  feeder_ = std::thread([this, input = std::move(input), thenClose, chunk, delay] {
    std::this_thread::sleep_for(delay);
    std::string_view rest = input;
    while (!rest.empty()) {
      // A chunk of 0 offers everything at once. With a chunk of 4, ten bytes are offered as 4, 4
      // and 2.
      size_t piece = chunk == 0 ? rest.size() : std::min(chunk, rest.size());
      ssize_t written = write(in_.get(), rest.data(), piece);
      if (written < 0 && errno == EINTR)
        continue;
      if (written < 0)
        break;  // the client is gone; what it read is what counts
      rest.remove_prefix(static_cast<size_t>(written));
    }
    if (thenClose)
      in_.reset();
  });
}

void Process::joinFeeder() {
  if (feeder_.joinable())
    feeder_.join();
}

void Process::releaseOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  outputHeld_ = false;
  changed_.notify_all();
}

void Process::collect() {
  {
    // The lock must be gone before collectStreams() runs, as that takes the same mutex. While the
    // output is held nobody empties the pipes, so a client that writes more than they can hold
    // blocks.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !outputHeld_; });
  }
  collectStreams({out_.get(), err_.get()}, {&outText_, &errText_}, mutex_, changed_, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // Set only after both streams have ended, so whoever sees it knows that the texts are complete.
  finished_ = true;
  changed_.notify_all();
}

bool Process::waitForOutput(std::string_view text, milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The end of the output also wakes the wait, so a client that dies early does not cost the full
  // limit. The text is then searched for again, since waking does not show that it came.
  return changed_.wait_for(lock, limit, [&] {
    return outText_.find(text) != std::string::npos || finished_;
  }) && outText_.find(text) != std::string::npos;
}

bool Process::outputEndsWith(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string_view(outText_).ends_with(text);
}

std::string Process::outputSoFar() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outText_;
}

Outcome Process::finish(milliseconds limit) {
  // The child is reaped before held output is released. A test that holds the output of a client
  // writing more than the pipes take must call releaseOutput() first, or this wait runs to its
  // limit.
  Outcome outcome = awaitExit(pid_, limit);
  pid_ = -1;

  // Our ends of the pipes see the end once the child and anything it
  // started are gone; a grandchild that keeps them open is not waited for.
  releaseOutput();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kShortWait, [&] { return finished_; });
  }
  // The feeder uses in_, so it has to be done before in_ is closed. With the child gone, a write
  // it was blocked in fails and ends its loop.
  joinFeeder();
  in_.reset();
  if (collector_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool done = finished_;
    lock.unlock();
    if (done)
      collector_.join();
    else
      collector_.detach();  // unreachable unless a grandchild holds a pipe
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied, not moved, so that outputSoFar() still answers afterwards.
  outcome.out = outText_;
  outcome.err = errText_;
  return outcome;
}

// ----------------------------------------------------------- ForkedChild

ForkedChild::ForkedChild(const std::function<int()>& body) {
  // Runs `body` in a copy of the test process, with its output and errors on pipes. Its return
  // value becomes the exit status, of which only the low eight bits survive: 256 would read as 0.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
    fail("pipe2");
  out_.reset(out[0]);
  err_.reset(err[0]);
  UniqueFd childOut(out[1]), childErr(err[1]);
  // Only the parent ever returns from this constructor; the child leaves through _exit() on each
  // path.
  pid_ = fork();
  if (pid_ == -1)
    fail("fork");
  if (pid_ == 0) {
    if (dup2(childOut.get(), 1) == -1 || dup2(childErr.get(), 2) == -1)
      _exit(126);
    // _exit: the test's own exit handlers and buffers are the parent's.
    _exit(body());
  }
}

ForkedChild::~ForkedChild() {
  if (pid_ != -1)
    finish(milliseconds(0));
}

Outcome ForkedChild::finish(milliseconds limit) {
  // There is no collector thread here, so the pipes are emptied in this call, before the wait: a
  // child blocked on a full pipe would never exit. Both are polled together, so it does not matter
  // which one fills first. Reading and waiting share one limit.
  Deadline deadline(limit);
  std::string texts[2];
  pollfd streams[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  char chunk[65536];
  for (int open = 2; open > 0 && !deadline.passed();) {
    int ready = poll(streams, 2, deadline.remainingMs());
    if (ready == -1 && errno != EINTR)
      fail("poll");
    // An interrupted poll leaves `ready` at -1 and `revents` without meaning, so the streams are
    // not looked at on that turn.
    for (int i = 0; ready > 0 && i < 2; ++i) {
      if (streams[i].fd == -1 || streams[i].revents == 0)
        continue;
      ssize_t got = read(streams[i].fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        streams[i].fd = -1;
        --open;
      } else {
        texts[i].append(chunk, static_cast<size_t>(got));
      }
    }
  }
  Outcome outcome = awaitExit(pid_, milliseconds(deadline.remainingMs()));
  pid_ = -1;
  outcome.out = std::move(texts[0]);
  outcome.err = std::move(texts[1]);
  return outcome;
}

// ------------------------------------------------------------------ /proc

long currentSyscall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

namespace {

// The fields of /proc/PID/stat after the command's name, which may itself
// hold blanks and parentheses; the first is the state, field 3.
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The last parenthesis is the one that closes the name: in "42 (a) b) S 1" the fields begin at
  // "S". Field n of the whole line is thus at index n - 3.
  size_t paren = text.rfind(')');
  std::vector<std::string> fields;
  // The text is empty when the process no longer exists, and the callers have to cope with an
  // empty list.
  if (paren == std::string::npos)
    return fields;
  std::istringstream words(text.substr(paren + 1));
  for (std::string word; words >> word;)
    fields.push_back(word);
  return fields;
}

}  // namespace

char processState(pid_t pid) {
  std::vector<std::string> fields = statFields(pid);
  return fields.empty() ? '?' : fields[0][0];
}

long cpuTicks(pid_t pid) {
  // utime and stime are fields 14 and 15 of the whole line.
  std::vector<std::string> fields = statFields(pid);
  // By the n - 3 rule, fields 14 and 15 are at indexes 11 and 12, so thirteen entries are needed.
  // A process that is gone gives 0, just like one that has used no time yet.
  if (fields.size() < 13)
    return 0;
  return std::stol(fields[11]) + std::stol(fields[12]);
}

long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // From "VmRSS:   1234 kB" stol() gets the part after the colon, skips the blanks and stops
  // before the unit, giving 1234. Without such a line the result is 0.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:"))
      return std::stol(line.substr(6));
  return 0;
}

bool waitUntil(const std::function<bool()>& condition, milliseconds limit) {
  Deadline deadline(limit);
  // The condition is tested before the deadline, so it gets at least one try even with a limit of
  // 0, and one more after the last sleep.
  while (!condition()) {
    if (deadline.passed())
      return false;
    usleep(1000);
  }
  return true;
}

TemporaryDirectory::TemporaryDirectory() {
  // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char name[] = "/tmp/mock-market-test.XXXXXX";
  if (mkdtemp(name) == nullptr)
    fail("mkdtemp");
  path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the program. A failed removal is reported as a test failure instead.
  std::filesystem::remove_all(path_, error);
  if (error)
    ADD_FAILURE() << "could not remove " << path_ << ": " << error.message();
}

// -------------------------------------------------------- TerminalClient

size_t occurrences(std::string_view haystack, std::string_view text) {
  // Matches do not overlap: "aa" is found twice in "aaaa", not three times. The text must not be
  // empty, as the search would then never move on.
  size_t count = 0;
  for (size_t at = haystack.find(text); at != std::string_view::npos;
       at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

TerminalClient::TerminalClient(const std::vector<std::string>& args,
                               const std::vector<std::string>& environment,
                               const std::vector<std::string>& wrapper) {
  // Gives the child a terminal of fixed size for input and output and a pipe for its errors, so
  // that screen text and error text stay apart.
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  if (openpty(&master, &slave, nullptr, nullptr, &size) == -1)
    fail("openpty");
  master_.reset(master);
  slave_.reset(slave);
  // openpty() has no flag for this, so both ends are marked close-on-exec afterwards; programs
  // started later do not inherit the terminal by accident.
  if (fcntl(master, F_SETFD, FD_CLOEXEC) == -1 || fcntl(slave, F_SETFD, FD_CLOEXEC) == -1)
    fail("fcntl");
  int err[2];
  if (pipe2(err, O_CLOEXEC) == -1)
    fail("pipe2");
  err_.reset(err[0]);
  UniqueFd childErr(err[1]);

  // Everything the child needs is made before fork(): after it, only
  // async-signal-safe calls, as in any threaded program.
  std::vector<std::string> command = clientCommand(args, wrapper);
  std::vector<std::string> env = terminalEnvironment(environment);
  // These arrays point into `command` and `env`, which must not be changed before the exec.
  std::vector<char*> argv, envp;
  for (std::string& word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& setting : env)
    envp.push_back(setting.data());
  envp.push_back(nullptr);
  std::string path = command.front();

  pid_ = fork();
  if (pid_ == -1)
    fail("fork");
  if (pid_ == 0) {
    // A session of its own with the terminal as its controlling terminal,
    // and SIGPIPE at its default, as a shell would start it.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    // The order matters: only the leader of a session can take a controlling terminal, so setsid()
    // comes before TIOCSCTTY. An exit status of 126 means that this setup failed, 127 that the
    // program could not be run.
    if (sigaction(SIGPIPE, &defaults, nullptr) == -1 || setsid() == -1 ||
        ioctl(slave, TIOCSCTTY, 0) == -1 || dup2(slave, 0) == -1 || dup2(slave, 1) == -1 ||
        dup2(childErr.get(), 2) == -1)
      _exit(126);
    execvpe(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The child has its own copy by now. Kept here, this write end would stop the error pipe from
  // ever ending.
  childErr.reset();
  collector_ = std::thread([this] { collect(); });
}

TerminalClient::~TerminalClient() {
  if (pid_ != -1)
    finish(milliseconds(0));
  if (collector_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    collector_.join();
  }
}

void TerminalClient::type(std::string_view keys) {
  while (!keys.empty()) {
    // Bytes written to the master reach the client as typed keys, so the terminal's modes apply to
    // them: in its usual modes it turns Ctrl-C into a signal and does not pass it on as a byte.
    ssize_t written = write(master_.get(), keys.data(), keys.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      fail("write to the terminal");
    keys.remove_prefix(static_cast<size_t>(written));
  }
}

void TerminalClient::collect() {
  // The harness holds the terminal's other side open too (to read its
  // modes), so the master never sees an end: read until told to stop.
  collectStreams({master_.get(), err_.get()}, {&shown_, &errText_}, mutex_, changed_, &stop_);
}

bool TerminalClient::waitForScreen(std::string_view text, size_t count, milliseconds limit) {
  // Counts in everything shown since the start, escape sequences included, not in what is visible
  // now. To wait for the second prompt, ask for a count of 2.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return occurrences(shown_, text) >= count; });
}

std::string TerminalClient::screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

termios TerminalClient::modes() const {
  // The modes belong to the terminal and not to a descriptor, so what the client sets on its own
  // copy can be read through this one.
  termios modes{};
  if (tcgetattr(slave_.get(), &modes) == -1)
    fail("tcgetattr");
  return modes;
}

bool TerminalClient::waitForEditing(milliseconds limit) const {
  // ICANON goes off when the client takes over line editing from the terminal. Until then the
  // terminal gathers and edits whole lines itself.
  return waitUntil([this] { return (modes().c_lflag & ICANON) == 0; }, limit);
}

Outcome TerminalClient::finish(milliseconds limit) {
  Outcome outcome = awaitExit(pid_, limit);
  pid_ = -1;
  // What the client wrote last is in the terminal by now.
  {
    // The stop is asked for only once the child is reaped, so the collector's last round picks up
    // its final output. After the join no other thread touches the texts, which is why they are
    // read without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  if (collector_.joinable())
    collector_.join();
  outcome.out = shown_;
  outcome.err = errText_;
  return outcome;
}

// ------------------------------------------------------------------ tmux

Tmux::Tmux(const std::vector<std::string>& command, const std::vector<std::string>& environment,
           int columns, int rows)
    : socket_(directory_.path() + "/socket") {
  // A socket and a configuration file of its own keep this server apart from one the user may be
  // running and from the user's settings.
  std::string config = directory_.path() + "/tmux.conf";
  {
    // No status row, and the window stays when the command ends, so that
    // its last screen and its exit status can still be read.
    std::ofstream file(config);
    // The inner block closes the file, so its contents are written out before tmux reads it.
    file << "set -g status off\nset -g remain-on-exit on\n";
  }
  // The server, and the window's command, take the environment of this
  // first call.
  std::vector<std::string> start = {"env", "-i"};
  for (const std::string& setting : terminalEnvironment(environment))
    start.push_back(setting);
  // The command's status is written after it by a shell: tmux's own
  // record of a dead pane's status was found missing at times when the
  // command was valgrind.
  start.insert(start.end(), {"tmux", "-S", socket_, "-f", config, "new-session", "-d", "-x",
                             std::to_string(columns), "-y", std::to_string(rows), "--", "sh", "-c",
                             R"("$@"; echo "[exited with $?]")", "sh"});
  // The "sh" before these words is the shell's $0; without it the command's own first word would
  // be taken for that. "$@" then passes each word on unsplit.
  start.insert(start.end(), command.begin(), command.end());
  Outcome outcome = Process(start).finish(kShortWait);
  if (outcome.exitStatus != 0)
    throw std::runtime_error("tmux new-session failed: " + outcome.err);
}

Tmux::~Tmux() {
  try {
    run({"kill-server"});
  } catch (const std::exception&) {
    // Gone already; the directory and its socket go with this object.
  }
}

std::string Tmux::run(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"tmux", "-S", socket_};
  command.insert(command.end(), args.begin(), args.end());
  // Each request is a short-lived tmux process that reaches the server through the socket. `args`
  // must hold at least the subcommand, which the error message also names.
  Outcome outcome = Process(command).finish(kShortWait);
  if (outcome.exitStatus != 0)
    throw std::runtime_error("tmux " + args.front() + " failed: " + outcome.err);
  return outcome.out;
}

void Tmux::type(std::string_view text) {
  // With -l the text is taken as it is, so "Enter" types five letters, and "--" lets it begin with
  // a dash.
  run({"send-keys", "-l", "--", std::string(text)});
}

void Tmux::press(const std::string& key) {
  // Without -l tmux looks the word up as a key name, so "Enter" presses that key.
  run({"send-keys", key});
}

void Tmux::resize(int columns, int rows) {
  run({"resize-window", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

std::string Tmux::display(const std::string& format) {
  std::string shown = run({"display-message", "-p", format});
  if (shown.ends_with('\n'))
    shown.pop_back();
  return shown;
}

std::string Tmux::screen(bool joined) {
  std::string captured = run(joined ? std::vector<std::string>{"capture-pane", "-p", "-J"}
                                    : std::vector<std::string>{"capture-pane", "-p"});
  std::string shown;
  std::istringstream rows(captured);
  for (std::string row; std::getline(rows, row);) {
    // A row of blanks only gives npos, and npos + 1 is 0, so the whole row is erased. For "ab  "
    // the last other character is at 1, and everything from 2 on goes.
    row.erase(row.find_last_not_of(' ') + 1);
    shown += row + "\n";
  }
  // Empty rows at the bottom are dropped, so the result does not depend on the window's height,
  // and the last row is left without a newline.
  while (shown.ends_with('\n'))
    shown.pop_back();
  return shown;
}

bool Tmux::waitForScreen(std::string_view text, size_t count, milliseconds limit) {
  Deadline deadline(limit);
  for (;;) {
    // Looks only at what the window shows now, so text that has scrolled away or been overwritten
    // no longer counts. Each look starts a tmux process, hence the longer pause between tries.
    if (occurrences(screen(), text) >= count)
      return true;
    if (deadline.passed())
      return false;
    usleep(10 * 1000);
  }
}

int Tmux::finish(milliseconds limit) {
  constexpr std::string_view kExited = "[exited with ";
  // Waits for the line that the shell started by the constructor prints after the command; -1
  // means that it did not appear in time.
  if (!waitForScreen(kExited, 1, limit))
    return -1;
  std::string shown = screen();
  // The last match is used, in case the command itself printed the same words. From "[exited with
  // 139]" stoi() gets "139]" and stops at the bracket.
  std::string status = shown.substr(shown.rfind(kExited) + kExited.size());
  return std::stoi(status);  // 128+n when a signal ended it
}

// --------------------------------------------------------------- Session

SessionResult runSession(const std::string& input, const std::vector<Step>& steps,
                         const SessionOptions& options) {
  SessionResult result;
  // Must be listening before the client starts, which is given its port and may connect at once.
  Listener listener;
  Client client({"127.0.0.1", listener.portText()}, {}, options.streams);

  // The peer runs on its own thread so that feeding the client and answering it go on together. It
  // writes only the peer fields of `result`, and this thread reads none of them before the join.
  std::thread peer([&] {
    Connection connection = listener.accept();
    if (!connection.valid()) {
      result.peerError = "no connection came in";
      return;
    }
    bool open = true;
    for (const Step& step : steps) {
      // Checks only that enough bytes came: for the task "ping", any four will do. What they were
      // is left in peerReceived for the test to compare.
      if (!connection.readExactly(step.task.size())) {
        result.peerError = "task did not arrive: " + step.task.substr(0, 40);
        result.peerReceived = connection.received();
        return;
      }
      switch (step.action) {
        case Step::Action::kAnswer:
          connection.send(step.answer);
          break;
        case Step::Action::kClose:
          connection.close();
          open = false;
          break;
        case Step::Action::kReset:
          connection.reset();
          open = false;
          break;
        case Step::Action::kNothing:
          break;
      }
      // After a close or a reset there is no connection left to read from, so the remaining steps
      // are skipped, and so is the wait for the client to close.
      if (!open)
        break;
    }
    if (open && !connection.readToEnd(kLongWait)) {
      result.peerError = "the client did not close the connection";
      result.peerReceived = connection.received();
      return;
    }
    result.peerReceived = connection.received();
    result.peerOk = true;
  });

  // The input is closed once it has been written, so the client sees it end. `meanwhile` runs on
  // this thread while the feeder and the peer are at work.
  client.feed(input, true, options.chunk, options.inputDelay);
  if (options.meanwhile)
    options.meanwhile(client);
  result.client = client.finish();
  // Comes after finish() because the peer may be waiting for the client to close the connection,
  // which happens at the latest when the client is gone.
  peer.join();
  return result;
}

std::string exchangeLines(std::string_view task, std::string_view reply) {
  // For the task "a" and the reply "xyz" the count line says 3: it is the size of the reply in
  // bytes, not in characters.
  std::string text = "Sending '";
  text += task;
  text += "'...\nWaiting for data...\n";
  text += std::to_string(reply.size());
  text += " bytes recieved:\n";
  text += reply;
  text += "\n";
  return text;
}

std::string transcript(const std::vector<Exchange>& exchanges, std::string_view ending) {
  // One prompt comes before the first exchange and one after each, so two exchanges show three
  // prompts and none at all still shows one.
  std::string text(kConnected);
  text += kPrompt;
  for (const Exchange& exchange : exchanges) {
    text += exchangeLines(exchange.task, exchange.reply);
    text += kPrompt;
  }
  text += ending;
  text += kClosing;
  return text;
}

bool underChecker() {
  // Tests the same variable from which clientCommand() takes the checker's words.
  return getenv("MOCK_MARKET_WRAPPER") != nullptr;
}

}  // namespace harness
