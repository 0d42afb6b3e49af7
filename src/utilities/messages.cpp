/*
 * Message helpers: propagation to a named output terminal, whole-message
 * copies and the descriptor utilities. Everything runs on the thread that
 * evaluates the message and reads only what it is given.
 */
#include "retcodes/messages.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/constants.h"
#include "utilities/utilities.h"

using utilities_internal::U;

namespace {

// Moves whole messages and edits their descriptor fields through the broker's C calls.
// propagateMessage checks a terminal, sends the message on and logs what goes wrong; the log
// helpers serve that path alone. The descriptor functions find their fields with getMessageElement
// and read or write them in place. Where bytes are needed and the message has no buffer yet,
// getMessageLength and traceMessageBuffer serialise a temporary copy held by ownedMessage, so the
// caller's message is not the one that gets written out.
constexpr int kLogTextBytes = 2000;

/* Writes one log record of propagateMessage: message text, broker name and
 * one further insert, all 8-bit. */
void logPropagationRecord(int line, dockelMessage_t messageNumber, const char* text,
                          const char* brokerName, const char* insert) {
    // The result of logging is not passed on, so a record that cannot be written does not change
    // what propagateMessage returns.
    int rc = CCI_SUCCESS;
    // The inserts are a variable argument list that ends at a null pointer. The cast gives that
    // end marker the same type as the inserts before it.
    cciLog(&rc, CCI_LOG_ERROR, "utilities", line, "propagateMessage()",
           U.U_PLUGIN_MESSAGE_CATALOGUE_VAL, messageNumber, text, brokerName, insert,
           static_cast<const char*>(nullptr));
}

/* Log messages 7 and 8: the text names the terminal, which is also an insert. */
template <dockelMessage_t messageNumber>
void logTerminalRecord(int line, const CciChar* terminalName, const char* brokerName) {
    // Both buffers hold 2000 bytes. UCsnprintf cuts longer text and still terminates it, so an
    // overlong terminal name only shortens the record.
    char text[kLogTextBytes];
    char insert[kLogTextBytes];
    // UCsnprintf is handed in as the formatter because the terminal name is a CciChar string,
    // which the C library's snprintf cannot portably print.
    formatMessage<messageNumber>(UCsnprintf, text, sizeof text, terminalName);
    UCsnprintf(insert, sizeof insert, "%S", terminalName);
    TRACE_ERR("%s", text);
    logPropagationRecord(line, messageNumber, text, brokerName, insert);
}

/* Log message 9: the text and the insert carry the return code. */
void logPropagationFailure(int line, int returnCode, const char* brokerName) {
    char text[64];
    // A 32-bit int prints as at most 11 characters, as in -2147483648, so 16 bytes leave room for
    // the terminator.
    char insert[16];
    formatMessage<MSG_PROPAGATION_FAILED>(snprintf, text, sizeof text, returnCode);
    snprintf(insert, sizeof insert, "%d", returnCode);
    TRACE_ERR("%s", text);
    logPropagationRecord(line, MSG_PROPAGATION_FAILED, text, brokerName, insert);
}

/* Deletes a message made here when it goes out of scope. */
struct messageDeleter {
    // unique_ptr calls this only for a non-null pointer. The return code is ignored, as a
    // destructor has no way to report it.
    void operator()(CciMessage* message) const {
        int rc = CCI_SUCCESS;
        cniDeleteMessage(&rc, message);
    }
};
using ownedMessage = std::unique_ptr<CciMessage, messageDeleter>;

/* A copy of message in its own context, or null. */
ownedMessage copyOfMessage(CciMessage* message) {
    int rc = CCI_SUCCESS;
    CciMessageContext* contextP = cniGetMessageContext(&rc, message);
    if (rc != CCI_SUCCESS || contextP == nullptr)
        return nullptr;
    // Ownership starts at once, so a failure in either check that follows deletes the new message
    // on return.
    ownedMessage copy(cniCreateMessage(&rc, contextP));
    if (rc != CCI_SUCCESS || copy == nullptr)
        return nullptr;
    if (copyMessage(copy.get(), message) != TT_SUCCESS)
        return nullptr;
    return copy;
}

}  // namespace

