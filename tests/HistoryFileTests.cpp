// HistoryFile against real files in a directory of the test's own: what
// is at the history path before, what the sessions do in order, what is
// there after, and what they said on standard error. Each case runs in a
// child process of its own (see HistoryCases.h). Sessions that run at once
// are processes that run at once (HistorySessionsTests.cpp); the lock, the
// owner, faults of the file system and the place of the file have files
// of their own.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Harness.h"
#include "HistoryCases.h"
#include "HistoryFile.h"

namespace {

using namespace harness;
using namespace history_cases;
// Beside this file's own operator+, for the steps, which would hide it.
using history_cases::operator+;  // NOLINT(misc-unused-using-decls): it is used

constexpr const char* kAbsent = "<absent>";  // `after`: no file at all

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
  Kind kind = Kind::kNothing;
  std::string text = {};                // kFile, kLinkToFile: the file before
  std::string (*makeText)() = nullptr;  // or this makes it, when the case runs
  std::vector<Op> ops = {};
  // The file after (the link's target for links); kAbsent for none. Not
  // looked at for the kinds that hold no file: those must be as they were.
  std::string after = {};
  std::string err = {};  // standard error; <PATH> is the history path, <DIR> its directory
  std::vector<std::string> ids = {};               // session 0's history at the end
  std::map<std::string, std::string> beside = {};  // planted beside it: name, text ("->" links)
  mode_t fileMode = 0600;                          // of the file before, and after
  mode_t directoryMode = 0700;                     // of the directory, while the sessions run
};
PRINTS_ITS_NAME(FileCase);

