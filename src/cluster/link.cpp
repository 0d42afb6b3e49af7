/*
 * One connection to the note store (see link.h): non-blocking socket, poll()
 * with deadlines, TLS through OpenSSL on a socket BIO of our own.
 */
#include "cluster/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cluster {

namespace {

// Rounded up, so that poll() does not wake a fraction of a millisecond early: 0.3 ms left gives 1.
// A deadline already past gives 0, not a negative number, because poll() takes a negative timeout
// as no limit at all; with 0 it still reports a socket that is ready now.
long leftMs(deadline_t deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

/* The text of OpenSSL's last error, and the queue emptied. */
std::string tlsErrorText() {
    // Peeks, because the code is still needed for the text below. The queue belongs to the thread,
    // not to the connection, so it is emptied before returning: a leftover entry would make a
    // later SSL_get_error() report a failure that is not its own.
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    } else {
        text = "no further detail";
    }
    ERR_clear_error();
    return text;
}

/* ---- files ---------------------------------------------------------------------------------- */

/* Reads a file through a descriptor checked before anything is read: a regular file; a secret
 * one (a key) belongs to this user, is not a link and no one else may read or write it; a public
 * one belongs to this user or root and no one else may write it. */
bool readCheckedFile(const std::string& path, const char* what, bool secret, std::string* textP,
                     std::string* whyP) {
    // With O_NOFOLLOW a link as the last part of the path fails with ELOOP. That case passes the
    // check below with fd at -1 and gets the text that says what the file must be, which tells
    // more than the system's error.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (secret ? O_NOFOLLOW : 0));
    if (fd < 0 && errno != ELOOP) {
        *whyP = std::string("cannot open the note store ") + what + " " + path + ": " +
                std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so the file checked is the one read even
    // if the name is given to another file meanwhile. A key of mode 0640 fails, as 0640 & 077 is
    // 040; a certificate of mode 0644 passes, as 0644 & 022 is 0. The size must be below 1 MiB,
    // which also keeps the int cast in memoryBio() in range.
    const bool ok =
        fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20) &&
        (secret ? st.st_uid == geteuid() && (st.st_mode & 077) == 0
                : (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0);
    if (!ok) {
        if (fd >= 0)
            close(fd);
        *whyP = std::string("the note store ") + what + " " + path +
                (secret ? " must be a regular file of this user that no one else may read or "
                          "write (mode 0600), not a link"
                        : " must be a regular file of this user or root that no one else may "
                          "write");
        return false;
    }
    textP->assign(static_cast<std::size_t>(st.st_size), '\0');
    // read() may return fewer bytes than asked for, hence the loop. If the file became shorter
    // since fstat(), the text is cut to what was read, so no zero bytes are left at its end.
    std::size_t done = 0;
    while (done < textP->size()) {
        const ssize_t n = ::read(fd, textP->data() + done, textP->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    textP->resize(done);
    return true;
}

struct bioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
typedef std::unique_ptr<BIO, bioDeleter> bio_t;

// The BIO reads straight from the string and makes no copy, so the string must outlive it and stay
// unchanged while it is read. The callers declare the string first, so it is destroyed last.
bio_t memoryBio(const std::string& text) {
    return bio_t(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

/* Never asks for a pass phrase (a prompt on the broker's terminal would hang it). */
int noPassphrase(char*, int, int, void*) {
    // A negative length means that no pass phrase could be had, so reading an encrypted key fails;
    // 0 could pass for an empty pass phrase.
    return -1;
}

// Adds the certificates of a PEM file to the context's store. Entries of other kinds in the file
// are skipped, and one certificate added is enough for success.
bool loadTrusted(SSL_CTX* ctx, const std::string& path, std::string* whyP) {
    std::string text;
    if (!readCheckedFile(path, "CA file", false, &text, whyP))
        return false;
    bio_t bio = memoryBio(text);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassphrase, nullptr);
    int added = 0;
    // The store belongs to the context and is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1)
            ++added;
    }
    // The store keeps its own reference to what it took, so the whole list can go. This also holds
    // for a null list, which is what a failed read gives.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    ERR_clear_error();
    if (added == 0) {
        *whyP = "the note store CA file " + path + " holds no PEM certificate";
        return false;
    }
    return true;
}

// Loads our certificate, the chain after it and then the key. The first certificate in the file
// must be our own, and it must be in the context before the key so that the two can be compared.
bool loadIdentity(SSL_CTX* ctx, const tlsFiles_t& files, std::string* whyP) {
    std::string text;
    if (!readCheckedFile(files.certFile, "certificate file", false, &text, whyP))
        return false;
    bio_t bio = memoryBio(text);
    X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr);
    if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
        X509_free(leaf);
        *whyP = "the note store certificate file " + files.certFile +
                " holds no usable PEM certificate (" + tlsErrorText() + ")";
        return false;
    }
    // SSL_CTX_use_certificate() took its own reference, so ours is released on success as well as
    // on failure.
    X509_free(leaf);
    // The remaining certificates are sent along as the chain. Here the context takes over our
    // reference when the call succeeds, so the certificate is freed only when it fails; freeing it
    // in both cases would leave the context with a dangling pointer.
    while (X509* chained = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, chained) != 1)
            X509_free(chained);
    }
    ERR_clear_error(); /* the end of the file reads as an error */

