/*
 * Prepares the files a history test starts from, builds the ID lists and texts it compares with,
 * and switches to the unprivileged user. A test run as root plants its files first, then calls
 * handOver, and only then drops root in the child, since nobody could not change the owners.
 */
#include "HistoryCases.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Harness.h"
#include "Io.h"

namespace history_cases {

using harness::linesOf;
using harness::numberedIds;

std::string pathIn(const std::string& directory, const std::string& name) {
  std::string path = directory;
  path += '/';
  path += name;
  return path;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  // The stream has closed by now, so even mode 0400 comes after the writing; chmod also overrides
  // the umask.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::string numbered(const std::string& prefix, int from, int to) {
  return linesOf(numberedIds(prefix, from, to));
}

std::vector<std::string> lastOf(const std::vector<std::string>& ids, size_t count) {
  // With 900 IDs and a count of 1000, min gives 900, so the range starts at begin, not before it.
  return {ids.end() - static_cast<std::ptrdiff_t>(std::min(count, ids.size())), ids.end()};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string substituted(std::string text, const std::string& from, const std::string& to) {
  // The search resumes past the inserted text, so a replacement containing `from` is not expanded
  // again; `from` must not be empty, or the loop never ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::set<std::string> namesUnder(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    names.insert(entry.path().lexically_relative(directory).string());
  return names;
}

bool isRoot() {
  return geteuid() == 0;
}

bool becomeOrdinaryUser() {
  if (!isRoot())
    return true;
  // Groups go first: after setuid the process may no longer change them.
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

void handOver(const std::string& directory) {
  if (!isRoot())
    return;
  ASSERT_EQ(lchown(directory.c_str(), kNobody, kNobody), 0);
  // lchown changes a link itself, so dangling links work and targets elsewhere keep their owner.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
}

void say(const std::string& text) {
  static_cast<void>(writeAll(1, text.data(), text.size()));
}

}  // namespace history_cases
