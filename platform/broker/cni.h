/*
 * The broker's plug-in interface: node interface (cni*) and character and
 * exception interface (cci*).
 *
 * This is a C interface. Every function has C linkage and is exported by the
 * broker interface library (libcni.so), which the plug-in links against and
 * which the broker runtime and the flow engine load the plug-in beside.
 *
 * Conventions
 *  - Most calls take a pointer to an int return code first; 0 (CCI_SUCCESS) is
 *    success. A call that accepts a null return-code pointer says so; the
 *    others treat a null one as "not interested" as well and never crash on it.
 *  - Handles are opaque pointers; a null handle returned means failure (or,
 *    for navigation and search, "none", with the return code 0).
 *  - A null handle or pointer argument gives CCI_INV_HANDLE or
 *    CCI_INV_DATA_POINTER and changes nothing.
 *  - CCI_EXCEPTION (64): an exception passed through the call and is pending
 *    for the calling thread; read it with cciGetLastExceptionData and pass it
 *    on with cciRethrowLastException. Each thread has at most one pending
 *    exception; a later one replaces it.
 *  - No function writes past a buffer length it is given. A getter whose
 *    output does not fit sets CCI_BUFFER_TOO_SMALL, writes nothing and returns
 *    the size it needs (so a 1-unit probe buffer asks for the size).
 *  - Lengths of CciChar buffers are counted in CciChar units, of byte buffers
 *    in bytes.
 *  - cciThrowException raises a C++ exception of a type private to this
 *    library. It travels through the plug-in's frames (which must therefore be
 *    exception-safe and must not swallow it with catch (...) unless they mean
 *    to) back to the broker, which catches it at the node that received the
 *    message. It never leaves this library's C entry points as an exception:
 *    a call through which it passes returns CCI_EXCEPTION instead.
 *
 * Thread safety
 *  - Factories, classes and terminals are created while a flow is deployed
 *    and are read-only afterwards.
 *  - A message, its elements and its message context belong to the one
 *    thread that evaluates it; the library takes no lock for them.
 *  - cciLog and the exception calls may be used from any thread.
 *
 * Element trees
 *  - Every element has a name (possibly empty), an element type (a 32-bit
 *    number, CCI_ELEMENT_TYPE_*; a new element has CCI_ELEMENT_TYPE_UNKNOWN),
 *    at most one value of one of the thirteen value types, and an owning
 *    parser (that of its parent, or the one named at creation).
 *  - A message's tree starts at its root element, named "Root". The message
 *    descriptor parser keeps the folder "MQMD" below it; the body follows as the
 *    root's last child: "XML" (parser "XML") or "BLOB" (parser "none").
 *  - An element detached from its tree stays owned by its message and is
 *    freed with it.
 *
 * Bit streams (see broker/bitstream.h)
 *  - A message's bit stream is its descriptor record followed by its body.
 *    A message parsed from a bit stream keeps those bytes: cniWriteBuffer
 *    gives them back unchanged until the tree is changed through this
 *    interface, and writes the tree afresh after that.
 *  - The XML body is parsed with expat. Entities are expanded, external
 *    entities are never loaded, expat's guard against entity-expansion bombs
 *    stays on, and elements nested deeper than 2000 levels are refused. A body
 *    that is not well-formed raises CCI_PARSER_EXCEPTION from the message
 *    source "DockelBroker", number 1001 (1002 for a damaged descriptor).
 *  - Writing escapes '&', '<', '>' and, in attributes, '"', tab, line feed
 *    and carriage return. A tree that no well-formed document can express
 *    (an invalid element name, a control character, "--" in a comment) is
 *    refused with CCI_INV_NAME / CCI_INV_VALUE rather than written broken.
 *    The document is written in UTF-8; a declaration that named another
 *    encoding is written naming UTF-8.
 *  - A descriptor field too long for its place in the record, or of the wrong
 *    value type, is refused by cniWriteBuffer (CCI_INV_VALUE,
 *    CCI_INV_VALUE_TYPE), never cut.
 *  - A node that lets a C++ exception other than a broker exception escape
 *    is treated as having raised CCI_FATAL_EXCEPTION, number 1003, whose
 *    trace text carries the exception's what().
 */
#ifndef DOCKEL_BROKER_CNI_H
#define DOCKEL_BROKER_CNI_H

