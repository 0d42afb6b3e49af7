/*
 * plugin: a node's attribute table and its terminal lists.
 *
 * Every node context (node/node.h) owns
 *  - an attribute table: a singly linked list of attributeTableEntry_t headed
 *    by nodeContext_t::attributeTableP, new entries pushed at the head, so a
 *    walk from the head visits the entries newest first;
 *  - two terminal lists (input, output) of terminalListEntry_t, headed by
 *    inputTerminalListP / outputTerminalListP, also pushed at the head.
 *
 * Thread safety: a node's table and lists are touched only by the broker's
 * callbacks for that node. The lists are written while the context is being
 * created and freed when it is deleted, so look-ups need no lock. Attribute
 * reads and writes of one node are serialised by the broker; where a reader
 * must see a consistent deployed record it holds dockelChainMutex (see
 * processAttribute in dockel/dockel.h).
 *
 * Names and values cross the broker interface as CciChar strings. Nothing in
 * this module writes past a buffer it is given:
 *  - an attribute name longer than ATTRIBUTE_NAME_LENGTH-1 characters is
 *    rejected by insertAttributeTableEntry (null, nothing pushed);
 *  - an integer value longer than ATTRIBUTE_INTEGER_LENGTH-1 characters is
 *    rejected by commonSetAttribute with CCI_INVALID_DATA_VALUE (68) and the
 *    stored value is left unchanged;
 *  - getAttribute and getAttributeName return CCI_BUFFER_TOO_SMALL (22) when
 *    the text and its terminator do not fit, and leave the buffer untouched;
 *  - a terminal name longer than TERMINAL_NAME_LENGTH-1 characters is
 *    rejected by the insert functions (null, no terminal created).
 */
#ifndef DOCKEL_PLUGIN_PLUGIN_H
#define DOCKEL_PLUGIN_PLUGIN_H

#include <cstdint>

#include "broker/cni.h"
#include "retcodes/retcodes.h"

struct nodeContext_t; /* node/node.h */

enum : int {
    ATTRIBUTE_NAME_LENGTH = 128,    /* CciChar, terminator included */
    ATTRIBUTE_INTEGER_LENGTH = 128, /* CciChar, terminator included */
    TERMINAL_NAME_LENGTH = 256,     /* CciChar, terminator included */
};

/* Value types an attribute can hold (the broker interface's numbering). */
#ifndef CCI_VALUE_TYPE_BOOL
#define CCI_VALUE_TYPE_BOOL 1
#endif
#ifndef CCI_VALUE_TYPE_INTEGER
#define CCI_VALUE_TYPE_INTEGER 2
#endif
#ifndef CCI_VALUE_TYPE_BYTEARRAY
#define CCI_VALUE_TYPE_BYTEARRAY 12
#endif

/*
 * One attribute of a node.
 *   CCI_VALUE_TYPE_BOOL:      valueP -> one int32_t (0 or 1), allocated with the entry.
 *   CCI_VALUE_TYPE_INTEGER:   valueP -> CciChar[ATTRIBUTE_INTEGER_LENGTH], allocated with
 *                             the entry, holding the value as text.
 *   CCI_VALUE_TYPE_BYTEARRAY: valueP -> an owned copy of the text, replaced on every set;
 *                             null until the first set.
 * Invariant: valueSet == FALSE implies the value reads as "not set" (65) whatever valueP holds.
 */
struct attributeTableEntry_t {
    void* valueP;
    int32_t valueType;
    CciChar attributeName[ATTRIBUTE_NAME_LENGTH];
    bool_t valueSet;
    bool_t custom; /* one of the node's own properties; listed by getAttributeName */
    attributeTableEntry_t* nextP;
};

/* One terminal of a node. The broker's terminal itself is never destroyed by the plug-in. */
struct terminalListEntry_t {
    terminalListEntry_t* nextP;
    CciTerminal* terminalHandle; /* as cniCreateInputTerminal/cniCreateOutputTerminal returned */
    CciChar terminalName[TERMINAL_NAME_LENGTH];
};

/* ---- attribute table ---------------------------------------------------------------------- */

/*
 * Creates an entry (value storage by valueType, zeroed) and pushes it at the head of the
 * context's table. nodeName serves the trace only. Returns the entry, or null when storage
 * cannot be had or the name is too long; the table is then unchanged.
 */
attributeTableEntry_t* insertAttributeTableEntry(nodeContext_t* contextP, const CciChar* nodeName,
                                                 bool_t custom, const CciChar* attributeName,
                                                 int32_t valueType);

