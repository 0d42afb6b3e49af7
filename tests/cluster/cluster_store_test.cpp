// The Cluster note store driven directly, against a private redis-server on loopback: order of
// every index (binary keys included), the name filter, applications counted and expiry claimed
// exactly once by racing processes, Delete by maker group, and a store that stops answering.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster.h"
#include "dockel/dockel.h"
#include "support/servers.h"
#include "unicode/unicode.h"

namespace {

servers::Redis* redis = nullptr;
servers::Certificates* certificates = nullptr;  // the server's TLS port and the clients' files
int tlsPort = 0;                                // 0: the server has no TLS port

// A 24-byte identifier: the text, then zero bytes.
std::string id(const std::string& text) {
    std::string bytes = text;
    bytes.resize(DOCKEL_ID_LENGTH, '\0');
    return bytes;
}

std::vector<CciChar> wide(const std::string& text) {
    std::vector<CciChar> units(text.begin(), text.end());
    units.push_back(0);
    return units;
}

struct Note {
    Note(std::string m, std::string c, std::string i, std::string n = "", int l = 0,
         int t = DOCKEL_NO_TIMEOUT, std::string g = "G")
        : msgId(std::move(m)),
          correlId(std::move(c)),
          item(std::move(i)),
          name(std::move(n)),
          limit(l),
          timeoutSeconds(t),
          group(std::move(g)) {}
    std::string msgId, correlId, item;
    std::string name;  // empty: no name
    int limit;
    int timeoutSeconds;
    std::string group;
};

// The maker every note of these tests has: broker, group, flow, node, zero bytes between them
// (as clusterMakerOf writes it; no zero byte at the end).
const std::string kMaker("B\0EG\0flow\0node", 14);

// What the store counted for kMaker.
clusterNodeCounts_t makerCounts() {
    clusterStoreCounts_t counts;
    std::string error;
    EXPECT_EQ(clusterReadCounts({kMaker}, &counts, &error), TT_SUCCESS) << error;
    return counts.nodes.empty() ? clusterNodeCounts_t{-1, -1, -1, -1, -1} : counts.nodes[0];
}

int create(const Note& n, std::string* error = nullptr) {
    const std::string msgId = id(n.msgId), correlId = id(n.correlId);
    std::vector<CciChar> name = wide(n.name);
    clusterNoteSpec_t spec{reinterpret_cast<const unsigned char*>(msgId.data()),
                           reinterpret_cast<const unsigned char*>(correlId.data()),
                           reinterpret_cast<const unsigned char*>(n.item.data()),
                           static_cast<uint32_t>(n.item.size()),
                           n.name.empty() ? nullptr : name.data(),
                           n.limit,
                           n.timeoutSeconds,
                           n.group,
                           kMaker};
    std::string ignored;
    return clusterCreateNote(spec, error != nullptr ? error : &ignored);
}

// The items of the notes a search hands out, comma separated; "error: ..." on failure.
std::string search(int indexType, const std::string& key, const std::string& name = "") {
    std::vector<CciChar> wideName = wide(name);
    std::vector<dockelCreateInstance_t*> matches;
    std::string error;
    if (clusterSearch(name.empty() ? nullptr : wideName.data(),
                      reinterpret_cast<const unsigned char*>(key.data()), indexType, &matches,
                      &error) != TT_SUCCESS)
        return "error: " + error;
    std::string items;
    for (dockelCreateInstance_t* note : matches) {
        EXPECT_EQ(note->scope, SCOPE_CLUSTER);
        EXPECT_TRUE(note->isGlobal);
        items +=
            (items.empty() ? "" : ",") +
            std::string(reinterpret_cast<const char*>(note->savedDataP), note->savedDataLength);
        std::free(note);
    }
    return items;
}

// A raw command on a connection of the test's own.
long long rawInteger(const char* command) {
    redisContext* c = redisConnect("127.0.0.1", redis->port());
    long long value = -1;
    if (c != nullptr && c->err == 0) {
        if (auto* r = static_cast<redisReply*>(redisCommand(c, command))) {
            value = r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
            freeReplyObject(r);
        }
    }
    if (c != nullptr)
        redisFree(c);
    return value;
}

// TLS files of the client: CA file, certificate, key (each "" for none).
struct TlsFiles {
    std::string ca, cert, key;
};

void useStore(const std::string& url, const char* timeoutMs = "2000", const TlsFiles& tls = {}) {
    setenv("DOCKEL_NOTE_STORE", url.c_str(), 1);
    setenv("DOCKEL_NOTE_STORE_TIMEOUT_MS", timeoutMs, 1);
    unsetenv("DOCKEL_NOTE_STORE_PASSWORD");
    unsetenv("DOCKEL_NOTE_STORE_PASSWORD_FILE");
    unsetenv("DOCKEL_NOTE_STORE_PREFIX");
    const std::pair<const char*, const std::string*> files[] = {
        {"DOCKEL_NOTE_STORE_TLS_CA_FILE", &tls.ca},
        {"DOCKEL_NOTE_STORE_TLS_CERT_FILE", &tls.cert},
        {"DOCKEL_NOTE_STORE_TLS_KEY_FILE", &tls.key}};
    for (const auto& [name, value] : files)
        if (value->empty())
            unsetenv(name);
        else
            setenv(name, value->c_str(), 1);
    clusterReloadSettings();
}

// Runs body in `count` forked processes that start together; returns the sum of the numbers
// they write back (-1 when one of them failed).
template <class Body>
long inProcesses(int count, Body body) {
    int start[2], results[2];
    if (pipe(start) != 0 || pipe(results) != 0)
        return -1;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            close(results[0]);
            clusterReloadSettings();  // no connection of the parent's
            char go = 0;
            if (read(start[0], &go, 1) != 1)
                _exit(3);
            long value = body(i);
            _exit(write(results[1], &value, sizeof value) == sizeof value ? 0 : 4);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(results[1]);
    const std::string go(count, 'g');
    long sum = write(start[1], go.data(), go.size()) == count ? 0 : -1;
    close(start[1]);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            sum = -1;
    }
    long value = 0;
    while (read(results[0], &value, sizeof value) == sizeof value)
        if (sum >= 0)
            sum += value;
    close(results[0]);
    return sum;
}

