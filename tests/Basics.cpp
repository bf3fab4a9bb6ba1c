/*
 * Implements the harness's timed waits, scratch directories and small text helpers. Waits poll
 * against a Deadline on the steady clock, so setting the system time neither stretches nor cuts
 * them. The text helpers keep no state between calls.
 */
#include "Basics.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "SystemError.h"
#include "UniqueFd.h"

namespace harness {

bool underChecker() {
  return getenv("MOCK_MARKET_WRAPPER") != nullptr;
}

int Deadline::remainingMs() const {
  // The cast drops fractions, so with 0.9 ms left this gives 0 and passed() already holds.
  auto left = std::chrono::duration_cast<milliseconds>(at_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitUntil(const std::function<bool()>& condition, milliseconds limit) {
  Deadline deadline(limit);
  // The condition is tested before the deadline, so even a limit of 0 gets one try.
  while (!condition()) {
    if (deadline.passed())
      return false;
    usleep(1000);
  }
  return true;
}

TemporaryDirectory::TemporaryDirectory() {
  // A writable array, because mkdtemp(3) replaces the X's in place.
  char name[] = "/tmp/mock-market-test.XXXXXX";
  if (mkdtemp(name) == nullptr)
    fail("mkdtemp");
  path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  // With an error_code, remove_all reports a failed removal here instead of throwing out of a
  // destructor.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error)
    ADD_FAILURE() << "could not remove " << path_ << ": " << error.message();
}

std::string fileText(const std::string& path) {
  // read(2), not a stream: a stream throws when a read fails after the open,
  // as a read of /proc does for a process that ended in between (ESRCH).
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() == -1)
    return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    // An interrupted read is retried; any other error discards what was already gathered.
    ssize_t got = read(file.get(), buffer, sizeof buffer);
    if (got > 0)
      text.append(buffer, static_cast<size_t>(got));
    else if (got == 0)
      return text;
    else if (errno != EINTR)
      return {};
  }
}

std::vector<std::string> numberedIds(std::string_view prefix, int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i)
    ids.push_back(std::string(prefix) + std::to_string(i));
  return ids;
}

std::string linesOf(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    text += id;
    text += '\n';
  }
  return text;
}

size_t occurrences(std::string_view haystack, std::string_view text) {
  size_t count = 0;
  // Resumes past each match, so overlaps are not counted: "aa" occurs once in "aaa".
  for (size_t at = haystack.find(text); at != std::string_view::npos;
       at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

}  // namespace harness
