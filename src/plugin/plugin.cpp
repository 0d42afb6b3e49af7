/*
 * plugin: a node's attribute table and terminal lists (see plugin.h).
 */
#include "plugin/plugin.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "node/node.h"
#include "trace/trace.h"
#include "unicode/unicode.h"

namespace {

/* The module's wide-string constants. */
const CciChar labelName[] = {'l', 'a', 'b', 'e', 'l', 0};
const CciChar falseText[] = {'f', 'a', 'l', 's', 'e', 0};
const CciChar trueText[] = {'t', 'r', 'u', 'e', 0};
// Stands in for a null pointer on both sides of the table: commonSetAttribute stores it for a null
// value, and getAttribute returns it for an entry without storage.
const CciChar emptyText[] = {0};

/* Capacity of the buffers the typed readers use. */
constexpr int SCALAR_READ_LENGTH = 200;
constexpr int HEX_READ_LENGTH = 2000;
// Limit in hex digits, not bytes: 256 digits decode to 128 bytes. It is lower than
// HEX_READ_LENGTH, so a value of 300 digits is read in full and then refused by
// convertNameFromHex.
constexpr int HEX_INPUT_MAX = 256;

/* Bytes of value storage allocated with an entry of the given type; 0 for none. */
size_t valueStorageSize(int32_t valueType) {
    // A boolean is kept as an int32_t flag and an integer as its text. The other types start with
    // no storage; a byte array gets its own when commonSetAttribute duplicates the value.
    switch (valueType) {
        case CCI_VALUE_TYPE_BOOL:
            return sizeof(int32_t);
        case CCI_VALUE_TYPE_INTEGER:
            return ATTRIBUTE_INTEGER_LENGTH * sizeof(CciChar);
        default:
            return 0;
    }
}

/* Copies src with its terminator into dst of capacity units, or returns false untouched. */
bool copyIfFits(CciChar* dst, int capacity, const CciChar* src) {
    int length = UClen(src);
    // The terminator counts: "abc" needs a capacity of 4. Since length + 1 is at least 1, a zero
    // or negative capacity is refused here too.
    if (dst == nullptr || length + 1 > capacity) {
        return false;
    }
    std::memcpy(dst, src, (length + 1) * sizeof(CciChar));
    return true;
}

/* The low 32 bits of an address, for the "%.8x" of trace lines. */
unsigned int address(const void* p) {
    // On a 64-bit platform the upper half is dropped, so the result serves to match trace lines
    // with each other and must not be turned back into a pointer.
    return static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(p));
}

