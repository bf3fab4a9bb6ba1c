// quarnel-stub against careless and hostile clients: clients that flood
// it, pause in the middle of a task, send many tasks and read nothing, or
// never read at all.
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

struct FloodCase {
  const char* name;
  int flooders;
};
PRINTS_ITS_NAME(FloodCase);

class Flooding : public testing::TestWithParam<FloodCase> {};

// Clients that send without pause, and never read: each is one endless
// task to the stub, which reads a bounded share of each per round.
TEST_P(Flooding, HoldsUpNoOtherClientNorTheStubsMemory) {
  Stub stub;
  auto count = static_cast<size_t>(GetParam().flooders);
  std::vector<Connection> floods;
  floods.reserve(count);
  for (size_t i = 0; i < count; ++i)
    floods.push_back(connectTo(stub.port()));
  std::atomic<bool> stop{false};
  std::atomic<long long> flooded{0};
  // Each sends without pause until the test has seen enough, never waiting
  // longer than 100 ms.
  std::vector<std::thread> flooders;
  flooders.reserve(count);
  for (Connection& flood : floods)
    flooders.emplace_back([&stop, &flooded, connection = &flood] {
      std::string chunk(4 << 20, 'F');
      while (!stop)
        flooded += static_cast<long long>(connection->sendSome(chunk, milliseconds(100)));
    });
  usleep(200 * 1000);  // the flood is on

  // Each exchange waits a round of the stub's loop at most; a second is
  // ample even under valgrind or the sanitizers, and far below the flood.
  Connection other = connectTo(stub.port());
  long peakKib = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(exchange(other, "IBM", milliseconds(1000)), answerTo("IBM"))
        << "exchange " << i << " was held up";
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  }
  // The flood goes on until it is twice the memory bound below, however
  // long this machine takes for that: a stub that kept what it read would
  // show it.
  Deadline deadline(kLongWait);
  do {
    usleep(100 * 1000);
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  } while (flooded.load() <= 64ll << 20 && !deadline.passed());
  stop = true;
  for (std::thread& flooder : flooders)
    flooder.join();
  EXPECT_GT(flooded.load(), 64ll << 20) << "the flood was too small to show anything";
  EXPECT_LT(peakKib, 32 * 1024) << "the stub grew with the flood";
}

INSTANTIATE_TEST_SUITE_P(Stub, Flooding,
                         testing::Values(FloodCase{.name = "OneClient", .flooders = 1},
                                         FloodCase{.name = "FourClients", .flooders = 4}),
                         CaseName());

// How a long task is sent: pieces of `bytes`, each followed by a pause.
struct Piece {
  size_t bytes;
  milliseconds pause{0};
};
struct LongTaskCase {
  const char* name;
  std::vector<Piece> pieces;
  bool halfClose = false;  // the client closes its side after the task
};
PRINTS_ITS_NAME(LongTaskCase);

class LongTask : public testing::TestWithParam<LongTaskCase> {};

// A task longer than a short one ends when the client has been quiet for
// half a second, or closes its side: however it was cut on the way, and
// whatever pauses shorter than that were in it, it gets one answer.
TEST_P(LongTask, GetsOneAnswer) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  std::string sent;
  for (const Piece& piece : GetParam().pieces) {
    std::string bytes(piece.bytes, 'x');
    for (size_t i = 0; i < bytes.size(); i += 1000)
      bytes[i] = static_cast<char>('A' + (sent.size() + i) / 1000 % 26);
    connection.send(bytes);
    sent += bytes;
    std::this_thread::sleep_for(piece.pause);
  }
  if (GetParam().halfClose)
    connection.shutdownWrite();
  std::string answer = answerTo(sent);
  ASSERT_TRUE(connection.readExactly(answer.size()));
  EXPECT_EQ(connection.received(), answer);
  if (GetParam().halfClose) {
    EXPECT_TRUE(connection.readToEnd()) << "the connection stayed open";
    EXPECT_EQ(connection.received(), answer);
    return;
  }
  // Nothing more follows, and the next task gets its own answer.
  EXPECT_FALSE(connection.readExactly(1, milliseconds(200))) << "a second answer came";
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
  EXPECT_EQ(stub.tasks(1).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Stub, LongTask,
    testing::Values(
        // Sent back to back as 64 pieces of 64 KiB.
        LongTaskCase{.name = "InPieces",
                     .pieces = std::vector<Piece>(64, Piece{.bytes = size_t{1} << 16})},
        // A piece that would be a whole short task on its own.
        LongTaskCase{.name = "AShortPieceInTheMiddle",
                     .pieces = {{.bytes = 20000, .pause = milliseconds(100)},
                                {.bytes = 100, .pause = milliseconds(100)},
                                {.bytes = 20000}}},
        // Longer than a loaded machine's stalls, shorter than the quiet time.
        LongTaskCase{.name = "APauseInTheMiddle",
                     .pieces = {{.bytes = 20000, .pause = milliseconds(300)}, {.bytes = 20000}}},
        LongTaskCase{
            .name = "ThenTheClientClosesItsSide", .pieces = {{.bytes = 20000}}, .halfClose = true},
        // A first read of exactly the short bound is no short task: it
        // waits for what follows.
        LongTaskCase{.name = "AFirstPieceOfExactlyTheShortBound",
                     .pieces = {{.bytes = 8192, .pause = milliseconds(100)}, {.bytes = 100}}}),
    CaseName());

