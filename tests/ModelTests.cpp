// Randomized sessions checked against a small model of the client.
//
// Each session draws its input (lines of random bytes, NULs, carriage
// returns, high bytes, empty lines, the stop word and its near misses, now
// and then a long line, the input ending anywhere) and its peer (answers of
// 1 to 12000 bytes, closing or resetting the connection). The model predicts
// the whole standard output and standard error, the exit status and every
// byte that reaches the peer; the real client must match it.
//
//   MODEL_SEED=N      first seed (default: fixed); a failure names the seed
//                     that replays it with MODEL_SESSIONS=1
//   MODEL_SESSIONS=N  number of sessions (default 2000); raise for a soak
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

uint64_t settingOr(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// What the peer does with one task when no earlier answer is still waiting
// in the connection.
struct PeerMove {
  enum class Kind { kAnswer, kClose, kReset } kind = Kind::kAnswer;
  std::string answer;
};

struct Session {
  std::string input;
  size_t chunk = 0;             // input written this many bytes at a time; 0: at once
  std::vector<PeerMove> moves;  // one for each task that needs an answer
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  Session session() {
    Session s;
    size_t lines = pick(0, 6);
    for (size_t i = 0; i < lines; ++i) {
      s.input += line();
      s.input += '\n';
    }
    // The input ends at a random point: after a line feed, or inside a line.
    if (chance(3))
      s.input += line();
    else if (!s.input.empty() && chance(4))
      s.input.resize(pick(0, s.input.size()));
    for (size_t i = 0; i < 8; ++i)
      s.moves.push_back(move());
    if (chance(4))
      s.chunk = pick(1, 7);
    return s;
  }

 private:
  size_t pick(size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(random_);
  }
  bool chance(size_t oneIn) { return pick(1, oneIn) == 1; }

  char byte(bool allowLineFeed) {
    static constexpr char kSpecial[] = {'\0', '\r', '\t', ' ', '\x7f', '\x80', '\xff'};
    char c;
    do {
      if (chance(4))
        c = kSpecial[pick(0, sizeof kSpecial - 1)];
      else if (chance(3))
        c = static_cast<char>(pick(0, 255));
      else
        c = static_cast<char>(pick('A', 'Z'));
    } while (!allowLineFeed && c == '\n');
    return c;
  }

  std::string line() {
    static const char* const kWords[] = {"stop",  " stop",  "stop ", "STOP",    "Stop",
                                         "stopp", "stop\r", "sto",   "stop now"};
    switch (pick(0, 9)) {
      case 0:
        return "";
      case 1:
      case 2:
        return kWords[pick(0, std::size(kWords) - 1)];
      case 3:
        return std::string("stop\0", 5) + bytes(pick(0, 4), false);
      case 4:
        if (chance(8))  // past the reader's first buffer, now and then past 1 MiB
          return bytes(chance(4) ? pick(1000000, 1500000) : pick(65000, 300000), false);
        [[fallthrough]];
      default:
        return bytes(pick(1, 12), false);
    }
  }

  std::string bytes(size_t count, bool allowLineFeed) {
    std::string text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i)
      text += byte(allowLineFeed);
    return text;
  }

  PeerMove move() {
    PeerMove m;
    size_t roll = pick(0, 19);
    if (roll == 0) {
      m.kind = PeerMove::Kind::kClose;
    } else if (roll == 1) {
      m.kind = PeerMove::Kind::kReset;
    } else {
      size_t size = chance(4) ? pick(9990, 12000) : pick(1, 40);
      m.answer = bytes(size, true);
      if (chance(3))
        m.answer.back() = '\n';
    }
    return m;
  }

  std::mt19937_64 random_;
};

struct Prediction {
  std::string out;
  std::string err;  // the reason beside a failure of the transcript
  int status = 0;   // 1 when the server went away before the input ended
  std::string peer;
  std::vector<Step> steps;
};

