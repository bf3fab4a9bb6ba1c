// Telling whether two looks found one file.
#ifndef MOCK_MARKET_FILE_IDENTITY_H_
#define MOCK_MARKET_FILE_IDENTITY_H_

#include <sys/stat.h>

// Whether `a` and `b` (from fstat(2) or fstatat(2)) are the same file: its
// device and inode, whatever name or descriptor each was found by.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

#endif  // MOCK_MARKET_FILE_IDENTITY_H_
