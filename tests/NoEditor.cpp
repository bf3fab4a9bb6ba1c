// Built twice as a libedit.so.2 that is no editor, for the terminal tests
// to put where the client's loader looks first; the client must refuse
// either when it loads it, say why in one line, and read lines plainly:
//   - without ONE_FUNCTION_SHORT, a library that holds none of the
//     editor's functions;
//   - with it, one that holds every function the client uses but el_beep,
//     which the client calls only for the bell, each of them ending the
//     process if it is ever called: a client that bound the functions only
//     as it came to use them would take the library and crash.
#include <cstdlib>

#ifndef ONE_FUNCTION_SHORT
int noEditorHere() {
  return 0;
}
#else
#define NOT_AN_EDITOR(name) \
  extern "C" void name() {  \
    abort();                \
  }
NOT_AN_EDITOR(el_init_fd)
NOT_AN_EDITOR(el_end)
NOT_AN_EDITOR(el_gets)
NOT_AN_EDITOR(el_set)
NOT_AN_EDITOR(el_wset)
NOT_AN_EDITOR(el_get)
NOT_AN_EDITOR(el_line)
NOT_AN_EDITOR(el_wline)
NOT_AN_EDITOR(el_insertstr)
NOT_AN_EDITOR(el_deletestr)
NOT_AN_EDITOR(el_cursor)
NOT_AN_EDITOR(el_resize)
NOT_AN_EDITOR(history_init)
NOT_AN_EDITOR(history_end)
NOT_AN_EDITOR(history)
#endif
