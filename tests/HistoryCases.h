// What the tests of the history file share: files of IDs in a directory of
// the test's own, the ordinary user that the cases run as, and the
// child's standard output. Each case runs HistoryFile in a child process
// of its own (ForkedChild), so that its standard error is its own and,
// when the tests run as root, it can run as an ordinary user for whom a
// file's mode means something.
#ifndef MOCK_MARKET_TESTS_HISTORY_CASES_H_
#define MOCK_MARKET_TESTS_HISTORY_CASES_H_

#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace history_cases {

constexpr uid_t kNobody = 65534;
constexpr const char* kLoad = "<load>";  // a step that loads, where a step may add an ID

// `directory`/`name`.
std::string pathIn(const std::string& directory, const std::string& name);

// Writes `text` to `path`, of `mode`; a failure fails the test.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600);

// The lines of numberedIds(prefix, from, to).
std::string numbered(const std::string& prefix, int from, int to);

// The last `count` of `ids`, or all of them.
std::vector<std::string> lastOf(const std::vector<std::string>& ids, size_t count);

// `a`, then `b`.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b);

// Replaces each `from` in `text` with `to`.
std::string substituted(std::string text, const std::string& from, const std::string& to);

// The names under `directory`, with those of its subdirectories.
std::set<std::string> namesUnder(const std::string& directory);

// Whether the process is root, who is let past every file's mode; the
// cases then run as nobody.
bool isRoot();

// In a child: becomes nobody, if root. False when that fails.
bool becomeOrdinaryUser();

// Gives everything under `directory`, and it, to nobody, if root.
void handOver(const std::string& directory);

// Writes `text` on the child's standard output.
void say(const std::string& text);

}  // namespace history_cases

#endif  // MOCK_MARKET_TESTS_HISTORY_CASES_H_
