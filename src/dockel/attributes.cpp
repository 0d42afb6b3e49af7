/*
 * The attribute rules: setAttribute (the broker's callback) and
 * processAttribute, which translates a node's own properties into its
 * deployed record.
 */
#include <cstdio>
#include <cstdlib>

#include "cluster/cluster.h"
#include "dockel/dockel.h"
#include "dockel/internal.h"
#include "retcodes/messages.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/store.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

using namespace dockel_internal;

namespace {

/* Capacity of the buffer a custom property's text is read back into (CciChar). */
constexpr int PROPERTY_READ_LENGTH = 257;

/* Replaces an owned string with a copy of value. false when the copy cannot be made (the old
 * string is kept then). */
bool replaceString(CciChar** targetP, const CciChar* value) {
    CciChar* copyP = UCdup(value);
    if (copyP == nullptr)
        return false;
    std::free(*targetP);
    *targetP = copyP;
    return true;
}

bool beginsWithRootDot(const CciChar* path) {
    return UClen(path) > 5 && UCncmp(path, U_ROOT_DOT, 5) == 0;
}

bool validCopyDataFrom(const CciChar* path) {
    return UCcmp(path, U_ROOT) == 0 || beginsWithRootDot(path);
}

struct matchRule_t {
    const CciChar* value;
    int32_t matchValue;
    const char* trace;
};

const matchRule_t matchRules[] = {
    {U_MATCH_MSGID_MSGID, MATCH_TYPE_MSGID_MSGID, "matchValue set to MATCH_TYPE_MSGID_MSGID"},
    {U_MATCH_MSGID_CORRELID, MATCH_TYPE_MSGID_CORRELID,
     "matchValue set to MATCH_TYPE_MSGID_CORRELID"},
    {U_MATCH_CORRELID_CORRELID, MATCH_TYPE_CORRELID_CORRELID,
     "matchValue set to MATCH_TYPE_CORRELID_CORRELID"},
    {U_MATCH_CORRELID_MSGID, MATCH_TYPE_CORRELID_MSGID,
     "matchValue set to MATCH_TYPE_CORRELID_MSGID"},
    {U_MATCH_BOTH, MATCH_TYPE_BOTH, "matchValue set to MATCH_TYPE_BOTH"},
};

int32_t matchValueOf(const CciChar* value) {
    for (const matchRule_t& rule : matchRules) {
        if (UCcmp(value, rule.value) == 0) {
            TRACE_MID("%s", rule.trace);
            return rule.matchValue;
        }
    }
    TRACE_MID("matchValue set to MATCH_TYPE_ALL");
    return MATCH_TYPE_ALL;
}

int32_t scopeOf(const CciChar* value) {
    if (UCcmp(value, U_EXECUTION_GROUP) == 0) {
        TRACE_MID("scope set to SCOPE_EXECUTION_GROUP");
        return SCOPE_EXECUTION_GROUP;
    }
    if (UCcmp(value, U_BROKER) == 0) {
        TRACE_MID("scope set to SCOPE_BROKER");
        return SCOPE_BROKER;
    }
    if (UCcmp(value, U_CLUSTER) == 0) {
        TRACE_MID("scope set to SCOPE_CLUSTER");
        return SCOPE_CLUSTER;
    }
    TRACE_MID("scope set to SCOPE_PLATFORM");
    return SCOPE_PLATFORM;
}

/*
 * A property value the node does not know, and what it uses instead: written to the broker log
 * as a warning once dockelChainMutex is let go. The node's behaviour is the fallback's; the
 * warning only makes it visible.
 */
struct fallback_t {
    bool active = false;
    char reason[96] = "";
    char used[96] = "";
};

void noteFallback(fallback_t* fallbackP, const char* reason, const char* used) {
    fallbackP->active = true;
    copyNarrowCut(reason, fallbackP->reason, sizeof fallbackP->reason);
    copyNarrowCut(used, fallbackP->used, sizeof fallbackP->used);
}

/* MatchOn: every text but the five rules and "AllMessages" matches all notes. */
void checkMatchOn(const CciChar* value, int32_t matchValue, fallback_t* fallbackP) {
    if (matchValue == MATCH_TYPE_ALL && UCcmp(value, U_ALL_MESSAGES) != 0)
        noteFallback(fallbackP, "not one of the values the node knows", "AllMessages");
}

/* DockelScope: every text but the two names gives Platform; only "Platform" says so. */
void checkScope(const CciChar* value, int32_t scope, fallback_t* fallbackP) {
    if (scope == SCOPE_PLATFORM && UCcmp(value, U_PLATFORM) != 0)
        noteFallback(fallbackP, "not one of the values the node knows", "Platform");
}

/* A whole number in the range of an int32, optionally signed, nothing around it. */
bool wholeNumber(const CciChar* value) {
    int i = value[0] == '+' || value[0] == '-' ? 1 : 0;
    if (value[i] == 0)
        return false;
    long long v = 0;
    for (; value[i] != 0; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return false;
        v = v * 10 + (value[i] - '0');
        if (v > 2147483648LL)
            return false;
    }
    return value[0] == '-' || v <= 2147483647LL;
}

/* TimeoutSeconds and NumberOfApplications: text that is not a whole number is read by its
 * leading digits; a negative count or timeout is kept as it is. number is the value used. */
void checkNumber(const CciChar* attributeName, const CciChar* value, int32_t number,
                 fallback_t* fallbackP) {
    bool timeout = UCcmp(attributeName, U_TIMEOUT_SECONDS) == 0;
    char used[64];
    if (timeout && (number == 0 || number == DOCKEL_NO_TIMEOUT))
        std::snprintf(used, sizeof used, "%d (no timeout)", static_cast<int>(number));
    else if (!timeout && number == 0)
        std::snprintf(used, sizeof used, "0 (no limit)");
    else
        std::snprintf(used, sizeof used, "%d", static_cast<int>(number));
    if (!wholeNumber(value))
        noteFallback(fallbackP, "not a whole number from -2147483648 to 2147483647", used);
    else if (number < 0)
        noteFallback(fallbackP,
                     timeout ? "negative: a note expires as soon as it is made"
                             : "negative: not a number of applications",
                     used);
}

/* Writes the warning of a fallback (MSG_PROPERTY_FALLBACK); no lock held. */
void logFallback(nodeContext_t* contextP, const CciChar* attributeName, const CciChar* value,
                 const fallback_t& fallback) {
    const CciChar* label = contextP->labelP != nullptr ? contextP->labelP : U_NULL_LABEL;
    char attribute[ATTRIBUTE_NAME_LENGTH * 3];
    char given[PROPERTY_READ_LENGTH * 3];
    char node[1024];
    char text[4096];
    toNarrow(attributeName, attribute, sizeof attribute);
    toNarrow(value, given, sizeof given);
    UCsnprintf(node, sizeof node, "%S(%S)", contextP->nodeNameP, label);
    formatMessage<MSG_PROPERTY_FALLBACK>(std::snprintf, text, sizeof text, given, attribute, node,
                                         fallback.reason, fallback.used);
    TRACE_MID("%s", text);
    cciLog(nullptr, CCI_LOG_WARNING, __FILE__, __LINE__, "processAttribute", dockelMessageSource,
           MSG_PROPERTY_FALLBACK, text, brokerName, attribute, node, given, fallback.used, nullptr);
}

/*
 * Raises messageNumber, MSG_INVALID_COPY_DATA_FROM or MSG_INVALID_COPY_DATA_TO, for a rejected
 * path. lock is released first.
 */
template <dockelMessage_t messageNumber>
[[noreturn]] void throwInvalidPath(nodeContext_t* contextP, const CciChar* attributeName,
                                   ChainLock& lock) NO_THREAD_SAFETY_ANALYSIS {
    const CciChar* label = contextP->labelP != nullptr ? contextP->labelP : U_NULL_LABEL;
    char text[2048];
    char attribute[ATTRIBUTE_NAME_LENGTH * 3];
    char node[1024];
    formatMessage<messageNumber>(UCsnprintf, text, sizeof text, attributeName, contextP->nodeNameP,
                                 label);
    toNarrow(attributeName, attribute, sizeof attribute);
    UCsnprintf(node, sizeof node, "%S(%S)", contextP->nodeNameP, label);
    TRACE_ERR("%s", text);
    lock.unlock();
    cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "processAttribute",
                      dockelMessageSource, messageNumber, text, brokerName, attribute, node,
                      nullptr);
    std::abort(); /* cciThrowException does not return */
}

