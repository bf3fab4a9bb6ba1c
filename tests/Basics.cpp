/*
 * Keeps the harness's waits on the steady clock, ties a scratch directory to an object's life, and
 * builds and searches the text that tests compare.
 */
#include "Basics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "SystemError.h"

namespace harness {

bool underChecker() {
  return getenv("MOCK_MARKET_WRAPPER") != nullptr;
}

int Deadline::remainingMs() const {
  auto left = std::chrono::duration_cast<milliseconds>(at_ - std::chrono::steady_clock::now());
  // The cast above drops fractions, so with 0.4 ms left this is already 0 and passed() holds.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool waitUntil(const std::function<bool()>& condition, milliseconds limit) {
  Deadline deadline(limit);
  // The condition is tested before the deadline, so even a limit of 0 tests it once.
  while (!condition()) {
    if (deadline.passed())
      return false;
    usleep(1000);
  }
  return true;
}

TemporaryDirectory::TemporaryDirectory() {
  char name[] = "/tmp/mock-market-test.XXXXXX";
  if (mkdtemp(name) == nullptr)
    fail("mkdtemp");
  path_ = name;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code error;
  // With an error_code, a file that cannot be removed is reported below as a test failure instead
  // of throwing out of the destructor, which would end the whole run.
  std::filesystem::remove_all(path_, error);
  if (error)
    ADD_FAILURE() << "could not remove " << path_ << ": " << error.message();
}

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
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
  // The search resumes after the whole match, so overlaps do not count: "aa" occurs once in "aaa".
  for (size_t at = haystack.find(text); at != std::string_view::npos;
       at = haystack.find(text, at + text.size()))
    ++count;
  return count;
}

}  // namespace harness