#ifdef __cplusplus
extern "C" {
#endif

#define CNI_API __attribute__((visibility("default")))

/* ------------------------------------------------------------------ types */

/* One UTF-16 code unit; strings of them end with a zero unit. */
typedef unsigned short CciChar;
typedef unsigned char CciByte;
typedef int CciBool; /* CCI_TRUE or CCI_FALSE */
typedef long long CciInt;
typedef double CciReal;

#define CCI_TRUE 1
#define CCI_FALSE 0

/* Opaque handles. */
typedef struct CciFactory CciFactory;               /* a node factory */
typedef struct CciNode CciNode;                     /* the broker's side of one node */
typedef struct CciTerminal CciTerminal;             /* an input or output terminal */
typedef struct CciMessage CciMessage;               /* a message (tree + bit stream) */
typedef struct CciMessageContext CciMessageContext; /* one evaluation's messages */
typedef struct CciElement CciElement;               /* one syntax element */
typedef void CciContext;                            /* the plug-in's own node context */

/* Time records, copied as they are by the serialised element format. */
typedef struct CCI_TIME {
    int hour;      /* 0..23 */
    int minute;    /* 0..59 */
    float seconds; /* 0 <= seconds < 61 */
} CCI_TIME;        /* 12 bytes; also the GMT time value */

typedef struct CCI_DATE {
    int year;
    int month; /* 1..12 */
    int day;   /* 1..31 */
} CCI_DATE;    /* 12 bytes */

typedef struct CCI_TIMESTAMP {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    float seconds;
} CCI_TIMESTAMP; /* 24 bytes; also the GMT timestamp value */

/* A signed duration: every field carries the same sign. */
typedef struct CCI_INTERVAL {
    int years;
    int months;
    int days;
    int hours;
    int minutes;
    float seconds;
} CCI_INTERVAL; /* 24 bytes */

/* ----------------------------------------------------------- return codes */

#define CCI_SUCCESS 0
#define CCI_FAILURE 1             /* the operation failed for another reason */
#define CCI_INV_DATA_POINTER 2    /* a required pointer argument was null */
#define CCI_INV_CODEPAGE 3        /* code page not supported (only 1208 is) */
#define CCI_INV_DATA 4            /* input text is not valid in its encoding */
#define CCI_INV_HANDLE 5          /* a handle argument was null or of the wrong kind */
#define CCI_INV_VALUE_TYPE 6      /* the element holds no value of the type asked for */
#define CCI_INV_PARSER 7          /* unknown parser name */
#define CCI_INV_NAME 8            /* empty or over-long name where one is needed */
#define CCI_NO_EXCEPTION 9        /* no exception is pending for this thread */
#define CCI_INV_VFT 10            /* node-class function table malformed */
#define CCI_INV_OPERATION 11      /* not allowed on this element (e.g. detach the root) */
#define CCI_DUPLICATE_NAME 12     /* a terminal or node of that name already exists */
#define CCI_INV_VALUE 13          /* a value out of its range (e.g. month 13) */
#define CCI_BUFFER_TOO_SMALL 22   /* output buffer too small; size needed reported */
#define CCI_EXCEPTION 64          /* an exception is pending for this thread */
#define CCI_ATTRIBUTE_UNKNOWN 65  /* attribute name not known to the node (or no value) */
#define CCI_INVALID_DATA_VALUE 68 /* attribute value stored but rejected by the node */

/* The one code page the converters support: UTF-8. */
#define CCI_CODEPAGE_UTF8 1208

/* Longest element, node, terminal, class and factory name, in characters. */
#define CCI_MAX_NAME_LENGTH 1024

/* ---------------------------------------------------------- element types */

#define CCI_ELEMENT_TYPE_UNKNOWN 0x00000000    /* a new element, type not yet set */
#define CCI_ELEMENT_TYPE_NAME 0x01000000       /* a folder: a name, children, no value */
#define CCI_ELEMENT_TYPE_VALUE 0x02000000      /* a value without a name (text content) */
#define CCI_ELEMENT_TYPE_NAME_VALUE 0x03000000 /* a named value (a field) */
/* Types the XML parser gives its elements; each belongs to one of the three
 * classes above (its top byte). */
#define CCI_ELEMENT_TYPE_XML_BODY 0x01000010        /* the "XML" body folder */
#define CCI_ELEMENT_TYPE_XML_DECLARATION 0x01000800 /* <?xml ...?>, attributes below it */
#define CCI_ELEMENT_TYPE_XML_CDATA 0x02000001       /* a CDATA section's text */
#define CCI_ELEMENT_TYPE_XML_COMMENT 0x02000400     /* a comment's text */
#define CCI_ELEMENT_TYPE_XML_ATTRIBUTE 0x03000100   /* an attribute: name and CHAR value */
#define CCI_ELEMENT_TYPE_XML_PI 0x03000400          /* processing instruction: target, data */
#define CCI_ELEMENT_TYPE_XML_DTD 0x05000018         /* document type declaration, raw text */

/* ------------------------------------------------------------ value types */

#define CCI_VALUE_TYPE_UNKNOWN 0 /* the element has no value */
#define CCI_VALUE_TYPE_BOOL 1
#define CCI_VALUE_TYPE_INTEGER 2 /* 64-bit signed */
#define CCI_VALUE_TYPE_REAL 3    /* IEEE 754 double */
#define CCI_VALUE_TYPE_DECIMAL 4 /* decimal number held as its text, e.g. "-12.50" */
#define CCI_VALUE_TYPE_CHAR 5    /* CciChar text without zero units */
#define CCI_VALUE_TYPE_TIME 6
#define CCI_VALUE_TYPE_GMTTIME 7
#define CCI_VALUE_TYPE_DATE 8
#define CCI_VALUE_TYPE_TIMESTAMP 9
#define CCI_VALUE_TYPE_GMTTIMESTAMP 10
#define CCI_VALUE_TYPE_INTERVAL 11
#define CCI_VALUE_TYPE_BYTEARRAY 12
#define CCI_VALUE_TYPE_BITARRAY 13 /* held and handed out as whole bytes */

/* ----------------------------------------------------------- search modes */

/* Compare modes of cniSearchFirstChild / cniSearchNextSibling. "Class match"
 * of an element type T against a wanted type W means (T & W) == W, so that
 * CCI_ELEMENT_TYPE_NAME finds folders and named values alike, and
 * CCI_ELEMENT_TYPE_NAME_VALUE finds named values only. */
#define CCI_COMPARE_MODE_TYPE 1          /* element type class match; name ignored */
#define CCI_COMPARE_MODE_NAME 2          /* name equal; type ignored */
#define CCI_COMPARE_MODE_EXACT 3         /* name equal and element type equal */
#define CCI_COMPARE_MODE_NAME_AND_TYPE 4 /* name equal and element type class match */

/* Parser names for cniCreateElementAsLastChildUsingParser. */
#define CCI_PARSER_MQMD "MQMD" /* message descriptor folder with default fields */
#define CCI_PARSER_XML "XML"   /* XML body folder */
#define CCI_PARSER_BLOB "none" /* BLOB body folder ("BLOB" is accepted as well) */

/* --------------------------------------------------------- log, exceptions */

#define CCI_LOG_ERROR 0
#define CCI_LOG_WARNING 1
#define CCI_LOG_INFORMATION 2

#define CCI_FATAL_EXCEPTION 0         /* the node or its resources failed */
#define CCI_RECOVERABLE_EXCEPTION 1   /* the message failed; the flow may retry it */
#define CCI_CONFIGURATION_EXCEPTION 2 /* the node is configured wrongly */
#define CCI_PARSER_EXCEPTION 3        /* a bit stream could not be parsed */
#define CCI_CONVERSION_EXCEPTION 4    /* a value could not be converted */
#define CCI_USER_EXCEPTION 5          /* raised on purpose by a flow */

#define CCI_EXCEPTION_ST_VERSION 0x00010001

/*
 * The exception data record: exactly 576 bytes. Callers preset versionId to
 * CCI_EXCEPTION_ST_VERSION and the rest to zero. Texts are zero-terminated
 * UTF-8 and cut (at a character boundary) to their field; the full data stays
 * available to the broker and the flow engine.
 */
typedef struct CCI_EXCEPTION_ST {
    int versionId;             /* CCI_EXCEPTION_ST_VERSION */
    int type;                  /* CCI_*_EXCEPTION */
    int messageNumber;         /* the number in the message source's catalogue */
    int lineNumber;            /* source line of the raise */
    int insertCount;           /* inserts given to the raise (all of them) */
    int insertsTruncated;      /* 1 when not every insert fits in `inserts` */
    int reserved[2];           /* zero */
    char fileName[48];         /* source file of the raise */
    char functionName[64];     /* function that raised it */
    CciChar messageSource[32]; /* the catalogue, e.g. "FLOWV2_dockel" */
    char traceText[240];       /* the raiser's own text */
    char inserts[128];         /* inserts, each zero-terminated, then one more zero */
} CCI_EXCEPTION_ST;

/* ------------------------------------------------------ broker information */

#define CNI_BROKER_INFO_VERSION 0x00010001

/* One name of the broker information record: the caller's buffer and its
 * size; the broker writes the name there (UTF-8, cut to fit, always
 * zero-terminated when bufferLength > 0) and its full length in bytes, without
 * the terminator, into dataLength. */
typedef struct CNI_BROKER_INFO_NAME {
    char* buffer;
    int bufferLength;
    int dataLength; /* set by the broker */
    int reserved;   /* zero */
} CNI_BROKER_INFO_NAME;

/* The broker information record: 24 words in a 32-bit process. */
typedef struct CNI_BROKER_INFO_ST {
    int versionId;                           /* word 0: CNI_BROKER_INFO_VERSION */
    CNI_BROKER_INFO_NAME brokerName;         /* words 1-4 */
    CNI_BROKER_INFO_NAME executionGroupName; /* words 5-8 */
    CNI_BROKER_INFO_NAME messageFlowName;    /* words 9-12 */
    CNI_BROKER_INFO_NAME queueManagerName;   /* words 13-16 */
    int reserved17;                          /* callers preset 1; not examined */
    int reserved18;                          /* callers preset 5; not examined */
    /* word 19, set by the broker: 1 when the node is deployed by a check
     * (dockel-broker check) that runs nothing: no message will arrive, and the
     * node should not take shared resources (segments, connections) that only
     * running needs; 0 for a real deployment. Callers preset 0. */
    int deploymentCheck;
    int reserved[4]; /* zero */
} CNI_BROKER_INFO_ST;

/* ------------------------------------------------ node classes, callbacks */

/* createNodeContext: a node of the class is being deployed. Returns the
 * plug-in's context for it (handed back to every later callback), or null,
 * which fails the deployment. May create terminals and raise exceptions. */
typedef CciContext* (*CniCreateNodeContextFn)(CciFactory* factoryObject, const CciChar* nodeName,
                                              CciNode* nodeObject);
/* deleteNodeContext: the node is being removed; release the context. */
typedef void (*CniDeleteNodeContextFn)(CciContext* context);
/* getAttributeName: copy the name of attribute number `index` (from 0) into
 * buffer (bufferSize CciChars); 0, or CCI_ATTRIBUTE_UNKNOWN past the end. */
typedef int (*CniGetAttributeNameFn)(CciContext* context, int index, CciChar* buffer,
                                     int bufferSize);
/* setAttribute: 0, CCI_ATTRIBUTE_UNKNOWN or CCI_INVALID_DATA_VALUE. */
typedef int (*CniSetAttributeFn)(CciContext* context, const CciChar* attributeName,
                                 const CciChar* value);
/* getAttribute: copy the value into buffer (bufferSize CciChars); 0,
 * CCI_ATTRIBUTE_UNKNOWN or CCI_BUFFER_TOO_SMALL. */
typedef int (*CniGetAttributeFn)(CciContext* context, const CciChar* attributeName, CciChar* buffer,
                                 int bufferSize);
/* evaluate: a message arrived at one of the node's input terminals. */
typedef void (*CniEvaluateFn)(CciContext* context, CciMessage* destinationList,
                              CciMessage* exceptionList, CciMessage* message);

#define CNI_VFT_EYECATCHER "NVFT"
#define CNI_VFT_VERSION 1

/*
 * The node-class function table: ten words in a 32-bit process -- 0, the four
 * characters "NVFT", version 1, the six callbacks, 0. In a 64-bit process the
 * callback words are pointers, so the table is this struct (72 bytes), not an
 * array of ints. Initialise it with CNI_VFT_INITIALISER and store the six
 * callbacks before cniDefineNodeClass, which copies the table.
 */
typedef struct CNI_VFT {
    int reserved;       /* 0 */
    char eyeCatcher[4]; /* 'N','V','F','T' (no terminator) */
    int version;        /* CNI_VFT_VERSION */
    CniCreateNodeContextFn createNodeContext;
    CniDeleteNodeContextFn deleteNodeContext;
    CniGetAttributeNameFn getAttributeName;
    CniSetAttributeFn setAttribute;
    CniGetAttributeFn getAttribute;
    CniEvaluateFn evaluate;
    void* reserved2; /* null */
} CNI_VFT;

#define CNI_VFT_INITIALISER \
    { 0, {'N', 'V', 'F', 'T'}, CNI_VFT_VERSION, 0, 0, 0, 0, 0, 0, 0 }

/* The plug-in's one export, called once after the library is loaded; returns
 * the factory that cniCreateNodeFactory gave, or null. */
typedef CciFactory* (*CniGetFactoryFn)(void);
#define CNI_FACTORY_ENTRY_POINT "bipGetMessageflowNodeFactory"

/* ============================================================= functions */

/* --- factories and classes */

/*
 * cniCreateNodeFactory: returns the factory of that name, creating it on the
 * first call (a factory created again, e.g. by a plug-in loaded twice, is the
 * same factory). Null with CCI_INV_DATA_POINTER or CCI_INV_NAME.
 */
CNI_API CciFactory* cniCreateNodeFactory(int* returnCode, const CciChar* factoryName);

/*
 * cniDefineNodeClass: defines (or redefines) a node class of the factory with
 * a copy of functionTable. CCI_INV_VFT when the table lacks its eye-catcher,
 * its version 1 or any of the six callbacks; nothing is defined then.
 */
CNI_API void cniDefineNodeClass(int* returnCode, CciFactory* factoryObject,
                                const CciChar* className, const CNI_VFT* functionTable);

/* --- reports: what a plug-in tells the broker's administration commands */

/* Writes one line of a report (no newline in it) to the broker's sink. */
typedef void (*CniReportWriteFn)(void* sink, const char* line);
/*
 * A factory's report function: answers one request (a line of text, for example "counters";
 * what a request means is between the plug-in and whoever asks) by calling write once per
 * line of its answer. The broker calls it on a thread of its own, at any time after the
 * factory's classes are defined, while flows run; it must not hold up message processing for
 * long.
 */
typedef void (*CniReportFn)(const char* request, CniReportWriteFn write, void* sink);

/*
 * cniSetReportFunction: gives the factory a report function, replacing the one it had (null
 * removes it). CCI_INV_HANDLE for a null or unknown factory.
 */
CNI_API void cniSetReportFunction(int* returnCode, CciFactory* factoryObject, CniReportFn report);

/*
 * cniGetBrokerInfo: fills the four names of the record for the node's broker,
 * execution group, message flow and queue manager. The return code may be
 * null. Names are cut to their buffers (CCI_BUFFER_TOO_SMALL, the other names
 * still filled); a name whose buffer is null or has length 0 is skipped.
 */
CNI_API void cniGetBrokerInfo(int* returnCode, CciNode* nodeObject, CNI_BROKER_INFO_ST* info);

/* --- terminals and propagation */

/* cniCreateInputTerminal / cniCreateOutputTerminal: create a named terminal on
 * the node (during createNodeContext). CCI_DUPLICATE_NAME when the node has a
 * terminal of that name and direction already (its handle is returned). */
CNI_API CciTerminal* cniCreateInputTerminal(int* returnCode, CciNode* nodeObject,
                                            const CciChar* terminalName);
CNI_API CciTerminal* cniCreateOutputTerminal(int* returnCode, CciNode* nodeObject,
                                             const CciChar* terminalName);

/* cniIsTerminalAttached: CCI_TRUE when the terminal is wired to at least one
 * node or sink; CCI_FALSE otherwise and for a null terminal (CCI_INV_HANDLE). */
CNI_API CciBool cniIsTerminalAttached(int* returnCode, CciTerminal* terminal);

/*
 * cniPropagate: passes message on through an output terminal: every node wired
 * to it is evaluated, in wiring order, synchronously on the calling thread
 * (depth first); sinks record a copy. An unwired terminal does nothing and
 * succeeds. When a node further on raises an exception the propagation stops
 * there, the exception is left pending and the return code is CCI_EXCEPTION.
 */
CNI_API void cniPropagate(int* returnCode, CciTerminal* terminal, CciMessage* destinationList,
                          CciMessage* exceptionList, CciMessage* message);

/* --- messages */

/* cniGetMessageContext: the context (evaluation) the message belongs to. */
CNI_API CciMessageContext* cniGetMessageContext(int* returnCode, CciMessage* message);

/* cniCreateMessage: a new, empty message in the context: a root element
 * "Root" and nothing else. It lives until cniDeleteMessage or until the
 * context's evaluation ends, whichever comes first. */
CNI_API CciMessage* cniCreateMessage(int* returnCode, CciMessageContext* context);

/* cniCreateMessageFromBitstream: a new message in the context, parsed from a
 * bit stream (a message descriptor record followed by the body) with the body
 * parser named ("XML" or "none"). A bit stream that cannot be parsed raises a
 * parser exception: null with CCI_EXCEPTION, the exception pending. The
 * bit stream is kept: cniWriteBuffer gives the same bytes back while the tree
 * is not changed. See broker/bitstream.h for the descriptor record. */
CNI_API CciMessage* cniCreateMessageFromBitstream(int* returnCode, CciMessageContext* context,
                                                  const CciByte* bitstream, int length,
                                                  const CciChar* bodyParser);

/* cniDeleteMessage: frees a message made with cniCreateMessage (or from a
 * bit stream) and every element of it. The message the broker passed to
 * evaluate and the environment message cannot be deleted (CCI_INV_OPERATION). */
CNI_API void cniDeleteMessage(int* returnCode, CciMessage* message);

/* cniRootElement: the message's root element. */
CNI_API CciElement* cniRootElement(int* returnCode, CciMessage* message);

/* cniGetEnvironmentMessage: the environment message of the message's
 * evaluation: one per evaluation, shared by every node the message passes and
 * by every message created in the same context. */
CNI_API CciMessage* cniGetEnvironmentMessage(int* returnCode, CciMessage* message);

/* cniWriteBuffer: writes the message's tree as its bit stream, kept with the
 * message; returns its size in bytes (0 on failure). Unchanged messages parsed
 * from a bit stream keep their original bytes. */
CNI_API int cniWriteBuffer(int* returnCode, CciMessage* message);

/* cniBufferSize / cniBufferPointer: the bit stream the message was parsed from
 * or last written with cniWriteBuffer; 0 / null when it has none. The pointer
 * stays valid until the next cniWriteBuffer or the message's end. */
CNI_API int cniBufferSize(int* returnCode, CciMessage* message);
CNI_API const CciByte* cniBufferPointer(int* returnCode, CciMessage* message);

/* --- navigation; each returns null with return code 0 when there is none */

CNI_API CciElement* cniFirstChild(int* returnCode, CciElement* element);
CNI_API CciElement* cniLastChild(int* returnCode, CciElement* element);
CNI_API CciElement* cniNextSibling(int* returnCode, CciElement* element);
CNI_API CciElement* cniPreviousSibling(int* returnCode, CciElement* element);
CNI_API CciElement* cniParent(int* returnCode, CciElement* element);

/* cniSearchFirstChild: the first child of element, in sibling order, that
 * matches by the compare mode (CCI_COMPARE_MODE_*) the element type and/or
 * name; null (return code 0) when none does. An unknown mode is
 * CCI_INV_OPERATION. */
CNI_API CciElement* cniSearchFirstChild(int* returnCode, CciElement* element, int compareMode,
                                        int elementType, const CciChar* name);
/* cniSearchNextSibling: the same over the siblings that follow element. */
CNI_API CciElement* cniSearchNextSibling(int* returnCode, CciElement* element, int compareMode,
                                         int elementType, const CciChar* name);

/* --- creation and removal; new elements have an empty name, type
 *     CCI_ELEMENT_TYPE_UNKNOWN, no value, and their parent's parser */

CNI_API CciElement* cniCreateElementAsLastChild(int* returnCode, CciElement* parent);
CNI_API CciElement* cniCreateElementAsFirstChild(int* returnCode, CciElement* parent);
/* cniCreateElementAfter / Before: a new sibling right after / before element;
 * the root has no siblings (CCI_INV_OPERATION). */
CNI_API CciElement* cniCreateElementAfter(int* returnCode, CciElement* element);
CNI_API CciElement* cniCreateElementBefore(int* returnCode, CciElement* element);

/*
 * cniCreateElementAsLastChildUsingParser: a new last child of parent owned by
 * the parser named: "MQMD" gives the folder "MQMD" with every descriptor field
 * at its default, "XML" the empty XML body folder "XML"
 * (CCI_ELEMENT_TYPE_XML_BODY), "none" or "BLOB" the empty BLOB body folder
 * "BLOB". Elements created below it later belong to the same parser.
 * CCI_INV_PARSER for any other name.
 */
CNI_API CciElement* cniCreateElementAsLastChildUsingParser(int* returnCode, CciElement* parent,
                                                           const CciChar* parserName);

/* cniDetach: takes element (with its subtree) out of its tree; it stays owned
 * by its message. The root cannot be detached (CCI_INV_OPERATION); detaching a
 * detached element does nothing. */
CNI_API void cniDetach(int* returnCode, CciElement* element);

/* cniAddAsLastChild: puts a detached element (of any message) back as the last
 * child of parent; CCI_INV_OPERATION when element is attached, a root, or an
 * ancestor of parent. */
CNI_API void cniAddAsLastChild(int* returnCode, CciElement* parent, CciElement* element);

/* cniCopyElementTree: appends deep copies of source's children as the last
 * children of target (names, types, values, parsers); target keeps its own
 * name, type, value and children. Source and target may be in different
 * messages; target must not lie inside source (CCI_INV_OPERATION). */
CNI_API void cniCopyElementTree(int* returnCode, CciElement* source, CciElement* target);

/* --- names and types */

/* cniElementName: copies the name with its terminator into buffer
 * (bufferLength CciChars) and returns its size in CciChars including the
 * terminator (1 for no name). A buffer too small: CCI_BUFFER_TOO_SMALL, nothing
 * written, the size needed returned. */
CNI_API int cniElementName(int* returnCode, CciElement* element, CciChar* buffer, int bufferLength);
/* cniSetElementName: null or empty clears the name; longer than
 * CCI_MAX_NAME_LENGTH is CCI_INV_NAME, the name unchanged. */
CNI_API void cniSetElementName(int* returnCode, CciElement* element, const CciChar* name);
/* cniElementType / cniSetElementType: any 32-bit value is kept as given. */
CNI_API int cniElementType(int* returnCode, CciElement* element);
CNI_API void cniSetElementType(int* returnCode, CciElement* element, int elementType);
/* cniElementValueType: CCI_VALUE_TYPE_* of the value, CCI_VALUE_TYPE_UNKNOWN
 * when the element has none. */
CNI_API int cniElementValueType(int* returnCode, CciElement* element);

/* --- values. A getter asked for another type than the element holds (or for
 * an element without a value) gives CCI_INV_VALUE_TYPE and returns 0 / a
 * zeroed record. A setter replaces the value and its type, whatever the
 * element's type. */

CNI_API CciBool cniElementBooleanValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementBooleanValue(int* returnCode, CciElement* element, CciBool value);
CNI_API CciInt cniElementIntegerValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementIntegerValue(int* returnCode, CciElement* element, CciInt value);
CNI_API CciReal cniElementRealValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementRealValue(int* returnCode, CciElement* element, CciReal value);

/* Decimal: the text of a decimal number ([+-]digits[.digits], at most 64
 * characters); a setter given other text gives CCI_INV_VALUE. The getter
 * returns the size in CciChars with the terminator, as cniElementName. */
CNI_API int cniElementDecimalValue(int* returnCode, CciElement* element, CciChar* buffer,
                                   int bufferLength);
CNI_API void cniSetElementDecimalValue(int* returnCode, CciElement* element, const CciChar* value);

/* Character: the getter returns the size in CciChars with the terminator, as
 * cniElementName. The setter takes the first `length` characters of value,
 * stopping early at a zero unit (a negative length takes all up to the
 * terminator). */
CNI_API int cniElementCharacterValue(int* returnCode, CciElement* element, CciChar* buffer,
                                     int bufferLength);
CNI_API void cniSetElementCharacterValue(int* returnCode, CciElement* element, const CciChar* value,
                                         int length);

/* Time, date, timestamp, interval records; a setter checks the ranges noted
 * at the records (CCI_INV_VALUE). */
CNI_API CCI_TIME cniElementTimeValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementTimeValue(int* returnCode, CciElement* element, CCI_TIME value);
CNI_API CCI_TIME cniElementGmtTimeValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementGmtTimeValue(int* returnCode, CciElement* element, CCI_TIME value);
CNI_API CCI_DATE cniElementDateValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementDateValue(int* returnCode, CciElement* element, CCI_DATE value);
CNI_API CCI_TIMESTAMP cniElementTimestampValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementTimestampValue(int* returnCode, CciElement* element, CCI_TIMESTAMP value);
CNI_API CCI_TIMESTAMP cniElementGmtTimestampValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementGmtTimestampValue(int* returnCode, CciElement* element,
                                            CCI_TIMESTAMP value);
CNI_API CCI_INTERVAL cniElementIntervalValue(int* returnCode, CciElement* element);
CNI_API void cniSetElementIntervalValue(int* returnCode, CciElement* element, CCI_INTERVAL value);

/* Byte and bit arrays: the getter copies the bytes into buffer (bufferLength
 * bytes) and returns their count; too small a buffer gives
 * CCI_BUFFER_TOO_SMALL, nothing written, the count needed returned. The
 * setter copies `length` bytes (0 allowed; value may then be null). */
CNI_API int cniElementByteArrayValue(int* returnCode, CciElement* element, CciByte* buffer,
                                     int bufferLength);
CNI_API void cniSetElementByteArrayValue(int* returnCode, CciElement* element, const CciByte* value,
                                         int length);
CNI_API int cniElementBitArrayValue(int* returnCode, CciElement* element, CciByte* buffer,
                                    int bufferLength);
CNI_API void cniSetElementBitArrayValue(int* returnCode, CciElement* element, const CciByte* value,
                                        int length);

/* --- exceptions and log
 *
 * Both calls take: return code (may be null), type, source file, line,
 * function name, message source (wide), message number, trace text, then the
 * inserts as 8-bit (UTF-8) texts ending with a null pointer. At most 32
 * inserts are taken; null texts (other than the end) are not allowed.
 */

/* cciThrowException: raises the exception; does not return. The return code,
 * when given, is set to CCI_EXCEPTION first. */
CNI_API void cciThrowException(int* returnCode, int type, const char* file, int line,
                               const char* function, const CciChar* messageSource,
                               int messageNumber, const char* traceText, ...);

/* cciRethrowLastException: raises the calling thread's pending exception
 * again; does not return. With none pending: CCI_NO_EXCEPTION and returns. */
CNI_API void cciRethrowLastException(int* returnCode);

/* cciGetLastExceptionData: copies the pending exception into the record
 * (which must be a whole CCI_EXCEPTION_ST); it stays pending. With none
 * pending: CCI_NO_EXCEPTION and the record untouched. */
CNI_API void cciGetLastExceptionData(int* returnCode, CCI_EXCEPTION_ST* exceptionData);

/* cciLog: writes a log record (log type CCI_LOG_*, source, number, inserts)
 * to the broker's log sink (standard error unless the broker or a flow
 * engine installs another) and keeps it for the flow engine. */
CNI_API void cciLog(int* returnCode, int logType, const char* file, int line, const char* function,
                    const CciChar* messageSource, int messageNumber, const char* traceText, ...);

/* --- code-page conversion */

/*
 * cciMbsToUcs: converts the zero-terminated UTF-8 text `source` into UTF-16
 * in `target`, which holds `targetLength` units including the terminator.
 * Returns the number of units of the converted text without the terminator.
 * On failure *returnCode is CCI_INV_DATA_POINTER (null source, or null target
 * with a positive length), CCI_INV_CODEPAGE, CCI_INV_DATA (malformed UTF-8) or
 * CCI_BUFFER_TOO_SMALL (the result, which is the number of units needed
 * without the terminator, does not fit); target then holds an empty string
 * when targetLength > 0.
 */
CNI_API int cciMbsToUcs(int* returnCode, const char* source, CciChar* target, int targetLength,
                        int codepage);

/*
 * cciUcsToMbs: converts the zero-terminated UTF-16 text `source` into UTF-8
 * in `target`, which holds `targetLength` bytes including the terminator.
 * Returns the number of bytes of the converted text without the terminator.
 * Failures as for cciMbsToUcs; an unpaired surrogate is CCI_INV_DATA.
 */
CNI_API int cciUcsToMbs(int* returnCode, const CciChar* source, char* target, int targetLength,
                        int codepage);

#ifdef __cplusplus
}
#endif

#endif /* DOCKEL_BROKER_CNI_H */
