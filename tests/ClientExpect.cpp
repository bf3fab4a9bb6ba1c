/*
 * Checks a finished run with non-fatal expectations, so one failing run reports every mismatch
 * together; the session check builds on the plain outcome check.
 */
#include "ClientExpect.h"

#include <gtest/gtest.h>

namespace client_tests {

using namespace harness;

std::string connected() {
  return std::string(kConnected) + std::string(kPrompt);
}

void expectClean(const Outcome& outcome, int status, const std::string& err) {
  EXPECT_FALSE(outcome.timedOut) << "the client had to be killed";
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.exitStatus, status);
  EXPECT_EQ(outcome.err, err);
}

void expectSession(const SessionResult& result, const std::string& out, const std::string& peer,
                   int status, const std::string& err) {
  expectClean(result.client, status, err);
  // Must hold even when no peer ran, so a caller that fills in the result by hand sets peerOk
  // itself.
  EXPECT_TRUE(result.peerOk) << result.peerError;
  EXPECT_EQ(result.client.out, out);
  EXPECT_EQ(result.peerReceived, peer);
}

}  // namespace client_tests