struct PauseCase {
  const char* name;
  milliseconds pause;
};
PRINTS_ITS_NAME(PauseCase);

// The real client, with a long line and then a short one, against the
// stub; the client is stopped in the middle of sending the long line and
// continued after a pause.
class LongLineFromTheClient : public testing::TestWithParam<PauseCase> {};

TEST_P(LongLineFromTheClient, StoppedInTheMiddleIsStillOneTask) {
  Stub stub;
  std::string line(32 << 20, 'x');
  for (size_t i = 0; i < line.size(); i += 4096)
    line[i] = static_cast<char>('a' + (i / 4096) % 26);
  Client client({"127.0.0.1", std::to_string(stub.port())});
  client.feed(line + "\nSECOND\nstop\n");

  // The stub takes a long line more slowly than the client sends it, so
  // the client waits in its send for most of the way.
  ASSERT_TRUE(waitUntil([&] { return currentSyscall(client.pid()) == SYS_sendto; }, kLongWait));
  ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
  ASSERT_TRUE(waitUntil([&] { return processState(client.pid()) == 'T'; }, kShortWait));
  std::this_thread::sleep_for(GetParam().pause);
  ASSERT_EQ(kill(client.pid(), SIGCONT), 0);

  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(stub.tasks(1), (std::vector<size_t>{line.size(), 6}));
  EXPECT_TRUE(outcome.out == std::string(kConnected) + std::string(kPrompt) +
                                 exchangeLines(line, answerTo(line)) + std::string(kPrompt) +
                                 exchangeLines("SECOND", answerTo("SECOND")) +
                                 std::string(kPrompt) + std::string(kClosing))
      << "the output ends: "
      << outcome.out.substr(outcome.out.size() - std::min<size_t>(300, outcome.out.size()));
}

INSTANTIATE_TEST_SUITE_P(Stub, LongLineFromTheClient,
                         testing::Values(PauseCase{.name = "For50ms", .pause = milliseconds(50)},
                                         PauseCase{.name = "For300ms", .pause = milliseconds(300)}),
                         CaseName());

enum class End { kReadLate, kHalfClose, kCloseTask };
struct QueuedCase {
  const char* name;
  std::string (*task)(size_t i);
  size_t tasks;
  End end;
};
PRINTS_ITS_NAME(QueuedCase);

std::string big(size_t /*i*/) {
  return "BIG";
}

class AnswersQueued : public testing::TestWithParam<QueuedCase> {};

// A client that sends many tasks, each once the stub has taken the one
// before, and reads nothing until the end: each gets its own answer, and
// every answer arrives, however the client ends. The answers are far more
// than the kernel's buffers hold, so that most of them wait in the stub.
TEST_P(AnswersQueued, AreAllDeliveredOneForEachTask) {
  Stub stub;
  const QueuedCase& c = GetParam();
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  std::string sent;
  for (size_t i = 0; i < c.tasks; ++i) {
    std::string task = c.task(i);
    connection.send(task);
    sent += task;
    ASSERT_TRUE(stub.waitForTasks(i + 1)) << "the stub stopped reading at task " << i + 1;
  }
  switch (c.end) {
    case End::kReadLate:
      EXPECT_TRUE(connection.readUntilQuiet(milliseconds(500)));
      break;
    case End::kHalfClose:
      connection.shutdownWrite();
      EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
      break;
    case End::kCloseTask:
      connection.send("CLOSE");
      sent += "CLOSE";
      EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
      break;
  }
  EXPECT_EQ(stub.tasks(1).size(), c.tasks + (c.end == End::kCloseTask ? 1 : 0));
  EXPECT_TRUE(answersToLoggedTasks(stub, 1, sent, connection.received()));
}

