/*
 * utilities: message tree access, the serialised element-tree format and the
 * message-flow registry.
 *
 * What the module promises
 *  - Element paths: a dotted path ("Root.MQMD.ReplyToQ", "Environment.A.B")
 *    names one element of a message; the path resolvers find it, optionally
 *    creating whatever part of the path is missing. Names compare exactly,
 *    code unit by code unit; the first child in sibling order wins.
 *  - Fixed look-ups of the message descriptor fields, the body and the
 *    destination list; removal of the message body.
 *  - Message helpers: propagation to a named output terminal (with the log
 *    records of a missing or unattached terminal and a failed propagation),
 *    whole-message copy, and a few descriptor utilities.
 *  - The serialised element-tree format: a flat, pointer-free byte buffer with
 *    one record per element in depth-first pre-order. Its writer
 *    (serialiseSyntaxElements) and reader (inflateSyntaxElement) agree byte for
 *    byte with every other process of the same build. Record layout (all
 *    integers 32-bit in host order, no padding, records at any byte offset):
 *        +0  header length  (20, or 20 + 2 * (name units + 1))
 *        +4  depth          (0 for the top element)
 *        +8  flags          (SERIALISED_FLAG_*)
 *        +12 element type   (the broker element type as read)
 *        +16 value type     (broker value type when a value follows, else 0)
 *        +20 name           (CciChars and a zero CciChar, when flagged)
 *        then the value data (native mode: see serialiseSyntaxElements).
 *  - XML rendering of single values and of buffers written in text mode.
 *  - The message-flow registry: one messageFlow_t per flow name, never removed,
 *    so a flow name handed out by the registry stays valid for the process.
 *
 * Thread safety
 *  - Every function except the registry ones works on the caller's message and
 *    on buffers private to the call; none takes a lock.
 *  - The registry (messageFlowAnchor and every messageFlow_t on its chain) is
 *    guarded by dockelChainMutex of the node framework: findMessageFlow and
 *    addMessageFlow require the caller to hold it.
 *
 * Failures are reported by TT_ codes (retcodes/retcodes.h) or a null result.
 * Nothing here raises a broker exception on its own; the one exception that
 * can pass is the rethrow in propagateMessage, described there.
 */
#ifndef DOCKEL_UTILITIES_UTILITIES_H
#define DOCKEL_UTILITIES_UTILITIES_H

#include "broker/cni.h"
#include "retcodes/retcodes.h"

/* ------------------------------------------------------------------------ */
/* Element paths and fixed look-ups                                          */
/* ------------------------------------------------------------------------ */

/* The program's element types, passed by pointer as elementTypeP. */
enum : int {
    ELEMENT_TYPE_NAME = 1,       /* CCI_ELEMENT_TYPE_NAME */
    ELEMENT_TYPE_VALUE = 2,      /* CCI_ELEMENT_TYPE_VALUE */
    ELEMENT_TYPE_NAME_VALUE = 3, /* CCI_ELEMENT_TYPE_NAME_VALUE */
};

/* The matchType of getMessageElement and getMessageCharArrayValue. */
enum : int {
    MESSAGE_ID = 0,             /* "MsgId" child of "MQMD" */
    CORREL_ID = 1,              /* "CorrelId" child of "MQMD" */
    REPLY_TO_QUEUE = 2,         /* "ReplyToQ" child of "MQMD" */
    REPLY_TO_QUEUE_MANAGER = 3, /* "ReplyToQMgr" child of "MQMD" */
    MQMD = 4,                   /* "MQMD" child of the root */
    BODY = 5,                   /* last child of the root, if it has a name */
    DESTINATION = 6,            /* "Destination" child of the root */
    MQ_DESTINATION_LIST = 7,    /* "MQDestinationList" child of "Destination" */
    DESTINATION_DATA = 8,       /* first "DestinationData" child of "MQDestinationList" */
    PUT_APPL_NAME = 9,          /* "PutApplName" child of "MQMD" */
};

