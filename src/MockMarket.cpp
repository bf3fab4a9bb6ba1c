#include "MockMarket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LineSource.h"
#include "OutputBuffer.h"
#include "StreamLineReader.h"
#include "TerminalLineReader.h"

namespace {

constexpr std::string_view kPrompt = "Enter stock ID: ";

// A port of decimal digits only above 65535. The resolver would take such a
// number modulo 65536 and connect to another port; the client refuses it
// as the resolver refuses an unknown service.
bool isPortOutOfRange(const char* port) {
  size_t digits = strspn(port, "0123456789");
  if (digits == 0 || port[digits] != '\0')
    return false;  // empty, or a service name: the resolver's to judge
  while (port[0] == '0' && port[1] != '\0')
    ++port;  // leading zeros do not make a number larger
  return strlen(port) > 5 || strtoul(port, nullptr, 10) > 65535;
}

}  // namespace

MockMarket::MockMarket(const char* address, const char* port, OutputBuffer& out) : out_(out) {
  if (connectToQuarnel(address, port) != -1)
    doWork();
}

MockMarket::~MockMarket() {
  out_.put("Closing connection...\n");
  out_.flush();  // a failure has been reported there; the status tells it
  if (serverInfo != nullptr)
    freeaddrinfo(serverInfo);
  if (socketFd != -1)
    close(socketFd);  // nothing is left to report a failure to
}

int MockMarket::connectToQuarnel(const char* address, const char* port) {
  out_.put("Connecting to Quarnel...\n");
  if (!out_.flush())
    return -1;  // nobody can see the session, so it does not start

  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;

  int status =
      isPortOutOfRange(port) ? EAI_SERVICE : getaddrinfo(address, port, &hints, &serverInfo);
  if (status != 0) {
    serverInfo = nullptr;  // nothing is held after a failed lookup
    // No line end: the closing message continues this line.
    out_.put("Connection failed. Calling getaddrinfo function caused an error: ");
    out_.put(gai_strerror(status));
    return -1;
  }

  // Only the first entry is tried, by design: the user named one server.
  socketFd = socket(serverInfo->ai_family, serverInfo->ai_socktype, serverInfo->ai_protocol);
  if (socketFd == -1) {
    out_.put("Connection failed. Calling socket function caused an error.");
    return -1;
  }

  if (connect(socketFd, serverInfo->ai_addr, serverInfo->ai_addrlen) == -1) {
    out_.put("Connection failed. Calling connect function caused an error.\n");
    return -1;
  }

  out_.put("Connected.\n");
  return 0;
}

void MockMarket::doWork() {
  // A person at a terminal gets a line editor; a pipe or a file is read as
  // it is, byte for byte, at the same cost as ever. (isatty(3) is itself
  // the check: it says no with ENOTTY for anything else.)
  if (isatty(0) == 1 && isatty(1) == 1) {
    TerminalLineReader terminal(out_);
    if (terminal.ready()) {
      doWork(terminal);
      return;
    }
  }
  StreamLineReader input(0, out_);
  doWork(input);
}

void MockMarket::doWork(LineSource& input) {
  bool everyTaskAnswered = true;
  for (;;) {
    const char* line = nullptr;
    LineSource::Status status = input.readLine(kPrompt, &line);
    if (out_.failed())
      return;  // nobody can see the session any more: it ends here
    switch (status) {
      case LineSource::Status::kLine:
        break;
      case LineSource::Status::kEnd:
        succeeded_ = everyTaskAnswered;  // the end of input ends the run as "stop" does
        return;
      case LineSource::Status::kFailed:
      case LineSource::Status::kNoMemory:
        out_.put("Reading failed.\n");
        return;
    }
    // The line counts up to its first NUL, both as the stop word and as the
    // task. An empty task would reach the server as nothing at all and then
    // wait forever for an answer, so an empty line only prompts again.
    if (strcmp(line, "stop") == 0) {
      succeeded_ = everyTaskAnswered;
      return;
    }
    if (line[0] == '\0')
      continue;
    // A failed send is reported there; the receive decides whether the
    // loop goes on.
    if (sendTask(line) == -1)
      everyTaskAnswered = false;
    if (receiveAnswer() == -1)
      return;
  }
}

ssize_t MockMarket::sendTask(const char* text) {
  size_t length = strlen(text);
  out_.put("Sending '");
  out_.put(text, length);
  out_.put("'...\n");

  // send(2) may accept only part of the bytes (a signal during a long send
  // does that), so go on until the whole task has left. MSG_NOSIGNAL turns a
  // send on a connection the server has closed into an error return instead
  // of a SIGPIPE that would kill the client without its closing line.
  //
  // The first try does not wait (MSG_DONTWAIT). A task that fits in the
  // socket's buffer, the usual case, leaves at once, and the sending line
  // goes out with the waiting line in one write. Only when the send would
  // wait is standard output flushed first, and the rest sent blocking.
  int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
  size_t sent = 0;
  while (sent < length) {
    ssize_t count = send(socketFd, text + sent, length - sent, flags);
    if (count < 0 && errno == EINTR)
      continue;
    bool wouldWait = count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (wouldWait && (flags & MSG_DONTWAIT) != 0) {
      if (!out_.flush())
        return -1;  // no further task once the output has failed
      flags = MSG_NOSIGNAL;
      continue;
    }
    if (count <= 0) {
      out_.put("Sending failed.\n");
      return -1;
    }
    sent += static_cast<size_t>(count);
    if (sent < length && (flags & MSG_DONTWAIT) != 0) {
      if (!out_.flush())  // the rest may wait
        return -1;
      flags = MSG_NOSIGNAL;
    }
  }
  return static_cast<ssize_t>(sent);
}

int MockMarket::receiveAnswer() {
  out_.put("Waiting for data...\n");
  if (!out_.flush())  // recv waits
    return -1;

  char answer[kAnswerCapacity];
  ssize_t count;
  do {
    count = recv(socketFd, answer, sizeof answer, 0);
  } while (count < 0 && errno == EINTR);

  if (count == 0) {
    out_.put("Quarnel shut down.\n");
    return -1;
  }
  if (count < 0) {
    out_.put("Receiving failed.\n");
    return -1;
  }
  auto length = static_cast<size_t>(count);
  out_.putDecimal(length);
  out_.put(" bytes recieved:\n");
  out_.put(answer, length);  // every byte, NULs included
  out_.put("\n");
  return 0;
}