INSTANTIATE_TEST_SUITE_P(
    Stub, AnswersQueued,
    testing::Values(
        QueuedCase{.name = "ReadLate", .task = big, .tasks = 300, .end = End::kReadLate},
        QueuedCase{.name = "HalfClose", .task = big, .tasks = 300, .end = End::kHalfClose},
        QueuedCase{.name = "CloseTask", .task = big, .tasks = 300, .end = End::kCloseTask},
        QueuedCase{.name = "ShortTasks",
                   .task = [](size_t i) { return idNumber(i); },
                   .tasks = 2000,
                   .end = End::kReadLate}),
    CaseName());

TEST(Stub, AClientThatDoesNotReadIsNotReadFromPastABound) {
  Stub stub;
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  std::string held = "#1 has " + std::to_string(kMaxWaitingPerClient) +
                     " answers waiting unread: not reading from it until it has taken half of them";
  // Tasks one at a time, each once the stub has taken the one before,
  // until it says it stops reading; the kernel takes the first few
  // thousand answers. The last task may come after that.
  std::string sent;
  for (size_t i = 0; !stub.logged(held); ++i) {
    ASSERT_LT(i, 50000u) << "the stub never stopped reading";
    std::string task = idNumber(i, 40);
    connection.send(task);
    sent += task;
    ASSERT_TRUE(stub.waitForLog([&] { return stub.tasks(1).size() > i || stub.logged(held); }))
        << "the stub stopped reading at task " << i + 1;
  }
  // From now on it does not read this client, and serves others.
  size_t taken = stub.tasks(1).size();
  connection.send("AFTER");
  sent += "AFTER";
  Connection other = connectTo(stub.port());
  EXPECT_EQ(exchange(other, "IBM"), answerTo("IBM"));
  usleep(300 * 1000);
  EXPECT_EQ(stub.tasks(1).size(), taken) << "the stub read on";

  // Once the client takes its answers, the stub reads it again, and every
  // task gets its answer.
  connection.shutdownWrite();
  EXPECT_TRUE(connection.readToEnd(kLongWait)) << "the connection stayed open";
  EXPECT_TRUE(stub.waitForLine("#1 reading again\n"));
  EXPECT_TRUE(answersToLoggedTasks(stub, 1, sent, connection.received()));
  EXPECT_EQ(stub.tasks(1).size(), taken + 1);
}

TEST(Stub, ClientsThatDoNotReadAreNotReadFromPastABoundForAll) {
  Stub stub;
  // More clients than the bound for all holds at the bound for each.
  constexpr size_t kClients = kMaxWaitingInAll / kMaxWaitingPerClient + 2;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port(), "127.0.0.1", 4096));
  std::string held = std::to_string(kMaxWaitingInAll) +
                     " answers waiting unread in all: reading only from clients that have taken "
                     "theirs, until half of them are taken";
  // A task on each, once the stub has taken the ones before, until it says
  // it stops reading; BIG, so that the kernel holds few answers and most
  // wait in the stub. Some of the last tasks may come after that.
  size_t sent = 0;
  while (!stub.logged(held)) {
    ASSERT_LT(sent, 2 * kMaxWaitingInAll) << "the stub never stopped reading";
    for (Connection& client : clients)
      client.send("BIG");
    sent += clients.size();
    ASSERT_TRUE(stub.waitForLog([&] { return stub.allTasks() >= sent || stub.logged(held); }))
        << "the stub stopped reading at task " << sent;
  }
  // No client held for itself: the bound for all came first.
  EXPECT_FALSE(stub.logged("answers waiting unread: not reading"));

  // A client whose answers wait is not read; one with none waiting is.
  size_t taken = stub.tasks(1).size();
  clients[0].send("AFTER");
  Connection other = connectTo(stub.port());
  EXPECT_EQ(exchange(other, "IBM"), answerTo("IBM"));
  usleep(300 * 1000);
  EXPECT_EQ(stub.tasks(1).size(), taken) << "the stub read on";

  // The answers of clients that go are forgotten, and reading goes on.
  for (size_t i = 1; i < clients.size(); ++i)
    clients[i].reset();
  EXPECT_TRUE(stub.waitForLine("reading from every client again\n"));
  EXPECT_TRUE(stub.waitForLog([&] { return stub.tasks(1).size() == taken + 1; }))
      << "the first client was not read again";
}

