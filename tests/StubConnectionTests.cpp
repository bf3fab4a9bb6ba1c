// quarnel-stub against many connections at once and a shortage of
// descriptors: a burst is taken in a few rounds, and a shortage costs new
// clients a wait, never the connected ones.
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

TEST(Stub, ABurstOfConnectionsIsTakenInFewRoundsAndServedMeanwhile) {
  constexpr size_t kBurst = 1000;
  // The stub inherits the limit; both sides hold a descriptor a connection.
  if (!allowDescriptors(kBurst + 200))
    GTEST_SKIP() << "fewer than " << kBurst + 200 << " descriptors allowed";
  Stub stub;
  // While the stub is stopped, every connection waits in its backlog, each
  // with a task of its own on it.
  ASSERT_EQ(kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(stub.pid()) == 'T'; }, kShortWait));
  std::vector<Connection> burst;
  burst.reserve(kBurst);
  for (size_t i = 0; i < kBurst; ++i) {
    burst.push_back(connectTo(stub.port()));
    burst.back().send(idNumber(i + 1));
  }
  ASSERT_EQ(kill(stub.pid(), SIGCONT), 0);
  // The next client waits for the ones before it to be taken, not served.
  Connection next = connectTo(stub.port());
  Deadline deadline(milliseconds(2000));
  EXPECT_EQ(exchange(next, "NEXT", milliseconds(2000)), answerTo("NEXT"));
  EXPECT_FALSE(deadline.passed()) << "the next client was held up";

  for (size_t i = 0; i < kBurst; ++i) {
    std::string id = idNumber(i + 1);
    ASSERT_TRUE(burst[i].readExactly(answerTo(id).size())) << "client " << i + 1;
    EXPECT_EQ(burst[i].received(), answerTo(id)) << "client " << i + 1;
  }
  // A few hundred connections were taken in the first round, and the
  // tasks on them answered before the next few hundred were taken.
  const std::string& log = stub.log();
  size_t firstTask = log.find(" task '");
  ASSERT_NE(firstTask, std::string::npos);
  EXPECT_EQ(occurrences(std::string_view(log).substr(0, firstTask), " connected from "),
            kAcceptPerRound);
}

// A round that logs far more than the log keeps waiting (64 KiB) loses no
// line, and a client that has its answer finds its task logged already.

TEST(Stub, OutOfDescriptorsPausesAcceptingAndServesTheConnected) {
  // Standard streams, signalfd, the epoll set and two listeners take
  // seven; this leaves three.
  Stub stub({"prlimit", "--nofile=10", "--"});
  Connection served = connectTo(stub.port());
  EXPECT_EQ(exchange(served, "IBM"), answerTo("IBM"));
  std::vector<Connection> waiting;
  waiting.reserve(50);
  for (int i = 0; i < 50; ++i)
    waiting.push_back(connectTo(stub.port()));  // queued by the kernel
  ASSERT_TRUE(stub.waitForLine("accepting paused", kLongWait));
  // A stub that pauses wakes ten times a second; one that spins gets as
  // much of a core as a spinning thread of the test does beside it, on a
  // busy machine as on an idle one.
  long long before = cpuNanoseconds(stub.pid());
  long long spinner = 0;
  std::thread([&spinner] { spinner = spinnersShare(milliseconds(1000)); }).join();
  ASSERT_GE(before, 0) << "the stub's CPU time cannot be read";
  long long used = cpuNanoseconds(stub.pid()) - before;
  EXPECT_LT(used, spinner / 10) << "the stub spins while it cannot accept: " << used
                                << " ns of CPU, a spinning thread " << spinner << " ns";
  EXPECT_EQ(exchange(served, "IBM"), answerTo("IBM"));
  std::string log = stub.log();
  EXPECT_EQ(occurrences(log, "accepting paused"), 1u) << log.substr(0, 2000);
  EXPECT_NE(log.find("accepting paused: Too many open files"), std::string::npos);
}

