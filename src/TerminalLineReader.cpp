#include "TerminalLineReader.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <histedit.h>

#include "OutputBuffer.h"

namespace {

constexpr int kHistorySize = static_cast<int>(HistoryFile::kKept);

// Keys bound on top of the editor's emacs map, so that they do what people
// expect from other line-editing shells whatever the terminal description
// says. Tab completes from the history instead of inserting itself.
struct Binding {
  const char* keys;
  const char* function;
};
constexpr Binding kBindings[] = {
    {"^A", "ed-move-to-beg"},
    {"^E", "ed-move-to-end"},
    {"^W", "ed-delete-prev-word"},
    {"^U", "vi-kill-line-prev"},
    {"^K", "ed-kill-line"},
    {"^R", "em-inc-search-prev"},
    {"^I", "mm-complete"},
    {"^D", "mm-delete-or-end"},
    {"\033[A", "ed-prev-history"},
    {"\033[B", "ed-next-history"},
    {"\033[C", "ed-next-char"},
    {"\033[D", "ed-prev-char"},
    {"\033OA", "ed-prev-history"},
    {"\033OB", "ed-next-history"},
    {"\033OC", "ed-next-char"},
    {"\033OD", "ed-prev-char"},
    {"\033[H", "ed-move-to-beg"},
    {"\033OH", "ed-move-to-beg"},
    {"\033[1~", "ed-move-to-beg"},
    {"\033[7~", "ed-move-to-beg"},
    {"\033[F", "ed-move-to-end"},
    {"\033OF", "ed-move-to-end"},
    {"\033[4~", "ed-move-to-end"},
    {"\033[8~", "ed-move-to-end"},
    {"\033[3~", "ed-delete-next-char"},
    {"\033[1;5C", "em-next-word"},
    {"\033[1;5D", "ed-prev-word"},
    // Keys that edit nothing here must not leave the tail of their
    // sequence in the line.
    {"\033[2~", "ed-ignore"},  // Insert
    {"\033[5~", "ed-ignore"},  // Page Up
    {"\033[6~", "ed-ignore"},  // Page Down
    {"\033[Z", "ed-ignore"},   // Shift-Tab
    {"\033OP", "ed-ignore"},   // F1 to F4
    {"\033OQ", "ed-ignore"},
    {"\033OR", "ed-ignore"},
    {"\033OS", "ed-ignore"},
    {"\033[15~", "ed-ignore"},  // F5 to F12
    {"\033[17~", "ed-ignore"},
    {"\033[18~", "ed-ignore"},
    {"\033[19~", "ed-ignore"},
    {"\033[20~", "ed-ignore"},
    {"\033[21~", "ed-ignore"},
    {"\033[23~", "ed-ignore"},
    {"\033[24~", "ed-ignore"},
};

}  // namespace

TerminalLineReader::TerminalLineReader(OutputBuffer& output)
    : output_(output), file_(HistoryFile::fromEnvironment()) {
  // IDs in UTF-8 (or any multibyte code the user's locale names) edit as
  // characters. Only the character type: messages, such as the resolver's,
  // stay in the C locale.
  if (setlocale(LC_CTYPE, "") == nullptr)
    setlocale(LC_CTYPE, "C");
  history_ = history_init();
  if (history_ == nullptr)
    return;
  editor_ = el_init("mock-market", stdin, stdout, stderr);
  if (editor_ != nullptr && !configure()) {
    el_end(editor_);
    editor_ = nullptr;
  }
  if (editor_ == nullptr)
    return;
  file_.load();
  HistEvent event;
  for (const std::string& id : file_.ids())
    if (history(history_, &event, H_ENTER, id.c_str()) == -1)
      break;
}

TerminalLineReader::~TerminalLineReader() {
  // el_end gives the terminal back in the mode the editor found it in.
  if (editor_ != nullptr)
    el_end(editor_);
  if (history_ != nullptr)
    history_end(history_);
}

