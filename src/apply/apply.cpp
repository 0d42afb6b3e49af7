/*
 * The Apply behaviour: find the notes that match a message, write their
 * stored subtrees into a copy of it, count the applications and release the
 * notes that are used up.
 */
#include "apply/apply.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "node/node.h"
#include "plugin/plugin.h"
#include "retcodes/messages.h"
#include "store/chains.h"
#include "threads/threads.h"
#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/utilities.h"

namespace {

/* The notes one search handed out; releases the unprocessed private copies
 * and the table on every path. */
class matchTable_t {
  public:
    ~matchTable_t() { releaseRemaining(); }

    dockelCreateInstance_t*** tableP() { return &table_; }
    void setCount(int count) { count_ = count; }
    int count() const { return count_; }
    bool done() const { return next_ >= count_; }
    /* The next entry, now owned by the caller. */
    dockelCreateInstance_t* take() { return table_[next_++]; }

    /* Adds the notes of a later search behind the ones the table holds; the table owns them
     * from now on (also when it cannot grow: they are freed then). */
    void append(std::vector<dockelCreateInstance_t*>* more) {
        if (more->empty())
            return;
        void* grown = std::realloc(table_, sizeof(*table_) * (count_ + more->size()));
        if (grown == nullptr) {
            TRACE_ERR("Failed to extend match table at %d entries - cluster notes dropped", count_);
            for (dockelCreateInstance_t* note : *more) std::free(note);
        } else {
            table_ = static_cast<dockelCreateInstance_t**>(grown);
            for (dockelCreateInstance_t* note : *more) table_[count_++] = note;
        }
        more->clear();
    }

    void releaseRemaining() {
        for (; next_ < count_; ++next_)
            if (table_[next_]->isGlobal)
                std::free(table_[next_]);
        std::free(table_);
        table_ = nullptr;
        count_ = next_ = 0;
    }

