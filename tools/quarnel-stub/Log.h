// The stub's log, on standard error, which never holds up serving.
#ifndef QUARNEL_STUB_LOG_H_
#define QUARNEL_STUB_LOG_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "UniqueFd.h"

namespace quarnel_stub {

// The exit status after a system call failed.
constexpr int kExitFailure = 1;

// Lines on standard error, each "quarnel-stub: " and its text, which never
// hold up serving: a line goes only when the descriptor takes it at once;
// one that cannot is dropped and counted, and the count goes on a line of
// its own before the next line that can. While a Batch lives, lines wait
// (kMaxWaiting bytes at most) and go together at flush(), which the server
// loop calls before it waits again.
class Log {
 public:
  // Lines wait while one lives, and go at flush() and at its end.
  class Batch {
   public:
    explicit Batch(Log& log);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    Log& log_;
  };

  // Logs to `fd`, which stays the caller's. A terminal is written through
  // an open file of the log's own, opened again; where it cannot be, every
  // line is dropped, and one says so first if the terminal takes it at once.
  explicit Log(int fd = 2);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // "quarnel-stub: ", the first kMaxLine bytes of `text`, and a line end.
  void line(std::string_view text);
  // The same for the text of `parts` one after another, which the server
  // loop makes its busiest lines of without building a string first.
  void line(std::initializer_list<std::string_view> parts);
  // The first kMaxLine bytes of `text` as they are, under the same rules:
  // the usage, which is no log line.
  void raw(std::string_view text);
  // Logs `what` with the reason errno gives, writes every line that waits,
  // and exits with kExitFailure.
  [[noreturn]] void die(std::string_view what);
  // Writes the lines that wait, or counts them dropped: none waits after.
  void flush();

 private:
  static constexpr size_t kMaxLine = 1024;  // well below PIPE_BUF
  // What waits at most; a few hundred lines.
  static constexpr size_t kMaxWaiting = size_t{64} * 1024;

  struct Waiting {
    size_t end;                // where it ends in waiting_
    unsigned long long lines;  // the lines it stands for: 1, or a count's
  };

  // Makes room for `bytes` more, and puts the count of dropped lines first.
  void prepare(size_t bytes);
  void added();
  bool writable() const;

  int fd_;        // where the lines go: the caller's, or own_
  UniqueFd own_;  // the terminal opened again, non-blocking
  bool askFirst_ = true;
  bool cut_ = false;  // the last write stopped in the middle of a line
  int batches_ = 0;
  std::string waiting_;        // the lines that wait, one after another
  std::vector<Waiting> ends_;  // ... and where each ends
  unsigned long long dropped_ = 0;
};

// Bytes from the network or the command line, made safe for a log line:
// printable ASCII as it is, any other byte (and the backslash) as \xhh, the
// first 64 bytes at most, then "..." when there were more (or `more`).
std::string printable(std::string_view bytes, bool more = false);

}  // namespace quarnel_stub

#endif  // QUARNEL_STUB_LOG_H_