// The client as it should behave.
Prediction predict(const Session& session) {
  Prediction p;
  p.out = std::string(kConnected);
  std::string waiting;  // answer bytes sent and not yet read by the client
  size_t nextMove = 0;

  size_t at = 0;
  for (;;) {
    p.out += kPrompt;
    if (at >= session.input.size())
      break;  // end of input: ends like stop
    size_t lineFeed = session.input.find('\n', at);
    std::string line =
        session.input.substr(at, lineFeed == std::string::npos ? std::string::npos : lineFeed - at);
    at = lineFeed == std::string::npos ? session.input.size() : lineFeed + 1;
    std::string text = line.substr(0, line.find('\0'));
    if (text == "stop")
      break;
    if (text.empty())
      continue;

    p.out += "Sending '" + text + "'...\nWaiting for data...\n";
    p.peer += text;
    if (waiting.empty()) {
      const PeerMove& m = session.moves.at(nextMove++);
      if (m.kind == PeerMove::Kind::kClose) {
        p.steps.push_back(closeAfter(text));
        p.out += "Quarnel shut down.\n";
        p.status = 1;
        break;
      }
      if (m.kind == PeerMove::Kind::kReset) {
        p.steps.push_back(resetAfter(text));
        p.out += "Receiving failed.\n";
        p.err = "mock-market: receive: Connection reset by peer\n";
        p.status = 1;
        break;
      }
      p.steps.push_back(answer(text, m.answer));
      waiting = m.answer;
    } else {
      p.steps.push_back(silentAfter(text));
    }
    size_t taken = std::min<size_t>(waiting.size(), 10000);
    p.out += std::to_string(taken) + " bytes recieved:\n" + waiting.substr(0, taken) + "\n";
    waiting.erase(0, taken);
  }
  p.out += kClosing;
  return p;
}

// Where two texts first differ, for a readable failure.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
    ++i;
  std::ostringstream text;
  text << "first difference at byte " << i << " of " << actual.size() << " (expected "
       << expected.size() << "): actual \"" << testing::PrintToString(actual.substr(i, 60))
       << "\" expected \"" << testing::PrintToString(expected.substr(i, 60)) << "\"";
  return text.str();
}

// An empty string when the session matched the model, else what differed.
std::string check(uint64_t seed) {
  Session session = Generator(seed).session();
  Prediction expected = predict(session);
  SessionResult result = runSession(session.input, expected.steps, {.chunk = session.chunk});
  std::string problems;
  if (result.client.timedOut)
    problems += "the client hung; ";
  if (result.client.exitStatus != expected.status || result.client.signal != 0)
    problems += "exit status " + std::to_string(result.client.exitStatus) + " (expected " +
                std::to_string(expected.status) + "), signal " +
                std::to_string(result.client.signal) + "; ";
  if (result.client.err != expected.err)
    problems += "standard error: " + result.client.err.substr(0, 400) + "; ";
  if (!result.peerOk)
    problems += "peer: " + result.peerError + "; ";
  if (result.client.out != expected.out)
    problems += "output: " + firstDifference(result.client.out, expected.out) + "; ";
  if (result.peerReceived != expected.peer)
    problems += "peer received: " + firstDifference(result.peerReceived, expected.peer);
  return problems;
}

TEST(Model, RandomSessionsMatchTheModel) {
  const uint64_t firstSeed = settingOr("MODEL_SEED", 20261218);
  const uint64_t sessions = settingOr("MODEL_SESSIONS", 2000);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex reportMutex;
  std::string report;

  auto worker = [&] {
    for (;;) {
      uint64_t index = next++;
      if (index >= sessions || failed)
        return;
      uint64_t seed = firstSeed + index;
      std::string problems = check(seed);
      if (!problems.empty() && !failed.exchange(true)) {
        std::lock_guard<std::mutex> lock(reportMutex);
        report = "session with seed " + std::to_string(seed) +
                 " (replay: MODEL_SEED=" + std::to_string(seed) + " MODEL_SESSIONS=1): " + problems;
      }
    }
  };
  unsigned threads = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back(worker);
  for (std::thread& t : pool)
    t.join();
  EXPECT_FALSE(failed) << report;
  RecordProperty("sessions", std::to_string(std::min<uint64_t>(next, sessions)));
}

}  // namespace
