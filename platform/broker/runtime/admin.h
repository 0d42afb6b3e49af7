// Administration of a running broker: how `dockel-broker status` and `dockel-broker notes`
// reach the execution-group processes.
//
// Each execution-group process answers on a Unix stream socket in the broker's run directory,
// <run dir>/<broker>.<group>.sock, one request per connection: the client writes one line, the
// group answers with the report of every loaded plug-in (cniSetReportFunction) for that line,
// one line each, and closes. The run directory is private to the broker's user (rundir.h), so
// no other user can reach or plant the socket; both ends check it anyway:
//   * the group answers only a peer whose user id is its own (SO_PEERCRED);
//   * the client connects only to a socket (not a link, not another kind of file) owned by
//     this user, and believes the answer only when the peer is the group's process (its pid
//     from the status file) running as this user.
// Every read and write of either end is bounded by a deadline, so neither a stuck group nor a
// client that never writes holds the other up; the group serves one request at a time on a
// thread of its own, and a plug-in's report takes its locks in bounded steps, so the flows go
// on while it is asked.
#ifndef DOCKEL_BROKER_RUNTIME_ADMIN_H
#define DOCKEL_BROKER_RUNTIME_ADMIN_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace broker {

// <run dir>/<broker>.<group>.sock
std::string adminSocketPath(const std::string& broker, const std::string& group);

// Answers requests on a socket until it is destroyed (which removes the socket).
class AdminServer {
  public:
    using Answer = std::function<std::vector<std::string>(const std::string& request)>;

    // Listens at path (replacing a socket an earlier process of the group left) and serves on
    // a thread of its own. Null, with the reason in *why, when it cannot.
    static std::unique_ptr<AdminServer> start(const std::string& path, Answer answer,
                                              std::string* why);
    ~AdminServer();
    AdminServer(const AdminServer&) = delete;
    AdminServer& operator=(const AdminServer&) = delete;

  private:
    struct State;
    explicit AdminServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Sends request to the group's socket at path and reads the answer's lines. False, with the
// reason in *why, when the socket is missing or not trusted, the peer is not expectedPid of
// this user, or the answer did not come within the deadline (a few seconds).
bool askGroup(const std::string& path, pid_t expectedPid, const std::string& request,
              std::vector<std::string>* lines, std::string* why);

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_ADMIN_H
