// Ownership of one file descriptor.
#ifndef MOCK_MARKET_UNIQUE_FD_H_
#define MOCK_MARKET_UNIQUE_FD_H_

#include <unistd.h>

// Owns one descriptor and closes it when it goes; -1 means none. Moving
// hands the descriptor on; copying is not allowed, so each descriptor has
// exactly one owner and is closed exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead. A failed
  // close(2) still frees the descriptor on Linux, and there is nobody left
  // to tell: whoever needs to know that the data got out checks an fsync or
  // a close of their own before this.
  void reset(int fd = -1) {
    if (fd_ != -1)
      ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

#endif  // MOCK_MARKET_UNIQUE_FD_H_
