// Connecting: the resolver's failures and a refused port, a refused
// connection, a failed socket, and the addresses that are reached.
// The real binary against a scripted peer on loopback, checking the whole
// standard output and standard error, the exit status and every byte that
// reached the peer.
#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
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

// The resolver's own text for `host` and `service`.
std::string resolverText(const char* host, const char* service) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int status = getaddrinfo(host, service, &hints, &list);
  if (status == 0) {
    freeaddrinfo(list);
    return "(it resolves)";
  }
  return gai_strerror(status);
}

TEST(Connecting, RefusedConnectionEndsInThreeLines) {
  RefusingPort port;
  Client client({"127.0.0.1", port.portText()});
  client.feed("ABC\n");
  Outcome outcome = client.finish();
  expectClean(
      outcome, 1,
      "mock-market: connect to 127.0.0.1 port " + port.portText() + ": Connection refused\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling connect function caused an error.\n"
            "Closing connection...\n");
}

struct ResolverCase {
  const char* name;
  const char* host;
  const char* service;
  const char* text = nullptr;  // the resolver's text; null: what it says for host and service
  // Standard error's line: "mock-market: ", then what it names (the host or
  // the port), then its reason (null: the resolver's text again).
  const char* named;
  const char* reason = nullptr;
};
PRINTS_ITS_NAME(ResolverCase);

class ResolverFailure : public testing::TestWithParam<ResolverCase> {};

TEST_P(ResolverFailure, AppendsResolverTextAndJoinsClosingLine) {
  const ResolverCase& c = GetParam();
  Client client({c.host, c.service});
  Outcome outcome = client.finish();
  std::string text = c.text != nullptr ? c.text : resolverText(c.host, c.service);
  expectClean(outcome, 1,
              "mock-market: "s + c.named + ": " + (c.reason != nullptr ? c.reason : text) + "\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling getaddrinfo function caused an error: " +
                text + "Closing connection...\n");
}

// The resolver's text for a port it does not know, which the transcript
// also gives for a number that is no port.
const char* const kUnknownService = gai_strerror(EAI_SERVICE);
constexpr const char* kOutOfRange = "out of range (0 to 65535)";

INSTANTIATE_TEST_SUITE_P(
    Connecting, ResolverFailure,
    testing::Values(
        ResolverCase{.name = "UnknownHost",
                     .host = kUnknownHost,
                     .service = "4000",
                     .named = "host no such host"},
        ResolverCase{.name = "UnknownService",
                     .host = "127.0.0.1",
                     .service = "no-such-service",
                     .named = "port no-such-service"},
        // Neither is known; the port is named, as the resolver says.
        ResolverCase{.name = "UnknownHostAndService",
                     .host = kUnknownHost,
                     .service = "no-such-service",
                     .named = "port no-such-service"},
        ResolverCase{.name = "EmptyHostAndPort", .host = "", .service = "", .named = "host \"\""},
        // The resolver would wrap these around to ports 0 and 34463.
        ResolverCase{.name = "Port65536",
                     .host = "127.0.0.1",
                     .service = "65536",
                     .text = kUnknownService,
                     .named = "port 65536",
                     .reason = kOutOfRange},
        ResolverCase{.name = "Port99999",
                     .host = "127.0.0.1",
                     .service = "99999",
                     .text = kUnknownService,
                     .named = "port 99999",
                     .reason = kOutOfRange},
        // Spellings that the resolver also reads as numbers.
        ResolverCase{.name = "LeadingBlank",
                     .host = "127.0.0.1",
                     .service = " 99999",
                     .text = kUnknownService,
                     .named = "port  99999",
                     .reason = kOutOfRange},
        ResolverCase{.name = "LeadingTab",
                     .host = "127.0.0.1",
                     .service = "\t70000",
                     .text = kUnknownService,
                     .named = "port \t70000",
                     .reason = kOutOfRange},
        ResolverCase{.name = "PlusSign",
                     .host = "127.0.0.1",
                     .service = "+70000",
                     .text = kUnknownService,
                     .named = "port +70000",
                     .reason = kOutOfRange},
        ResolverCase{.name = "LeadingZerosAndHuge",
                     .host = "127.0.0.1",
                     .service = "000099999999999999999999",
                     .text = kUnknownService,
                     .named = "port 000099999999999999999999",
                     .reason = kOutOfRange},
        // A minus sign: the resolver wraps the number around, to
        // 43907, 0, 65535 and 1.
        ResolverCase{.name = "NegativeWrapsToAPort",
                     .host = "127.0.0.1",
                     .service = "-4294923389",
                     .text = kUnknownService,
                     .named = "port -4294923389",
                     .reason = kOutOfRange},
        ResolverCase{.name = "NegativeWrapsToZero",
                     .host = "127.0.0.1",
                     .service = "-4294967296",
                     .text = kUnknownService,
                     .named = "port -4294967296",
                     .reason = kOutOfRange},
        ResolverCase{.name = "NegativeAfterABlank",
                     .host = "127.0.0.1",
                     .service = " -4294901761",
                     .text = kUnknownService,
                     .named = "port  -4294901761",
                     .reason = kOutOfRange},
        ResolverCase{.name = "NegativeHuge",
                     .host = "127.0.0.1",
                     .service = "-18446744073709551615",
                     .text = kUnknownService,
                     .named = "port -18446744073709551615",
                     .reason = kOutOfRange},
        ResolverCase{.name = "MinusOne",
                     .host = "127.0.0.1",
                     .service = "-1",
                     .text = kUnknownService,
                     .named = "port -1",
                     .reason = kOutOfRange}),
    CaseName());