/* Longest path below a tree's top element, in CciChars without the
 * terminator; a longer path addresses nothing (null). Element names of any
 * length are serialised and rebuilt whole. */
#define MAX_ELEMENT_PATH_LENGTH 256

/*
 * locateElementInMessage: the element that the full path elementName names.
 * A path starting "Root" addresses the message tree, one starting
 * "Environment" the environment tree; "Root" / "Environment" alone return the
 * tree's top element. With createElement TRUE missing elements are created
 * (see locateElementInTree). elementTypeP (program element type, or null) and
 * elementCreatedP (receives whether the last element was created, or null)
 * are passed on. Returns null when the path addresses nothing, is not a
 * "Root"/"Environment" path, is too long, or a creation failed (elements
 * created before the failure stay in the message).
 */
CciElement* locateElementInMessage(CciMessage* message, const CciChar* elementName,
                                   bool_t createElement, const int* elementTypeP,
                                   bool_t* elementCreatedP);

/*
 * locateElementInTree: resolves elementNameAndPath (a path without the tree
 * component) below currentElement, one level per call. firstElementUnderRoot
 * is TRUE when currentElement is a tree's top element. When creating, the
 * broker element type comes from *elementTypeP for every created element, or
 * else is NAME for inner components and NAME_VALUE for the last; an "XML" or
 * "BLOB" component created directly under a top element first removes the
 * body of `message` (deleteMessageBody) and is created through the XML or the
 * BLOB ("none") parser. Returns the element or null.
 */
CciElement* locateElementInTree(CciMessage* message, CciElement* currentElement,
                                const CciChar* elementNameAndPath, bool_t createElement,
                                const int* elementTypeP, bool_t firstElementUnderRoot,
                                bool_t* elementCreatedP);

/* getMessageElement: the element of the matchType table above, or null. */
CciElement* getMessageElement(CciMessage* message, int matchType);

/*
 * createChildElement: a new last child of parentElementP with the broker
 * element type elementType (set even when it is none of the known types) and,
 * unless elementType is CCI_ELEMENT_TYPE_VALUE or elementName is null, the
 * given name. Null on failure; an element already created stays in the tree.
 */
CciElement* createChildElement(CciElement* parentElementP, const CciChar* elementName,
                               int elementType);

/* createSiblingElement: as createChildElement, but the new element follows
 * parentElementP under the same parent and is always named (when elementName
 * is not null). */
CciElement* createSiblingElement(CciElement* parentElementP, const CciChar* elementName,
                                 int elementType);

/*
 * deleteMessageBody: detaches every sibling that follows the root's "MQMD"
 * child. TT_SUCCESS (also when nothing follows MQMD),
 * TT_FAILED_TO_GET_MESSAGE_MQMD, or TT_FAILED_TO_DELETE_MESSAGE_BODY (the
 * siblings detached so far stay detached).
 */
int deleteMessageBody(CciMessage* message);

/* findChild / findElementInTree: the first element, starting at
 * currentElementP and continuing along its following siblings, named
 * elementName; null when none is. */
CciElement* findChild(CciElement* currentElementP, const CciChar* elementName);
CciElement* findElementInTree(CciElement* currentElementP, const CciChar* elementName);

/* ------------------------------------------------------------------------ */
/* Message helpers                                                           */
/* ------------------------------------------------------------------------ */

/* Fixed lengths of the descriptor fields written by the helpers below. */
#define MQMD_ID_LENGTH 24     /* MsgId, CorrelId: bytes */
#define MQMD_Q_NAME_LENGTH 48 /* ReplyToQ, ReplyToQMgr: characters */
#define MQMD_FORMAT_LENGTH 8  /* Format: characters */

