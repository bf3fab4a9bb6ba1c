// mock-market: an interactive console client that plays the market in front
// of a Quarnel server. It connects over TCP, reads stock IDs one line at a
// time, sends each as a task and prints the server's answer.
#ifndef MOCK_MARKET_H_
#define MOCK_MARKET_H_

#include <cstddef>
#include <string_view>

#include <sys/types.h>

struct addrinfo;

// Buffered writer for one descriptor (standard output). Bytes collect until
// flush(), so lines written back to back leave in one write(2); the client
// flushes before every call that may block, which keeps the user's view
// complete whenever the client waits. A piece too large for the buffer is
// written straight from the caller's memory instead of being copied.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  ~Output() { flush(); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void put(const char* data, size_t length);
  void put(std::string_view text) { put(text.data(), text.size()); }
  void putDecimal(size_t value);
  void flush();

 private:
  void writeAll(const char* data, size_t length) const;

  static constexpr size_t kCapacity = size_t{64} * 1024;

  int fd_;
  size_t used_ = 0;
  char buffer_[kCapacity] = {};
};

// Splits one descriptor (standard input) into lines. The line handed out
// lives inside the reader's own buffer, NUL-terminated in place of its line
// feed, so a line is stored once, however long it is. The buffer grows with
// realloc(3), which for large blocks moves pages rather than copying them, so
// a huge line costs about its own size in memory.
class LineReader {
 public:
  enum class Status {
    kLine,      // *line points at the next line, valid until the next call
    kEnd,       // end of input, or the input could not be read
    kNoMemory,  // the line does not fit in the memory available
  };

  // Flushes `output` before each read(2) that may wait for the user.
  LineReader(int fd, Output& output) : fd_(fd), output_(output) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Status readLine(const char** line);

 private:
  bool makeRoom();
  void shrinkAfterHugeLine();

  static constexpr size_t kInitialCapacity = size_t{64} * 1024;
  static constexpr size_t kMinimumRead = size_t{4} * 1024;

  int fd_;
  Output& output_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes before this hold no line feed of the pending line
  size_t end_ = 0;      // one past the last byte read
  bool atEnd_ = false;  // read(2) reported the end of input
};

// The client object: one per run. Its construction is the whole run: it
// connects, runs the stock-ID loop, and returns; its destruction reports the
// closing and releases the connection.
class MockMarket {
 public:
  MockMarket(const char* address, const char* port);
  ~MockMarket();
  MockMarket(const MockMarket&) = delete;
  MockMarket& operator=(const MockMarket&) = delete;

 private:
  int connectToQuarnel(const char* address, const char* port);
  void doWork();
  ssize_t sendTask(const char* text);
  int receiveAnswer();

  // The most bytes one receive takes from the server.
  static constexpr size_t kAnswerCapacity = 10000;

  // The two resources a run holds keep the names the system knows them by,
  // without the trailing underscore of other members.
  // The resolver's address list; null while none is held.
  addrinfo* serverInfo = nullptr;  // NOLINT(readability-identifier-naming)
  // The stream socket; -1 while none is held.
  int socketFd = -1;  // NOLINT(readability-identifier-naming)

  Output out_{1};  // standard output
};

#endif  // MOCK_MARKET_H_
