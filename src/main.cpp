// mock-market ADDRESS PORT: the program's entry point.
#include <string_view>

#include "MockMarket.h"
#include "OutputBuffer.h"
#include "StandardStreams.h"

namespace {

// The exit status of a command line that is not ADDRESS PORT: what scripts
// of this client have always seen for it.
constexpr int kUsageStatus = 255;

constexpr std::string_view kUsage = "Run client with 2 arguments: Quarnel IP address and Port!\n";

constexpr std::string_view kHelp =
    "\n"
    "usage: mock-market ADDRESS PORT\n"
    "Connects to the Quarnel server at ADDRESS and PORT, then reads stock IDs\n"
    "from standard input, one a line, sends each to the server and prints the\n"
    "answer. The line \"stop\" or the end of input ends the session. At a\n"
    "terminal, lines are edited with a history; in a pipeline they are read\n"
    "as they come:  mock-market ADDRESS PORT < ids.txt > quotes.txt\n"
    "The manual: man mock-market, or in the source tree: man -l docs/mock-market.1\n";

}  // namespace

int main(int argc, char** argv) {
  if (!openMissingStandardStreams())
    return 1;
  OutputBuffer out(1);
  if (argc == 2) {
    std::string_view option = argv[1];
    if (option == "--help" || option == "-h") {
      out.put(kUsage);
      out.put(kHelp);
      return out.flush() ? 0 : 1;
    }
    if (option == "--version") {
      out.put("mock-market " MOCK_MARKET_VERSION "\n");
      return out.flush() ? 0 : 1;
    }
  }
  if (argc != 3) {
    out.put(kUsage);
    // The status tells of the command line, whether or not the line got
    // out; a failure to write it has been reported on standard error.
    static_cast<void>(out.flush());
    return kUsageStatus;
  }
  bool succeeded = false;
  {
    // The object's lifetime is the connection's: the destructor writes the
    // closing line and releases the socket, and both must be done before
    // the last flush below decides the exit status.
    MockMarket market(argv[1], argv[2], out);
    succeeded = market.succeeded();
  }
  // 0 only when the session went as a script may count on, and all of its
  // transcript got out.
  return succeeded && out.flush() ? 0 : 1;
}