TEST(Connecting, SocketFailureJoinsClosingLine) {
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  // socket() fails as it does when the process has no descriptor left.
  RefusingPort port;
  Client client({"127.0.0.1", port.portText()}, underStrace("socket", "socket:error=EMFILE"));
  Outcome outcome = client.finish();
  expectClean(outcome, 1, "mock-market: socket: Too many open files\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling socket function caused an error."
            "Closing connection...\n");
}

// ----------------------------------------- the resolver's system failure

// The number of the openat(2) call with which the client, run with `args`,
// opens `path`, counted from 1 as strace's inject= counts; 0 when it opens
// no such file. The loader, the libraries and the sanitizers open files of
// their own before it, so it is counted on this build, not assumed.
int openatNumber(const std::vector<std::string>& args, const std::string& path) {
  TemporaryDirectory directory;
  std::string log = directory.path() + "/trace";
  Client(args, underStrace("openat", std::vector<std::string>{}, log)).finish();
  std::istringstream lines(fileText(log));
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("openat("))
      continue;
    ++number;
    if (line.find('"' + path + '"') != std::string::npos)
      return number;
  }
  return 0;
}

struct SystemFailureCase {
  const char* name;
  const char* host;
  bool hostsUnreadable;  // the resolver cannot open /etc/hosts (EACCES)
  const char* reason;    // what standard error gives after the arguments
};
PRINTS_ITS_NAME(SystemFailureCase);

class LookupSystemFailure : public testing::TestWithParam<SystemFailureCase> {};

// The resolver fails with EAI_SYSTEM when its last source of names fails
// for a reason of the system's: here the DNS, whose socket cannot be made
// (every socket(2) fails, so no query leaves the machine). Standard error
// then says the system's reason, errno, which names the failure that the
// resolver met: here the hosts file that it could not open. When the
// resolver leaves no reason (its DNS part puts errno back as it found it),
// standard error says the resolver's own text, never "Success".
TEST_P(LookupSystemFailure, SaysTheSystemsReason) {
  const SystemFailureCase& c = GetParam();
  if (underChecker())
    GTEST_SKIP() << "the fault is injected by tracing the client, which would trace the checker";
  RefusingPort port;
  std::vector<std::string> args = {c.host, port.portText()};
  std::vector<std::string> faults = {"socket:error=EMFILE"};
  if (c.hostsUnreadable) {
    int hostsOpen = openatNumber(args, "/etc/hosts");
    ASSERT_NE(hostsOpen, 0) << "the resolver does not read /etc/hosts here";
    faults.push_back("openat:error=EACCES:when=" + std::to_string(hostsOpen));
  }
  Client client(args, underStrace("openat,socket", faults));
  Outcome outcome = client.finish();
  expectClean(outcome, 1,
              "mock-market: look up " + std::string(c.host) + " port " + port.portText() + ": " +
                  c.reason + "\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling getaddrinfo function caused an error: System error"
            "Closing connection...\n");
}

