#include "StandardStreams.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

bool openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1)
      continue;
    if (errno != EBADF)
      return false;
    // open(2) takes the lowest free descriptor, which is this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) {
      // Cannot happen while the lower ones are open; if it does, the
      // process is about to exit anyway, which closes it.
      if (opened != -1)
        close(opened);
      return false;
    }
  }
  return true;
}
