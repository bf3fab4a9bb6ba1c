// HistoryFile where the file system fails it or a process was killed on
// its way: a full disk, a file size limit, what a killed trim left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "Harness.h"
#include "HistoryCases.h"
#include "HistoryFile.h"

namespace {

using namespace harness;
using namespace history_cases;

struct FullDiskCase {
  const char* name;
  bool tmpfs = false;      // a file system of 16 KiB that is full; else a file size limit
  std::string error = {};  // what the append fails with
};
PRINTS_ITS_NAME(FullDiskCase);

class HistoryFullDisk : public testing::TestWithParam<FullDiskCase> {};

// Room for 5 more bytes, and an ID of 10 typed: the append fails part of
// the way, and the file is as it was, with no piece of the ID in it.
TEST_P(HistoryFullDisk, LeavesNoPieceOfAnId) {
  const FullDiskCase& c = GetParam();
  TemporaryDirectory temporary;
  std::string directory = temporary.path() + "/small";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  std::string path = directory + "/history";
  // 4091 bytes: one page of a file system, but for 5 bytes.
  const std::string before = "A\n" + std::string(4088, 'B') + "\n";
  constexpr int kCannotMount = 77;
  ForkedChild child([&] {
    if (c.tmpfs) {
      // In a mount namespace of the child's own, which goes with it.
      if (unshare(CLONE_NEWNS) == -1 ||
          mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == -1 ||
          mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=16k,mode=0700") == -1) {
        say(strerror(errno));
        return kCannotMount;
      }
    }
    {
      std::ofstream file(path, std::ios::binary);
      file << before;
    }
    if (c.tmpfs) {
      // Everything else is filled.
      UniqueFd filler(
          ::open((directory + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      std::string page(4096, 'f');
      while (filler.get() != -1 && write(filler.get(), page.data(), page.size()) > 0) {
      }
    } else {
      rlimit limit{4096, 4096};
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) == -1)
        return 124;
    }
    {
      HistoryFile history(HistoryFile::Place{path, false, ""});
      history.load();
      history.add("ABCDEFGHIJ");
      history.add("K");
    }
    say(fileText(path));
    return 0;
  });
  Outcome outcome = child.finish();
  if (outcome.exitStatus == kCannotMount)
    GTEST_SKIP() << "no file system of the test's own can be mounted here: " << outcome.out;
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "mock-market: history file " + path + ": " + c.error + "\n");
  EXPECT_EQ(outcome.out, before) << "the file after";
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryFullDisk,
    testing::Values(
        FullDiskCase{.name = "ASmallFileSystem", .tmpfs = true, .error = strerror(ENOSPC)},
        FullDiskCase{.name = "AFileSizeLimit", .tmpfs = false, .error = strerror(EFBIG)}),
    CaseName());

// ------------------------------------------- what a killed trim left

// A trim killed after it named its new file (or, where the file system
// makes no file without a name, at any point) leaves it beside the file:
// the next trim removes it once its lock is free, and nothing else.
TEST(HistoryTrim, RemovesWhatAKilledTrimLeft) {
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string path = directory + "/history";
  writeFile(path, numbered("ID", 1, 1500));
  const std::string left = "history.mock-market-trim-4711";  // its trim was killed
  const std::set<std::string> stay = {
      "history.mock-market-trim-Ab12Cd",  // its trim is at work: locked
      "history.mock-market-trim-link",    // a link, to victim
      "history.mock-market-trim-",        // not a trim's name
      "history.mock-market-trim-a.b",     // nor this
      "other.mock-market-trim-4711",      // another file's
      "victim",
  };
  for (const std::string& name : stay)
    if (name != "history.mock-market-trim-link")
      writeFile(pathIn(directory, name), "keep\n");
  ASSERT_EQ(symlink("victim", pathIn(directory, "history.mock-market-trim-link").c_str()), 0);
  writeFile(pathIn(directory, left), numbered("ID", 1, 1000));
  // Named as one, but a FIFO: never opened, nor removed.
  const std::string fifo = pathIn(directory, "history.mock-market-trim-fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Named as one, but another user's: not the session's to remove.
  const std::string theirs = pathIn(directory, "history.mock-market-trim-theirs");
  writeFile(theirs, "keep\n");
  handOver(directory);
  if (isRoot()) {
    ASSERT_EQ(lchown(theirs.c_str(), 54321, 54321), 0);
  }
  UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_NE(watch.get(), -1);
  ASSERT_NE(inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), -1);
  UniqueFd atWork(
      ::open(pathIn(directory, "history.mock-market-trim-Ab12Cd").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(atWork.get(), LOCK_EX), 0);
  ForkedChild child([&] {
    if (!becomeOrdinaryUser())
      return 125;
    HistoryFile history(HistoryFile::Place{path, false, ""});
    history.load();
    return 0;
  });
  Outcome outcome = child.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(fileText(path), numbered("ID", 501, 1500));
  std::set<std::string> names = stay;
  names.insert("history");
  names.insert("history.mock-market-trim-fifo");
  if (isRoot())
    names.insert("history.mock-market-trim-theirs");
  EXPECT_EQ(namesUnder(directory), names);
  for (const std::string& name : stay) {
    EXPECT_EQ(fileText(pathIn(directory, name)), "keep\n") << name;
  }
  char event[sizeof(inotify_event) + NAME_MAX + 1];
  EXPECT_EQ(read(watch.get(), event, sizeof event), -1) << "the FIFO was opened";
  struct stat info {};
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

// ------------------------------------------------------ without /proc

struct NoProcCase {
  const char* name;
  bool asNobody = false;  // who may not link a file by its descriptor
};
PRINTS_ITS_NAME(NoProcCase);

class HistoryWithoutProc : public testing::TestWithParam<NoProcCase> {};

// Where /proc is not there (a chroot, a small container) a trim's new file
// is named by its descriptor, or, by a process that may not, made under a
// name of its own: the trim is made all the same, and nothing is left.
TEST_P(HistoryWithoutProc, TrimsAllTheSame) {
  const NoProcCase& c = GetParam();
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string path = directory + "/history";
  writeFile(path, numbered("ID", 1, 1500));
  if (c.asNobody)
    handOver(directory);
  constexpr int kCannotMount = 77;
  ForkedChild child([&] {
    // In a mount namespace of the child's own, which goes with it.
    if (unshare(CLONE_NEWNS) == -1 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == -1 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") == -1) {
      say(strerror(errno));
      return kCannotMount;
    }
    if (c.asNobody && !becomeOrdinaryUser())
      return 125;
    HistoryFile history(HistoryFile::Place{path, false, ""});
    history.load();
    return 0;
  });
  Outcome outcome = child.finish();
  if (outcome.exitStatus == kCannotMount)
    GTEST_SKIP() << "no file system of the test's own can be mounted here: " << outcome.out;
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(fileText(path), numbered("ID", 501, 1500));
  EXPECT_EQ(namesUnder(directory), std::set<std::string>{"history"});
}

INSTANTIATE_TEST_SUITE_P(History, HistoryWithoutProc,
                         testing::Values(NoProcCase{.name = "ByItsDescriptor"},
                                         NoProcCase{.name = "UnderANameOfItsOwn",
                                                    .asNobody = true}),
                         CaseName());

// A session that is killed on its trim's way where there is no /proc, at
// the flush of its new file or at the rename. The new file is named by its
// descriptor (AT_EMPTY_PATH) only once it is complete, just before the
// rename, under the session's own name for it: a session killed before
// leaves nothing beside the file; one killed at the rename leaves the new
// file, whole, which the next session's trim removes.
struct KilledTrimCase {
  const char* name;
  const char* killedAt;  // strace's name of the system call the session is killed at
  bool leavesItsFile = false;
};
PRINTS_ITS_NAME(KilledTrimCase);

class HistoryKilledTrim : public testing::TestWithParam<KilledTrimCase> {};

TEST_P(HistoryKilledTrim, WithoutProcLeavesNoPartOfItsFile) {
  const KilledTrimCase& c = GetParam();
  if (underChecker())
    GTEST_SKIP() << "strace cannot trace a process that a checker traces";
  if (!isRoot())
    GTEST_SKIP() << "runs as root only: only root may link a file by its descriptor";
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string path = directory + "/history";
  writeFile(path, numbered("ID", 1, 1500));
  constexpr int kCannotMount = 77;
  // A session without /proc, which starts once it is told.
  auto session = [&](int ready, int go) {
    if (unshare(CLONE_NEWNS) == -1 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == -1 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") == -1) {
      say(strerror(errno));
      return kCannotMount;
    }
    // Until told, it makes a system call that the tracer logs: once one is
    // in the log, the tracer stops the session at every call it traces.
    char byte = 'r';
    if (ready != -1 && write(ready, &byte, 1) != 1)
      return 124;
    for (pollfd told{go, POLLIN, 0}; go != -1 && poll(&told, 1, 1) == 0;)
      static_cast<void>(getpid());
    if (go != -1 && read(go, &byte, 1) != 1)
      return 124;
    HistoryFile history(HistoryFile::Place{path, false, ""});
    history.load();
    return 0;
  };
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  UniqueFd readyRead(ready[0]), readyWrite(ready[1]), goRead(go[0]), goWrite(go[1]);
  ForkedChild killed([&] { return session(readyWrite.get(), goRead.get()); });
  readyWrite.reset();
  goRead.reset();
  char byte = 0;
  if (read(readyRead.get(), &byte, 1) != 1) {
    Outcome outcome = killed.finish();
    if (outcome.exitStatus == kCannotMount)
      GTEST_SKIP() << "no file system of the test's own can be mounted here: " << outcome.out;
    FAIL() << "the session did not start: " << outcome.err;
  }
  std::string calls = c.killedAt;
  TemporaryDirectory logs;
  std::string log = logs.path() + "/strace";
  Process tracer({"strace", "-qq", "-o", log, "-p", std::to_string(killed.pid()), "-e",
                  "trace=getpid," + calls, "-e", "inject=" + calls + ":signal=SIGKILL"});
  ASSERT_TRUE(
      waitUntil([&] { return fileText(log).find("getpid") != std::string::npos; }, kShortWait));
  ASSERT_EQ(write(goWrite.get(), "g", 1), 1);
  std::string left = "history.mock-market-trim-" + std::to_string(killed.pid());
  Outcome outcome = killed.finish();
  EXPECT_EQ(outcome.signal, SIGKILL) << outcome.err;
  static_cast<void>(tracer.finish());
  EXPECT_TRUE(fileText(path) == numbered("ID", 1, 1500)) << "replaced";
  if (c.leavesItsFile) {
    EXPECT_EQ(namesUnder(directory), (std::set<std::string>{"history", left}));
    EXPECT_TRUE(fileText(pathIn(directory, left)) == numbered("ID", 501, 1500)) << "not whole";
  } else {
    EXPECT_EQ(namesUnder(directory), std::set<std::string>{"history"});
  }

  ForkedChild next([&] { return session(-1, -1); });
  Outcome after = next.finish();
  EXPECT_EQ(after.exitStatus, 0);
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(fileText(path), numbered("ID", 501, 1500));
  EXPECT_EQ(namesUnder(directory), std::set<std::string>{"history"});
}

INSTANTIATE_TEST_SUITE_P(History, HistoryKilledTrim,
                         testing::Values(KilledTrimCase{.name = "AtTheFlush", .killedAt = "fsync"},
                                         KilledTrimCase{.name = "AtTheRename",
                                                        .killedAt = "rename,renameat,renameat2",
                                                        .leavesItsFile = true}),
                         CaseName());

// ---------------------------------------------- a file that shrinks

// The bytes a process has read so far (/proc/PID/io's rchar); -1 when that
// cannot be told.
long long bytesRead(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value)
    if (key == "rchar:")
      return value;
  return -1;
}

// A writer that does not lock the file cuts it while a session reads it:
// the session reads it again from its new end, and goes on with it. The
// session is stopped in the middle of its read, the file cut, and the
// session let go on.
TEST(HistoryShrink, AFileCutWhileItIsReadIsReadFromItsNewEnd) {
  TemporaryDirectory directory;
  std::string path = directory.path() + "/history";
  constexpr size_t kLong = size_t{60} << 20;  // read whole: it is within the read limit
  writeFile(path, "OLD\n" + std::string(kLong, 'x') + "\n");
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  UniqueFd startRead(start[0]), startWrite(start[1]);
  ForkedChild child([&] {
    startWrite.reset();
    char byte = 0;
    if (read(startRead.get(), &byte, 1) != 1)
      return 125;
    HistoryFile history(HistoryFile::Place{path, false, ""});
    history.load();
    history.add("C");
    say(linesOf({history.ids().begin(), history.ids().end()}));
    return 0;
  });
  startRead.reset();
  long long before = bytesRead(child.pid());
  ASSERT_GE(before, 0);
  ASSERT_EQ(write(startWrite.get(), "g", 1), 1);
  ASSERT_TRUE(waitUntil([&] { return bytesRead(child.pid()) > before + (8 << 20); }, kLongWait));
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(child.pid()) == 'T'; }, kShortWait));
  bool inTheRead = bytesRead(child.pid()) < before + static_cast<long long>(kLong);
  {
    std::ofstream cut(path, std::ios::binary | std::ios::trunc);
    cut << "NEW1\nNEW2\n";
  }
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  Outcome outcome = child.finish();
  if (!inTheRead)
    GTEST_SKIP() << "the session had read the whole file before it was stopped";
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "NEW1\nNEW2\nC\n") << "the session's history";
  EXPECT_EQ(fileText(path), "NEW1\nNEW2\nC\n");
}

}  // namespace
