#include "Log.h"

#include <fcntl.h>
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
#include <string>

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

namespace {

// A terminal says POLLOUT when it has any room at all, and a blocking write
// then waits for the rest of the line until somebody reads the terminal (a
// stopped pty, a window that has gone quiet). Setting O_NONBLOCK on the
// descriptor would change the open file that the shell and every other
// process on the terminal share, and make their writes fail; so the log
// writes through an open file of its own.
//
// `fd`, a terminal, opened again as an open file of the caller's own,
// non-blocking; none (-1) when it cannot be. By its name first, then by
// /proc, whose link reaches the terminal also where its name is not found
// (another mount namespace); either way it must be the same device.
UniqueFd ownNonBlockingTerminal(int fd) {
  struct stat terminal {};
  if (fstat(fd, &terminal) == -1)
    return {};
  std::string names[2];
  char name[256];
  if (ttyname_r(fd, name, sizeof name) == 0)
    names[0] = name;
  names[1] = "/proc/self/fd/" + std::to_string(fd);
  for (const std::string& path : names) {
    if (path.empty())
      continue;
    UniqueFd own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (own.get() != -1 && fstat(own.get(), &opened) == 0 && S_ISCHR(opened.st_mode) &&
        opened.st_rdev == terminal.st_rdev)
      return own;
  }
  return {};
}

}  // namespace

Log::Log(int fd) : fd_(fd) {
  struct stat info {};
  bool known = fstat(fd, &info) == 0;
  askFirst_ = !known || !S_ISREG(info.st_mode);
  if (known && isatty(fd) == 1) {
    own_ = ownNonBlockingTerminal(fd);
    fd_ = own_.get();  // -1: every line is dropped, and counted
    if (fd_ == -1) {
      // Said once, before any client can be kept waiting by it, and only
      // when the terminal takes it at once: this write is on the blocking
      // open file that the stub was given. A terminal says POLLOUT only
      // with room for far more than this line (a pty frees its room a few
      // KiB at a time), and none while it is stopped or full; then the
      // line is dropped, as any other would be.
      constexpr std::string_view kNoLog =
          "quarnel-stub: the terminal cannot be opened again without blocking: no log\n";
      pollfd entry{fd, POLLOUT, 0};
      if (poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0) {
        [[maybe_unused]] ssize_t ignored = ::write(fd, kNoLog.data(), kNoLog.size());
      }
    }
  }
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
  if (text.empty())
    return;  // no line, and none to drop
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
    // After a line cut short, the count starts a line of its own.
    if (cut_)
      waiting_ += '\n';
    cut_ = false;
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
  pollfd entry{fd_, POLLOUT, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

void Log::flush() {
  size_t written = 0;  // bytes of waiting_ taken
  size_t next = 0;     // the first entry not (wholly) taken
  while (next < ends_.size()) {
    // Whole lines: all of them for a regular file, which never keeps a
    // write waiting for a reader, so it is written without asking first.
    // Else PIPE_BUF bytes at most, once poll(2) says the descriptor can take
    // them: it says so for a pipe only when PIPE_BUF bytes fit, and a write
    // of at most that much is then taken whole. A line is shorter than
    // PIPE_BUF, so there is always one.
    size_t last = next;
    while (last < ends_.size() && (!askFirst_ || ends_[last].end - written <= PIPE_BUF))
      ++last;
    if (askFirst_ && !writable())
      break;
    size_t size = ends_[last - 1].end - written;
    ssize_t took = ::write(fd_, waiting_.data() + written, size);
    if (took <= 0)
      break;
    written += static_cast<size_t>(took);
    while (next < ends_.size() && ends_[next].end <= written)
      ++next;
    if (static_cast<size_t>(took) < size) {
      cut_ = true;  // cut short: the rest is lost
      break;
    }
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