/*
 * propagateMessage: sends message to the output terminal terminalP, a node's
 * terminal named terminalName (getOutputTerminalHandle, plugin/plugin.h).
 * brokerName is the first insert of every log record it writes.
 *  - no such terminal (terminalP null): log message 7, TT_TERMINAL_DOES_NOT_EXIST;
 *  - terminal not attached: log message 8, TT_TERMINAL_NOT_ATTACHED (nothing
 *    is sent);
 *  - the attachment query reports an exception: the exception is rethrown
 *    (does not return); another failure code of the query: log message 9 and
 *    TT_SUCCESS without sending;
 *  - a node further down raised an exception: TT_PROPAGATION_EXCEPTION, the
 *    exception stays pending for the caller to rethrow;
 *  - any other propagation failure: log message 9, TT_SUCCESS.
 * destinationList and exceptionList are passed to the broker unchanged;
 * newMessage only goes to the trace.
 */
int propagateMessage(CciTerminal* terminalP, const CciChar* terminalName, const char* brokerName,
                     CciMessage* message, CciMessage* destinationList, CciMessage* exceptionList,
                     bool_t newMessage);

/* copyMessage: copies the whole tree of oldMsg below the root of newMsg.
 * TT_SUCCESS, TT_FAILED_TO_GET_MESSAGE_ROOT or TT_FAILED_TO_COPY_MESSAGE. */
int copyMessage(CciMessage* newMsg, CciMessage* oldMsg);

/* createNewMessage: a new message in message's context holding a copy of its
 * tree; null on failure (a message created before the failure is not
 * deleted). */
CciMessage* createNewMessage(CciMessage* message);

/*
 * getMessageCharArrayValue: reads a descriptor field into buffer, whose
 * capacity in bytes is *bufferLengthP. MESSAGE_ID and CORREL_ID: the byte
 * array; on success *bufferLengthP becomes the byte count. REPLY_TO_QUEUE and
 * REPLY_TO_QUEUE_MANAGER: the characters (zero-terminated CciChars; buffer
 * must then be aligned for CciChar);
 * *bufferLengthP is left as it was. *elementPP receives the element when
 * elementPP is not null. TT_ELEMENT_NOT_FOUND,
 * TT_INVALID_ELEMENT_TYPE_SPECIFIED (other match types),
 * TT_ELEMENT_VALUE_NOT_RETRIEVED (the value does not fit or cannot be read).
 */
int getMessageCharArrayValue(CciMessage* message, int matchType, void* buffer, int* bufferLengthP,
                             CciElement** elementPP);

/* swapMessageIdAndCorrelId: exchanges the 24-byte MsgId and CorrelId.
 * TT_CORRELID_NOT_FOUND, TT_MESSAGE_ID_NOT_FOUND,
 * TT_FAILED_TO_SWAP_CORREL_AND_MSG_IDS (CorrelId may already be set then). */
int swapMessageIdAndCorrelId(CciMessage* message);

/*
 * swapMessageReplyDetails: saves the current ReplyToQ / ReplyToQMgr into
 * oldReplyToQueue / oldReplyToQueueManager (capacities in CciChars, including
 * the terminator) when those are not null, then sets the fields to the new
 * values, each at most MQMD_Q_NAME_LENGTH characters (longer values are cut).
 * TT_FAILED_TO_GET_REPLY_TO_QUEUE_FROM_MESSAGE,
 * TT_FAILED_TO_GET_REPLY_TO_QUEUE_MANAGER_FROM_MESSAGE,
 * TT_FAILED_TO_GET_MESSAGE_ROOT, TT_FAILED_TO_SET_REPLY_TO_QUEUE_IN_MESSAGE,
 * TT_FAILED_TO_SET_REPLY_TO_QUEUE_MANAGER_IN_MESSAGE.
 */
int swapMessageReplyDetails(CciMessage* message, const CciChar* newReplyToQueue,
                            const CciChar* newReplyToQueueManager, CciChar* oldReplyToQueue,
                            int oldReplyToQueueLength, CciChar* oldReplyToQueueManager,
                            int oldReplyToQueueManagerLength);

