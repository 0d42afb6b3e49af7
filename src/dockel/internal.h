/*
 * Private to the dockel module: its wide-string constants and small helpers
 * shared by its source files.
 */
#ifndef DOCKEL_DOCKEL_INTERNAL_H
#define DOCKEL_DOCKEL_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "broker/cni.h"
#include "dockel/dockel.h"
#include "threads/threads.h"

namespace dockel_internal {

/* An ASCII text as a CciChar string, built at compile time. */
template <std::size_t N>
struct WideText {
    CciChar text[N];
    constexpr WideText(const char (&s)[N]) : text{} {
        for (std::size_t i = 0; i < N; ++i) text[i] = static_cast<unsigned char>(s[i]);
    }
    constexpr operator const CciChar*() const { return text; }
};

/* The module's wide-string constants. */
inline constexpr WideText U_FACTORY_NAME{"DockelPlugInFactory"};
inline constexpr WideText U_CREATE_NODE{"DockelCreateNode"};
inline constexpr WideText U_APPLY_NODE{"DockelApplyNode"};
inline constexpr WideText U_DELETE_NODE{"DockelDeleteNode"};

inline constexpr WideText U_DOCKEL_NAME{"DockelName"};
inline constexpr WideText U_COPY_DATA_FROM{"CopyDataFrom"};
inline constexpr WideText U_COPY_DATA_TO{"CopyDataTo"};
inline constexpr WideText U_TIMEOUT_SECONDS{"TimeoutSeconds"};
inline constexpr WideText U_NUMBER_OF_APPLICATIONS{"NumberOfApplications"};
inline constexpr WideText U_MATCH_ON{"MatchOn"};
inline constexpr WideText U_DOCKEL_SCOPE{"DockelScope"};
inline constexpr WideText U_LABEL{"label"};
inline constexpr WideText U_USER_TRACE_LEVEL{"userTraceLevel"};
inline constexpr WideText U_TRACE_LEVEL{"traceLevel"};
inline constexpr WideText U_USER_TRACE_FILTER{"userTraceFilter"};
inline constexpr WideText U_TRACE_FILTER{"traceFilter"};

inline constexpr WideText U_EMPTY{""};
inline constexpr WideText U_DEFAULT_PATH{"Root.MQMD.ReplyToQ"};
inline constexpr WideText U_ZERO{"0"};
inline constexpr WideText U_ONE{"1"};
inline constexpr WideText U_EXECUTION_GROUP{"ExecutionGroup"};
inline constexpr WideText U_BROKER{"Broker"};
inline constexpr WideText U_PLATFORM{"Platform"};
inline constexpr WideText U_CLUSTER{"Cluster"};
inline constexpr WideText U_ALL_MESSAGES{"AllMessages"};
inline constexpr WideText U_ROOT{"Root"};
inline constexpr WideText U_ROOT_DOT{"Root."};
inline constexpr WideText U_NULL_LABEL{"null"};

inline constexpr WideText U_MATCH_MSGID_MSGID{"MsgId=OldMsgId"};
inline constexpr WideText U_MATCH_MSGID_CORRELID{"MsgId=OldCorrelId"};
inline constexpr WideText U_MATCH_CORRELID_CORRELID{"CorrelId=OldCorrelId"};
inline constexpr WideText U_MATCH_CORRELID_MSGID{"CorrelId=OldMsgId"};
inline constexpr WideText U_MATCH_BOTH{"MsgId+CorrelId=OldMsgId+OldCorrelId"};

inline constexpr WideText U_IN{"in"};
inline constexpr WideText U_OUT{"out"};
inline constexpr WideText U_FAILURE{"failure"};
inline constexpr WideText U_NO_DATA_COPIED{"noDataCopied"};
inline constexpr WideText U_NO_MATCH{"noMatch"};

/* 8-bit names used as inserts. */
inline constexpr const char FACTORY_NAME[] = "DockelPlugInFactory";

/*
 * Holds dockelChainMutex from construction until unlock() or the end of the
 * scope, whichever comes first. Callers that raise let it go first; unlock()
 * is a no-op when the lock is not held (also when taking it failed).
 */
class SCOPED_CAPABILITY ChainLock : public ThreadMutexGuard {
  public:
    ChainLock() ACQUIRE(dockelChainMutex) : ThreadMutexGuard(dockelChainMutex) {}
    ~ChainLock() RELEASE() = default;
};

/*
 * 8-bit (UTF-8) copy of a CciChar string in a buffer of `size` bytes; a text
 * that does not fit is cut at the last whole character. Null gives "".
 */
void toNarrow(const CciChar* text, char* buffer, int size);

/*
 * Copies the UTF-8 text into `buffer` of `size` bytes, cut at the last whole
 * character that fits (never in the middle of a multi-byte sequence).
 */
void copyNarrowCut(const char* text, char* buffer, int size);

}  // namespace dockel_internal

/* The factory's report function (report.cpp): the counters of every node and attached
 * segment, and the listing of this process's notes, for the broker's administration commands.
 * The request language and the answer's lines are described in report.cpp. */
void dockelReport(const char* request, CniReportWriteFn write, void* sink);

#endif /* DOCKEL_DOCKEL_INTERNAL_H */