// BIG tasks on `clients` in turn, each once the stub has taken the ones
// before, until the log holds `held`; the tasks sent.
size_t sendBigUntil(Stub& stub, std::vector<Connection>& clients, const std::string& held) {
  size_t sent = 0;
  while (!stub.logged(held)) {
    if (sent > 2 * kMaxWaitingInAll) {
      ADD_FAILURE() << "the stub never stopped reading";
      break;
    }
    for (Connection& client : clients)
      client.send("BIG");
    sent += clients.size();
    if (!stub.waitForLog([&] { return stub.allTasks() >= sent || stub.logged(held); })) {
      ADD_FAILURE() << "the stub stopped reading at task " << sent;
      break;
    }
  }
  return sent;
}

// Reads the answers waiting for `clients`, one answer from one client at a
// time in turn, looking for `resumed` in the log after each, until `half`
// answers are read in all; the answers read when the line was seen. The
// stub should resume once it has sent `half`, and it sends more only as the
// clients make room: beyond what they have read, no more than the kernel
// holds on the way. So the line seen well before `half` are read says that
// the stub resumed early; and once `half` are read the clients stop, so the
// stub can send no further towards a later bound (an eighth, or none),
// however late a busy machine lets the test see the line: if it does not
// come then, the stub resumed late or never.
size_t readUntilResumed(Stub& stub, std::vector<Connection>& clients, size_t half,
                        const std::string& resumed) {
  const size_t answer = answerTo("BIG").size();
  // The line comes after everything logged so far, which is long.
  size_t from = stub.log().size();
  auto logged = [&] { return stub.log().find(resumed, from) != std::string::npos; };
  Deadline deadline(kLongWait);
  size_t read = 0;
  while (read < half && !logged()) {
    if (deadline.passed()) {
      ADD_FAILURE() << "the answers stopped coming after " << read;
      return read;
    }
    for (size_t i = 0; i < clients.size() && read < half && !logged(); ++i) {
      Connection& client = clients[i];
      size_t had = client.received().size() / answer;
      client.readExactly((had + 1) * answer - client.received().size(), milliseconds(1));
      read += client.received().size() / answer - had;
    }
  }
  EXPECT_TRUE(stub.waitForLine(resumed))
      << "the stub had not resumed reading with " << half << " answers taken";
  return read;
}

// A paused client is read again once it has taken half of its waiting
// answers, and all clients once half of those waiting for all are taken:
// not only when all have gone, nor at an eighth, nor before half. The log
// tells when.
TEST(Stub, AClientThatDoesNotReadIsReadAgainOnceItHasTakenHalf) {
  Stub stub;
  std::vector<Connection> clients;
  clients.push_back(connectTo(stub.port(), "127.0.0.1", 4096));
  sendBigUntil(stub, clients, "#1 has 4096 answers waiting unread");
  // The tasks taken, with the few answers that the kernel took before the
  // pause: the stub resumes once no more than half of the rest wait.
  size_t tasks = stub.tasks(1).size();
  size_t half = tasks - kMaxWaitingPerClient / 2;
  size_t read = readUntilResumed(stub, clients, half, "#1 reading again\n");
  constexpr size_t kOnTheWay = 256;  // a dozen BIG answers, with room to spare
  EXPECT_GE(read + kOnTheWay, half) << "resumed early, of " << tasks;
}

