/*
 * Cluster scope: notes held in a Redis server that every broker host
 * reaches, so that a reply handled on one host finds the note its request
 * left on another.
 *
 * What this module promises
 *  - Every operation on the store is one Lua script, run atomically by the
 *    server (EVALSHA, with EVAL when the server has forgotten the script),
 *    in one round trip.  No two hosts ever see a note half made, half
 *    counted or half removed.
 *  - Order: a search hands out the notes of one key in memcmp order of the
 *    key, equal keys in creation order (one sequence for the whole store),
 *    and AllMessages in MsgId order, the same as the machine scopes.
 *  - NumberOfApplications is counted on the server: a note with limit n is
 *    handed out exactly n times, however many hosts search at once.
 *  - Expiry: a note's deadline is kept on the server (server clock).  A
 *    note past its deadline is never handed out; whoever removes it (an
 *    expiry pass of any host, or a search that meets it) is the one that
 *    expired it, and only one can.  Notes expire even when their maker
 *    never comes back.
 *  - Notes outlive the process that made them: nothing here removes a note
 *    because its maker ended.  Delete removes the notes made by the same
 *    broker and execution group (through any of its processes, the current
 *    one or an earlier one) for one DockelName and CopyDataFrom.
 *  - A store that does not answer makes an operation fail with a text
 *    (never with the password) after at most the configured timeout; the
 *    next operation connects again.
 *
 * Layout on the server, below the prefix P ("dockel"):
 *    P:seq        counter: creation sequence s, 8 bytes big-endian below
 *    P:m:<MsgId>  hash of the notes with this MsgId: field s, value the note's record (one
 *                 string: deadline, applications so far, NumberOfApplications, made at,
 *                 MsgId, CorrelId, DockelName as CciChars, maker group, maker, the serialised
 *                 tree; laid out in cluster.cpp)
 *    P:c:<CorrelId> hash of the notes with this CorrelId: field s, value their MsgId
 *                 A search reads the one hash of its key (MsgId+CorrelId reads the MsgId's) and
 *                 orders what it hands out by the creation number; AllMessages reads every
 *                 MsgId hash and orders by MsgId (memcmp), then s.  Nothing ordered is kept for
 *                 every note: making and using up a note is a few constant-time steps, however
 *                 many notes share a key (all the notes without a CorrelId share one).
 *    P:ex         sorted set of MsgId+s by deadline (ms of the server clock; notes with a
 *                 timeout only)
 *    P:g:<group>  set of the MsgId+s made by one maker group (notes with a DockelName
 *                 only: no Delete node reaches the others)
 *    P:cnt        hash of counts per maker: field <maker>\0c made, \0u used up, \0x
 *                 expired, \0d deleted; changed by the script that makes or removes
 *                 the note, so they are exact whichever host does it (the notes in the store
 *                 are those made less those removed)
 *
 * Configuration (read once per process, from the environment the broker
 * runtime sets from its flow file's [broker] section):
 *    DOCKEL_NOTE_STORE               redis://host[:port][/db], or rediss:// for TLS (the
 *                                    server's certificate checked for host; link.h)
 *    DOCKEL_NOTE_STORE_PASSWORD      the password, or
 *    DOCKEL_NOTE_STORE_PASSWORD_FILE a file of ours (mode 0600 or tighter) holding it
 *    DOCKEL_NOTE_STORE_TIMEOUT_MS    longest wait for the store, 1-600000, default 2000
 *    DOCKEL_NOTE_STORE_PREFIX        P, 1-64 of A-Z a-z 0-9 . _ -, default "dockel": deployments
 *                                    with different prefixes share a database and never meet
 *    DOCKEL_NOTE_STORE_TLS_CA_FILE   with rediss://: the certificates to trust (PEM; default:
 *                                    the system's)
 *    DOCKEL_NOTE_STORE_TLS_CERT_FILE with rediss://: our certificate (PEM), and
 *    DOCKEL_NOTE_STORE_TLS_KEY_FILE  its key: a file of ours, mode 0600 or tighter, not a link
 *
 * Thread safety: every function may be called from any thread at once; the
 * connections are pooled under the module's own lock, which is taken alone
 * (never while holding dockelChainMutex or a segment lock is required, and
 * no function here takes those).  No function here may be called while
 * holding dockelChainMutex: a store that does not answer would hold it up
 * to the timeout.
 */
#ifndef DOCKEL_CLUSTER_CLUSTER_H
#define DOCKEL_CLUSTER_CLUSTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "broker/cni.h"
#include "retcodes/messages.h"
#include "retcodes/retcodes.h"
#include "store/store.h"

/* TRUE when DOCKEL_NOTE_STORE names a usable store; otherwise FALSE and *whyP
 * says what is missing or wrong.  Reads the environment on first use only. */
bool_t clusterConfigured(std::string* whyP);

/* Reads the environment again and drops every pooled connection (tests, and a
 * process whose settings changed). */
void clusterReloadSettings(void);

