#include "Terminals.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "SystemError.h"

extern char** environ;

namespace harness {

std::vector<std::string> terminalEnvironment(const std::vector<std::string>& environment) {
  // The test's own, without what names a locale; then the defaults; then
  // the caller's, each replacing one of the same name, or removing it.
  std::vector<std::string> settings = {"TERM=xterm", "LC_CTYPE=C.UTF-8"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  auto nameOf = [](const std::string& setting) { return setting.substr(0, setting.find('=')); };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string setting = *entry;
    if (nameOf(setting) != "LC_ALL" && nameOf(setting) != "LANG")
      env.push_back(setting);
  }
  for (const std::string& mine : settings) {
    std::erase_if(env, [&](const std::string& setting) { return nameOf(setting) == nameOf(mine); });
    if (mine.find('=') != std::string::npos)
      env.push_back(mine);
  }
  return env;
}

TerminalClient::TerminalClient(const std::vector<std::string>& args,
                               const std::vector<std::string>& environment,
                               const std::vector<std::string>& wrapper) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 100;
  if (openpty(&master, &slave, nullptr, nullptr, &size) == -1)
    fail("openpty");
  master_.reset(master);
  slave_.reset(slave);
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
  std::vector<char*> argv, envp;
  for (std::string& word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  for (std::string& setting : env)
    envp.push_back(setting.data());
  envp.push_back(nullptr);
  std::string path = command.front();
  pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == -1)
    fail("fork");
  if (pid_ == 0) {
    // A session of its own with the terminal as its controlling terminal,
    // and SIGPIPE at its default, as a shell would start it.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    if (!becomeChild(parent, false) || sigaction(SIGPIPE, &defaults, nullptr) == -1 ||
        setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1 || dup2(slave, 0) == -1 ||
        dup2(slave, 1) == -1 || dup2(childErr.get(), 2) == -1)
      _exit(126);
    execvpe(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The session it makes is its process group.
  group_ = pid_;
  trackGroup(group_);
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
  endGroup(group_);
}

void TerminalClient::type(std::string_view keys) {
  while (!keys.empty()) {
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
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return occurrences(shown_, text) >= count; });
}

std::string TerminalClient::screen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shown_;
}

termios TerminalClient::modes() const {
  termios modes{};
  if (tcgetattr(slave_.get(), &modes) == -1)
    fail("tcgetattr");
  return modes;
}

void TerminalClient::setModes(const termios& modes) const {
  if (tcsetattr(slave_.get(), TCSANOW, &modes) == -1)
    fail("tcsetattr");
}

bool TerminalClient::waitForEditing(milliseconds limit) const {
  return waitUntil([this] { return (modes().c_lflag & ICANON) == 0; }, limit);
}

Outcome TerminalClient::finish(milliseconds limit) {
  Outcome outcome = awaitExit(pid_, limit);
  pid_ = -1;
  forgetGroupIfEmpty(group_);
  // What the client wrote last is in the terminal by now.
  {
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
  std::string config = directory_.path() + "/tmux.conf";
  {
    // No status row, and the window stays when the command ends, so that
    // its last screen and its exit status can still be read.
    std::ofstream file(config);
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
  start.insert(start.end(), command.begin(), command.end());
  Outcome outcome = Process(start).finish(kShortWait);
  if (outcome.exitStatus != 0)
    throw std::runtime_error("tmux new-session failed: " + outcome.err);
  // The server left the harness's process group when it made itself a
  // daemon, and the window's command leads a session of its own: both are
  // tracked, so that neither outlives the test.
  std::istringstream pids(display("#{pid} #{pane_pid}"));
  for (pid_t pid = 0; pids >> pid;) {
    trackGroup(pid);
    groups_.push_back(pid);
  }
}

Tmux::~Tmux() {
  try {
    run({"kill-server"});
  } catch (const std::exception&) {
    // Gone already; the directory and its socket go with this object.
  }
  for (pid_t group : groups_)
    endGroup(group);
}

std::string Tmux::run(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"tmux", "-S", socket_};
  command.insert(command.end(), args.begin(), args.end());
  Outcome outcome = Process(command).finish(kShortWait);
  if (outcome.exitStatus != 0)
    throw std::runtime_error("tmux " + args.front() + " failed: " + outcome.err);
  return outcome.out;
}

void Tmux::type(std::string_view text) {
  run({"send-keys", "-l", "--", std::string(text)});
}

void Tmux::press(const std::string& key) {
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
    row.erase(row.find_last_not_of(' ') + 1);
    shown += row + "\n";
  }
  while (shown.ends_with('\n'))
    shown.pop_back();
  return shown;
}

bool Tmux::waitForScreen(std::string_view text, size_t count, milliseconds limit) {
  Deadline deadline(limit);
  for (;;) {
    if (occurrences(screen(), text) >= count)
      return true;
    if (deadline.passed())
      return false;
    usleep(10 * 1000);
  }
}

int Tmux::finish(milliseconds limit) {
  // Read from all the window has shown, its rows joined: a window too
  // small for the line still holds it, and tmux does not always mark the
  // rows that the line wrapped over.
  constexpr std::string_view kExited = "[exited with ";
  Deadline deadline(limit);
  for (;;) {
    std::string shown = run({"capture-pane", "-p", "-J", "-S", "-"});
    std::erase(shown, '\n');
    if (size_t at = shown.rfind(kExited); at != std::string::npos)
      return std::stoi(shown.substr(at + kExited.size()));  // 128+n when a signal ended it
    if (deadline.passed())
      return -1;
    usleep(10 * 1000);
  }
}

SpareTerminal::SpareTerminal() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == -1)
    fail("openpty");
  master_.reset(master);
  slave_.reset(slave);
  if (fcntl(master, F_SETFD, FD_CLOEXEC) == -1 || fcntl(slave, F_SETFD, FD_CLOEXEC) == -1)
    fail("fcntl");
  const char* name = ttyname(slave);
  if (name == nullptr)
    fail("ttyname");
  path_ = name;
}

termios SpareTerminal::modes() const {
  termios modes{};
  if (tcgetattr(slave_.get(), &modes) == -1)
    fail("tcgetattr");
  return modes;
}

void SpareTerminal::type(std::string_view keys) const {
  if (write(master_.get(), keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    fail("write to the terminal");
}

void SpareTerminal::close() {
  master_.reset();
  slave_.reset();
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

termios modesFound() {
  return SpareTerminal().modes();
}

}  // namespace harness