    std::string key;
    if (!readCheckedFile(files.keyFile, "key file", true, &key, whyP))
        return false;
    bio_t keyBio = memoryBio(key);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr);
    // The key's text is wiped as soon as it is parsed, before the result is looked at, so that the
    // early return below does not leave it in freed memory. keyBio still points at this string and
    // must not be read again.
    OPENSSL_cleanse(key.data(), key.size());
    if (pkey == nullptr) {
        ERR_clear_error();
        *whyP = "the note store key file " + files.keyFile +
                " holds no PEM private key without a pass phrase";
        return false;
    }
    const bool used = SSL_CTX_use_PrivateKey(ctx, pkey) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(pkey);
    if (!used) {
        ERR_clear_error();
        *whyP = "the note store key file " + files.keyFile + " does not match the certificate " +
                files.certFile;
        return false;
    }
    return true;
}

/* ---- a socket BIO that never raises SIGPIPE ------------------------------------------------- */

int bioWrite(BIO* b, const char* data, int length) {
    // SSL_get_error() looks at the retry flags to tell "not ready" from a real error, so a flag
    // left from an earlier call would turn a failure into an endless wait. errno is left as send()
    // set it, for tlsFailure() to read.
    BIO_clear_retry_flags(b);
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the signal would by default
    // end the whole process.
    const ssize_t n =
        send(BIO_get_fd(b, nullptr), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int length) {
    BIO_clear_retry_flags(b);
    // No MSG_DONTWAIT is needed: open() leaves the socket of a TLS link non-blocking. If that
    // changed, this call could wait past the deadline.
    const ssize_t n = recv(BIO_get_fd(b, nullptr), data, static_cast<std::size_t>(length), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    return static_cast<int>(n);
}

int bioPuts(BIO* b, const char* text) {
    return bioWrite(b, text, static_cast<int>(std::strlen(text)));
}

const BIO_METHOD* socketMethod() {
    // Built at the first use and kept for the life of the process; the language makes the
    // initialisation of a local static run once even when several threads arrive together.
    static const BIO_METHOD* const method = [] {
        /* Everything but read, write and puts is the system socket BIO's (the descriptor, the
         * flush that has nothing to do, closing). */
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "note store socket");
        const BIO_METHOD* base = BIO_s_socket();
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_puts(m, bioPuts);
        // The base's control function stores and returns the descriptor, which is how BIO_get_fd()
        // in the two functions above finds it. Control, create and destroy work on the same
        // fields, so they are taken over together.
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

/* ---- encoding ------------------------------------------------------------------------------- */

void appendNumber(std::string* out, char tag, std::size_t value) {
    // Builds the text from its end backwards, since the digits come out lowest first: '*' and 12
    // give "*12\r\n". 24 bytes hold the tag, the 20 digits of the largest 64-bit value and the
    // line end.
    char text[24];
    char* end = text + sizeof text;
    char* p = end;
    *--p = '\n';
    *--p = '\r';
    // The body runs before the test, so that 0 gives one digit: an empty argument is announced as
    // "$0\r\n".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    *--p = tag;
    out->append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

// Returns the context that the links share, or null with *whyP set. The host name is not checked
// here but in handshake(), because it belongs to the single connection.
tlsContext_t makeTlsContext(const tlsFiles_t& files, std::string* whyP) {
    tlsContext_t ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx == nullptr) {
        *whyP = "cannot set up TLS for the note store (" + tlsErrorText() + ")";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_default_passwd_cb(ctx.get(), noPassphrase);
    // With this the handshake itself fails when the server's certificate does not verify; without
    // it a client goes on regardless.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write() return after part of the data, which flush() counts as
    // progress. The second mode lifts the demand that a repeated write comes from the same
    // address.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    /* A server that closes without a TLS close message reads as closed: every reply is
     * self-delimiting, so a cut one is seen as such. */
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    // A CA file replaces the system's certificates, it does not add to them: with a file given,
    // the default paths are not loaded.
    if (files.caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
            *whyP = "cannot read the system's trusted certificates for the note store (" +
                    tlsErrorText() + ")";
            return nullptr;
        }
    } else if (!loadTrusted(ctx.get(), files.caFile, whyP)) {
        return nullptr;
    }
    // True when exactly one of the two names is empty.
    if (files.certFile.empty() != files.keyFile.empty()) {
        *whyP = "the note store client certificate and key file must be given together";
        return nullptr;
    }
    if (!files.certFile.empty() && !loadIdentity(ctx.get(), files, whyP))
        return nullptr;
    return ctx;
}

// Takes over fd and ssl. The reader may be null when memory is short; open() checks that before it
// uses the link.
link_t::link_t(int fd, SSL* ssl, const std::string& where)
    : fd_(fd), ssl_(ssl), reader_(redisReaderCreate()), where_(where) {}

link_t::~link_t() {
    if (ssl_ != nullptr)
        SSL_free(ssl_); /* no close message: see link.h */
    if (reader_ != nullptr)
        redisReaderFree(reader_);
    // SSL_free() leaves the descriptor open, because the BIO was attached with BIO_NOCLOSE, so
    // this is the one place that closes it.
    close(fd_);
}

// Connects, then either shakes hands or switches the socket to blocking. The address must be
// numeric, since inet_pton() looks up no names; host is what the certificate is checked for, and
// where appears in the error texts. One deadline covers connecting and handshake together.
std::unique_ptr<link_t> link_t::open(const std::string& address, int port, SSL_CTX* tls,
                                     const std::string& host, const std::string& where,
                                     deadline_t deadline, std::string* errorP) {
    sockaddr_storage a{};
    socklen_t length = 0;
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a4;
    } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *a6;
    } else {
        *errorP = "cannot connect to the note store at " + where + " (bad address " + address + ")";
        return nullptr;
    }
    // Non-blocking from the start, so that connect() returns at once and the wait for it obeys our
    // deadline instead of the system's much longer one.
    const int fd = socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *errorP =
            "cannot connect to the note store at " + where + " (" + std::strerror(errno) + ")";
        return nullptr;
    }
    // From here the link owns the descriptor, so the early returns below close it through the
    // destructor.
    std::unique_ptr<link_t> link(new link_t(fd, nullptr, where));
    if (link->reader_ == nullptr) {
        *errorP = "cannot connect to the note store at " + where + " (out of memory)";
        return nullptr;
    }
    // An idle connection whose peer has vanished is given up after about 15 + 3 * 5 = 30 seconds.
    // The results of these calls are not checked: the link works without the options, only less
    // promptly.
    const int on = 1, idleSeconds = 15, intervalSeconds = 5, probes = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
        if (errno != EINPROGRESS) {
            *errorP =
                "cannot connect to the note store at " + where + " (" + std::strerror(errno) + ")";
            return nullptr;
        }
        // The text from wait() is dropped, since it speaks of a store that does not answer while
        // here there is no connection yet.
        std::string ignored;
        if (!link->wait(POLLOUT, deadline, &ignored)) {
            *errorP = "cannot connect to the note store at " + where + " (timed out)";
            return nullptr;
        }
        // A writable socket says only that the attempt has ended. SO_ERROR says how: 0 for
        // connected, otherwise the reason, such as a refused connection.
        int error = 0;
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            *errorP = "cannot connect to the note store at " + where + " (" +
                      std::strerror(error != 0 ? error : errno) + ")";
            return nullptr;
        }
    }
    if (tls != nullptr) {
        if (!link->handshake(tls, host, deadline, errorP))
            return nullptr;
    } else {
        /* A plain link waits for a reply in recv() itself (see read()); every other call
         * passes MSG_DONTWAIT. */
        const int flags = fcntl(fd, F_GETFL);
        // The receive timeout set in receiveTimeoutWithin() acts only on a blocking socket; on a
        // non-blocking one recv() would return at once and the wait would fall back to poll().
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            *errorP =
                "cannot connect to the note store at " + where + " (" + std::strerror(errno) + ")";
            return nullptr;
        }
    }
    return link;
}

