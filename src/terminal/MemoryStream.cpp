/*
 * Collects a stdio stream's output in memory, flushing it before each read.
 */
#include "MemoryStream.h"

#include <cstdlib>

MemoryStream::MemoryStream() : file_(open_memstream(&text_, &size_)) {}

MemoryStream::~MemoryStream() {
  if (file_ != nullptr)
    fclose(file_);  // a stream in memory: nothing to fail
  // Only after fclose(3), which may still reallocate the buffer.
  free(text_);
}

std::string_view MemoryStream::text() {
  if (file_ == nullptr || fflush(file_) != 0)
    return {};
  return {text_, size_};
}

void MemoryStream::empty() {
  if (file_ != nullptr)
    rewind(file_);
}
