// The store's chains, indexes, search and release, driven directly: deployed
// Create records are built by the fixture and linked into the framework's
// chain, notes are made and released the way the behaviours do it, and every
// result is compared with a simple model.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alarm/alarm.h"
#include "node/node.h"
#include "store/chains.h"
#include "store/runs.h"
#include "store/treap.h"
#include "threads/threads.h"
#include "unicode/unicode.h"
#include "workers/workers.h"

namespace {

using Id = std::string;  // up to 24 bytes, zero padded in the note

std::vector<CciChar> wide(const std::string& text) {
    std::vector<CciChar> w(text.begin(), text.end());
    w.push_back(0);
    return w;
}

class StoreTest : public ::testing::Test {
  protected:
    void TearDown() override {
        for (deployedDockelCreate_t* node : nodes_) {
            dockelCreateInstance_t* next = nullptr;
            for (auto* note = node->instanceChainAnchor.nextInstanceP; note; note = next) {
                next = note->nextInstanceP;
                freeDockel(note);
            }
        }
        EXPECT_EQ(checkDockelChains(), TT_SUCCESS);
        EXPECT_TRUE(instanceAnchor.nextMsgIdP == nullptr);
        EXPECT_TRUE(instanceAnchor.nextCorrelIdP == nullptr);
        EXPECT_TRUE(instanceAnchor.nextBothP == nullptr);
        EXPECT_TRUE(instanceAnchor.nextAlarmP == nullptr);
        for (deployedDockelCreate_t* node : nodes_) {
            node->nextP->prevP = node->prevP;
            if (node->prevP)
                node->prevP->nextP = node->nextP;
            std::free(node->dockelNameP);
            std::free(node);
        }
    }

    // A deployed Create record linked as the newest of the framework's chain.
    deployedDockelCreate_t* makeNode(const char* name = nullptr,
                                     int32_t timeoutSeconds = DOCKEL_NO_TIMEOUT,
                                     int32_t numberOfApplications = 1) {
        auto* node =
            static_cast<deployedDockelCreate_t*>(std::calloc(1, sizeof(deployedDockelCreate_t)));
        node->dockelNameP = name ? UCdup(wide(name).data()) : nullptr;
        node->timeoutSeconds = timeoutSeconds;
        node->numberOfApplications = numberOfApplications;
        node->scope = SCOPE_EXECUTION_GROUP;
        node->instanceChainAnchor.scope = SCOPE_EXECUTION_GROUP;
        node->prevP = dockelCreateAnchor.prevP;
        node->nextP = &dockelCreateAnchor;
        if (dockelCreateAnchor.prevP)
            dockelCreateAnchor.prevP->nextP = node;
        dockelCreateAnchor.prevP = node;
        nodes_.push_back(node);
        return node;
    }

    // A local note made and linked in the order the Create behaviour uses.
    dockelCreateInstance_t* makeNote(deployedDockelCreate_t* node, const Id& msgId,
                                     const Id& correlId) {
        auto* note = allocateLocalNote(reinterpret_cast<const unsigned char*>("data"), 4);
        memcpy(note->msgId, msgId.data(), std::min<size_t>(msgId.size(), DOCKEL_ID_LENGTH));
        memcpy(note->correlId, correlId.data(),
               std::min<size_t>(correlId.size(), DOCKEL_ID_LENGTH));
        note->deployedCreateP = node;
        note->scope = SCOPE_EXECUTION_GROUP;
        note->prevInstanceP = &node->instanceChainAnchor;
        note->nextInstanceP = node->instanceChainAnchor.nextInstanceP;
        if (note->nextInstanceP)
            note->nextInstanceP->prevInstanceP = note;
        node->instanceChainAnchor.nextInstanceP = note;
        if (node->timeoutSeconds != DOCKEL_NO_TIMEOUT)
            setDockelTimeoutAlarm(note);
        updateAllIndexes(note, SCOPE_EXECUTION_GROUP);
        return note;
    }

    static std::vector<dockelCreateInstance_t*> search(const char* name, const Id& key,
                                                       int indexType) {
        unsigned char keyBytes[DOCKEL_BOTH_KEY_LENGTH] = {};
        memcpy(keyBytes, key.data(), std::min<size_t>(key.size(), sizeof keyBytes));
        dockelCreateInstance_t** table = nullptr;
        std::vector<CciChar> wideName = name ? wide(name) : std::vector<CciChar>{};
        int count = searchIndex(name ? wideName.data() : nullptr, keyBytes, indexType,
                                SCOPE_EXECUTION_GROUP, &table);
        std::vector<dockelCreateInstance_t*> found(table, table + count);
        EXPECT_EQ(table == nullptr, count == 0);
        std::free(table);
        return found;
    }

