// The history file (HistoryFile.h) on tmpfs: a file of any bytes to start
// with, one session that loads it and adds IDs (any bytes, and runs of
// numbered ones that carry the file past its trim), then a second session
// that loads what the first left. Promised:
//   - a load gives at most kKept IDs, each a whole line of the file, in the
//     file's order, text of the locale, no longer than kLongestId;
//   - an ID admitted is last in the session's history, which is always the
//     last kKept of what was loaded and what was admitted;
//   - the next session loads the same: the last kKept of the first one's
//     load and of the IDs it admitted, whatever the file held and however
//     often it was trimmed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzInput.h"
#include "HistoryFile.h"
#include "Io.h"
#include "UniqueFd.h"

namespace {

constexpr size_t kMostAdded = 2 * HistoryFile::kMostLines + 100;

// A directory of the run's own on tmpfs (or /tmp where there is none),
// made once; the file in it is made again for each input.
const std::string& historyPath() {
  static const std::string path = [] {
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    pattern += "/mock-market-fuzz-history.XXXXXX";
    fuzz::check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern + "/history";
  }();
  return path;
}

bool isText(std::string_view bytes) {
  mbstate_t shift{};
  for (size_t at = 0; at < bytes.size();) {
    size_t used = mbrtowc(nullptr, bytes.data() + at, bytes.size() - at, &shift);
    if (used == 0 || used > bytes.size() - at)
      return false;
    at += used;
  }
  return true;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The last kKept of `a` and then `b`.
std::deque<std::string> lastKept(const std::deque<std::string>& a,
                                 const std::deque<std::string>& b) {
  std::deque<std::string> all = a;
  all.insert(all.end(), b.begin(), b.end());
  while (all.size() > HistoryFile::kKept)
    all.pop_front();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setlocale(LC_CTYPE, "C.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string& path = historyPath();
  unlink(path.c_str());
  std::string initial(input.take(input.upTo(4000)));
  if ((input.byte() & 1) != 0) {
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    fuzz::check(file.get() != -1 && writeAll(file.get(), initial.data(), initial.size()) == 0,
                "the first file");
  } else {
    initial.clear();
  }

  std::deque<std::string> loaded, admitted, kept;
  {
    HistoryFile file(HistoryFile::Place{.path = path});
    file.load();
    loaded = file.ids();
    fuzz::check(loaded.size() <= HistoryFile::kKept, "a load gives kKept IDs at most");
    std::vector<std::string_view> lines = linesOf(initial);
    size_t line = 0;
    for (const std::string& id : loaded) {
      fuzz::check(id.size() <= HistoryFile::kLongestId && isText(id),
                  "a loaded ID is text, and not too long");
      while (line < lines.size() && lines[line] != id)
        ++line;
      fuzz::check(line < lines.size(), "a loaded ID is a line of the file, in its order");
      ++line;
    }
    size_t added = 0;
    while (!input.empty() && added < kMostAdded) {
      uint8_t kind = input.byte();
      std::vector<std::string> ids;
      if (kind % 4 == 0) {
        // A run of numbered IDs, up to a trim's worth and more.
        size_t count = input.upTo(HistoryFile::kMostLines);
        for (size_t i = 0; i < count; ++i)
          ids.push_back("N" + std::to_string(added + i));
      } else {
        ids.emplace_back(input.take(input.upTo(60)));
      }
      for (const std::string& id : ids) {
        if (++added > kMostAdded)
          break;
        if (!file.add(id))
          continue;
        fuzz::check(!id.empty() && id.find('\n') == std::string::npos &&
                        id.size() <= HistoryFile::kLongestId && isText(id),
                    "an admitted ID is one line of text");
        admitted.push_back(id);
        fuzz::check(file.ids().back() == id, "an admitted ID is last in the history");
      }
    }
    kept = lastKept(loaded, admitted);
    fuzz::check(file.ids() == kept, "the history is the last kKept loaded and admitted");
    file.finish();
  }
  HistoryFile next(HistoryFile::Place{.path = path});
  next.load();
  fuzz::check(next.ids() == kept, "the next session loads the last kKept loaded and admitted");
  return 0;
}