// A missing or unattached terminal is reported before anything is sent. A pending broker exception
// is treated in two ways: one met by the check after the attachment query is rethrown, while one
// from the propagation itself is traced and reported as TT_PROPAGATION_EXCEPTION.
int propagateMessage(CciTerminal* terminalP, const CciChar* terminalName, const char* brokerName,
                     CciMessage* message, CciMessage* destinationList, CciMessage* exceptionList,
                     bool_t newMessage) {
    TRACE_ENTRY("terminalName='%S' newMessage=%d", terminalName, newMessage);
    if (terminalP == nullptr) {
        logTerminalRecord<MSG_TERMINAL_DOES_NOT_EXIST>(__LINE__, terminalName, brokerName);
        return TRACE_RETURN_INT(1, TT_TERMINAL_DOES_NOT_EXIST);
    }
    int rc = CCI_SUCCESS;
    CciBool attached = cniIsTerminalAttached(&rc, terminalP);
    if (!attached) {
        logTerminalRecord<MSG_TERMINAL_NOT_ATTACHED>(__LINE__, terminalName, brokerName);
        return TRACE_RETURN_INT(2, TT_TERMINAL_NOT_ATTACHED);
    }
    if (rc != CCI_SUCCESS) {
        if (rc == CCI_EXCEPTION) {
            TRACE_ERR("Exception pending on the terminal attachment query, rethrowing");
            // A separate variable keeps rc at CCI_EXCEPTION, so the log record still carries the
            // original code if the rethrow returns.
            int rethrowRc = CCI_SUCCESS;
            cciRethrowLastException(&rethrowRc); /* returns only when none is pending */
        }
        logPropagationFailure(__LINE__, rc, brokerName);
        return TRACE_RETURN_INT(3, TT_SUCCESS);
    }
    cniPropagate(&rc, terminalP, destinationList, exceptionList, message);
    if (rc == CCI_SUCCESS)
        return TRACE_RETURN_INT(4, TT_SUCCESS);
    if (rc == CCI_EXCEPTION) {
        CCI_EXCEPTION_ST exceptionData;
        // The structure is zeroed and given its version before the call, because versionId is
        // input: it tells the broker which layout the caller uses.
        memset(&exceptionData, 0, sizeof exceptionData);
        exceptionData.versionId = CCI_EXCEPTION_ST_VERSION;
        int dataRc = CCI_SUCCESS;
        cciGetLastExceptionData(&dataRc, &exceptionData);
        TRACE_MID("Exception text is '%s'", exceptionData.traceText);
        // The exception is not rethrown here; the caller learns of it from this code and decides
        // what follows.
        return TRACE_RETURN_INT(5, TT_PROPAGATION_EXCEPTION);
    }
    logPropagationFailure(__LINE__, rc, brokerName);
    return TRACE_RETURN_INT(6, TT_SUCCESS);
}

// Puts a copy of oldMsg's element tree under the root of newMsg. Both messages stay the caller's,
// and copyOfMessage relies on the non-success codes to discard a copy that was not filled.
int copyMessage(CciMessage* newMsg, CciMessage* oldMsg) {
    TRACE_ENTRY_VOID();
    int rc = CCI_SUCCESS;
    CciElement* newRootP = cniRootElement(&rc, newMsg);
    if (rc != CCI_SUCCESS || newRootP == nullptr) {
        TRACE_ERR("cniRootElement for new message FAILED");
        return TRACE_RETURN_INT(7, TT_FAILED_TO_GET_MESSAGE_ROOT);
    }
    CciElement* oldRootP = cniRootElement(&rc, oldMsg);
    if (rc != CCI_SUCCESS || oldRootP == nullptr) {
        TRACE_ERR("cniRootElement for old message FAILED");
        return TRACE_RETURN_INT(8, TT_FAILED_TO_GET_MESSAGE_ROOT);
    }
    // The broker call takes the source first, the reverse of this function's parameter order.
    cniCopyElementTree(&rc, oldRootP, newRootP);
    if (rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to copy old message to new message");
        return TRACE_RETURN_INT(9, TT_FAILED_TO_COPY_MESSAGE);
    }
    return TRACE_RETURN_INT(10, TT_SUCCESS);
}

