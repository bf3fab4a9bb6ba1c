// Sessions of HistoryFile that append at once, each in a process of its
// own, on one file: nothing is lost, nothing glued, nothing left beside.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Harness.h"
#include "HistoryCases.h"
#include "HistoryFile.h"

namespace {

using namespace harness;
using namespace history_cases;

struct RaceCase {
  const char* name;
  int sessions = 0;     // processes, each a session
  int idsEach = 0;      // that each adds, as fast as it can
  int linesBefore = 0;  // of the file before
};
PRINTS_ITS_NAME(RaceCase);

class HistoryRaces : public testing::TestWithParam<RaceCase> {};

// When each add() of each session began and ended, in nanoseconds of the
// monotonic clock: in memory that the sessions' processes share with the
// test.
class AddTimes {
 public:
  AddTimes(int sessions, int idsEach)
      : idsEach_(static_cast<size_t>(idsEach)),
        bytes_(sizeof(int64_t) * 2 * static_cast<size_t>(sessions) * idsEach_),
        times_(static_cast<int64_t*>(
            mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    if (times_ == MAP_FAILED)
      throw std::runtime_error("mmap failed");
  }
  ~AddTimes() { munmap(times_, bytes_); }
  AddTimes(const AddTimes&) = delete;
  AddTimes& operator=(const AddTimes&) = delete;

  static int64_t now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
  }
  // Of the ID numbered `id` (1, 2, ...) of `session`.
  int64_t& began(int session, int id) { return times_[at(session, id)]; }
  int64_t& ended(int session, int id) { return times_[at(session, id) + 1]; }

 private:
  size_t at(int session, int id) const {
    return 2 * (static_cast<size_t>(session) * idsEach_ + static_cast<size_t>(id - 1));
  }
  size_t idsEach_;
  size_t bytes_;
  int64_t* times_;
};

// Sessions that append at once, as fast as they can, each in a process of
// its own. The file holds the IDs appended last, none missing: each
// session's IDs in it are its last ones, in order, and every ID whose add
// began after the add of the file's first line had ended is in it. It
// holds 1000 lines at least and 2000 at most, and nothing is left beside.
TEST_P(HistoryRaces, LoseNoId) {
  const RaceCase& c = GetParam();
  TemporaryDirectory directory;
  std::string path = directory.path() + "/history";
  if (c.linesBefore > 0)
    writeFile(path, numbered("OLD", 1, c.linesBefore));
  AddTimes times(c.sessions, c.idsEach);
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  UniqueFd startRead(start[0]), startWrite(start[1]);
  std::vector<std::unique_ptr<ForkedChild>> children;
  children.reserve(static_cast<size_t>(c.sessions));
  for (int session = 0; session < c.sessions; ++session) {
    children.push_back(std::make_unique<ForkedChild>([&, session] {
      // All start together: when the test closes its end of the pipe.
      startWrite.reset();
      char byte = 0;
      if (read(startRead.get(), &byte, 1) != 0)
        return 125;
      // Racing sessions on a loaded machine can hold the lock past the
      // usual bound between them (a trim's fsync behind other tests'
      // writes): what is asked here is that no race loses an ID, not how
      // long a session waits, which HistoryLock holds.
      HistoryFile history(HistoryFile::Place{.path = path, .lockWait = kShortWait});
      history.load();
      for (int i = 1; i <= c.idsEach; ++i) {
        times.began(session, i) = AddTimes::now();
        history.add("S" + std::to_string(session) + "-" + std::to_string(i));
        times.ended(session, i) = AddTimes::now();
      }
      return 0;
    }));
  }
  startWrite.reset();
  for (auto& child : children) {
    Outcome outcome = child->finish();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.err, "");
  }

  std::string text = fileText(path);
  ASSERT_TRUE(text.ends_with('\n'));
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_GE(lines.size(), 1000u);
  EXPECT_LE(lines.size(), 2000u);
  // Each session's first and last ID in the file; 0 for none.
  std::vector<int> first(static_cast<size_t>(c.sessions), 0), last = first;
  int nextOld = 0;
  // When the add of the file's first line ended: everything that began
  // after it must be there. The lines that were there before came first.
  int64_t since = INT64_MIN;
  for (const std::string& line : lines) {
    if (line.starts_with("OLD")) {
      ASSERT_EQ(since, INT64_MIN) << "an old line after a new one: " << line;
      int number = std::stoi(line.substr(3));
      ASSERT_TRUE(nextOld == 0 || number == nextOld) << line;
      nextOld = number + 1;
      continue;
    }
    int session = -1, number = -1;
    ASSERT_EQ(sscanf(line.c_str(), "S%d-%d", &session, &number), 2) << "not an ID: " << line;
    ASSERT_TRUE(session >= 0 && session < c.sessions && number >= 1 && number <= c.idsEach) << line;
    ASSERT_EQ(line, "S" + std::to_string(session) + "-" + std::to_string(number));
    auto index = static_cast<size_t>(session);
    ASSERT_TRUE(last[index] == 0 || number == last[index] + 1) << "an ID missing before " << line;
    if (first[index] == 0)
      first[index] = number;
    last[index] = number;
    if (&line == &lines.front())
      since = times.ended(session, number);
  }
  for (int session = 0; session < c.sessions; ++session) {
    auto index = static_cast<size_t>(session);
    if (first[index] != 0) {
      EXPECT_EQ(last[index], c.idsEach) << "session " << session << "'s last IDs are missing";
    }
    int mustHave = 1;  // the first of the session's IDs that must be there
    while (mustHave <= c.idsEach && times.began(session, mustHave) <= since)
      ++mustHave;
    if (mustHave <= c.idsEach) {
      EXPECT_TRUE(first[index] != 0 && first[index] <= mustHave)
          << "session " << session << " lost ID " << mustHave << " and on";
    }
  }
  EXPECT_EQ(namesUnder(directory.path()), std::set<std::string>{"history"});
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryRaces,
    testing::Values(
        RaceCase{.name = "TwoSessions", .sessions = 2, .idsEach = 1100},
        RaceCase{
            .name = "TwoSessionsOnAFullFile", .sessions = 2, .idsEach = 600, .linesBefore = 1000},
        RaceCase{.name = "FourSessions", .sessions = 4, .idsEach = 700, .linesBefore = 1500},
        RaceCase{.name = "EightSessions", .sessions = 8, .idsEach = 400}),
    CaseName());

}  // namespace