/* The TLS handshake, and the server's certificate checked for `host`. */
bool link_t::handshake(SSL_CTX* tls, const std::string& host, deadline_t deadline,
                       std::string* errorP) {
    // Stored in the link at once, so that the destructor frees it whichever way the handshake
    // ends.
    ssl_ = SSL_new(tls);
    BIO* bio = ssl_ != nullptr ? BIO_new(socketMethod()) : nullptr;
    if (bio == nullptr) {
        *errorP = "cannot set up TLS to the note store at " + where_ + " (" + tlsErrorText() + ")";
        return false;
    }
    BIO_set_fd(bio, fd_, BIO_NOCLOSE);
    // The one BIO serves both directions and now belongs to ssl_; it must not be freed separately.
    SSL_set_bio(ssl_, bio, bio);
    // Large enough for either family, as inet_pton() writes the parsed address here; only its
    // result is used.
    unsigned char probe[sizeof(in6_addr)];
    const bool isAddress = inet_pton(AF_INET, host.c_str(), probe) == 1 ||
                           inet_pton(AF_INET6, host.c_str(), probe) == 1;
    // An address is compared with the IP entries of the certificate. A name is also sent to the
    // server (SNI), so that it can choose the matching certificate; SNI does not allow addresses.
    const bool named = isAddress
                           ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1
                           : SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                                 SSL_set1_host(ssl_, host.c_str()) == 1;
    if (!named) {
        *errorP = "cannot set up TLS to the note store at " + where_ + " (" + tlsErrorText() + ")";
        return false;
    }
    // "*.example.com" still matches, but a wildcard that is part of a label, such as
    // "db*.example.com", does not.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // SSL_connect() is called again after each wait and goes on where it stopped. Which way to
    // wait is for OpenSSL to say, as the handshake reads and writes in turns.
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl_);
        if (rc == 1)
            return true;
        const int error = SSL_get_error(ssl_, rc);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, errorP)) {
                *errorP = "TLS handshake with the note store at " + where_ +
                          " did not end in time (is it a TLS port?)";
                return false;
            }
            continue;
        }
        *errorP = handshakeFailure(error, host);
        return false;
    }
}

