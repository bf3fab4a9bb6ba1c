#include "HistoryFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "CharacterDecoder.h"
#include "HistoryTail.h"
#include "Io.h"
#include "LineSource.h"

namespace {

constexpr TailLimits kLimits{.longestId = HistoryFile::kLongestId,
                             .readLimit = HistoryFile::kReadLimit};

// Looks at the file `fd` (*info) and its last byte (*last, left as it is
// for an empty file). A file cut meanwhile by a writer that does not lock
// it is looked at again. Returns 0 or an error number.
int lastByte(int fd, struct stat* info, char* last) {
  int error = 0;
  for (int tries = 0; tries < 4; ++tries) {
    if (fstat(fd, info) == -1)
      return errno;
    if (info->st_size == 0)
      return 0;
    error = readAt(fd, last, 1, info->st_size - 1);
    if (error != ENODATA)
      return error;
  }
  return error;
}

}  // namespace

HistoryFile::Place HistoryFile::fromEnvironment() {
  Place place;
  if (const char* named = getenv("MOCK_MARKET_HISTFILE")) {
    place.path = named;  // set and empty: no file, by the user's choice
    return place;
  }
  std::string base;
  if (const char* state = getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    base = state;
  } else if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::string(home) + "/.local/state";
  } else {
    place.problem = "neither XDG_STATE_HOME nor HOME is set";
    return place;
  }
  place.path = base + "/mock-market/history";
  place.createDirectory = true;
  return place;
}

HistoryFile::HistoryFile(Place place)
    : place_(std::move(place)),
      file_(place_.path, place_.createDirectory,
            [this](const std::string& what, std::string_view reason) { stopUsing(what, reason); }) {
  if (!place_.problem.empty()) {
    off_ = true;
    report("no history file: " + place_.problem);
  }
  if (place_.path.empty())
    off_ = true;
}

HistoryFile::~HistoryFile() {
  finish();
}

void HistoryFile::load() {
  if (off_)
    return;
  HistoryPath::Locked locked = file_.lock(false, place_.lockWait);
  if (locked == HistoryPath::Locked::kNo)
    return;
  // Held elsewhere throughout the wait, the file is read all the same:
  // whoever holds the lock may append meanwhile, which can cost at most
  // the ID being appended, and a trim only renames a new file over the
  // path, so the file read stays whole. Its trim is left to an append.
  Tail tail;
  // One more than is kept: a file that holds more is trimmed.
  int error = readTail(file_.fd(), kKept + 1, /*keepIds=*/true, kLimits, &tail);
  if (error != 0) {
    stopUsing(place_.path, error);
    return;
  }
  size_t skipped = tail.ids.size() > kKept ? tail.ids.size() - kKept : 0;
  for (size_t i = skipped; i < tail.ids.size(); ++i)
    admit(tail.ids[i]);
  if (locked == HistoryPath::Locked::kBusy)
    return;
  // A file opened for reading only is somebody's choice to keep it as it is.
  if (file_.writable() && (!tail.whole || tail.lines > kKept || tail.longLines > 0))
    trim();
  file_.unlock();
}

bool HistoryFile::add(std::string_view id) {
  if (!admit(id))
    return false;
  if (off_)
    return true;
  waiting_.emplace_back(id);
  // More than the file keeps after a trim need not wait; those dropped are
  // counted, for the end.
  if (waiting_.size() > kKept) {
    waiting_.pop_front();
    ++dropped_;
  }
  // Once IDs wait, the lock is only looked at: a session whose lock is held
  // for long waits once, not at every line.
  appendWaiting(waiting_.size() == 1 ? place_.lockWait : std::chrono::milliseconds(0));
  if (!waiting_.empty())
    nextTry_ = std::chrono::steady_clock::now() + kRetryEvery;
  return true;
}

int HistoryFile::retryWaiting() {
  if (waiting_.empty())
    return -1;
  auto now = std::chrono::steady_clock::now();
  if (now >= nextTry_) {
    appendWaiting(std::chrono::milliseconds(0));
    if (waiting_.empty())
      return -1;
    nextTry_ = now + kRetryEvery;
  }
  // Rounded up: a wait that ends a little early would only come back here
  // to wait again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(nextTry_ - now);
  return static_cast<int>(left.count());
}

// Takes `id` into the history in memory, by the rules that add() tells.
bool HistoryFile::admit(std::string_view id) {
  if (id.empty() || id == kStopWord || id.size() > kLongestId ||
      id.find('\n') != std::string_view::npos || !CharacterDecoder::isLineText(id) ||
      (!recent_.empty() && recent_.back() == id))
    return false;
  recent_.emplace_back(id);
  if (recent_.size() > kKept)
    recent_.pop_front();
  return true;
}