bool TerminalLineReader::configure() {
  HistEvent event;
  if (history(history_, &event, H_SETSIZE, kHistorySize) == -1 ||
      history(history_, &event, H_SETUNIQUE, 1) == -1)
    return false;
  if (el_set(editor_, EL_CLIENTDATA, this) == -1 ||
      el_set(editor_, EL_PROMPT, &TerminalLineReader::promptOf) == -1 ||
      el_set(editor_, EL_EDITOR, "emacs") == -1 ||
      el_set(editor_, EL_HIST, history, history_) == -1 ||
      // The editor restores the terminal on the signals that stop or end
      // the process, and redraws the line when it is continued.
      el_set(editor_, EL_SIGNAL, 1) == -1 ||
      // The wide form keeps these names where they are; the narrow one
      // copies them and never frees the copies.
      el_wset(editor_, EL_ADDFN, L"mm-complete", L"Complete a stock ID from the history",
              &TerminalLineReader::complete) == -1 ||
      el_wset(editor_, EL_ADDFN, L"mm-delete-or-end",
              L"Delete the character under the cursor, or end the input on an empty line",
              &TerminalLineReader::deleteOrEnd) == -1)
    return false;
  for (const Binding& binding : kBindings)
    if (el_set(editor_, EL_BIND, binding.keys, binding.function, nullptr) == -1)
      return false;
  return true;
}

LineSource::Status TerminalLineReader::readLine(std::string_view prompt, std::string_view* line) {
  prompt_ = prompt;
  if (!output_.flush())  // what the session wrote comes before the prompt
    return Status::kEnd;
  int count = 0;
  const char* text = nullptr;
  for (;;) {
    text = el_gets(editor_, &count);
    if (text != nullptr)
      break;
    // A signal that neither ended nor stopped the process (Ctrl-Z where
    // no shell does job control) is no reason to end the session.
    if (count == -1 && errno == EINTR)
      continue;
    return count == 0 ? Status::kEnd : Status::kFailed;  // Ctrl-D, or an error
  }
  std::string_view typed(text, static_cast<size_t>(count));
  if (typed.ends_with('\n'))
    typed.remove_suffix(1);
  line_ = upToFirstNul(typed);
  HistEvent event;
  // The editor's history mirrors the one list of IDs.
  if (file_.add(line_))
    history(history_, &event, H_ENTER, line_.c_str());
  *line = line_;
  return Status::kLine;
}

char* TerminalLineReader::promptOf(editline* editor) {
  void* self = nullptr;
  if (el_get(editor, EL_CLIENTDATA, &self) == -1 || self == nullptr)
    return const_cast<char*>("");  // NOLINT: the editor's interface wants char*
  return static_cast<TerminalLineReader*>(self)->prompt_.data();
}

// Ctrl-D: the end of input on an empty line, as at a terminal in its usual
// mode, and nothing shown for it (the editor's own version echoes "^D");
// otherwise deletes the character under the cursor.
unsigned char TerminalLineReader::deleteOrEnd(editline* editor, int /*key*/) {
  const LineInfo* info = el_line(editor);
  if (info->buffer == info->lastchar)
    return CC_EOF;
  if (info->cursor == info->lastchar)
    return CC_NORM;
  if (el_cursor(editor, 1) == -1)
    return CC_ERROR;
  el_deletestr(editor, 1);
  return CC_REFRESH;
}

// Tab: completes the text before the cursor to the longest start that all
// the IDs in the history beginning with it share. Nothing to complete is
// no error: Tab then does nothing.
unsigned char TerminalLineReader::complete(editline* editor, int /*key*/) {
  void* data = nullptr;
  if (el_get(editor, EL_CLIENTDATA, &data) == -1 || data == nullptr)
    return CC_NORM;
  auto* self = static_cast<TerminalLineReader*>(data);
  const LineInfo* info = el_line(editor);
  std::string_view typed(info->buffer, static_cast<size_t>(info->cursor - info->buffer));
  std::string_view common;
  bool any = false;
  for (const std::string& id : self->file_.ids()) {
    std::string_view candidate(id);
    if (!candidate.starts_with(typed))
      continue;
    if (!any) {
      common = candidate;
      any = true;
      continue;
    }
    size_t same = typed.size();
    while (same < common.size() && same < candidate.size() && common[same] == candidate[same])
      ++same;
    common = common.substr(0, same);
  }
  if (!any || common.size() == typed.size())
    return CC_NORM;
  std::string rest(common.substr(typed.size()));
  if (el_insertstr(editor, rest.c_str()) == -1)
    return CC_ERROR;
  return CC_REFRESH;
}