class ClusterStore : public testing::Test {
  protected:
    // One server for every case: a plain port and, when certificates could be made, a TLS
    // port that asks every client for a certificate signed by the test CA.
    static void SetUpTestSuite() {
        certificates = new servers::Certificates();
        std::vector<std::string> tls;
        if (certificates->ok()) {
            tlsPort = servers::freePort();
            tls = certificates->redisTlsOptions(tlsPort);
        }
        redis = new servers::Redis(tls);
    }
    static void TearDownTestSuite() {
        delete redis;
        redis = nullptr;
        delete certificates;
        certificates = nullptr;
    }
    void SetUp() override {
        if (!redis->ok())
            GTEST_SKIP() << redis->why();
        ASSERT_EQ(rawInteger("FLUSHALL"), 0);
        useStore(redis->url());
    }
};

TEST_F(ClusterStore, EveryIndexKeepsKeyOrderThenCreationOrder) {
    // Key bytes above 0x7f sort after lower ones (memcmp), and a key never matches a longer one.
    const Note notes[] = {
        {"K", "L", "first"},  {"J\xff", "L", "other"}, {"K", "L", "second"},
        {"K\x80", "M", "hi"}, {"K", "M", "other2"},    {"K", "L", "third"},
    };
    for (const Note& n : notes) ASSERT_EQ(create(n), TT_SUCCESS) << n.item;
    struct Case {
        int index;
        std::string key, expected;
    } cases[] = {
        {INDEX_MSGID, id("K"), "first,second,other2,third"},
        {INDEX_MSGID, id("K\x80"), "hi"},
        {INDEX_MSGID, id("J"), ""},
        {INDEX_CORRELID, id("L"), "first,other,second,third"},
        {INDEX_BOTH, id("K") + id("L"), "first,second,third"},
        {INDEX_BOTH, id("K") + id("M"), "other2"},
        {INDEX_ALL, "", "other,first,second,other2,third,hi"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(c.index, c.key), c.expected)
            << "index " << c.index << " key " << c.key.c_str();
}

// Many notes share keys (more than the server keeps in insertion order in one hash): every
// search still hands them out by key, then in creation order.
TEST_F(ClusterStore, LargeRunsKeepKeyThenCreationOrder) {
    constexpr int kNotes = 300, kKeys = 100;
    std::vector<std::pair<std::string, std::string>> made;  // MsgId, item, in creation order
    for (int i = 0; i < kNotes; ++i) {
        const std::string msgId = "M" + std::to_string(i * 37 % kKeys);
        made.emplace_back(id(msgId), std::to_string(i));
        ASSERT_EQ(create(Note(msgId, "Z", made.back().second)), TT_SUCCESS);
    }
    const auto join = [](const std::vector<std::pair<std::string, std::string>>& notes) {
        std::string items;
        for (const auto& n : notes) items += (items.empty() ? "" : ",") + n.second;
        return items;
    };
    std::vector<std::pair<std::string, std::string>> sameMsgId;
    for (const auto& n : made)
        if (n.first == id("M5"))
            sameMsgId.push_back(n);
    auto byMsgId = made;
    std::stable_sort(byMsgId.begin(), byMsgId.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(search(INDEX_MSGID, id("M5")), join(sameMsgId));
    EXPECT_EQ(search(INDEX_CORRELID, id("Z")), join(made));
    EXPECT_EQ(search(INDEX_ALL, ""), join(byMsgId));
}

TEST_F(ClusterStore, NameFilterAndApplicationLimits) {
    ASSERT_EQ(create(Note("A", "", "named-once", "n", 1)), TT_SUCCESS);
    ASSERT_EQ(create(Note("A", "", "other-name", "m", 0)), TT_SUCCESS);
    ASSERT_EQ(create(Note("A", "", "unnamed-twice", "", 2)), TT_SUCCESS);
    ASSERT_EQ(create(Note("A", "", "forever", "n", -1)), TT_SUCCESS);
    EXPECT_EQ(search(INDEX_MSGID, id("A"), "n"), "named-once,forever");
    EXPECT_EQ(search(INDEX_MSGID, id("A")), "other-name,unnamed-twice,forever");
    EXPECT_EQ(search(INDEX_MSGID, id("A")), "other-name,unnamed-twice,forever");
    EXPECT_EQ(search(INDEX_MSGID, id("A")), "other-name,forever");
    EXPECT_EQ(search(INDEX_MSGID, id("A"), "n"), "forever");
}

// Several processes search for the same notes at once: each note is handed out exactly as
// many times as its limit allows, whoever wins.
TEST_F(ClusterStore, ApplicationsAreCountedOnceAcrossRacingProcesses) {
    constexpr int kNotes = 40, kProcesses = 6;
    for (int i = 0; i < kNotes; ++i)
        ASSERT_EQ(create(Note("R" + std::to_string(i), "", "r", "", i % 2 == 0 ? 1 : 3)),
                  TT_SUCCESS);
    const long handedOut = inProcesses(kProcesses, [](int) {
        long found = 0;
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < kNotes; ++i) {
                const std::string items = search(INDEX_MSGID, id("R" + std::to_string(i)));
                if (items.rfind("error", 0) == 0)
                    return -1000000L;
                found += items.empty() ? 0 : 1;
            }
        return found;
    });
    EXPECT_EQ(handedOut, kNotes / 2 * 1 + kNotes / 2 * 3);
    EXPECT_EQ(search(INDEX_ALL, ""), "");
    EXPECT_EQ(rawInteger("DBSIZE"), 2) << "only the sequence counter and the makers' counts";
    const clusterNodeCounts_t counts = makerCounts();
    EXPECT_EQ(counts.created, kNotes);
    EXPECT_EQ(counts.usedUp, kNotes) << "each used up once, whichever process did it";
    EXPECT_EQ(counts.outstanding, 0);
}

// Notes whose deadline passed are removed by exactly one of the processes that race to expire
// them; a note past its deadline is never handed out; a negative timeout has expired at once.
TEST_F(ClusterStore, ExpiryIsClaimedOnceAcrossRacingProcesses) {
    constexpr int kNotes = 300, kProcesses = 4;
    for (int i = 0; i < kNotes; ++i)
        ASSERT_EQ(create(Note("E" + std::to_string(i % 7), "", "e", "", 0, 1)), TT_SUCCESS);
    ASSERT_EQ(create(Note("N", "", "gone", "", 0, -5)), TT_SUCCESS);
    ASSERT_EQ(create(Note("K", "", "kept", "", 0)), TT_SUCCESS);
    EXPECT_EQ(search(INDEX_MSGID, id("N")), "");
    const long expired = inProcesses(kProcesses, [](int) {
        long mine = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            long count = 0, nextMs = 0;
            std::string error;
            if (clusterExpireDue(7, &count, &nextMs, &error) != TT_SUCCESS)
                return -1000000L;
            mine += count;
            if (nextMs < 0)
                break;       // nothing left with a deadline
            if (count == 0)  // none due yet: wait for the next deadline, a little at a time
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(nextMs, 20L)));
        }
        return mine;
    });
    EXPECT_EQ(expired, kNotes);
    EXPECT_EQ(search(INDEX_ALL, ""), "kept");
    // The maker's counts say the same, whichever process expired its notes.
    const clusterNodeCounts_t counts = makerCounts();
    EXPECT_EQ(counts.created, kNotes + 2);
    EXPECT_EQ(counts.expired, kNotes + 1);
    EXPECT_EQ(counts.outstanding, 1);
}

