#include "MockMarket.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Io.h"
#include "LineSource.h"
#include "OutputBuffer.h"
#include "StreamLineReader.h"
#include "terminal/TerminalLocale.h"
#include "terminal/TerminalSession.h"

namespace {

constexpr std::string_view kPrompt = "Enter stock ID: ";

// Whether the resolver would read `port` as a number outside 0 to 65535.
// It reads a port as strtoul(3) does (leading white space, a plus or a
// minus sign, digits) and keeps the number modulo 65536, so "99999",
// " 99999" and "+70000" would each connect to some other port, and so
// would a minus sign before a number, which strtoul(3) wraps around:
// "-4294923389" would be 43907. Those are refused as the resolver refuses
// an unknown service. Anything else (a service name, "-0") is the
// resolver's to judge.
bool isPortOutOfRange(std::string_view port) {
  size_t start = port.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos)
    return false;
  port.remove_prefix(start);
  bool negative = port.starts_with('-');
  if (negative || port.starts_with('+'))
    port.remove_prefix(1);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  unsigned long value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error == std::errc::result_out_of_range)
    return true;
  return negative ? value != 0 : value > 65535;
}

// "ADDRESS port PORT" of the address that a connect went to, both numeric,
// so that a host name with several addresses says which one was tried; the
// user's own words when the system cannot write them (it always can for
// the addresses the resolver returns).
std::string numericPlace(const addrinfo& entry, const char* address, const char* port) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(entry.ai_addr, entry.ai_addrlen, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return std::string(address) + " port " + port;
  return std::string(host) + " port " + service;
}

// The user's text as standard error names it: an empty argument would
// leave nothing to see.
std::string_view named(std::string_view text) {
  return text.empty() ? std::string_view("\"\"") : text;
}

// Says on standard error which of the arguments a failed lookup could not
// take, and why: the resolver's `status`, or for EAI_SYSTEM the system's
// `error`, when the resolver left one (its DNS part puts errno back as it
// found it, 0, and "Success" is no reason). The transcript's own line gives
// only the resolver's text.
void reportLookupFailure(const char* address, const char* port, int status, int error) {
  switch (status) {
    case EAI_SERVICE:
      reportParts({"port ", named(port), ": ", gai_strerror(status)});
      return;
    case EAI_NONAME:
    case EAI_AGAIN:
    case EAI_FAIL:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      reportParts({"host ", named(address), ": ", gai_strerror(status)});
      return;
    case EAI_SYSTEM:
      reportParts({"look up ", named(address), " port ", named(port), ": ",
                   error != 0 ? strerror(error) : gai_strerror(status)});
      return;
    default:
      // Memory, or a failure the resolver does not tie to either argument.
      reportParts({"look up ", named(address), " port ", named(port), ": ", gai_strerror(status)});
      return;
  }
}

}  // namespace

MockMarket::MockMarket(const char* address, const char* port, OutputBuffer& out) : out_(out) {
  if (connectToQuarnel(address, port))
    doWork();
}

MockMarket::~MockMarket() {
  out_.put("Closing connection...\n");
  out_.flush();  // a failure has been reported there; the status tells it
  if (serverInfo != nullptr)
    freeaddrinfo(serverInfo);
  if (socketFd != -1)
    close(socketFd);  // nothing is left to report a failure to
}

bool MockMarket::connectToQuarnel(const char* address, const char* port) {
  out_.put("Connecting to Quarnel...\n");
  if (!out_.flush())
    return false;  // nobody can see the session, so it does not start

  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;

  // A port out of range gets the transcript line of an unknown service,
  // and on standard error the reason itself.
  bool outOfRange = isPortOutOfRange(port);
  errno = 0;  // what errno holds after EAI_SYSTEM is the resolver's, or nothing
  int status = outOfRange ? EAI_SERVICE : getaddrinfo(address, port, &hints, &serverInfo);
  if (status != 0) {
    int error = errno;                // the reason of EAI_SYSTEM
    serverInfo = nullptr;             // nothing is held after a failed lookup
    static_cast<void>(out_.flush());  // a failure of its own is said there
    if (outOfRange)
      reportParts({"port ", named(port), ": out of range (0 to 65535)"});
    else
      reportLookupFailure(address, port, status, error);
    // No line end: the closing message continues this line.
    out_.put("Connection failed. Calling getaddrinfo function caused an error: ");
    out_.put(gai_strerror(status));
    return false;
  }

  // Only the first entry is tried, by design: the user named one server.
  socketFd = socket(serverInfo->ai_family, serverInfo->ai_socktype, serverInfo->ai_protocol);
  if (socketFd == -1) {
    reportFailure("socket", errno);
    out_.put("Connection failed. Calling socket function caused an error.");
    return false;
  }

  if (connect(socketFd, serverInfo->ai_addr, serverInfo->ai_addrlen) == -1) {
    int error = errno;  // numericPlace() may change errno
    reportFailure("connect to " + numericPlace(*serverInfo, address, port), error);
    out_.put("Connection failed. Calling connect function caused an error.\n");
    return false;
  }

  out_.put("Connected.\n");
  return true;
}