/* Frees every entry's value storage and the entry; the table is empty afterwards. */
void deleteAttributeTableEntries(nodeContext_t* contextP);

/* The entry whose name equals attributeName exactly, or null. */
attributeTableEntry_t* findAttributeTableEntry(nodeContext_t* contextP,
                                               const CciChar* attributeName);

/*
 * Stores attributeValue in the table. Byte array: the old copy is released and a new one
 * stored; for "label" the context's labelP becomes another copy. Integer: the text is copied
 * into the entry's buffer. Bool: "false" stores 0, anything else 1.
 * Returns 0; CCI_ATTRIBUTE_UNKNOWN (65) when no entry has that name; CCI_INVALID_DATA_VALUE
 * (68) for an integer text that does not fit its buffer; CCI_FAILURE (1) when a copy cannot
 * be allocated. On failure the table and the context are unchanged.
 */
int commonSetAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                       const CciChar* attributeValue);

/*
 * Broker callback. Copies the attribute's value as text into buffer (bufsize CciChar).
 * Returns 0; 65 when there is no such entry or no value was set; 22 when the value and its
 * terminator do not fit (buffer untouched).
 */
extern "C" int getAttribute(CciContext* contextP, const CciChar* attributeName, CciChar* buffer,
                            int bufsize);

/*
 * Broker callback. Copies the name of the index-th custom attribute that has a value
 * (counted from the table's head, from 0) into buffer (bufferSize CciChar).
 * Returns 0; 65 past the end; 22 when the name does not fit (buffer untouched).
 */
extern "C" int getAttributeName(CciContext* contextP, int index, CciChar* buffer, int bufferSize);

/* Reads an integer attribute (UCToInt of its text). 0, or 1 when it cannot be read. */
int getIntegerAttribute(nodeContext_t* contextP, const CciChar* attributeName, int32_t* valueP);

/*
 * Reads an attribute's text into buffer; *bufferLengthP is the capacity in CciChar on entry.
 * Returns 0 with the text's length in *bufferLengthP, or 1 with an empty buffer (when the
 * capacity is at least 1) and 0 in *bufferLengthP.
 */
int getStringAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                       int32_t* bufferLengthP, CciChar* buffer);

/* Reads an attribute as bool: 0 with *valueP 1 for "true" and 0 otherwise; 1 when unreadable. */
int getBooleanAttribute(nodeContext_t* contextP, const CciChar* attributeName, int32_t* valueP);

/*
 * Reads an attribute written in hexadecimal digits and returns the decoded text in buffer
 * (capacity *bufferLengthP CciChar on entry, decoded length on return). A missing value gives
 * an empty result and 1, an empty value an empty result and 0; text that is not hexadecimal,
 * longer than 256 characters or that does not fit the caller's buffer gives 1.
 */
int getHexAttribute(nodeContext_t* contextP, const CciChar* attributeName, int32_t* bufferLengthP,
                    CciChar* buffer);

/*
 * Decodes a hexadecimal text: each pair of digits (a final single digit alone) is one
 * character code. Result in buffer (capacity *bufferLengthP CciChar on entry), length on
 * return. 0, or 1 for text longer than 256 characters, non-hex characters or a result that
 * does not fit; buffer then holds an empty string.
 */
int convertNameFromHex(const CciChar* inHexString, int32_t* bufferLengthP, CciChar* buffer);

/* ---- terminal lists ----------------------------------------------------------------------- */

/*
 * Create the terminal on the broker node (contextP->nodeObject) and push an entry on the
 * input resp. output list. Return the entry, or null when it cannot be allocated or the name
 * is too long (no terminal is created then). The broker's return code is not examined.
 */
terminalListEntry_t* insertInputTerminalListEntry(nodeContext_t* contextP,
                                                  const CciChar* terminalName);
terminalListEntry_t* insertOutputTerminalListEntry(nodeContext_t* contextP,
                                                   const CciChar* terminalName);

/* Handle of the first entry (newest first) whose name equals terminalName exactly, or null. */
CciTerminal* getOutputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName);
CciTerminal* getInputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName);

/* Frees every entry of one list; *anchorP is null afterwards. */
void deleteTerminalListEntries(terminalListEntry_t** anchorP);

/* Frees the input list, then the output list, of the context. */
void deleteAllTerminalListEntries(nodeContext_t* contextP);

#endif /* DOCKEL_PLUGIN_PLUGIN_H */
