#include "TerminalLocale.h"

#include <clocale>
#include <cstring>

#include <langinfo.h>

Encoding useTerminalCharacterType() {
  const char* name = setlocale(LC_CTYPE, "");
  if (name == nullptr || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0) {
    // Without C.UTF-8 (a C library that lacks it), the C locale stays:
    // a setlocale that fails changes nothing.
    static_cast<void>(setlocale(LC_CTYPE, "C.UTF-8"));
  }
  return strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? Encoding::kUtf8 : Encoding::kOther;
}
