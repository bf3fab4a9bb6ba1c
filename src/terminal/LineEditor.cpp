#include "LineEditor.h"

#include <new>
#include <utility>

#include "CharacterDecoder.h"

LineEditor::LineEditor(const std::deque<std::string>& history) : history_(history) {
  begin();
}

void LineEditor::begin() {
  // What the last line held is given back, not only emptied: a paste of
  // megabytes is no reason to keep megabytes for the rest of the session.
  std::string().swap(line_);
  std::string().swap(typed_);
  std::string().swap(lineBefore_);
  std::string().swap(typedBefore_);
  std::string().swap(pattern_);
  cursor_ = 0;
  quoting_ = false;
  searching_ = false;
  failed_ = false;
  place_ = history_.size();
}

std::string LineEditor::take() {
  std::string taken = std::move(line_);
  begin();
  return taken;
}

std::string LineEditor::promptFor(std::string_view prompt) const {
  if (!searching_)
    return std::string(prompt);
  return std::string(failed_ ? "(failed reverse-i-search)'" : "(reverse-i-search)'") + pattern_ +
         "': ";
}

LineEditor::Result LineEditor::press(const Key& key) {
  killing_ = killedNow_;  // the key before was a kill
  killedNow_ = false;
  if (quoting_) {
    quoting_ = false;
    Result result;
    // A paste's marker is the terminal's, never a key to quote. The
    // quoting ends at it: a Ctrl-V that a paste ends with reaches no key
    // typed after the paste.
    if (key.what == EditKey::kPasteMarker)
      return result;
    // The key as it was typed, a sequence whole. What is no text a line
    // may hold is not put in: Ctrl-@, Alt with it (a NUL), and a sequence
    // that a byte cut off inside a character (ESC and half a character).
    result.bell =
        !CharacterDecoder::isLineText(key.typed) || key.typed.empty() || !insert(key.typed);
    return result;
  }
  if (searching_)
    return search(key);
  return edit(key);
}

LineEditor::Result LineEditor::edit(const Key& key) {
  Result result;
  auto bellUnless = [&](bool done) { result.bell = !done; };
  switch (key.what) {
    case EditKey::kNone:
    case EditKey::kPasteMarker:
      break;
    case EditKey::kCharacter:
      bellUnless(insert(key.typed));
      break;
    case EditKey::kEnter:
      result.done = true;
      break;
    case EditKey::kBackspace:
      bellUnless(cursor_ > 0);
      if (cursor_ > 0)
        erase(steps_.previousShown(line_, cursor_), cursor_);
      break;
    case EditKey::kDelete:
      bellUnless(cursor_ < line_.size());
      if (cursor_ < line_.size())
        erase(cursor_, steps_.nextShown(line_, cursor_));
      break;
    case EditKey::kDeleteOrEnd:
      // The end of input on an empty line, as at a terminal in its usual
      // mode; at the end of a line, nothing.
      if (line_.empty())
        result.ended = true;
      else if (cursor_ < line_.size())
        erase(cursor_, steps_.nextShown(line_, cursor_));
      break;
    case EditKey::kLeft:
      bellUnless(cursor_ > 0);
      cursor_ = steps_.previousShown(line_, cursor_);
      break;
    case EditKey::kRight:
      bellUnless(cursor_ < line_.size());
      cursor_ = steps_.nextShown(line_, cursor_);
      break;
    case EditKey::kHome:
      cursor_ = 0;
      break;
    case EditKey::kEnd:
      cursor_ = line_.size();
      break;
    case EditKey::kWordLeft:
      bellUnless(cursor_ > 0);
      cursor_ = steps_.previousWordStart(line_, cursor_);
      break;
    case EditKey::kWordRight:
      bellUnless(cursor_ < line_.size());
      cursor_ = steps_.nextWordEnd(line_, cursor_);
      break;
    case EditKey::kDeleteWordBefore:
      kill(steps_.previousWordStart(line_, cursor_), cursor_);
      break;
    case EditKey::kDeleteWordAfter:
      kill(cursor_, steps_.nextWordEnd(line_, cursor_));
      break;
    case EditKey::kKillToStart:
      kill(0, cursor_);
      break;
    case EditKey::kKillToEnd:
      kill(cursor_, line_.size());
      break;
    case EditKey::kYank:
      bellUnless(!killed_.empty() && insert(killed_));
      break;
    case EditKey::kUp: {
      size_t to = place_;
      while (to > 0 && !usable(to - 1))
        --to;
      bellUnless(to > 0 && recall(to - 1));
      break;
    }
    case EditKey::kDown: {
      size_t to = place_;
      if (to >= history_.size()) {
        result.bell = true;
        break;
      }
      ++to;
      while (to < history_.size() && !usable(to))
        ++to;
      bellUnless(recall(to));
      break;
    }
    case EditKey::kSearch:
      searching_ = true;
      failed_ = false;
      pattern_.clear();
      lineBefore_ = line_;
      cursorBefore_ = cursor_;
      placeBefore_ = place_;
      typedBefore_ = typed_;
      matchEntry_ = place_;
      matchOffset_ = cursor_;
      break;
    case EditKey::kCancel:
      result.bell = true;  // no search to cancel
      break;
    case EditKey::kComplete: {
      std::string_view rest = completionOf(std::string_view(line_).substr(0, cursor_), history_);
      bellUnless(!rest.empty() && insert(rest));
      break;
    }
    case EditKey::kQuote:
      quoting_ = true;
      break;
    case EditKey::kClearScreen:
      result.clearScreen = true;
      break;
  }
  return result;
}

