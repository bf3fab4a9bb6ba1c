// HistoryPath, the way to the history file, where what is on the way
// changes while it is walked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include "Harness.h"
#include "HistoryCases.h"
#include "HistoryPath.h"

namespace {

using namespace harness;
using namespace history_cases;

constexpr uid_t kScratchUid = 54321;  // another user's, whom no account has

// How many times `fd` (an inotify descriptor, O_NONBLOCK) saw a file
// opened; -1 when it cannot be read.
int opensSeen(int fd) {
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (;;) {
    ssize_t got = read(fd, events, sizeof events);
    if (got == -1)
      return errno == EAGAIN ? opens : -1;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0)
        ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Between the look at the file and its open, another user's link to a
// file of root's takes the file's name. The open does not follow it (the
// file it names is never opened); the path is walked again, which finds
// the link and says so.
TEST(HistoryPathOpen, FollowsNoLinkSwappedInAfterTheLook) {
  if (!isRoot())
    GTEST_SKIP() << "runs as root only: only root can give a link to another user";
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string path = directory + "/history";
  std::string victim = directory + "/roots-file";
  std::string planted = directory + "/planted";
  writeFile(path, "OWN\n");
  writeFile(victim, "ROOT\n", 0640);
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), kScratchUid, kScratchUid), 0);
  struct stat before {};
  ASSERT_EQ(stat(victim.c_str(), &before), 0);
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_NE(watch.get(), -1);
  ASSERT_NE(inotify_add_watch(watch.get(), victim.c_str(), IN_OPEN), -1);
  ForkedChild child([&] {
    HistoryPath file(path, false, [](const std::string& what, std::string_view reason) {
      say("stopped: " + what + ": " + std::string(reason) + "\n");
    });
    bool swapped = false;
    file.beforeOpening([&] {
      if (!swapped && rename(planted.c_str(), path.c_str()) == 0)
        swapped = true;
    });
    HistoryPath::Locked locked = file.lock(true, std::chrono::milliseconds(0));
    say(swapped ? "swapped\n" : "not swapped\n");
    say(locked == HistoryPath::Locked::kNo ? "no file\n" : "a file\n");
    return 0;
  });
  Outcome outcome = child.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, "stopped: " + path +
                             ": a symbolic link of another user's; not followed\n"
                             "swapped\nno file\n");
  EXPECT_EQ(opensSeen(watch.get()), 0) << "the link's target was opened";
  EXPECT_EQ(fileText(victim), "ROOT\n");
  struct stat after {};
  ASSERT_EQ(stat(victim.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(namesUnder(directory), (std::set<std::string>{"history", "roots-file"}));
}

}  // namespace
