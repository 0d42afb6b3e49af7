/*
 * XML rendering of serialised element trees written in text mode: plain
 * element markup, no declaration, attributes or whitespace. Names and values
 * have the markup characters & < > written as entity references, so a value
 * can never open or close an element of the document.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/records.h"
#include "utilities/utilities.h"

using utilities_internal::readRecordHeader;
using utilities_internal::recordView_t;

namespace {

// Turns a flat run of records, each carrying a depth, into nested XML text.
// buildXMLFromSerialisedTree allocates the output and starts convertSyntaxElementsToXML at level
// 0; that function calls itself for a deeper record and returns when it meets a shallower one.
// Each call has its own stack of open tags, while the read position, the level and the growing
// output buffer are shared through pointers. An element with its own value is closed at once,
// whereas a name element stays open until its children have been written.
constexpr int kMaxConvertedNameBytes = 3; /* UTF-8 bytes per CciChar at most */

/* Bytes that `text` takes once & < > are replaced by entity references. */
std::size_t escapedLength(const char* text, std::size_t length) {
    // The counts must match what writeEscaped produces, because buffers are sized from this
    // result. For "a<b&c" the sum is 1 + 4 + 1 + 5 + 1 = 12. Quotes count as one byte, since no
    // attributes are written.
    std::size_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        switch (text[i]) {
            case '&':
                n += 5;
                break;
            case '<':
            case '>':
                n += 4;
                break;
            default:
                n += 1;
                break;
        }
    }
    return n;
}

// Checks no bounds and adds no terminator: `out` must have room for escapedLength() bytes of the
// same text. The returned position is just past the last byte, where the caller goes on writing or
// puts its own zero.
char* writeEscaped(char* out, const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        switch (text[i]) {
            case '&':
                memcpy(out, "&amp;", 5);
                out += 5;
                break;
            case '<':
                memcpy(out, "&lt;", 4);
                out += 4;
                break;
            case '>':
                memcpy(out, "&gt;", 4);
                out += 4;
                break;
            default:
                *out++ = text[i];
                break;
        }
    }
    return out;
}

/* Makes room for `length` more bytes of text; false when memory ran out. */
bool ensureRoom(std::size_t length, char** XMLP, unsigned int* XMLLengthP, char** currentXMLP) {
    // In the helpers *XMLLengthP is the capacity of the buffer, not the length of the text in it.
    extendBufferIfRequired(static_cast<unsigned int>(length), XMLP, currentXMLP, XMLLengthP);
    // Worked out after the call, which can change both pointers. The comparison uses the uncast
    // length, so a request shortened by the cast above does not count as met.
    std::size_t used = static_cast<std::size_t>(*currentXMLP - *XMLP);
    return *XMLLengthP - used >= length;
}

// Copies the bytes as they are, so it suits only markup and names that are already escaped. On
// failure the write position does not move, but pieces appended earlier stay in the buffer.
bool appendRaw(const char* text, std::size_t length, char** XMLP, unsigned int* XMLLengthP,
               char** currentXMLP) {
    if (!ensureRoom(length, XMLP, XMLLengthP, currentXMLP))
        return false;
    memcpy(*currentXMLP, text, length);
    *currentXMLP += length;
    return true;
}

bool appendEscaped(const char* text, std::size_t length, char** XMLP, unsigned int* XMLLengthP,
                   char** currentXMLP) {
    // Room is needed for the escaped size, not the input size: "<<" takes 8 bytes, not 2.
    if (!ensureRoom(escapedLength(text, length), XMLP, XMLLengthP, currentXMLP))
        return false;
    *currentXMLP = writeEscaped(*currentXMLP, text, length);
    return true;
}

/* The record's name as escaped UTF-8 in a new malloc block (zero-terminated);
 * null when memory ran out or the name cannot be converted. */
