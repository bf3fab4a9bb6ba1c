// HistoryFile while another process holds the file's lock: no step waits
// for it for long, and nothing that was added is lost unsaid.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "Harness.h"
#include "HistoryCases.h"
#include "HistoryFile.h"
#include "Io.h"

namespace {

using namespace harness;
using namespace history_cases;

constexpr const char* kRelease = "<release>";  // a LockCase step: the holder lets go
// A LockCase step: the holder lets go 200 ms after it is told, which is
// after the session has gone on to its next step (or its end).
constexpr const char* kReleaseSoon = "<release soon>";
// What the steps of a case take together at most: a lock held elsewhere
// holds up a session for 0.5 s at a time, and only the first time. The
// bound turns a wait much longer than that (5 s) into a failure; it is no
// measure of speed.
constexpr std::chrono::milliseconds kStepsWithin{3000};

struct LockCase {
  const char* name;
  std::string before = {};              // the file
  std::vector<std::string> steps = {};  // kLoad, kRelease, or an ID to add
  std::string after = {};
  std::string err = {};  // <PATH> is the history path
  std::vector<std::string> ids = {};
};
PRINTS_ITS_NAME(LockCase);

class HistoryLock : public testing::TestWithParam<LockCase> {};

// Another process holds the file's lock from before the session starts
// until the session lets it go (kRelease) or ends. No step waits for it
// for long, and nothing that was added is lost unsaid.
TEST_P(HistoryLock, HoldsUpNoSession) {
  const LockCase& c = GetParam();
  TemporaryDirectory directory;
  std::string path = directory.path() + "/history";
  writeFile(path, c.before);
  ForkedChild child([&] {
    int held[2], release[2];
    if (pipe(held) == -1 || pipe(release) == -1)
      return 120;
    pid_t holder = fork();
    if (holder == -1)
      return 121;
    if (holder == 0) {
      UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      char byte = 'h';
      if (file.get() == -1 || flock(file.get(), LOCK_EX) == -1 || write(held[1], &byte, 1) != 1)
        _exit(1);
      close(release[1]);
      // Until it is told, or the session has gone.
      ssize_t got = 0;
      while ((got = read(release[0], &byte, 1)) == -1 && errno == EINTR) {
      }
      if (got == 1) {
        timespec soon{0, 200'000'000};
        while (nanosleep(&soon, &soon) == -1 && errno == EINTR) {
        }
      }
      _exit(0);
    }
    close(release[0]);
    char byte = 0;
    if (read(held[0], &byte, 1) != 1)
      return 122;
    auto letGo = [&] {
      close(release[1]);
      int status = 0;
      return waitpid(holder, &status, 0) == holder;
    };
    bool released = false;
    {
      HistoryFile history(HistoryFile::Place{path, false, ""});
      auto started = std::chrono::steady_clock::now();
      for (const std::string& step : c.steps) {
        if (step == kLoad) {
          history.load();
        } else if (step == kRelease) {
          released = letGo();
        } else if (step == kReleaseSoon) {
          char soon = 's';
          if (write(release[1], &soon, 1) != 1)
            return 124;
        } else {
          history.add(step);
        }
      }
      auto took = std::chrono::steady_clock::now() - started;
      if (took > kStepsWithin)
        report("the steps took " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
               " ms");
      say(linesOf({history.ids().begin(), history.ids().end()}));
    }
    if (!released && !letGo())
      return 123;
    return 0;
  });
  Outcome outcome = child.finish();
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, substituted(c.err, "<PATH>", path));
  EXPECT_EQ(outcome.out, linesOf(c.ids)) << "the session's history";
  EXPECT_EQ(fileText(path), c.after);
  EXPECT_EQ(namesUnder(directory.path()), std::set<std::string>{"history"});
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryLock,
    testing::Values(
        // The load reads the file without the lock; the IDs wait, and go to
        // the file in their order when the lock is next free.
        LockCase{.name = "WhatWaitsIsAppendedWhenTheLockIsFree",
                 .before = "OLD\n",
                 .steps = {kLoad, "A", "B", kRelease, "C"},
                 .after = "OLD\nA\nB\nC\n",
                 .ids = {"OLD", "A", "B", "C"}},
        LockCase{.name = "WhatWaitsIsAppendedAtTheEndWhenTheLockIsFree",
                 .before = "OLD\n",
                 .steps = {kLoad, "A", kRelease},
                 .after = "OLD\nA\n",
                 .ids = {"OLD", "A"}},
        // The session's end waits for the lock once more, as long as an
        // append does.
        LockCase{.name = "WhatWaitsIsAppendedWhenTheLockIsFreedAtTheEnd",
                 .before = "OLD\n",
                 .steps = {kLoad, "A", kReleaseSoon},
                 .after = "OLD\nA\n",
                 .ids = {"OLD", "A"}},
        // Only the first ID that waits waits for the lock; the others only
        // look.
        LockCase{.name = "OnlyTheFirstWaitingIdWaits",
                 .before = "OLD\n",
                 .steps = std::vector<std::string>{kLoad} + numberedIds("X", 1, 10) +
                          std::vector<std::string>{kRelease},
                 .after = "OLD\n" + numbered("X", 1, 10),
                 .ids = std::vector<std::string>{"OLD"} + numberedIds("X", 1, 10)},
        // What waits is bounded; every ID that is not saved is counted.
        LockCase{.name = "TheLastThousandThatWaitAreAppended",
                 .before = "OLD\n",
                 .steps = std::vector<std::string>{kLoad} + numberedIds("X", 1, 1001) +
                          std::vector<std::string>{kRelease},
                 .after = "OLD\n" + numbered("X", 2, 1001),
                 .err = "mock-market: history file <PATH>: locked by another process meanwhile; "
                        "1 ID not saved\n",
                 .ids = numberedIds("X", 2, 1001)},
        LockCase{.name = "EveryIdNotSavedIsCounted",
                 .before = "OLD\n",
                 .steps = std::vector<std::string>{kLoad} + numberedIds("X", 1, 1500),
                 .after = "OLD\n",
                 .err = "mock-market: history file <PATH>: still locked by another process; 1500 "
                        "IDs not saved\n",
                 .ids = numberedIds("X", 501, 1500)},
        LockCase{.name = "WhatStillWaitsAtTheEndIsSaidNotSaved",
                 .before = "OLD\n",
                 .steps = {kLoad, "A", "B"},
                 .after = "OLD\n",
                 .err = "mock-market: history file <PATH>: still locked by another process; 2 "
                        "IDs not saved\n",
                 .ids = {"OLD", "A", "B"}},
        // A file that needs a trim is read all the same, and trimmed by an
        // append once the lock is had.
        LockCase{.name = "ALoadThatWouldTrimOnlyReads",
                 .before = numbered("ID", 1, 1500),
                 .steps = {kLoad, kRelease, "X"},
                 .after = numbered("ID", 1, 1500) + "X\n",
                 .ids = numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"}}),
    CaseName());

// ------------------------------------------- the retries at the prompt

// Reads `count` bytes from `fd` within `limit`; false when they do not come.
bool readBytes(int fd, size_t count, std::chrono::milliseconds limit) {
  Deadline deadline(limit);
  for (size_t got = 0; got < count;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, deadline.remainingMs()) <= 0)
      return false;
    char byte = 0;
    if (read(fd, &byte, 1) != 1)
      return false;
    ++got;
  }
  return true;
}

