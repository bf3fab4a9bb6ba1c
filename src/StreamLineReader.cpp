#include "StreamLineReader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "Io.h"
#include "OutputBuffer.h"

StreamLineReader::~StreamLineReader() {
  free(buffer_);
}

LineSource::Status StreamLineReader::readLine(std::string_view prompt, std::string_view* line) {
  output_.put(prompt);
  shrinkAfterHugeLine();
  for (;;) {
    // (No buffer exists before the first read; memchr wants one even for
    // zero bytes.)
    void* lineFeed = end_ > scanned_ ? memchr(buffer_ + scanned_, '\n', end_ - scanned_) : nullptr;
    if (lineFeed != nullptr) {
      auto end = static_cast<size_t>(static_cast<char*>(lineFeed) - buffer_);
      *line = upToFirstNul({buffer_ + start_, end - start_});
      start_ = scanned_ = end + 1;
      return Status::kLine;
    }
    scanned_ = end_;
    if (atEnd_) {
      if (start_ == end_)
        return Status::kEnd;
      // A last line without its line feed is still a line.
      *line = upToFirstNul({buffer_ + start_, end_ - start_});
      start_ = scanned_ = end_;
      return Status::kLine;
    }
    if (!makeRoom())
      return failed(ENOMEM);  // the line does not fit in the memory available
    if (!output_.flush())     // the read may wait for the user
      return Status::kEnd;    // nobody can see the session: it ends here
    ssize_t count = read(fd_, buffer_ + end_, capacity_ - end_);
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only a non-blocking descriptor says this; wait for its next bytes.
      if (int error = waitFor(fd_, POLLIN); error != 0)
        return failed(error);
      continue;
    }
    if (count < 0)
      return failed(errno);  // the part of a line read so far is not sent
    if (count == 0)
      atEnd_ = true;
    end_ += static_cast<size_t>(count);
  }
}

// Says why the input failed, after what the session wrote so far (the
// prompt), so that where standard output and standard error reach one
// screen the reason follows the prompt and the transcript's "Reading
// failed." follows the reason.
LineSource::Status StreamLineReader::failed(int error) {
  static_cast<void>(output_.flush());  // a failure of its own is said there
  report("standard input", error);
  return Status::kFailed;
}

// Ensures room for a read worth its system call: first by moving the
// pending line to the front, then by growing.
bool StreamLineReader::makeRoom() {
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
void StreamLineReader::shrinkAfterHugeLine() {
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
