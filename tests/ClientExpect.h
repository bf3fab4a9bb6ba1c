// What the files of client_tests share: the fixed lines of the client's
// command line, and the expectations on a run's whole outcome.
#ifndef MOCK_MARKET_TESTS_CLIENT_EXPECT_H_
#define MOCK_MARKET_TESTS_CLIENT_EXPECT_H_

#include <string>
#include <string_view>

#include "Harness.h"

namespace client_tests {

inline constexpr std::string_view kUsage =
    "Run client with 2 arguments: Quarnel IP address and Port!\n";
// The last line of --help: where the manual is, installed or not.
inline constexpr std::string_view kManualLine =
    "\nThe manual: man mock-market, or in the source tree: man -l docs/mock-market.1\n";

// Standard output from the start to the first prompt.
std::string connected();

// An exit with `status`, and standard error holding `err` alone: nothing,
// or the reason beside a failure of the transcript.
void expectClean(const harness::Outcome& outcome, int status = 0, const std::string& err = "");

// The whole of a session: the client's outcome as expectClean() has it, its
// standard output `out`, and every byte that reached the peer, `peer`.
void expectSession(const harness::SessionResult& result, const std::string& out,
                   const std::string& peer, int status = 0, const std::string& err = "");

}  // namespace client_tests

#endif  // MOCK_MARKET_TESTS_CLIENT_EXPECT_H_