    static std::vector<dockelCreateInstance_t*> walk(dockelCreateInstance_t* first, size_t next) {
        std::vector<dockelCreateInstance_t*> members;
        for (auto* note = first; note; note = getLink(note, next)) members.push_back(note);
        return members;
    }

    std::vector<deployedDockelCreate_t*> nodes_;
};

// Every index holds every note in ascending key order, equal keys in the
// order the notes were made, whatever order they arrive in.
TEST_F(StoreTest, IndexesAreSortedAndStableAgainstModel) {
    deployedDockelCreate_t* node = makeNode();
    std::mt19937 random(7);
    std::vector<dockelCreateInstance_t*> made;
    for (int i = 0; i < 200; ++i) {
        // Few distinct values, so that equal keys are common; bytes above 0x7f
        // check that keys compare unsigned.
        Id msgId(1, static_cast<char>("\x01\x80\xff"[random() % 3]));
        msgId += std::to_string(random() % 4);
        Id correlId = std::to_string(random() % 5) + "\xfe";
        made.push_back(makeNote(node, msgId, correlId));
    }
    ASSERT_EQ(checkDockelChains(), TT_SUCCESS);
    ASSERT_EQ(countDockels(), 200);
    orderLocalIndexes();  // notes with a key of their own wait out of the order until now
    ASSERT_EQ(checkDockelChains(), TT_SUCCESS);

    struct Case {
        const char* name;
        size_t offset, length;
        size_t next;
    } cases[] = {
        {"MsgId", offsetof(dockelCreateInstance_t, msgId), 24,
         offsetof(dockelCreateInstance_t, nextMsgIdP)},
        {"CorrelId", offsetof(dockelCreateInstance_t, correlId), 24,
         offsetof(dockelCreateInstance_t, nextCorrelIdP)},
        {"Both", offsetof(dockelCreateInstance_t, msgId), 48,
         offsetof(dockelCreateInstance_t, nextBothP)},
    };
    for (const Case& c : cases) {
        std::vector<dockelCreateInstance_t*> expected = made;
        std::stable_sort(expected.begin(), expected.end(), [&](auto* a, auto* b) {
            return memcmp(reinterpret_cast<unsigned char*>(a) + c.offset,
                          reinterpret_cast<unsigned char*>(b) + c.offset, c.length) < 0;
        });
        EXPECT_EQ(walk(getLink(&instanceAnchor, c.next), c.next), expected) << c.name;
    }
    // A search returns exactly the model's notes with that key, in index order.
    for (const char* first : {"\x01", "\x80", "\xff"})
        for (int n = 0; n < 5; ++n) {
            Id key = std::string(first) + std::to_string(n);
            unsigned char padded[24] = {};
            std::memcpy(padded, key.data(), key.size());
            std::vector<dockelCreateInstance_t*> expected;
            for (dockelCreateInstance_t* note : made)
                if (memcmp(note->msgId, padded, sizeof padded) == 0)
                    expected.push_back(note);
            EXPECT_EQ(search(nullptr, key, INDEX_MSGID), expected) << "key " << n;
        }
    // The instance chain is newest first.
    std::vector<dockelCreateInstance_t*> newestFirst(made.rbegin(), made.rend());
    EXPECT_EQ(walk(node->instanceChainAnchor.nextInstanceP,
                   offsetof(dockelCreateInstance_t, nextInstanceP)),
              newestFirst);
}

// Randomised operation sequences (create, apply under every index type with and without a
// name, delete, expire, undeploy) against a model that keeps the notes in creation order and
// finds them as the sorted chains define: ascending key, equal keys in creation order. Keys
// arrive equal, rising, falling and at random. After every operation every index, the alarm
// chain and their trees must match the model.
TEST_F(StoreTest, RandomOperationsMatchTheListModel) {
    enum Pattern { EQUAL, RISING, FALLING, RANDOM };
    for (Pattern pattern : {EQUAL, RISING, FALLING, RANDOM}) {
        SCOPED_TRACE(testing::Message() << "key pattern " << pattern);
        std::mt19937 random(11 + pattern);
        // Two nodes share a timeout, so a note's alarm often goes after the other node's
        // notes rather than right after its own node's previous note.
        deployedDockelCreate_t* nodes[] = {makeNode("a", 60, 1), makeNode("b", 10, 2),
                                           makeNode(nullptr, DOCKEL_NO_TIMEOUT, 0),
                                           makeNode("a", -5, 3), makeNode("c", 10, 1)};
        std::vector<dockelCreateInstance_t*> model;  // creation order
        auto idFor = [&](unsigned n) {
            unsigned v = pattern == EQUAL     ? 7
                         : pattern == RISING  ? n
                         : pattern == FALLING ? 100000 - n
                                              : static_cast<unsigned>(random() % 16);
            Id id(4, '\0');
            for (int i = 0; i < 4; ++i) id[i] = static_cast<char>(v >> (24 - 8 * i));
            return id;
        };
        auto sortedBy = [&](size_t offset, size_t length) {
            std::vector<dockelCreateInstance_t*> sorted = model;
            std::stable_sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) {
                return memcmp(reinterpret_cast<unsigned char*>(a) + offset,
                              reinterpret_cast<unsigned char*>(b) + offset, length) < 0;
            });
            return sorted;
        };
        auto forget = [&](dockelCreateInstance_t* note) {
            model.erase(std::find(model.begin(), model.end(), note));
        };
        // The chains are compared with the model only after the notes that wait out of the
        // order are placed, which happens at one check in four, so that searches also meet
        // indexes holding unordered notes.
        auto checkAgainstModel = [&](bool placeUnordered) {
            ASSERT_EQ(checkDockelChains(), TT_SUCCESS);
            if (placeUnordered) {
                orderLocalIndexes();
                ASSERT_EQ(checkDockelChains(), TT_SUCCESS);
                ASSERT_EQ(
                    walk(instanceAnchor.nextMsgIdP, offsetof(dockelCreateInstance_t, nextMsgIdP)),
                    sortedBy(offsetof(dockelCreateInstance_t, msgId), 24));
                ASSERT_EQ(walk(instanceAnchor.nextCorrelIdP,
                               offsetof(dockelCreateInstance_t, nextCorrelIdP)),
                          sortedBy(offsetof(dockelCreateInstance_t, correlId), 24));
                ASSERT_EQ(
                    walk(instanceAnchor.nextBothP, offsetof(dockelCreateInstance_t, nextBothP)),
                    sortedBy(offsetof(dockelCreateInstance_t, msgId), 48));
            }
            std::vector<dockelCreateInstance_t*> alarms;
            for (dockelCreateInstance_t* note : model)
                if (note->deployedCreateP->timeoutSeconds != DOCKEL_NO_TIMEOUT)
                    alarms.push_back(note);
            std::stable_sort(alarms.begin(), alarms.end(),
                             [](auto* a, auto* b) { return a->timeoutTime < b->timeoutTime; });
            ASSERT_EQ(walk(instanceAnchor.nextAlarmP, offsetof(dockelCreateInstance_t, nextAlarmP)),
                      alarms);
        };
        for (unsigned step = 0; step < 1500; ++step) {
            const unsigned action = random() % 20;
            if (action < 11) {
                deployedDockelCreate_t* node = nodes[random() % 5];
                model.push_back(makeNote(node, idFor(step), idFor(step / 3)));
            } else if (action < 18 && !model.empty()) {
                // Apply: search for the key of a note the model holds (or every note), and
                // count and release local notes the way the Apply behaviour does.
                static const struct {
                    int type;
                    size_t offset, length;
                } types[] = {{INDEX_MSGID, offsetof(dockelCreateInstance_t, msgId), 24},
                             {INDEX_CORRELID, offsetof(dockelCreateInstance_t, correlId), 24},
                             {INDEX_BOTH, offsetof(dockelCreateInstance_t, msgId), 48},
                             {INDEX_ALL, offsetof(dockelCreateInstance_t, msgId), 24}};
                const auto& t = types[random() % 4];
                const char* name = random() % 3 == 0 ? "a" : nullptr;
                const auto* probe = reinterpret_cast<const char*>(model[random() % model.size()]);
                const Id key(probe + t.offset, t.length);
                std::vector<dockelCreateInstance_t*> expected;
                for (dockelCreateInstance_t* note : sortedBy(t.offset, t.length)) {
                    const bool keyMatches = t.type == INDEX_ALL ||
                                            memcmp(reinterpret_cast<const char*>(note) + t.offset,
                                                   key.data(), t.length) == 0;
                    const CciChar* noteName = note->deployedCreateP->dockelNameP;
                    const bool nameMatches =
                        name == nullptr || (noteName != nullptr && noteName[0] == 'a');
                    if (keyMatches && nameMatches)
                        expected.push_back(note);
                }
                std::vector<dockelCreateInstance_t*> found = search(name, key, t.type);
                ASSERT_EQ(found, expected) << "step " << step << " index type " << t.type;
                for (dockelCreateInstance_t* note : found) {
                    const int32_t limit = note->deployedCreateP->numberOfApplications;
                    if (limit != 0 && ++note->numTimesApplied == limit) {
                        forget(note);
                        freeDockel(note);
                    }
                }
            } else if (action == 18) {
                // Expiry: the notes of the node with a timeout in the past go.
                // (Which notes go is read before they are freed.)
                std::vector<dockelCreateInstance_t*> kept;
                for (dockelCreateInstance_t* note : model)
                    if (note->deployedCreateP != nodes[3])
                        kept.push_back(note);
                expireDockels();
                model = kept;
            } else {
                // Delete or undeploy: every note of one node goes.
                deployedDockelCreate_t* node = nodes[random() % 3];
                dockelCreateInstance_t* next = nullptr;
                for (auto* note = node->instanceChainAnchor.nextInstanceP; note; note = next) {
                    next = note->nextInstanceP;
                    forget(note);
                    freeDockel(note);
                }
            }
            checkAgainstModel(random() % 4 == 0);
            if (HasFatalFailure())
                return;
        }
        for (deployedDockelCreate_t* node : nodes) {
            dockelCreateInstance_t* next = nullptr;
            for (auto* note = node->instanceChainAnchor.nextInstanceP; note; note = next) {
                next = note->nextInstanceP;
                freeDockel(note);
            }
        }
    }
}

