// The client at a terminal, with its line editor: mock-market itself on a
// pseudo-terminal of the target's own, in a window from 1x1 to 200x60,
// against a peer in this process that answers every task. The input types
// keys (any bytes but Ctrl-Z and Ctrl-S, which would stop the client or its
// output and wait for a person, and Ctrl-V, which puts the next key into
// the line as typed, an ESC too), pastes between the bracketed-paste
// markers (a Ctrl-V last in a paste, which must not quote the marker),
// pauses, and resizes the window; then the terminal hangs up.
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

extern char** environ;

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

// This process's environment with the client's terminal, locale and no
// history file.
std::vector<std::string> clientEnvironment() {
  std::vector<std::string> settings;
  for (char** setting = environ; *setting != nullptr; ++setting) {
    std::string_view text(*setting);
    if (!text.starts_with("TERM=") && !text.starts_with("LC_ALL=") &&
        !text.starts_with("MOCK_MARKET_HISTFILE="))
      settings.emplace_back(text);
  }
  settings.emplace_back("TERM=xterm");
  settings.emplace_back("LC_ALL=C.UTF-8");
  settings.emplace_back("MOCK_MARKET_HISTFILE=");
  return settings;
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

// The bytes, with what is not printable ASCII as \xNN: for a finding.
std::string escaped(std::string_view bytes) {
  std::string shown;
  for (char byte : bytes) {
    auto value = static_cast<unsigned char>(byte);
    if (value >= 0x20 && value < 0x7f && value != '\\') {
      shown += byte;
    } else {
      char code[8];
      snprintf(code, sizeof code, "\\x%02x", value);
      shown += code;
    }
  }
  return shown;
}

// What a finding needs to say of a client that did not come: what it
// showed, and where the process is (its program's name and state, which
// tell a child stuck before it ran the client from a client that waits).
void describe(pid_t child, std::string_view shown) {
  fprintf(stderr, "fuzz: the client showed: \"%s\"\n", escaped(shown).c_str());
  std::string path = "/proc/" + std::to_string(child) + "/stat";
  char stat[512] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = fd == -1 ? -1 : read(fd, stat, sizeof stat - 1);
  if (fd != -1)
    close(fd);
  fprintf(stderr, "fuzz: the child: %s\n",
          got > 0 ? std::string(stat, static_cast<size_t>(got)).c_str() : "gone");
}

// Waits until the client is connected and edits its first line: keys
// typed before it reads the terminal would be the terminal's own to echo.
// (The prompt itself is drawn in pieces in a narrow window.)
void awaitPrompt(int master, pid_t child) {
  std::string shown;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitWaitMs);
  while (shown.find("Connected.") == std::string::npos) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      fprintf(stderr, "fuzz: the client showed: \"%s\"\n", escaped(shown).c_str());
      fprintf(stderr, "fuzz: the client's status: %d\n", status);
      fuzz::check(false, "the client runs until it connects");
    }
    if (std::chrono::steady_clock::now() >= deadline)
      describe(child, shown);
    fuzz::check(std::chrono::steady_clock::now() < deadline, "the client connects");
    pollfd entry{master, POLLIN, 0};
    poll(&entry, 1, 10);
    shown += drain(master);
  }
  // ... and has the terminal in its mode for editing.
  termios modes{};
  while (tcgetattr(master, &modes) == 0 && (modes.c_lflag & ICANON) != 0) {
    if (std::chrono::steady_clock::now() >= deadline)
      describe(child, shown);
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
  // Everything the child needs is made before fork(): the peer's thread
  // (and libFuzzer's own) may hold a lock of the allocator at the fork, so
  // the child makes only async-signal-safe calls until it runs the client.
  std::vector<std::string> environment = clientEnvironment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& setting : environment)
    envp.push_back(setting.data());
  envp.push_back(nullptr);
  std::string binary = MOCK_MARKET_BINARY;
  std::string host = "127.0.0.1";
  char* argv[] = {binary.data(), host.data(), port.data(), nullptr};
  struct sigaction sigpipe {};
  sigpipe.sa_handler = SIG_DFL;
  pid_t child = fork();
  fuzz::check(child != -1, "fork", errno);
  if (child == 0) {
    int slave = -1;
    if (setsid() == -1 || (slave = open(slavePath.c_str(), O_RDWR)) == -1 ||
        ioctl(slave, TIOCSCTTY, 0) == -1 || dup2(slave, 0) == -1 || dup2(slave, 1) == -1 ||
        dup2(slave, 2) == -1 || sigaction(SIGPIPE, &sigpipe, nullptr) == -1)
      _exit(125);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  awaitPrompt(master.get(), child);
  while (!input.empty()) {
    switch (input.byte() % 8) {
      case 0:
        resize(master.get(), input);
        break;
      case 1: {
        // A paste. Within it a Ctrl-V comes only as its last byte, where
        // the marker comes next: a marker is the terminal's, and Ctrl-V
        // never quotes one.
        std::string paste = "\x1b[200~";
        std::string_view pasted = input.take(input.upTo(255));
        for (size_t at = 0; at < pasted.size(); ++at)
          paste += pasted[at] == '\x16' && at + 1 < pasted.size() ? '\x01' : pasted[at];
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
