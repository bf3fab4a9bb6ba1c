#include <gtest/gtest.h>

#include <signal.h>

int main(int argc, char** argv) {
  // A client that exits early closes its input pipe; writing to it must
  // fail the write, not kill the test runner.
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