TEST_F(ClusterStore, DeleteRemovesTheNotesOfOneMakerGroup) {
    std::vector<CciChar> name = wide("n"), path = wide("Root.XML.request");
    const std::string mine = clusterGroupOf(name.data(), path.data());
    ASSERT_EQ(create(Note("D", "", "mine1", "n", 0, DOCKEL_NO_TIMEOUT, mine)), TT_SUCCESS);
    ASSERT_EQ(create(Note("D", "", "theirs", "n", 0, DOCKEL_NO_TIMEOUT, "other\0group")),
              TT_SUCCESS);
    ASSERT_EQ(create(Note("D", "", "mine2", "n", 0, 60, mine)), TT_SUCCESS);
    long deleted = 0;
    std::string error;
    ASSERT_EQ(clusterDeleteGroup(mine, &deleted, &error), TT_SUCCESS) << error;
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(search(INDEX_ALL, ""), "theirs");
    EXPECT_EQ(makerCounts().deleted, 2);
    EXPECT_EQ(rawInteger("ZCARD dockel:ex"), 0) << "the deadline went with the note";
}

// A store that stops answering fails an operation within the timeout with a text that names
// it (a server that is only slow may still carry the operation out later); when it answers again,
// or comes back empty after a restart (the scripts forgotten), the next operation succeeds.
TEST_F(ClusterStore, StoreThatStopsAnsweringFailsWithinTheTimeoutAndRecovers) {
    useStore(redis->url(), "300");
    ASSERT_EQ(create(Note("S", "", "before")), TT_SUCCESS);
    redis->pause();
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_EQ(create(Note("S", "", "lost"), &error), TT_FAILED);
    const auto waited = std::chrono::steady_clock::now() - started;
    redis->resume();
    EXPECT_LT(waited, std::chrono::seconds(3)) << "bounded by the 300 ms timeout";
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(redis->port())), std::string::npos) << error;
    // The server runs what it had received once it answers again: the caller was told that
    // the outcome is unknown, not that nothing happened.
    const std::string found = search(INDEX_MSGID, id("S"));
    EXPECT_TRUE(found == "before" || found == "before,lost") << found;

    redis->stop();
    EXPECT_EQ(search(INDEX_MSGID, id("S")).rfind("error: ", 0), 0u);
    ASSERT_TRUE(redis->start()) << redis->why();
    ASSERT_EQ(create(Note("S", "", "after"), &error), TT_SUCCESS) << error;
    EXPECT_EQ(search(INDEX_MSGID, id("S")), "after");
    EXPECT_GE(clusterCounters().failures, 2);
}

