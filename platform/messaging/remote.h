// A queue manager on an existing message broker (RabbitMQ), reached over AMQP
// 0-9-1 with librabbitmq.
//
// A remote queue manager is a directory below the messaging root, like an
// embedded one, that holds a file `remote` with the broker's URL
// (amqp://user:password@host:port/vhost) instead of a database, and a file
// `queues` with the names of the queues defined through dockel-mq (AMQP 0-9-1
// cannot list a broker's queues). Queues are durable classic queues named as
// the messaging interface names them.
//
// One RemoteSession is one AMQP connection with two channels: channel 1 gets
// (basic.get with acknowledgement) and acknowledges; channel 2 is in
// transaction mode and publishes, so that a put returns once the broker has
// the message (on disk when it is persistent). Units of work are kept here:
// puts under syncpoint wait in memory until the commit publishes them in one
// broker transaction; gets under syncpoint are deliveries not yet
// acknowledged, invisible to other readers, acknowledged at commit. A back-out
// publishes each got message again with its backout count raised and
// acknowledges the original, in that order (a process that dies between the
// two leaves the message twice, never lost).
//
// Selection by MsgId or CorrelId: the broker cannot filter, so a get takes the
// queue's messages in order, holding each one that does not match, until one
// matches or the queue is exhausted; then it returns every held message to
// the broker (basic.reject with requeue), which puts each back in its place
// for its own reader. A selective get therefore costs one round trip per
// message ahead of its match, and hides those messages from other readers for
// that time; a waiting get that finds nothing polls again after 1 ms, doubling
// up to 20 ms.
//
// Thread safety: a RemoteSession is used by one thread at a time (the
// messaging library holds its connection's mutex around every call).
#ifndef DOCKEL_MESSAGING_REMOTE_H
#define DOCKEL_MESSAGING_REMOTE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/qmgr.h"

namespace dkmq {

// The URL of a remote queue manager, or nothing for an embedded one.
std::optional<std::string> remoteUrl(const std::string& root, const std::string& name);
// Creates a remote queue manager: its directory with the URL. Throws Error.
void createRemoteQmgr(const std::string& root, const std::string& name, const std::string& url);
// The queue names recorded for a remote queue manager, and recording one.
std::vector<std::string> remoteQueues(const std::string& root, const std::string& name);
void recordRemoteQueue(const std::string& root, const std::string& name, const std::string& queue,
                       bool defined);

class RemoteSession {
  public:
    // Connects. Throws Error(MQRC_Q_MGR_NOT_AVAILABLE) when the broker cannot
    // be reached or refuses the login; never waits longer than about 10 s.
    RemoteSession(const std::string& url, const std::string& qmgrName);
    ~RemoteSession();
    RemoteSession(const RemoteSession&) = delete;
    RemoteSession& operator=(const RemoteSession&) = delete;

    const std::string& name() const { return name_; }

    // Queues. `depth` receives the broker's count of ready messages.
    bool queueExists(const std::string& queue, int64_t* depth = nullptr);
    void defineQueue(const std::string& queue);
    // Refuses a queue that holds messages unless `purge`.
    void deleteQueue(const std::string& queue, bool purge);
    int64_t clearQueue(const std::string& queue);

    // Messages, as Store::put and Store::get; `wait` is how long a get may
    // wait for a message (negative: without limit).
    void put(const std::string& queue, const MQMD& md, const void* data, size_t length,
             bool syncpoint);
    GetOutcome get(const std::string& queue, const GetRequest& request, StoredMessage& out,
                   std::chrono::milliseconds wait);
    // Throws Error(MQRC_BACKED_OUT) when the unit of work was lost with a
    // connection.
    void commit();
    void backout();

    // Any call after a lost connection reconnects first; the work of the
    // lost connection is gone (the broker returns its gets to the queues).
    // Calls that find the connection lost throw Error(MQRC_CONNECTION_BROKEN).

  private:
    struct Pending {
        std::string queue;
        MQMD md;
        std::vector<unsigned char> body;
    };
    struct Held {
        uint64_t tag;
        Pending message;
    };
    void connect();
    void ensure();
    void drop();
    [[noreturn]] void broken(const std::string& what);
    void check(const char* what);
    void publish(const Pending& m);
    void commitPublished();
    bool fetch(const std::string& queue, uint64_t* tag, MQMD* md, std::vector<unsigned char>* body,
               int64_t* expiresMs);
    GetOutcome scan(const std::string& queue, const GetRequest& request, StoredMessage& out);

    std::string url_;
    std::string name_;
    void* conn_ = nullptr;  // amqp_connection_state_t
    std::vector<Pending> puts_;
    std::vector<Held> gets_;
    bool lostWork_ = false;  // a unit of work went with a lost connection
};

}  // namespace dkmq

#endif  // DOCKEL_MESSAGING_REMOTE_H
