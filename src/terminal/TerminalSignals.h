// The signals that concern a person's terminal, taken in the session's loop.
#ifndef MOCK_MARKET_TERMINAL_SIGNALS_H_
#define MOCK_MARKET_TERMINAL_SIGNALS_H_

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <memory>

#include "UniqueFd.h"

// Held back for the whole of a session at a terminal (while a Held lives),
// and read instead from a signalfd(2) that the session's one loop watches
// beside the terminal, the socket and the history's timer:
// - every signal whose default action ends the process, with a core dump
//   or without (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1,
//   SIGUSR2, SIGPIPE, SIGABRT, SIGPOLL, SIGPROF, SIGVTALRM, SIGXCPU,
//   SIGXFSZ, SIGPWR, SIGSTKFLT and the real-time signals SIGRTMIN to
//   SIGRTMAX), so that the terminal is given back before it ends the
//   client;
// - SIGTSTP, which stops it once the terminal is given back, and SIGCONT
//   and SIGWINCH, after which the line is drawn anew.
// So everything that must be done about them is done in the program's
// normal course, not in a signal handler, and a signal in the middle of a
// line interrupts no read: the line stays as typed.
//
// Not held, and so acting by their defaults while a line is edited:
// - SIGKILL and SIGSTOP, which nothing can hold or catch, with the
//   terminal left in the editor's mode as by any program;
// - SIGSEGV, SIGBUS, SIGFPE and SIGILL, which a fault of the process
//   raises on itself (held while a fault raises one, what happens is
//   undefined), and SIGABRT as abort(3) raises it: a handler gives the
//   terminal back in the mode it was found in (tcsetattr(3) may be called
//   there), and the signal then acts by its default, as the fault would
//   have, so that the status, the core dump and a debugger see the fault
//   as it was;
// - SIGTRAP and SIGSYS, which are a debugger's and a filter's;
// - SIGTTIN and SIGTTOU, which stop a job in the background that touches
//   the terminal: held, they would let such a job set the terminal's
//   modes under the shell that owns it.
//
// Outside a session at a terminal the signals keep their default actions,
// and one that was ignored when the client started (a job started in the
// background by a shell without job control ignores SIGINT and SIGQUIT;
// nohup ignores SIGHUP) stays ignored: it is never held back.
//
// Whatever is done about a signal concerns the client alone. A signal that
// ends or stops it is raised on the client itself, never on its process
// group, whose other processes (the script that started it, a helper
// running beside it) did not get it and go on.
class TerminalSignals {
 public:
  // A fault gives the terminal on standard input back in the modes it has
  // when this is made (before the editor sets its own), until this goes,
  // or those of noteModesFound(); outside a line's editing the terminal is
  // in those modes already.
  TerminalSignals();
  ~TerminalSignals();
  TerminalSignals(const TerminalSignals&) = delete;
  TerminalSignals& operator=(const TerminalSignals&) = delete;

  // The descriptor that becomes readable when a held signal arrives; -1
  // when there is none, and then nothing is held back.
  int fd() const { return fd_.get(); }

  // While one of these lives, the signals are held back for fd().
  class Held {
   public:
    explicit Held(const TerminalSignals& signals);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    sigset_t before_;
    bool held_ = false;
  };

  // Takes `modes` as those a fault gives back: after a stop, whoever had
  // the terminal meanwhile may have set others.
  void noteModesFound(const termios& modes) const;

  // The next signal that arrived, or 0 when none is waiting.
  int take();

  // Whether `signal` ends the process when nothing handles it (and the
  // client holds it back; see above).
  static bool ends(int signal);

  // Ends the client by `signal`, as its default action would have: the
  // caller sees the client killed by it (status 128+n from a shell).
  // Returns only if that action did not end it.
  void endBy(int signal) const;

  // Stops the client as SIGTSTP does when nothing handles it, and returns
  // once it is continued, with SIGTSTP held again. A process that nobody
  // could continue (its group is orphaned: no job-control shell looks
  // after it) is not stopped, by the kernel's rule, and this returns at
  // once.
  void stop() const;

 private:
  sigset_t set_;
  UniqueFd fd_;
  // The stack that the fault handlers run on, which begins with what they
  // need (see TerminalSignals.cpp); null when it could not be had, and
  // then a fault acts by its default with nothing given back.
  std::unique_ptr<std::byte[]> faultStack_;
  size_t faultStackSize_ = 0;
  void catchFaults();
  // What the fault handlers replaced, put back when this goes.
  stack_t stackBefore_{};
  struct sigaction faultActionsBefore_[5] = {};
  bool catching_ = false;
};

#endif  // MOCK_MARKET_TERMINAL_SIGNALS_H_
