/*
 * Arming a note's timeout: the alarm chain insertion, O(1) expected after the
 * node's previous note, else O(log n) through the chain's search tree.  The
 * alarm thread that frees expired notes is in alarm.cpp.
 */
#include "alarm/alarm.h"
#include "node/node.h"
#include "store/chains.h"
#include "store/store.h"
#include "trace/trace.h"

void setDockelTimeoutAlarm(dockelCreateInstance_t* note) {
    TRACE_ENTRY("note=%p", (void*)note);
    /* 64-bit milliseconds: a timeout of up to 2147483646 seconds neither wraps
     * nor is cut short by the second in which the note was made. */
    note->timeoutTime =
        currentTimeMillis() + static_cast<int64_t>(note->deployedCreateP->timeoutSeconds) * 1000;
    /* After every note that expires no later: usually right after the node's previous note
     * (the next one on its instance chain, newest first), whose timeout was set the same way
     * a moment earlier. */
    linkIntoLocalIndexAfter(alarmIndex(), note, note->nextInstanceP);
    TRACE_MID("Dockel at %p expires at %lld", (void*)note, (long long)note->timeoutTime);
    TRACE_EXIT(1);
}
