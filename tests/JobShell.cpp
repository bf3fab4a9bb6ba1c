// job-shell COMMAND...: runs COMMAND as a job in the foreground of this
// terminal, as an interactive shell does, so that Ctrl-Z stops it for real;
// when it stops, says "[stopped]" on the terminal and, a moment later, puts
// it back in the foreground and continues it, as `fg` does. Exits with the
// command's status. It expects to lead a session whose controlling terminal
// is its standard input.
//
// When the job stops with the terminal in other modes than the shell found
// it in at its start, before the job was started, it says so first:
// "[the terminal was left changed]". Said at the stop, this cannot come too
// late, as a test's own look at the terminal after "[stopped]" could: the
// job may have been continued by then.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool say(const char* text) {
  return write(1, text, strlen(text)) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: job-shell COMMAND...\n");
    return 2;
  }
  // A shell takes the terminal back while its job is stopped; from the
  // background that would stop the shell itself, unless ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigaction(SIGTTOU, &ignore, nullptr) == -1) {
    perror("job-shell: sigaction");
    return 1;
  }
  termios found{};
  if (tcgetattr(0, &found) == -1) {
    perror("job-shell: tcgetattr");
    return 1;
  }
  pid_t job = fork();
  if (job == -1) {
    perror("job-shell: fork");
    return 1;
  }
  if (job == 0) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    if (setpgid(0, 0) == -1 || tcsetpgrp(0, getpid()) == -1 ||
        sigaction(SIGTTOU, &defaults, nullptr) == -1) {
      perror("job-shell: job control");
      _exit(126);
    }
    execvp(argv[1], argv + 1);
    perror("job-shell: exec");
    _exit(127);
  }
  // Both sides set the group, so neither waits for the other.
  setpgid(job, job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) == -1) {
      perror("job-shell: waitpid");
      return 1;
    }
    if (WIFSTOPPED(status)) {
      if (tcsetpgrp(0, getpgrp()) == -1)
        perror("job-shell: tcsetpgrp");
      termios now{};
      if (tcgetattr(0, &now) == -1) {
        perror("job-shell: tcgetattr");
        return 1;
      }
      if ((!sameModes(now, found) && !say("[the terminal was left changed]\r\n")) ||
          !say("[stopped]\r\n"))
        return 1;
      usleep(300 * 1000);
      if (tcsetpgrp(0, job) == -1 || kill(-job, SIGCONT) == -1) {
        perror("job-shell: fg");
        return 1;
      }
      continue;
    }
    if (WIFEXITED(status))
      return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
      return 128 + WTERMSIG(status);
  }
}
