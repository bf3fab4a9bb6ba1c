// The pipe path's line reader (StreamLineReader.h) over a socket pair that
// a second thread writes in pieces of the sizes the input says, pieces
// that can be repeated to make lines far longer than the reader's first
// buffer. Promised: however the bytes are cut on the way, the lines handed
// out are the input's lines, each up to its first NUL, the last one also
// without its line feed; then the end, and the end again; and a prompt is
// written for each line asked for, before the read that waits.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "FuzzInput.h"
#include "Io.h"
#include "LineSource.h"
#include "OutputBuffer.h"
#include "StreamLineReader.h"
#include "UniqueFd.h"

namespace {

constexpr size_t kMostBytes = size_t{2} << 20;  // a run's bytes at most

// The pieces the writer sends: a length and how often the piece repeats,
// then its bytes.
std::vector<std::string> piecesOf(fuzz::Input& input) {
  std::vector<std::string> pieces;
  size_t total = 0;
  while (!input.empty() && total < kMostBytes) {
    uint8_t control = input.byte();
    std::string_view bytes = input.take(control & 0x3f);
    constexpr size_t kRepeats[] = {1, 7, 300, 5000};
    size_t repeat = kRepeats[control >> 6];
    std::string piece;
    for (size_t i = 0; i < repeat && total + piece.size() < kMostBytes; ++i)
      piece += bytes;
    total += piece.size();
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

// The lines a reader must hand out for `bytes`.
std::vector<std::string> linesOf(std::string_view bytes) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    lines.emplace_back(upToFirstNul(line));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  std::vector<std::string> pieces = piecesOf(input);
  std::string sent;
  for (const std::string& piece : pieces)
    sent += piece;

  int pair[2];
  fuzz::check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
  UniqueFd reading(pair[0]);
  UniqueFd writing(pair[1]);
  // Each piece a write of its own; the reader takes what has come.
  std::thread writer([&pieces, fd = writing.get()] {
    for (const std::string& piece : pieces)
      fuzz::check(writeAll(fd, piece.data(), piece.size()) == 0, "the writer's write");
    fuzz::check(shutdown(fd, SHUT_WR) == 0, "the writer's end");
  });

  UniqueFd shown(memfd_create("prompts", MFD_CLOEXEC));
  fuzz::check(shown.get() != -1, "memfd_create");
  std::vector<std::string> expected = linesOf(sent);
  size_t asked = 0;
  {
    OutputBuffer output(shown.get());
    StreamLineReader reader(reading.get(), output);
    std::string_view line;
    for (const std::string& want : expected) {
      ++asked;
      fuzz::check(reader.readLine("> ", &line) == LineSource::Status::kLine, "a line for each");
      fuzz::check(line == want, "each line as it was sent, up to its first NUL");
    }
    for (int i = 0; i < 2; ++i) {
      ++asked;
      fuzz::check(reader.readLine("> ", &line) == LineSource::Status::kEnd, "then the end");
    }
  }
  writer.join();
  off_t length = lseek(shown.get(), 0, SEEK_END);
  fuzz::check(length == static_cast<off_t>(2 * asked), "a prompt for each line asked for");
  return 0;
}
