// HistoryFile against real files in a directory of the test's own: what
// is at the history path before, what the sessions do in order, what is
// there after, and what they said on standard error. Each case runs in a
// child process of its own, so that its standard error is its own and,
// when the tests run as root, it runs as an ordinary user for whom a
// file's mode means something. Sessions that run at once are processes
// that run at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Harness.h"
#include "HistoryFile.h"
#include "Io.h"

namespace {

using namespace harness;

constexpr uid_t kNobody = 65534;
constexpr const char* kAbsent = "<absent>";  // `after`: no file at all
constexpr const char* kLoad = "<load>";      // an Op that loads

std::string pathIn(const std::string& directory, const std::string& name) {
  std::string path = directory;
  path += '/';
  path += name;
  return path;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

std::vector<std::string> numberedIds(const std::string& prefix, int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i)
    ids.push_back(prefix + std::to_string(i));
  return ids;
}

std::string linesOf(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids)
    text += id + "\n";
  return text;
}

std::string numbered(const std::string& prefix, int from, int to) {
  return linesOf(numberedIds(prefix, from, to));
}

std::vector<std::string> lastOf(const std::vector<std::string>& ids, size_t count) {
  return {ids.end() - static_cast<std::ptrdiff_t>(std::min(count, ids.size())), ids.end()};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Replaces each `from` in `text` with `to`.
std::string substituted(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The names under `directory`, with those of its subdirectories.
std::set<std::string> namesUnder(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    names.insert(entry.path().lexically_relative(directory).string());
  return names;
}

// Whether the process is root, who is let past every file's mode; the
// cases then run as nobody.
bool isRoot() {
  return geteuid() == 0;
}

// In a child: becomes nobody, if root. False when that fails.
bool becomeOrdinaryUser() {
  if (!isRoot())
    return true;
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Gives everything under `directory`, and it, to nobody, if root.
void handOver(const std::string& directory) {
  if (!isRoot())
    return;
  ASSERT_EQ(lchown(directory.c_str(), kNobody, kNobody), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
    ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
}

// Writes `text` on the child's standard output.
void say(const std::string& text) {
  static_cast<void>(writeAll(1, text.data(), text.size()));
}

// ----------------------------------------------------------- one file

// What is at the history path before a case.
enum class Kind {
  kNothing,
  kFile,
  kFifo,
  kDirectory,
  kNullDevice,   // a device node of the null device's numbers, of the test's own
  kOtherDevice,  // ... of /dev/zero's
  kSocket,
  kLinkToFile,    // a symbolic link to elsewhere/target, a file
  kLinkToNull,    // a symbolic link to a null device node
  kDanglingLink,  // a symbolic link to elsewhere/target, not there
};

// One step: session `session` (0, 1, ...) loads its history, or adds `id`.
struct Op {
  int session;
  std::string id;  // kLoad: load()
};

std::vector<Op> adding(int session, const std::vector<std::string>& ids) {
  std::vector<Op> ops;
  ops.reserve(ids.size());
  for (const std::string& id : ids)
    ops.push_back({session, id});
  return ops;
}

std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct FileCase {
  std::string name;
  Kind kind;
  std::string text;  // kFile, kLinkToFile: the file before
  std::vector<Op> ops;
  // The file after (the link's target for links); kAbsent for none. Not
  // looked at for the kinds that hold no file: those must be as they were.
  std::string after;
  std::string err;               // standard error; <PATH> is the history path, <DIR> its directory
  std::vector<std::string> ids;  // session 0's history at the end
  std::map<std::string, std::string> beside = {};  // planted beside it: name, text ("->" links)
  mode_t fileMode = 0600;                          // of the file before, and after
  mode_t directoryMode = 0700;                     // of the directory, while the sessions run
};
PRINTS_ITS_NAME(FileCase);

// Makes what `kind` says at `path`; false when the test cannot (a device
// node, for someone who is not root).
bool makeKind(const FileCase& c, const std::string& directory, const std::string& path) {
  std::string target = directory + "/elsewhere/target";
  switch (c.kind) {
    case Kind::kNothing:
      return true;
    case Kind::kFile:
      writeFile(path, c.text, c.fileMode);
      return true;
    case Kind::kFifo:
      return mkfifo(path.c_str(), 0600) == 0;
    case Kind::kDirectory:
      return mkdir(path.c_str(), 0700) == 0;
    case Kind::kNullDevice:
      return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    case Kind::kOtherDevice:
      return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    case Kind::kSocket: {
      UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (fd.get() == -1 || path.size() >= sizeof address.sun_path)
        return false;
      memcpy(address.sun_path, path.c_str(), path.size() + 1);
      return bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    case Kind::kLinkToFile:
      if (mkdir((directory + "/elsewhere").c_str(), 0700) != 0)
        return false;
      writeFile(target, c.text, c.fileMode);
      return symlink(target.c_str(), path.c_str()) == 0;
    case Kind::kLinkToNull:
      return mknod((directory + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
             symlink("null", path.c_str()) == 0;
    case Kind::kDanglingLink:
      return mkdir((directory + "/elsewhere").c_str(), 0700) == 0 &&
             symlink("elsewhere/target", path.c_str()) == 0;
  }
  return false;
}

class HistoryFiles : public testing::TestWithParam<FileCase> {};

TEST_P(HistoryFiles, HoldWhatTheSessionsAdded) {
  const FileCase& c = GetParam();
  TemporaryDirectory temporary;
  const std::string& directory = temporary.path();
  std::string path = directory + "/history";
  if (!makeKind(c, directory, path))
    GTEST_SKIP() << "cannot make the path's kind here: " << strerror(errno);
  for (const auto& [name, text] : c.beside) {
    std::string planted = pathIn(directory, name);
    if (text.starts_with("->"))
      ASSERT_EQ(symlink(text.substr(2).c_str(), planted.c_str()), 0);
    else
      writeFile(planted, text);
  }
  handOver(directory);
  struct stat kindBefore {};
  ASSERT_EQ(lstat(path.c_str(), &kindBefore) == 0, c.kind != Kind::kNothing);
  std::set<std::string> namesBefore = namesUnder(directory);
  ASSERT_EQ(chmod(directory.c_str(), c.directoryMode), 0);

  ForkedChild child([&] {
    if (!becomeOrdinaryUser())
      return 125;
    // As the client takes it at a terminal (without C.UTF-8 the C locale
    // stays, where the odd lines below are just as odd).
    static_cast<void>(setlocale(LC_CTYPE, "C.UTF-8"));
    std::vector<std::unique_ptr<HistoryFile>> sessions;
    for (const Op& op : c.ops) {
      auto session = static_cast<size_t>(op.session);
      while (sessions.size() <= session)
        sessions.push_back(std::make_unique<HistoryFile>(HistoryFile::Place{path, false, ""}));
      if (op.id == kLoad)
        sessions[session]->load();
      else
        sessions[session]->add(op.id);
    }
    if (!sessions.empty())
      say(linesOf({sessions[0]->ids().begin(), sessions[0]->ids().end()}));
    return 0;
  });
  Outcome outcome = child.finish();
  ASSERT_EQ(chmod(directory.c_str(), 0700), 0);  // for the directory's removal

  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.err, substituted(substituted(c.err, "<PATH>", path), "<DIR>", directory));
  EXPECT_EQ(outcome.out, linesOf(c.ids)) << "session 0's history";

  // What is at the path is still of its kind, and the same one.
  struct stat kindAfter {};
  if (c.kind != Kind::kNothing) {
    ASSERT_EQ(lstat(path.c_str(), &kindAfter), 0);
    EXPECT_EQ(kindAfter.st_mode & S_IFMT, kindBefore.st_mode & S_IFMT);
    if (c.kind != Kind::kFile) {
      EXPECT_EQ(kindAfter.st_ino, kindBefore.st_ino) << "replaced";
    }
    if (S_ISCHR(kindBefore.st_mode)) {
      EXPECT_EQ(kindAfter.st_rdev, kindBefore.st_rdev);
    }
  }
  std::string file = path;
  if (c.kind == Kind::kLinkToFile || c.kind == Kind::kDanglingLink)
    file = directory + "/elsewhere/target";
  std::set<std::string> namesAfter = namesBefore;
  bool holdsFile = c.kind == Kind::kNothing || c.kind == Kind::kFile ||
                   c.kind == Kind::kLinkToFile || c.kind == Kind::kDanglingLink;
  if (holdsFile) {
    struct stat info {};
    if (c.after == kAbsent) {
      EXPECT_NE(stat(file.c_str(), &info), 0) << file << " was made";
    } else {
      EXPECT_EQ(fileText(file), c.after);
      ASSERT_EQ(stat(file.c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, c.fileMode);
      namesAfter.insert(std::filesystem::path(file).lexically_relative(directory).string());
    }
  }
  // Nothing left beside it: no temporary, nothing made through a link.
  EXPECT_EQ(namesUnder(directory), namesAfter);
  for (const auto& [name, text] : c.beside) {
    if (!text.starts_with("->")) {
      EXPECT_EQ(fileText(pathIn(directory, name)), text) << name;
    }
  }
}

std::vector<FileCase> fileCases() {
  const std::string kNotRegular = "mock-market: history file <PATH>: not a regular file\n";
  const std::vector<Op> loadAndAdd = {{0, kLoad}, {0, "IBM"}, {0, "AAPL"}};
  const std::vector<std::string> ids1000 = numberedIds("ID", 1, 1000);
  const std::vector<std::string> xs = numberedIds("X", 1, 1001);
  auto firstXs = [&](size_t count) {
    return std::vector<std::string>(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(count));
  };
  const std::string longLine(HistoryFile::kReadLimit, 'x');

  std::vector<FileCase> cases = {
      // ------------------------------------------------- one session
      {"TheFirstIdMakesTheFile",
       Kind::kNothing,
       "",
       loadAndAdd,
       "IBM\nAAPL\n",
       "",
       {"IBM", "AAPL"}},
      {"NotEveryLineIsAnId",
       Kind::kNothing,
       "",
       {{0, kLoad}, {0, ""}, {0, "stop"}, {0, "IBM"}, {0, "IBM"}, {0, "MSFT"}},
       "IBM\nMSFT\n",
       "",
       {"IBM", "MSFT"}},
      {"NoIdNoFile", Kind::kNothing, "", {{0, kLoad}, {0, "stop"}}, kAbsent, "", {}},
      {"LoadTakesTheIdsOfTheFile",
       Kind::kFile,
       "A\n\nA\nstop\nB\n",
       {{0, kLoad}},
       "A\n\nA\nstop\nB\n",
       "",
       {"A", "B"}},
      {"ALastLineWithoutItsLineEndGetsOne",
       Kind::kFile,
       "A\nB",
       {{0, kLoad}, {0, "C"}},
       "A\nB\nC\n",
       "",
       {"A", "B", "C"}},
      {"LoadLeavesAThousandLines",
       Kind::kFile,
       numbered("ID", 1, 1000),
       {{0, kLoad}},
       numbered("ID", 1, 1000),
       "",
       ids1000},
      {"LoadTrimsToTheLastThousand",
       Kind::kFile,
       numbered("ID", 1, 1500),
       {{0, kLoad}},
       numbered("ID", 501, 1500),
       "",
       numberedIds("ID", 501, 1500)},
      {"OneLineShortOfTheTrim", Kind::kFile, numbered("ID", 1, 1000),
       std::vector<Op>{{0, kLoad}} + adding(0, firstXs(999)),
       numbered("ID", 1, 1000) + linesOf(firstXs(999)), "", lastOf(ids1000 + firstXs(999), 1000)},
      {"TrimsAtTwoThousandLines", Kind::kFile, numbered("ID", 1, 1000),
       std::vector<Op>{{0, kLoad}} + adding(0, firstXs(1000)), linesOf(firstXs(1000)), "",
       firstXs(1000)},
      {"AppendsAfterItsOwnTrim", Kind::kFile, numbered("ID", 1, 1000),
       std::vector<Op>{{0, kLoad}} + adding(0, xs), linesOf(xs), "", lastOf(xs, 1000)},

      // ----------------------------------- sessions that share the file
      // The second session's load trims the file while the first one has
      // it open: the first one's later IDs go to the new file.
      {"ASecondSessionTrimsWhileTheFirstAppends",
       Kind::kFile,
       numbered("ID", 1, 1000),
       {{0, kLoad}, {0, "A-first"}, {1, kLoad}, {1, "B-1"}, {0, "A-2"}, {1, "B-2"}, {0, "A-3"}},
       numbered("ID", 2, 1000) + "A-first\nB-1\nA-2\nB-2\nA-3\n",
       "",
       numberedIds("ID", 4, 1000) + std::vector<std::string>{"A-first", "A-2", "A-3"}},
  };

  // Two sessions, 1100 IDs each, one after the other: trimmed at the
  // 2000th line to 1000, then 200 more.
  {
    std::vector<std::string> a = numberedIds("A", 1, 1100), b = numberedIds("B", 1, 1100);
    cases.push_back({"TwoSessionsInTurn", Kind::kNothing, "",
                     std::vector<Op>{{0, kLoad}, {1, kLoad}} + adding(0, a) + adding(1, b),
                     linesOf(lastOf(a + b, 1200)), "", lastOf(a, 1000)});
  }
  // Two sessions taking turns, 1500 each: trimmed at 2000 lines, and again.
  {
    std::vector<Op> ops = {{0, kLoad}, {1, kLoad}};
    std::vector<std::string> typed;
    for (int i = 1; i <= 1500; ++i) {
      for (int session : {0, 1}) {
        std::string id = (session == 0 ? "A" : "B") + std::to_string(i);
        ops.push_back({session, id});
        typed.push_back(id);
      }
    }
    cases.push_back({"TwoSessionsTakingTurns", Kind::kNothing, "", ops,
                     linesOf(lastOf(typed, 1000)), "", numberedIds("A", 501, 1500)});
  }
  // Three sessions that each append fewer than the trim point: the file's
  // lines count, not the session's.
  {
    std::vector<std::string> a = numberedIds("A", 1, 900), b = numberedIds("B", 1, 900),
                             c = numberedIds("C", 1, 900);
    cases.push_back({"SessionsThatEachAppendLessThanTheTrimPoint", Kind::kNothing, "",
                     std::vector<Op>{{0, kLoad}} + adding(0, a) + std::vector<Op>{{1, kLoad}} +
                         adding(1, b) + std::vector<Op>{{2, kLoad}} + adding(2, c),
                     linesOf(lastOf(a + b + c, 1900)), "", a});
  }

  std::vector<FileCase> more = {
      // ---------------------------------------------- any path is safe
      {"AFifoIsRefused", Kind::kFifo, "", loadAndAdd, "", kNotRegular, {"IBM", "AAPL"}},
      {"ADirectoryIsRefused", Kind::kDirectory, "", loadAndAdd, "", kNotRegular, {"IBM", "AAPL"}},
      {"ADeviceIsRefused", Kind::kOtherDevice, "", loadAndAdd, "", kNotRegular, {"IBM", "AAPL"}},
      {"ASocketIsRefused", Kind::kSocket, "", loadAndAdd, "", kNotRegular, {"IBM", "AAPL"}},
      {"TheNullDeviceMeansNoFile", Kind::kNullDevice, "",
       std::vector<Op>{{0, kLoad}} + adding(0, xs), "", "", lastOf(xs, 1000)},
      {"ALinkToTheNullDeviceMeansNoFile", Kind::kLinkToNull, "",
       std::vector<Op>{{0, kLoad}} + adding(0, xs), "", "", lastOf(xs, 1000)},
      {"ALinkIsFollowedAndStays",
       Kind::kLinkToFile,
       numbered("ID", 1, 1500),
       {{0, kLoad}, {0, "X"}},
       numbered("ID", 501, 1500) + "X\n",
       "",
       numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"}},
      {"ALinkToNoFileYetMakesItsTarget",
       Kind::kDanglingLink,
       "",
       loadAndAdd,
       "IBM\nAAPL\n",
       "",
       {"IBM", "AAPL"}},
      // The trim's temporary goes beside the target: in the link's own
      // directory, which nobody may write to, it could not be made.
      {"ALinkInADirectoryThatCannotBeWritten",
       Kind::kLinkToFile,
       numbered("ID", 1, 1500),
       {{0, kLoad}, {0, "X"}},
       numbered("ID", 501, 1500) + "X\n",
       "",
       numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"},
       {},
       0600,
       0500},
      // Files beside it that a crash or somebody else left, under names a
      // trim might use: neither read, nor written, nor followed.
      {"FilesBesideAreLeftAlone",
       Kind::kFile,
       numbered("ID", 1, 1500),
       {{0, kLoad}},
       numbered("ID", 501, 1500),
       "",
       numberedIds("ID", 501, 1500),
       {{"history.new", numbered("STALE", 1, 3000)},
        {"history.tmp", "->victim"},
        {"history.lock", "->victim"}}},

      // --------------------------------------------- the end of the file
      // A line longer than the part that is read is skipped, with what
      // comes before it.
      {"ALineLongerThanWhatIsReadIsSkipped",
       Kind::kFile,
       "A\n" + longLine + "\nB\n",
       {{0, kLoad}, {0, "C"}},
       "B\nC\n",
       "",
       {"B", "C"}},
      {"AFileOfOneHugeLine",
       Kind::kFile,
       longLine + longLine,
       {{0, kLoad}, {0, "C"}},
       "C\n",
       "",
       {"C"}},
      // Lines that are no IDs here, each left out of the session's history
      // while every other line stays in it. A line that is no text of the
      // session's encoding stays in the file, also through a trim: a
      // session in another locale may read it.
      {"ALatin1LineIsLeftOutAndKept",
       Kind::kFile,
       numbered("ID", 1, 1499) + "K\xc4SE\n",
       {{0, kLoad}, {0, "X"}},
       numbered("ID", 501, 1499) + "K\xc4SE\nX\n",
       "",
       numberedIds("ID", 501, 1499) + std::vector<std::string>{"X"}},
      {"ACutCharacterIsLeftOutAndKept",
       Kind::kFile,
       "ONE\n\xc3\x84\xc3\x96\xc3\n",
       {{0, kLoad}, {0, "X"}},
       "ONE\n\xc3\x84\xc3\x96\xc3\nX\n",
       "",
       {"ONE", "X"}},
      // A line beyond the window of what IDs fill is stepped over, not kept
      // in memory, and the IDs before it are kept; a trim leaves it out.
      {"ALineOverTheWindowIsSteppedOver",
       Kind::kFile,
       numbered("ID", 1, 900) + std::string(HistoryFile::kWindow + (1 << 20), 'x') + "\nB\n",
       {{0, kLoad}, {0, "C"}},
       numbered("ID", 1, 900) + "B\nC\n",
       "",
       numberedIds("ID", 1, 900) + std::vector<std::string>{"B", "C"}},
      // An ID with a line feed in it would come back as two: it is sent,
      // but not recorded. Nor is one longer than the bound.
      {"AnIdHoldingALineFeedIsNotRecorded",
       Kind::kFile,
       "A\n",
       {{0, kLoad}, {0, "EF\nGH"}, {0, "B"}},
       "A\nB\n",
       "",
       {"A", "B"}},
      {"AnIdLongerThanTheBoundIsNotRecorded",
       Kind::kNothing,
       "",
       {{0, kLoad},
        {0, std::string(HistoryFile::kLongestId + 1, 'y')},
        {0, std::string(HistoryFile::kLongestId, 'z')}},
       std::string(HistoryFile::kLongestId, 'z') + "\n",
       "",
       {std::string(HistoryFile::kLongestId, 'z')}},

      // ----------------------------------- files that cannot be written
      // Without a trim the file could not stay within its bound: told,
      // and nothing more is written; what was loaded stays.
      {"ADirectoryThatCannotBeWritten",
       Kind::kFile,
       numbered("ID", 1, 1500),
       {{0, kLoad}, {0, "X"}},
       numbered("ID", 1, 1500),
       "mock-market: history file <DIR>: Permission denied\n",
       numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"},
       {},
       0600,
       0500},
      {"ADirectoryThatCannotBeWrittenTakesAppends",
       Kind::kFile,
       "A\n",
       {{0, kLoad}, {0, "B"}},
       "A\nB\n",
       "",
       {"A", "B"},
       {},
       0600,
       0500},
      // A file that may only be read is loaded and left as it is.
      {"AFileThatCannotBeWritten",
       Kind::kFile,
       numbered("ID", 1, 1500),
       {{0, kLoad}, {0, "X"}},
       numbered("ID", 1, 1500),
       "mock-market: history file <PATH>: Permission denied\n",
       numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"},
       {},
       0400},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(History, HistoryFiles, testing::ValuesIn(fileCases()), CaseName());

// ------------------------------------------------ sessions at once

struct RaceCase {
  const char* name;
  int sessions;
  int idsEach;
  int linesBefore;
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
      HistoryFile history(HistoryFile::Place{path, false, ""});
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

INSTANTIATE_TEST_SUITE_P(History, HistoryRaces,
                         testing::Values(RaceCase{"TwoSessions", 2, 1100, 0},
                                         RaceCase{"TwoSessionsOnAFullFile", 2, 600, 1000},
                                         RaceCase{"FourSessions", 4, 700, 1500},
                                         RaceCase{"EightSessions", 8, 400, 0}),
                         CaseName());

// ------------------------------------------------------- the owner

// An owner and a group that no account has, for a file of somebody else's.
constexpr uid_t kScratchUid = 54321;
constexpr gid_t kScratchGid = 54322;

struct OwnerCase {
  const char* name;
  bool asNobody;  // the session runs as nobody, not as root
  mode_t mode;    // of the file before
  int added;      // IDs added after the load
  std::string after;
  std::string err;  // <PATH> is the history path
  bool replaced;    // the load's trim put a new file there
  mode_t modeAfter;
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
        OwnerCase{"RootKeepsTheOwnerAndGroup", false, 0644, 1, numbered("ID", 501, 1500) + "X1\n",
                  "", true, 0600},
        // Nobody may give a file to somebody else: the file is not
        // replaced, which is said once, and later IDs are only appended,
        // past the trim point too.
        OwnerCase{"AnOwnerThatCannotBeKeptMeansAppendsOnly", true, 0666, 600,
                  numbered("ID", 1, 1500) + numbered("X", 1, 600),
                  "mock-market: history file <PATH>: cannot keep its owner (Operation not "
                  "permitted); appended to, not trimmed\n",
                  false, 0666}),
    CaseName());

// ---------------------------------------------- a lock held elsewhere

constexpr const char* kRelease = "<release>";  // a LockCase step: the holder lets go

struct LockCase {
  const char* name;
  std::string before;              // the file
  std::vector<std::string> steps;  // kLoad, kRelease, or an ID to add
  std::string after;
  std::string err;  // <PATH> is the history path
  std::vector<std::string> ids;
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
      while (read(release[0], &byte, 1) == -1 && errno == EINTR) {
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
      for (const std::string& step : c.steps) {
        if (step == kLoad)
          history.load();
        else if (step == kRelease)
          released = letGo();
        else
          history.add(step);
      }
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
        LockCase{"WhatWaitsIsAppendedWhenTheLockIsFree",
                 "OLD\n",
                 {kLoad, "A", "B", kRelease, "C"},
                 "OLD\nA\nB\nC\n",
                 "",
                 {"OLD", "A", "B", "C"}},
        LockCase{"WhatWaitsIsAppendedAtTheEndWhenTheLockIsFree",
                 "OLD\n",
                 {kLoad, "A", kRelease},
                 "OLD\nA\n",
                 "",
                 {"OLD", "A"}},
        LockCase{"WhatStillWaitsAtTheEndIsSaidNotSaved",
                 "OLD\n",
                 {kLoad, "A", "B"},
                 "OLD\n",
                 "mock-market: history file <PATH>: still locked by another process; 2 IDs not "
                 "saved\n",
                 {"OLD", "A", "B"}},
        // A file that needs a trim is read all the same, and trimmed by an
        // append once the lock is had.
        LockCase{"ALoadThatWouldTrimOnlyReads",
                 numbered("ID", 1, 1500),
                 {kLoad, kRelease, "X"},
                 numbered("ID", 1, 1500) + "X\n",
                 "",
                 numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"}}),
    CaseName());

// ------------------------------------------------------ a full disk

struct FullDiskCase {
  const char* name;
  bool tmpfs;         // a file system of 16 KiB that is full; else a file size limit
  std::string error;  // what the append fails with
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

INSTANTIATE_TEST_SUITE_P(History, HistoryFullDisk,
                         testing::Values(FullDiskCase{"ASmallFileSystem", true, strerror(ENOSPC)},
                                         FullDiskCase{"AFileSizeLimit", false, strerror(EFBIG)}),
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
  handOver(directory);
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
  EXPECT_EQ(namesUnder(directory), names);
  for (const std::string& name : stay) {
    EXPECT_EQ(fileText(pathIn(directory, name)), "keep\n") << name;
  }
}

// ------------------------------------------------------ the place

struct PlaceCase {
  const char* name;
  std::optional<std::string> histfile, stateHome, home;  // nullopt: unset
  HistoryFile::Place place;
};
PRINTS_ITS_NAME(PlaceCase);

// Sets or unsets an environment variable for one test, and puts it back.
class Variable {
 public:
  Variable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* was = getenv(name))
      was_ = was;
    set(value);
  }
  ~Variable() { set(was_); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> was_;
};

class HistoryPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(HistoryPlace, ComesFromTheEnvironment) {
  const PlaceCase& c = GetParam();
  Variable histfile("MOCK_MARKET_HISTFILE", c.histfile);
  Variable stateHome("XDG_STATE_HOME", c.stateHome);
  Variable home("HOME", c.home);
  HistoryFile::Place place = HistoryFile::fromEnvironment();
  EXPECT_EQ(place.path, c.place.path);
  EXPECT_EQ(place.createDirectory, c.place.createDirectory);
  EXPECT_EQ(place.problem, c.place.problem);
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryPlace,
    testing::Values(PlaceCase{"NamedOutright", "/h/file", "/s", "/home/u", {"/h/file", false, ""}},
                    PlaceCase{"SetAndEmptyIsNone", "", "/s", "/home/u", {"", false, ""}},
                    PlaceCase{"TheStateDirectory",
                              std::nullopt,
                              "/s",
                              "/home/u",
                              {"/s/mock-market/history", true, ""}},
                    PlaceCase{"StateDirectoryUnset",
                              std::nullopt,
                              std::nullopt,
                              "/home/u",
                              {"/home/u/.local/state/mock-market/history", true, ""}},
                    PlaceCase{"StateDirectoryEmpty",
                              std::nullopt,
                              "",
                              "/home/u",
                              {"/home/u/.local/state/mock-market/history", true, ""}},
                    PlaceCase{"NeitherSet",
                              std::nullopt,
                              std::nullopt,
                              std::nullopt,
                              {"", false, "neither XDG_STATE_HOME nor HOME is set"}},
                    PlaceCase{"BothEmpty",
                              std::nullopt,
                              "",
                              "",
                              {"", false, "neither XDG_STATE_HOME nor HOME is set"}}),
    CaseName());

}  // namespace
