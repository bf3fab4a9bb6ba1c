// Sessions as the tests script them: the client against a peer that
// follows a list of steps, and the transcript that such a session writes.
#ifndef MOCK_MARKET_TESTS_SESSION_H_
#define MOCK_MARKET_TESTS_SESSION_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Basics.h"
#include "Processes.h"

namespace harness {

// One step of a scripted peer: read `task` from the client (exactly these
// bytes), then act.
struct Step {
  enum class Action { kAnswer, kClose, kReset, kNothing };
  std::string task;
  Action action = Action::kAnswer;
  std::string answer;  // for kAnswer
};

inline Step answer(std::string task, std::string reply) {
  return {std::move(task), Step::Action::kAnswer, std::move(reply)};
}
inline Step closeAfter(std::string task) {
  return {std::move(task), Step::Action::kClose, {}};
}
inline Step resetAfter(std::string task) {
  return {std::move(task), Step::Action::kReset, {}};
}
inline Step silentAfter(std::string task) {
  return {std::move(task), Step::Action::kNothing, {}};
}

struct SessionResult {
  Outcome client;
  std::string peerReceived;  // every byte that reached the peer
  bool peerOk = false;       // the peer saw each scripted task in time
  std::string peerError;
};

struct SessionOptions {
  size_t chunk = 0;  // as for Process::feed
  Streams streams = {};
  milliseconds inputDelay{0};  // as for Process::feed
  // Runs once the client has started, while the session goes on.
  std::function<void(Process&)> meanwhile = {};
};

// Runs the client against a peer that follows `steps`, with `input` piped
// into the client and its input closed after it. When the steps run out and
// the connection is still open, the peer reads on until the client closes.
SessionResult runSession(const std::string& input, const std::vector<Step>& steps,
                         const SessionOptions& options = {});

// Standard output of a session from connect to the first prompt.
inline constexpr std::string_view kConnected = "Connecting to Quarnel...\nConnected.\n";
inline constexpr std::string_view kPrompt = "Enter stock ID: ";
inline constexpr std::string_view kClosing = "Closing connection...\n";

// The lines of one exchange that got an answer, after its prompt.
std::string exchangeLines(std::string_view task, std::string_view reply);

// One task and the answer it got.
struct Exchange {
  std::string task;
  std::string reply;
};

// The standard output of a session that connects, has each of `exchanges`
// answered (each followed by the next prompt), then writes `ending` and
// the closing line: `ending` is empty when the input ended the session.
std::string transcript(const std::vector<Exchange>& exchanges = {}, std::string_view ending = {});

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_SESSION_H_
