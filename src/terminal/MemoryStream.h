// A stdio stream whose output collects in memory.
#ifndef MOCK_MARKET_MEMORY_STREAM_H_
#define MOCK_MARKET_MEMORY_STREAM_H_

#include <cstdio>
#include <string_view>

// A stream made with open_memstream(3), for a library that writes to a
// FILE*: closed, and its memory freed, with this. file() is null when the
// stream could not be made.
class MemoryStream {
 public:
  MemoryStream();
  ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  FILE* file() const { return file_; }

  // What was written since the stream was made or last emptied; empty when
  // there is no stream, or when it cannot be flushed (no memory).
  std::string_view text();

  // The next write goes over what was written so far.
  void empty();

 private:
  FILE* file_ = nullptr;
  char* text_ = nullptr;
  size_t size_ = 0;
};

#endif  // MOCK_MARKET_MEMORY_STREAM_H_
