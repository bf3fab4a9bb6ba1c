// The client at a terminal, with its line editor: mock-market itself on a
// pseudo-terminal of the target's own, in a window from 1x1 to 200x60,
// against a peer in this process that answers every task. The input types
// keys (any bytes but Ctrl-Z and Ctrl-S, which would stop the client or its
// output and wait for a person, and Ctrl-V, which puts the next key into
// the line as typed, an ESC too), pastes between the bracketed-paste
// markers, pauses, and resizes the window; then the terminal hangs up.
// Promised: every line the client reads and sends is text of the locale
// (UTF-8) with no ESC, no C1 control and no NUL; and the client never dies
// of a fault: it exits (0 or 1), or ends by a signal that a terminal sends
// (the hang-up's SIGHUP, Ctrl-C's SIGINT, Ctrl-\'s SIGQUIT).
//
// The client runs in a process of its own, so libFuzzer learns nothing of
// its coverage: this target explores by the input alone, and replays what
// it found as every target does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "Loopback.h"
#include "UniqueFd.h"

namespace {

constexpr int kExitWaitMs = 20000;

// A peer on 127.0.0.1 that takes one connection and answers each read
// with "OK", keeping every byte it received.
class Peer {
 public:
  Peer() {
    listener_ = listenOnLoopback(AF_INET, 0, 1);
    port_ = boundPort(listener_.get());
    fuzz::check(port_ != 0, "a listener on 127.0.0.1");
    int stop[2];
    fuzz::check(pipe2(stop, O_CLOEXEC) == 0, "pipe2");
    stopReader_ = UniqueFd(stop[0]);
    stopWriter_ = UniqueFd(stop[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  uint16_t port() const { return port_; }
  void stop() {
    if (!thread_.joinable())
      return;
    fuzz::check(write(stopWriter_.get(), "x", 1) == 1, "the peer's stop");
    thread_.join();
  }
  // Everything received; once stopped.
  const std::string& received() const { return received_; }

 private:
  void serve() {
    UniqueFd connection;
    char chunk[65536];
    for (;;) {
      pollfd entries[2] = {
          {stopReader_.get(), POLLIN, 0},
          {connection.get() != -1 ? connection.get() : listener_.get(), POLLIN, 0}};
      if (poll(entries, 2, -1) == -1) {
        fuzz::check(errno == EINTR, "the peer's poll");
        continue;
      }
      if (entries[0].revents != 0)
        return;
      if (entries[1].revents == 0)
        continue;
      if (connection.get() == -1) {
        connection = UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        continue;
      }
      ssize_t got = recv(connection.get(), chunk, sizeof chunk, 0);
      if (got <= 0) {
        connection.reset();
        listener_.reset();
        // Nothing more to serve: wait for the stop alone.
        pollfd stop{stopReader_.get(), POLLIN, 0};
        while (poll(&stop, 1, -1) == -1 && errno == EINTR) {
        }
        return;
      }
      received_.append(chunk, static_cast<size_t>(got));
      static_cast<void>(send(connection.get(), "OK", 2, MSG_NOSIGNAL));
    }
  }

  UniqueFd listener_;
  UniqueFd stopReader_, stopWriter_;
  uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

// Whether `bytes` is UTF-8 with no NUL, ESC or C1 control.
bool cleanText(std::string_view bytes) {
  mbstate_t shift{};
  for (size_t at = 0; at < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte == 0 || byte == 0x1b)
      return false;
    if (byte == 0xc2 && at + 1 < bytes.size() && static_cast<unsigned char>(bytes[at + 1]) <= 0x9f)
      return false;
    wchar_t wide = 0;
    size_t used = mbrtowc(&wide, bytes.data() + at, bytes.size() - at, &shift);
    if (used == 0 || used > bytes.size() - at)
      return false;
    at += used;
  }
  return true;
}

void resize(int master, fuzz::Input& input) {
  winsize size{};
  size.ws_col = static_cast<unsigned short>(1 + input.upTo(199));
  size.ws_row = static_cast<unsigned short>(1 + input.byte() % 60);
  fuzz::check(ioctl(master, TIOCSWINSZ, &size) == 0, "TIOCSWINSZ");
}

// Reads what the client shows, so that it never waits to write it.
std::string drain(int master) {
  std::string shown;
  char chunk[65536];
  for (ssize_t got = 0; (got = read(master, chunk, sizeof chunk)) > 0;)
    shown.append(chunk, static_cast<size_t>(got));
  return shown;
}

// Waits until the client is connected and edits its first line: keys
// typed before it reads the terminal would be the terminal's own to echo.
// (The prompt itself is drawn in pieces in a narrow window.)
void awaitPrompt(int master) {
  std::string shown;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  while (shown.find("Connected.") == std::string::npos) {
    fuzz::check(std::chrono::steady_clock::now() < deadline, "the client connects");
    pollfd entry{master, POLLIN, 0};
    poll(&entry, 1, 10);
    shown += drain(master);
  }
  // ... and has the terminal in its mode for editing.
  termios modes{};
  while (tcgetattr(master, &modes) == 0 && (modes.c_lflag & ICANON) != 0) {
    fuzz::check(std::chrono::steady_clock::now() < deadline, "the client's mode for editing");
    usleep(200);
  }
}

void type(int master, std::string_view keys) {
  while (!keys.empty()) {
    ssize_t wrote = write(master, keys.data(), keys.size());
    if (wrote < 0 && errno != EAGAIN && errno != EINTR)
      return;  // the client has gone
    if (wrote > 0)
      keys.remove_prefix(static_cast<size_t>(wrote));
    drain(master);
    if (wrote <= 0)
      usleep(100);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setlocale(LC_CTYPE, "C.UTF-8");
  signal(SIGPIPE, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  fuzz::check(master.get() != -1 && grantpt(master.get()) == 0 && unlockpt(master.get()) == 0,
              "a pseudo-terminal");
  std::string slavePath = ptsname(master.get());
  resize(master.get(), input);
  Peer peer;
  std::string port = std::to_string(peer.port());
  pid_t child = fork();
  fuzz::check(child != -1, "fork");
  if (child == 0) {
    int slave = open(slavePath.c_str(), O_RDWR);
    if (slave == -1 || setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1 || dup2(slave, 0) == -1 ||
        dup2(slave, 1) == -1 || dup2(slave, 2) == -1)
      _exit(125);
    setenv("TERM", "xterm", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("MOCK_MARKET_HISTFILE", "", 1);
    signal(SIGPIPE, SIG_DFL);
    execl(MOCK_MARKET_BINARY, MOCK_MARKET_BINARY, "127.0.0.1", port.c_str(), nullptr);
    _exit(127);
  }
  awaitPrompt(master.get());
  while (!input.empty()) {
    switch (input.byte() % 8) {
      case 0:
        resize(master.get(), input);
        break;
      case 1: {
        std::string paste = "\x1b[200~";
        paste += input.take(input.upTo(255));
        paste += "\x1b[201~";
        type(master.get(), paste);
        break;
      }
      case 2:
        usleep(static_cast<useconds_t>(input.byte()) * 20);
        drain(master.get());
        break;
      case 3:
        type(master.get(), "\r");
        break;
      default: {
        std::string keys(input.take(1 + input.upTo(15)));
        for (char& key : keys)
          if (key == '\x1a' || key == '\x13' || key == '\x16')
            key = '\x01';
        type(master.get(), keys);
        break;
      }
    }
  }
  // The terminal throws away what the client has not read when it hangs
  // up: first the client takes its keys, until it has shown nothing more
  // for a while.
  for (auto quiet = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(50);) {
    pollfd entry{master.get(), POLLIN, 0};
    poll(&entry, 1, 10);
    if (!drain(master.get()).empty())
      quiet = std::chrono::steady_clock::now();
  }
  master.reset();  // the hang-up
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  pid_t ended = 0;
  while ((ended = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    usleep(1000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    fuzz::check(false, "the client ends once its terminal hangs up");
  }
  peer.stop();
  bool exited = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
  bool signalled =
      WIFSIGNALED(status) &&
      (WTERMSIG(status) == SIGHUP || WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT);
  if (!exited && !signalled)
    fprintf(stderr, "fuzz: the client's status: %d\n", status);
  fuzz::check(exited || signalled, "the client never dies of a fault");
  if (!cleanText(peer.received())) {
    fprintf(stderr, "fuzz: sent:");
    for (char byte : peer.received())
      fprintf(stderr, " %02x", static_cast<unsigned char>(byte));
    fprintf(stderr, "\n");
  }
  fuzz::check(cleanText(peer.received()), "every line sent is text with no ESC, C1 or NUL");
  return 0;
}
