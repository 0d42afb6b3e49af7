// The execution groups' administration sockets: server and client.

#include "broker/runtime/admin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "broker/runtime/supervisor.h"

namespace broker {

namespace {

using Clock = std::chrono::steady_clock;

// How long either end waits for the other, and the longest request line.
constexpr auto kDeadline = std::chrono::seconds(10);
// Counts all bytes received, including those after the newline: readText refuses the request once
// its text grows past this length.
constexpr std::size_t kMaxRequest = 4096;

// Fills address for path, or returns false with the reason in *why. The path must leave room for
// its terminating zero, hence >= and the copy of size() + 1 bytes: with the 108-byte sun_path of
// Linux, 107 characters fit and 108 do not.
bool socketAddress(const std::string& path, sockaddr_un* address, std::string* why) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        *why = "socket path " + path + " is longer than a socket address can hold";
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Never negative, because poll takes a negative timeout as "wait for ever". A deadline already
// past gives 0, so poll still reports what is ready now but does not block.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until fd is ready for events or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        // The time left is worked out anew on each turn, so signals that interrupt poll cannot
        // stretch the wait. A hang-up or error on fd also counts as ready; the send or recv that
        // follows then reports it.
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

bool writeAll(int fd, const std::string& text, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < text.size()) {
        if (!waitFor(fd, POLLOUT, deadline))
            return false;
        // send may take only part of the text, so done moves on by what was accepted. MSG_NOSIGNAL
        // turns a peer that has closed into an error return instead of a SIGPIPE that would end
        // the process.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer closes (or, with stopAtNewline, until the first newline), at most
// limit bytes. False on a timeout, an error or an overlong text.
bool readText(int fd, bool stopAtNewline, std::size_t limit, Clock::time_point deadline,
              std::string* text) {
    char buffer[4096];
    for (;;) {
        // Tested before waiting: a client keeps its connection open for the answer after its line,
        // so another recv would only run into the deadline.
        if (stopAtNewline && text->find('\n') != std::string::npos)
            return true;
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        // The peer has closed. That is the normal end of an answer, but a request needs its
        // newline, so a line cut short is refused.
        if (n == 0)
            return !stopAtNewline || text->find('\n') != std::string::npos;
        text->append(buffer, static_cast<std::size_t>(n));
        if (text->size() > limit)
            return false;
    }
}

// The kernel supplies these credentials, not the peer, so neither end has to rely on anything the
// other one writes.
bool peerOf(int fd, ucred* peer) {
    socklen_t length = sizeof *peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, peer, &length) == 0;
}

}  // namespace

std::string adminSocketPath(const std::string& brokerName, const std::string& group) {
    return runDirectory() + "/" + brokerName + "." + group + ".sock";
}

// ---- server ---------------------------------------------------------------------------------

struct AdminServer::State {
    std::string path;
    Answer answer;
    int listener = -1;
    // Wakes the serving thread for shutdown: [0] is polled by serve, [1] is written by the
    // destructor.
    int stopPipe[2] = {-1, -1};
    std::thread thread;

