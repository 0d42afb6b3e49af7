// The run directory and the files in it, checked before they are trusted.

#include "broker/runtime/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "broker/runtime/log.h"

namespace broker {

namespace {

// Checks ownership, type and permissions of the broker's directory and files, and reads or writes
// them through descriptors opened with restrictive flags. Functions returning a string report
// failure as text and success as an empty string; the others use a bool or a descriptor. errno
// carries the reason from a failed call to errorText, so nothing that may change it belongs
// between the two.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string errorText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

// A directory that is absent with create false is not an error: the result is empty and *missing
// is true, so callers must look at both. missing may be null.
std::string checkRunDirectory(const std::string& path, bool create, bool* missing) {
    if (missing)
        *missing = false;
    // Without the trailing slash lstat looks at the name itself, not at what a link names.
    const std::string dir = withoutTrailingSlashes(path);
    // EEXIST is let through because the checks below judge an existing directory just like a new
    // one.
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return errorText("cannot create the run directory", dir);
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && !create) {
            if (missing)
                *missing = true;
            return {};
        }
        return errorText("cannot examine the run directory", dir);
    }
    const std::string what = "the run directory " + dir;
    if (S_ISLNK(st.st_mode))
        return what + " is a symbolic link; it must be a real directory";
    if (!S_ISDIR(st.st_mode))
        return what + " is not a directory";
    if (st.st_uid != geteuid())
        return format("%s belongs to uid %u, not to this user (uid %u)", what.c_str(),
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(geteuid()));
    // Any bit for group or others is enough to refuse: 0750 & 077 is 050, while 0700 gives 0.
    if ((st.st_mode & 077) != 0)
        return format(
            "%s grants access to group or others (mode %04o); it must be private to "
            "its owner (mode 0700)",
            what.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return {};
}

// The text goes to a temporary file beside the target and is renamed over it, so a reader sees the
// old or the new contents, never a part. Two writers of the same path would share the temporary
// name.
std::string writeFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    unlink(tmp.c_str());  // left by a process killed while writing
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errorText("cannot create", tmp);
    bool written = writeAll(fd, text);
    // close and unlink may overwrite errno, so the write's own error is kept for the message. A
    // close error counts only if the writing had succeeded.
    int savedErrno = errno;
    if (close(fd) != 0 && written) {
        written = false;
        savedErrno = errno;
    }
    if (!written) {
        unlink(tmp.c_str());
        errno = savedErrno;
        return errorText("cannot write", tmp);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errorText("cannot replace", path);
        unlink(tmp.c_str());
        return why;
    }
    return {};
}

bool readPrivateFile(const std::string& path, std::string* text) {
    text->clear();
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the fstat check
    // then turns it away.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    char buffer[4096];
    ssize_t n;
    constexpr std::size_t kLimit = 1 << 20;  // a status file is a few lines
    // The limit is tested before each read, so the text can exceed 1 MiB by less than one buffer.
    while (text->size() < kLimit && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text->append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

// Compares device and inode rather than names, so another path to the same file also matches.
// False also covers every case that cannot be examined, such as a process that has ended or
// belongs to another user.
bool processHasFileOpen(pid_t pid, const std::string& path) {
    if (pid <= 0)
        return false;
    struct stat target;
    if (stat(path.c_str(), &target) != 0)
        return false;
    const std::string base = "/proc/" + std::to_string(pid);
    struct stat process;
    if (stat(base.c_str(), &process) != 0 || process.st_uid != geteuid())
        return false;
    std::unique_ptr<DIR, DirCloser> fds(opendir((base + "/fd").c_str()));
    if (!fds)
        return false;
    while (const dirent* entry = readdir(fds.get())) {
        struct stat open;
        // stat follows the entry in /proc to the open file itself; names starting with a dot are
        // the directory's own entries.
        if (entry->d_name[0] != '.' && stat((base + "/fd/" + entry->d_name).c_str(), &open) == 0 &&
            open.st_dev == target.st_dev && open.st_ino == target.st_ino)
            return true;
    }
    return false;
}

// The broker log carries the text of every error, message contents among them, and often sits
// in a shared directory: it is never opened through a link planted at its name, never another
// user's file or a FIFO, and is created readable by its owner only. A device (/dev/null) is
// accepted. The descriptor, or -1 with the reason in *why.
int openPrivateLogFile(const std::string& name, std::string* why) {
    // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of hanging. The
    // flag is cleared before the descriptor is returned, since later writes could otherwise fail
    // with EAGAIN.
    int fd = open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0600);
    if (fd < 0) {
        *why = errno == ELOOP   ? "it is a symbolic link"
               : errno == ENXIO ? "it is not a regular file"
                                : std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        *why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        *why = "it is not a regular file";
    else if (S_ISREG(st.st_mode) && st.st_uid != geteuid())
        *why = "it belongs to another user";
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        *why = std::strerror(errno);
    else
        return fd;
    close(fd);
    return -1;
}

}  // namespace broker
