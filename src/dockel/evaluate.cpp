/*
 * The evaluate dispatch: hands a message to the behaviour of the node's class.
 */
#include <cstdlib>

#include "apply/apply.h"
#include "create/create.h"
#include "delete/delete.h"
#include "dockel/dockel.h"
#include "dockel/internal.h"
#include "retcodes/messages.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

using namespace dockel_internal;

// Routes each message by comparing the name held in the node's context with the three class names,
// in the order Create, Apply, Delete. The first match receives the context and all three message
// handles unchanged, so this function keeps no state and does no message work of its own. A name
// that matches none is traced, formatted into message 4 and raised as a configuration exception. A
// new node class needs its own branch here, or its messages end in that exception.
extern "C" void evaluate(CciContext* context, CciMessage* destinationList,
                         CciMessage* exceptionList, CciMessage* message) {
    auto* contextP = static_cast<nodeContext_t*>(context);
    const CciChar* nodeName = contextP != nullptr ? contextP->nodeNameP : nullptr;
    TRACE_ENTRY("contextP=%.8x", traceAddress(contextP));
    TRACE_MID("nodeName='%S'", nodeName);

    if (UCcmp(nodeName, U_CREATE_NODE) == 0) {
        TRACE_MID(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
        TRACE_MID(">>>>>>>>>>> DockelCreate >>>>>>>>>>>>");
        TRACE_MID(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
        evaluateDockelCreate(contextP, destinationList, exceptionList, message);
    } else if (UCcmp(nodeName, U_APPLY_NODE) == 0) {
        TRACE_MID("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
        TRACE_MID("<<<<<<<<<<< DockelApply <<<<<<<<<<<<<");
        TRACE_MID("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
        evaluateDockelApply(contextP, destinationList, exceptionList, message);
    } else if (UCcmp(nodeName, U_DELETE_NODE) == 0) {
        TRACE_MID("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
        TRACE_MID("<<<<<<<<<< DockelDelete <<<<<<<<<<<<<");
        TRACE_MID("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<");
        evaluateDockelDelete(contextP, destinationList, exceptionList, message);
    } else {
        TRACE_ERR("Unrecognised node");
        // Both buffers allow three bytes per name character; the extra bytes hold the message
        // wording here, and the two quotes and terminator in quoted.
        char text[CCI_MAX_NAME_LENGTH * 3 + 64];
        char quoted[CCI_MAX_NAME_LENGTH * 3 + 8];
        formatMessage<MSG_UNKNOWN_NODE_EVALUATED>(UCsnprintf, text, sizeof text, nodeName);
        UCsnprintf(quoted, sizeof quoted, "'%S'", nodeName);
        // The exit is traced before the throw, because control normally leaves through the
        // exception and would not reach a later trace line.
        TRACE_EXIT(1);
        int rc = 0;
        cciThrowException(&rc, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "evaluate",
                          dockelMessageSource, MSG_UNKNOWN_NODE_EVALUATED, text, brokerName, quoted,
                          nullptr);
        return;
    }
    // Shared by the three matching branches; an exception raised by a behaviour bypasses it.
    TRACE_EXIT(2);
}