/* The group of notes a Create node of this broker and execution group makes
 * under a DockelName and CopyDataFrom; Delete removes by it.  A null name
 * gives the empty group: such notes are in no group. */
std::string clusterGroupOf(const CciChar* dockelName, const CciChar* copyDataFrom);

/* What a Create node stores. */
struct clusterNoteSpec_t {
    const unsigned char* msgId;    /* DOCKEL_ID_LENGTH bytes */
    const unsigned char* correlId; /* DOCKEL_ID_LENGTH bytes */
    const unsigned char* data;     /* the serialised tree */
    uint32_t dataLength;
    const CciChar* dockelName; /* null: no name */
    int32_t numberOfApplications;
    int32_t timeoutSeconds; /* DOCKEL_NO_TIMEOUT: none; negative: already expired */
    std::string group;      /* clusterGroupOf */
    std::string maker;      /* clusterMakerOf */
};

/* Who made a note, as the store keeps it with the note and counts per maker: this broker and
 * execution group, and the Create node's flow and label (UTF-8), NUL-separated. */
std::string clusterMakerOf(const CciChar* flowName, const CciChar* label);

/* Stores one note.  TT_SUCCESS, or TT_FAILED with *errorP set; nothing stored then. */
int clusterCreateNote(const clusterNoteSpec_t& spec, std::string* errorP);

/* Hands out the notes whose key equals `key` (as searchIndex, store/store.h,
 * with its index types) that pass the name filter, counting each
 * application on the server and removing the notes used up.  Each match is
 * appended to *matchesP as a private copy (isGlobal TRUE, scope
 * SCOPE_CLUSTER, savedDataP inside it) that the caller frees with free().
 * TT_SUCCESS, or TT_FAILED with *errorP set and *matchesP unchanged. */
int clusterSearch(const CciChar* dockelName, const unsigned char* key, int indexType,
                  std::vector<dockelCreateInstance_t*>* matchesP, std::string* errorP);

/* Removes every note of one maker group; *deletedP is how many. */
int clusterDeleteGroup(const std::string& group, long* deletedP, std::string* errorP);

/* One expiry pass: removes the notes past their deadline (at most `limit`).
 * *expiredP is how many this call removed, *nextMsP the wait until the next
 * deadline (-1: none). */
int clusterExpireDue(long limit, long* expiredP, long* nextMsP, std::string* errorP);

/* Raises the broker exception of a store failure (message MSG_NOTE_STORE_FAILURE,
 * inserts: broker name, text). */
[[noreturn]] void throwNoteStoreFailure(const char* file, int line, const char* function,
                                        const std::string& text);

/* The process's expiry thread: runs expiry passes while Cluster nodes are
 * deployed.  Start is idempotent; stop joins it (no lock held by the caller). */
void clusterStartExpiryThread(void);
void clusterStopExpiryThread(void);

/* The store's address as redis://host:port/database, or rediss:// when the link uses TLS (""
 * when none is configured); never a password. */
std::string clusterStoreAddress(void);

/* What the store counted for the notes of one maker (clusterMakerOf), over every process that
 * made notes under it, since the store first saw it.  The counts change in the same atomic
 * step as the note, on whichever host that step runs. */
struct clusterNodeCounts_t {
    long long created;
    long long usedUp;  /* applied for the last time */
    long long expired; /* removed after their deadline, by any host */
    long long deleted; /* removed by a Delete node */
    long long outstanding;
};
struct clusterStoreCounts_t {
    long long notes; /* in the store now */
    long long timed; /* of which with a deadline */
    std::vector<clusterNodeCounts_t> nodes;
};
/* The store's totals and the counts of each maker, in one round trip. */
int clusterReadCounts(const std::vector<std::string>& makers, clusterStoreCounts_t* countsP,
                      std::string* errorP);

/* One note as the listing shows it. */
struct clusterNoteView_t {
    unsigned char msgId[DOCKEL_ID_LENGTH];
    unsigned char correlId[DOCKEL_ID_LENGTH];
    std::string broker, group, flow, node; /* empty: not known (a note of an older store) */
    long long ageMs = -1; /* by the clocks of the maker and this host; -1: not known */
    bool hasDeadline = false;
    long long leftMs = 0;
    long long applied = 0, allowed = 0;
    long long storedBytes = 0; /* the serialised tree */
};
/* Every note in the store, in MsgId order (memcmp), equal MsgIds in creation order.  The walk
 * is made of short scripts, each of which holds the server for a few hundred keys only; a note
 * made or removed during the walk may be listed or not, none is listed twice. */
int clusterListNotes(std::vector<clusterNoteView_t>* notesP, std::string* errorP);

/* What this process did with Cluster notes since it started. */
struct clusterCounters_t {
    long created;
    long applied; /* notes handed out */
    long expired; /* removed by this process because their deadline passed */
    long deleted;
    long failures; /* operations that could not reach the store */
};
clusterCounters_t clusterCounters(void);

#endif /* DOCKEL_CLUSTER_CLUSTER_H */