// Reverses the cast the typed readers make when they pass their nodeContext_t to getAttribute as a
// CciContext.
nodeContext_t* asNode(CciContext* context) {
    return static_cast<nodeContext_t*>(context);
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so callers test the sign before using
// the result. 'B' gives 1 + 10 = 11.
int hexDigitValue(CciChar c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Creates the terminal on the context's node object and pushes an entry holding its handle onto
// the input or output list. Names are not checked for duplicates, and because the newest entry
// comes first, a lookup finds the latest of two equal names.
terminalListEntry_t* insertTerminalListEntry(nodeContext_t* contextP, const CciChar* terminalName,
                                             bool input) {
    TRACE_ENTRY("contextP=%.8x, terminalName='%S', input=%d", address(contextP), terminalName,
                input);
    // The name is copied into a fixed array inside the entry, so this length check, terminator
    // included, is what keeps the UCcpy below within bounds.
    if (contextP == nullptr || UClen(terminalName) + 1 > TERMINAL_NAME_LENGTH) {
        TRACE_ERR("Terminal name missing or too long");
        // The number given to each trace exit differs from the others in this file and so
        // identifies the return taken; a new exit needs an unused one.
        return TRACE_RETURN_TYPE(1, "terminalListEntry_t *", (terminalListEntry_t*)nullptr);
    }
    auto* entryP = static_cast<terminalListEntry_t*>(std::calloc(1, sizeof(terminalListEntry_t)));
    if (entryP == nullptr) {
        TRACE_ERR("Failed to allocate terminal list entry");
        return TRACE_RETURN_TYPE(2, "terminalListEntry_t *", entryP);
    }
    int rc = 0;
    if (input) {
        entryP->terminalHandle = cniCreateInputTerminal(&rc, contextP->nodeObject, terminalName);
    } else {
        entryP->terminalHandle = cniCreateOutputTerminal(&rc, contextP->nodeObject, terminalName);
    }
    UCcpy(entryP->terminalName, terminalName);
    // Holding the address of the chosen head lets one piece of code push onto either list.
    terminalListEntry_t** headP =
        input ? &contextP->inputTerminalListP : &contextP->outputTerminalListP;
    entryP->nextP = *headP;
    *headP = entryP;
    return TRACE_RETURN_TYPE(3, "terminalListEntry_t *", entryP);
}

// Walks from the given head and stops at the first match. An empty list and an unknown name both
// give null.
CciTerminal* findTerminalHandle(terminalListEntry_t* entryP, const CciChar* terminalName) {
    for (; entryP != nullptr; entryP = entryP->nextP) {
        if (UCcmp(entryP->terminalName, terminalName) == 0) {
            return entryP->terminalHandle;
        }
    }
    return nullptr;
}

}  // namespace

/* ---- attribute table ---------------------------------------------------------------------- */

attributeTableEntry_t* insertAttributeTableEntry(nodeContext_t* contextP, const CciChar* nodeName,
                                                 bool_t custom, const CciChar* attributeName,
                                                 int32_t valueType) {
    // nodeName is used for this trace line alone; the entry does not keep it.
    TRACE_ENTRY("nodeName='%S', custom=%d, attributeName='%S', valueType=%d", nodeName, custom,
                attributeName, valueType);
    if (contextP == nullptr || attributeName == nullptr ||
        UClen(attributeName) + 1 > ATTRIBUTE_NAME_LENGTH) {
        TRACE_ERR("Attribute name missing or too long");
        return TRACE_RETURN_TYPE(35, "attributeTableEntry_t *", (attributeTableEntry_t*)nullptr);
    }
    auto* entryP =
        static_cast<attributeTableEntry_t*>(std::calloc(1, sizeof(attributeTableEntry_t)));
    if (entryP == nullptr) {
        TRACE_ERR("Failed to allocate attribute table entry");
        return TRACE_RETURN_TYPE(36, "attributeTableEntry_t *", entryP);
    }
    size_t storage = valueStorageSize(valueType);
    // With no storage needed, valueP stays null from the calloc until a value is set.
    if (storage != 0) {
        entryP->valueP = std::calloc(1, storage);
        if (entryP->valueP == nullptr) {
            // The entry is not linked into the table yet, so freeing it is all the clean-up
            // needed.
            std::free(entryP);
            TRACE_ERR("Failed to allocate attribute value storage");
            return TRACE_RETURN_TYPE(37, "attributeTableEntry_t *",
                                     (attributeTableEntry_t*)nullptr);
        }
    }
    entryP->valueType = valueType;
    entryP->custom = custom;
    UCcpy(entryP->attributeName, attributeName);
    // Linking comes after every step that can fail, so the table never holds a half-built entry.
    // New entries go to the front: inserting A and then B leaves the order B, A, which is also the
    // order getAttributeName numbers them in. valueSet is still zero here, so the attribute reads
    // as unknown until it is set.
    entryP->nextP = contextP->attributeTableP;
    contextP->attributeTableP = entryP;
    TRACE_MID("Attribute table entry allocated at %.8x", address(entryP));
    return TRACE_RETURN_TYPE(4, "attributeTableEntry_t *", entryP);
}

// Frees each entry together with its value. valueP is released with free whether it came from
// calloc at insertion or from UCdup in commonSetAttribute. The context itself and its labelP are
// left alone.
void deleteAttributeTableEntries(nodeContext_t* contextP) {
    TRACE_ENTRY("contextP=%.8x", address(contextP));
    if (contextP == nullptr) {
        TRACE_EXIT(5);
        return;
    }
    attributeTableEntry_t* entryP = contextP->attributeTableP;
    while (entryP != nullptr) {
        // The link must be read before the entry that holds it is freed.
        attributeTableEntry_t* nextP = entryP->nextP;
        TRACE_MID("Freeing attribute '%S' at %.8x", entryP->attributeName, address(entryP));
        std::free(entryP->valueP);
        std::free(entryP);
        entryP = nextP;
    }
    // Clearing the head makes a second call find an empty table instead of freed entries.
    contextP->attributeTableP = nullptr;
    TRACE_EXIT(6);
}

// Returns the table's own entry, not a copy, so the pointer is good only until
// deleteAttributeTableEntries runs. A null context or name counts as not found.
attributeTableEntry_t* findAttributeTableEntry(nodeContext_t* contextP,
                                               const CciChar* attributeName) {
    if (contextP == nullptr || attributeName == nullptr) {
        return nullptr;
    }
    for (attributeTableEntry_t* entryP = contextP->attributeTableP; entryP != nullptr;
         entryP = entryP->nextP) {
        if (UCcmp(entryP->attributeName, attributeName) == 0) {
            return entryP;
        }
    }
    return nullptr;
}

// Changes an attribute that is already in the table and never adds one; an unlisted name gives
// CCI_ATTRIBUTE_UNKNOWN. The entry's valueType decides how the text is stored.
int commonSetAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                       const CciChar* attributeValue) {
    TRACE_ENTRY("attributeName='%S', attributeValue='%S'", attributeName, attributeValue);
    attributeTableEntry_t* entryP = findAttributeTableEntry(contextP, attributeName);
    if (entryP == nullptr) {
        TRACE_MID("Attribute '%S' not in table", attributeName);
        return TRACE_RETURN_INT(7, CCI_ATTRIBUTE_UNKNOWN);
    }
    const CciChar* value = attributeValue != nullptr ? attributeValue : emptyText;
    switch (entryP->valueType) {
        case CCI_VALUE_TYPE_BYTEARRAY: {
            // Both copies are made before anything old is released, so a failed allocation leaves
            // the previous value and label in place.
            CciChar* copyP = UCdup(value);
            bool isLabel = UCcmp(attributeName, labelName) == 0;
            CciChar* labelCopyP = isLabel ? UCdup(value) : nullptr;
            if (copyP == nullptr || (isLabel && labelCopyP == nullptr)) {
                std::free(copyP);
                std::free(labelCopyP);
                TRACE_ERR("Failed to allocate storage for value");
                return TRACE_RETURN_INT(8, CCI_FAILURE);
            }
            if (entryP->valueP != nullptr) {
                TRACE_MID("Releasing existing storage for entry value at %.8x",
                          address(entryP->valueP));
                std::free(entryP->valueP);
            }
            entryP->valueP = copyP;
            if (isLabel) {
                // The context owns a label copy separate from the table's, so deleting the table
                // entries does not leave labelP pointing at freed memory.
                std::free(contextP->labelP);
                contextP->labelP = labelCopyP;
            }
            break;
        }
        case CCI_VALUE_TYPE_INTEGER:
            // The storage made at insertion has a fixed size and is reused for each new value, so
            // longer text is refused before the old value is touched. Only the length is checked,
            // not whether the text is a number.
            if (UClen(value) + 1 > ATTRIBUTE_INTEGER_LENGTH) {
                TRACE_ERR("Integer value longer than %d characters", ATTRIBUTE_INTEGER_LENGTH - 1);
                return TRACE_RETURN_INT(9, CCI_INVALID_DATA_VALUE);
            }
            UCcpy(static_cast<CciChar*>(entryP->valueP), value);
            break;
        case CCI_VALUE_TYPE_BOOL:
            // The exact text "false" stores 0 and everything else stores 1, so "no" counts as
            // true.
            if (UCcmp(value, falseText) == 0) {
                TRACE_MID("Value is 'false'");
                *static_cast<int32_t*>(entryP->valueP) = 0;
            } else {
                TRACE_MID("Value is 'true'");
                *static_cast<int32_t*>(entryP->valueP) = 1;
            }
            break;
        default:
            TRACE_ERR("Type not recognised");
            break;
    }
    // Until this flag is set, getAttribute reports the attribute as unknown and getAttributeName
    // passes over it.
    entryP->valueSet = TRUE;
    return TRACE_RETURN_INT(10, CCI_SUCCESS);
}

