// The stub's log on standard error, which never holds up serving.
#ifndef QUARNEL_STUB_LOG_H_
#define QUARNEL_STUB_LOG_H_

#include <string>
#include <string_view>

namespace quarnel_stub {

// The exit status after a system call failed.
constexpr int kExitFailure = 1;

// Lines on standard error, each "quarnel-stub: " and its text. Logging must
// never hold up serving: a line goes out only when standard error can take
// it at once. poll(2) reports a pipe writable only when PIPE_BUF bytes fit,
// and a write of at most that much is then taken whole, so the write never
// blocks; a line that cannot go is counted, and the count is written before
// the next line that can. A regular file never keeps a write waiting for a
// reader, so it is written without asking first.
class Log {
 public:
  Log();
  // "quarnel-stub: ", the first kMaxLine bytes of `text`, and a line end.
  void line(std::string_view text);
  // `text` as it is, under the same rules: the usage, which is no log line.
  void raw(std::string_view text);
  // Logs `what` with the reason errno gives, and exits with kExitFailure.
  [[noreturn]] void die(std::string_view what);

 private:
  static constexpr size_t kMaxLine = 1024;  // well below PIPE_BUF
  void write(std::string& out);

  bool askFirst_ = true;
  unsigned long long dropped_ = 0;
};

// Bytes from the network or the command line, made safe for a log line:
// printable ASCII as it is, any other byte (and the backslash) as \xhh, the
// first 64 bytes at most, then "..." when there were more (or `more`).
std::string printable(std::string_view bytes, bool more = false);

}  // namespace quarnel_stub

#endif  // QUARNEL_STUB_LOG_H_