// A listing visits every note once, in (MsgId, creation) order, in batches, also when more
// notes wait out of the order than one step of the listing places (it places them in steps).
TEST_F(StoreTest, ListingWalksEveryNoteInOrderInBatches) {
    deployedDockelCreate_t* node = makeNode();
    std::mt19937 random(5);
    std::vector<dockelCreateInstance_t*> made;
    for (int i = 0; i < 9000; ++i) {
        Id msgId(4, '\0');
        const unsigned v = static_cast<unsigned>(random() % 20000);  // some keys twice
        for (int b = 0; b < 4; ++b) msgId[b] = static_cast<char>(v >> (24 - 8 * b));
        made.push_back(makeNote(node, msgId, ""));
    }
    std::vector<dockelCreateInstance_t*> expected = made;
    std::stable_sort(expected.begin(), expected.end(),
                     [](auto* a, auto* b) { return memcmp(a->msgId, b->msgId, 24) < 0; });
    std::vector<const dockelCreateInstance_t*> seen;
    dockelWalkPosition_t position{};
    for (int visited;
         (visited = walkDockels(
              &position, 700,
              [](const dockelView_t&view, void*data) {
                  static_cast<std::vector<const dockelCreateInstance_t*>*>(data)->push_back(
                      view.note);
              },
              &seen)) > 0;)
        ASSERT_LE(visited, 700);
    EXPECT_EQ(std::vector<const dockelCreateInstance_t*>(expected.begin(), expected.end()), seen);
    EXPECT_EQ(checkDockelChains(), TT_SUCCESS);
}

