// HistoryFile on a file of somebody else's, run as root (sudo -E) and as
// an ordinary user: a trim keeps the file's owner, or does not replace it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "Harness.h"
#include "HistoryCases.h"
#include "HistoryFile.h"

namespace {

using namespace harness;
using namespace history_cases;

// An owner and a group that no account has, for a file of somebody else's.
constexpr uid_t kScratchUid = 54321;
constexpr gid_t kScratchGid = 54322;

struct OwnerCase {
  const char* name;
  bool asNobody = false;  // the session runs as nobody, not as root
  mode_t mode = 0600;     // of the file before
  int added = 0;          // IDs added after the load
  std::string after = {};
  std::string err = {};   // <PATH> is the history path
  bool replaced = false;  // the load's trim put a new file there
  mode_t modeAfter = 0600;
};
PRINTS_ITS_NAME(OwnerCase);

class HistoryOwner : public testing::TestWithParam<OwnerCase> {};

// A file of 1500 lines of somebody else's, which the load trims.
TEST_P(HistoryOwner, StaysTheFilesOwn) {
  const OwnerCase& c = GetParam();
  if (!isRoot())
    GTEST_SKIP() << "runs as root only: only root can give a file to a user of the test's own";
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string path = directory + "/history";
  writeFile(path, numbered("ID", 1, 1500), c.mode);
  ASSERT_EQ(chown(path.c_str(), kScratchUid, kScratchGid), 0);
  if (c.asNobody) {
    ASSERT_EQ(chown(directory.c_str(), kNobody, kNobody), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ForkedChild child([&] {
    if (c.asNobody && !becomeOrdinaryUser())
      return 125;
    umask(0777);  // the new file's mode is 0600 whatever the umask
    HistoryFile history(HistoryFile::Place{path, false, ""});
    history.load();
    for (const std::string& id : numberedIds("X", 1, c.added))
      history.add(id);
    return 0;
  });
  Outcome outcome = child.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, substituted(c.err, "<PATH>", path));
  EXPECT_EQ(fileText(path), c.after);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, kScratchUid);
  EXPECT_EQ(after.st_gid, kScratchGid);
  EXPECT_EQ(after.st_mode & 07777, c.modeAfter);
  EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
  EXPECT_EQ(namesUnder(directory), std::set<std::string>{"history"});
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryOwner,
    testing::Values(
        // root (sudo -E) on a user's file: the new file is the user's still.
        OwnerCase{.name = "RootKeepsTheOwnerAndGroup",
                  .mode = 0644,
                  .added = 1,
                  .after = numbered("ID", 501, 1500) + "X1\n",
                  .replaced = true,
                  .modeAfter = 0600},
        // Nobody may give a file to somebody else: the file is not
        // replaced, which is said once, and later IDs are only appended,
        // past the trim point too.
        OwnerCase{.name = "AnOwnerThatCannotBeKeptMeansAppendsOnly",
                  .asNobody = true,
                  .mode = 0666,
                  .added = 600,
                  .after = numbered("ID", 1, 1500) + numbered("X", 1, 600),
                  .err = "mock-market: history file <PATH>: cannot keep its owner (Operation not "
                         "permitted); appended to, not trimmed\n",
                  .replaced = false,
                  .modeAfter = 0666}),
    CaseName());

// ------------------------------------------- a link at the history path

struct LinkOwnerCase {
  const char* name;
  uid_t linkOwner = 0;    // of the link at the history path
  bool followed = false;  // the session reads, appends to and trims the file it names
};
PRINTS_ITS_NAME(LinkOwnerCase);

class HistoryLinkOwner : public testing::TestWithParam<LinkOwnerCase> {};

// A session run as root, with the history path in a directory of another
// user's (sudo -E keeps XDG_STATE_HOME): the history path is a symbolic
// link to a file of root's, of 1500 lines and mode 0644, elsewhere. A link
// of another user's is not followed; root's own is.
TEST_P(HistoryLinkOwner, IsFollowedOnlyWhenItIsTheSessionsOwn) {
  const LinkOwnerCase& c = GetParam();
  if (!isRoot())
    GTEST_SKIP() << "runs as root only: only root can give a link to a user of the test's own";
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string theirs = directory + "/theirs";
  std::string path = theirs + "/history";
  std::string target = directory + "/roots-file";
  writeFile(target, numbered("ID", 1, 1500), 0644);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(lchown(path.c_str(), c.linkOwner, c.linkOwner), 0);
  ASSERT_EQ(chown(theirs.c_str(), kScratchUid, kScratchGid), 0);
  ForkedChild child([&] {
    HistoryFile history(HistoryFile::Place{path, false, ""});
    history.load();
    history.add("X");
    say(linesOf({history.ids().begin(), history.ids().end()}));
    return 0;
  });
  Outcome outcome = child.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  if (c.followed) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, linesOf(numberedIds("ID", 502, 1500)) + "X\n");
    EXPECT_EQ(fileText(target), numbered("ID", 501, 1500) + "X\n");
    EXPECT_EQ(after.st_mode & 07777, 0600u);
  } else {
    EXPECT_EQ(outcome.err, "mock-market: history file " + path +
                               ": a symbolic link of another user's; not followed\n");
    EXPECT_EQ(outcome.out, "X\n") << "the session's own history";
    EXPECT_EQ(fileText(target), numbered("ID", 1, 1500));
    EXPECT_EQ(after.st_mode & 07777, 0644u);
  }
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(namesUnder(directory),
            (std::set<std::string>{"roots-file", "theirs", "theirs/history"}));
}

INSTANTIATE_TEST_SUITE_P(History, HistoryLinkOwner,
                         testing::Values(LinkOwnerCase{.name = "AnotherUsersLinkIsNotFollowed",
                                                       .linkOwner = kScratchUid},
                                         LinkOwnerCase{.name = "TheSessionsOwnLinkIsFollowed",
                                                       .linkOwner = 0,
                                                       .followed = true}),
                         CaseName());

}  // namespace