    void serve() {
        for (;;) {
            // Waits without a timeout on both descriptors, so the thread sleeps until a client
            // connects or the stop byte arrives.
            pollfd fds[2] = {{listener, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Looked at before the listener, so waiting clients cannot delay a shutdown. The byte
            // is never read, and the pipe therefore stays readable.
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents != 0)
                serveOne();
        }
    }

    void serveOne() {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0)
            return;
        ucred peer{};
        // One deadline covers reading the request and writing the answer; the time spent in
        // answer() counts against it too.
        const auto deadline = Clock::now() + kDeadline;
        std::string request;
        // A peer of another user is dropped before anything is read from it and sees only a closed
        // connection.
        if (peerOf(client, &peer) && peer.uid == getuid() &&
            readText(client, true, kMaxRequest, deadline, &request)) {
            // readText succeeded, so a newline is there; it and everything after it are cut off,
            // and "status\nxyz" becomes "status".
            request.erase(request.find('\n'));
            std::string text;
            for (const std::string& line : answer(request)) {
                text += line;
                text += '\n';
            }
            writeAll(client, text, deadline);
        }
        ::close(client);
    }
};

std::unique_ptr<AdminServer> AdminServer::start(const std::string& path, Answer answer,
                                                std::string* why) {
    auto state = std::make_unique<State>();
    state->path = path;
    state->answer = std::move(answer);
    sockaddr_un address;
    if (!socketAddress(path, &address, why))
        return nullptr;
    state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // stopPipe is made only when the socket exists, so on failure there is at most the listener to
    // close.
    if (state->listener < 0 || ::pipe2(state->stopPipe, O_CLOEXEC) != 0) {
        *why = std::string("cannot make the administration socket: ") + std::strerror(errno);
        if (state->listener >= 0)
            ::close(state->listener);
        return nullptr;
    }
    // A socket left by an earlier process of this group (the run directory is ours alone).
    struct stat st {};
    // bind fails on a path that exists, even when no process listens there. Only a socket is
    // removed; another kind of file stays and makes bind fail.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    // bind creates the socket file with the modes the umask leaves, here the owner's alone. The
    // umask belongs to the whole process, so it is put back straight after.
    const mode_t old = ::umask(0077);
    const int bound =
        ::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0 || ::listen(state->listener, 8) != 0) {
        *why = "cannot listen at " + path + ": " + std::strerror(errno);
        ::close(state->listener);
        for (int fd : state->stopPipe) ::close(fd);
        return nullptr;
    }
    // The thread keeps a plain pointer to State. Moving the unique_ptr into the server does not
    // move State itself, and the destructor joins the thread before State goes away.
    State* s = state.get();
    state->thread = std::thread([s] { s->serve(); });
    return std::unique_ptr<AdminServer>(new AdminServer(std::move(state)));
}

AdminServer::AdminServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

AdminServer::~AdminServer() {
    // The order matters: stop and join first, then close, since the thread uses the listener and
    // the pipe until it ends. A request in progress is finished before join returns.
    if (state_->thread.joinable()) {
        char stop = 'S';
        (void)!::write(state_->stopPipe[1], &stop, 1);
        state_->thread.join();
    }
    if (state_->listener >= 0) {
        ::close(state_->listener);
        ::unlink(state_->path.c_str());
    }
    for (int fd : state_->stopPipe)
        if (fd >= 0)
            ::close(fd);
}

// ---- client ---------------------------------------------------------------------------------

bool askGroup(const std::string& path, pid_t expectedPid, const std::string& request,
              std::vector<std::string>* lines, std::string* why) {
    lines->clear();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *why = "no administration socket " + path + " (the group may be starting)";
        return false;
    }
    // lstat does not follow links, so a symbolic link fails S_ISSOCK even when it leads to a
    // socket.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid()) {
        *why = path + " is not a socket of this user; not used";
        return false;
    }
    sockaddr_un address;
    if (!socketAddress(path, &address, why))
        return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Closes fd on each return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Connecting, sending and reading share these ten seconds; they are not granted anew for each
    // step.
    const auto deadline = Clock::now() + kDeadline;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        !(errno == EINPROGRESS || errno == EAGAIN)) {
        *why = "cannot connect to " + path + ": " + std::strerror(errno);
        return false;
    }
    ucred peer{};
    if (!waitFor(fd, POLLOUT, deadline) || !peerOf(fd, &peer)) {
        *why = "cannot connect to " + path;
        return false;
    }
    // An expectedPid of zero or less leaves out the process test; the user test always applies.
    if (peer.uid != getuid() || (expectedPid > 0 && peer.pid != expectedPid)) {
        *why = path + " is served by process " + std::to_string(peer.pid) + " of user " +
               std::to_string(peer.uid) + ", not by the execution group; not believed";
        return false;
    }
    std::string text;
    // The answer has no length in front: it ends when the group closes the connection, and may
    // hold up to 1 GiB.
    if (!writeAll(fd, request + "\n", deadline) ||
        !readText(fd, false, std::size_t(1) << 30, deadline, &text)) {
        *why = "no answer from " + path + " within " +
               std::to_string(std::chrono::seconds(kDeadline).count()) + " seconds";
        return false;
    }
    // Splits at newlines: "a\nb\n" gives "a" and "b", with no empty line at the end. A last line
    // without a newline is kept, and an empty answer gives no lines.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines->push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

}  // namespace broker