/* Why a handshake failed, in words: the certificate checks first, then what the server did. */
std::string link_t::handshakeFailure(int error, const std::string& host) const {
    // Asked first, because a refused certificate also ends as a general SSL error, whose text
    // would say less.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        ERR_clear_error();
        return "the certificate of the note store at " + where_ + " is not for " + host +
               " (host name check failed)";
    }
    if (verify != X509_V_OK) {
        ERR_clear_error();
        return "the certificate of the note store at " + where_ + " is not trusted (" +
               X509_verify_cert_error_string(verify) + ")";
    }
    if (error != SSL_ERROR_SSL) {
        ERR_clear_error();
        return "TLS handshake with the note store at " + where_ +
               " failed: the server closed the connection (is it a TLS port?)";
    }
    // Must come before tlsErrorText(), which empties the queue.
    const int reason = ERR_GET_REASON(ERR_peek_last_error());
    const std::string text = tlsErrorText();
    // The answer of a plain server, read as a TLS record header, shows a wrong version or an
    // impossible length.
    if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
        reason == SSL_R_RECORD_LENGTH_MISMATCH)
        return "the note store at " + where_ + " does not speak TLS on this port (" + text +
               "; use redis:// for a plain port)";
    return "TLS handshake with the note store at " + where_ + " failed (" + text + ")";
}