// Copies an attribute's value as text into the caller's buffer, whatever form it is stored in.
// bufsize counts characters, terminator included. The typed readers below all go through this
// function and parse the text it gives.
extern "C" int getAttribute(CciContext* context, const CciChar* attributeName, CciChar* buffer,
                            int bufsize) {
    nodeContext_t* contextP = asNode(context);
    TRACE_ENTRY("attributeName='%S', bufsize=%d", attributeName, bufsize);
    attributeTableEntry_t* entryP = findAttributeTableEntry(contextP, attributeName);
    if (entryP == nullptr) {
        return TRACE_RETURN_INT(11, CCI_ATTRIBUTE_UNKNOWN);
    }
    // An attribute without a value gives the same code as one that is not in the table; only the
    // trace tells them apart.
    if (!entryP->valueSet) {
        TRACE_MID("Value is not set");
        return TRACE_RETURN_INT(12, CCI_ATTRIBUTE_UNKNOWN);
    }
    const CciChar* text = nullptr;
    switch (entryP->valueType) {
        case CCI_VALUE_TYPE_BYTEARRAY:
        case CCI_VALUE_TYPE_INTEGER:
            text =
                entryP->valueP != nullptr ? static_cast<const CciChar*>(entryP->valueP) : emptyText;
            break;
        case CCI_VALUE_TYPE_BOOL:
            // The flag is turned back into a word, so a boolean set from "no" reads back as
            // "true". "false" needs room for 6 characters.
            text = *static_cast<int32_t*>(entryP->valueP) != 0 ? trueText : falseText;
            break;
        default:
            TRACE_ERR("Type not recognised");
            return TRACE_RETURN_INT(13, CCI_SUCCESS);
    }
    if (!copyIfFits(buffer, bufsize, text)) {
        TRACE_MID("Buffer of %d characters too small for value", bufsize);
        return TRACE_RETURN_INT(14, CCI_BUFFER_TOO_SMALL);
    }
    TRACE_MID("Value is '%S'", buffer);
    return TRACE_RETURN_INT(15, CCI_SUCCESS);
}