void MockMarket::doWork() {
  // A person at a terminal gets a line editor, and answers made safe to
  // show; a pipe or a file is read and written as it is, byte for byte, at
  // the same cost as ever: one check of standard output, which fails for
  // anything but a terminal. (isatty(3) is itself the check: it says no
  // with ENOTTY for anything else.)
  onTerminal_ = isatty(1) == 1;
  if (onTerminal_)
    encoding_ = useTerminalCharacterType();
  if (onTerminal_ && isatty(0) == 1) {
    TerminalSession terminal(out_);
    if (terminal.ready()) {
      succeeded_ = readAndExchange(terminal);
      return;
    }
  }
  StreamLineReader input(0, out_);
  succeeded_ = readAndExchange(input);
}

// The stock-ID loop. True when the input ended the session ("stop" or the
// end of input) and every task sent got its answer.
bool MockMarket::readAndExchange(LineSource& input) {
  for (;;) {
    std::string_view line;
    LineSource::Status status = input.readLine(kPrompt, &line);
    if (out_.failed())
      return false;  // nobody can see the session any more: it ends here
    switch (status) {
      case LineSource::Status::kLine:
        break;
      case LineSource::Status::kEnd:
        return true;  // the end of input ends the run as "stop" does
      case LineSource::Status::kFailed:
        out_.put("Reading failed.\n");
        return false;
    }
    if (line == kStopWord)
      return true;
    // An empty task would reach the server as nothing at all and then wait
    // forever for an answer, so an empty line only prompts again.
    if (line.empty())
      continue;
    // A failed send is reported there, and the receive after it still runs
    // and shows what it finds. That may be answer bytes that came before
    // the connection went, not an answer to this task, so a failed send
    // ends the session whatever the receive got.
    bool sent = sendTask(line, input);
    if (!receiveAnswer(input) || !sent)
      return false;
  }
}

bool MockMarket::sendTask(std::string_view text, LineSource& input) {
  out_.put("Sending '");
  putShown(text);  // the task's bytes below are the line's, whatever is shown
  out_.put("'...\n");

  // send(2) may accept only part of the bytes (a signal during a long send
  // does that), so go on until the whole task has left. MSG_NOSIGNAL turns a
  // send on a connection the server has closed into an error return instead
  // of a SIGPIPE that would kill the client without its closing line.
  //
  // Sends do not wait (MSG_DONTWAIT) until standard output has been
  // flushed. A task that fits in the socket's buffer, the usual case,
  // leaves at once, and the sending line goes out with the waiting line in
  // one write. Only when a send would wait is standard output flushed
  // first; then the input's reader waits for room where it waits for
  // everything (at a terminal, beside the signals, which so act at once),
  // or the rest is sent blocking.
  bool flushed = false;
  bool blocking = false;
  size_t sent = 0;
  while (sent < text.size()) {
    int flags = MSG_NOSIGNAL | (blocking ? 0 : MSG_DONTWAIT);
    ssize_t count = send(socketFd, text.data() + sent, text.size() - sent, flags);
    if (count > 0) {
      sent += static_cast<size_t>(count);
      continue;
    }
    int error = count < 0 ? errno : EIO;
    if (error == EINTR)
      continue;
    if (!blocking && (error == EAGAIN || error == EWOULDBLOCK)) {
      if (!flushed && !out_.flush())
        return false;  // no further task once the output has failed
      flushed = true;
      error = input.awaitRoom(socketFd);
      if (error == LineSource::kSendBlocking)
        blocking = true;
      if (error == 0 || blocking)
        continue;
    }
    reportFailure("send", error);
    out_.put("Sending failed.\n");
    return false;
  }
  return true;
}

bool MockMarket::receiveAnswer(LineSource& input) {
  out_.put("Waiting for data...\n");
  if (!input.awaitAnswer(socketFd, out_))  // flushed, for recv waits
    return false;

  char answer[kAnswerCapacity];
  ssize_t count;
  do {
    count = recv(socketFd, answer, sizeof answer, 0);
  } while (count < 0 && errno == EINTR);

  if (count == 0) {
    out_.put("Quarnel shut down.\n");
    return false;
  }
  if (count < 0) {
    reportFailure("receive", errno);
    out_.put("Receiving failed.\n");
    return false;
  }
  auto length = static_cast<size_t>(count);
  out_.putDecimal(length);
  // "recieved" is how the transcript has always spelled it, and scripts
  // match the transcript as it is.
  out_.put(" bytes recieved:\n");
  putShown({answer, length});  // the count above is of the bytes received
  out_.put("\n");
  return true;
}

void MockMarket::putShown(std::string_view bytes) {
  if (!onTerminal_) {
    out_.put(bytes);  // every byte, NULs included
    return;
  }
  shown_.clear();
  appendVisible(bytes, encoding_, shown_);
  out_.put(shown_);
  // What an answer needs is kept for the next; the room a pasted line of
  // megabytes took is given back.
  if (shown_.capacity() > 4 * kAnswerCapacity)
    std::string().swap(shown_);
}

// The reason goes out the moment the failure is known, after what the
// transcript said before it, so that where standard output and standard
// error reach one screen or file the reason stands just before the
// transcript's own failure line. `error` is errno as the failing call left
// it, taken before the flush, which may change errno.
void MockMarket::reportFailure(std::string_view what, int error) {
  static_cast<void>(out_.flush());  // a failure of its own is said there
  report(what, error);
}