// Makes what `kind` says at `path`, a file holding `text` where it is one;
// false when the test cannot (a device node, for someone who is not root).
bool makeKind(const FileCase& c, const std::string& text, const std::string& directory,
              const std::string& path) {
  std::string target = directory + "/elsewhere/target";
  switch (c.kind) {
    case Kind::kNothing:
      return true;
    case Kind::kFile:
      writeFile(path, text, c.fileMode);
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
      writeFile(target, text, c.fileMode);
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
  if (!makeKind(c, c.makeText != nullptr ? c.makeText() : c.text, directory, path))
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

// Contents too big to be built in every process of the test binary (each
// case runs in one of its own, and so does the listing of the cases): made
// only when the case that needs them runs.
std::string aLineLongerThanWhatIsRead() {
  return "A\n" + std::string(HistoryFile::kReadLimit, 'x') + "\nB\n";
}
std::string aFileOfOneHugeLine() {
  std::string text(2 * HistoryFile::kReadLimit, 'x');
  return text;
}
// "\nKEEP\n", and one line that ends the file: of 64 MiB - 6 bytes, where
// the last 64 MiB begin exactly at KEEP; or a byte shorter, where they
// begin at the file's start.
std::string aLineThatStartsAtTheReadLimit() {
  return "\nKEEP\n" + std::string(HistoryFile::kReadLimit - 6, 'Z') + "\n";
}
std::string aLineThatStartsWithinTheReadLimit() {
  return "\nKEEP\n" + std::string(HistoryFile::kReadLimit - 7, 'Z') + "\n";
}
// A line of 40 MiB: within the part that is read, 64 MiB.
std::string aFortyMiBLine() {
  return "A\n" + std::string(size_t{40} << 20, 'x') + "\nB\n";
}
std::string aLineOverTheWindow() {
  return numbered("ID", 1, 900) + std::string(HistoryFile::kWindow + (1 << 20), 'x') + "\nB\n";
}

std::vector<FileCase> fileCases() {
  const std::string kNotRegular = "mock-market: history file <PATH>: not a regular file\n";
  const std::vector<Op> loadAndAdd = {{0, kLoad}, {0, "IBM"}, {0, "AAPL"}};
  const std::vector<std::string> ids1000 = numberedIds("ID", 1, 1000);
  const std::vector<std::string> xs = numberedIds("X", 1, 1001);
  auto firstXs = [&](size_t count) {
    return std::vector<std::string>(xs.begin(), xs.begin() + static_cast<std::ptrdiff_t>(count));
  };

  std::vector<FileCase> cases = {
      // ------------------------------------------------- one session
      {.name = "TheFirstIdMakesTheFile",
       .kind = Kind::kNothing,
       .ops = loadAndAdd,
       .after = "IBM\nAAPL\n",
       .ids = {"IBM", "AAPL"}},
      {.name = "NotEveryLineIsAnId",
       .kind = Kind::kNothing,
       .ops = {{0, kLoad}, {0, ""}, {0, "stop"}, {0, "IBM"}, {0, "IBM"}, {0, "MSFT"}},
       .after = "IBM\nMSFT\n",
       .ids = {"IBM", "MSFT"}},
      {.name = "NoIdNoFile",
       .kind = Kind::kNothing,
       .ops = {{0, kLoad}, {0, "stop"}},
       .after = kAbsent,
       .ids = {}},
      {.name = "LoadTakesTheIdsOfTheFile",
       .kind = Kind::kFile,
       .text = "A\n\nA\nstop\nB\n",
       .ops = {{0, kLoad}},
       .after = "A\n\nA\nstop\nB\n",
       .ids = {"A", "B"}},
      {.name = "ALastLineWithoutItsLineEndGetsOne",
       .kind = Kind::kFile,
       .text = "A\nB",
       .ops = {{0, kLoad}, {0, "C"}},
       .after = "A\nB\nC\n",
       .ids = {"A", "B", "C"}},
      {.name = "LoadLeavesAThousandLines",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1000),
       .ops = {{0, kLoad}},
       .after = numbered("ID", 1, 1000),
       .ids = ids1000},
      {.name = "LoadTrimsToTheLastThousand",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1500),
       .ops = {{0, kLoad}},
       .after = numbered("ID", 501, 1500),
       .ids = numberedIds("ID", 501, 1500)},
      {.name = "OneLineShortOfTheTrim",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1000),
       .ops = std::vector<Op>{{0, kLoad}} + adding(0, firstXs(999)),
       .after = numbered("ID", 1, 1000) + linesOf(firstXs(999)),
       .ids = lastOf(ids1000 + firstXs(999), 1000)},
      {.name = "TrimsAtTwoThousandLines",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1000),
       .ops = std::vector<Op>{{0, kLoad}} + adding(0, firstXs(1000)),
       .after = linesOf(firstXs(1000)),
       .ids = firstXs(1000)},
      {.name = "AppendsAfterItsOwnTrim",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1000),
       .ops = std::vector<Op>{{0, kLoad}} + adding(0, xs),
       .after = linesOf(xs),
       .ids = lastOf(xs, 1000)},

      // ----------------------------------- sessions that share the file
      // The second session's load trims the file while the first one has
      // it open: the first one's later IDs go to the new file.
      {.name = "ASecondSessionTrimsWhileTheFirstAppends",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1000),
       .ops =
           {{0, kLoad}, {0, "A-first"}, {1, kLoad}, {1, "B-1"}, {0, "A-2"}, {1, "B-2"}, {0, "A-3"}},
       .after = numbered("ID", 2, 1000) + "A-first\nB-1\nA-2\nB-2\nA-3\n",
       .ids = numberedIds("ID", 4, 1000) + std::vector<std::string>{"A-first", "A-2", "A-3"}},
  };

  // Two sessions, 1100 IDs each, one after the other: trimmed at the
  // 2000th line to 1000, then 200 more.
  {
    std::vector<std::string> a = numberedIds("A", 1, 1100), b = numberedIds("B", 1, 1100);
    cases.push_back({.name = "TwoSessionsInTurn",
                     .kind = Kind::kNothing,
                     .ops = std::vector<Op>{{0, kLoad}, {1, kLoad}} + adding(0, a) + adding(1, b),
                     .after = linesOf(lastOf(a + b, 1200)),
                     .ids = lastOf(a, 1000)});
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
    cases.push_back({.name = "TwoSessionsTakingTurns",
                     .kind = Kind::kNothing,
                     .ops = ops,
                     .after = linesOf(lastOf(typed, 1000)),
                     .ids = numberedIds("A", 501, 1500)});
  }
  // Three sessions that each append fewer than the trim point: the file's
  // lines count, not the session's.
  {
    std::vector<std::string> a = numberedIds("A", 1, 900), b = numberedIds("B", 1, 900),
                             c = numberedIds("C", 1, 900);
    cases.push_back({.name = "SessionsThatEachAppendLessThanTheTrimPoint",
                     .kind = Kind::kNothing,
                     .ops = std::vector<Op>{{0, kLoad}} + adding(0, a) +
                            std::vector<Op>{{1, kLoad}} + adding(1, b) +
                            std::vector<Op>{{2, kLoad}} + adding(2, c),
                     .after = linesOf(lastOf(a + b + c, 1900)),
                     .ids = a});
  }

  std::vector<FileCase> more = {
      // ---------------------------------------------- any path is safe
      {.name = "AFifoIsRefused",
       .kind = Kind::kFifo,
       .ops = loadAndAdd,
       .err = kNotRegular,
       .ids = {"IBM", "AAPL"}},
      {.name = "ADirectoryIsRefused",
       .kind = Kind::kDirectory,
       .ops = loadAndAdd,
       .err = kNotRegular,
       .ids = {"IBM", "AAPL"}},
      {.name = "ADeviceIsRefused",
       .kind = Kind::kOtherDevice,
       .ops = loadAndAdd,
       .err = kNotRegular,
       .ids = {"IBM", "AAPL"}},
      {.name = "ASocketIsRefused",
       .kind = Kind::kSocket,
       .ops = loadAndAdd,
       .err = kNotRegular,
       .ids = {"IBM", "AAPL"}},
      {.name = "TheNullDeviceMeansNoFile",
       .kind = Kind::kNullDevice,
       .ops = std::vector<Op>{{0, kLoad}} + adding(0, xs),
       .ids = lastOf(xs, 1000)},
      {.name = "ALinkToTheNullDeviceMeansNoFile",
       .kind = Kind::kLinkToNull,
       .ops = std::vector<Op>{{0, kLoad}} + adding(0, xs),
       .ids = lastOf(xs, 1000)},
      {.name = "ALinkIsFollowedAndStays",
       .kind = Kind::kLinkToFile,
       .text = numbered("ID", 1, 1500),
       .ops = {{0, kLoad}, {0, "X"}},
       .after = numbered("ID", 501, 1500) + "X\n",
       .ids = numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"}},
      {.name = "ALinkToNoFileYetMakesItsTarget",
       .kind = Kind::kDanglingLink,
       .ops = loadAndAdd,
       .after = "IBM\nAAPL\n",
       .ids = {"IBM", "AAPL"}},
      // The trim's temporary goes beside the target: in the link's own
      // directory, which nobody may write to, it could not be made.
      {.name = "ALinkInADirectoryThatCannotBeWritten",
       .kind = Kind::kLinkToFile,
       .text = numbered("ID", 1, 1500),
       .ops = {{0, kLoad}, {0, "X"}},
       .after = numbered("ID", 501, 1500) + "X\n",
       .ids = numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"},
       .directoryMode = 0500},
      // Files beside it that a crash or somebody else left, under names a
      // trim might use: neither read, nor written, nor followed.
      {.name = "FilesBesideAreLeftAlone",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1500),
       .ops = {{0, kLoad}},
       .after = numbered("ID", 501, 1500),
       .ids = numberedIds("ID", 501, 1500),
       .beside = {{"history.new", numbered("STALE", 1, 3000)},
                  {"history.tmp", "->victim"},
                  {"history.lock", "->victim"}}},

      // --------------------------------------------- the end of the file
      // A line longer than the part that is read is skipped, with what
      // comes before it.
      {.name = "ALineLongerThanWhatIsReadIsSkipped",
       .kind = Kind::kFile,
       .makeText = aLineLongerThanWhatIsRead,
       .ops = {{0, kLoad}, {0, "C"}},
       .after = "B\nC\n",
       .ids = {"B", "C"}},
      // A line that starts within the part that is read is an ID, also
      // one that starts right where it begins.
      {.name = "ALineThatStartsWhereTheReadBeginsIsAnId",
       .kind = Kind::kFile,
       .makeText = aLineThatStartsAtTheReadLimit,
       .ops = {{0, kLoad}, {0, "C"}},
       .after = "KEEP\nC\n",
       .ids = {"KEEP", "C"}},
      {.name = "ALineThatStartsAByteLaterIsAnId",
       .kind = Kind::kFile,
       .makeText = aLineThatStartsWithinTheReadLimit,
       .ops = {{0, kLoad}, {0, "C"}},
       .after = "KEEP\nC\n",
       .ids = {"KEEP", "C"}},
      {.name = "ALineOfFortyMiBIsSteppedOver",
       .kind = Kind::kFile,
       .makeText = aFortyMiBLine,
       .ops = {{0, kLoad}, {0, "C"}},
       .after = "A\nB\nC\n",
       .ids = {"A", "B", "C"}},
      {.name = "AFileOfOneHugeLine",
       .kind = Kind::kFile,
       .makeText = aFileOfOneHugeLine,
       .ops = {{0, kLoad}, {0, "C"}},
       .after = "C\n",
       .ids = {"C"}},
      // Lines that are no IDs here, each left out of the session's history
      // while every other line stays in it. A line that is no text of the
      // session's encoding stays in the file, also through a trim: a
      // session in another locale may read it.
      {.name = "ALatin1LineIsLeftOutAndKept",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1499) + "K\xc4SE\n",
       .ops = {{0, kLoad}, {0, "X"}},
       .after = numbered("ID", 501, 1499) + "K\xc4SE\nX\n",
       .ids = numberedIds("ID", 501, 1499) + std::vector<std::string>{"X"}},
      {.name = "ACutCharacterIsLeftOutAndKept",
       .kind = Kind::kFile,
       .text = "ONE\n\xc3\x84\xc3\x96\xc3\n",
       .ops = {{0, kLoad}, {0, "X"}},
       .after = "ONE\n\xc3\x84\xc3\x96\xc3\nX\n",
       .ids = {"ONE", "X"}},
      // glibc decodes 5 and 6 bytes as values beyond Unicode, which the
      // editor cannot keep (it aborts on the 6-byte one when recalled).
      {.name = "AValueBeyondUnicodeIsLeftOutAndKept",
       .kind = Kind::kFile,
       .text = "ONE\nM\xf8\x88\x80\x80\x80\nN\xfc\x84\x80\x80\x80\x80\n",
       .ops = {{0, kLoad}, {0, "X"}},
       .after = "ONE\nM\xf8\x88\x80\x80\x80\nN\xfc\x84\x80\x80\x80\x80\nX\n",
       .ids = {"ONE", "X"}},
      // A line beyond the window of what IDs fill is stepped over, not kept
      // in memory, and the IDs before it are kept; a trim leaves it out.
      {.name = "ALineOverTheWindowIsSteppedOver",
       .kind = Kind::kFile,
       .makeText = aLineOverTheWindow,
       .ops = {{0, kLoad}, {0, "C"}},
       .after = numbered("ID", 1, 900) + "B\nC\n",
       .ids = numberedIds("ID", 1, 900) + std::vector<std::string>{"B", "C"}},
      // An ID with a line feed in it would come back as two: it is sent,
      // but not recorded. Nor is one longer than the bound.
      {.name = "AnIdHoldingALineFeedIsNotRecorded",
       .kind = Kind::kFile,
       .text = "A\n",
       .ops = {{0, kLoad}, {0, "EF\nGH"}, {0, "B"}},
       .after = "A\nB\n",
       .ids = {"A", "B"}},
      {.name = "AnIdLongerThanTheBoundIsNotRecorded",
       .kind = Kind::kNothing,
       .ops = {{0, kLoad},
               {0, std::string(HistoryFile::kLongestId + 1, 'y')},
               {0, std::string(HistoryFile::kLongestId, 'z')}},
       .after = std::string(HistoryFile::kLongestId, 'z') + "\n",
       .ids = {std::string(HistoryFile::kLongestId, 'z')}},

      // ----------------------------------- files that cannot be written
      // Where no trim can be made, the file is appended to all the same,
      // and that is said once.
      {.name = "ADirectoryThatCannotBeWritten",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1500),
       .ops = {{0, kLoad}, {0, "X"}, {0, "Y"}},
       .after = numbered("ID", 1, 1500) + "X\nY\n",
       .err = "mock-market: history file <PATH>: cannot be trimmed in <DIR> (Permission "
              "denied); appended to, not trimmed\n",
       .ids = numberedIds("ID", 503, 1500) + std::vector<std::string>{"X", "Y"},
       .directoryMode = 0500},
      {.name = "ADirectoryThatCannotBeWrittenTakesAppends",
       .kind = Kind::kFile,
       .text = "A\n",
       .ops = {{0, kLoad}, {0, "B"}},
       .after = "A\nB\n",
       .ids = {"A", "B"},
       .directoryMode = 0500},
      // A file that may only be read is loaded and left as it is.
      {.name = "AFileThatCannotBeWritten",
       .kind = Kind::kFile,
       .text = numbered("ID", 1, 1500),
       .ops = {{0, kLoad}, {0, "X"}},
       .after = numbered("ID", 1, 1500),
       .err = "mock-market: history file <PATH>: Permission denied\n",
       .ids = numberedIds("ID", 502, 1500) + std::vector<std::string>{"X"},
       .fileMode = 0400},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  return cases;
}

INSTANTIATE_TEST_SUITE_P(History, HistoryFiles, testing::ValuesIn(fileCases()), CaseName());

}  // namespace