// Each index type finds exactly the notes whose key matches, in index order.
TEST_F(StoreTest, SearchFindsMatchingKeysPerIndexType) {
    deployedDockelCreate_t* node = makeNode();
    dockelCreateInstance_t* a1 = makeNote(node, "A", "X");
    dockelCreateInstance_t* b = makeNote(node, "B", "A");
    dockelCreateInstance_t* a2 = makeNote(node, "A", "Y");
    dockelCreateInstance_t* a3 = makeNote(node, "A", "X");

    Id bothAX = Id("A") + Id(23, '\0') + "X";
    struct Case {
        const char* what;
        Id key;
        int indexType;
        std::vector<dockelCreateInstance_t*> expected;
    } cases[] = {
        {"three equal MsgIds in the order made", "A", INDEX_MSGID, {a1, a2, a3}},
        {"CorrelId index", "A", INDEX_CORRELID, {b}},
        {"both identifiers", bothAX, INDEX_BOTH, {a1, a3}},
        {"all notes in MsgId order", "ignored", INDEX_ALL, {a1, a2, a3, b}},
        {"no match", "Z", INDEX_MSGID, {}},
        {"a key that is a prefix of a stored id does not match", "", INDEX_CORRELID, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(nullptr, c.key, c.indexType), c.expected) << c.what;
    // Searching hands notes out; it does not count or release local notes.
    EXPECT_EQ(a1->numTimesApplied, 0);
    EXPECT_EQ(countDockels(), 4);
}

// An Apply node with a DockelName sees only notes of Create nodes with that
// name; one without a name sees every note.
TEST_F(StoreTest, SearchFiltersByLiveDockelName) {
    deployedDockelCreate_t* named = makeNode("D1");
    deployedDockelCreate_t* other = makeNode("D2");
    deployedDockelCreate_t* unnamed = makeNode(nullptr);
    dockelCreateInstance_t* n1 = makeNote(named, "K", "");
    dockelCreateInstance_t* n2 = makeNote(other, "K", "");
    dockelCreateInstance_t* n3 = makeNote(unnamed, "K", "");

    EXPECT_EQ(search("D1", "K", INDEX_MSGID), std::vector{n1});
    EXPECT_EQ(search("D2", "", INDEX_ALL), std::vector{n2});
    EXPECT_EQ(search("d1", "K", INDEX_MSGID), std::vector<dockelCreateInstance_t*>{});
    EXPECT_EQ(search(nullptr, "K", INDEX_MSGID), (std::vector{n1, n2, n3}));
    // The name is read from the Create node when searching.
    std::free(other->dockelNameP);
    other->dockelNameP = UCdup(wide("D1").data());
    EXPECT_EQ(search("D1", "K", INDEX_MSGID), (std::vector{n1, n2}));
}

// Releasing notes anywhere in the chains keeps every chain consistent, and
// releasing the last one leaves every anchor empty.
TEST_F(StoreTest, ReleaseUnlinksFromEveryChain) {
    deployedDockelCreate_t* node = makeNode(nullptr, 60);
    deployedDockelCreate_t* plain = makeNode();
    std::vector<dockelCreateInstance_t*> notes;
    for (const char* id : {"C", "A", "B", "A", "D"}) notes.push_back(makeNote(node, id, id));
    dockelCreateInstance_t* plainNote = makeNote(plain, "B", "B");
    std::vector<dockelCreateInstance_t*> alarmsBefore =
        walk(instanceAnchor.nextAlarmP, offsetof(dockelCreateInstance_t, nextAlarmP));

    // A note of a node without a timeout leaves the alarm chain alone.
    freeDockel(plainNote);
    EXPECT_EQ(walk(instanceAnchor.nextAlarmP, offsetof(dockelCreateInstance_t, nextAlarmP)),
              alarmsBefore);
    for (int index : {2, 0, 4, 1, 3}) {  // middle, newest, oldest, ...
        freeDockel(notes[index]);
        ASSERT_EQ(checkDockelChains(), TT_SUCCESS) << "after releasing note " << index;
    }
    EXPECT_TRUE(node->instanceChainAnchor.nextInstanceP == nullptr);
    EXPECT_TRUE(instanceAnchor.nextMsgIdP == nullptr);
    EXPECT_TRUE(instanceAnchor.nextAlarmP == nullptr);
}

// A node's TimeoutSeconds may change after it made notes; release follows
// where each note actually is, so the alarm chain never keeps a freed note
// and a note that was never armed is not unlinked from it.
TEST_F(StoreTest, ReleaseAfterTimeoutAttributeChanged) {
    deployedDockelCreate_t* node = makeNode(nullptr, 60);
    dockelCreateInstance_t* armed = makeNote(node, "A", "A");
    node->timeoutSeconds = DOCKEL_NO_TIMEOUT;
    dockelCreateInstance_t* unarmed = makeNote(node, "B", "B");
    dockelCreateInstance_t* stays = makeNote(makeNode(nullptr, 60), "C", "C");
    node->timeoutSeconds = 30;

    freeDockel(unarmed);
    freeDockel(armed);
    EXPECT_EQ(walk(instanceAnchor.nextAlarmP, offsetof(dockelCreateInstance_t, nextAlarmP)),
              std::vector{stays});
    EXPECT_EQ(checkDockelChains(), TT_SUCCESS);
}

// The alarm chain is ordered by expiry; equal expiry keeps arrival order.
// A pass frees exactly the notes whose time has come and says how long to
// sleep until the next one.
TEST_F(StoreTest, AlarmChainOrderAndExpiryPass) {
    deployedDockelCreate_t* late = makeNode(nullptr, 60);
    deployedDockelCreate_t* soon = makeNode(nullptr, 10);
    deployedDockelCreate_t* past = makeNode(nullptr, -5);  // stored as it is: already expired
    dockelCreateInstance_t* a = makeNote(late, "A", "A");
    dockelCreateInstance_t* b = makeNote(soon, "B", "B");
    dockelCreateInstance_t* p1 = makeNote(past, "P", "P");
    dockelCreateInstance_t* p2 = makeNote(past, "Q", "Q");
    ASSERT_EQ(walk(instanceAnchor.nextAlarmP, offsetof(dockelCreateInstance_t, nextAlarmP)),
              (std::vector{p1, p2, b, a}));

    int sleepMillis = expireDockels();
    EXPECT_EQ(walk(instanceAnchor.nextAlarmP, offsetof(dockelCreateInstance_t, nextAlarmP)),
              (std::vector{b, a}));
    EXPECT_EQ(countDockels(), 2);
    EXPECT_GT(sleepMillis, 9000);
    EXPECT_LE(sleepMillis, 10000);
    EXPECT_EQ(checkDockelChains(), TT_SUCCESS);
}

TEST_F(StoreTest, AlarmSleepIsBoundedForLongAndMissingTimeouts) {
    EXPECT_EQ(expireDockels(), THREAD_WAIT_FOREVER_MS);  // empty chain
    // 30 days is more milliseconds than a wait can take; the largest
    // timeout must not wrap around into the past either.
    deployedDockelCreate_t* month = makeNode(nullptr, 30 * 24 * 3600);
    makeNote(month, "M", "M");
    EXPECT_EQ(expireDockels(), THREAD_WAIT_FOREVER_MS);
    deployedDockelCreate_t* longest = makeNode(nullptr, 2147483646);
    makeNote(longest, "L", "L");
    EXPECT_EQ(expireDockels(), THREAD_WAIT_FOREVER_MS);
    EXPECT_EQ(countDockels(), 2);
}

// The alarm thread frees a note with a one-second timeout about one second after it was made --
// not before -- and ends when asked to. It is woken only for a note that expires before it would
// look again: first it sleeps until an hour-long note expires; that note goes, and the one-second
// note made then still expires on time.
TEST_F(StoreTest, AlarmThreadExpiresNoteOnTime) {
    if (dockelChainMutex == nullptr) {
        ASSERT_EQ(threadCreateMutex(0, &dockelChainMutex), 0);
        ASSERT_EQ(threadCreateMutex(0, &alarmThreadSyncMutex), 0);
        ASSERT_EQ(threadCreateCondVar(dockelChainMutex, &alarmThreadWorkCondVar), 0);
        ASSERT_EQ(threadCreateCondVar(alarmThreadSyncMutex, &alarmThreadSyncCondVar), 0);
    }
    alarmWorker.shutdownRequested = FALSE;
    threadHandle_t thread;
    ASSERT_EQ(threadCreateThread(processAlarms, nullptr, &thread), 0);
    struct Stopper {
        threadHandle_t thread;
        ~Stopper() {
            threadMutexLock(dockelChainMutex);
            alarmWorker.shutdownRequested = TRUE;
            threadCondSignal(alarmThreadWorkCondVar);
            threadMutexUnlock(dockelChainMutex);
            threadJoin(thread);
            alarmWorker.shutdownRequested = FALSE;
        }
    } stopper{thread};
    // Polls `done` under dockelChainMutex every 5 ms, for at most 10 s.
    auto waitFor = [](auto done) REQUIRES(!dockelChainMutex) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                ThreadMutexGuard lock(dockelChainMutex);
                if (done())
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };

    deployedDockelCreate_t* hour = makeNode(nullptr, 3600);
    dockelCreateInstance_t* later = nullptr;
    {
        ThreadMutexGuard lock(dockelChainMutex);
        later = makeNote(hour, "H", "H");
        wakeAlarmThreadBefore(later->timeoutTime);
    }
    ASSERT_TRUE(waitFor([&]() REQUIRES(dockelChainMutex) {
        const int64_t wake = alarmThreadWakeTime();  // INT64_MAX: not asleep yet
        return wake != INT64_MAX && wake > currentTimeMillis() + 1800 * 1000;
    })) << "the alarm thread did not go to sleep until the hour-long note";
    {
        ThreadMutexGuard lock(dockelChainMutex);
        freeDockel(later);
    }

    deployedDockelCreate_t* node = makeNode(nullptr, 1);
    auto start = std::chrono::steady_clock::now();
    {
        ThreadMutexGuard lock(dockelChainMutex);
        dockelCreateInstance_t* note = makeNote(node, "T", "T");
        wakeAlarmThreadBefore(note->timeoutTime);
    }
    const bool expired = waitFor([]() REQUIRES(dockelChainMutex) { return countDockels() == 0; });
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(expired) << "note not expired within 10 s";
    EXPECT_GE(elapsed.count(), 990);   // the wall and steady clocks may differ by a little
    EXPECT_LT(elapsed.count(), 1500);  // and within about half a second after its time
}

}  // namespace

