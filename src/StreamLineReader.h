// Lines from a pipe or a file.
#ifndef MOCK_MARKET_STREAM_LINE_READER_H_
#define MOCK_MARKET_STREAM_LINE_READER_H_

#include <cstddef>

#include "LineSource.h"

class OutputBuffer;

// Splits one descriptor (standard input) into lines. The line handed out
// points into the reader's own buffer, so a line is stored once, however
// long it is. The buffer grows with
// realloc(3), which for large blocks moves pages rather than copying them, so
// a huge line costs about its own size in memory.
//
// The prompt goes to the output buffer, which is flushed before each read(2)
// that may wait. A descriptor that says EAGAIN is waited for with poll(2).
// A failure is said on standard error with its reason
// ("mock-market: standard input: REASON") before kFailed is returned.
class StreamLineReader : public LineSource {
 public:
  StreamLineReader(int fd, OutputBuffer& output) : fd_(fd), output_(output) {}
  ~StreamLineReader() override;
  StreamLineReader(const StreamLineReader&) = delete;
  StreamLineReader& operator=(const StreamLineReader&) = delete;

  Status readLine(std::string_view prompt, std::string_view* line) override;

 private:
  Status failed(int error);
  bool makeRoom();
  void shrinkAfterHugeLine();

  static constexpr size_t kInitialCapacity = size_t{64} * 1024;
  static constexpr size_t kMinimumRead = size_t{4} * 1024;

  int fd_;
  OutputBuffer& output_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;    // first byte not yet handed out
  size_t scanned_ = 0;  // bytes before this hold no line feed of the pending line
  size_t end_ = 0;      // one past the last byte read
  bool atEnd_ = false;  // read(2) reported the end of input
};

#endif  // MOCK_MARKET_STREAM_LINE_READER_H_