char* escapedRecordName(const recordView_t& view, unsigned int* lengthP) {
    std::size_t units = view.nameUnits;
    // The extra unit is for the terminator, as UCToStr is given no length for its input.
    auto* wide = static_cast<CciChar*>(malloc((units + 1) * sizeof(CciChar)));
    // Worst case plus the terminator: a name of 4 units gets 4 * 3 + 1 = 13 bytes. A surrogate
    // pair needs 4 bytes for its two units, which is within the 6 reserved.
    std::size_t utf8Size = units * kMaxConvertedNameBytes + 1;
    auto* utf8 = static_cast<char*>(malloc(utf8Size));
    char* result = nullptr;
    int converted = 0;
    if (wide != nullptr && utf8 != nullptr) {
        utilities_internal::copyRecordName(view, wide);
        if (UCToStr(wide, utf8, static_cast<int>(utf8Size), &converted) != nullptr) {
            std::size_t n = escapedLength(utf8, static_cast<std::size_t>(converted));
            result = static_cast<char*>(malloc(n + 1));
            if (result != nullptr) {
                *writeEscaped(result, utf8, static_cast<std::size_t>(converted)) = '\0';
                *lengthP = static_cast<unsigned int>(n);
            }
        }
    }
    // Reached on success and failure alike; free ignores a null pointer, so a failed allocation
    // needs no branch of its own.
    free(wide);
    free(utf8);
    return result;
}

// The anchor is not an entry itself: the oldest entry has a null prevP, and an empty stack is an
// anchor whose prevP is null. The anchor's list takes over the entry and its tagP.
void pushTag(xmlTagEntry_t* anchorP, xmlTagEntry_t* entryP) {
    /* anchorP->prevP is the top of the stack (the newest entry). */
    entryP->prevP = anchorP->prevP;
    entryP->nextP = nullptr;
    if (anchorP->prevP != nullptr)
        anchorP->prevP->nextP = entryP;
    anchorP->prevP = entryP;
}

// Unlinks the newest entry and hands its ownership to the caller; returns null on an empty stack,
// which ends the loops built on it.
xmlTagEntry_t* popTag(xmlTagEntry_t* anchorP) {
    xmlTagEntry_t* topP = anchorP->prevP;
    if (topP != nullptr) {
        anchorP->prevP = topP->prevP;
        if (topP->prevP != nullptr)
            topP->prevP->nextP = nullptr;
    }
    return topP;
}

// Releases the name together with the entry, so both must be heap blocks. An entry built on the
// stack must not come here.
void freeTag(xmlTagEntry_t* entryP) {
    if (entryP == nullptr)
        return;
    free(entryP->tagP);
    free(entryP);
}

void freeTagList(xmlTagEntry_t* anchorP) {
    while (xmlTagEntry_t* entryP = popTag(anchorP)) freeTag(entryP);
}

/* Closes and frees the newest open tag of a level, if any. */
int closeNewestTag(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                   xmlTagEntry_t* anchorP) {
    // The entry leaves the stack before its end tag is written, so a failure cannot lead to a
    // second free when the caller clears the list.
    xmlTagEntry_t* topP = popTag(anchorP);
    if (topP == nullptr)
        return TT_SUCCESS;
    int rc = processXMLTagEntry(XMLP, XMLLengthP, currentXMLP, topP);
    freeTag(topP);
    return rc;
}

/* Renders one record at the current level (step "depth equal to the level"). */
int renderRecord(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                 const recordView_t& view, const unsigned char* endPos,
                 const unsigned char** currentPosP, xmlTagEntry_t* anchorP) {
    // A new record at this level means the previous sibling has no more children, so its end tag
    // must come before anything of this record. As at most one tag is pushed afterwards, a level
    // never has more than one open.
    int rc = closeNewestTag(XMLP, XMLLengthP, currentXMLP, anchorP);
    if (rc != TT_SUCCESS)
        return rc;
    const serialisedElementHeader_t& h = view.header;
    char* nameP = nullptr;
    unsigned int nameLength = 0;
    if (view.nameP != nullptr) {
        nameP = escapedRecordName(view, &nameLength);
        if (nameP == nullptr)
            return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
        if (!appendRaw("<", 1, XMLP, XMLLengthP, currentXMLP) ||
            !appendRaw(nameP, nameLength, XMLP, XMLLengthP, currentXMLP) ||
            !appendRaw(">", 1, XMLP, XMLLengthP, currentXMLP)) {
            free(nameP);
            return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
        }
    }
    const unsigned char* pos = view.valueP;
    if (h.flags & SERIALISED_FLAG_HAS_VALUE) {
        // The search is limited to the remaining data, so a missing terminator is detected instead
        // of being read past. An empty text finds it at once and gives length 0.
        const void* terminator = memchr(pos, 0, static_cast<std::size_t>(endPos - pos));
        if (terminator == nullptr) {
            TRACE_ERR("Value text runs past the end of the data");
            free(nameP);
            return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
        }
        std::size_t textLength =
            static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - pos);
        if (!appendEscaped(reinterpret_cast<const char*>(pos), textLength, XMLP, XMLLengthP,
                           currentXMLP)) {
            free(nameP);
            return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
        }
        // Skips the terminator too; the next record starts right behind it.
        pos += textLength + 1;
    }
    rc = TT_SUCCESS;
    if (nameP != nullptr && h.elementType == CCI_ELEMENT_TYPE_NAME) {
        auto* entryP = static_cast<xmlTagEntry_t*>(calloc(1, sizeof(xmlTagEntry_t)));
        if (entryP == nullptr) {
            free(nameP);
            return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
        }
        // The entry takes over the name block for the later end tag. nameP is then cleared so that
        // the free at the end of the function leaves that block alone.
        entryP->tagP = nameP;
        entryP->tagLength = nameLength;
        pushTag(anchorP, entryP);
        nameP = nullptr;
    } else if (nameP != nullptr && h.elementType == CCI_ELEMENT_TYPE_NAME_VALUE) {
        // This element is complete, so a temporary entry serves to write the end tag immediately:
        // name "b" with value "1" gives <b>1</b>. The name remains owned by nameP.
        xmlTagEntry_t entry{nameP, nameLength, nullptr, nullptr};
        rc = processXMLTagEntry(XMLP, XMLLengthP, currentXMLP, &entry);
    }
    free(nameP);
    // The read position moves only when the whole record was rendered; after a failure it still
    // points at the record's start.
    if (rc == TT_SUCCESS)
        *currentPosP = pos;
    return rc;
}