// Lets a caller list the custom attributes by raising index from 0 until CCI_ATTRIBUTE_UNKNOWN
// comes back. With entries C (unset), B and A in table order, both of the latter custom and set,
// index 0 gives B, 1 gives A and 2 ends the listing.
extern "C" int getAttributeName(CciContext* context, int index, CciChar* buffer, int bufferSize) {
    nodeContext_t* contextP = asNode(context);
    TRACE_ENTRY("index=%d, bufferSize=%d", index, bufferSize);
    int number = 0;
    for (attributeTableEntry_t* entryP = contextP != nullptr ? contextP->attributeTableP : nullptr;
         entryP != nullptr; entryP = entryP->nextP) {
        // Skipped entries do not advance number, so the indexes have no gaps. They do shift when
        // another custom attribute is inserted or first set.
        if (!entryP->custom || !entryP->valueSet) {
            TRACE_MID("Ignoring unset or non-custom attribute name '%S'", entryP->attributeName);
            continue;
        }
        if (number == index) {
            if (!copyIfFits(buffer, bufferSize, entryP->attributeName)) {
                TRACE_MID("Buffer of %d characters too small for name", bufferSize);
                return TRACE_RETURN_INT(16, CCI_BUFFER_TOO_SMALL);
            }
            TRACE_MID("Returning name '%S'", buffer);
            return TRACE_RETURN_INT(17, CCI_SUCCESS);
        }
        ++number;
    }
    // Reached when index is past the last match, and also for a negative index, since number
    // starts at 0 and only grows.
    return TRACE_RETURN_INT(18, CCI_ATTRIBUTE_UNKNOWN);
}

// Reads the value as text and converts it with UCToInt. On failure *valueP keeps what it held, so
// callers must check the return code.
int getIntegerAttribute(nodeContext_t* contextP, const CciChar* attributeName, int32_t* valueP) {
    TRACE_ENTRY("attributeName='%S'", attributeName);
    CciChar buffer[SCALAR_READ_LENGTH] = {0};
    if (getAttribute(static_cast<CciContext*>(contextP), attributeName, buffer,
                     SCALAR_READ_LENGTH) != CCI_SUCCESS) {
        TRACE_ERR("attribute '%S' not found", attributeName);
        return TRACE_RETURN_INT(19, TT_FAILED);
    }
    *valueP = UCToInt(buffer);
    return TRACE_RETURN_INT(20, TT_SUCCESS);
}