// A local note and its tree share one allocation: the tree survives intact in every size class
// and past the largest (the process heap), slots of the pool start on 512-byte boundaries, and
// memory given back is used again.
TEST(LocalNoteMemory, TreeIsKeptBesideTheNoteInEverySize) {
    const uint32_t record = sizeof(dockelCreateInstance_t);
    struct Case {
        uint32_t dataLength;
        bool pooled;
    } cases[] = {{0, true},
                 {512 - record, true},
                 {512 - record + 1, true},
                 {4096 - record, true},
                 {4096 - record + 1, false},
                 {100000, false}};
    std::vector<dockelCreateInstance_t*> notes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataLength);
        std::vector<unsigned char> data(c.dataLength);
        for (uint32_t i = 0; i < c.dataLength; ++i) data[i] = static_cast<unsigned char>(i * 7);
        dockelCreateInstance_t* note = allocateLocalNote(data.data(), c.dataLength);
        ASSERT_NE(note, nullptr);
        // The record is packed: its fields are read by value, never bound to a reference.
        const uint32_t length = note->savedDataLength;
        const unsigned char* saved = note->savedDataP;
        const dockelCreateInstance_t* next = note->nextMsgIdP;
        const bool_t isGlobal = note->isGlobal;
        EXPECT_EQ(length, c.dataLength);
        EXPECT_EQ(saved, reinterpret_cast<unsigned char*>(note) + record);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), saved));
        EXPECT_EQ(isGlobal, FALSE);
        EXPECT_EQ(next, nullptr);
        if (c.pooled) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(note) % 512, 0u);
        }
        notes.push_back(note);
    }
    // A released slot is the next one its class hands out.
    dockelCreateInstance_t* second = notes[1];
    releaseLocalNote(second);
    EXPECT_EQ(allocateLocalNote(nullptr, 0), second);
    for (dockelCreateInstance_t* note : notes) releaseLocalNote(note);
    // The pool is empty: the class keeps the region it was carving and starts it over, so a
    // flow with one note at a time maps nothing per note.
    const auto regionOf = [](const void* note) {
        return reinterpret_cast<uintptr_t>(note) & ~((uintptr_t{2} << 20) - 1);
    };
    dockelCreateInstance_t* again = allocateLocalNote(nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(again), regionOf(notes[1]));
    again->msgId[0] = 1;
    releaseLocalNote(again);
}