// Creates the message in the context of the given one and then copies the element tree from root
// to root. The result is a plain pointer, not an ownedMessage, so on success the caller takes over
// deleting it.
CciMessage* createNewMessage(CciMessage* message) {
    TRACE_ENTRY_VOID();
    int rc = CCI_SUCCESS;
    CciMessageContext* contextP = cniGetMessageContext(&rc, message);
    if (rc != CCI_SUCCESS || contextP == nullptr) {
        TRACE_ERR("Failed to get message context (cniGetMessageContext rc=%d)", rc);
        return TRACE_RETURN_TYPE(11, "CciMessage *", static_cast<CciMessage*>(nullptr));
    }
    CciMessage* newMessageP = cniCreateMessage(&rc, contextP);
    if (rc != CCI_SUCCESS || newMessageP == nullptr) {
        TRACE_ERR("Failed to create new message (cniCreateMessage FAILED)");
        return TRACE_RETURN_TYPE(12, "CciMessage *", static_cast<CciMessage*>(nullptr));
    }
    CciElement* newRootP = cniRootElement(&rc, newMessageP);
    if (rc != CCI_SUCCESS || newRootP == nullptr) {
        TRACE_ERR("cniRootElement for new message FAILED");
        return TRACE_RETURN_TYPE(13, "CciMessage *", static_cast<CciMessage*>(nullptr));
    }
    CciElement* oldRootP = cniRootElement(&rc, message);
    if (rc != CCI_SUCCESS || oldRootP == nullptr) {
        TRACE_ERR("cniRootElement for original message FAILED");
        return TRACE_RETURN_TYPE(14, "CciMessage *", static_cast<CciMessage*>(nullptr));
    }
    cniCopyElementTree(&rc, oldRootP, newRootP);
    if (rc != CCI_SUCCESS) {
        TRACE_ERR("Failed to copy original message to new message");
        return TRACE_RETURN_TYPE(15, "CciMessage *", static_cast<CciMessage*>(nullptr));
    }
    return TRACE_RETURN_TYPE(16, "CciMessage *", newMessageP);
}

// Reads one of four descriptor fields. *bufferLengthP is the buffer size in bytes for both kinds
// of field; for the two identifiers it is replaced by the number of bytes read, while for the two
// queue names it keeps its value.
int getMessageCharArrayValue(CciMessage* message, int matchType, void* buffer, int* bufferLengthP,
                             CciElement** elementPP) {
    TRACE_ENTRY("matchType=%d", matchType);
    // Identifiers are byte arrays and queue names are character values, so they need different
    // broker calls. A code such as PUT_APPL_NAME is turned away here although getMessageElement
    // could find its field.
    bool isId = matchType == MESSAGE_ID || matchType == CORREL_ID;
    bool isQueue = matchType == REPLY_TO_QUEUE || matchType == REPLY_TO_QUEUE_MANAGER;
    if (!isId && !isQueue)
        return TRACE_RETURN_INT(17, TT_INVALID_ELEMENT_TYPE_SPECIFIED);
    CciElement* elementP = getMessageElement(message, matchType);
    if (elementP == nullptr)
        return TRACE_RETURN_INT(18, TT_ELEMENT_NOT_FOUND);
    if (elementPP != nullptr)
        *elementPP = elementP;
    // Checked after *elementPP is set, so a caller that passes a null buffer still receives the
    // element, together with TT_ELEMENT_VALUE_NOT_RETRIEVED. A length of zero passes this test and
    // is left to the broker call.
    if (buffer == nullptr || bufferLengthP == nullptr || *bufferLengthP < 0) {
        return TRACE_RETURN_INT(19, TT_ELEMENT_VALUE_NOT_RETRIEVED);
    }
    int rc = CCI_SUCCESS;
    if (isId) {
        int count =
            cniElementByteArrayValue(&rc, elementP, static_cast<CciByte*>(buffer), *bufferLengthP);
        if (rc != CCI_SUCCESS)
            return TRACE_RETURN_INT(20, TT_ELEMENT_VALUE_NOT_RETRIEVED);
        *bufferLengthP = count;
    } else {
        // This broker call counts in CciChar units, so the byte count is halved: 96 bytes become
        // 48 units, and an odd byte at the end is not used.
        cniElementCharacterValue(&rc, elementP, static_cast<CciChar*>(buffer),
                                 *bufferLengthP / static_cast<int>(sizeof(CciChar)));
        if (rc != CCI_SUCCESS)
            return TRACE_RETURN_INT(21, TT_ELEMENT_VALUE_NOT_RETRIEVED);
    }
    return TRACE_RETURN_INT(22, TT_SUCCESS);
}