// *bufferLengthP works both ways: on entry the capacity with terminator, on success the length
// without it. A capacity of 10 and the value "abc" give back 3. On failure it becomes 0.
int getStringAttribute(nodeContext_t* contextP, const CciChar* attributeName,
                       int32_t* bufferLengthP, CciChar* buffer) {
    TRACE_ENTRY("attributeName='%S', capacity=%d", attributeName, *bufferLengthP);
    if (getAttribute(static_cast<CciContext*>(contextP), attributeName, buffer, *bufferLengthP) !=
        CCI_SUCCESS) {
        TRACE_ERR("attribute '%S' not found", attributeName);
        // With no capacity there is not even room for a terminator, so the buffer is left alone.
        if (*bufferLengthP > 0) {
            buffer[0] = 0;
        }
        *bufferLengthP = 0;
        return TRACE_RETURN_INT(21, TT_FAILED);
    }
    *bufferLengthP = UClen(buffer);
    return TRACE_RETURN_INT(22, TT_SUCCESS);
}

// Compares the text with "true", which is what getAttribute gives for a set flag. Any other text,
// as a byte array may hold, yields 0 with TT_SUCCESS.
int getBooleanAttribute(nodeContext_t* contextP, const CciChar* attributeName, int32_t* valueP) {
    TRACE_ENTRY("attributeName='%S'", attributeName);
    CciChar buffer[SCALAR_READ_LENGTH] = {0};
    if (getAttribute(static_cast<CciContext*>(contextP), attributeName, buffer,
                     SCALAR_READ_LENGTH) != CCI_SUCCESS) {
        TRACE_ERR("attribute '%S' not found", attributeName);
        return TRACE_RETURN_INT(23, TT_FAILED);
    }
    *valueP = UCcmp(buffer, trueText) == 0 ? 1 : 0;
    return TRACE_RETURN_INT(24, TT_SUCCESS);
}

int getHexAttribute(nodeContext_t* contextP, const CciChar* attributeName, int32_t* bufferLengthP,
                    CciChar* buffer) {
    TRACE_ENTRY("attributeName='%S', capacity=%d", attributeName, *bufferLengthP);
    // The capacity is saved before the length is zeroed, so every failure below leaves length 0
    // and, where there is room, an empty buffer.
    int32_t capacity = *bufferLengthP;
    *bufferLengthP = 0;
    if (capacity > 0) {
        buffer[0] = 0;
    }
    auto* hexP = static_cast<CciChar*>(std::calloc(HEX_READ_LENGTH, sizeof(CciChar)));
    if (hexP == nullptr) {
        return TRACE_RETURN_INT(25, TT_FAILED);
    }
    // A value that is set but empty skips the decoding and keeps this result: success with length
    // 0.
    int rc = TT_SUCCESS;
    if (getAttribute(static_cast<CciContext*>(contextP), attributeName, hexP, HEX_READ_LENGTH) !=
        CCI_SUCCESS) {
        TRACE_ERR("attribute '%S' not found", attributeName);
        rc = TT_FAILED;
    } else if (hexP[0] != 0) {
        // Decoding goes to a local buffer first, so the caller's capacity is measured against the
        // decoded text and not against the longer hex text.
        CciChar decoded[HEX_INPUT_MAX + 1];
        int32_t decodedLength = HEX_INPUT_MAX + 1;
        rc = convertNameFromHex(hexP, &decodedLength, decoded);
        if (rc == TT_SUCCESS) {
            if (copyIfFits(buffer, capacity, decoded)) {
                *bufferLengthP = decodedLength;
            } else {
                TRACE_ERR("Decoded value does not fit %d characters", capacity);
                rc = TT_FAILED;
            }
        }
    }
    // Every path after the allocation comes through here, so a new early return above would leak
    // hexP.
    std::free(hexP);
    return TRACE_RETURN_INT(26, rc);
}

