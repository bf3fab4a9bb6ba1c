#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

#include "Processes.h"

namespace {

// Ends what a test left running once it is over, however it ended: a
// process whose object was never destroyed (leaked, or held by a thread
// that still runs) would otherwise go on beside the tests that follow.
class LeftRunning : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo& test) override {
    if (size_t ended = harness::endEveryGroup())
      fprintf(stderr, "harness: ended %zu process group(s) that %s.%s left running\n", ended,
              test.test_suite_name(), test.name());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // A client that exits early closes its input pipe; writing to it must
  // fail the write, not kill the test runner.
  signal(SIGPIPE, SIG_IGN);
  // Before any test, thread or descriptor of the tests: the guardian that
  // ends their processes if this binary dies first.
  harness::startGuardian();
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new LeftRunning);
  return RUN_ALL_TESTS();
}
