// Private servers for tests and benchmarks: a Redis server and a RabbitMQ
// node, each on loopback on a free port, with its data in a directory of its
// own. The object starts the server and waits until it answers; its end stops
// the server (also when a test fails half-way) and removes the directory.
#ifndef DOCKEL_TESTS_SUPPORT_SERVERS_H
#define DOCKEL_TESTS_SUPPORT_SERVERS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace servers {

// A TCP port on loopback that nobody listens on now.
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Whether something accepts connections on the loopback port.
inline bool accepting(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

inline bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// Starts argv with extra environment, output to `log`, in its own process
// group. Returns the pid, or -1.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (const std::string& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Ends a process group: SIGTERM, then SIGKILL after `grace`; reaps the leader.
inline void stopGroup(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) {
        return;
    }
    kill(-pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);  // whatever of the group is left
}

inline std::string tempDir(const char* what) {
    std::string pattern = std::string("/tmp/dockel-") + what + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? std::string(buffer.data()) : std::string();
}

// Waits until `ready` holds, polling every 50 ms; false at the deadline or
// when the process `pid` ended.
template <class F>
bool waitReady(pid_t pid, F&& ready, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        int status = 0;
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid, &status, WNOHANG) != 0) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Certificates for TLS tests, made by the openssl command in a private directory that the
// object removes: a CA, a server certificate for IP 127.0.0.1 only, a client certificate, both
// signed by that CA, and a second CA that signed neither. Keys are mode 0600.
class Certificates {
  public:
    Certificates() {
        dir_ = tempDir("certs");
        const std::string script =
            "set -e\n"
            "k='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes'\n"
            "openssl req -x509 $k -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt\n"
            "openssl req -x509 $k -days 2 -subj /CN=other-ca -keyout other-ca.key "
            "-out other-ca.crt\n"
            "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' "
            "> server.ext\n"
            "printf 'extendedKeyUsage=clientAuth\\n' > client.ext\n"
            "n=1\n"
            "for who in server client; do\n"
            "  openssl req $k -subj /CN=test-$who -keyout $who.key -out $who.csr\n"
            "  n=$((n + 1))\n"
            "  openssl x509 -req -in $who.csr -CA ca.crt -CAkey ca.key -set_serial $n -days 2 "
            "-extfile $who.ext -out $who.crt\n"
            "done\n"
            "chmod 600 *.key\n";
        if (dir_.empty() || !executable("/usr/bin/openssl")) {
            why_ = "the openssl command is not installed";
            return;
        }
        std::ofstream(dir_ + "/make.sh") << script;
        const pid_t pid =
            spawn({"/bin/sh", "-c", "cd \"$0\" && sh make.sh", dir_}, {}, dir_ + "/make.log");
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            why_ = "openssl could not make the test certificates (see " + dir_ + "/make.log)";
    }
    ~Certificates() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Certificates(const Certificates&) = delete;
    Certificates& operator=(const Certificates&) = delete;
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // ca.crt, other-ca.crt, server.crt, server.key, client.crt, client.key
    std::string path(const char* name) const { return dir_ + "/" + name; }

    // The options of a redis-server that also listens with TLS on `port`, with the server
    // certificate, and asks every client there for a certificate signed by the test CA.
    std::vector<std::string> redisTlsOptions(int port) const {
        return {"--tls-port",         std::to_string(port),
                "--tls-cert-file",    path("server.crt"),
                "--tls-key-file",     path("server.key"),
                "--tls-ca-cert-file", path("ca.crt"),
                "--tls-auth-clients", "yes"};
    }

  private:
    std::string dir_;
    std::string why_;
};

