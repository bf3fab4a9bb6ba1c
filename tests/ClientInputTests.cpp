// What the client reads: the end of input, empty lines, NULs, long and
// huge lines, a send that a signal cuts short; and what it writes before
// each wait.
// The real binary against a scripted peer on loopback, checking the whole
// standard output and standard error, the exit status and every byte that
// reached the peer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ClientExpect.h"
#include "Harness.h"

namespace {

using namespace harness;
using namespace client_tests;
using namespace std::string_literals;

TEST(Input, EndOfInputEndsTheLoopLikeStop) {
  expectSession(runSession("", {}), transcript(), "");
}

TEST(Input, LastLineWithoutLineFeedIsSent) {
  expectSession(runSession("ABC\nXYZ", {answer("ABC", "1"), answer("XYZ", "2")}),
                transcript({{"ABC", "1"}, {"XYZ", "2"}}), "ABCXYZ");
}

TEST(Input, EmptyLinesSendNothingAndPromptAgain) {
  // A line that starts with NUL is empty as a task too.
  expectSession(runSession("\n\n\0hidden\nABC\n\n"s, {answer("ABC", "1")}),
                connected() + std::string(kPrompt) + std::string(kPrompt) + std::string(kPrompt) +
                    exchangeLines("ABC", "1") + std::string(kPrompt) + std::string(kPrompt) +
                    std::string(kClosing),
                "ABC");
}

TEST(Input, TaskEndsAtTheFirstNul) {
  expectSession(runSession("AB\0CD\n"s, {answer("AB", "1")}), transcript({{"AB", "1"}}), "AB");
}

TEST(Input, OneMebibyteLineIsSentWholeAsOneTask) {
  std::string line(1 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 7)
    line[i] = static_cast<char>('A' + i % 26);
  expectSession(runSession(line + "\nstop\n", {answer(line, "long")}), transcript({{line, "long"}}),
                line);
}

TEST(Input, LinesAcrossReadBufferBoundariesArriveIntact) {
  // Lines of 1 to 4000 bytes, about 600 KiB in all, so that many of them
  // straddle the reader's 64 KiB buffer as it is refilled and compacted.
  std::string input, peer;
  std::vector<Step> steps;
  std::vector<Exchange> exchanges;
  uint32_t state = 12345;
  for (int i = 0; i < 300; ++i) {
    state = state * 1103515245 + 12345;
    std::string line(1 + (state >> 8) % 4000, static_cast<char>('a' + i % 26));
    line.front() = 'A';
    line.back() = 'Z';
    input += line + "\n";
    steps.push_back(answer(line, "ok"));
    exchanges.push_back({line, "ok"});
    peer += line;
  }
  expectSession(runSession(input, steps), transcript(exchanges), peer);
}

TEST(Input, SendInterruptedByStopAndContinueStillDeliversEveryByte) {
  if (underChecker())
    GTEST_SKIP() << "a 48 MiB line takes minutes under a checker such as valgrind, and its "
                    "path is the same as the 1 MiB line's";
  // Large enough that the send blocks on a peer that does not read yet.
  std::string line(48 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 4096)
    line[i] = static_cast<char>('a' + (i / 4096) % 26);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  client.feed(line + "\nstop\n");
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());

  // Once the client blocks in its send, stop and continue it: the send
  // returns early with only part of the bytes taken.
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_sendto; }, kLongWait));
  // While the send waits, the whole sending line stands.
  std::string sendingLineEnd = line.substr(line.size() - 100) + "'...\n";
  EXPECT_TRUE(waitUntil([&] { return client.outputEndsWith(sendingLineEnd); }, kShortWait));
  ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(client.pid()) == 'T'; }, kShortWait));
  ASSERT_EQ(kill(client.pid(), SIGCONT), 0);

  ASSERT_TRUE(connection.readExactly(line.size(), kLongWait));
  connection.send("done");
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
  expectClean(outcome);
  EXPECT_TRUE(connection.received() == line) << "the task did not arrive whole";
  EXPECT_TRUE(outcome.out == transcript({{line, "done"}}));
}

#if defined(__SANITIZE_ADDRESS__)
// A wrapper that runs the client with the sanitizer options of the test
// run and `extra` after them.
std::vector<std::string> withAsanOptions(const std::string& extra) {
  std::string options = "ASAN_OPTIONS=";
  if (const char* inherited = getenv("ASAN_OPTIONS"))
    options += std::string(inherited) + ":";
  return {"env", options + extra};
}
#endif