TEST(Stub, ClientsThatDoNotReadAreReadAgainOnceHalfOfAllAreTaken) {
  Stub stub;
  constexpr size_t kClients = kMaxWaitingInAll / kMaxWaitingPerClient + 2;
  std::vector<Connection> clients;
  for (size_t i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port(), "127.0.0.1", 4096));
  sendBigUntil(stub, clients, std::to_string(kMaxWaitingInAll) + " answers waiting unread in all");
  size_t tasks = stub.allTasks();
  size_t half = tasks - kMaxWaitingInAll / 2;
  size_t read = readUntilResumed(stub, clients, half, "reading from every client again\n");
  constexpr size_t kOnTheWay = 1024;  // a dozen BIG answers a client, with room to spare
  EXPECT_GE(read + kOnTheWay, half) << "resumed early, of " << tasks;
}

TEST(Stub, ClientsThatDoNotReadCostLittleMemory) {
  Stub stub;
  constexpr int kClients = 100;
  constexpr int kTasks = 100;
  std::vector<Connection> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i)
    clients.push_back(connectTo(stub.port()));
  // What the stub takes with all of them connected and one task served.
  Connection served = connectTo(stub.port());
  EXPECT_EQ(exchange(served, "IBM"), answerTo("IBM"));
  long firstKib = residentKib(stub.pid());
  // A BIG on each, once the stub has taken the ones before.
  long peakKib = 0;
  for (int round = 0; round < kTasks; ++round) {
    for (Connection& client : clients)
      client.send("BIG");
    ASSERT_TRUE(stub.waitForTasks(static_cast<size_t>((round + 1) * kClients + 1)));
    peakKib = std::max(peakKib, residentKib(stub.pid()));
  }
  // A new client is answered meanwhile.
  Connection other = connectTo(stub.port());
  EXPECT_EQ(exchange(other, "IBM"), answerTo("IBM"));
  // 12000 bytes for each of the 10,000 answers would be 114 MiB.
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine keeps every freed block for a while (each
  // task's log line, for one): only the growth tells, and loosely.
  EXPECT_LT(peakKib - firstKib, 48 * 1024) << "from " << firstKib;
#else
  EXPECT_LT(peakKib, 16 * 1024) << "from " << firstKib;
#endif
}

// BIG tasks sent on `connection`, each once the stub has logged the one
// before, so that each is a task of its own; the tasks sent.
std::string sendBigs(Stub& stub, Connection& connection, size_t count) {
  std::string sent;
  for (size_t i = 0; i < count; ++i) {
    connection.send("BIG");
    sent += "BIG";
    EXPECT_TRUE(stub.waitForTasks(i + 1)) << "the stub stopped reading at task " << i + 1;
  }
  return sent;
}

// Reads until the stub ends the connection: true for an orderly end (FIN),
// false for a reset or when `limit` runs out. What arrives is appended to
// `received`.
bool readToOrderlyEnd(int fd, std::string& received, milliseconds limit = kLongWait) {
  Deadline deadline(limit);
  char chunk[65536];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, deadline.remainingMs());
    if (ready == -1 && errno == EINTR)
      continue;
    if (ready != 1)
      return false;
    ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got == -1 && errno == EINTR)
      continue;
    if (got <= 0)
      return got == 0;
    received.append(chunk, static_cast<size_t>(got));
  }
}

// What the client sends after CLOSE is no task, and does not cost it the
// answers still on their way: closing with bytes unread would reset the
// connection and throw those away. 20 BIG answers are far more than the
// client's small receive buffer and the stub's send buffer hold, so most
// of them are still in the stub when it has taken the CLOSE.
TEST(Stub, BytesAfterCloseCostNoAnswerOnItsWay) {
  Stub stub;
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  std::string sent = sendBigs(stub, connection, 20);
  connection.send("CLOSE");
  sent += "CLOSE";
  ASSERT_TRUE(stub.waitForTasks(21));
  connection.send("X");
  std::string received;
  EXPECT_TRUE(readToOrderlyEnd(connection.fd(), received))
      << "the connection was reset after " << received.size() << " bytes";
  EXPECT_EQ(received.size(), 20 * answerTo("BIG").size());
  // Every task logged, BIG twenty times and CLOSE, has its answer, and the
  // byte after CLOSE is none of them.
  EXPECT_TRUE(answersToLoggedTasks(stub, 1, sent, received));
}