// redis-server on loopback, no persistence; `extra` are further options (such as
// {"--requirepass", "secret"}). It can be stopped and started again on the same port, and
// paused (SIGSTOP) to play a server that does not answer.
class Redis {
  public:
    static constexpr const char* kBinary = "/usr/bin/redis-server";
    explicit Redis(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
        if (!executable(kBinary)) {
            why_ = std::string(kBinary) + " is not installed";
            return;
        }
        dir_ = tempDir("redis");
        port_ = freePort();
        start();
    }
    ~Redis() {
        resume();
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Redis(const Redis&) = delete;
    Redis& operator=(const Redis&) = delete;
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

    void stop() {
        stopGroup(pid_, std::chrono::seconds(5));
        pid_ = -1;
    }
    bool start() {
        std::vector<std::string> argv = {kBinary,  "--port",       std::to_string(port_),
                                         "--bind", "127.0.0.1",    "--save",
                                         "",       "--appendonly", "no",
                                         "--dir",  dir_,           "--daemonize",
                                         "no"};
        argv.insert(argv.end(), extra_.begin(), extra_.end());
        pid_ = spawn(argv, {}, dir_ + "/redis.log");
        why_.clear();
        if (pid_ < 0 || !waitReady(
                            pid_, [this] { return accepting(port_); }, std::chrono::seconds(30))) {
            why_ = "redis-server did not start (see " + dir_ + "/redis.log)";
        }
        return ok();
    }
    void pause() {
        if (pid_ > 0)
            kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
    }

  private:
    std::vector<std::string> extra_;
    std::string dir_;
    std::string why_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A RabbitMQ node on loopback with a node name, ports, port mapper, cookie and
// data directory of its own (the Erlang VM takes some 10 to 30 seconds to
// start, so tests share one node per test program).
class Rabbit {
  public:
    Rabbit() {
        server_ = findServer();
        if (server_.empty() || !executable("/usr/bin/epmd")) {
            why_ = "rabbitmq-server is not installed";
            return;
        }
        dir_ = tempDir("rabbitmq");
        port_ = freePort();
        epmdPort_ = freePort();
        std::ofstream(dir_ + "/rabbitmq.conf")
            << "listeners.tcp.1 = 127.0.0.1:" << port_ << "\nloopback_users = none\n";
        std::ofstream(dir_ + "/enabled_plugins") << "[].\n";
        start();
    }
    ~Rabbit() {
        stop();
        stopGroup(epmd_, std::chrono::seconds(5));
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Rabbit(const Rabbit&) = delete;
    Rabbit& operator=(const Rabbit&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    std::string url() const { return "amqp://guest:guest@127.0.0.1:" + std::to_string(port_); }

    // Stops the node (as an operator would) and starts it again on the same data.
    bool restart() {
        stop();
        start();
        return ok();
    }
    void stop() {
        stopGroup(pid_, std::chrono::seconds(60));
        pid_ = -1;
    }

  private:
    static std::string findServer() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/rabbitmq/lib", ec)) {
            std::string s = e.path().string() + "/sbin/rabbitmq-server";
            if (executable(s)) {
                return s;
            }
        }
        return {};
    }
    void start() {
        std::vector<std::string> env = {
            "HOME=" + dir_,
            "RABBITMQ_MNESIA_BASE=" + dir_ + "/mnesia",
            "RABBITMQ_LOG_BASE=" + dir_ + "/log",
            "RABBITMQ_NODENAME=dockel" + std::to_string(port_) + "@localhost",
            "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
            "RABBITMQ_NODE_PORT=" + std::to_string(port_),
            "RABBITMQ_DIST_PORT=" + std::to_string(freePort()),
            "ERL_EPMD_PORT=" + std::to_string(epmdPort_),
            "ERL_EPMD_ADDRESS=127.0.0.1",
            "RABBITMQ_CONFIG_FILE=" + dir_ + "/rabbitmq.conf",
            "RABBITMQ_ENABLED_PLUGINS_FILE=" + dir_ + "/enabled_plugins",
            "RABBITMQ_PID_FILE=" + dir_ + "/pid",
            "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
            "RABBITMQ_ADVANCED_CONFIG_FILE=" + dir_ + "/advanced.config",
        };
        if (epmd_ <= 0) {
            epmd_ = spawn({"/usr/bin/epmd", "-port", std::to_string(epmdPort_)},
                          {"ERL_EPMD_ADDRESS=127.0.0.1"}, dir_ + "/epmd.log");
            waitReady(
                epmd_, [this] { return accepting(epmdPort_); }, std::chrono::seconds(10));
        }
        pid_ = spawn({server_}, env, dir_ + "/server.log");
        why_.clear();
        if (pid_ < 0 || !waitReady(
                            pid_, [this] { return accepting(port_); }, std::chrono::seconds(180))) {
            why_ = "rabbitmq-server did not start (see " + dir_ + "/server.log)";
        }
    }

    std::string server_;
    std::string dir_;
    std::string why_;
    int port_ = 0;
    int epmdPort_ = 0;
    pid_t pid_ = -1;
    pid_t epmd_ = -1;
};

}  // namespace servers

#endif  // DOCKEL_TESTS_SUPPORT_SERVERS_H
