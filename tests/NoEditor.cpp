// Built as a libedit.so.2 that holds none of the editor's functions: the
// terminal tests put it where the client's loader looks first, and the
// client must refuse it and read lines plainly.
int noEditorHere() {
  return 0;
}
