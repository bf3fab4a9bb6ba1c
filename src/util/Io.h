// Writing to, reading from and waiting for descriptors, and the client's
// one voice on standard error.
#ifndef MOCK_MARKET_IO_H_
#define MOCK_MARKET_IO_H_

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include <sys/types.h>

// What a write does while its descriptor cannot take more (EAGAIN): waits
// until it can, and returns 0, or an error number that ends the write. A
// terminal's session waits for its terminal beside its other work so.
class WriteWait {
 public:
  virtual int waitToWrite(int fd) = 0;

 protected:
  WriteWait() = default;
  ~WriteWait() = default;
  WriteWait(const WriteWait&) = default;
  WriteWait& operator=(const WriteWait&) = default;
};

// Writes all `length` bytes of `data` to `fd`. A write that takes part of
// them (a signal, a full pipe) goes on after what it took; EINTR is tried
// again; a descriptor that says EAGAIN (non-blocking, set so by whoever
// started the client) is waited for in poll(2), so nothing is lost and no
// CPU is spent. Returns 0 once everything is written, otherwise the error
// number of the write that failed (EIO for a write that took nothing and
// gave no reason, which would otherwise spin). With `wait`, EAGAIN is
// waited for there instead.
int writeAll(int fd, const char* data, size_t length, WriteWait* wait = nullptr);

// Reads `length` bytes of the file `fd` at `offset` into `data`, however
// many reads that takes (pread(2): the file's offset stays as it is);
// EINTR is tried again. Returns 0 once all of them are read, otherwise
// the error number of the read that failed, or ENODATA for a file that
// ends before them (cut meanwhile by a writer that does not lock it).
int readAt(int fd, char* data, size_t length, off_t offset);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), however long
// that takes; a signal that interrupts the wait is no reason to stop.
// Returns 0, or the error number of poll(2).
int waitFor(int fd, short events);

// Writes "mock-market: MESSAGE" and a line end on standard error, in one
// write. Everything the client says on standard error goes through here.
void report(std::string_view message);

// Writes "mock-market: " and the parts one after another, and a line end,
// on standard error, in one write, without taking memory.
void reportParts(std::initializer_list<std::string_view> parts);

// Reports what failed and why: "mock-market: WHAT: REASON", REASON being
// strerror(3) of `error`. Callers take errno into a variable at the call
// that failed, before anything else can change it.
void report(std::string_view what, int error);

#endif  // MOCK_MARKET_IO_H_