/* getMessageLength: the message's bit-stream size; a message built in the
 * flow (size 0) is measured by serialising a copy, which is deleted again.
 * TT_FAILED_TO_COPY_MESSAGE, TT_FAILED_TO_SERIALIZE_MESSAGE. */
int getMessageLength(CciMessage* message, int* lengthP);

/* traceMessageBuffer: writes the message's bit stream (or that of a
 * serialised copy) to the trace as a hex dump. */
void traceMessageBuffer(CciMessage* message);

/* messageBodyIsXML: TRUE when the root's last child is an XML body folder. */
bool_t messageBodyIsXML(CciMessage* message);

/* setMessageFormat: sets MQMD.Format to format, at most MQMD_FORMAT_LENGTH
 * characters. TT_FAILED_TO_GET_MESSAGE_MQMD, TT_FAILED_TO_GET_MESSAGE_FORMAT,
 * TT_FAILED_TO_SET_FORMAT_IN_MESSAGE. */
int setMessageFormat(CciMessage* message, const CciChar* format);

/* ------------------------------------------------------------------------ */
/* Serialised element-tree format                                            */
/* ------------------------------------------------------------------------ */

#define ONE_KBYTE 1024
#define SERIALISED_HEADER_LENGTH 20 /* fixed part of a record header */
#define SERIALISED_FLAG_HAS_NAME 1
#define SERIALISED_FLAG_HAS_VALUE 2
#define SERIALISED_FLAG_HAS_CHILD 4

/* The fixed part of a record header, as copied out of a buffer. */
typedef struct serialisedElementHeader_t {
    unsigned int headerLength;
    unsigned int depth;
    unsigned int flags;
    unsigned int elementType;
    unsigned int valueType;
} serialisedElementHeader_t;
static_assert(sizeof(serialisedElementHeader_t) == SERIALISED_HEADER_LENGTH);

/*
 * serialiseSyntaxElements: writes the subtree of copyFromElement (the element
 * itself first) into a new malloc buffer. Native mode values by broker value
 * type: BOOL 1 byte, INTEGER 8, REAL 8, TIME/GMTTIME 12, DATE 12,
 * TIMESTAMP/GMTTIMESTAMP 24 (the broker's records as they are), CHAR the
 * CciChars and a zero CciChar, DECIMAL / BYTEARRAY / BITARRAY a 4-byte length
 * then the bytes (DECIMAL: its text as CciChars with the terminator); other
 * value types no data. storeAsXML TRUE writes every value as its text form
 * (formatDataValueForXML) and a zero byte instead. ignoreDTD TRUE leaves DTD
 * header elements out with their subtrees.
 * On TT_SUCCESS *outputBufferP (caller frees) and *outputLengthP are set;
 * on failure neither is written and no buffer survives:
 * TT_UNKNOWN_ELEMENT_TYPE (an element of an unknown type without a CHAR
 * value), TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE (out of memory), or a
 * text-mode formatting code.
 */
int serialiseSyntaxElements(CciElement* copyFromElement, bool_t storeAsXML, bool_t ignoreDTD,
                            unsigned char** outputBufferP, unsigned int* outputLengthP);

/* deflateAllSyntaxElements: appends the records of elementP's subtree at
 * *currentPosP; *treeDepthP is elementP's depth. *bufferP, *currentPosP and
 * *bufferLengthP (capacity) are updated when the buffer grows. */
int deflateAllSyntaxElements(CciElement* elementP, bool_t storeAsXML, bool_t ignoreDTD,
                             unsigned char** bufferP, unsigned char** currentPosP,
                             unsigned int* bufferLengthP, int* treeDepthP);

/* deflateSyntaxElement: appends the one record of elementP. */
int deflateSyntaxElement(CciElement* elementP, bool_t storeAsXML, unsigned char** bufferP,
                         unsigned char** currentPosP, unsigned int* bufferLengthP, int* treeDepthP);

/* isElementDTD: TRUE when elementP is a DTD header element. */
bool_t isElementDTD(CciElement* elementP);