TEST(Stub, AcceptingAgainIsLoggedOncePerShortage) {
  // Room for a few clients; how many depends on the descriptors that the
  // test's runner leaves open.
  Stub stub({"prlimit", "--nofile=11", "--"});
  // Clients, each with a task, until one waits for a descriptor.
  std::vector<Connection> served;
  Connection waiting;
  while (!waiting.valid()) {
    ASSERT_LT(served.size(), 8u) << "accepting never paused";
    Connection client = connectTo(stub.port());
    client.send("IBM");
    Deadline deadline(kShortWait);
    while (!client.readExactly(14, milliseconds(10)) && !stub.logged("accepting paused"))
      ASSERT_FALSE(deadline.passed()) << "neither an answer nor a pause";
    if (client.received().empty())
      waiting = std::move(client);
    else
      served.push_back(std::move(client));
  }
  ASSERT_GE(served.size(), 2u) << "too few descriptors left to show anything";
  // Those served leave: the waiting one is taken, and room is left for
  // another, which takes no new shortage.
  served.clear();
  ASSERT_TRUE(waiting.readExactly(14));
  EXPECT_EQ(waiting.received(), answerTo("IBM"));
  Connection next = connectTo(stub.port());
  EXPECT_EQ(exchange(next, "IBM"), answerTo("IBM"));
  const std::string& log = stub.log();
  EXPECT_EQ(occurrences(log, "accepting paused"), 1u) << log;
  EXPECT_EQ(occurrences(log, "accepting again"), 1u) << log;
}

// A limit on descriptors lowered below those in use, while the stub runs
// (prlimit(1) does that to a running server), costs new clients a wait for
// a descriptor, never the clients connected.
TEST(Stub, ALoweredDescriptorLimitCostsNewClientsOnly) {
  constexpr size_t kClients = 100;
  if (!allowDescriptors(2 * kClients + 100))
    GTEST_SKIP() << "fewer than " << 2 * kClients + 100 << " descriptors allowed";
  Stub stub;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(connectTo(stub.port()));
    EXPECT_EQ(exchange(clients.back(), idNumber(i).c_str()), answerTo(idNumber(i)));
  }
  rlimit before{};
  ASSERT_EQ(prlimit(stub.pid(), RLIMIT_NOFILE, nullptr, &before), 0) << strerror(errno);
  rlimit lowered{64, before.rlim_max};
  ASSERT_EQ(prlimit(stub.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);

  Connection late = connectTo(stub.port());
  late.send("LATE");
  for (size_t i = 0; i < kClients; ++i)
    EXPECT_EQ(exchange(clients[i], "IBM"), answerTo("IBM")) << "client " << i + 1;
  EXPECT_TRUE(stub.waitForLine("accepting paused: Too many open files"));

  // With the limit back, the late client is taken and answered.
  ASSERT_EQ(prlimit(stub.pid(), RLIMIT_NOFILE, &before, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(late.readExactly(answerTo("LATE").size(), kLongWait));
  EXPECT_EQ(late.received(), answerTo("LATE"));
  EXPECT_TRUE(stub.logged("accepting again")) << stub.log().substr(0, 4000);
  for (size_t i = 0; i < kClients; ++i)
    EXPECT_EQ(exchange(clients[i], "AAPL"), answerTo("AAPL")) << "client " << i + 1;
}

// accept4(2) takes a descriptor before it looks for a connection, so with
// the limit filled exactly it fails even when nobody waits: that is no
// shortage, and the stub says nothing of one until a client does wait.
TEST(Stub, ALimitFilledExactlyWithNobodyWaitingPausesNothing) {
  constexpr int kLimit = 12;
  Stub stub({"prlimit", "--nofile=" + std::to_string(kLimit), "--"});
  // The descriptors free below the limit: those the stub did not inherit
  // or open. A descriptor inherited above the limit takes no room.
  auto freeBelowLimit = [&] {
    std::vector<int> open = openDescriptors(stub.pid());
    return kLimit - static_cast<int>(std::count_if(open.begin(), open.end(),
                                                   [&](int fd) { return fd < kLimit; }));
  };
  int room = freeBelowLimit();
  ASSERT_GT(room, 1) << "no room for clients";
  ASSERT_LT(room, kLimit) << "the stub's descriptors cannot be read";
  // Clients, each served, until every descriptor below the limit is taken.
  std::vector<Connection> clients;
  for (int i = 0; i < room; ++i) {
    clients.push_back(connectTo(stub.port()));
    EXPECT_EQ(exchange(clients.back(), "IBM"), answerTo("IBM")) << "client " << clients.size();
  }
  ASSERT_EQ(freeBelowLimit(), 0);
  EXPECT_EQ(exchange(clients.front(), "AAPL"), answerTo("AAPL"));
  EXPECT_FALSE(stub.logged("accepting paused")) << stub.log();
  // The limit is filled indeed: the next client waits, and that is said.
  Connection waiting = connectTo(stub.port());
  EXPECT_TRUE(stub.waitForLine("accepting paused: Too many open files")) << stub.log();
}

}  // namespace
