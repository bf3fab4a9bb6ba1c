// HistoryFile on a file of somebody else's, run as root (sudo -E) and as
// an ordinary user: a trim keeps the file's owner, or does not replace it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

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

// ------------------------------------------- the way to the history file

// What a test makes on the way to the history file, under its directory.
struct Made {
  enum class Kind { kDirectory, kLink, kFile, kHardLink };
  std::string name;         // under the test's directory
  Kind kind = Kind::kLink;  // a directory, a symbolic or hard link to `target`, or a file
  std::string target = {};  // <D> is the test's directory
  mode_t mode = 0755;       // of a directory
  bool othersOwn = false;   // another user's, not the session's user's
  bool rootOwns = false;    // root's, also in a session of nobody's
};
PRINTS_ITS_NAME(Made);

struct WayCase {
  const char* name;
  bool asNobody = false;  // the session runs as nobody, not as root
  std::vector<Made> made = {};
  std::string path = {};         // under the test's directory
  bool createDirectory = false;  // missing directories on the way are made
  std::string reason = {};  // what the session says after the path; <D> is the test's directory
  bool followed = false;    // the session reads, appends to and trims the session's user's file
};
PRINTS_ITS_NAME(WayCase);

class HistoryWay : public testing::TestWithParam<WayCase> {};

// The session's user's file, victim/history (1500 lines, mode 0640, in a
// directory of mode 0700), and a way to it that the row makes. A way that
// another user could have changed ends the walk: the session says where
// and why, goes on with its own history, and the file stays as it was
// (its text, its mode, its inode). A way of the user's own or root's is
// walked to the end.
TEST_P(HistoryWay, IsTrustedOnlyWhereNoOtherUserCouldChangeIt) {
  const WayCase& c = GetParam();
  if (!isRoot())
    GTEST_SKIP() << "runs as root only: only root can give a link to another user";
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  ASSERT_EQ(chmod(directory.c_str(), 0755), 0);  // for nobody's walk through it
  const uid_t user = c.asNobody ? kNobody : 0;
  std::string victimDirectory = directory + "/victim";
  std::string victim = victimDirectory + "/history";
  ASSERT_EQ(mkdir(victimDirectory.c_str(), 0700), 0);
  writeFile(victim, numbered("ID", 1, 1500), 0640);
  ASSERT_EQ(chown(victimDirectory.c_str(), user, user), 0);
  ASSERT_EQ(chown(victim.c_str(), user, user), 0);
  for (const Made& made : c.made) {
    std::string at = pathIn(directory, made.name);
    if (made.kind == Made::Kind::kDirectory) {
      ASSERT_EQ(mkdir(at.c_str(), made.mode), 0) << at;
      ASSERT_EQ(chmod(at.c_str(), made.mode), 0) << at;  // whatever the umask
    } else if (made.kind == Made::Kind::kFile) {
      writeFile(at, "THEIRS\n");
    } else if (made.kind == Made::Kind::kHardLink) {
      ASSERT_EQ(link(substituted(made.target, "<D>", directory).c_str(), at.c_str()), 0) << at;
      continue;  // the file's own owner
    } else {
      ASSERT_EQ(symlink(substituted(made.target, "<D>", directory).c_str(), at.c_str()), 0) << at;
    }
    uid_t owner = made.othersOwn ? kScratchUid : made.rootOwns ? 0 : user;
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
  }
  std::string path = pathIn(directory, c.path);
  struct stat before {};
  ASSERT_EQ(stat(victim.c_str(), &before), 0);
  std::set<std::string> namesBefore = namesUnder(directory);
  ForkedChild child([&] {
    if (c.asNobody && !becomeOrdinaryUser())
      return 125;
    HistoryFile history(HistoryFile::Place{path, c.createDirectory, ""});
    history.load();
    history.add("X");
    say(linesOf({history.ids().begin(), history.ids().end()}));
    return 0;
  });
  Outcome outcome = child.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  struct stat after {};
  ASSERT_EQ(stat(victim.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, user);
  if (c.followed) {
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, linesOf(numberedIds("ID", 502, 1500)) + "X\n");
    EXPECT_EQ(fileText(victim), numbered("ID", 501, 1500) + "X\n");
    EXPECT_EQ(after.st_mode & 07777, 0600u);
  } else {
    EXPECT_EQ(outcome.err, "mock-market: history file " + path + ": " +
                               substituted(c.reason, "<D>", directory) + "\n");
    EXPECT_EQ(outcome.out, "X\n") << "the session's own history";
    EXPECT_EQ(fileText(victim), numbered("ID", 1, 1500));
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
  }
  EXPECT_EQ(namesUnder(directory), namesBefore) << "something made, or left";
}

using Kind = Made::Kind;
const std::string kLinkOfAnother = "a symbolic link of another user's; not followed";

// A directory of root's that anybody may add to, as /tmp: where another
// user can plant a link.
const Made kShared{.name = "shared", .kind = Kind::kDirectory, .mode = 01777, .rootOwns = true};