/*
 * extendBufferIfRequired: makes room for storageRequired bytes at
 * *currentPosP. When they do not fit, grows the buffer by ONE_KBYTE, or by
 * (shortfall / ONE_KBYTE + 1) * ONE_KBYTE when the shortfall is larger, and
 * returns TRUE; *bufferP and *currentPosP may then have moved, so every other
 * pointer into the buffer must be recomputed from its offset. Returns FALSE
 * when nothing changed: the room was there, or memory for the growth could
 * not be had (the buffer is then untouched; callers check the room again).
 */
bool_t extendBufferIfRequired(unsigned int storageRequired, unsigned char** bufferP,
                              unsigned char** currentPosP, unsigned int* bufferLengthP);
bool_t extendBufferIfRequired(unsigned int storageRequired, char** bufferP, char** currentPosP,
                              unsigned int* bufferLengthP);

/*
 * inflateSyntaxElement: rebuilds the one record at *currentPosP of buffer
 * (bufferLength bytes of data) and advances *currentPosP past it.
 * Driving it: anchor = target element, level 0, position = buffer; call once
 * per record, firstElement TRUE on the first call only, the same
 * includeFirstElement every time; stop at buffer + bufferLength or at the
 * first failure. includeFirstElement FALSE: the top record is not created,
 * its value goes into the target and its children become the target's new
 * last children. TRUE: the top record is created after the target.
 * A record at the level is created after the anchor, a deeper one as the
 * anchor's last child (becoming the anchor when it had children); a
 * shallower one first climbs to its level.
 * Failures leave *currentPosP on the failing record:
 * TT_FAILED_TO_GET_PARENT_ELEMENT, TT_FAILED_TO_CREATE_NEW_ELEMENT, and
 * TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE for a record that is damaged (too
 * short, lengths running past the data, an unterminated name or string, a
 * depth more than one below the level); nothing is read outside the data.
 */
int inflateSyntaxElement(CciElement** elementPP, const unsigned char* buffer,
                         unsigned int bufferLength, const unsigned char** currentPosP,
                         int* treeDepthP, bool_t firstElement, bool_t includeFirstElement);

/* ------------------------------------------------------------------------ */
/* XML rendering                                                             */
/* ------------------------------------------------------------------------ */

/*
 * formatDataValueForXML: the text form of elementP's value in UTF-8: BOOL
 * "TRUE"/"FALSE", INTEGER decimal, REAL "%g", CHAR and DECIMAL the text,
 * TIME/GMTTIME "hh:mm:%g", DATE "yyyy-mm-dd", TIMESTAMP/GMTTIMESTAMP
 * "yyyy-mm-dd hh:mm:%g", BYTEARRAY/BITARRAY two lowercase hex digits per
 * byte. The length is in bytes of the UTF-8 text. buffer null: only sets
 * *lengthP. Otherwise writes the text (no terminator) and sets *lengthP;
 * bufferLength smaller than the text: *lengthP = needed, TT_BUFFER_TOO_SMALL.
 * Other value types: TT_ELEMENT_HAS_NO_VALUE.
 */
int formatDataValueForXML(CciElement* elementP, char* buffer, int bufferLength, int* lengthP);

/* getValueFromSyntaxTree: retrieveElementValue for the element named by the
 * path elementName (no creation); TT_ELEMENT_NOT_FOUND when it is missing. */
int getValueFromSyntaxTree(CciMessage* message, const CciChar* elementName,
                           bool_t lookForChildValueElement, char** outputBufferP,
                           int* outputLengthP);

/*
 * retrieveElementValue: the value text of elementP in a new zero-filled
 * malloc block (text and a terminating zero; caller frees), *outputLengthP its
 * size (text length + 1). A NAME element yields its first child's value when
 * lookForChildValueElement is TRUE and that child is a VALUE element, else
 * TT_ELEMENT_HAS_NO_VALUE; other element types TT_UNKNOWN_ELEMENT_TYPE.
 */
