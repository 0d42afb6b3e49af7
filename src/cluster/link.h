/*
 * One connection to the note store: a TCP socket, plain or under TLS, that
 * carries the store's protocol.  Commands are encoded here, replies decoded
 * by hiredis's reader; the bytes go over our own socket, so that TLS works
 * with a client library that has none and every step is bounded.
 *
 * What this module promises
 *  - Every call that waits takes a deadline (steady clock) and returns by it:
 *    connecting, the TLS handshake, sending and reading a reply each wait in
 *    poll() for no longer than what is left of it, except that a plain link
 *    waits for a reply in recv() under a receive timeout that is no longer
 *    than what is left.  No other call blocks.
 *  - Pipelining: append() several commands, flush() once, then read() one
 *    reply per command, in order.  Bytes of a later reply that arrive with an
 *    earlier one are kept for the next read().
 *  - TLS (a non-null context): the server's certificate is verified against
 *    the context's trusted certificates and the host name the caller gives
 *    (a DNS name, or an IP address that must be in the certificate); any
 *    failure is an error whose text says which check failed.  No key, password
 *    or message content is ever put in an error text.
 *  - Writing to a socket the server closed never raises SIGPIPE.
 *  - A link belongs to one thread at a time; the caller (the pool) keeps it so.
 *    Destroying a link closes its socket without a TLS close message, so a
 *    forked child may drop the links it inherited without disturbing its
 *    parent's sessions.
 */
#ifndef DOCKEL_CLUSTER_LINK_H
#define DOCKEL_CLUSTER_LINK_H

#include <hiredis/hiredis.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace cluster {

typedef std::chrono::steady_clock::time_point deadline_t;

struct replyDeleter {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
typedef std::unique_ptr<redisReply, replyDeleter> reply_t;

struct tlsContextDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
typedef std::unique_ptr<SSL_CTX, tlsContextDeleter> tlsContext_t;

/* The files that set up TLS to the store; empty: not given. */
struct tlsFiles_t {
    std::string caFile;   /* trusted certificates (PEM); empty: the system's */
    std::string certFile; /* our certificate (PEM, chain after it), with keyFile */
    std::string keyFile;  /* its private key (PEM, not encrypted) */
};

/* A client context that verifies the server.  The files are opened without following a link
 * for the key; the key file must be a regular file of this user that no one else may read or
 * write, the certificate files regular files of this user or root that no one else may write.
 * Null with *whyP set when a file is refused or does not hold what it should. */
tlsContext_t makeTlsContext(const tlsFiles_t& files, std::string* whyP);

class link_t {
  public:
    /* Connects to `address` (an IP address as text) and `port`; with a TLS context, completes
     * the handshake and checks the certificate for `host` (the name the user gave).  `where`
     * names the store in error texts.  Null with *errorP set on failure or at the deadline. */
    static std::unique_ptr<link_t> open(const std::string& address, int port, SSL_CTX* tls,
                                        const std::string& host, const std::string& where,
                                        deadline_t deadline, std::string* errorP);
    ~link_t();
    link_t(const link_t&) = delete;
    link_t& operator=(const link_t&) = delete;

    /* Adds one command to what the next flush sends. */
    void append(const std::string_view* argv, std::size_t argc);
    /* Sends everything appended.  FALSE with *errorP set; the link is then unusable. */
    bool flush(deadline_t deadline, std::string* errorP);
    /* The next reply.  Null with *errorP set; the link is then unusable. */
    reply_t read(deadline_t deadline, std::string* errorP);

    /* TRUE when the last failure was the server closing or resetting the connection before any
     * byte of the pending replies came: a store that was restarted while the link lay idle. */
    bool closedBeforeReply() const { return closedBeforeReply_; }

  private:
    link_t(int fd, SSL* ssl, const std::string& where);
    bool handshake(SSL_CTX* tls, const std::string& host, deadline_t deadline, std::string* errorP);
    std::string handshakeFailure(int error, const std::string& host) const;
    long closed(std::string* errorP);
    long tlsFailure(int rc, short* waitForP, std::string* errorP);

    static constexpr std::size_t kLargestKeptBuffer = 1 << 20;
    bool wait(short events, deadline_t deadline, std::string* errorP);
    long sendSome(const char* data, std::size_t length, short* waitForP, std::string* errorP);
    long receiveSome(char* data, std::size_t length, bool block, short* waitForP,
                     std::string* errorP);
    /* TRUE when a blocking recv() on this plain link ends by the deadline (its receive timeout
     * set so, if need be). */
    bool receiveTimeoutWithin(deadline_t deadline);

    int fd_;
    SSL* ssl_;
    redisReader* reader_;
    std::string where_;
    std::string out_;          /* encoded commands not yet sent */
    bool receivedAny_ = false; /* a byte arrived since the last flush */
    bool justSent_ = false;    /* nothing read since the last flush */
    bool closedBeforeReply_ = false;
    long receiveTimeoutMs_ = 0; /* the socket's receive timeout; 0: not set */
};

}  // namespace cluster

#endif /* DOCKEL_CLUSTER_LINK_H */
