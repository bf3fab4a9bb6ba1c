// mock-market ADDRESS PORT: the program's entry point.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "MockMarket.h"
#include "OutputBuffer.h"

namespace {

// Opens /dev/null in place of any standard stream that the client was
// started without, before anything else takes a descriptor: otherwise the
// socket would become standard input or output, and the client would read
// its own connection or send its transcript to the server.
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

}  // namespace

int main(int argc, char** argv) {
  if (!openMissingStandardStreams())
    return 1;
  OutputBuffer out(1);
  if (argc != 3) {
    out.put("Run client with 2 arguments: Quarnel IP address and Port!\n");
    return -1;  // exit status 255
  }
  bool succeeded = false;
  {
    MockMarket market(argv[1], argv[2], out);
    succeeded = market.succeeded();
  }
  // 0 only when the session went as a script may count on, and all of its
  // transcript got out.
  return succeeded && out.flush() ? 0 : 1;
}
