// tools/demo at a terminal: the stub and the client of this build, in a
// tmux window, ended the ways a person ends a demo. Whatever the ending,
// the window shows the session and nothing of the stub unless it failed,
// and the demo leaves no file behind unless the stub failed. And a stub
// that does not say where it serves is said as it is.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// The stub among the processes below `root`, found by its program's
// name; -1 when there is none.
pid_t stubBelow(pid_t root) {
  std::vector<pid_t> waiting = {root};
  while (!waiting.empty()) {
    pid_t pid = waiting.back();
    waiting.pop_back();
    char target[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 &&
        std::filesystem::path(std::string(target, static_cast<size_t>(length))).filename() ==
            "quarnel-stub")
      return pid;
    for (pid_t child : childrenOf(pid))
      waiting.push_back(child);
  }
  return -1;
}

// The files that the demo left in its temporary directory.
std::vector<std::string> filesIn(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().string());
  return names;
}

// The line that the window's shell writes when the demo has ended.
constexpr std::string_view kDemoEnded = "[demo ended with ";

// Waits until the window shows `wanted` or `other`, and says which it
// shows (`wanted` when both); empty when neither came in time.
std::string_view waitForEither(Tmux& window, std::string_view wanted, std::string_view other) {
  Deadline deadline(kLongWait);
  for (;;) {
    std::string shown = window.screen();
    if (shown.find(wanted) != std::string::npos)
      return wanted;
    if (shown.find(other) != std::string::npos)
      return other;
    if (deadline.passed())
      return {};
    usleep(10 * 1000);
  }
}

struct EndingCase {
  const char* name;
  // Ends the session at its first prompt; `stub` is the stub's process.
  std::function<void(Tmux& window, pid_t stub)> end;
  // What the window shows after the prompt, up to the line with the
  // demo's status; STUB_LOG stands for the path of the stub's log that
  // was kept, if one was.
  const char* after;
  bool keepsTheLog = false;
};
PRINTS_ITS_NAME(EndingCase);

void pressCtrlC(Tmux& window, pid_t /*stub*/) {
  window.press("C-c");
}

class DemoEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(DemoEnding, ShowsTheSessionAndLeavesNothingBehind) {
  const EndingCase& c = GetParam();
  TemporaryDirectory temporary;
  // The demo's status, written by a shell that Ctrl-C does not end (its
  // trap is a handler, which the demo does not inherit). The shell then
  // waits, so that the window stays as the demo left it: tmux's line for
  // a window whose command ended would scroll the first line away.
  Tmux window({"bash", "-c", R"(trap : INT; "$@"; echo "[demo ended with $?]"; exec sleep 600)",
               "bash", DEMO_SCRIPT, BUILD_DIRECTORY},
              {"TMPDIR=" + temporary.path()}, 80, 24);
  // A demo that ends before its prompt (it failed to start) ends the wait.
  constexpr std::string_view kPrompt = "Enter stock ID:";
  ASSERT_EQ(waitForEither(window, kPrompt, kDemoEnded), kPrompt) << window.screen();
  pid_t stub = stubBelow(std::stoi(window.display("#{pane_pid}")));
  ASSERT_NE(stub, -1) << "no quarnel-stub below the window's shell";
  c.end(window, stub);
  ASSERT_TRUE(window.waitForScreen(kDemoEnded)) << window.screen();

