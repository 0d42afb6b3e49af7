/*
 * The helpers the behaviours share (declared in store/chains.h): the error log entry, the
 * outcome of a propagation, reading an identifier.
 */
#include "broker/cni.h"
#include "node/node.h"
#include "retcodes/messages.h"
#include "retcodes/retcodes.h"
#include "store/chains.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

/* Longest log text and 8-bit path insert written by the store. */
#define LOG_TEXT_LENGTH 1024
#define PATH_INSERT_LENGTH 1024

void logDockelError(const char* sourceFile, int line, const char* function,
                    dockelMessage_t messageNumber, const CciChar* path, const char* insertText) {
    char logText[LOG_TEXT_LENGTH];
    UCsnprintf(logText, sizeof logText, messageText(messageNumber), path);
    char pathText[PATH_INSERT_LENGTH] = "";
    if (insertText == nullptr) {
        UCToStr(path, pathText, sizeof pathText, nullptr);
        insertText = pathText;
    }
    TRACE_ERR("%s", logText);
    cciLog(nullptr, CCI_LOG_ERROR, sourceFile, line, function, dockelMessageSource, messageNumber,
           logText, brokerName, insertText, static_cast<const char*>(nullptr));
}

int propagationOutcome(int propagateRc, int successCode) {
    if (propagateRc == TT_SUCCESS)
        return successCode;
    if (propagateRc == TT_PROPAGATION_EXCEPTION) {
        TRACE_SET_INDENTATION(0);
        cciRethrowLastException(nullptr);
    }
    return TT_PROPAGATION_ERROR;
}

bool_t readIdentifier(CciElement* element, unsigned char id[DOCKEL_ID_LENGTH]) {
    int rc = CCI_SUCCESS;
    cniElementByteArrayValue(&rc, element, id, DOCKEL_ID_LENGTH);
    if (rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to read identifier (cniElementByteArrayValue rc=%d)", rc);
        return FALSE;
    }
    return TRUE;
}