INSTANTIATE_TEST_SUITE_P(
    History, HistoryWay,
    testing::Values(
        // sudo -E keeps XDG_STATE_HOME: root's session walks into another
        // user's directory, where mock-market is a link to root's own.
        WayCase{.name = "AnotherUsersDirectoryOnTheWay",
                .made = {{.name = "theirs", .kind = Kind::kDirectory, .othersOwn = true},
                         {.name = "theirs/mock-market", .target = "<D>/victim", .othersOwn = true}},
                .path = "theirs/mock-market/history",
                .reason = "<D>/theirs: a directory of another user's; not used"},
        WayCase{.name = "AnotherUsersLinkAboveTheFile",
                .made = {kShared,
                         {.name = "shared/mock-market", .target = "<D>/victim", .othersOwn = true}},
                .path = "shared/mock-market/history",
                .reason = "<D>/shared/mock-market: " + kLinkOfAnother},
        WayCase{.name = "AnotherUsersLinkAboveTheFileForAUser",
                .asNobody = true,
                .made = {kShared,
                         {.name = "shared/mock-market", .target = "<D>/victim", .othersOwn = true}},
                .path = "shared/mock-market/history",
                .reason = "<D>/shared/mock-market: " + kLinkOfAnother},
        // The session's own link names a path where another user has put
        // a link of their own.
        // The directories missing behind it are not made either.
        WayCase{.name = "NoDirectoryIsMadeBehindAnotherUsersLink",
                .made = {kShared,
                         {.name = "shared/state", .target = "<D>/victim/made", .othersOwn = true}},
                .path = "shared/state/mock-market/history",
                .createDirectory = true,
                .reason = "<D>/shared/state: " + kLinkOfAnother},
        WayCase{
            .name = "AnotherUsersLinkBehindTheSessionsOwn",
            .made = {kShared,
                     {.name = "shared/history", .target = "<D>/victim/history", .othersOwn = true},
                     {.name = "mine", .target = "shared/history"}},
            .path = "mine",
            .reason = "<D>/shared/history: " + kLinkOfAnother},
        WayCase{
            .name = "AnotherUsersLinkAtTheLastPart",
            .made = {kShared,
                     {.name = "shared/history", .target = "<D>/victim/history", .othersOwn = true}},
            .path = "shared/history",
            .reason = kLinkOfAnother},
        // Anybody could have put the link there, or change it.
        WayCase{.name = "ADirectoryOthersCanWrite",
                .made = {{.name = "open", .kind = Kind::kDirectory, .mode = 0777, .rootOwns = true},
                         {.name = "open/history", .target = "<D>/victim/history"}},
                .path = "open/history",
                .reason = "<D>/open: a directory that other users can write; not used"},
        WayCase{.name = "ADirectoryItsGroupCanWriteForAUser",
                .asNobody = true,
                .made = {{.name = "group", .kind = Kind::kDirectory, .mode = 0775},
                         {.name = "group/history", .target = "<D>/victim/history"}},
                .path = "group/history",
                .reason = "<D>/group: a directory that other users can write; not used"},
        // Where anybody may add a name: a file that another user put
        // there, or another name of the user's own file.
        WayCase{
            .name = "AnotherUsersFileInADirectoryOthersCanWrite",
            .asNobody = true,
            .made = {kShared, {.name = "shared/history", .kind = Kind::kFile, .othersOwn = true}},
            .path = "shared/history",
            .reason = "a file of another user's in a directory that others can write; not used"},
        WayCase{.name = "AHardLinkInADirectoryOthersCanWrite",
                .made = {kShared,
                         {.name = "shared/history",
                          .kind = Kind::kHardLink,
                          .target = "<D>/victim/history"}},
                .path = "shared/history",
                .reason = "a file of more than one name in a directory that others can write; "
                          "not used"},
        // Links of the user's own that name each other end the walk too.
        WayCase{.name = "ALoopOfTheUsersOwnLinks",
                .asNobody = true,
                .made = {{.name = "mine", .target = "again"}, {.name = "again", .target = "mine"}},
                .path = "mine",
                .reason = strerror(ELOOP)},
        WayCase{.name = "TheSessionsOwnLinkIsFollowed",
                .made = {{.name = "mine", .target = "victim/history"}},
                .path = "mine",
                .followed = true},
        WayCase{.name = "TheUsersOwnLinksAreFollowed",
                .asNobody = true,
                .made = {{.name = "mine", .kind = Kind::kDirectory, .mode = 0700},
                         {.name = "mine/state", .target = "../victim"},
                         {.name = "mine/history", .target = "state/history"}},
                .path = "mine/history",
                .followed = true},
        // Root's own link and sticky directory are trusted by every user.
        WayCase{
            .name = "RootsLinkIsFollowedByAUser",
            .asNobody = true,
            .made = {kShared,
                     {.name = "shared/history", .target = "<D>/victim/history", .rootOwns = true}},
            .path = "shared/history",
            .followed = true}),
    CaseName());

}  // namespace