// Both fields are found and both values read before the first write, so return points 23 to 26
// leave the message as it was. After the first write the old correlation identifier exists only in
// oldCorrelId, which is why both values need local buffers.
int swapMessageIdAndCorrelId(CciMessage* message) {
    TRACE_ENTRY_VOID();
    CciElement* correlIdP = getMessageElement(message, CORREL_ID);
    if (correlIdP == nullptr)
        return TRACE_RETURN_INT(23, TT_CORRELID_NOT_FOUND);
    CciElement* msgIdP = getMessageElement(message, MESSAGE_ID);
    if (msgIdP == nullptr)
        return TRACE_RETURN_INT(24, TT_MESSAGE_ID_NOT_FOUND);
    CciByte oldCorrelId[MQMD_ID_LENGTH];
    CciByte oldMsgId[MQMD_ID_LENGTH];
    int rc = CCI_SUCCESS;
    int correlIdLength = cniElementByteArrayValue(&rc, correlIdP, oldCorrelId, MQMD_ID_LENGTH);
    if (rc != CCI_SUCCESS)
        return TRACE_RETURN_INT(25, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
    int msgIdLength = cniElementByteArrayValue(&rc, msgIdP, oldMsgId, MQMD_ID_LENGTH);
    if (rc != CCI_SUCCESS)
        return TRACE_RETURN_INT(26, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
    // Each value is written with the length that was read for it, so an identifier shorter than
    // MQMD_ID_LENGTH keeps its length in the other field.
    cniSetElementByteArrayValue(&rc, correlIdP, oldMsgId, msgIdLength);
    if (rc != CCI_SUCCESS)
        return TRACE_RETURN_INT(27, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
    cniSetElementByteArrayValue(&rc, msgIdP, oldCorrelId, correlIdLength);
    if (rc != CCI_SUCCESS)
        return TRACE_RETURN_INT(28, TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS);
    return TRACE_RETURN_INT(29, TT_SUCCESS);
}

// Saves the old reply-to names on request and then writes the new ones. The lengths of the
// old-name buffers go to the broker undivided, so they count CciChar units, unlike the byte count
// of getMessageCharArrayValue.
int swapMessageReplyDetails(CciMessage* message, const CciChar* newReplyToQueue,
                            const CciChar* newReplyToQueueManager, CciChar* oldReplyToQueue,
                            int oldReplyToQueueLength, CciChar* oldReplyToQueueManager,
                            int oldReplyToQueueManagerLength) {
    TRACE_ENTRY("newReplyToQueue='%S' newReplyToQueueManager='%S'", newReplyToQueue,
                newReplyToQueueManager);
    int rc = CCI_SUCCESS;
    // The root pointer is not kept. The call gives a message without a root its own return code,
    // where getMessageElement would only make it look like a missing queue field.
    if (cniRootElement(&rc, message) == nullptr || rc != CCI_SUCCESS) {
        return TRACE_RETURN_INT(30, TT_FAILED_TO_GET_MESSAGE_ROOT);
    }
    CciElement* queueP = getMessageElement(message, REPLY_TO_QUEUE);
    if (queueP == nullptr)
        return TRACE_RETURN_INT(31, TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
    // Looking up the manager before any write means that a message lacking this field keeps its
    // queue name.
    CciElement* managerP = getMessageElement(message, REPLY_TO_QUEUE_MANAGER);
    if (managerP == nullptr) {
        return TRACE_RETURN_INT(32, TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE);
    }
    // A null buffer skips saving that name, independently of the other one. Reading has to come
    // before the setters, which overwrite the values.
    if (oldReplyToQueue != nullptr) {
        cniElementCharacterValue(&rc, queueP, oldReplyToQueue, oldReplyToQueueLength);
        if (rc != CCI_SUCCESS) {
            return TRACE_RETURN_INT(33, TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE);
        }
    }
    if (oldReplyToQueueManager != nullptr) {
        cniElementCharacterValue(&rc, managerP, oldReplyToQueueManager,
                                 oldReplyToQueueManagerLength);
        if (rc != CCI_SUCCESS) {
            return TRACE_RETURN_INT(34, TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE);
        }
    }
    /* The setter stops at the value's terminator, so a shorter value is set
     * as it is and a longer one is cut to the field length. */
    cniSetElementCharacterValue(&rc, queueP, newReplyToQueue, MQMD_Q_NAME_LENGTH);
    if (rc != CCI_SUCCESS)
        return TRACE_RETURN_INT(35, TT_FAILED_TO_SET_REPLY_TO_QUEUE_IN_MESSAGE);
    cniSetElementCharacterValue(&rc, managerP, newReplyToQueueManager, MQMD_Q_NAME_LENGTH);
    if (rc != CCI_SUCCESS) {
        return TRACE_RETURN_INT(36, TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE);
    }
    return TRACE_RETURN_INT(37, TT_SUCCESS);
}

// *lengthP is stored only on success, so the caller's variable keeps its value on an error.
// lengthP must not be null.
int getMessageLength(CciMessage* message, int* lengthP) {
    TRACE_ENTRY_VOID();
    int rc = CCI_SUCCESS;
    // A message that already has a buffer answers at once; a size of zero or an error leads to the
    // slower way through a copy.
    int size = cniBufferSize(&rc, message);
    if (rc == CCI_SUCCESS && size > 0) {
        *lengthP = size;
        return TRACE_RETURN_INT(38, TT_SUCCESS);
    }
    ownedMessage copy = copyOfMessage(message);
    if (copy == nullptr)
        return TRACE_RETURN_INT(39, TT_FAILED_TO_COPY_MESSAGE);
    // Serialising the copy yields the length its tree has as bytes; ownedMessage deletes the copy
    // at return.
    size = cniWriteBuffer(&rc, copy.get());
    if (rc != CCI_SUCCESS || size <= 0)
        return TRACE_RETURN_INT(40, TT_FAILED_TO_SERIALIZE_MESSAGE);
    *lengthP = size;
    return TRACE_RETURN_INT(41, TT_SUCCESS);
}

// Takes the same two routes as getMessageLength, an existing buffer or a serialised copy, and
// dumps the bytes in hex. With no return value, its failures show up only as trace lines.
void traceMessageBuffer(CciMessage* message) {
    TRACE_ENTRY_VOID();
    // With trace off the function leaves before the copy and the serialisation, which would be
    // costly work for output that is not written.
    if (!TRACE_IS_NOT_OFF()) {
        TRACE_EXIT(42);
        return;
    }
    int rc = CCI_SUCCESS;
    int size = cniBufferSize(&rc, message);
    if (rc == CCI_SUCCESS && size > 0) {
        TRACE_HEX(cniBufferPointer(&rc, message), size);
        TRACE_EXIT(43);
        return;
    }
    ownedMessage copy = copyOfMessage(message);
    if (copy == nullptr) {
        TRACE_ERR("Failed to copy message for tracing");
        TRACE_EXIT(44);
        return;
    }
    size = cniWriteBuffer(&rc, copy.get());
    const CciByte* bytesP = cniBufferPointer(&rc, copy.get());
    // The bytes belong to the copy, so the dump has to happen before copy goes out of scope.
    if (size > 0 && bytesP != nullptr) {
        TRACE_HEX(bytesP, size);
    } else {
        TRACE_ERR("Failed to serialise message for tracing");
    }
    TRACE_EXIT(45);
}

// Judges by the type of the root's last child, not by its name. A message without a root or
// without children counts as not XML.
bool_t messageBodyIsXML(CciMessage* message) {
    TRACE_ENTRY_VOID();
    int rc = CCI_SUCCESS;
    CciElement* rootP = cniRootElement(&rc, message);
    if (rc != CCI_SUCCESS || rootP == nullptr)
        return TRACE_RETURN_TYPE(46, "bool_t", FALSE);
    CciElement* lastP = cniLastChild(&rc, rootP);
    if (rc != CCI_SUCCESS || lastP == nullptr)
        return TRACE_RETURN_TYPE(47, "bool_t", FALSE);
    bool_t isXML = cniElementType(&rc, lastP) == CCI_ELEMENT_TYPE_XML_BODY ? TRUE : FALSE;
    return TRACE_RETURN_TYPE(48, "bool_t", isXML);
}

// Changes an existing Format field only: a descriptor without one gives
// TT_FAILED_TO_GET_MESSAGE_FORMAT, and no field is created.
int setMessageFormat(CciMessage* message, const CciChar* format) {
    TRACE_ENTRY("format='%S'", format);
    CciElement* mqmdP = getMessageElement(message, MQMD);
    if (mqmdP == nullptr)
        return TRACE_RETURN_INT(49, TT_FAILED_TO_GET_MESSAGE_MQMD);
    int rc = CCI_SUCCESS;
    CciElement* formatP = cniSearchFirstChild(&rc, mqmdP, CCI_COMPARE_MODE_NAME_AND_TYPE,
                                              CCI_ELEMENT_TYPE_NAME_VALUE, U.U_FORMAT_VAL);
    if (formatP == nullptr)
        return TRACE_RETURN_INT(50, TT_FAILED_TO_GET_MESSAGE_FORMAT);
    // As with the reply-to names, the last argument caps the value at the field length.
    cniSetElementCharacterValue(&rc, formatP, format, MQMD_FORMAT_LENGTH);
    if (rc != CCI_SUCCESS)
        return TRACE_RETURN_INT(51, TT_FAILED_TO_SET_FORMAT_IN_MESSAGE);
    return TRACE_RETURN_INT(52, TT_SUCCESS);
}
