// The harness's promise that no process a test started outlives the test,
// however it ends: the process's object goes, a wait for it times out, the
// test leaves it behind, or the test binary is killed (as ctest kills one
// that runs out of time). Each case runs the client with a child of its
// own beside it, in its process group, which holds nothing of the test's:
// what a client started must go with it. And what /proc tells of a
// process does not throw when the process goes while it is read.
//
// The last two cases need a test binary that misbehaves: they run this
// binary once more with HARNESS_PROBE set, which registers the probes
// below (and ctest, which lists the tests without it, never sees them).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// The client, started by a shell that leaves a sleep running beside it.
std::vector<std::string> besideASleeper() {
  return {"sh", "-c", R"(sleep 600 </dev/null >/dev/null 2>&1 & exec "$@")", "sh"};
}

// The sleep that `client` started; -1 when none came in time.
pid_t sleeperOf(pid_t client) {
  std::vector<pid_t> children;
  waitUntil([&] { return !(children = childrenOf(client)).empty(); }, kShortWait);
  return children.empty() ? -1 : children.front();
}

bool bothEnded(pid_t client, pid_t sleeper) {
  return waitUntil([&] { return hasEnded(client) && hasEnded(sleeper); }, kShortWait);
}

constexpr std::string_view kLeftRunning = "left running: ";

TEST(ProcessesEnd, WithTheirObject) {
  Listener listener;
  pid_t client = -1, sleeper = -1;
  {
    Client running({"127.0.0.1", listener.portText()}, besideASleeper());
    client = running.pid();
    sleeper = sleeperOf(client);
    ASSERT_GT(sleeper, 0);
    ASSERT_FALSE(hasEnded(client));
  }
  EXPECT_TRUE(bothEnded(client, sleeper)) << "client " << client << ", sleeper " << sleeper;
}

TEST(ProcessesEnd, WhenAWaitForThemTimesOut) {
  Listener listener;
  Client running({"127.0.0.1", listener.portText()}, besideASleeper());
  pid_t sleeper = sleeperOf(running.pid());
  ASSERT_GT(sleeper, 0);
  pid_t client = running.pid();
  Outcome outcome = running.finish(milliseconds(100));
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_TRUE(bothEnded(client, sleeper)) << "client " << client << ", sleeper " << sleeper;
}

// Runs this binary with the probes registered and `filter`; the process,
// for the test to watch.
std::unique_ptr<Process> probe(const std::string& filter) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return std::make_unique<Process>(
      std::vector<std::string>{"env", "HARNESS_PROBE=1", self, "--gtest_filter=" + filter});
}

// The pids on the probe's line ("left running: CLIENT SLEEPER"); false
// when it did not say them in time.
bool pidsFrom(Process& process, pid_t* client, pid_t* sleeper) {
  return waitUntil(
      [&] {
        std::string out = process.outputSoFar();
        size_t at = out.find(kLeftRunning);
        if (at == std::string::npos || out.find('\n', at) == std::string::npos)
          return false;
        std::istringstream line(out.substr(at + kLeftRunning.size()));
        return static_cast<bool>(line >> *client >> *sleeper);
      },
      kShortWait);
}

TEST(ProcessesEnd, WhenTheTestThatStartedThemEnds) {
  std::unique_ptr<Process> run = probe("Probe.LeavesAClient:Probe.FindsItEnded");
  Outcome outcome = run->finish();
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.out;
  EXPECT_NE(outcome.out.find("[  PASSED  ] 2 tests."), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find("harness: ended 1 process group(s) that Probe.LeavesAClient left "
                             "running"),
            std::string::npos)
      << outcome.err;
}

