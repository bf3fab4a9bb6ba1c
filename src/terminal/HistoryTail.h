// Reading the end of a history file: its last lines, newest first, a block
// at a time.
#ifndef MOCK_MARKET_HISTORY_TAIL_H_
#define MOCK_MARKET_HISTORY_TAIL_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// How much of a file's end readTail() looks at, and what it keeps.
struct TailLimits {
  size_t longestId;  // a longer line is no ID: looked through for its start, never kept
  size_t readLimit;  // the most of the file's end that is read
  size_t block = size_t{64} * 1024;  // read this much at a time
};

// The end of a history file, as far as it was read.
struct Tail {
  std::vector<std::string> ids;  // its IDs (lines that are not empty nor too long), oldest first
  size_t lines = 0;              // its lines, empty and long ones too
  size_t longLines = 0;          // its lines longer than TailLimits::longestId
  bool whole = false;            // these are all the lines of the file
};

// Reads the file `fd` backwards from its end a block at a time, until
// `wanted` IDs are found, or the start of the file, or `limits.readLimit`
// bytes: a file of any size, or one huge line, costs at most that in time.
// Only the IDs are kept, each of `limits.longestId` bytes at most, so
// memory is bounded by what `wanted` of them take: a longer line is looked
// through for its start, not kept. A line that starts within the limit is
// taken, also one that starts right at it; one that starts further back is
// not. `keepIds` false only counts. A file that shrinks while it is read
// (a writer that does not lock it cut it) is read again from its new end.
// Returns 0 or an error number.
//
// A function of the descriptor alone: what it reads is all it knows.
int readTail(int fd, size_t wanted, bool keepIds, const TailLimits& limits, Tail* tail);

#endif  // MOCK_MARKET_HISTORY_TAIL_H_
