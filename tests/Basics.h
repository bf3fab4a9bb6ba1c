// What every part of the harness, and the tests, share: the limits of
// waits, deadlines, a directory of a test's own, and the naming of
// parameterised cases.
#ifndef MOCK_MARKET_TESTS_BASICS_H_
#define MOCK_MARKET_TESTS_BASICS_H_

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

using std::chrono::milliseconds;

// Whether the client runs under a checker such as valgrind
// (MOCK_MARKET_WRAPPER): a test that cannot run so skips itself, saying
// why, with GTEST_SKIP.
bool underChecker();

// Limits for waits. A limit turns a hang into a failure and is no measure
// of speed: a passing test never waits for it. So each is generous enough
// for a machine loaded by other work, and longer again under a checker
// such as valgrind, which runs the client many times slower. kShortWait
// bounds one step (a connection, a task, an answer, a helper's run),
// kLongWait a whole session or a large transfer.
inline const milliseconds kShortWait{underChecker() ? 90'000 : 30'000};
inline const milliseconds kLongWait{underChecker() ? 180'000 : 60'000};

// A host name that no resolver knows, and that the resolver refuses before
// it would ask a name server (no host name holds a blank): a test that
// looks it up sends nothing beyond loopback.
inline constexpr const char* kUnknownHost = "no such host";

// A point in time after which a wait gives up.
class Deadline {
 public:
  explicit Deadline(milliseconds limit) : at_(std::chrono::steady_clock::now() + limit) {}
  // Milliseconds left, at least 0, for poll(2).
  int remainingMs() const;
  bool passed() const { return remainingMs() == 0; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// Polls `condition` every millisecond until it holds (true) or `limit`
// runs out (false).
bool waitUntil(const std::function<bool()>& condition, milliseconds limit);

// A directory of the test's own under /tmp, removed with what is in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the file at `path` holds; empty when it cannot be read, as a /proc
// file of a process that has just ended cannot. It never throws.
std::string fileText(const std::string& path);

// `prefix` numbered `from` to `to`: "ID1", "ID2", ... as a history holds them.
std::vector<std::string> numberedIds(std::string_view prefix, int from, int to);

// The `ids` a line each, as a history file holds them.
std::string linesOf(const std::vector<std::string>& ids);

// How often `text` occurs in `haystack`.
size_t occurrences(std::string_view haystack, std::string_view text);

// Names a parameterised case after its `name` field, in the test's name.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& test) const {
    return test.param.name;
  }
};

}  // namespace harness

// Names a parameterised case after its `name` field where GoogleTest shows
// the parameter (which it would otherwise print as the case's raw bytes):
// PRINTS_ITS_NAME(SomeCase); after the case's declaration.
// NOLINTBEGIN(bugprone-macro-parentheses): `Case` is a type.
#define PRINTS_ITS_NAME(Case)                                      \
  [[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { \
    *os << c.name;                                                 \
  }                                                                \
  static_assert(true, "a semicolon follows")
// NOLINTEND(bugprone-macro-parentheses)

#endif  // MOCK_MARKET_TESTS_BASICS_H_
