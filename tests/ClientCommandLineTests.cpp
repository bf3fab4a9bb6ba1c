// The client's command line: a wrong count of arguments, and the options
// that print and exit, none of which connects.
// The real binary against a scripted peer on loopback, checking the whole
// standard output and standard error, the exit status and every byte that
// reached the peer.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ClientExpect.h"
#include "Harness.h"

// Handed to posix_spawn at the end, so that the client started there gets this process's
// environment.
extern char** environ;

namespace {

using namespace harness;
using namespace client_tests;
using namespace std::string_literals;

// One argument list to try. The word "PORT" in it stands for the listener's port, which is not
// known until the test runs.
struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
};
PRINTS_ITS_NAME(ArgsCase);

class WrongArgumentCount : public testing::TestWithParam<ArgsCase> {};

TEST_P(WrongArgumentCount, PrintsUsageAndExits255WithoutConnecting) {
  Listener listener;  // the only server a stray connect could reach
  std::vector<std::string> args = GetParam().args;
  for (std::string& arg : args)
    if (arg == "PORT")
      arg = listener.portText();
  Client client(args);
  Outcome outcome = client.finish();
  expectClean(outcome, 255);
  EXPECT_EQ(outcome.out, kUsage);
  // The client has finished by now, so a connection it had made would already be waiting in the
  // listener's queue; the 50 ms need not cover a slow client.
  EXPECT_FALSE(listener.accept(milliseconds(50)).valid());
}

// Two arguments, a host and a port, are the right count, so the cases lie on both sides of it.
// Those with an address and "PORT" would reach the listener if the client ignored the surplus.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, WrongArgumentCount,
    testing::Values(ArgsCase{.name = "None", .args = {}},
                    ArgsCase{.name = "One", .args = {"127.0.0.1"}},
                    ArgsCase{.name = "Three", .args = {"127.0.0.1", "PORT", "extra"}},
                    ArgsCase{.name = "Four", .args = {"127.0.0.1", "PORT", "a", "b"}}),
    CaseName());

// Start and end are matched separately, so the help text between them can change without touching
// the cases; for the version both are the same line.
struct InformationCase {
  const char* name;
  std::string option;
  std::string start;  // what standard output starts with
  std::string end;    // ... and ends with
};
PRINTS_ITS_NAME(InformationCase);

class Information : public testing::TestWithParam<InformationCase> {};

TEST_P(Information, IsPrintedWithStatusZeroWithoutConnecting) {
  Listener listener;
  Client client({GetParam().option});
  Outcome outcome = client.finish();
  expectClean(outcome, 0);
  EXPECT_TRUE(outcome.out.starts_with(GetParam().start)) << outcome.out;
  EXPECT_TRUE(outcome.out.ends_with(GetParam().end)) << outcome.out;
  EXPECT_FALSE(listener.accept(milliseconds(50)).valid());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Information,
                         testing::Values(
                             // The usage line, a few lines on the client, and where the manual is.
                             InformationCase{.name = "Help",
                                             .option = "--help",
                                             .start = std::string(kUsage) + "\nusage: ",
                                             .end = std::string(kManualLine)},
                             InformationCase{.name = "ShortHelp",
                                             .option = "-h",
                                             .start = std::string(kUsage) + "\nusage: ",
                                             .end = std::string(kManualLine)},
                             InformationCase{.name = "Version",
                                             .option = "--version",
                                             .start = "mock-market 1.0\n",
                                             .end = "mock-market 1.0\n"}),
                         CaseName());

// Three arguments, not two, since two is also the count of a host and a port.
TEST(CommandLine, AnOptionBesideOtherArgumentsIsAWrongCount) {
  for (const char* option : {"--help", "--version"}) {
    Client client({option, "extra", "more"});
    Outcome outcome = client.finish();
    expectClean(outcome, 255);
    EXPECT_EQ(outcome.out, kUsage);
  }
}

// Spawns the client directly in order to control the whole vector: argv holds nothing but its
// terminator, so not even the program's name is passed.
TEST(CommandLine, EmptyArgumentVectorPrintsUsage) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  // Runs in the child alone and puts the pipe's write end in place of its standard output; this
  // process keeps its own.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string path = clientPath();
  char* argv[] = {nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The read loop ends when no write end is left open. Were this copy kept, read() would block
  // forever after the client had exited.
  close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t got;
  // The pipe is drained before waitpid: the other way round, a client that filled the pipe would
  // block on its write while this process waited for its exit.
  while ((got = read(out[0], chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status below has a meaning only after a normal exit, so death by a signal fails here
  // first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(text, kUsage);
}

}  // namespace
