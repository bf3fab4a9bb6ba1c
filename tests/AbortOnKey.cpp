// Built as a library that the terminal tests preload into the client: a
// read of standard input that takes a "!" aborts the process with abort(3),
// as a failed check in the C library (a heap found corrupt) does, so that
// a test can see what such a fault leaves of the terminal.
// <unistd.h> is left out: with _FORTIFY_SOURCE it defines read() itself.
#include <dlfcn.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  using Read = ssize_t (*)(int, void*, size_t);
  auto* real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
  if (real == nullptr)
    abort();
  ssize_t got = real(fd, buffer, count);
  if (fd == 0 && got > 0 && memchr(buffer, '!', static_cast<size_t>(got)) != nullptr)
    abort();
  return got;
}
