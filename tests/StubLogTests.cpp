// quarnel-stub's log: every task logged before its answer however busy
// the round, and a standard error that nobody reads costs log lines,
// never service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Quote.h"

namespace {

using namespace harness;
using quarnel_stub::Task;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

TEST(Stub, ABusyRoundLogsEveryTaskBeforeItsAnswer) {
  constexpr size_t kClients = 600;
  if (!allowDescriptors(kClients + 200))
    GTEST_SKIP() << "fewer than " << kClients + 200 << " descriptors allowed";
  Stub stub;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port()));
  ASSERT_TRUE(stub.waitForLine("#" + std::to_string(kClients) + " connected from"));
  // While the stub is stopped, each sends a task whose line shows each of
  // its 64 bytes as \xhh: about 300 bytes a line, 180 KB in one round.
  ASSERT_EQ(kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(stub.pid()) == 'T'; }, kShortWait));
  std::string task(Task::kHeadSize, '\x01');
  for (Connection& client : clients)
    client.send(task);
  ASSERT_EQ(kill(stub.pid(), SIGCONT), 0);
  std::string answer = answerTo(task);
  for (size_t i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i].readExactly(answer.size())) << "client " << i + 1;
    EXPECT_EQ(clients[i].received(), answer) << "client " << i + 1;
  }
  // Read at once, without waiting for more.
  EXPECT_EQ(stub.allTasks(), kClients);
  for (size_t number = 1; number <= kClients; ++number)
    EXPECT_EQ(stub.tasks(static_cast<int>(number)), std::vector<size_t>{Task::kHeadSize})
        << "connection #" << number;
  EXPECT_FALSE(stub.logged("dropped")) << stub.log().substr(0, 4000);
}

TEST(Stub, AStandardErrorThatNobodyReadsCostsLogLinesNotService) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd reader(pipeFds[0]), writer(pipeFds[1]);
  Stub stub({}, writer.get());
  writer.reset();
  Connection connection = connectTo(stub.port());
  // Far more log lines than a pipe holds.
  std::string ibm = answerTo("IBM");
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(exchange(connection, "IBM"), ibm) << "exchange " << i;

  // Once the log can be written again, it says what was lost, once.
  char chunk[65536];
  while (read(reader.get(), chunk, sizeof chunk) == static_cast<ssize_t>(sizeof chunk)) {
  }
  ASSERT_EQ(exchange(connection, "AAPL"), answerTo("AAPL"));
  EXPECT_EQ(exchange(connection, "MSFT"), answerTo("MSFT"));
  std::string log;
  Deadline deadline(kShortWait);
  while (log.find("task 'MSFT'") == std::string::npos) {
    pollfd entry{reader.get(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, deadline.remainingMs()), 1) << log;
    ssize_t got = read(reader.get(), chunk, sizeof chunk);
    ASSERT_GT(got, 0);
    log.append(chunk, static_cast<size_t>(got));
  }
  size_t dropped = log.find(" log lines dropped\n");
  size_t number = log.rfind("quarnel-stub: ", dropped);
  EXPECT_TRUE(
      dropped != std::string::npos && number != std::string::npos && number + 14 < dropped &&
      std::all_of(log.begin() + static_cast<long>(number + 14),
                  log.begin() + static_cast<long>(dropped), [](char c) { return isDigit(c); }))
      << log;
  EXPECT_EQ(occurrences(log, " log lines dropped\n"), 1u) << log;

  // A reader that has gone costs nothing either; and SIGTERM is obeyed.
  reader.reset();
  EXPECT_EQ(exchange(connection, "IBM"), ibm);
  auto start = std::chrono::steady_clock::now();
  Outcome outcome = stub.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitStatus, 0);
}

}  // namespace