int retrieveElementValue(CciElement* elementP, bool_t lookForChildValueElement,
                         char** outputBufferP, int* outputLengthP);

/* One open tag of a rendering level; the newest is on top of the stack. */
typedef struct xmlTagEntry_t {
    char* tagP;                  /* the tag name (UTF-8, escaped), owned */
    unsigned int tagLength;      /* bytes of tagP */
    struct xmlTagEntry_t* prevP; /* older entry, null at the bottom */
    struct xmlTagEntry_t* nextP; /* newer entry, null at the top */
} xmlTagEntry_t;

/*
 * buildXMLFromSerialisedTree: renders a text-mode buffer as XML element markup
 * (no declaration, no attributes, no whitespace, not zero-terminated). A NAME
 * element is a start tag, its children and an end tag; a NAME_VALUE element
 * start tag, value, end tag (children follow it); a VALUE element its value
 * alone. The characters & < > in names and values are written as entity
 * references. *XMLP (malloc, caller frees, also on failure) and *XMLLengthP
 * are set. TT_UNKNOWN_ELEMENT_TYPE for any other element type,
 * TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE for a damaged buffer or when memory
 * runs out.
 */
int buildXMLFromSerialisedTree(const unsigned char* serialisedData,
                               unsigned int serialisedDataLength, char** XMLP,
                               unsigned int* XMLLengthP);

/* convertSyntaxElementsToXML: renders one level and recurses. *XMLP,
 * *XMLLengthP and *currentXMLP are the text buffer's start, capacity and
 * write position; *currentPosP and endPos the read position and the end of
 * the data (buffer/bufferLength the whole data); *treeDepthP the level. */
int convertSyntaxElementsToXML(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                               const unsigned char* buffer, unsigned int bufferLength,
                               const unsigned char** currentPosP, const unsigned char* endPos,
                               int* treeDepthP);

/* processXMLTagEntry: writes the end tag of one entry. processXMLTagList:
 * writes the end tags of every entry above the anchor, newest first, and
 * frees them (also on failure). TT_SUCCESS or
 * TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE (out of memory). */
int processXMLTagEntry(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                       xmlTagEntry_t* tagEntryP);
int processXMLTagList(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                      xmlTagEntry_t* tagEntryAnchorP);

/* dispHex: two lowercase hex digits per byte and a terminating zero; text
 * holds 2 * count + 1 bytes. */
void dispHex(const unsigned char* bytes, int count, char* text);

/* ------------------------------------------------------------------------ */
/* Message-flow registry                                                     */
/* ------------------------------------------------------------------------ */

/*
 * One entry per message flow name, chained behind messageFlowAnchor like the
 * deployed-node records: the anchor's prevP is the newest entry, walking
 * prevP visits entries newest first and ends at null; an entry's nextP is the
 * newer entry, the newest one's nextP the anchor. Entries are never removed.
 * Every field is guarded by dockelChainMutex.
 */
typedef struct messageFlow_t {
    CciChar* messageFlowNameP;   /* owned copy of the flow name */
    struct messageFlow_t* prevP; /* older entry; null at the oldest */
    struct messageFlow_t* nextP; /* newer entry; the anchor at the newest */
} messageFlow_t;

extern messageFlow_t messageFlowAnchor; /* guarded by dockelChainMutex */

/* findMessageFlow: the newest entry behind anchor named exactly `name`, or
 * null (also for a null name). Requires dockelChainMutex. */
messageFlow_t* findMessageFlow(const CciChar* name, messageFlow_t* anchor);

/* addMessageFlow: links a new entry holding a copy of `name` as the newest
 * entry behind anchor and returns it; null (nothing linked) when name is null
 * or memory cannot be had. Does not check for an existing entry: callers look
 * it up with findMessageFlow first. Requires dockelChainMutex. */
messageFlow_t* addMessageFlow(const CciChar* name, messageFlow_t* anchor);

#endif /* DOCKEL_UTILITIES_UTILITIES_H */