// An ID typed while another process holds the lock waits; the session
// then waits for input as the reader at the prompt does, for as long as
// retryWaiting() says, and tries again. The lock comes free only after a
// retry has failed: the ID still reaches the file soon after (within the
// next retry, 0.25 s), with nothing typed.
TEST(HistoryRetry, AnIdReachesTheFileSoonAfterTheLockIsFreeAlsoAfterAFailedRetry) {
  TemporaryDirectory directory;
  std::string path = directory.path() + "/history";
  writeFile(path, "");
  UniqueFd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  int ticks[2], end[2];
  ASSERT_EQ(pipe(ticks), 0);
  ASSERT_EQ(pipe(end), 0);
  UniqueFd ticksRead(ticks[0]), ticksWrite(ticks[1]), endRead(end[0]), endWrite(end[1]);
  ForkedChild child([&] {
    ticksRead.reset();
    endWrite.reset();
    HistoryFile history(HistoryFile::Place{path, false, "", std::chrono::milliseconds(20)});
    history.add("X");
    for (;;) {
      // As the reader at the prompt: the wait is poll(2)'s, -1 for ever.
      int wait = history.retryWaiting();
      if (write(ticksWrite.get(), "r", 1) != 1)
        return 120;
      pollfd told{endRead.get(), POLLIN, 0};
      if (poll(&told, 1, wait) > 0)
        return 0;  // told to end
    }
  });
  ticksWrite.reset();
  endRead.reset();
  // The first call only waits; the second one tries the lock, which is
  // still held. Then the session waits in poll(2) again.
  ASSERT_TRUE(readBytes(ticksRead.get(), 2, kShortWait));
  ASSERT_TRUE(waitUntil([&] { return processState(child.pid()) == 'S'; }, kShortWait));
  EXPECT_EQ(fileText(path), "") << "appended while the lock was held";
  ASSERT_EQ(flock(held.get(), LOCK_UN), 0);
  EXPECT_TRUE(waitUntil([&] { return fileText(path) == "X\n"; }, kShortWait))
      << "not appended while the session waits for input: " << fileText(path);
  endWrite.reset();
  Outcome outcome = child.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(fileText(path), "X\n");
}

}  // namespace
