// mock-market: an interactive console client that plays the market in front
// of a Quarnel server. It connects over TCP, reads stock IDs one line at a
// time, sends each as a task and prints the server's answer.
#ifndef MOCK_MARKET_H_
#define MOCK_MARKET_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "terminal/VisibleText.h"

struct addrinfo;
class LineSource;
class OutputBuffer;

// The client object: one per run. Its construction is the whole run: it
// connects, runs the stock-ID loop, and returns; its destruction reports the
// closing and releases the connection. Everything it reports goes to `out`,
// standard output, which the caller owns so that it can tell afterwards
// whether the transcript got out. What each message means, and the exit
// status that succeeded() leads to, are in the man page's MESSAGES and
// EXIT STATUS, not here: a message added to the client gets its row there,
// and checks/docs-check holds every row to the sources.
class MockMarket {
 public:
  MockMarket(const char* address, const char* port, OutputBuffer& out);
  ~MockMarket();
  MockMarket(const MockMarket&) = delete;
  MockMarket& operator=(const MockMarket&) = delete;

  // Whether the input ended the session ("stop" or its end) and every task
  // sent got an answer: what a script may count on when it sees status 0.
  bool succeeded() const { return succeeded_; }

 private:
  // Each returns whether it did what its name says; a failure has been
  // reported on `out` by then.
  bool connectToQuarnel(const char* address, const char* port);
  void doWork();
  bool readAndExchange(LineSource& input);
  bool sendTask(std::string_view text, LineSource& input);
  bool receiveAnswer(LineSource& input);
  // Puts bytes from the input or the server on `out`: as they are, or at
  // a terminal in their visible form.
  void putShown(std::string_view bytes);
  // Says on standard error what failed and the system's reason for it.
  void reportFailure(std::string_view what, int error);

  // The most bytes one receive takes from the server.
  static constexpr size_t kAnswerCapacity = 10000;

  // The class's two documented fields keep their documented names, without
  // the trailing underscore that the other members have.
  // The resolver's address list; null while none is held.
  addrinfo* serverInfo = nullptr;  // NOLINT(readability-identifier-naming)
  // The stream socket; -1 while none is held.
  int socketFd = -1;  // NOLINT(readability-identifier-naming)

  OutputBuffer& out_;
  bool succeeded_ = false;
  // Whether standard output is a terminal, where the controls of an
  // answer and of the ID in "Sending '...'" are shown visibly (see
  // VisibleText.h), and in which encoding; and the text as shown there.
  // A pipe or a file gets every byte as it came.
  bool onTerminal_ = false;
  Encoding encoding_ = Encoding::kOther;
  std::string shown_;
};

#endif  // MOCK_MARKET_H_
