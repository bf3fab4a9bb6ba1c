#include "Log.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarnel_stub {

Log::Log() {
  struct stat info {};
  askFirst_ = fstat(2, &info) == -1 || !S_ISREG(info.st_mode);
}

void Log::line(std::string_view text) {
  std::string out = "quarnel-stub: ";
  out.append(text.substr(0, kMaxLine));
  out += '\n';
  write(out);
}

void Log::raw(std::string_view text) {
  std::string out(text);
  write(out);
}

void Log::die(std::string_view what) {
  std::string message(what);
  message += ": ";
  message += strerror(errno);
  line(message);
  exit(kExitFailure);
}

void Log::write(std::string& out) {
  if (dropped_ > 0)
    out.insert(0, "quarnel-stub: " + std::to_string(dropped_) + " log lines dropped\n");
  pollfd entry{2, POLLOUT, 0};
  if (!askFirst_ || (poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0)) {
    ssize_t written = ::write(2, out.data(), out.size());
    if (written == static_cast<ssize_t>(out.size())) {
      dropped_ = 0;
      return;
    }
  }
  // Not ready, gone (EPIPE: SIGPIPE is ignored), full, or cut short.
  ++dropped_;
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