// A store named by a host name is reached through its address (the lookup is bounded by the
// timeout; localhost comes from the hosts file, no network).
TEST_F(ClusterStore, StoreNamedByAHostNameIsReached) {
    useStore("redis://localhost:" + std::to_string(redis->port()) + "/0", "1000");
    std::string error;
    ASSERT_EQ(create(Note("H", "", "by-name"), &error), TT_SUCCESS) << error;
    EXPECT_EQ(search(INDEX_MSGID, id("H")), "by-name");
}

// Deployments with different key prefixes share one database and never meet: notes, counts and
// the creation sequence are each their own.
TEST_F(ClusterStore, DeploymentsWithDifferentPrefixesShareADatabaseApart) {
    const auto usePrefix = [](const char* prefix) {
        if (prefix == nullptr)
            unsetenv("DOCKEL_NOTE_STORE_PREFIX");
        else
            setenv("DOCKEL_NOTE_STORE_PREFIX", prefix, 1);
        clusterReloadSettings();
    };
    usePrefix("team-a");
    ASSERT_EQ(create(Note("P", "", "a")), TT_SUCCESS);
    usePrefix("team-b");
    ASSERT_EQ(create(Note("P", "", "b")), TT_SUCCESS);
    EXPECT_EQ(search(INDEX_MSGID, id("P")), "b");
    EXPECT_EQ(makerCounts().created, 1);
    usePrefix(nullptr);
    EXPECT_EQ(search(INDEX_ALL, ""), "") << "the default prefix sees neither";
    EXPECT_EQ(rawInteger("EXISTS team-a:seq"), 1);
    usePrefix("team-a");
    EXPECT_EQ(search(INDEX_ALL, ""), "a");
    usePrefix("a:b");  // a colon would let one prefix's keys run into another's
    std::string why;
    EXPECT_EQ(clusterConfigured(&why), FALSE);
    EXPECT_NE(why.find("prefix must be 1-64 of"), std::string::npos) << why;
    usePrefix(nullptr);
}

