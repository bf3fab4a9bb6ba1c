#include "TerminalSignals.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The signals that end a process by their default actions and that come
// from outside it: another process, the terminal, a timer, a limit. Those
// a fault of the process raises on itself are not among them (see
// TerminalSignals.h); nor are the real-time ones, SIGRTMIN to SIGRTMAX,
// which the C library numbers only when the program runs.
constexpr int kEnding[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM, SIGUSR1,
    SIGUSR2,   SIGABRT, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// The signals a line editor acts on and goes on: stopped (and continued),
// or resized.
constexpr int kEditing[] = {SIGTSTP, SIGCONT, SIGWINCH};

// Whether the client was started with `signal` ignored. SIGCONT and
// SIGWINCH only ask for a redraw, so for them it does not matter.
bool ignoredAtStart(int signal) {
  if (signal == SIGCONT || signal == SIGWINCH)
    return false;
  struct sigaction action {};
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Lets the pending `signal` take its action now.
void unblock(int signal) {
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  static_cast<void>(sigprocmask(SIG_UNBLOCK, &just, nullptr));  // cannot fail so
}

}  // namespace

TerminalSignals::TerminalSignals() {
  sigemptyset(&set_);
  auto hold = [this](int signal) {
    if (!ignoredAtStart(signal))
      sigaddset(&set_, signal);
  };
  for (int signal : kEnding)
    hold(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    hold(signal);
  for (int signal : kEditing)
    hold(signal);
  // Without the descriptor nothing is held back, and the signals act as
  // they do outside the editor: the terminal may then be left in the
  // editor's mode by one that ends the client, as with any program.
  fd_.reset(signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
}

TerminalSignals::Held::Held(const TerminalSignals& signals) {
  if (signals.fd() != -1)
    held_ = sigprocmask(SIG_BLOCK, &signals.set_, &before_) == 0;
}

TerminalSignals::Held::~Held() {
  // Those that arrived and were not taken act now, by their default
  // actions, as they would have outside the editor.
  if (held_)
    static_cast<void>(sigprocmask(SIG_SETMASK, &before_, nullptr));  // it took it before
}

int TerminalSignals::take() {
  if (fd_.get() == -1)
    return 0;
  signalfd_siginfo info{};
  for (;;) {
    ssize_t count = read(fd_.get(), &info, sizeof info);
    if (count == static_cast<ssize_t>(sizeof info))
      return static_cast<int>(info.ssi_signo);
    if (count < 0 && errno == EINTR)
      continue;
    return 0;  // none waiting (EAGAIN), or nothing more to be had
  }
}

bool TerminalSignals::ends(int signal) {
  return (signal >= SIGRTMIN && signal <= SIGRTMAX) ||
         std::find(std::begin(kEnding), std::end(kEnding), signal) != std::end(kEnding);
}

void TerminalSignals::endBy(int signal) const {
  // Its action is the default one already (it was not ignored, or it would
  // not be held, and the client installs no handler); set so all the same,
  // since that is what the caller is to see. Raised on the client alone, it
  // waits while held, and acts as soon as it is let through.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  if (sigaction(signal, &defaults, nullptr) == -1 || raise(signal) != 0)
    return;
  unblock(signal);
}

void TerminalSignals::stop() const {
  if (raise(SIGTSTP) != 0)
    return;
  unblock(SIGTSTP);  // stopped here; continued, it goes on below
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, SIGTSTP);
  static_cast<void>(sigprocmask(SIG_BLOCK, &just, nullptr));  // held again for the next one
}