  std::vector<std::string> left = filesIn(temporary.path());
  std::string expected = c.after;
  if (c.keepsTheLog) {
    ASSERT_EQ(left.size(), 1U);
    EXPECT_NE(fileText(left[0]).find(" connected from "), std::string::npos)
        << "the kept log is not the stub's: " << fileText(left[0]);
    expected = std::regex_replace(expected, std::regex("STUB_LOG"), left[0]);
  } else {
    EXPECT_TRUE(left.empty()) << "the demo left " << left.front();
  }
  // Less the shell's own line for a job that a signal ended.
  std::string shown = std::regex_replace(
      window.screen(true), std::regex(".*/tools/demo: line [0-9]+: +[0-9]+ Killed .*\n"), "");
  std::smatch port;
  ASSERT_TRUE(std::regex_search(shown, port, std::regex("127\\.0\\.0\\.1:([0-9]+)\\."))) << shown;
  EXPECT_EQ(shown, "quarnel-stub is serving on 127.0.0.1:" + port[1].str() +
                       ".\n"
                       "Type stock IDs (try IBM, BIG, NUL or CLOSE); 'stop' ends the session.\n"
                       "\n"
                       "Connecting to Quarnel...\n"
                       "Connected.\n"
                       "Enter stock ID: " +
                       expected);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoEnding,
    testing::Values(
        EndingCase{.name = "Stop",
                   .end = [](Tmux& window, pid_t /*stub*/) { window.type("stop\r"); },
                   .after = "stop\nClosing connection...\n[demo ended with 0]"},
        // Ctrl-C reaches the client, the demo and the stub at once; the
        // stub may be gone before the demo stops it, or not.
        EndingCase{.name = "CtrlC", .end = pressCtrlC, .after = "[demo ended with 130]"},
        // The stub took its SIGINT first, and had ended in order before
        // the demo came to stop it.
        EndingCase{.name = "CtrlCWhenTheStubHasStoppedFirst",
                   .end =
                       [](Tmux& window, pid_t stub) {
                         ASSERT_EQ(kill(stub, SIGINT), 0);
                         ASSERT_TRUE(waitUntil([stub] { return hasEnded(stub); }, kShortWait));
                         pressCtrlC(window, stub);
                       },
                   .after = "[demo ended with 130]"},
        // A stub that fails is said, and its log kept.
        EndingCase{.name = "StubKilled",
                   .end =
                       [](Tmux& window, pid_t stub) {
                         ASSERT_EQ(kill(stub, SIGKILL), 0);
                         ASSERT_TRUE(waitUntil([stub] { return hasEnded(stub); }, kShortWait));
                         window.type("stop\r");
                       },
                   .after = "stop\nClosing connection...\n"
                            "quarnel-stub failed (status 137); its log is STUB_LOG\n"
                            "[demo ended with 0]",
                   .keepsTheLog = true}),
    CaseName());

// ------------------------------------------------ a stub that does not serve

struct StartCase {
  const char* name;
  const char* stub;  // the stand-in stub, a shell script
  // The demo's standard error; STUB_LOG stands for the path of the stub's
  // log that was kept, if one was.
  const char* err;
  bool keepsTheLog = false;
};
PRINTS_ITS_NAME(StartCase);

// An executable file at `path` holding `text`.
void writeScript(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

class DemoStart : public testing::TestWithParam<StartCase> {};

// The demo with a build directory of stand-ins: a stub that does not say
// where it serves, and a client that must never run. The demo says what
// the stub did, and ends with status 1.
TEST_P(DemoStart, SaysWhatTheStubDidWhenItDoesNotServe) {
  const StartCase& c = GetParam();
  TemporaryDirectory temporary;
  TemporaryDirectory build;
  writeScript(build.path() + "/tools/quarnel-stub/quarnel-stub", c.stub);
  writeScript(build.path() + "/mock-market", "#!/bin/sh\necho the client ran\n");
  Outcome outcome =
      Process({"env", "TMPDIR=" + temporary.path(), DEMO_SCRIPT, build.path()}).finish();
  std::vector<std::string> left = filesIn(temporary.path());
  std::string expected = c.err;
  if (c.keepsTheLog) {
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(fileText(left[0]), "no port for you\n");
    expected = std::regex_replace(expected, std::regex("STUB_LOG"), left[0]);
  } else {
    EXPECT_TRUE(left.empty()) << "the demo left " << left.front();
  }
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoStart,
    testing::Values(
        StartCase{
            .name = "AnotherFirstLine",
            .stub = "#!/bin/sh\necho quarnel-stub serving on 127.0.0.1:4000\nexec sleep 600\n",
            .err = "quarnel-stub started, but its first line was not 'quarnel-stub "
                   "listening on 127.0.0.1:PORT ...': quarnel-stub serving on "
                   "127.0.0.1:4000\n"},
        StartCase{.name = "EndsFirst",
                  .stub = "#!/bin/sh\necho no port for you >&2\nexit 3\n",
                  .err = "quarnel-stub ended before it said where it serves\n"
                         "quarnel-stub failed (status 3); its log is STUB_LOG\n",
                  .keepsTheLog = true},
        StartCase{.name = "SaysNothing",
                  .stub = "#!/bin/sh\nexec sleep 600\n",
                  .err = "quarnel-stub said nothing in 5 s\n"}),
    CaseName());

}  // namespace