bool link_t::receiveTimeoutWithin(deadline_t deadline) {
    // Rounded down, unlike leftMs(), so that recv() does not outlast the deadline. Below 1 ms the
    // answer is false and the caller uses poll(); a timeout of 0 would mean no limit to the
    // socket.
    const long left = static_cast<long>(
        std::chrono::floor<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    if (left < 1)
        return false;
    /* Set once per link in practice: the next operation's deadline leaves as much or more. */
    if (receiveTimeoutMs_ == 0 || receiveTimeoutMs_ > left) {
        // 1999 ms becomes 1 s and 999000 us. The value can only shrink: after an operation with
        // 500 ms left it stays at 500, and a later one with 2000 ms left gets EAGAIN after 500 and
        // waits for the rest in poll().
        const timeval limit{left / 1000, static_cast<suseconds_t>(left % 1000) * 1000};
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
            return false;
        receiveTimeoutMs_ = left;
    }
    return true;
}

bool link_t::wait(short events, deadline_t deadline, std::string* errorP) {
    // The time left is worked out anew in each turn, so signals do not stretch the wait. An error
    // or hang-up on the socket also makes poll() return more than 0; the send or receive that
    // follows then reports it.
    for (;;) {
        pollfd p{fd_, events, 0};
        const int n = poll(&p, 1, static_cast<int>(leftMs(deadline)));
        if (n > 0)
            return true;
        if (n == 0) {
            *errorP = "the note store at " + where_ + " does not answer (timed out)";
            return false;
        }
        if (errno != EINTR) {
            *errorP =
                "the note store at " + where_ + " does not answer (" + std::strerror(errno) + ")";
            return false;
        }
    }
}

void link_t::append(const std::string_view* argv, std::size_t argc) {
    // Encodes one command into out_; nothing is sent before flush(), so several commands can go
    // out together. "GET" and "k" become "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". As the lengths are
    // given, arguments may hold NUL bytes or line ends.
    appendNumber(&out_, '*', argc);
    for (std::size_t i = 0; i < argc; ++i) {
        appendNumber(&out_, '$', argv[i].size());
        out_.append(argv[i]);
        out_.append("\r\n", 2);
    }
}

/* The server closed the connection (or reset it): -1 with *errorP set. */
long link_t::closed(std::string* errorP) {
    // Counts from the last flush(), which resets receivedAny_. A close before the first byte of an
    // answer often comes from a wrong kind of port or a missing certificate, hence the hints; once
    // bytes have come these no longer fit.
    closedBeforeReply_ = !receivedAny_;
    const char* hint = "";
    if (!receivedAny_)
        hint = ssl_ == nullptr ? " (does it expect TLS? use rediss://)"
                               : " (does it require a client certificate?)";
    *errorP = "the note store at " + where_ + " closed the connection" + hint;
    return -1;
}

/* Sends what it can now: the bytes sent, 0 with *waitForP set when the socket is not ready,
 * or -1 with *errorP set. */
long link_t::sendSome(const char* data, std::size_t length, short* waitForP, std::string* errorP) {
    if (ssl_ == nullptr) {
        // The socket of a plain link is blocking, so without MSG_DONTWAIT a full send buffer would
        // hold the caller past its deadline.
        const ssize_t n = send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            *waitForP = POLLOUT;
            return 0;
        }
        if (errno == EPIPE || errno == ECONNRESET)
            return closed(errorP);
        *errorP = "the note store at " + where_ + " does not answer (" + std::strerror(errno) + ")";
        return -1;
    }
    ERR_clear_error();
    // SSL_write() takes an int, so one call is offered at most 1 GiB; flush() comes back for the
    // rest.
    const int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(length, 1 << 30)));
    return n > 0 ? n : tlsFailure(n, waitForP, errorP);
}

/* Receives what has come: the bytes read, 0 with *waitForP set when nothing is there yet, or -1
 * with *errorP set (also when the server closed the connection). */
long link_t::receiveSome(char* data, std::size_t length, bool block, short* waitForP,
                         std::string* errorP) {
    if (ssl_ == nullptr) {
        // Only a plain link heeds block. Its recv() then ends with EAGAIN when the receive timeout
        // runs out, which is reported as "nothing yet" and not as a failure.
        const ssize_t n = recv(fd_, data, length, block ? 0 : MSG_DONTWAIT);
        if (n > 0)
            return static_cast<long>(n);
        // n is tested first, because recv() does not set errno when it returns 0.
        if (n == 0 || errno == ECONNRESET)
            return closed(errorP);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            *waitForP = POLLIN;
            return 0;
        }
        *errorP = "the note store at " + where_ + " does not answer (" + std::strerror(errno) + ")";
        return -1;
    }
    ERR_clear_error();
    const int n = SSL_read(ssl_, data, static_cast<int>(length));
    return n > 0 ? n : tlsFailure(n, waitForP, errorP);
}