TEST(Input, LineBeyondTheMemoryLimitEndsTheLoopWithoutSending) {
  if (underChecker())
    GTEST_SKIP() << "a checker such as valgrind does not fit an address-space limit";
  Listener listener;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's shadow memory does not fit an address-space limit; its
  // allocator refuses large blocks instead, as a full address space would.
  Client client({"127.0.0.1", listener.portText()},
                withAsanOptions("allocator_may_return_null=1:max_allocation_size_mb=64"));
#else
  Client client({"127.0.0.1", listener.portText()}, {"prlimit", "--as=67108864", "--"});
#endif
  client.feed("ABC\n" + std::string(128 << 20, 'y') + "\nstop\n");
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("1");
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.readToEnd());
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer names each block it refused; anything else it says fails.
  std::string rest;
  std::istringstream lines(outcome.err);
  for (std::string line; std::getline(lines, line);)
    if (!(line.starts_with("==") &&
          line.find("==WARNING: AddressSanitizer failed to allocate 0x") != std::string::npos))
      rest += line + "\n";
  outcome.err = rest;
#endif
  expectClean(outcome, 1, "mock-market: standard input: Cannot allocate memory\n");
  EXPECT_EQ(connection.received(), "ABC");
  EXPECT_EQ(outcome.out, transcript({{"ABC", "1"}}, "Reading failed.\n"));
}

// ---------------------------------------------------------- output path

TEST(OutputPath, EverythingIsVisibleBeforeEachWait) {
  Listener listener;
  Client client({"127.0.0.1", listener.portText()});
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  // Waiting for a line: the prompt stands.
  EXPECT_TRUE(client.waitForOutput(connected()));
  client.feed("ABC\n", false);
  ASSERT_TRUE(connection.readExactly(3));
  // Waiting for the answer: the sending and waiting lines stand.
  EXPECT_TRUE(client.waitForOutput(connected() + "Sending 'ABC'...\nWaiting for data...\n"));
  connection.send("ABC 1.00");
  // Waiting for the next line: the answer and the next prompt stand.
  EXPECT_TRUE(client.waitForOutput(exchangeLines("ABC", "ABC 1.00") + std::string(kPrompt)));
  client.feed("stop\n");
  Outcome outcome = client.finish();
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript({{"ABC", "ABC 1.00"}}));
}

TEST(OutputPath, FlushesBeforeASendThatWouldWait) {
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  // The first send says it would wait: what the client has written so far
  // must be out before it waits in the send.
  char log[] = "/tmp/mock-market-strace.XXXXXX";
  UniqueFd file(mkstemp(log));
  ASSERT_NE(file.get(), -1);
  std::unique_ptr<char, int (*)(const char*)> removed(log, unlink);
  Listener listener;
  Client client({"127.0.0.1", listener.portText()},
                underStrace("write,sendto", "sendto:error=EAGAIN:when=1", log));
  client.feed("ABC\nstop\n");
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(3));
  connection.send("quote");
  Outcome outcome = client.finish();
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript({{"ABC", "quote"}}));
  std::ifstream trace(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(trace, line);)
    calls.push_back(line);
  // The send that would wait, the sending line, the send that waits.
  size_t first = 0;
  while (first < calls.size() && calls[first].rfind("sendto(", 0) != 0)
    ++first;
  ASSERT_LT(first + 2, calls.size());
  EXPECT_TRUE(calls[first].find("EAGAIN") != std::string::npos) << calls[first];
  EXPECT_EQ(calls[first + 1].rfind("write(1, \"Sending 'ABC'...\\n\"", 0), 0u) << calls[first + 1];
  EXPECT_EQ(calls[first + 2].rfind("sendto(", 0), 0u) << calls[first + 2];
}

TEST(Input, TheMemoryOfAHugeLineIsGivenBack) {
  if (underChecker())
    GTEST_SKIP() << "a checker such as valgrind has a resident size of its own";
  std::string line(64 << 20, 'h');
  Listener listener;
#if defined(__SANITIZE_ADDRESS__)
  // Freed blocks go out of the sanitizer's quarantine at once.
  Client client({"127.0.0.1", listener.portText()}, withAsanOptions("quarantine_size_mb=0"));
#else
  Client client({"127.0.0.1", listener.portText()});
#endif
  client.feed(line + "\n", false);
  Connection connection = listener.accept();
  ASSERT_TRUE(connection.valid());
  ASSERT_TRUE(connection.readExactly(line.size(), kLongWait));
  connection.send("ok");
  ASSERT_TRUE(waitUntil([&] { return client.outputEndsWith("ok\nEnter stock ID: "); }, kLongWait));
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_read; }, kShortWait));
  long resident = residentKib(client.pid());
  EXPECT_GT(resident, 0);
  EXPECT_LT(resident, 16 * 1024) << "the line's 64 MiB were kept";
  client.feed("stop\n");
  Outcome outcome = client.finish();
  expectClean(outcome);
}

}  // namespace