TEST(ProcessesEnd, WhenTheTestBinaryIsKilled) {
  std::unique_ptr<Process> run = probe("Probe.HangsWithAClient");
  pid_t client = -1, sleeper = -1;
  ASSERT_TRUE(pidsFrom(*run, &client, &sleeper)) << run->outputSoFar();
  ASSERT_FALSE(hasEnded(client));
  ASSERT_FALSE(hasEnded(sleeper));
  // As ctest ends a test that ran out of time: the binary alone.
  ASSERT_EQ(kill(run->pid(), SIGKILL), 0);
  Outcome outcome = run->finish();
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_TRUE(bothEnded(client, sleeper)) << "client " << client << ", sleeper " << sleeper;
}

// ------------------------------------------ /proc of a process that goes

// A process may end, and be reaped, between the open of one of its /proc
// files and the read, which then fails (ESRCH). Each reader then says that
// it cannot tell, as for a process that is gone, and never throws. Each
// round reads a process while another thread reaps it, until it is gone.
TEST(ProcessInfo, ReadsOfAProcessThatGoesMeanwhileDoNotThrow) {
  for (int round = 0; round < 300; ++round) {
    Process child({"true"});
    std::string entry = "/proc/" + std::to_string(child.pid());
    std::thread reaper([&child] { child.finish(); });
    std::string thrown;
    Deadline deadline(kShortWait);
    while (thrown.empty() && access(entry.c_str(), F_OK) == 0 && !deadline.passed()) {
      try {
        pid_t pid = child.pid();
        static_cast<void>(currentSyscall(pid));
        static_cast<void>(hasEnded(pid));
        static_cast<void>(residentKib(pid));
        static_cast<void>(cpuTicks(pid));
        static_cast<void>(openDescriptors(pid));
        static_cast<void>(childrenOf(pid));
        static_cast<void>(hasPending(pid, SIGINT));
      } catch (const std::exception& error) {
        thrown = error.what();
      }
    }
    reaper.join();
    ASSERT_EQ(thrown, "") << "in round " << round;
  }
}

// ---------------------------------------------------------------- probes

// What the probe that leaves a client behind left: for the probe after it.
pid_t leftClient = -1;
pid_t leftSleeper = -1;

// Starts a client and leaves it running when the test ends: its object is
// never destroyed (but stays reachable, for the leak checkers).
class LeavesAClient : public testing::Test {
  void TestBody() override {
    static auto* listener = new Listener;
    static auto* client = new Client({"127.0.0.1", listener->portText()}, besideASleeper());
    leftClient = client->pid();
    leftSleeper = sleeperOf(leftClient);
    ASSERT_GT(leftSleeper, 0);
    ASSERT_FALSE(hasEnded(leftClient));
  }
};

class FindsItEnded : public testing::Test {
  void TestBody() override {
    ASSERT_GT(leftClient, 0) << "runs after Probe.LeavesAClient";
    EXPECT_TRUE(bothEnded(leftClient, leftSleeper))
        << "client " << leftClient << ", sleeper " << leftSleeper;
  }
};

// Starts a client, says its pid and its sleeper's, and waits to be killed.
class HangsWithAClient : public testing::Test {
  void TestBody() override {
    Listener listener;
    Client client({"127.0.0.1", listener.portText()}, besideASleeper());
    pid_t sleeper = sleeperOf(client.pid());
    ASSERT_GT(sleeper, 0);
    std::string line = std::string(kLeftRunning) + std::to_string(client.pid()) + " " +
                       std::to_string(sleeper) + "\n";
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
    std::this_thread::sleep_for(kLongWait);
    FAIL() << "the probe was not killed";
  }
};

template <typename Probe>
void registerProbe(const char* name) {
  testing::RegisterTest("Probe", name, nullptr, nullptr, __FILE__, __LINE__,
                        []() -> testing::Test* { return new Probe; });
}

// In the order they run.
const bool probesRegistered = [] {
  if (getenv("HARNESS_PROBE") == nullptr)
    return false;
  registerProbe<LeavesAClient>("LeavesAClient");
  registerProbe<FindsItEnded>("FindsItEnded");
  registerProbe<HangsWithAClient>("HangsWithAClient");
  return true;
}();

}  // namespace