// A key during a search: characters, Backspace, Ctrl-W and Ctrl-R work on
// the pattern, Ctrl-G puts back what was there before it, and any other
// key takes the match as the line and then does what it does there, as in
// bash (Enter sends it).
LineEditor::Result LineEditor::search(const Key& key) {
  Result result;
  switch (key.what) {
    case EditKey::kCharacter:
      pattern_ += key.typed;  // as long as an ID may be, at most the line's
      result.bell = !findGrown();
      return result;
    case EditKey::kBackspace:
      if (pattern_.empty()) {
        result.bell = true;
        return result;
      }
      pattern_.erase(steps_.previous(pattern_, pattern_.size()));
      // Searched afresh from where the search began, with what is left.
      line_ = lineBefore_;
      cursor_ = cursorBefore_;
      matchEntry_ = placeBefore_;
      matchOffset_ = cursorBefore_;
      failed_ = false;
      if (!pattern_.empty())
        result.bell = !find(placeBefore_, cursorBefore_, false);
      return result;
    case EditKey::kDeleteWordBefore: {
      // As in emacs: the rest of the word at the cursor joins the pattern,
      // from after what the pattern matched there.
      size_t from = cursor_;
      if (std::string_view(line_).substr(cursor_).starts_with(pattern_))
        from += pattern_.size();
      size_t end = steps_.nextWordEnd(line_, from);
      if (end == from) {
        result.bell = true;
        return result;
      }
      pattern_ += line_.substr(from, end - from);
      result.bell = !findGrown();
      return result;
    }
    case EditKey::kSearch:
      // Once nothing is found, nothing is further back either: a held
      // Ctrl-R does not walk the whole history again for each key.
      result.bell = pattern_.empty() || failed_ || !find(matchEntry_, matchOffset_, true);
      return result;
    case EditKey::kCancel:
      searching_ = false;
      failed_ = false;
      line_ = std::move(lineBefore_);
      cursor_ = cursorBefore_;
      place_ = placeBefore_;
      typed_ = std::move(typedBefore_);
      return result;
    default:
      endSearch();
      return edit(key);
  }
}

