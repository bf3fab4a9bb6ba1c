// job-shell COMMAND...: runs COMMAND as a job in the foreground of this
// terminal, as an interactive shell does, so that Ctrl-Z stops it for real;
// when it stops, says "[stopped]" on the terminal and, a moment later, puts
// it back in the foreground and continues it, as `fg` does. Exits with the
// command's status. It expects to lead a session whose controlling terminal
// is its standard input.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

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
      static const char kStopped[] = "[stopped]\r\n";
      if (write(1, kStopped, sizeof kStopped - 1) < 0)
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
