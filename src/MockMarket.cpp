#include "MockMarket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

// ---------------------------------------------------------------- Output

void Output::put(const char* data, size_t length) {
  if (length > kCapacity - used_) {
    flush();
    if (length >= kCapacity) {
      // Too large to be worth a copy: write it where it stands.
      writeAll(data, length);
      return;
    }
  }
  memcpy(buffer_ + used_, data, length);
  used_ += length;
}

void Output::putDecimal(size_t value) {
  char digits[20];  // enough for any 64-bit value
  size_t first = sizeof digits;
  do {
    digits[--first] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(digits + first, sizeof digits - first);
}

void Output::flush() {
  writeAll(buffer_, used_);
  used_ = 0;
}

void Output::writeAll(const char* data, size_t length) const {
  while (length > 0) {
    ssize_t written = write(fd_, data, length);
    if (written < 0 && errno == EINTR)
      continue;
    // A standard output that fails is not reported anywhere: there is no
    // other place to report to. Drop the rest instead of spinning on it.
    if (written <= 0)
      return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

// ------------------------------------------------------------ LineReader

LineReader::~LineReader() {
  free(buffer_);
}

LineReader::Status LineReader::readLine(const char** line) {
  shrinkAfterHugeLine();
  for (;;) {
    // (No buffer exists before the first read; memchr wants one even for
    // zero bytes.)
    void* lineFeed = end_ > scanned_ ? memchr(buffer_ + scanned_, '\n', end_ - scanned_) : nullptr;
    if (lineFeed != nullptr) {
      auto* stop = static_cast<char*>(lineFeed);
      *stop = '\0';
      *line = buffer_ + start_;
      start_ = scanned_ = static_cast<size_t>(stop - buffer_) + 1;
      return Status::kLine;
    }
    scanned_ = end_;
    if (atEnd_) {
      if (start_ == end_)
        return Status::kEnd;
      // A last line without its line feed is still a line. makeRoom() always
      // leaves a byte spare behind the data for this terminator.
      buffer_[end_] = '\0';
      *line = buffer_ + start_;
      start_ = scanned_ = end_;
      return Status::kLine;
    }
    if (!makeRoom())
      return Status::kNoMemory;
    output_.flush();  // the read may wait for the user
    ssize_t count = read(fd_, buffer_ + end_, capacity_ - end_ - 1);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return Status::kEnd;  // nothing read is sent: the loop ends as on "stop"
    if (count == 0)
      atEnd_ = true;
    end_ += static_cast<size_t>(count);
  }
}

// Ensures room for a read worth its system call, plus the spare byte for a
// terminator: first by moving the pending line to the front, then by growing.
bool LineReader::makeRoom() {
  if (buffer_ == nullptr) {
    buffer_ = static_cast<char*>(malloc(kInitialCapacity));
    if (buffer_ == nullptr)
      return false;
    capacity_ = kInitialCapacity;
  }
  if (capacity_ - end_ > kMinimumRead)
    return true;
  if (start_ > 0) {
    memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
    if (capacity_ - end_ >= kInitialCapacity / 2)
      return true;
  }
  if (capacity_ > static_cast<size_t>(-1) / 2)
    return false;
  char* grown = static_cast<char*>(realloc(buffer_, capacity_ * 2));
  if (grown == nullptr)
    return false;  // the old buffer stays owned and is freed as usual
  buffer_ = grown;
  capacity_ *= 2;
  return true;
}

// A huge line leaves a huge buffer behind; give it back once that line is
// done, so one long line does not pin its memory for the rest of the run.
void LineReader::shrinkAfterHugeLine() {
  size_t pending = end_ - start_;
  if (capacity_ <= 16 * kInitialCapacity || pending >= kInitialCapacity / 2)
    return;
  char* small = static_cast<char*>(malloc(kInitialCapacity));
  if (small == nullptr)
    return;  // keep the big one; it still works
  memcpy(small, buffer_ + start_, pending);
  free(buffer_);
  buffer_ = small;
  capacity_ = kInitialCapacity;
  scanned_ -= start_;
  end_ = pending;
  start_ = 0;
}

// ------------------------------------------------------------ MockMarket

MockMarket::MockMarket(const char* address, const char* port) {
  if (connectToQuarnel(address, port) != -1)
    doWork();
}

MockMarket::~MockMarket() {
  out_.put("Closing connection...\n");
  out_.flush();
  if (serverInfo != nullptr)
    freeaddrinfo(serverInfo);
  if (socketFd != -1)
    close(socketFd);  // nothing is left to report a failure to
}

int MockMarket::connectToQuarnel(const char* address, const char* port) {
  out_.put("Connecting to Quarnel...\n");
  out_.flush();

  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;

  int status = getaddrinfo(address, port, &hints, &serverInfo);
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
  LineReader input(0, out_);
  for (;;) {
    out_.put("Enter stock ID: ");
    const char* line = nullptr;
    switch (input.readLine(&line)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kEnd:
        return;  // the end of input ends the run as "stop" does
      case LineReader::Status::kNoMemory:
        out_.put("Reading failed.\n");
        return;
    }
    // The line counts up to its first NUL, both as the stop word and as the
    // task. An empty task would reach the server as nothing at all and then
    // wait forever for an answer, so an empty line only prompts again.
    if (strcmp(line, "stop") == 0)
      return;
    if (line[0] == '\0')
      continue;
    sendTask(line);  // a failed send is reported there; the receive decides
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
      out_.flush();
      flags = MSG_NOSIGNAL;
      continue;
    }
    if (count <= 0) {
      out_.put("Sending failed.\n");
      return -1;
    }
    sent += static_cast<size_t>(count);
    if (sent < length && (flags & MSG_DONTWAIT) != 0) {
      out_.flush();  // the rest may wait
      flags = MSG_NOSIGNAL;
    }
  }
  return static_cast<ssize_t>(sent);
}

int MockMarket::receiveAnswer() {
  out_.put("Waiting for data...\n");
  out_.flush();  // recv waits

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

// ------------------------------------------------------------------ main

int main(int argc, char** argv) {
  if (argc != 3) {
    Output out(1);
    out.put("Run client with 2 arguments: Quarnel IP address and Port!\n");
    return -1;  // exit status 255
  }
  MockMarket market(argv[1], argv[2]);
  return 0;
}