TEST_F(ClusterStore, SettingsAreCheckedAndThePasswordNeverShown) {
    struct Case {
        const char* url;
        const char* why;  // part of the reason; null: usable
    } cases[] = {
        {"", "no note store is configured"},
        {"http://127.0.0.1", "must start with redis://"},
        {"redis://user:secret@127.0.0.1:6379", "may not hold a user or password"},
        {"redis://127.0.0.1:99999/0", "port must be 1-65535"},
        {"redis://127.0.0.1:6379/x", "database must be a whole number"},
        {"redis://", "has no host"},
        {"redis://localhost", nullptr},
    };
    for (const Case& c : cases) {
        useStore(c.url);
        std::string why;
        EXPECT_EQ(clusterConfigured(&why), c.why == nullptr ? TRUE : FALSE) << c.url;
        if (c.why != nullptr) {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.url << ": " << why;
        }
        EXPECT_EQ(why.find("secret"), std::string::npos) << why;
    }

    // A password file others may read is refused; a wrong password is refused by the server
    // and the text does not show it.
    const std::string dir = servers::tempDir("cluster-pw");
    const std::string file = dir + "/password";
    std::ofstream(file) << "not-the-password\n";
    useStore(redis->url());
    chmod(file.c_str(), 0644);
    setenv("DOCKEL_NOTE_STORE_PASSWORD_FILE", file.c_str(), 1);
    clusterReloadSettings();
    std::string why;
    EXPECT_EQ(clusterConfigured(&why), FALSE);
    EXPECT_NE(why.find("no one else may read"), std::string::npos) << why;
    chmod(file.c_str(), 0600);
    clusterReloadSettings();
    ASSERT_EQ(clusterConfigured(&why), TRUE) << why;
    std::string error;
    EXPECT_EQ(create(Note("P", "", "p"), &error), TT_FAILED);  // the server has no password
    EXPECT_NE(error.find("refused the connection"), std::string::npos) << error;
    EXPECT_EQ(error.find("not-the-password"), std::string::npos) << error;
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// TLS: a note made and applied over a verified connection with a client certificate; every way
// the connection can be wrong is refused with a text that says which.
TEST_F(ClusterStore, TlsVerifiesTheServerAndShowsWhatWentWrong) {
    if (tlsPort == 0)
        GTEST_SKIP() << certificates->why();
    const servers::Certificates& c = *certificates;
    const std::string overTls = "rediss://127.0.0.1:" + std::to_string(tlsPort) + "/0";
    const TlsFiles good{c.path("ca.crt"), c.path("client.crt"), c.path("client.key")};
    useStore(overTls, "2000", good);
    EXPECT_EQ(clusterStoreAddress(), overTls) << "the address shows that the link uses TLS";
    std::string error;
    ASSERT_EQ(create(Note("T", "", "over-tls"), &error), TT_SUCCESS) << error;
    EXPECT_EQ(search(INDEX_MSGID, id("T")), "over-tls");

    // Each case fails fast but the one that has to wait for the store's answer to a handshake
    // it never reads (a plain port): it is given a short timeout.
    struct Case {
        std::string url;
        TlsFiles files;
        const char* why;
        const char* timeoutMs = "5000";
    } cases[] = {
        {overTls, {c.path("other-ca.crt"), good.cert, good.key}, "is not trusted"},
        {"rediss://localhost:" + std::to_string(tlsPort) + "/0", good,
         "is not for localhost (host name check failed)"},
        // The store's alert, or its closing the connection, whichever comes first.
        {overTls,
         {good.ca, "", ""},
         "(tlsv13 alert certificate required)|(does it require a client certificate?)"},
        {"rediss://127.0.0.1:" + std::to_string(redis->port()) + "/0", good,
         "did not end in time (is it a TLS port?)", "300"},
        {"redis://127.0.0.1:" + std::to_string(tlsPort) + "/0", {}, "use rediss://"},
    };
    for (const Case& k : cases) {
        useStore(k.url, k.timeoutMs, k.files);
        error.clear();
        EXPECT_EQ(create(Note("T", "", "refused"), &error), TT_FAILED) << k.url;
        const std::string why = k.why;
        const std::size_t bar = why.find('|');
        EXPECT_TRUE(
            error.find(why.substr(0, bar)) != std::string::npos ||
            (bar != std::string::npos && error.find(why.substr(bar + 1)) != std::string::npos))
            << k.url << ": " << error;
    }
    useStore(overTls, "2000", good);
    EXPECT_EQ(search(INDEX_MSGID, id("T")), "over-tls") << "no refused note was stored";
}

TEST_F(ClusterStore, TlsSettingsAreChecked) {
    if (tlsPort == 0)
        GTEST_SKIP() << certificates->why();
    const servers::Certificates& c = *certificates;
    const std::string overTls = "rediss://127.0.0.1:" + std::to_string(tlsPort) + "/0";
    const std::string dir = servers::tempDir("cluster-tls");
    const std::string link = dir + "/key-link", open = dir + "/open.key";
    ASSERT_EQ(symlink(c.path("client.key").c_str(), link.c_str()), 0);
    std::filesystem::copy_file(c.path("client.key"), open);
    chmod(open.c_str(), 0644);
    struct Case {
        std::string url;
        TlsFiles files;
        const char* why;
    } cases[] = {
        {redis->url(), {c.path("ca.crt"), "", ""}, "address is not rediss://"},
        {overTls, {c.path("ca.crt"), c.path("client.crt"), ""}, "must be given together"},
        {overTls, {c.path("ca.crt"), c.path("client.crt"), link}, "not a link"},
        {overTls, {c.path("ca.crt"), c.path("client.crt"), open}, "no one else may read"},
        {overTls, {c.path("client.key"), "", ""}, "holds no PEM certificate"},
        {overTls, {dir + "/missing.crt", "", ""}, "cannot open the note store CA file"},
        {overTls,
         {c.path("ca.crt"), c.path("server.crt"), c.path("client.key")},
         "does not match the certificate"},
    };
    for (const Case& k : cases) {
        useStore(k.url, "2000", k.files);
        std::string why;
        EXPECT_EQ(clusterConfigured(&why), FALSE) << k.why;
        EXPECT_NE(why.find(k.why), std::string::npos) << why;
        EXPECT_EQ(why.find("PRIVATE KEY"), std::string::npos) << why;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