// Emptied after it grew, the pool gives back every region but the one it carves from: the
// earlier ones are no longer mapped.
TEST(LocalNoteMemory, EmptiedPoolUnmapsAllButTheRegionItCarves) {
    constexpr int kNotes = 9000;  // 512-byte slots: 4 096 to a region, so three regions
    std::vector<dockelCreateInstance_t*> notes;
    for (int i = 0; i < kNotes; ++i) {
        notes.push_back(allocateLocalNote(nullptr, 0));
        ASSERT_NE(notes.back(), nullptr);
    }
    const auto regionOf = [](const void* note) {
        return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(note) &
                                       ~((uintptr_t{2} << 20) - 1));
    };
    void* first = regionOf(notes.front());
    void* last = regionOf(notes.back());
    ASSERT_NE(first, last);
    for (dockelCreateInstance_t* note : notes) releaseLocalNote(note);
    errno = 0;
    EXPECT_EQ(msync(first, 4096, MS_ASYNC), -1);
    EXPECT_EQ(errno, ENOMEM) << "the first region is still mapped";
    EXPECT_EQ(msync(last, 4096, MS_ASYNC), 0) << "the region being carved was unmapped";
    dockelCreateInstance_t* again = allocateLocalNote(nullptr, 0);
    EXPECT_EQ(static_cast<void*>(again), last);
    releaseLocalNote(again);
}