// Looks for the pattern back from `fromOffset` in entry `fromEntry` (one
// character further back when `further`), then in the entries before it;
// the first match becomes the line. False when there is none, and the line
// stays the last match.
bool LineEditor::find(size_t fromEntry, size_t fromOffset, bool further) {
  constexpr size_t kNowhere = std::string_view::npos;
  size_t index = fromEntry;
  size_t limit = fromOffset;  // where a match may start at the most
  if (further && limit == 0) {
    if (index == 0) {
      failed_ = true;
      failedHere_ = false;
      return false;
    }
    --index;
    limit = kNowhere;
  } else if (further) {
    --limit;
  }
  for (;;) {
    if (usable(index)) {
      std::string_view text = this->entry(index);
      // Moving further, the same ID again is no new match.
      bool same = further && index != matchEntry_ && text == line_;
      for (size_t at = same ? kNowhere : text.rfind(pattern_, limit); at != kNowhere;
           at = at == 0 ? kNowhere : text.rfind(pattern_, at - 1)) {
        if (!steps_.startsAt(text, at))
          continue;  // inside a character of an encoding that is no UTF-8
        matchEntry_ = index;
        matchOffset_ = at;
        line_ = std::string(text);
        cursor_ = at;
        failed_ = false;
        failedHere_ = false;
        return true;
      }
    }
    if (index == 0)
      break;
    --index;
    limit = kNowhere;
  }
  failed_ = true;
  failedHere_ = !further;
  return false;
}

// The pattern has grown: it is looked for from the match on, unless the
// pattern before it was found nowhere from there, which a longer one cannot
// be either (a paste while the search fails costs nothing per character).
bool LineEditor::findGrown() {
  if (failed_ && failedHere_)
    return false;
  return find(matchEntry_, matchOffset_, false);
}

void LineEditor::endSearch() {
  searching_ = false;
  if (placeBefore_ == history_.size())
    typed_ = std::move(lineBefore_);  // Down comes back to the line typed
  else
    typed_ = std::move(typedBefore_);
  place_ = failed_ && matchEntry_ == placeBefore_ ? placeBefore_ : matchEntry_;
  failed_ = false;
}

// The entry `index` of what a search or a walk goes through: the history's
// IDs, where the line as it stood when the search began stands in for the
// entry it was recalled from, and the line being typed after the newest.
std::string_view LineEditor::entry(size_t index) const {
  if (searching_ && index == placeBefore_)
    return lineBefore_;
  if (index >= history_.size())
    return typed_;
  return history_[index];
}

// The history's IDs that a line may hold: one that is no text of the
// encoding (from a file another session wrote in another) is stepped over.
bool LineEditor::usable(size_t entry) const {
  return entry >= history_.size() || (searching_ && entry == placeBefore_) ||
         CharacterDecoder::isLineText(history_[entry]);
}

// Makes the line the history's `entry` (history_.size(): the line typed),
// with the cursor at its end.
bool LineEditor::recall(size_t entry) {
  if (entry > history_.size())
    return false;
  if (place_ == history_.size())
    typed_ = line_;  // kept whole while the history is walked
  place_ = entry;
  line_ = entry == history_.size() ? typed_ : history_[entry];
  cursor_ = line_.size();
  return true;
}

// Puts `text` in at the cursor. Where there is no memory for it, it is
// not put in, and the bell says so: nothing typed may end the session.
bool LineEditor::insert(std::string_view text) {
  try {
    line_.insert(cursor_, text);
  } catch (const std::bad_alloc&) {
    return false;  // the line stays as it was
  }
  cursor_ += text.size();
  return true;
}

void LineEditor::erase(size_t from, size_t to) {
  line_.erase(from, to - from);
  cursor_ = from;
}

// Kills in a row add up, as in bash: what a kill back takes goes before
// what the kills before it took, what a kill forward takes after it, and
// Ctrl-Y puts back the whole.
void LineEditor::kill(size_t from, size_t to) {
  if (from >= to)
    return;
  std::string_view taken = std::string_view(line_).substr(from, to - from);
  if (!killing_)
    killed_.assign(taken);
  else if (to == cursor_)
    killed_.insert(0, taken);
  else
    killed_.append(taken);
  killedNow_ = true;
  erase(from, to);
}