bool isGenericElementType(unsigned int elementType) {
    return elementType == CCI_ELEMENT_TYPE_NAME || elementType == CCI_ELEMENT_TYPE_VALUE ||
           elementType == CCI_ELEMENT_TYPE_NAME_VALUE;
}

}  // namespace

// `text` needs 2 * count + 1 bytes. The high half of each byte comes first, so 0x3F becomes "3f";
// a count of zero or less gives an empty string.
void dispHex(const unsigned char* bytes, int count, char* text) {
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[count > 0 ? 2 * count : 0] = '\0';
}

int processXMLTagEntry(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                       xmlTagEntry_t* tagEntryP) {
    TRACE_ENTRY("tag='%s'", tagEntryP->tagP);
    // Reserves "</", the name and ">" together: 6 bytes for "abc". The three appends below
    // therefore have their room already and their results are not tested.
    if (!ensureRoom(tagEntryP->tagLength + 3u, XMLP, XMLLengthP, currentXMLP)) {
        return TRACE_RETURN_INT(1, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    appendRaw("</", 2, XMLP, XMLLengthP, currentXMLP);
    appendRaw(tagEntryP->tagP, tagEntryP->tagLength, XMLP, XMLLengthP, currentXMLP);
    appendRaw(">", 1, XMLP, XMLLengthP, currentXMLP);
    return TRACE_RETURN_INT(2, TT_SUCCESS);
}

int processXMLTagList(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                      xmlTagEntry_t* tagEntryAnchorP) {
    TRACE_ENTRY_VOID();
    int rc = TT_SUCCESS;
    // Goes on popping after a failure so that every entry is freed, but writes no more tags and
    // keeps the first error code.
    while (xmlTagEntry_t* entryP = popTag(tagEntryAnchorP)) {
        if (rc == TT_SUCCESS)
            rc = processXMLTagEntry(XMLP, XMLLengthP, currentXMLP, entryP);
        freeTag(entryP);
    }
    return TRACE_RETURN_INT(3, rc);
}

int convertSyntaxElementsToXML(char** XMLP, unsigned int* XMLLengthP, char** currentXMLP,
                               const unsigned char* buffer, unsigned int bufferLength,
                               const unsigned char** currentPosP, const unsigned char* endPos,
                               int* treeDepthP) {
    TRACE_ENTRY("level=%d", *treeDepthP);
    xmlTagEntry_t anchor{nullptr, 0, nullptr, nullptr};
    // The anchor is still empty here, so this return has nothing to free; the later error returns
    // clear it first.
    if (endPos < buffer || endPos > buffer + bufferLength) {
        return TRACE_RETURN_INT(4, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    for (;;) {
        if (*currentPosP >= endPos) {
            int rc = processXMLTagList(XMLP, XMLLengthP, currentXMLP, &anchor);
            return TRACE_RETURN_INT(5, rc);
        }
        recordView_t view;
        if (!readRecordHeader(*currentPosP, endPos, &view)) {
            TRACE_ERR("Damaged record at offset %d", static_cast<int>(*currentPosP - buffer));
            freeTagList(&anchor);
            return TRACE_RETURN_INT(6, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
        }
        if (!isGenericElementType(view.header.elementType)) {
            freeTagList(&anchor);
            return TRACE_RETURN_INT(7, TT_UNKNOWN_ELEMENT_TYPE);
        }
        long long depth = view.header.depth;
        long long level = *treeDepthP;
        // The record belongs to an outer level. It is left unread, and the caller reads its header
        // again from the same position.
        if (depth < level) {
            TRACE_MID("Rewinding tree - return to caller");
            int rc = processXMLTagList(XMLP, XMLLengthP, currentXMLP, &anchor);
            return TRACE_RETURN_INT(8, rc);
        }
        // Depth may grow by one step at a time, since a record two levels down would have no
        // parent. At level 1, depth 2 is accepted and depth 3 is refused.
        if (depth > level + 1) {
            TRACE_ERR("Record at offset %d skips a level", static_cast<int>(*currentPosP - buffer));
            freeTagList(&anchor);
            return TRACE_RETURN_INT(9, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
        }
        if (depth > level) {
            TRACE_MID("Recursing down one more level");
            bool deeperBeganWithValue = view.header.elementType == CCI_ELEMENT_TYPE_VALUE;
            ++*treeDepthP;
            // The deeper call reads this same record again and finds its depth equal to the level,
            // so it either consumes it or fails. That guarantees progress before the loop
            // continues.
            int rc = convertSyntaxElementsToXML(XMLP, XMLLengthP, currentXMLP, buffer, bufferLength,
                                                currentPosP, endPos, treeDepthP);
            --*treeDepthP;
            // Closes the parent as soon as a level that began with a plain value ends: name "a"
            // followed by value "x" one level down gives <a>x</a>. The next sibling then finds the
            // stack empty.
            if (rc == TT_SUCCESS && deeperBeganWithValue) {
                rc = closeNewestTag(XMLP, XMLLengthP, currentXMLP, &anchor);
            }
            if (rc != TT_SUCCESS) {
                freeTagList(&anchor);
                return TRACE_RETURN_INT(10, rc);
            }
            continue;
        }
        int rc = renderRecord(XMLP, XMLLengthP, currentXMLP, view, endPos, currentPosP, &anchor);
        if (rc != TT_SUCCESS) {
            freeTagList(&anchor);
            return TRACE_RETURN_INT(11, rc);
        }
    }
}

// Empty input succeeds with length 0 and an allocated block. The output has no terminator, so
// *XMLLengthP alone marks its end. When rendering fails, *XMLP still holds the block and the
// length covers the part already written.
int buildXMLFromSerialisedTree(const unsigned char* serialisedData,
                               unsigned int serialisedDataLength, char** XMLP,
                               unsigned int* XMLLengthP) {
    TRACE_ENTRY("serialisedDataLength=%d", static_cast<int>(serialisedDataLength));
    *XMLP = static_cast<char*>(malloc(ONE_KBYTE));
    *XMLLengthP = 0;
    if (*XMLP == nullptr)
        return TRACE_RETURN_INT(12, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    // Kept apart from *XMLLengthP, which receives the text length at the end, while the helpers
    // need the capacity.
    unsigned int capacity = ONE_KBYTE;
    char* currentXMLP = *XMLP;
    const unsigned char* pos = serialisedData;
    int level = 0;
    int rc = TT_SUCCESS;
    if (serialisedDataLength > 0) {
        if (serialisedData == nullptr) {
            rc = TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
        } else {
            rc = convertSyntaxElementsToXML(XMLP, &capacity, &currentXMLP, serialisedData,
                                            serialisedDataLength, &pos,
                                            serialisedData + serialisedDataLength, &level);
        }
    }
    /* A record left over means a depth below the top record's: not one tree. */
    if (rc == TT_SUCCESS && serialisedData != nullptr &&
        pos != serialisedData + serialisedDataLength) {
        rc = TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    *XMLLengthP = static_cast<unsigned int>(currentXMLP - *XMLP);
    TRACE_MID("Calculated XML message length is %d", static_cast<int>(*XMLLengthP));
    return TRACE_RETURN_INT(13, rc);
}
