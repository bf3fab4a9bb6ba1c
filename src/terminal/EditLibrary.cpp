#include "EditLibrary.h"

#include <cstring>

#include <dlfcn.h>

EditLibrary::EditLibrary() {
  // RTLD_NOW: a library that lacks a function it needs itself fails here,
  // where it can be said, instead of in the middle of a line.
  // RTLD_LOCAL: its names do not join the program's.
  // RTLD_NODELETE: dlclose lets go of the library but leaves it mapped.
  // The terminal library that libedit loads (libtinfo) keeps the
  // terminal's description for the life of the process and has no call to
  // free it; unmapped, it would leave that memory behind with nothing
  // pointing at it, a leak.
  handle_ = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    problem_ = reason != nullptr ? reason : "cannot load " + std::string(kSoname);
    return;
  }
  if (!resolveAll()) {
    // A half-resolved library is not used: none of it is set.
    static_cast<EditFunctions&>(*this) = EditFunctions{};
    dlclose(handle_);  // nothing of it is in use yet
    handle_ = nullptr;
  }
}

EditLibrary::~EditLibrary() {
  // Whoever used the library has let go of it by now: the reader that owns
  // this ended its editor and its history first.
  if (handle_ != nullptr)
    dlclose(handle_);
}

void* EditLibrary::clientDataOf(EditLine* editor) {
  // RTLD_NOLOAD: the library in use, never a second load of it.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    return nullptr;
  void* data = nullptr;
  if (void* address = dlsym(handle, "el_get"); address != nullptr) {
    decltype(&::el_get) get = nullptr;
    memcpy(&get, &address, sizeof address);
    if (get(editor, EL_CLIENTDATA, &data) == -1)
      data = nullptr;
  }
  dlclose(handle);  // the reference taken just now; the owner's stays
  return data;
}

bool EditLibrary::resolveAll() {
  return resolve("el_init_fd", &el_init_fd) && resolve("el_end", &el_end) &&
         resolve("el_gets", &el_gets) && resolve("el_set", &el_set) &&
         resolve("el_wset", &el_wset) && resolve("el_get", &el_get) &&
         resolve("el_line", &el_line) && resolve("el_wline", &el_wline) &&
         resolve("el_insertstr", &el_insertstr) && resolve("el_deletestr", &el_deletestr) &&
         resolve("el_cursor", &el_cursor) && resolve("el_resize", &el_resize) &&
         resolve("el_beep", &el_beep) && resolve("history_init", &history_init) &&
         resolve("history_end", &history_end) && resolve("history", &history);
}

template <typename Function>
bool EditLibrary::resolve(const char* name, Function* function) {
  dlerror();  // a message left from before would be taken for this one's
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* reason = dlerror();
    problem_ = reason != nullptr ? reason : std::string(kSoname) + " has no " + name;
    return false;
  }
  // POSIX guarantees that a function's address survives the trip through
  // void*; copying the bits says so without a cast the language frowns on.
  static_assert(sizeof address == sizeof *function);
  memcpy(function, &address, sizeof address);
  return true;
}
