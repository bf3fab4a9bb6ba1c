#include "HistoryTail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include <sys/stat.h>

#include "Io.h"

namespace {

// How often a file that shrinks while it is read is read again from its
// new end, before that is given up as an error.
constexpr int kTries = 4;

// readTail() of a file of `size` bytes. ENODATA when it ends sooner.
int readTailOf(int fd, off_t size, size_t wanted, bool keepIds, const TailLimits& limits,
               Tail* tail) {
  auto readable = static_cast<off_t>(std::min(static_cast<size_t>(size), limits.readLimit));
  const off_t floor = size - readable;
  // Whether a line starts right where the reading stops: the byte before
  // it ends a line.
  bool lineAtFloor = floor == 0;
  if (floor > 0) {
    char before = 0;
    if (int error = readAt(fd, &before, 1, floor - 1); error != 0)
      return error;
    lineAtFloor = before == '\n';
  }
  // Left uninitialised: only what pread(2) filled is looked at.
  std::unique_ptr<char[]> block(new char[std::min(limits.block, static_cast<size_t>(readable))]);
  std::vector<std::string> found;  // newest first
  size_t ids = 0;                  // found, or counted
  std::string line;                // the end of the line being looked at, as far as read
  size_t length = 0;               // its length so far
  bool last = true;                // it is the file's last line
  // The line being looked at starts here. True when it makes `wanted`.
  auto taken = [&] {
    ++tail->lines;
    if (length > limits.longestId) {
      ++tail->longLines;
    } else if (length > 0) {
      ++ids;
      if (keepIds)
        found.push_back(std::move(line));
    }
    line.clear();
    length = 0;
    return ids == wanted;
  };
  off_t end = size;  // the file from here on has been looked at
  while (end > floor && ids < wanted) {
    size_t piece = std::min(limits.block, static_cast<size_t>(end - floor));
    off_t from = end - static_cast<off_t>(piece);
    if (int error = readAt(fd, block.get(), piece, from); error != 0)
      return error;
    bool enough = false;
    for (size_t at = piece; !enough;) {  // block[0, at) is still to be looked at
      const void* lineEnd = memrchr(block.get(), '\n', at);
      size_t start = lineEnd == nullptr
                         ? 0
                         : static_cast<size_t>(static_cast<const char*>(lineEnd) - block.get()) + 1;
      length += at - start;
      if (length > limits.longestId)
        line.clear();  // no ID: looked through, not kept
      else if (keepIds)
        line.insert(0, block.get() + start, at - start);
      if (lineEnd == nullptr)
        break;
      at = start - 1;
      if (last && length == 0) {  // the line end of the last line
        last = false;
        continue;
      }
      last = false;
      enough = taken();
    }
    end = from;
  }
  tail->whole = ids < wanted && end == 0;
  // The first line read, which no line end read comes before: the file's
  // first, or one that starts right at the limit.
  if (ids < wanted && end == floor && lineAtFloor && size > 0)
    static_cast<void>(taken());
  if (keepIds)
    tail->ids.assign(std::make_move_iterator(found.rbegin()),
                     std::make_move_iterator(found.rend()));
  return 0;
}

}  // namespace

int readTail(int fd, size_t wanted, bool keepIds, const TailLimits& limits, Tail* tail) {
  int error = 0;
  for (int tries = 0; tries < kTries; ++tries) {
    struct stat info {};
    if (fstat(fd, &info) == -1)
      return errno;
    *tail = Tail{};
    error = readTailOf(fd, info.st_size, wanted, keepIds, limits, tail);
    if (error != ENODATA)
      return error;
  }
  return error;
}