/* Logs, as MSG_ATTACH_FAILED, a segment or gate of the scope that the attach refused because
 * another user could have planted it: its key, owner uid and mode are the inserts. */
void logAttachRefusal(int32_t scope) {
    shmRefusal_t r;
    if (!shmGetAttachRefusal(scope == SCOPE_BROKER ? TRUE : FALSE, &r))
        return;
    char text[256];
    char key[16];
    char owner[24];
    char mode[8];
    formatMessage<MSG_ATTACH_FAILED, true>(snprintf, text, sizeof text, r.what, r.key, r.ownerUid,
                                           r.creatorUid, r.mode);
    snprintf(key, sizeof key, "0x%08x", r.key);
    snprintf(owner, sizeof owner, "%lld", r.ownerUid);
    snprintf(mode, sizeof mode, "%03o", r.mode);
    TRACE_ERR("%s", text);
    int rc = CCI_SUCCESS;
    cciLog(&rc, CCI_LOG_ERROR, __FILE__, __LINE__, "processAttribute", dockelMessageSource,
           MSG_ATTACH_FAILED, text, brokerName, key, owner, mode,
           static_cast<const char*>(nullptr));
}

/* Raises MSG_ATTACH_FAILED after a failed attach of a shared scope's segment. lock is released
 * first (which the thread-safety analysis cannot follow through a reference, hence not analysed).
 */
