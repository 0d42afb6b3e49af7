// The run directory: where a broker keeps its lock, pid and status files.
//
// Another local user may have created the directory's path first (under /tmp
// anyone can), planted links or files in it, or left a pid file that names a
// process of ours. So:
//   * the directory is created with mode 0700, and an existing one is used
//     only when it is a real directory (not a link), owned by this user, and
//     grants nothing to group or others;
//   * files in it are opened without following a link at their name, created
//     with mode 0600, and replaced by writing a temporary file and renaming it;
//   * a pid read from a pid file is believed only when that process belongs
//     to this user and holds the broker's lock file open.
//
// Thread safety: every function may be called from any thread.
#ifndef DOCKEL_BROKER_RUNTIME_RUNDIR_H
#define DOCKEL_BROKER_RUNTIME_RUNDIR_H

#include <sys/types.h>

#include <string>

namespace broker {

// Checks dir (creating it with mode 0700 first when create is set and it is
// missing). Returns an empty text when it may be trusted, else what is wrong,
// naming the path. *missing (may be null) is set when it does not exist and
// create is not set; the text is then empty too.
std::string checkRunDirectory(const std::string& dir, bool create, bool* missing = nullptr);

// Replaces path with text: a temporary file beside it (mode 0600, never
// through a link) renamed over it. Returns an empty text or the error.
std::string writeFileAtomically(const std::string& path, const std::string& text);

// Reads a regular file without following a link at its name. False when it
// is missing, a link or not a regular file.
bool readPrivateFile(const std::string& path, std::string* text);

// Opens the broker log at path for appending: never through a symbolic link, never another
// user's file or a FIFO, created with mode 0600; a character device (/dev/null) is accepted.
// The descriptor, or -1 with the reason in *why.
int openPrivateLogFile(const std::string& path, std::string* why);

// True when pid is a process of this user that has the file at path open.
bool processHasFileOpen(pid_t pid, const std::string& path);

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_RUNDIR_H
