// The system's line editor, BSD libedit, loaded when a terminal needs it.
#ifndef MOCK_MARKET_EDIT_LIBRARY_H_
#define MOCK_MARKET_EDIT_LIBRARY_H_

#include <string>

#include <histedit.h>

// The library's functions that the client uses, under their own names.
// NOLINTBEGIN(readability-identifier-naming)
struct EditFunctions {
  decltype(&::el_init_fd) el_init_fd = nullptr;
  decltype(&::el_end) el_end = nullptr;
  decltype(&::el_gets) el_gets = nullptr;
  decltype(&::el_set) el_set = nullptr;
  decltype(&::el_wset) el_wset = nullptr;
  decltype(&::el_get) el_get = nullptr;
  decltype(&::el_line) el_line = nullptr;
  decltype(&::el_wline) el_wline = nullptr;
  decltype(&::el_insertstr) el_insertstr = nullptr;
  decltype(&::el_deletestr) el_deletestr = nullptr;
  decltype(&::el_cursor) el_cursor = nullptr;
  decltype(&::el_resize) el_resize = nullptr;
  decltype(&::el_beep) el_beep = nullptr;
  decltype(&::history_init) history_init = nullptr;
  decltype(&::history_end) history_end = nullptr;
  decltype(&::history) history = nullptr;
};
// NOLINTEND(readability-identifier-naming)

// libedit, loaded with dlopen(3) by its soname and unloaded when this goes.
// A session in a pipeline never makes one, so it never pays for loading the
// editor and the terminal libraries behind it; and the editor is the
// system's own copy, which its package keeps up to date.
//
// Each function the client uses is resolved by name and typed from the
// declaration in <histedit.h>, so a call through it is checked by the
// compiler as a direct call would be. Either every one of them resolved and
// loaded() is true, or none is set (all null) and problem() says why, in
// the loader's own words: the library is missing, or which function it
// lacks.
class EditLibrary : public EditFunctions {
 public:
  // The name the library is known by to the dynamic loader: major version
  // 2, the interface of <histedit.h>.
  static constexpr const char* kSoname = "libedit.so.2";

  EditLibrary();
  ~EditLibrary();
  EditLibrary(const EditLibrary&) = delete;
  EditLibrary& operator=(const EditLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  const std::string& problem() const { return problem_; }

  // What was set as EL_CLIENTDATA of `editor`, for a function that the
  // editor calls with nothing but itself (a key's function, the prompt,
  // the character reader); null when it cannot be had. The editor's
  // accessor is looked up afresh in the loaded library, which only finds
  // it: a callback has no other way to it short of a global.
  static void* clientDataOf(EditLine* editor);

 private:
  bool resolveAll();
  template <typename Function>
  bool resolve(const char* name, Function* function);

  void* handle_ = nullptr;
  std::string problem_;
};

#endif  // MOCK_MARKET_EDIT_LIBRARY_H_
