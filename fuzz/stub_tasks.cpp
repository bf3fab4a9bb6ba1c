// The stub's tasks, answers and log (Quote.h, Log.h) over any bytes.
// Promised:
//   - a task is the same (length, head, hash, answer) however its bytes
//     were cut on the way;
//   - its answer is the reserved one, or its first 40 bytes, "..." when
//     there were more, and a price from 1.00 to 999.99 in USD; only CLOSE
//     itself closes the connection;
//   - printable() gives printable ASCII alone, from which the first 64
//     bytes can be read back, and "..." when there were more;
//   - the log, on a pipe that a reader empties now and then or on a file:
//     every line comes out whole and in order, or is counted as dropped
//     in a count that comes out before the next line that does; on a file
//     none is dropped.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "Log.h"
#include "Quote.h"
#include "UniqueFd.h"

namespace {

using quarnel_stub::Log;
using quarnel_stub::Task;

void checkTask(fuzz::Input& input) {
  std::string bytes(input.take(input.upTo(200)));
  if (input.byte() % 4 == 0)
    bytes = std::string(input.byte() % 3 == 0 ? "CLOSE" : input.byte() % 2 == 0 ? "BIG" : "NUL");
  Task whole(bytes);
  Task cut;
  for (std::string_view rest = bytes; !rest.empty();) {
    std::string_view piece = rest.substr(0, 1 + input.upTo(rest.size() - 1));
    cut.add(piece.data(), piece.size());
    rest.remove_prefix(piece.size());
  }
  fuzz::check(cut.length() == bytes.size() && cut.hash() == whole.hash() &&
                  cut.head() == whole.head() && cut.head() == bytes.substr(0, Task::kHeadSize),
              "a task is the same however it was cut");
  fuzz::check(quarnel_stub::closesTheConnection(whole) == (bytes == "CLOSE"),
              "CLOSE alone closes the connection");
  if (bytes == "CLOSE")
    return;
  std::string answer = quarnel_stub::answerFor(whole);
  fuzz::check(answer == quarnel_stub::answerFor(cut), "the same answer however it was cut");
  if (bytes == "BIG") {
    fuzz::check(answer.size() == 12000 && answer.starts_with("BIG "), "BIG's answer");
    return;
  }
  if (bytes == "NUL") {
    fuzz::check(answer == std::string_view("NUL 0.00 USD\0after the NUL", 26), "NUL's answer");
    return;
  }
  std::string name = bytes.substr(0, 40) + (bytes.size() > 40 ? "..." : "");
  fuzz::check(answer.starts_with(name + " ") && answer.ends_with(" USD"),
              "an answer names its task's first 40 bytes");
  std::string_view price = std::string_view(answer).substr(name.size() + 1);
  price.remove_suffix(4);
  size_t point = price.find('.');
  fuzz::check(point != std::string_view::npos && point >= 1 && point <= 3 &&
                  price.size() == point + 3 && (point == 1 || price[0] != '0') &&
                  price.find_first_not_of("0123456789.") == std::string_view::npos &&
                  price != "0.00" && price.substr(0, 2) != "0.",
              "a price from 1.00 to 999.99");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

void checkPrintable(fuzz::Input& input) {
  std::string_view bytes = input.take(input.upTo(100));
  bool more = (input.byte() & 1) != 0;
  std::string text = quarnel_stub::printable(bytes, more);
  bool cut = bytes.size() > 64 || more;
  std::string_view shown = text;
  if (cut) {
    fuzz::check(shown.ends_with("..."), "\"...\" when there was more");
    shown.remove_suffix(3);
  }
  std::string back;
  for (size_t i = 0; i < shown.size(); ++i) {
    char c = shown[i];
    fuzz::check(c >= 0x20 && c < 0x7f, "printable ASCII alone");
    if (c != '\\') {
      back += c;
      continue;
    }
    fuzz::check(i + 3 < shown.size() && shown[i + 1] == 'x' && hexDigit(shown[i + 2]) >= 0 &&
                    hexDigit(shown[i + 3]) >= 0,
                "a backslash only begins an escaped byte");
    back += static_cast<char>(hexDigit(shown[i + 2]) * 16 + hexDigit(shown[i + 3]));
    i += 3;
  }
  fuzz::check(back == bytes.substr(0, 64), "the first 64 bytes can be read back");
}

// Everything the pipe holds now.
std::string drain(int fd) {
  std::string text;
  char chunk[65536];
  for (ssize_t got = 0; (got = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(got));
  return text;
}

// Whether `line` says how many lines were dropped; their number then.
bool countOf(std::string_view line, unsigned long long* count) {
  constexpr std::string_view kStart = "quarnel-stub: ";
  constexpr std::string_view kEnd = " log lines dropped";
  if (!line.starts_with(kStart) || !line.ends_with(kEnd))
    return false;
  std::string_view digits = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  *count = std::stoull(std::string(digits));
  return true;
}

void checkLog(fuzz::Input& input) {
  bool toFile = (input.byte() & 1) != 0;
  UniqueFd reader, writer;
  if (toFile) {
    writer = UniqueFd(memfd_create("log", MFD_CLOEXEC));
    fuzz::check(writer.get() != -1, "memfd_create", errno);
  } else {
    int fds[2];
    fuzz::check(pipe2(fds, O_CLOEXEC) == 0, "pipe2", errno);
    reader = UniqueFd(fds[0]);
    writer = UniqueFd(fds[1]);
    fuzz::check(fcntl(reader.get(), F_SETFL, O_NONBLOCK) == 0, "fcntl");
    fuzz::check(fcntl(writer.get(), F_SETPIPE_SZ, 4096) >= 4096, "F_SETPIPE_SZ");
  }
  std::vector<std::string> logged;  // every line, as it must come out
  std::string out;
  {
    Log log(writer.get());
    std::vector<std::unique_ptr<Log::Batch>> batches;
    while (!input.empty()) {
      switch (input.byte() % 6) {
        case 0:
        case 1: {
          // A line of any bytes but a line end, up to 2 KiB, numbered so
          // that none can pass for another or for a count.
          std::string text = "L" + std::to_string(logged.size()) + " ";
          text += input.take(input.upTo(2047));
          for (char& c : text)
            if (c == '\n')
              c = ' ';
          log.line(text);
          logged.push_back("quarnel-stub: " + text.substr(0, 1024));
          break;
        }
        case 2:
          if ((input.byte() & 1) != 0) {
            log.raw("usage " + std::to_string(logged.size()) + "\n");
            logged.push_back("usage " + std::to_string(logged.size()));
          } else {
            log.raw("");
          }
          break;
        case 3:
          batches.push_back(std::make_unique<Log::Batch>(log));
          break;
        case 4:
          if (!batches.empty())
            batches.pop_back();
          else
            log.flush();
          break;
        default:
          if (!toFile)
            out += drain(reader.get());
          break;
      }
    }
    batches.clear();
    if (!toFile)
      out += drain(reader.get());
    // With room for it, the last line comes out, after the count of any
    // dropped before it.
    log.line("the end");
    logged.emplace_back("quarnel-stub: the end");
  }
  if (toFile) {
    off_t size = lseek(writer.get(), 0, SEEK_END);
    out.resize(static_cast<size_t>(size));
    fuzz::check(pread(writer.get(), out.data(), out.size(), 0) == size, "pread");
  } else {
    out += drain(reader.get());
  }
  fuzz::check(out.ends_with('\n'), "lines come out whole");
  size_t next = 0;                 // the first logged line not yet out
  unsigned long long counted = 0;  // dropped, as the counts say, not yet seen skipped
  for (std::string_view rest = out; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(line.size() + 1);
    unsigned long long count = 0;
    if (countOf(line, &count)) {
      fuzz::check(!toFile, "a file drops no line");
      fuzz::check(count > 0, "a count counts something");
      counted += count;
      continue;
    }
    size_t found = next;
    while (found < logged.size() && logged[found] != line)
      ++found;
    fuzz::check(found < logged.size(), "each line out is whole, and one that was logged");
    fuzz::check(found - next == counted, "the lines skipped are the lines counted dropped");
    counted = 0;
    next = found + 1;
  }
  fuzz::check(next == logged.size() && counted == 0, "the last line comes out, and nothing after");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.byte() % 3) {
    case 0:
      checkTask(input);
      break;
    case 1:
      checkPrintable(input);
      break;
    default:
      checkLog(input);
      break;
  }
  return 0;
}
