#include "Log.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace quarnel_stub {

namespace {

constexpr std::string_view kPrefix = "quarnel-stub: ";
// The longest line that says how many were dropped.
constexpr size_t kCountLine = 64;

}  // namespace

Log::Batch::Batch(Log& log) : log_(log) {
  ++log_.batches_;
}

Log::Batch::~Batch() {
  --log_.batches_;
  log_.flush();
}

Log::Log() {
  struct stat info {};
  askFirst_ = fstat(2, &info) == -1 || !S_ISREG(info.st_mode);
}

Log::~Log() {
  flush();
}

void Log::line(std::string_view text) {
  line({text});
}

void Log::line(std::initializer_list<std::string_view> parts) {
  size_t size =
      std::accumulate(parts.begin(), parts.end(), size_t{0},
                      [](size_t sum, std::string_view part) { return sum + part.size(); });
  size = std::min(size, kMaxLine);
  prepare(kPrefix.size() + size + 1);
  waiting_ += kPrefix;
  for (std::string_view part : parts) {
    waiting_ += part.substr(0, size);
    size -= std::min(size, part.size());
  }
  waiting_ += '\n';
  added();
}

void Log::raw(std::string_view text) {
  text = text.substr(0, kMaxLine);
  prepare(text.size());
  waiting_ += text;
  added();
}

void Log::die(std::string_view what) {
  std::string message(what);
  message += ": ";
  message += strerror(errno);
  line(message);
  flush();
  exit(kExitFailure);
}

void Log::prepare(size_t bytes) {
  if (waiting_.size() + kCountLine + bytes > kMaxWaiting)
    flush();
  // Lines are dropped only by a flush, which leaves none waiting: the
  // count goes first.
  if (dropped_ > 0) {
    waiting_ += kPrefix;
    waiting_ += std::to_string(dropped_);
    waiting_ += " log lines dropped\n";
    ends_.push_back({waiting_.size(), dropped_});
    dropped_ = 0;
  }
}

void Log::added() {
  ends_.push_back({waiting_.size(), 1});
  if (batches_ == 0)
    flush();
}

bool Log::writable() const {
  pollfd entry{2, POLLOUT, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

void Log::flush() {
  size_t written = 0;  // bytes of waiting_ taken
  size_t next = 0;     // the first entry not (wholly) taken
  while (next < ends_.size()) {
    // Whole lines: all of them for a file, PIPE_BUF bytes at most else.
    // A line is shorter than PIPE_BUF, so there is always one.
    size_t last = next;
    while (last < ends_.size() && (!askFirst_ || ends_[last].end - written <= PIPE_BUF))
      ++last;
    if (askFirst_ && !writable())
      break;
    size_t size = ends_[last - 1].end - written;
    ssize_t took = ::write(2, waiting_.data() + written, size);
    if (took <= 0)
      break;
    written += static_cast<size_t>(took);
    while (next < ends_.size() && ends_[next].end <= written)
      ++next;
    if (static_cast<size_t>(took) < size)
      break;  // cut short: the rest is lost
  }
  // Not ready, gone (EPIPE: SIGPIPE is ignored), full, or cut short.
  for (size_t i = next; i < ends_.size(); ++i)
    dropped_ += ends_[i].lines;
  waiting_.clear();
  ends_.clear();
}

std::string printable(std::string_view bytes, bool more) {
  constexpr size_t kShown = 64;
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  if (bytes.size() > kShown || more)
    text += "...";
  return text;
}

}  // namespace quarnel_stub