// The run-head table alone, against a map from key to head: heads set, handed on to a note of
// the same key and removed, at random, while the table grows to thousands of runs and shrinks
// back (so that erasure's backward shift meets long probe sequences).
TEST(RunTable, MatchesAModelThroughGrowthShrinkAndErasure) {
    constexpr int kNotes = 7500;  // three notes per key
    constexpr int kKeys = 2500;
    std::vector<dockelCreateInstance_t> notes(kNotes);
    std::mt19937 random(5);
    for (int i = 0; i < kNotes; ++i) {
        std::memset(&notes[i], 0, sizeof notes[i]);
        const uint32_t key = static_cast<uint32_t>(i % kKeys);
        std::memcpy(notes[i].msgId + 20, &key, sizeof key);  // differ only in the last bytes
    }
    auto keyOf = [&](int i) { return std::string(notes[i].msgId, notes[i].msgId + 24); };
    keyRuns_t runs(offsetof(dockelCreateInstance_t, msgId), DOCKEL_ID_LENGTH);
    std::map<std::string, int> model;  // key -> head note

    for (int round = 0; round < 4; ++round) {
        const bool filling = round % 2 == 0;  // then drain, so the table grows and shrinks
        for (int step = 0; step < 40000; ++step) {
            const int i = static_cast<int>(random() % kNotes);
            if (random() % 4 < (filling ? 3u : 1u)) {
                runs.setHead(&notes[i]);  // a new run, or a new head for its key's run
                model[keyOf(i)] = i;
                continue;
            }
            const int heir = (i + kKeys) % kNotes;  // a note of the same key
            const bool handOn = random() % 3 == 0;
            runs.replaceHead(&notes[i], handOn ? &notes[heir] : nullptr);
            auto it = model.find(keyOf(i));
            if (it == model.end() || it->second != i)
                continue;  // not a head: nothing changes
            if (handOn)
                it->second = heir;
            else
                model.erase(it);
        }
        ASSERT_TRUE(runs.usable());
        ASSERT_EQ(runs.count(), model.size()) << "round " << round;
        for (int k = 0; k < kKeys; ++k) {
            auto it = model.find(keyOf(k));
            EXPECT_EQ(runs.find(notes[k].msgId), it == model.end() ? nullptr : &notes[it->second])
                << "key " << k << " round " << round;
        }
    }
    runs.reset();
    EXPECT_EQ(runs.count(), 0u);
    EXPECT_EQ(runs.find(notes[0].msgId), nullptr);
}

// The trees' inline key comparison orders keys as memcmp does: the same sign for keys that
// differ in any byte (high bit set or not), in the first eight-byte word or a later one, for the
// lengths the indexes use and for tails shorter than a word.
TEST(KeyOrder, InlineComparisonHasTheSignOfMemcmp) {
    std::mt19937 random(11);
    for (std::size_t length : {0u, 1u, 7u, 8u, 13u, 24u, 48u}) {
        for (int trial = 0; trial < 2000; ++trial) {
            unsigned char a[48], b[48];
            for (std::size_t i = 0; i < length; ++i)
                a[i] = b[i] = static_cast<unsigned char>(random());
            if (length > 0 && trial % 4 != 0)  // one differing byte, anywhere (some equal keys)
                b[random() % length] = static_cast<unsigned char>(random());
            const int expected = std::memcmp(a, b, length);
            const int sign = expected < 0 ? -1 : expected > 0 ? 1 : 0;
            ASSERT_EQ(treap::compareBytes(a, b, length), sign) << "length " << length;
            ASSERT_EQ(treap::compareBytes(b, a, length), -sign) << "length " << length;
        }
    }
}
