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

// What the server promises, and the bounds that keep the promise against
// clients that flood, never read, pause in a task or come all at once.
//
// What is read: at most kReadPerRound bytes from each client a round of the
// loop, so a client that floods gets its turn and no more. A read below
// kShortTask that starts a task is a whole task, answered at once; anything
// longer is one task until the client has sent nothing for kQuietTime, or
// closes its side.
//
// When reading pauses: a client is not read while kMaxWaitingPerClient of
// its answers wait (until it has taken half of them), nor, while all
// clients together have kMaxWaitingInAll answers waiting (until half of
// them are taken), when any answer of its own waits. A client that closed
// its side, or sent CLOSE, is not read again. Each pause and its end is
// logged. A paused client leaves the set's reading interest, so it costs
// the loop nothing until its answers have gone.
//
// What a client is owed: one answer to each task, in order, also after it
// closed its side or sent CLOSE; then the connection is closed. A client
// that fails or resets loses its answers, and nobody else does. After
// CLOSE, the stub shuts its side once the last answer is sent, and reads
// and throws away what the client still sends until the client closes,
// for kLingerTime at most: closing with bytes unread would reset the
// connection, and a reset throws away the answers still on their way.
//
// Connections: at most kAcceptPerRound are accepted a round, shared by the
// listeners, so a burst is taken in a few rounds and the connected clients
// are served between them. Out of descriptors, the listeners leave the set
// for kAcceptPause at a time; the connected clients are served meanwhile.
//
// The loop's cost follows the clients that have something to do: idle
// connections are in the set and nowhere else, and the timers that end
// long tasks are kept for the clients that have one.
//
// A round of the loop: the clients that are ready are read and their tasks
// logged; the round's log lines are written; the answers are sent; the
// lines that sending made are written, and the connections done with are
// closed; then new ones are accepted. So a client that has an answer, or
// sees its connection closed, finds the lines that led there already in
// the log, and the log costs a write or a few a round, not one a line.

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

struct ClientConnection {
  UniqueFd fd;        // closed at the end of the round it is done with in
  bool done = false;  // done with: nothing more is read, sent or logged
  int number = 0;
  std::deque<Task> waiting;  // tasks whose answers the client has not taken
  size_t firstSent = 0;      // bytes of the first one's answer already sent
  bool held = false;         // too many answers wait: not read until it takes half
  Task task;                 // the task arriving
  bool taskWaits = false;    // a long task, answered once the client is quiet
  Clock::time_point lastByte;
  bool inputEnded = false;      // the client closed its side
  bool closing = false;         // close once every answer is sent
  bool sendNow = false;         // answers to send this round: the socket has room
  bool lingering = false;       // every answer sent after CLOSE: waits for the client's end
  Clock::time_point lingerEnd;  // ... until then at most
  uint32_t events = 0;          // what the epoll set watches it for

  bool gone() const { return done; }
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
  // Each returns false when the connection is done with.
  bool readTasks(ClientConnection& client);
  bool finishTask(ClientConnection& client);
  bool flushAnswers(ClientConnection& client);
  void answersTaken(ClientConnection& client, size_t bytes);
  void drop(ClientConnection& client, const char* why);
  void release(ClientConnection& client);
  void linger(ClientConnection& client);
  void discardInput(ClientConnection& client);
  void endLingering(Clock::time_point now);
  void forget(ClientConnection& client, size_t answers);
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
