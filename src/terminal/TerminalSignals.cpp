#include "TerminalSignals.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>

#include <sys/signalfd.h>
#include <termios.h>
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

// The signals that a fault of the process raises on itself, and that give
// the terminal back before they act. SIGABRT is among them for abort(3)
// (a failed check in the C library's memory allocator), which lets it
// through however it is held; sent from outside, it waits with the other
// ending signals.
constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// What a fault handler needs, at the start of the stack it runs on. A
// handler has nothing but the signal to go by, and the client keeps no
// global state: the kernel's record of the thread's alternate signal stack
// (sigaltstack(2)) leads it here instead.
struct FaultRecord {
  int terminal;
  termios found;
};

// A fault while a line is edited: gives the terminal back in the modes it
// was found in, and then lets the signal act by its default, which
// SA_RESETHAND has made its action again on the way in. A fault of an
// instruction faults again when the handler returns, with the state of
// the process as the fault left it; a signal that was sent (kill(1), or
// the kernel's own) is raised again, to act once the handler returns.
void giveBackTheTerminal(int signal, siginfo_t* info, void* /*context*/) {
  int saved = errno;
  stack_t stack{};
  if (sigaltstack(nullptr, &stack) == 0 && stack.ss_sp != nullptr) {
    const auto* record = static_cast<const FaultRecord*>(stack.ss_sp);
    static_cast<void>(tcsetattr(record->terminal, TCSANOW, &record->found));
  }
  if (info->si_code <= 0 || info->si_code == SI_KERNEL)
    static_cast<void>(raise(signal));
  errno = saved;
}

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
  long least = sysconf(_SC_SIGSTKSZ);  // the C library's own need
  faultStackSize_ = sizeof(FaultRecord) + static_cast<size_t>(least > 0 ? least : SIGSTKSZ) +
                    size_t{64} * 1024;  // and the handler's, with room to spare
  faultStack_.reset(new (std::nothrow) std::byte[faultStackSize_]);
  catchFaults();
}

void TerminalSignals::noteModesFound(const termios& modes) const {
  if (faultStack_ == nullptr)
    return;
  auto* record =
      reinterpret_cast<FaultRecord*>(faultStack_.get());  // NOLINT: the stack's first bytes
  record->found = modes;
}

TerminalSignals::Held::Held(const TerminalSignals& signals) {
  if (signals.fd() != -1)
    held_ = sigprocmask(SIG_BLOCK, &signals.set_, &before_) == 0;
}

// Installs the fault handlers, on the stack that leads them to the modes
// found. Not where the terminal's modes cannot be had, nor where a fault
// was ignored when the client started (what a fault then does is
// undefined, and so none is caught).
void TerminalSignals::catchFaults() {
  if (faultStack_ == nullptr)
    return;
  // The stack's bytes hold the record (an array of bytes makes its
  // objects when first used so).
  auto* record = reinterpret_cast<FaultRecord*>(faultStack_.get());  // NOLINT
  record->terminal = 0;
  if (tcgetattr(record->terminal, &record->found) == -1)
    return;
  stack_t stack{};
  stack.ss_sp = faultStack_.get();
  stack.ss_size = faultStackSize_;
  if (sigaltstack(&stack, &stackBefore_) == -1)
    return;
  catching_ = true;
  struct sigaction action {};
  action.sa_sigaction = &giveBackTheTerminal;
  action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK | SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFaults); ++i) {
    struct sigaction& before = faultActionsBefore_[i];
    if (sigaction(kFaults[i], nullptr, &before) == -1 || before.sa_handler == SIG_IGN)
      continue;  // left as it is, and put back as it is
    static_cast<void>(sigaction(kFaults[i], &action, nullptr));  // else as it was
  }
}

TerminalSignals::~TerminalSignals() {
  if (!catching_)
    return;
  for (size_t i = 0; i < std::size(kFaults); ++i)
    static_cast<void>(sigaction(kFaults[i], &faultActionsBefore_[i], nullptr));  // as it was
  static_cast<void>(sigaltstack(&stackBefore_, nullptr));  // it was in use before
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
