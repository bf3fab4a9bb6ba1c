// readTail() on small files of the test's own, with small limits: the
// edges of the block, of the longest ID and of the part that is read, as
// the history file meets them at 64 KiB, 4096 bytes and 64 MiB.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "HistoryTail.h"
#include "Io.h"

namespace {

using namespace harness;

struct TailCase {
  const char* name;
  std::string text;  // the file
  size_t wanted = 100;
  TailLimits limits = {.longestId = 8, .readLimit = 1000};
  bool keepIds = true;
  // What it found.
  std::vector<std::string> ids = {};
  size_t lines = 0;
  size_t longLines = 0;
  bool whole = false;
};
PRINTS_ITS_NAME(TailCase);

class HistoryTail : public testing::TestWithParam<TailCase> {};

TEST_P(HistoryTail, IsReadFromTheEnd) {
  const TailCase& c = GetParam();
  UniqueFd file(memfd_create("history", MFD_CLOEXEC));
  ASSERT_NE(file.get(), -1);
  ASSERT_EQ(writeAll(file.get(), c.text.data(), c.text.size()), 0);
  Tail tail;
  ASSERT_EQ(readTail(file.get(), c.wanted, c.keepIds, c.limits, &tail), 0);
  EXPECT_EQ(tail.ids, c.ids);
  EXPECT_EQ(tail.lines, c.lines);
  EXPECT_EQ(tail.longLines, c.longLines);
  EXPECT_EQ(tail.whole, c.whole);
}

INSTANTIATE_TEST_SUITE_P(
    History, HistoryTail,
    testing::Values(
        TailCase{.name = "AnEmptyFile", .text = "", .whole = true},
        TailCase{
            .name = "EveryLine", .text = "A\nB\n", .ids = {"A", "B"}, .lines = 2, .whole = true},
        TailCase{.name = "ALastLineWithoutItsLineEnd",
                 .text = "A\nB",
                 .ids = {"A", "B"},
                 .lines = 2,
                 .whole = true},
        TailCase{.name = "EmptyAndLongLinesAreLinesButNoIds",
                 .text = "\nA\n\nLONGLONGX\nB\n",
                 .ids = {"A", "B"},
                 .lines = 5,
                 .longLines = 1,
                 .whole = true},
        TailCase{.name = "TheLongestIdIsOne",
                 .text = "LONGLONG\n",
                 .ids = {"LONGLONG"},
                 .lines = 1,
                 .whole = true},
        TailCase{.name = "StopsAtWhatIsWanted",
                 .text = "A\nB\nC\n",
                 .wanted = 2,
                 .ids = {"B", "C"},
                 .lines = 2},
        TailCase{
            .name = "OnlyCounts", .text = "A\nB\nC\n", .keepIds = false, .lines = 3, .whole = true},
        // The part that is read, 11 bytes, begins right after the first
        // line end: KEEP starts inside it, and is an ID.
        TailCase{.name = "ALineThatStartsWhereTheReadBeginsIsAnId",
                 .text = "\nKEEP\nZZZZZZZZZ\n",
                 .limits = {.longestId = 8, .readLimit = 15},
                 .ids = {"KEEP"},
                 .lines = 2,
                 .longLines = 1},
        // One byte further back, the read begins inside the line.
        TailCase{.name = "ALineThatStartsBeforeTheReadBeginsIsNone",
                 .text = "XKEEP\nZZZZZZZZZ\n",
                 .limits = {.longestId = 8, .readLimit = 15},
                 .lines = 1,
                 .longLines = 1},
        TailCase{.name = "ReadByTheByte",
                 .text = "AB\n\nCD\n",
                 .limits = {.longestId = 8, .readLimit = 1000, .block = 1},
                 .ids = {"AB", "CD"},
                 .lines = 3,
                 .whole = true},
        TailCase{.name = "ALongLineAcrossBlocks",
                 .text = "A\nLONGLONGLONG\nB\n",
                 .limits = {.longestId = 8, .readLimit = 1000, .block = 3},
                 .ids = {"A", "B"},
                 .lines = 3,
                 .longLines = 1,
                 .whole = true}),
    CaseName());

}  // namespace
