// A peer for sessions typed at a terminal, where a test cannot script the
// tasks byte by byte in advance: it answers whatever comes.
#ifndef MOCK_MARKET_TESTS_ANSWERING_PEER_H_
#define MOCK_MARKET_TESTS_ANSWERING_PEER_H_

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Sockets.h"

namespace harness {

// Answers every task at once, with "<task> 1.00" or what `answerTo` makes
// of it, and keeps every byte it received, until the client closes the
// connection. A task "BYE" is not answered: the peer closes instead.
class AnsweringPeer {
 public:
  explicit AnsweringPeer(std::function<std::string(const std::string&)> answerTo = {});
  ~AnsweringPeer();
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  std::string portText() const { return listener_.portText(); }
  // Everything received, once the client has gone.
  std::string received();
  // The tasks, one for each time the client wrote, once the client has
  // gone.
  std::vector<std::string> tasks();

 private:
  void serve();

  std::function<std::string(const std::string&)> answerTo_;
  Listener listener_;
  std::mutex mutex_;
  std::string received_;
  std::vector<std::string> tasks_;
  std::thread thread_;  // last: it starts once the rest is there
};

}  // namespace harness

#endif  // MOCK_MARKET_TESTS_ANSWERING_PEER_H_