[[noreturn]] void throwAttachFailed(int attachRc, int32_t scope,
                                    ChainLock& lock) NO_THREAD_SAFETY_ANALYSIS {
    TRACE_ERR("Failed to attach shared memory segment (rc=%d)", attachRc);
    logAttachRefusal(scope);
    lock.unlock();
    cciThrowException(nullptr, CCI_FATAL_EXCEPTION, __FILE__, __LINE__, "processAttribute",
                      dockelMessageSource, MSG_ATTACH_FAILED, messageText(MSG_ATTACH_FAILED),
                      brokerName, nullptr);
    std::abort(); /* cciThrowException does not return */
}

/* Scope Cluster: refused (MSG_NOTE_STORE_FAILURE) when the process has no usable note store;
 * otherwise the process's expiry thread runs from now on (not for a deployment check). Caller holds
 * lock, which is let go before the refusal is raised (not analysed, as throwAttachFailed). */
void prepareClusterScope(ChainLock& lock) NO_THREAD_SAFETY_ANALYSIS {
    std::string why;
    if (!clusterConfigured(&why)) {
        lock.unlock();
        throwNoteStoreFailure(__FILE__, __LINE__, "processAttribute",
                              "scope Cluster needs a note store: " + why);
    }
    if (!deploymentCheckOnly)
        clusterStartExpiryThread();
}

/* The deployed record fields a property may set, whatever the class. */
struct recordFields_t {
    CciChar** dockelNamePP;
    CciChar** copyDataFromPP; /* Create, Delete */
    CciChar** copyDataToPP;   /* Apply */
    int32_t* scopeP;
    int32_t* timeoutSecondsP;       /* Create */
    int32_t* numberOfApplicationsP; /* Create */
    int32_t* matchValueP;           /* Apply */
};

recordFields_t recordFieldsOf(nodeContext_t* contextP) {
    recordFields_t fields = {};
    switch (contextP->nodeType) {
        case NODE_TYPE_CREATE: {
            auto* recordP = static_cast<deployedDockelCreate_t*>(contextP->deployedP);
            fields = {
                &recordP->dockelNameP,    &recordP->copyDataFromP,        nullptr, &recordP->scope,
                &recordP->timeoutSeconds, &recordP->numberOfApplications, nullptr};
            break;
        }
        case NODE_TYPE_APPLY: {
            auto* recordP = static_cast<deployedDockelApply_t*>(contextP->deployedP);
            fields = {&recordP->dockelNameP, nullptr, &recordP->copyDataToP,
                      &recordP->scope,       nullptr, nullptr,
                      &recordP->matchValue};
            break;
        }
        case NODE_TYPE_DELETE: {
            auto* recordP = static_cast<deployedDockelDelete_t*>(contextP->deployedP);
            fields = {&recordP->dockelNameP,
                      &recordP->copyDataFromP,
                      nullptr,
                      &recordP->scope,
                      nullptr,
                      nullptr,
                      nullptr};
            break;
        }
        default:
            break;
    }
    return fields;
}

}  // namespace

int processAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                     const CciChar* attributeValue) {
    TRACE_ENTRY("attributeName='%S', attributeValue='%S'", attributeName, attributeValue);
    ChainLock lock;
    if (contextP == nullptr || contextP->deployedP == nullptr) {
        return TRACE_RETURN_INT(1, TT_SUCCESS);
    }
    recordFields_t fields = recordFieldsOf(contextP);
    CciChar value[PROPERTY_READ_LENGTH] = {0};
    int32_t valueLength = PROPERTY_READ_LENGTH;

    bool isText =
        UCcmp(attributeName, U_DOCKEL_NAME) == 0 ||
        (fields.copyDataFromPP != nullptr && UCcmp(attributeName, U_COPY_DATA_FROM) == 0) ||
        (fields.copyDataToPP != nullptr && UCcmp(attributeName, U_COPY_DATA_TO) == 0) ||
        (fields.matchValueP != nullptr && UCcmp(attributeName, U_MATCH_ON) == 0) ||
        UCcmp(attributeName, U_DOCKEL_SCOPE) == 0;
    bool isInteger =
        fields.timeoutSecondsP != nullptr && (UCcmp(attributeName, U_TIMEOUT_SECONDS) == 0 ||
                                              UCcmp(attributeName, U_NUMBER_OF_APPLICATIONS) == 0);
    if (!isText && !isInteger) {
        return TRACE_RETURN_INT(2, TT_SUCCESS); /* not one of the class's own properties */
    }

    int32_t number = 0;
    fallback_t fallback;
    /* The text as given, for a warning (an integer property is read as a number below). */
    const CciChar* given = attributeValue != nullptr ? attributeValue : U_EMPTY;
    int readRc = isText ? getStringAttribute(contextP, attributeName, &valueLength, value)
                        : getIntegerAttribute(contextP, attributeName, &number);
    if (readRc != TT_SUCCESS) {
        /* A value that cannot be read back (longer than the read buffer) is refused rather
         * than silently ignored: the record keeps its previous value. */
        TRACE_ERR("Value of '%S' cannot be read back; deployed value kept", attributeName);
        return TRACE_RETURN_INT(3, TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED);
    }

    if (UCcmp(attributeName, U_DOCKEL_NAME) == 0) {
        if (value[0] != 0 && !replaceString(fields.dockelNamePP, value)) {
            return TRACE_RETURN_INT(4, TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED);
        }
    } else if (UCcmp(attributeName, U_COPY_DATA_FROM) == 0) {
        if (!validCopyDataFrom(value)) {
            TRACE_EXIT(5);
            throwInvalidPath<MSG_INVALID_COPY_DATA_FROM>(contextP, attributeName, lock);
        }
        if (!replaceString(fields.copyDataFromPP, value)) {
            return TRACE_RETURN_INT(6, TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED);
        }
    } else if (UCcmp(attributeName, U_COPY_DATA_TO) == 0) {
        if (!beginsWithRootDot(value)) {
            TRACE_EXIT(7);
            throwInvalidPath<MSG_INVALID_COPY_DATA_TO>(contextP, attributeName, lock);
        }
        if (!replaceString(fields.copyDataToPP, value)) {
            return TRACE_RETURN_INT(8, TT_INVALID_ATTRIBUTE_INITIALISATION_VALUE_SPECIFIED);
        }
    } else if (UCcmp(attributeName, U_DOCKEL_SCOPE) == 0) {
        *fields.scopeP = scopeOf(value);
        checkScope(value, *fields.scopeP, &fallback);
        if (*fields.scopeP == SCOPE_CLUSTER) {
            prepareClusterScope(lock);
        } else if (*fields.scopeP != SCOPE_EXECUTION_GROUP && deploymentCheckOnly) {
            TRACE_MID("Deployment check: no shared memory attached");
        } else if (*fields.scopeP != SCOPE_EXECUTION_GROUP) {
            /* With dockelChainMutex held; the attach may raise 17, 18 or 22, and lock lets
             * go of the mutex when it does. */
            int attachRc = attachSharedMemoryIfRequired(contextP, *fields.scopeP);
            if (attachRc != TT_SUCCESS) {
                TRACE_EXIT(9);
                throwAttachFailed(attachRc, *fields.scopeP, lock);
            }
        }
    } else if (UCcmp(attributeName, U_TIMEOUT_SECONDS) == 0) {
        checkNumber(attributeName, given, number, &fallback);
        if (number == 0) {
            TRACE_MID("deployed dockel timeout set to INFINTE");
            number = DOCKEL_NO_TIMEOUT;
        }
        *fields.timeoutSecondsP = number;
    } else if (UCcmp(attributeName, U_NUMBER_OF_APPLICATIONS) == 0) {
        checkNumber(attributeName, given, number, &fallback);
        *fields.numberOfApplicationsP = number;
    } else if (UCcmp(attributeName, U_MATCH_ON) == 0) {
        *fields.matchValueP = matchValueOf(value);
        checkMatchOn(value, *fields.matchValueP, &fallback);
    }
    lock.unlock();
    if (fallback.active)
        logFallback(contextP, attributeName, given, fallback);
    return TRACE_RETURN_INT(10, TT_SUCCESS);
}

extern "C" int setAttribute(CciContext* context, const CciChar* attributeName,
                            const CciChar* attributeValue) {
    auto* contextP = static_cast<nodeContext_t*>(context);
    TRACE_ENTRY("attributeName='%S', attributeValue='%S'", attributeName, attributeValue);
    int rc = commonSetAttribute(contextP, attributeName, attributeValue);
    if (rc != CCI_SUCCESS) {
        return TRACE_RETURN_INT(11, rc);
    }
    if (processAttribute(contextP, attributeName, attributeValue) != TT_SUCCESS) {
        return TRACE_RETURN_INT(12, CCI_INVALID_DATA_VALUE);
    }
    return TRACE_RETURN_INT(13, CCI_SUCCESS);
}
