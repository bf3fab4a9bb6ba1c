// Replacing a file whole: a new file written beside it, flushed to the
// disk, and renamed over it, all through the descriptor of its directory.
#ifndef MOCK_MARKET_REPLACEMENT_FILE_H_
#define MOCK_MARKET_REPLACEMENT_FILE_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

// What replaceFile() did: nothing failed, or the step that failed and why.
struct Replacement {
  enum class Failed {
    kNothing,
    kMaking,   // the new file could not be made in the target's directory
    kOwner,    // it could not be given the old file's owner and group
    kWriting,  // writing, flushing, naming or renaming it
  };
  Failed failed = Failed::kNothing;
  int error = 0;  // the error number of the step that failed
};

// Replaces the file `name` in the directory `directory` (a descriptor,
// O_PATH will do: every step is made relative to it, so no link on the
// way to it is looked up again) with one that holds `text`, has the owner
// and group of `old` (the file being replaced, as fstat(2) found it: a
// session run as root keeps a user's file the user's) and `mode` whatever
// the umask. A crash leaves the old file or the new one, never part of one.
//
// The new file is made in the directory and locked (flock(2)) for as long
// as it lives here. Where the file system can, it is made without a name
// (O_TMPFILE) and named only once it is complete, just before the rename
// (through /proc/self/fd, or by its descriptor where there is no /proc);
// otherwise, or where it cannot be named so, under a name of its own
// (O_CREAT | O_EXCL): two replacements never share one, and no link
// planted there is followed. A replacement killed between naming its file
// and the rename leaves it, for the next to remove. Either name is
// `name`, ".mock-market-trim-" and letters or digits, which
// removeLeftovers() looks for. On a failure the new file is removed, and
// the old one stays as it was.
Replacement replaceFile(int directory, const std::string& name, std::string_view text,
                        const struct stat& old, mode_t mode);

// Removes what replacements of `name` in `directory` that were killed on
// their way left there: regular files under the names that a replacement
// gives its new file, owned by the session's user or by `owner` (whom a
// replacement gives them), whose lock nobody holds. Anything else so named
// (a link, a FIFO, another user's file) is neither opened nor removed.
// What cannot be looked at stays: this only tidies up.
void removeLeftovers(int directory, const std::string& name, uid_t owner);

#endif  // MOCK_MARKET_REPLACEMENT_FILE_H_
