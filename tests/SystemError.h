// The harness's one way of failing a system call: it throws, and
// GoogleTest reports the exception as the test's failure.
#ifndef MOCK_MARKET_TESTS_SYSTEM_ERROR_H_
#define MOCK_MARKET_TESTS_SYSTEM_ERROR_H_

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace harness {

[[noreturn]] inline void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_SYSTEM_ERROR_H_
