// quarnel-stub, the stand-in server: its command line, its answers, and
// that it serves many clients at once.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// The stub, started on a free port, which it announces.
class Stub {
 public:
  Stub() : process_({stubPath()}) {
    EXPECT_TRUE(process_.waitForOutput("\n")) << "the stub did not announce its port";
    std::smatch match;
    std::string line = process_.outputSoFar();
    static const std::regex announced("^quarnel-stub listening on 127\\.0\\.0\\.1:([0-9]+)\n$");
    if (std::regex_match(line, match, announced))
      port_ = static_cast<uint16_t>(std::stoi(match[1]));
    EXPECT_NE(port_, 0) << line;
  }
  ~Stub() { stop(); }

  uint16_t port() const { return port_; }
  Outcome stop(int signal = SIGTERM) {
    if (!stopped_) {
      kill(process_.pid(), signal);
      outcome_ = process_.finish(kShortWait);
      stopped_ = true;
    }
    return outcome_;
  }

 private:
  Process process_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  Outcome outcome_;
};

// Sends one task and reads `size` bytes of answer.
std::string ask(Connection& connection, const std::string& task, size_t size) {
  size_t before = connection.received().size();
  connection.send(task);
  EXPECT_TRUE(connection.readExactly(size)) << "no answer to " << task;
  return connection.received().substr(before);
}

// Sends one task and reads its quote, a line of unknown length.
std::string quote(Connection& connection, const std::string& task) {
  size_t before = connection.received().size();
  connection.send(task);
  while (connection.received().find(" USD", before) == std::string::npos)
    if (!connection.readExactly(1))
      break;
  return connection.received().substr(before);
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheStubWithStatusZero) {
  Stub stub;
  Connection idle = connectTo(stub.port());
  Outcome outcome = stub.stop(GetParam());
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out,
            "quarnel-stub listening on 127.0.0.1:" + std::to_string(stub.port()) + "\n");
  EXPECT_TRUE(idle.readToEnd()) << "the connection stayed open";
}

INSTANTIATE_TEST_SUITE_P(Stub, StopSignal, testing::Values(SIGINT, SIGTERM));

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.name;
}

class BadCommandLine : public testing::TestWithParam<CommandCase> {};

TEST_P(BadCommandLine, ExitsWithStatusTwoAndSaysWhy) {
  std::vector<std::string> command = {stubPath()};
  command.insert(command.end(), GetParam().args.begin(), GetParam().args.end());
  Process stub(command);
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_EQ(outcome.out, "");
  EXPECT_NE(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Stub, BadCommandLine,
    testing::Values(CommandCase{"Word", {"abc"}}, CommandCase{"TooLarge", {"65536"}},
                    CommandCase{"Negative", {"-1"}}, CommandCase{"Empty", {""}},
                    CommandCase{"TrailingJunk", {"80x"}}, CommandCase{"TwoPorts", {"1", "2"}}),
    CaseName());

TEST(Stub, PortInUseExitsWithStatusThree) {
  Listener taken;
  Process stub({stubPath(), taken.portText()});
  Outcome outcome = stub.finish(kShortWait);
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "quarnel-stub: port " + taken.portText() + " is already in use\n");
}

TEST(Stub, QuotesAreDeterministicAndNameTheStock) {
  Stub stub;
  Connection first = connectTo(stub.port());
  Connection second = connectTo(stub.port());
  std::string ibm = quote(first, "IBM");
  EXPECT_TRUE(std::regex_match(ibm, std::regex("IBM [0-9]+\\.[0-9]{2} USD"))) << ibm;
  EXPECT_EQ(quote(first, "IBM"), ibm);
  EXPECT_EQ(quote(second, "IBM"), ibm);
  std::string aapl = quote(second, "AAPL");
  EXPECT_TRUE(std::regex_match(aapl, std::regex("AAPL [0-9]+\\.[0-9]{2} USD"))) << aapl;
}

TEST(Stub, ServesClientsAtTheSameTime) {
  Stub stub;
  // One client that connects and says nothing, one that asks and never
  // reads its answers, one that has gone: none holds up the next.
  Connection silent = connectTo(stub.port());
  Connection notReading = connectTo(stub.port());
  notReading.send("BIG");
  Connection gone = connectTo(stub.port());
  gone.send("IBM");
  gone.reset();

  Connection active = connectTo(stub.port());
  std::string ibm = quote(active, "IBM");
  EXPECT_TRUE(std::regex_match(ibm, std::regex("IBM [0-9]+\\.[0-9]{2} USD"))) << ibm;
  EXPECT_TRUE(notReading.readExactly(12000)) << "a slow client's answers were lost";
  EXPECT_EQ(quote(silent, "IBM"), ibm);
}

TEST(Stub, ReservedIdsShowTheClientsLessCommonPaths) {
  Stub stub;
  Connection connection = connectTo(stub.port());
  std::string big = ask(connection, "BIG", 12000);
  EXPECT_EQ(big.substr(0, 4), "BIG ");
  std::string nul = ask(connection, "NUL", 26);
  EXPECT_NE(nul.find('\0'), std::string::npos);
  connection.send("CLOSE");
  EXPECT_TRUE(connection.readToEnd());
  EXPECT_EQ(connection.received().size(), 12000u + 26u) << "CLOSE got an answer";
}

TEST(Stub, TheClientAgainstTheStub) {
  Stub stub;
  Client client({"127.0.0.1", std::to_string(stub.port())});
  client.feed("NUL\nCLOSE\nnever sent\n");
  Outcome outcome = client.finish();
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.out, std::string(kConnected) + std::string(kPrompt) +
                             exchangeLines("NUL", std::string("NUL 0.00 USD\0after the NUL", 26)) +
                             std::string(kPrompt) +
                             "Sending 'CLOSE'...\nWaiting for data...\nQuarnel shut down.\n" +
                             std::string(kClosing));
}

}  // namespace