// A client that sends after CLOSE and reads its answers only later: each
// burst of bytes is read and thrown away as it comes, for as long as the
// stub waits for the client's end, and the stub's giving up the wait costs
// no answer either. Four BIG answers fit in the kernel's buffers, so the
// stub has sent them all and waits before the client reads any; a close
// with bytes unread, or bytes arriving once the stub has let go, would
// reset the connection and throw away what is still on its way.
struct LateReaderCase {
  const char* name;
  int bursts;            // sent after CLOSE, each once the stub has read the one before
  bool outlastsTheWait;  // reads only once the stub has let the connection go
};
PRINTS_ITS_NAME(LateReaderCase);

class LateReaderAfterClose : public testing::TestWithParam<LateReaderCase> {};

TEST_P(LateReaderAfterClose, GetsEveryAnswerAndAnOrderlyEnd) {
  Stub stub;
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  std::string sent = sendBigs(stub, connection, 4);
  connection.send("CLOSE");
  sent += "CLOSE";
  ASSERT_TRUE(stub.waitForLine("#1 closed\n")) << "the answers were not all sent";
  size_t open = openDescriptors(stub.pid()).size();
  for (int burst = 1; burst <= GetParam().bursts; ++burst) {
    connection.send("after CLOSE");
    EXPECT_TRUE(waitUntil([&] { return connection.otherEnd().unread == 0; }, kShortWait))
        << "the stub did not read burst " << burst;
  }
  if (GetParam().outlastsTheWait) {
    ASSERT_TRUE(
        waitUntil([&] { return openDescriptors(stub.pid()).size() == open - 1; }, kShortWait))
        << "the stub kept the connection";
  }
  std::string received;
  EXPECT_TRUE(readToOrderlyEnd(connection.fd(), received))
      << "the connection was reset after " << received.size() << " bytes";
  EXPECT_EQ(received.size(), 4 * answerTo("BIG").size());
  EXPECT_TRUE(answersToLoggedTasks(stub, 1, sent, received));
}

INSTANTIATE_TEST_SUITE_P(
    Stub, LateReaderAfterClose,
    testing::Values(
        LateReaderCase{.name = "OneBurstThenTheWaitEnds", .bursts = 1, .outlastsTheWait = true},
        LateReaderCase{.name = "TwoBursts", .bursts = 2, .outlastsTheWait = false}),
    CaseName());

// A client that never closes after CLOSE gets the end of its answers at
// once, and gives the stub its descriptor back after a bounded wait.
TEST(Stub, AClientThatNeverClosesAfterCloseIsLetGoInTime) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
  connection.send("CLOSE");
  std::string received;
  EXPECT_TRUE(readToOrderlyEnd(connection.fd(), received)) << "the stub did not end its side";
  EXPECT_EQ(received, "");
  ASSERT_TRUE(stub.waitForLine("#1 closed\n"));
  // The stub still reads what comes, and then lets go of the connection
  // once its wait is over: its descriptor is closed.
  size_t open = openDescriptors(stub.pid()).size();
  connection.send("more");
  EXPECT_TRUE(waitUntil([&] { return openDescriptors(stub.pid()).size() == open - 1; }, kShortWait))
      << "the stub kept the connection";
}

// Once a client has taken every answer that waited for it, the stub no
// longer waits for room to send it more: the set would report that room
// at once, for ever, and the stub would spin while the client idles.
TEST(Stub, AClientThatHasTakenItsAnswersCostsNoCpuWhileItIdles) {
  Stub stub;
  Connection connection = connectTo(stub.port(), "127.0.0.1", 4096);
  sendBigs(stub, connection, 20);
  ASSERT_TRUE(connection.readExactly(20 * answerTo("BIG").size(), kLongWait));
  long long before = cpuNanoseconds(stub.pid());
  long long spinner = 0;
  std::thread([&spinner] { spinner = spinnersShare(milliseconds(1000)); }).join();
  ASSERT_GE(before, 0) << "the stub's CPU time cannot be read";
  long long used = cpuNanoseconds(stub.pid()) - before;
  EXPECT_LT(used, spinner / 10) << "the stub spins beside an idle client: " << used
                                << " ns of CPU, a spinning thread " << spinner << " ns";
  EXPECT_EQ(exchange(connection, "IBM"), answerTo("IBM"));
}

}  // namespace