  private:
    dockelCreateInstance_t** table_ = nullptr;
    int count_ = 0;
    int next_ = 0;
};

/* A message the evaluation created; deleted when the evaluation is done with it. */
struct messageDeleter {
    void operator()(CciMessage* message) const {
        int rc = CCI_SUCCESS;
        cniDeleteMessage(&rc, message);
    }
};
typedef std::unique_ptr<CciMessage, messageDeleter> ownedMessage_t;

/* The incoming message's identifiers, back to back: the Both key. */
struct messageIds_t {
    unsigned char key[DOCKEL_BOTH_KEY_LENGTH] = {};
    unsigned char* msgId() { return key; }
    unsigned char* correlId() { return key + DOCKEL_ID_LENGTH; }
};

bool isNullId(const unsigned char* id) {
    static const unsigned char zeros[DOCKEL_ID_LENGTH] = {};
    return memcmp(id, zeros, DOCKEL_ID_LENGTH) == 0;
}

/* The key and index that a MatchOn rule asks for; false when there is nothing to search. */
bool chooseSearch(int32_t matchValue, messageIds_t* ids, const unsigned char** keyP,
                  int* indexTypeP) {
    switch (matchValue) {
        case MATCH_TYPE_MSGID_MSGID:
            *keyP = ids->msgId(), *indexTypeP = INDEX_MSGID;
            return !isNullId(ids->msgId());
        case MATCH_TYPE_MSGID_CORRELID:
            *keyP = ids->msgId(), *indexTypeP = INDEX_CORRELID;
            return !isNullId(ids->msgId());
        case MATCH_TYPE_CORRELID_CORRELID:
            *keyP = ids->correlId(), *indexTypeP = INDEX_CORRELID;
            return !isNullId(ids->correlId());
        case MATCH_TYPE_CORRELID_MSGID:
            *keyP = ids->correlId(), *indexTypeP = INDEX_MSGID;
            return !isNullId(ids->correlId());
        case MATCH_TYPE_BOTH:
            *keyP = ids->key, *indexTypeP = INDEX_BOTH;
            return !(isNullId(ids->msgId()) && isNullId(ids->correlId()));
        default: /* MATCH_TYPE_ALL */
            *keyP = ids->key, *indexTypeP = INDEX_ALL;
            return true;
    }
}

/* Runs the search that the node's MatchOn rule asks for over this process's notes and the
 * machine's segments (a Cluster node searches them as a Platform node does); 0 without a
 * search. */
int searchByMatchRule(const deployedDockelApply_t* deployed, messageIds_t* ids,
                      matchTable_t* matches) REQUIRES(dockelChainMutex) {
    const unsigned char* key = nullptr;
    int indexType = 0;
    if (!chooseSearch(deployed->matchValue, ids, &key, &indexType))
        return 0;
    const int scope = deployed->scope == SCOPE_CLUSTER ? SCOPE_PLATFORM : deployed->scope;
    int count = searchIndex(deployed->dockelNameP, key, indexType, scope, matches->tableP());
    matches->setCount(count);
    return count;
}

/* Private copies of Cluster notes handed out by the store, until the match table takes them. */
struct clusterCopies_t {
    std::vector<dockelCreateInstance_t*> notes;
    ~clusterCopies_t() {
        for (dockelCreateInstance_t* note : notes) std::free(note);
    }
};

/* For a node of scope Cluster: hands out the store's matching notes into *copies, before
 * dockelChainMutex is taken (the store may take up to its timeout). Raises message 24 when the
 * store cannot be reached. */
void searchClusterByMatchRule(const deployedDockelApply_t* deployed, messageIds_t* ids,
                              clusterCopies_t* copies) {
    const unsigned char* key = nullptr;
    int indexType = 0;
    std::unique_ptr<CciChar, freeDeleter> dockelName;
    {
        ThreadMutexGuard lock(dockelChainMutex);
        if (deployed->scope != SCOPE_CLUSTER ||
            !chooseSearch(deployed->matchValue, ids, &key, &indexType))
            return;
        if (deployed->dockelNameP != nullptr) {
            dockelName.reset(UCdup(deployed->dockelNameP));
            if (dockelName == nullptr)
                throwNoteStoreFailure("apply", __LINE__, "evaluateDockelApply",
                                      "no memory for the DockelName");
        }
    }
    std::string error;
    if (clusterSearch(dockelName.get(), key, indexType, &copies->notes, &error) != TT_SUCCESS)
        throwNoteStoreFailure("apply", __LINE__, "evaluateDockelApply", error);
}

/* A copy of the incoming message in its own context; null on failure. */
CciMessage* createOutputMessage(CciMessage* message) {
    int rc = CCI_SUCCESS;
    CciMessageContext* context = cniGetMessageContext(&rc, message);
    if (context == nullptr || rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to get message context (cniGetMessageContext rc=%d)", rc);
        return nullptr;
    }
    ownedMessage_t newMessage(cniCreateMessage(&rc, context));
    if (newMessage == nullptr || rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to create new message (cniCreateMessage rc=%d)", rc);
        return nullptr;
    }
    if (copyMessage(newMessage.get(), message) != TT_SUCCESS)
        return nullptr;
    return newMessage.release();
}

/* Counts one application of a local note and releases it when used up. TRUE when it was. */
bool countLocalApplication(dockelCreateInstance_t* note) REQUIRES(dockelChainMutex) {
    int32_t limit = note->deployedCreateP->numberOfApplications;
    if (limit == 0)
        return false;
    note->numTimesApplied++;
    TRACE_MID("Dockel at %p applied %d of %d times", (void*)note, note->numTimesApplied, limit);
    if (note->numTimesApplied != limit)
        return false;
    countCreatorEvent(note, &noteCounters_t::usedUp);
    freeDockel(note);
    return true;
}

/* TRUE when the search that made this private copy gave its shared note its last application
 * (the copy holds the count from before the search counted it). */
bool copyWasLastApplication(const dockelCreateInstance_t* copy) {
    const int32_t limit =
        reinterpret_cast<const globalDockelCreateInstance_t*>(copy)->numberOfApplications;
    return limit != 0 && copy->numTimesApplied + 1 == limit;
}

/* Reads one identifier of the incoming message; the missing element is
 * logged and the message sent to "failure".  Returns TT_SUCCESS when the
 * identifier was read, else the evaluation's result. */
int readMessageId(nodeContext_t* contextP, CciMessage* destinationList, CciMessage* exceptionList,
                  CciMessage* message, int matchType, unsigned char* id, bool* finishedP) {
    const bool isMsgId = matchType == MESSAGE_ID;
    const int notFound = isMsgId ? TT_MESSAGE_ID_NOT_FOUND : TT_CORRELID_NOT_FOUND;
    *finishedP = true;
    CciElement* element = getMessageElement(message, matchType);
    if (element == nullptr) {
        const char* field = isMsgId ? "MessageId" : "CorrelId";
        char text[64];
        formatMessage<MSG_IDENTIFIER_MISSING>(snprintf, text, sizeof text, field);
        TRACE_ERR("%s", text);
        cciLog(nullptr, CCI_LOG_ERROR, "apply", __LINE__, "evaluateDockelApply",
               dockelMessageSource, MSG_IDENTIFIER_MISSING, text, brokerName, field,
               static_cast<const char*>(nullptr));
        int rc = propagateMessage(getOutputTerminalHandle(contextP, U_FAILURE_TERMINAL),
                                  U_FAILURE_TERMINAL, brokerName, message, destinationList,
                                  exceptionList, FALSE);
        return propagationOutcome(rc, notFound);
    }
    if (!readIdentifier(element, id))
        return notFound;
    *finishedP = false;
    return TT_SUCCESS;
}

}  // namespace