/* What an SSL_read or SSL_write that returned rc <= 0 means: 0 with *waitForP set, or -1. */
long link_t::tlsFailure(int rc, short* waitForP, std::string* errorP) {
    // Must directly follow the SSL call on the same thread, as it also reads the thread's error
    // queue. The direction to wait for may differ from that of the call: a write may first need to
    // read, and the other way round.
    switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            *waitForP = POLLIN;
            return 0;
        case SSL_ERROR_WANT_WRITE:
            *waitForP = POLLOUT;
            return 0;
        case SSL_ERROR_ZERO_RETURN:
            return closed(errorP);
        case SSL_ERROR_SYSCALL:
            // A close without a TLS message can show up here with errno 0.
            if (errno == 0 || errno == EPIPE || errno == ECONNRESET)
                return closed(errorP);
            *errorP =
                "the note store at " + where_ + " does not answer (" + std::strerror(errno) + ")";
            return -1;
        default:
            *errorP =
                "the note store at " + where_ + " ended the TLS session (" + tlsErrorText() + ")";
            return -1;
    }
}

bool link_t::flush(deadline_t deadline, std::string* errorP) {
    // A new exchange begins: closed() and the first wait in read() depend on these flags.
    receivedAny_ = false;
    justSent_ = true;
    closedBeforeReply_ = false;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < out_.size()) {
        short waitFor = 0;
        const long n = sendSome(out_.data() + done, out_.size() - done, &waitFor, errorP);
        if (n < 0)
            ok = false;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
        else
            ok = wait(waitFor, deadline, errorP);
    }
    // Emptied after a failure too. Part of a command may then have reached the server, so anything
    // sent later on this link would be taken as the rest of it.
    out_.clear();
    // clear() keeps the memory, so without this one large note would occupy it for as long as the
    // link lives.
    if (out_.capacity() > kLargestKeptBuffer)
        out_.shrink_to_fit();
    return ok;
}

reply_t link_t::read(deadline_t deadline, std::string* errorP) {
    // Returns one reply per call, in the order of the commands. Bytes beyond it stay in the
    // reader, so the next call may need no system call. An error sent by the server is a reply as
    // well; null means that the link failed.
    for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
            *errorP = "the note store at " + where_ + " sent what is not a reply (" +
                      reader_->errstr + ")";
            return nullptr;
        }
        // A null raw means that the reply is still incomplete. The store's nil is an object of its
        // own and is returned like other replies.
        if (raw != nullptr)
            return reply_t(static_cast<redisReply*>(raw));
        /* Right after a send the reply has not come yet: waiting first saves a read that would
         * only say so (the store is a round trip away, and system calls are not free).  A plain
         * link waits in recv() itself, for no longer than its receive timeout, which is never
         * longer than what is left of the deadline: one system call instead of poll() and
         * recv().  A TLS link, and a plain one whose deadline is nearer, waits in poll(). */
        bool block = false;
        if (justSent_) {
            justSent_ = false;
            if (ssl_ == nullptr)
                block = receiveTimeoutWithin(deadline);
            // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll()
            // would not see them and could wait out the deadline with the answer at hand.
            if (!block && (ssl_ == nullptr || SSL_pending(ssl_) == 0) &&
                !wait(POLLIN, deadline, errorP))
                return nullptr;
        }
        char buffer[16384];
        short waitFor = 0;
        const long n = receiveSome(buffer, sizeof buffer, block, &waitFor, errorP);
        if (n < 0)
            return nullptr;
        if (n > 0) {
            receivedAny_ = true;
            if (redisReaderFeed(reader_, buffer, static_cast<std::size_t>(n)) != REDIS_OK) {
                *errorP = "the note store at " + where_ + " does not answer (out of memory)";
                return nullptr;
            }
        } else if (!wait(waitFor, deadline, errorP)) {
            // Nothing had come and the deadline passed. After a successful wait the loop reads
            // again, and a reply larger than the buffer is gathered over several turns under the
            // same deadline.
            return nullptr;
        }
    }
}

}  // namespace cluster