void HistoryFile::finish() {
  if (off_)
    return;
  if (!waiting_.empty())
    appendWaiting(place_.lockWait);
  if (off_)
    return;  // why was told
  size_t count = waiting_.size() + dropped_;
  if (count == 0)
    return;
  bool stillLocked = !waiting_.empty();
  waiting_.clear();
  dropped_ = 0;
  tell("history file " + place_.path +
       (stillLocked ? ": still locked by another process; "
                    : ": locked by another process meanwhile; ") +
       std::to_string(count) + (count == 1 ? " ID" : " IDs") + " not saved");
}

// Appends the IDs that wait, once the lock is had within `wait`; when it is
// not, they wait on.
void HistoryFile::appendWaiting(std::chrono::milliseconds wait) {
  if (!file_.writable())
    file_.close();  // opened to be read: open it to be written, which tells why not
  HistoryPath::Locked locked = file_.lock(true, wait);
  if (locked != HistoryPath::Locked::kYes) {
    if (locked == HistoryPath::Locked::kNo)
      waiting_.clear();  // no file to append to: why was told
    return;
  }
  // A last line without its line end (a crash, a writer of its own) gets
  // one first, so that two IDs never run together into one.
  struct stat info {};
  char last = '\n';
  if (int error = lastByte(file_.fd(), &info, &last); error != 0) {
    stopUsing(place_.path, error);
    return;
  }
  std::string text;
  if (last != '\n')
    text += '\n';
  for (const std::string& id : waiting_) {
    text += id;
    text += '\n';
  }
  if (int error = writeAll(file_.fd(), text.data(), text.size()); error != 0) {
    // A write that took part of the text (a full disk) would leave a piece
    // of an ID, which later sessions would offer: the file is cut back to
    // what it was. Should that fail too, the next append ends the piece's
    // line; the failure told is the write's either way.
    bool cutBack = ftruncate(file_.fd(), info.st_size) == 0;
    static_cast<void>(cutBack);
    stopUsing(place_.path, error);
    return;
  }
  waiting_.clear();
  if (appendOnly_) {
    file_.unlock();
    return;
  }
  // The lines the file holds now, whoever appended them.
  Tail tail;
  int error = readTail(file_.fd(), kMostLines, /*keepIds=*/false, kLimits, &tail);
  if (error != 0) {
    stopUsing(place_.path, error);
    return;
  }
  if (!tail.whole || tail.lines >= kMostLines || tail.longLines > 0)
    trim();
  file_.unlock();
}

// Replaces the file, locked by this session, with its last kKept IDs: read
// again (other sessions may have appended since this one looked), and put
// in its place by HistoryPath::replace(), with the old one's owner and
// group and mode 0600. Where that cannot be done (the owner cannot be kept,
// the directory cannot be written), the file is not replaced, that is
// said, and the session only appends from then on.
void HistoryFile::trim() {
  if (!file_.stillNamed())
    return;  // renamed or removed meanwhile (or told): the next append looks again
  Tail tail;
  if (int error = readTail(file_.fd(), kKept, /*keepIds=*/true, kLimits, &tail); error != 0) {
    stopUsing(place_.path, error);
    return;
  }

  std::string text;
  for (const std::string& id : tail.ids) {
    text += id;
    text += '\n';
  }
  Replacement done = file_.replace(text);
  // Where no trim can be made, the file is still appended to: said once.
  std::string why;
  switch (done.failed) {
    case Replacement::Failed::kNothing:
      break;
    case Replacement::Failed::kMaking:
      why = "cannot be trimmed in " + file_.directory() + " (" + strerror(done.error) + ")";
      break;
    case Replacement::Failed::kOwner:
      why = std::string("cannot keep its owner (") + strerror(done.error) + ")";
      break;
    case Replacement::Failed::kWriting:
      why = std::string("cannot be trimmed (") + strerror(done.error) + ")";
      break;
  }
  if (!why.empty()) {
    appendOnly_ = true;
    tell("history file " + place_.path + ": " + why + "; appended to, not trimmed");
  }
}

void HistoryFile::stopUsing(const std::string& what, int error) {
  stopUsing(what, std::string_view(strerror(error)));
}

// Tells that the file cannot be used, once, and stops using it; an empty
// `reason` stops silently (the null device: no history file, by choice).
void HistoryFile::stopUsing(const std::string& what, std::string_view reason) {
  if (off_)
    return;
  off_ = true;
  file_.close();
  if (reason.empty())
    return;
  std::string message = "history file " + what + ": ";
  message += reason;
  tell(message);
}

void HistoryFile::tell(const std::string& message) {
  if (beforeTelling_)
    beforeTelling_();
  report(message);
}