int applyDataToElement(CciElement* element, const dockelCreateInstance_t* note) {
    TRACE_ENTRY("element=%p, note=%p", (void*)element, (const void*)note);
    const unsigned char* buffer = note->savedDataP;
    const unsigned int length = note->savedDataLength;
    if (length == 0 || buffer == nullptr)
        return TRACE_RETURN_INT(1, TT_SUCCESS);

    CciElement* anchor = element;
    const unsigned char* position = buffer;
    int depth = 0;
    bool_t first = TRUE;
    while (position < buffer + length) {
        int rc = inflateSyntaxElement(&anchor, buffer, length, &position, &depth, first, FALSE);
        if (rc != TT_SUCCESS)
            return TRACE_RETURN_INT(2, rc);
        first = FALSE;
    }
    return TRACE_RETURN_INT(3, TT_SUCCESS);
}

int evaluateDockelApply(nodeContext_t* contextP, CciMessage* destinationList,
                        CciMessage* exceptionList, CciMessage* message) {
    TRACE_ENTRY("contextP=%p, message=%p", (void*)contextP, (void*)message);
    auto* deployed = static_cast<deployedDockelApply_t*>(contextP->deployedP);

    messageIds_t ids;
    bool finished = false;
    int rc = readMessageId(contextP, destinationList, exceptionList, message, MESSAGE_ID,
                           ids.msgId(), &finished);
    if (finished)
        return TRACE_RETURN_INT(7, rc);
    rc = readMessageId(contextP, destinationList, exceptionList, message, CORREL_ID, ids.correlId(),
                       &finished);
    if (finished)
        return TRACE_RETURN_INT(8, rc);

    clusterCopies_t clusterNotes;
    searchClusterByMatchRule(deployed, &ids, &clusterNotes);
    ThreadMutexGuard lock(dockelChainMutex);
    matchTable_t matches;
    searchByMatchRule(deployed, &ids, &matches);
    matches.append(&clusterNotes.notes);
    if (matches.count() == 0) {
        lock.unlock();
        countEvent(deployed->counters.noMatch);
        rc = propagateMessage(getOutputTerminalHandle(contextP, U_NO_MATCH_TERMINAL),
                              U_NO_MATCH_TERMINAL, brokerName, message, destinationList,
                              exceptionList, FALSE);
        return TRACE_RETURN_INT(9, propagationOutcome(rc, TT_SUCCESS));
    }
    TRACE_MID("%d dockel(s) matched", matches.count());

    ownedMessage_t newMessage(createOutputMessage(message));
    if (newMessage == nullptr)
        return TRACE_RETURN_INT(4, TT_FAILED_TO_CREATE_NEW_MESSAGE);

    std::unique_ptr<CciChar, freeDeleter> path(UCdup(deployed->copyDataToP));
    const int nameType = ELEMENT_TYPE_NAME;
    CciElement* target =
        locateElementInMessage(newMessage.get(), path.get(), TRUE, &nameType, nullptr);
    int failureMessage = target == nullptr ? MSG_ELEMENT_NOT_LOCATED : 0; /* 0: none */
    uint64_t applied = 0, usedUp = 0;
    while (failureMessage == 0 && !matches.done()) {
        dockelCreateInstance_t* note = matches.take();
        rc = applyDataToElement(target, note);
        if (rc != TT_SUCCESS) {
            if (note->isGlobal)
                std::free(note);
            failureMessage = MSG_INFLATE_FAILED;
            continue;
        }
        ++applied;
        if (note->isGlobal) {
            usedUp += copyWasLastApplication(note) ? 1 : 0;
            std::free(note); /* a private copy: its shared note was counted by the search */
        } else {
            usedUp += countLocalApplication(note) ? 1 : 0;
        }
    }
    countEvent(deployed->counters.applied, applied);
    if (usedUp != 0)
        countEvent(deployed->counters.usedUp, usedUp);
    if (failureMessage != 0)
        countEvent(deployed->counters.copyFailures);
    matches.releaseRemaining();
    lock.unlock();

    if (failureMessage != 0) {
        logDockelError("apply", __LINE__, "evaluateDockelApply",
                       static_cast<dockelMessage_t>(failureMessage), path.get(), nullptr);
        newMessage.reset();
        rc = propagateMessage(getOutputTerminalHandle(contextP, U_FAILURE_TERMINAL),
                              U_FAILURE_TERMINAL, brokerName, message, destinationList,
                              exceptionList, FALSE);
        return TRACE_RETURN_INT(5, propagationOutcome(rc, TT_SUCCESS));
    }

    rc = propagateMessage(getOutputTerminalHandle(contextP, U_OUT_TERMINAL), U_OUT_TERMINAL,
                          brokerName, newMessage.get(), destinationList, exceptionList, TRUE);
    newMessage.reset(); /* also before a downstream exception is passed on */
    return TRACE_RETURN_INT(6, propagationOutcome(rc, TT_SUCCESS));
}