// Turns each pair of hex digits into one byte and converts the bytes to wide characters. "4142"
// gives the bytes 65 and 66. *bufferLengthP is the capacity on entry and the converted length on
// success; on failure it is 0.
int convertNameFromHex(const CciChar* inHexString, int32_t* bufferLengthP, CciChar* buffer) {
    TRACE_ENTRY("inHexString='%S'", inHexString);
    int32_t capacity = *bufferLengthP;
    *bufferLengthP = 0;
    if (capacity > 0) {
        buffer[0] = 0;
    }
    int length = UClen(inHexString);
    if (length > HEX_INPUT_MAX) {
        TRACE_ERR("Input string is too long");
        return TRACE_RETURN_INT(27, TT_FAILED);
    }
    // The longest input of 256 digits fills 128 bytes, and one of 255 digits does so too, its last
    // byte coming from a single digit. That leaves room for the terminator.
    char decoded[HEX_INPUT_MAX / 2 + 2] = {0};
    int out = 0;
    for (int i = 0; i < length; i += 2) {
        int high = hexDigitValue(inHexString[i]);
        // A missing second digit counts as 0, which avoids reading past the text and lets the
        // check below pass. "414" therefore gives 4 * 16 + 1 = 65 and then 4.
        int low = i + 1 < length ? hexDigitValue(inHexString[i + 1]) : 0;
        if (high < 0 || low < 0) {
            TRACE_ERR("Input string is not hexadecimal");
            return TRACE_RETURN_INT(28, TT_FAILED);
        }
        /* A final single digit is read alone. */
        decoded[out++] = static_cast<char>(i + 1 < length ? high * 16 + low : high);
    }
    decoded[out] = 0;
    int converted = 0;
    // The capacity is tested first, so strToUC is never called without room to write.
    if (capacity <= 0 || strToUC(decoded, capacity, buffer, &converted) == nullptr) {
        TRACE_ERR("Decoded text cannot be converted");
        return TRACE_RETURN_INT(29, TT_FAILED);
    }
    *bufferLengthP = converted;
    return TRACE_RETURN_INT(30, TT_SUCCESS);
}

/* ---- terminal lists ----------------------------------------------------------------------- */

terminalListEntry_t* insertInputTerminalListEntry(nodeContext_t* contextP,
                                                  const CciChar* terminalName) {
    return insertTerminalListEntry(contextP, terminalName, true);
}

terminalListEntry_t* insertOutputTerminalListEntry(nodeContext_t* contextP,
                                                   const CciChar* terminalName) {
    return insertTerminalListEntry(contextP, terminalName, false);
}

// Null means either a null context or a name not in the output list; the caller cannot tell which.
CciTerminal* getOutputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName) {
    TRACE_ENTRY("terminalName='%S'", terminalName);
    CciTerminal* handle = contextP != nullptr
                              ? findTerminalHandle(contextP->outputTerminalListP, terminalName)
                              : nullptr;
    return TRACE_RETURN_TYPE(31, "CciTerminal *", handle);
}

CciTerminal* getInputTerminalHandle(nodeContext_t* contextP, const CciChar* terminalName) {
    TRACE_ENTRY("terminalName='%S'", terminalName);
    CciTerminal* handle = contextP != nullptr
                              ? findTerminalHandle(contextP->inputTerminalListP, terminalName)
                              : nullptr;
    return TRACE_RETURN_TYPE(32, "CciTerminal *", handle);
}

// Takes the address of a list head so that it can clear it, and so serves both lists. The entries
// are freed; their terminal handles are not passed to any call here.
void deleteTerminalListEntries(terminalListEntry_t** anchorP) {
    TRACE_ENTRY("anchorP=%.8x", address(anchorP));
    terminalListEntry_t* entryP = *anchorP;
    while (entryP != nullptr) {
        terminalListEntry_t* nextP = entryP->nextP;
        TRACE_MID("processing entry '%S' at %.8x", entryP->terminalName, address(entryP));
        std::free(entryP);
        entryP = nextP;
    }
    *anchorP = nullptr;
    TRACE_EXIT(33);
}

// Needs a non-null context, unlike deleteAttributeTableEntries, which accepts null. Both heads are
// null afterwards, so later lookups find nothing and a repeated call does no harm.
void deleteAllTerminalListEntries(nodeContext_t* contextP) {
    TRACE_ENTRY("contextP=%.8x", address(contextP));
    TRACE_MID("Deleting input terminals");
    deleteTerminalListEntries(&contextP->inputTerminalListP);
    TRACE_MID("Deleting output terminals");
    deleteTerminalListEntries(&contextP->outputTerminalListP);
    TRACE_EXIT(34);
}