INSTANTIATE_TEST_SUITE_P(Connecting, LookupSystemFailure,
                         testing::Values(SystemFailureCase{.name = "HostsFileUnreadable",
                                                           .host = "localhost",
                                                           .hostsUnreadable = true,
                                                           .reason = "Permission denied"},
                                         SystemFailureCase{.name = "NoReasonLeft",
                                                           .host = "mm-not-a-host.invalid",
                                                           .hostsUnreadable = false,
                                                           .reason = "System error"}),
                         CaseName());

// Runs `command` and returns its standard output; empty when it fails.
std::string outputOf(const std::vector<std::string>& command) {
  Process process(command);
  Outcome outcome = process.finish(kShortWait);
  return outcome.exitStatus == 0 ? outcome.out : std::string();
}

TEST(Connecting, HostNameUsesOnlyTheFirstResolverEntry) {
  // A name with two addresses, ::1 and 127.0.0.1, from a private /etc/hosts
  // in a mount namespace of the client's own; the listener takes the second
  // address only, so a client that went on to later entries would connect.
  char hosts[] = "/tmp/mock-market-hosts.XXXXXX";
  UniqueFd file(mkstemp(hosts));
  ASSERT_NE(file.get(), -1);
  std::unique_ptr<char, int (*)(const char*)> removed(hosts, unlink);
  std::string lines = "::1 mm-two-addresses\n127.0.0.1 mm-two-addresses\n";
  ASSERT_EQ(write(file.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  std::string mount = std::string("mount --bind ") + hosts + " /etc/hosts && exec \"$@\"";
  std::vector<std::string> privateHosts = {"unshare", "-m", "sh", "-c", mount, "sh"};
  std::vector<std::string> lookup = privateHosts;
  lookup.insert(lookup.end(), {"getent", "ahosts", "mm-two-addresses"});
  std::string entries = outputOf(lookup);
  if (entries.empty())
    GTEST_SKIP() << "cannot give the client a private /etc/hosts here (unshare -m and mount "
                    "--bind need the right to make a mount namespace), and this machine's own "
                    "names have one address each, which cannot tell the first entry from all";
  bool ipv6First = entries.rfind("::1", 0) == 0;
  std::unique_ptr<Listener> second;
  try {
    second = std::make_unique<Listener>(ipv6First ? "127.0.0.1" : "::1");
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no listener on the second address: " << error.what();
  }

  Client client({"mm-two-addresses", second->portText()}, privateHosts);
  client.feed("stop\n");
  Outcome outcome = client.finish();
  EXPECT_FALSE(second->accept(milliseconds(100)).valid()) << "a later entry was tried";
  // The reason names the address tried, as a number.
  expectClean(outcome, 1,
              "mock-market: connect to " + std::string(ipv6First ? "::1" : "127.0.0.1") + " port " +
                  second->portText() + ": Connection refused\n");
  EXPECT_EQ(outcome.out,
            "Connecting to Quarnel...\n"
            "Connection failed. Calling connect function caused an error.\n"
            "Closing connection...\n");
}

struct AddressCase {
  const char* name;
  const char* listen;  // the listener's address
  const char* host;    // what the client is given
  uint16_t port;       // 0: a free one
};
PRINTS_ITS_NAME(AddressCase);

class Reaches : public testing::TestWithParam<AddressCase> {};

TEST_P(Reaches, TheServerAtThatAddress) {
  const AddressCase& c = GetParam();
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>(c.listen, c.port);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "cannot listen on " << c.listen << " port " << c.port << ": " << error.what();
  }
  Client client({c.host, listener->portText()});
  client.feed("stop\n");
  Connection connection = listener->accept();
  Outcome outcome = client.finish();
  EXPECT_TRUE(connection.valid());
  expectClean(outcome);
  EXPECT_EQ(outcome.out, transcript());
}

INSTANTIATE_TEST_SUITE_P(
    Connecting, Reaches,
    testing::Values(AddressCase{.name = "Ipv6Literal", .listen = "::1", .host = "::1", .port = 0},
                    AddressCase{.name = "HighestPort",
                                .listen = "127.0.0.1",
                                .host = "127.0.0.1",
                                .port = 65535}),
    CaseName());

}  // namespace
