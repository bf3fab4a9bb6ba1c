// The stub's server loop: every client, its tasks and its answers, served
// from one epoll(7) set.
#ifndef QUARNEL_STUB_SERVER_H_
#define QUARNEL_STUB_SERVER_H_

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Log.h"
#include "Quote.h"
#include "UniqueFd.h"

namespace quarnel_stub {

// What the loop promises clients is quarnel-stub(1)'s to say; the bounds
// that keep it are the constants below, each with its reason. A round:
// read the ready clients and log their tasks, write the log, send the
// answers, write the log again and close the connections done with, then
// accept new ones. So whatever a client sees, the lines that led there are
// in the log already, and the log costs a write or a few a round.

// The most one client's read takes in one round of the loop.
constexpr size_t kReadPerRound = size_t{64} * 1024;

// The stream has no framing. A task that arrives whole in one read this
// small is answered at once: mock-market sends an ordinary ID in one send,
// and loopback delivers that as one segment (up to 64 KiB), so it cannot
// have been cut. Anything longer is one task until the client goes quiet:
// mock-market sends a whole line and then waits, so it falls silent only
// at the line's end. The quiet time is far above the gaps between the
// pieces of one send, also on a loaded machine where the sender is not run
// for tens of milliseconds, and small beside the time a long line takes
// anyway. Short tasks never wait for it.
constexpr size_t kShortTask = size_t{8} * 1024;
constexpr std::chrono::milliseconds kQuietTime{500};

// What waits for a client is the tasks it sent, not their answers' bytes
// (a task costs about a hundred bytes, whatever its answer). The bytes are
// made as the socket takes them, at most this many per send.
constexpr size_t kSendChunk = size_t{64} * 1024;

// A client that does not read its answers is still read from, so that
// each of its reads stays a task of its own, until this many answers wait
// for it; then it is not read from again until it has taken half of them.
// Together, all clients' waiting answers are held to a bound too: past it
// only clients whose answers have all gone are read, until half are taken.
constexpr size_t kMaxWaitingPerClient = 4096;
constexpr size_t kMaxWaitingInAll = 32768;

// The kernel's share of a client's unsent answers. Left to itself, Linux
// lets it grow to megabytes on loopback; fixed, it stays small beside the
// stub's own bounds above. It is set on the listeners: a connection takes
// its send buffer from the listener that accepted it, at no cost.
constexpr int kSendBuffer = 64 * 1024;

// How long a connection closed after CLOSE waits for the client to close
// its side too. A client that reads its answers takes far less; one that
// never closes gives its descriptor back after this.
constexpr std::chrono::milliseconds kLingerTime{5000};

// Connections accepted in one round of the loop at most.
constexpr int kAcceptPerRound = 256;

// How long accepting pauses when no descriptor is left for a new client.
constexpr std::chrono::milliseconds kAcceptPause{100};

using Clock = std::chrono::steady_clock;

// What a connection is doing. It only moves down this list, though not
// through every phase.
enum class Phase {
  kServing,     // its tasks are read and answered
  kInputEnded,  // the client closed its side: its answers go, then it ends
  kClosing,     // the client sent CLOSE: its answers go, then it lingers
  kLingering,   // every answer after CLOSE sent and the stub's side shut:
                // what the client sends is thrown away until its end
  kDone,        // nothing more is read, sent or logged; closed at the round's end
};

struct ClientConnection {
  UniqueFd fd;
  int number = 0;
  Phase phase = Phase::kServing;
  std::deque<Task> waiting;  // tasks whose answers the client has not taken
  size_t firstSent = 0;      // bytes of the first one's answer already sent
  // Too many answers wait: not read until it has taken half. A pause of
  // its own, logged where it starts and ends, whatever the phase is then.
  bool held = false;
  Task task;  // a long task arriving (none: empty), answered once the client is quiet
  Clock::time_point lastByte;   // ... and when its last bytes came
  bool sendNow = false;         // this round: answers to send, the socket has room
  Clock::time_point lingerEnd;  // when lingering ends at the latest
  uint32_t events = 0;          // what the epoll set watches it for
};

class Server {
 public:
  // `listeners`: one or two listening sockets, non-blocking; `signals`: a
  // signalfd for the signals that end the server. Makes the epoll set and
  // watches them all, so that the server holds every descriptor it needs
  // but its clients' before run() (Log::die when it cannot).
  Server(std::vector<UniqueFd> listeners, UniqueFd signals, Log& log);

  // Serves until SIGINT or SIGTERM. A failed system call that leaves no
  // way to go on ends the process (Log::die).
  void run();

 private:
  bool reading(const ClientConnection& client) const;
  int waitTimeout(Clock::time_point now) const;
  void watch(int fd, uint32_t events, int operation);
  void watchClient(ClientConnection& client);
  void watchListeners(uint32_t events);
  void serve(ClientConnection& client, uint32_t ready);
  void sendAnswers();
  void finishQuietTasks(Clock::time_point now);
  void acceptClients(const std::vector<bool>& ready);
  // False when no further connection should be taken from `listener`
  // this round.
  bool acceptClient(int listener);
  bool connectionWaits(int listener);
  // Each returns false when the connection no longer serves: it has ended,
  // or lingers.
  bool readTasks(ClientConnection& client);
  bool finishLongTask(ClientConnection& client);
  bool takeTask(ClientConnection& client, const Task& task);
  bool flushAnswers(ClientConnection& client);
  void answersTaken(ClientConnection& client, size_t bytes);
  void popAnswers(ClientConnection& client, size_t answers);
  void startLingering(ClientConnection& client);
  void discardInput(ClientConnection& client);
  void endOverdueLingering(Clock::time_point now);
  void end(ClientConnection& client, const char* why = nullptr);
  void unlistQuiet(int fd);

  std::vector<UniqueFd> listeners_;
  UniqueFd signals_;
  Log& log_;
  UniqueFd epoll_;
  // The clients by their descriptors; a client done with is freed at the
  // end of the round, once no event of the round can name it.
  std::vector<std::unique_ptr<ClientConnection>> clients_;
  std::vector<int> gone_;       // descriptors of the clients done with this round
  std::vector<int> served_;     // ... and of those served, whose answers go at its end
  std::vector<int> quiet_;      // descriptors of the clients with a long task
  std::vector<int> lingering_;  // ... and of those that linger after CLOSE
  int connections_ = 0;
  bool acceptPaused_ = false;  // out of descriptors: the listeners rest
  bool shortage_ = false;      // the shortage has been logged
  Clock::time_point acceptAgain_;
  size_t nextListener_ = 0;    // the one that accepts first next round
  size_t waitingInAll_ = 0;    // answers waiting for all clients together
  bool allHeld_ = false;       // too many: only clients with none waiting are read
  bool rewatchAll_ = false;    // allHeld_ changed: every client's interest may have
  std::string outgoing_;       // the answers' bytes of one send
  std::vector<size_t> sizes_;  // ... and the size of each answer in it
};

}  // namespace quarnel_stub

#endif  // QUARNEL_STUB_SERVER_H_
