#include "Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>

#include "SystemError.h"

extern char** environ;

namespace harness {

std::string clientPath() {
  if (const char* path = getenv("MOCK_MARKET_CLIENT"))
    return path;
  return MOCK_MARKET_BINARY;
}

std::string stubPath() {
  return QUARNEL_STUB_BINARY;
}

std::vector<std::string> clientCommand(const std::vector<std::string>& args,
                                       const std::vector<std::string>& wrapper) {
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

std::vector<std::string> underStrace(const std::string& traced, const std::string& fault,
                                     const std::string& log) {
  return underStrace(traced, std::vector<std::string>{fault}, log);
}

std::vector<std::string> underStrace(const std::string& traced,
                                     const std::vector<std::string>& faults,
                                     const std::string& log) {
  std::vector<std::string> command = {
      "env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o", log, "-e", "trace=" + traced};
  for (const std::string& fault : faults) {
    command.emplace_back("-e");
    command.push_back("inject=" + fault);
  }
  command.emplace_back("--");
  return command;
}

// ------------------------------------------------------ process groups

namespace {

// The groups still tracked, and the guardian's end of the pipe: the
// guardian is told of each group as a record, the group for one that
// starts, its negative for one that is gone.
struct Groups {
  std::mutex mutex;
  std::set<pid_t> tracked;
  int guardian = -1;
};

Groups& groups() {
  static Groups all;
  return all;
}

void tellGuardian(int fd, int32_t record) {
  if (fd == -1)
    return;
  // A guardian that is gone (EPIPE: SIGPIPE is ignored) can do nothing
  // more; the groups are still ended here.
  while (write(fd, &record, sizeof record) == -1 && errno == EINTR) {
  }
}

// The guardian: reads the records until the test binary is gone (the end
// of the pipe, since it alone holds the other end), then ends every group
// still in its list. It ignores the signals of a terminal, which reach the
// test binary's process group, so that it outlives a test binary that
// Ctrl-C ends. Only async-signal-safe calls, and no memory allocated.
// It has no one to tell of a failure: a call that fails here, but the
// first, leaves it less thorough, never stuck.
[[noreturn]] void guard(int input) {
  for (int ignored : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU})
    (void)signal(ignored, SIG_IGN);
  // Nothing of the test's own stays open here: not its output, which
  // ctest reads to the end, nor any other descriptor.
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null == -1 || dup2(null, 0) == -1 || dup2(null, 1) == -1 || dup2(null, 2) == -1)
    _exit(1);
  if (input > 3)
    (void)close_range(3, static_cast<unsigned>(input) - 1, 0);
  (void)close_range(static_cast<unsigned>(input) + 1, ~0U, 0);
  static pid_t list[65536];
  size_t count = 0;
  for (;;) {
    int32_t record = 0;
    ssize_t got = read(input, &record, sizeof record);
    if (got == -1 && errno == EINTR)
      continue;
    if (got != sizeof record)
      break;
    if (record > 0 && count < std::size(list)) {
      list[count++] = record;
    } else if (record < 0) {
      for (size_t i = 0; i < count; ++i) {
        if (list[i] == -record) {
          list[i] = list[--count];
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < count; ++i)
    (void)kill(-list[i], SIGKILL);  // ESRCH: that group is gone already
  _exit(0);
}

}  // namespace

void startGuardian() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1)
    fail("pipe2");
  pid_t pid = fork();
  if (pid == -1)
    fail("fork");
  if (pid == 0) {
    if (close(ends[1]) == -1)
      _exit(1);
    guard(ends[0]);
  }
  if (close(ends[0]) == -1)
    fail("close");
  std::lock_guard<std::mutex> lock(groups().mutex);
  groups().guardian = ends[1];
}

void trackGroup(pid_t group) {
  std::lock_guard<std::mutex> lock(groups().mutex);
  if (groups().tracked.insert(group).second)
    tellGuardian(groups().guardian, group);
}

void endGroup(pid_t group) {
  std::lock_guard<std::mutex> lock(groups().mutex);
  if (groups().tracked.erase(group) == 0)
    return;
  (void)kill(-group, SIGKILL);  // ESRCH: nothing was left in it
  tellGuardian(groups().guardian, -group);
}

void forgetGroupIfEmpty(pid_t group) {
  std::lock_guard<std::mutex> lock(groups().mutex);
  if (groups().tracked.count(group) == 0 || kill(-group, 0) == 0 || errno != ESRCH)
    return;
  groups().tracked.erase(group);
  tellGuardian(groups().guardian, -group);
}

size_t endEveryGroup() {
  std::lock_guard<std::mutex> lock(groups().mutex);
  size_t ended = 0;
  for (pid_t group : groups().tracked) {
    // A group with nothing left in it needs no ending.
    if (kill(-group, SIGKILL) == 0)
      ++ended;
    tellGuardian(groups().guardian, -group);
  }
  groups().tracked.clear();
  return ended;
}

bool becomeChild(pid_t parent, bool ownGroup) {
  // The guardian must see the end of its pipe when the test binary dies,
  // also while a forked child lives on (one that changed its user loses
  // its death signal); the descriptor was set before any test ran.
  if (groups().guardian != -1 && close(groups().guardian) == -1)
    return false;
  // The death signal is set after fork, so a parent that died in between
  // is looked for too.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)
    return false;
  return !ownGroup || setpgid(0, 0) == 0;
}

// ------------------------------------------------------------- children

Outcome awaitExit(pid_t pid, milliseconds limit) {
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
      // The whole group: what the child started goes with it. A child that
      // has not yet made its group is killed alone.
      if (kill(-pid, SIGKILL) == -1)
        (void)kill(pid, SIGKILL);  // ESRCH: it exited meanwhile, and is reaped below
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

void collectStreams(std::array<int, 2> fds, std::array<std::string*, 2> texts, std::mutex& mutex,
                    std::condition_variable& changed, const bool* stop) {
  pollfd streams[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    bool stopping = false;
    if (stop != nullptr) {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = *stop;
    }
    // Once told to stop, take what is still there and no more.
    int ready = poll(streams, 2, stop == nullptr ? -1 : stopping ? 0 : 20);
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

// --------------------------------------------------------------- Process

Client::Client(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
               const Streams& streams)
    : Process(clientCommand(args, wrapper), streams) {}

Process::Process(std::vector<std::string> command, const Streams& streams)
    : outputHeld_(streams.holdOutput) {
  int in[2], out[2], err[2], exec[2];
  if (pipe2(in, O_CLOEXEC) == -1 || pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1 ||
      pipe2(exec, O_CLOEXEC) == -1)
    fail("pipe2");
  UniqueFd childIn(in[0]), childOut(out[1]), childErr(err[1]);
  UniqueFd execResult(exec[0]), execFailure(exec[1]);
  in_.reset(in[1]);
  out_.reset(out[0]);
  err_.reset(err[0]);
  // The child's ends only: the harness's own ends stay blocking.
  if (streams.nonBlockingInput && fcntl(childIn.get(), F_SETFL, O_NONBLOCK) == -1)
    fail("fcntl");
  if (streams.nonBlockingOutput && fcntl(childOut.get(), F_SETFL, O_NONBLOCK) == -1)
    fail("fcntl");

  // Everything the child needs is made before fork(): after it, only
  // async-signal-safe calls, as in any threaded program.
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (std::string& word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  struct Place {
    int source;  // -1: closed
    int fd;
  };
  auto place = [](int fd, int given, int pipeEnd, bool closed) {
    return Place{closed ? -1 : given != -1 ? given : pipeEnd, fd};
  };
  const Place places[] = {place(0, streams.inputFd, childIn.get(), streams.closeInput),
                          place(1, streams.outputFd, childOut.get(), streams.closeOutput),
                          place(2, streams.errorFd, childErr.get(), streams.closeError)};
  // The test runner ignores SIGPIPE; the client must start with the
  // default action, as it would from a shell, unless the test says not.
  struct sigaction sigpipe {};
  sigpipe.sa_handler = streams.ignoreSigpipe ? SIG_IGN : SIG_DFL;
  pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == -1)
    fail("fork");
  if (pid_ == 0) {
    if (!becomeChild(parent, true) || sigaction(SIGPIPE, &sigpipe, nullptr) == -1)
      _exit(126);
    for (const Place& p : places) {
      if (p.source == -1) {
        close(p.fd);
      } else if (p.source == p.fd) {
        if (fcntl(p.fd, F_SETFD, 0) == -1)  // kept open across exec
          _exit(126);
      } else if (dup2(p.source, p.fd) == -1) {
        _exit(126);
      }
    }
    execvp(argv[0], argv.data());
    // Why the command did not start, for the parent to report.
    int error = errno;
    ssize_t told = write(execFailure.get(), &error, sizeof error);
    _exit(told == sizeof error ? 127 : 126);
  }
  // Either call makes the group: whichever comes first, it is there before
  // the child runs the command, and before this returns.
  if (setpgid(pid_, pid_) == -1 && errno != EACCES && errno != ESRCH)
    fail("setpgid");
  group_ = pid_;
  trackGroup(group_);
  execFailure.reset();
  int error = 0;
  ssize_t got;
  while ((got = read(execResult.get(), &error, sizeof error)) == -1 && errno == EINTR) {
  }
  if (got == sizeof error) {
    awaitExit(pid_, kShortWait);
    pid_ = -1;
    endGroup(group_);
    errno = error;
    fail(("cannot run " + command.front()).c_str());
  }
  collector_ = std::thread([this] { collect(); });
}

Process::~Process() {
  if (pid_ != -1)
    finish(milliseconds(0));
  joinFeeder();
  if (collector_.joinable())
    collector_.join();
  endGroup(group_);
}

void Process::feed(std::string input, bool thenClose, size_t chunk, milliseconds delay) {
  joinFeeder();
  feeder_ = std::thread([this, input = std::move(input), thenClose, chunk, delay] {
    std::this_thread::sleep_for(delay);
    std::string_view rest = input;
    while (!rest.empty()) {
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
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !outputHeld_; });
  }
  collectStreams({out_.get(), err_.get()}, {&outText_, &errText_}, mutex_, changed_, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool Process::waitForOutput(std::string_view text, milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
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
  Outcome outcome = awaitExit(pid_, limit);
  pid_ = -1;
  forgetGroupIfEmpty(group_);

  // Our ends of the pipes see the end once the child and anything it
  // started are gone; a grandchild that keeps them open is not waited for.
  releaseOutput();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kShortWait, [&] { return finished_; });
  }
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
  outcome.out = outText_;
  outcome.err = errText_;
  return outcome;
}

// ----------------------------------------------------------- ForkedChild

ForkedChild::ForkedChild(const std::function<int()>& body) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
    fail("pipe2");
  out_.reset(out[0]);
  err_.reset(err[0]);
  UniqueFd childOut(out[1]), childErr(err[1]);
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == -1)
    fail("fork");
  if (pid_ == 0) {
    if (!becomeChild(parent, true) || dup2(childOut.get(), 1) == -1 ||
        dup2(childErr.get(), 2) == -1)
      _exit(126);
    // _exit: the test's own exit handlers and buffers are the parent's.
    _exit(body());
  }
  if (setpgid(pid_, pid_) == -1 && errno != EACCES && errno != ESRCH)
    fail("setpgid");
  group_ = pid_;
  trackGroup(group_);
}

ForkedChild::~ForkedChild() {
  if (pid_ != -1)
    finish(milliseconds(0));
  endGroup(group_);
}

Outcome ForkedChild::finish(milliseconds limit) {
  Deadline deadline(limit);
  std::string texts[2];
  pollfd streams[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  char chunk[65536];
  for (int open = 2; open > 0 && !deadline.passed();) {
    int ready = poll(streams, 2, deadline.remainingMs());
    if (ready == -1 && errno != EINTR)
      fail("poll");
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
  forgetGroupIfEmpty(group_);
  outcome.out = std::move(texts[0]);
  outcome.err = std::move(texts[1]);
  return outcome;
}

}  // namespace harness
