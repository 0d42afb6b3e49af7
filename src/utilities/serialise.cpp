/*
 * The serialised element-tree format: the writer (serialiseSyntaxElements and
 * its helpers) and the reader (inflateSyntaxElement). Buffers are private to
 * the calling thread; no lock is taken.
 *
 * Records sit at any byte offset, so every field is copied in and out with
 * memcpy, never loaded in place. The reader checks every length against the
 * end of the data before it creates anything, so a damaged record is refused
 * with the anchor, the level and the position as they were.
 */
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/records.h"
#include "utilities/utilities.h"

using utilities_internal::loadWord;
using utilities_internal::readRecordHeader;
using utilities_internal::recordView_t;
using utilities_internal::storeWord;

// Flattens a broker element tree into a run of depth-stamped records and rebuilds elements from
// such records, one per call. serialiseSyntaxElements owns the growing buffer;
// deflateAllSyntaxElements walks the tree parent first, and deflateSyntaxElement writes each
// element's header, name and value. In the other direction inflateSyntaxElement checks a record,
// placeRecord turns its depth into a position in the tree and setValueFromRecord fills in the
// value. Anchor, level and read position live with the caller between calls, so records must be
// read in the order they were written. The layouts in writeValueNative, measureValueData and
// setValueFromRecord mirror each other and have to change together.
static_assert(sizeof(CCI_TIME) == 12 && sizeof(CCI_DATE) == 12 && sizeof(CCI_TIMESTAMP) == 24,
              "the broker's time records are stored as they are");
// The writer stores these two with sizeof, while measureValueData expects a literal 8 bytes for
// both. Another size would put the reader out of step with the next record.
static_assert(sizeof(CciInt) == 8 && sizeof(CciReal) == 8);

namespace {

// Must stay the size of the unsigned int that storeWord and loadWord copy, because the slot is
// skipped by this constant but filled and read by those helpers.
constexpr unsigned int kLengthFieldBytes = 4;
// Counts the terminator too, so a name of exactly MAX_ELEMENT_PATH_LENGTH CciChars still fits
// without a heap buffer, both when writing and when placing a record.
constexpr int kNameBufferUnits = MAX_ELEMENT_PATH_LENGTH + 1;

/* ---- growth ---------------------------------------------------------------------------- */

template <class Byte>
bool_t extendBuffer(unsigned int storageRequired, Byte** bufferP, Byte** currentPosP,
                    unsigned int* bufferLengthP) {
    // The write position is kept as an offset because realloc may move the block, which would
    // leave the old pointer dangling. The unsigned subtraction below needs the position to lie
    // within the buffer.
    std::size_t offset = static_cast<std::size_t>(*currentPosP - *bufferP);
    std::size_t spare = *bufferLengthP - offset;
    // FALSE means only that the buffer did not grow: either there was room already or growing
    // failed. A caller that must tell these apart has to look at the spare room again, as
    // writeBuffer_t::ensure does.
    if (storageRequired <= spare)
        return FALSE;
    std::size_t shortfall = storageRequired - spare;
    std::size_t growth = ONE_KBYTE;
    if (shortfall > ONE_KBYTE) {
        // Rounds up to whole ONE_KBYTE steps and adds one even on an exact multiple: a shortfall
        // of 2.5 steps grows by 3, and one of exactly 2 steps also grows by 3. A shortfall of up
        // to one step grows by one.
        growth = (shortfall / ONE_KBYTE + 1) * ONE_KBYTE;
        TRACE_MID("More than ONE_KBYTE");
    } else {
        TRACE_MID("Just ONE_KBYTE");
    }
    std::size_t newLength = *bufferLengthP + growth;
    // The capacity is handed back through an unsigned int, so a larger size would be cut off there
    // and no longer match the block.
    if (newLength > UINT_MAX) {
        TRACE_ERR("Buffer would grow beyond %u bytes", UINT_MAX);
        return FALSE;
    }
    // The result goes into a separate pointer first: when realloc fails the old block is still
    // valid and still belongs to the caller, whose three variables stay unchanged.
    auto* grownP = static_cast<Byte*>(realloc(*bufferP, newLength));
    if (grownP == nullptr) {
        TRACE_ERR("Failed to grow buffer to %u bytes", static_cast<unsigned int>(newLength));
        return FALSE;
    }
    *bufferP = grownP;
    *bufferLengthP = static_cast<unsigned int>(newLength);
    *currentPosP = grownP + offset;
    return TRUE;
}

/* The writer's buffer as one unit: start, write position and capacity. */
struct writeBuffer_t {
    // These point at the caller's own variables rather than holding copies, so a block moved by
    // realloc is at once visible to the whole recursion and to serialiseSyntaxElements, which
    // frees or trims it.
    unsigned char** bufferP;
    unsigned char** currentPosP;
    unsigned int* bufferLengthP;

    std::size_t offset() const { return static_cast<std::size_t>(*currentPosP - *bufferP); }
    // Relies on the position never passing the capacity; otherwise the unsigned subtraction would
    // wrap to a huge number and ensure would report room that is not there.
    std::size_t spare() const { return *bufferLengthP - offset(); }
    /* Makes room for n bytes; false when memory for it cannot be had. */
    bool ensure(std::size_t n) {
        if (n > UINT_MAX)
            return false;
        extendBufferIfRequired(static_cast<unsigned int>(n), bufferP, currentPosP, bufferLengthP);
        // The answer comes from measuring the room again, since the return value of the growth
        // call is FALSE for a buffer that was already large enough.
        return spare() >= n;
    }
    // Does no bounds check of its own: the bytes must have been reserved with ensure beforehand.
    // One ensure may cover several puts, as in writeHeader.
    void put(const void* data, std::size_t n) {
        memcpy(*currentPosP, data, n);
        *currentPosP += n;
    }
};

/* ---- writer ---------------------------------------------------------------------------- */

/* An element's name, read into a local buffer or, when longer, a heap one. */
class elementName_t {
  public:
    // Tries the local buffer first and allocates only when the broker reports a longer name, using
    // the size it returned for the second call. That size counts the terminator, so a name of 2
    // CciChars gives size 3 and units_ 2. Running out of memory sets failed_; another error code
    // counts as an empty name and the record is written without one.
    explicit elementName_t(CciElement* elementP) {
        int rc = CCI_SUCCESS;
        int size = cniElementName(&rc, elementP, local_, kNameBufferUnits);
        if (rc == CCI_BUFFER_TOO_SMALL && size > kNameBufferUnits) {
            heap_ = static_cast<CciChar*>(malloc(static_cast<std::size_t>(size) * sizeof(CciChar)));
            if (heap_ == nullptr) {
                failed_ = true;
                return;
            }
            size = cniElementName(&rc, elementP, heap_, size);
        }
        if (rc != CCI_SUCCESS)
            size = 0;
        units_ = size > 1 ? static_cast<std::size_t>(size - 1) : 0;
    }
    // For a name that fitted the local buffer heap_ is still null, and free accepts null.
    ~elementName_t() { free(heap_); }
    // A copy would share heap_ and both destructors would free it, so copying is ruled out.
    elementName_t(const elementName_t&) = delete;
    elementName_t& operator=(const elementName_t&) = delete;

    bool failed() const { return failed_; }
    std::size_t units() const { return units_; }
    // Meaningful only when units() is above zero. deflateSyntaxElement sets the name flag on that
    // condition, and writeHeader reads the text only under that flag.
    const CciChar* text() const { return heap_ != nullptr ? heap_ : local_; }

  private:
    CciChar local_[kNameBufferUnits];
    CciChar* heap_ = nullptr;
    std::size_t units_ = 0;
    bool failed_ = false;
};

/* Element types whose value is never written, whatever the element holds. */
bool typeCarriesNoValue(long long elementType) {
    return elementType == CCI_ELEMENT_TYPE_NAME || elementType == CCI_ELEMENT_TYPE_XML_BODY ||
           elementType == CCI_ELEMENT_TYPE_XML_DTD;
}

/* Whether an element of this type carries a value; TT_UNKNOWN_ELEMENT_TYPE
 * for an unknown type whose value is not CHAR. */
int elementHasValue(CciElement* elementP, int elementType, bool* hasValueP) {
    if (elementType == CCI_ELEMENT_TYPE_VALUE || elementType == CCI_ELEMENT_TYPE_NAME_VALUE) {
        *hasValueP = true;
        return TT_SUCCESS;
    }
    if (typeCarriesNoValue(elementType)) {
        *hasValueP = false;
        return TT_SUCCESS;
    }
    int rc = CCI_SUCCESS;
    // A type outside the known ones is accepted as long as its value is CHAR. Otherwise the whole
    // serialisation stops, because deflateAllSyntaxElements passes the error up.
    if (cniElementValueType(&rc, elementP) != CCI_VALUE_TYPE_CHAR) {
        TRACE_ERR("UNKNOWN element type with non CHAR value");
        return TT_UNKNOWN_ELEMENT_TYPE;
    }
    *hasValueP = true;
    return TT_SUCCESS;
}

// The header's length and name flag must already agree with the name: headerLength is what gets
// reserved here, and the three puts below have to add up to exactly that many bytes.
int writeHeader(writeBuffer_t& out, const serialisedElementHeader_t& header,
                const elementName_t& name) {
    if (!out.ensure(header.headerLength))
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    out.put(&header, SERIALISED_HEADER_LENGTH);
    if (header.flags & SERIALISED_FLAG_HAS_NAME) {
        static const CciChar kTerminator = 0;
        out.put(name.text(), name.units() * sizeof(CciChar));
        // readRecordHeader looks for this zero to find the end of the name and refuses a flagged
        // name without it.
        out.put(&kTerminator, sizeof kTerminator);
    }
    return TT_SUCCESS;
}

/* Text mode: the value's text and a zero byte. */
int writeValueText(CciElement* elementP, writeBuffer_t& out) {
    int length = 0;
    int rc = formatDataValueForXML(elementP, nullptr, 0, &length);
    if (rc != TT_SUCCESS) {
        TRACE_ERR("Error formatting data");
        return rc;
    }
    // The extra byte is for the closing zero. A value formatted as 5 characters reserves 6 bytes
    // and moves the position by 6.
    if (!out.ensure(static_cast<std::size_t>(length) + 1)) {
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    rc = formatDataValueForXML(elementP, reinterpret_cast<char*>(*out.currentPosP),
                               static_cast<int>(out.spare()), &length);
    if (rc != TT_SUCCESS) {
        TRACE_ERR("Error formatting data");
        return rc;
    }
    (*out.currentPosP)[length] = '\0';
    *out.currentPosP += length + 1;
    return TT_SUCCESS;
}

/* Fetches a CHAR or DECIMAL text of `units` CciChars (terminator included)
 * to the write position; a position that is not CciChar-aligned is filled
 * through an aligned bounce buffer. */
bool fetchWideText(CciElement* elementP, int valueType, writeBuffer_t& out, int units) {
    auto fetch = [&](CciChar* dst) {
        int rc = CCI_SUCCESS;
        if (valueType == CCI_VALUE_TYPE_CHAR) {
            cniElementCharacterValue(&rc, elementP, dst, units);
        } else {
            cniElementDecimalValue(&rc, elementP, dst, units);
        }
        return rc == CCI_SUCCESS;
    };
    std::size_t bytes = static_cast<std::size_t>(units) * sizeof(CciChar);
    // Names and values of varying length put the position at arbitrary addresses, and the broker
    // call writes through a CciChar pointer, which must be aligned. Only the misaligned case pays
    // for an allocation and a copy.
    if (reinterpret_cast<std::uintptr_t>(*out.currentPosP) % alignof(CciChar) == 0) {
        return fetch(reinterpret_cast<CciChar*>(*out.currentPosP));
    }
    auto* bounceP = static_cast<CciChar*>(malloc(bytes));
    bool fetched = bounceP != nullptr && fetch(bounceP);
    if (fetched)
        memcpy(*out.currentPosP, bounceP, bytes);
    // Also reached when malloc returned null, which free accepts.
    free(bounceP);
    return fetched;
}

/* Native mode value data of a variable-length type: the 4-byte length slot,
 * then the bytes. */
int writeVariableValue(CciElement* elementP, int valueType, writeBuffer_t& out) {
    if (!out.ensure(kLengthFieldBytes))
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    TRACE_MID("Saving space in buffer for length value");
    // Remembered as an offset, not a pointer, because the ensure for the data below may move the
    // block before the slot is filled.
    std::size_t slotOffset = out.offset();
    *out.currentPosP += kLengthFieldBytes;

    int rc = CCI_SUCCESS;
    CciByte probe[2];
    CciChar textProbe[1];
    int size = 0; /* bytes of data */
    if (valueType == CCI_VALUE_TYPE_DECIMAL) {
        size =
            cniElementDecimalValue(&rc, elementP, textProbe, 1) * static_cast<int>(sizeof(CciChar));
    } else if (valueType == CCI_VALUE_TYPE_BYTEARRAY) {
        size = cniElementByteArrayValue(&rc, elementP, probe, sizeof probe);
    } else {
        size = cniElementBitArrayValue(&rc, elementP, probe, sizeof probe);
    }
    // Too small a buffer is the expected answer to the probe and still comes with the needed size;
    // other error codes end the write.
    if (size < 0 || (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL)) {
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    if (!out.ensure(static_cast<std::size_t>(size)))
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    bool fetched = true;
    if (valueType == CCI_VALUE_TYPE_DECIMAL) {
        // The size was turned into bytes for the length slot, while the fetch counts in CciChars,
        // hence the division back.
        fetched = fetchWideText(elementP, valueType, out, size / static_cast<int>(sizeof(CciChar)));
    } else if (size > 0) {
        // The broker call takes an int, so a larger room is capped rather than turned negative by
        // the cast.
        int spare = static_cast<int>(out.spare() > INT_MAX ? INT_MAX : out.spare());
        if (valueType == CCI_VALUE_TYPE_BYTEARRAY) {
            cniElementByteArrayValue(&rc, elementP, *out.currentPosP, spare);
        } else {
            cniElementBitArrayValue(&rc, elementP, *out.currentPosP, spare);
        }
        fetched = rc == CCI_SUCCESS;
    }
    if (!fetched)
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    *out.currentPosP += size;
    // Filled last, when the data is known to be in place. The count excludes the 4 bytes of the
    // slot itself and is stored in the machine's own byte order.
    storeWord(*out.bufferP + slotOffset, static_cast<unsigned int>(size));
    return TT_SUCCESS;
}

// CHAR data has no length slot: the reader finds its end by the zero CciChar, which is therefore
// part of the stored text. An empty string is a count of 1 and is stored as the terminator alone,
// while a count below 1 is an error.
int writeCharValue(CciElement* elementP, writeBuffer_t& out) {
    int rc = CCI_SUCCESS;
    CciChar probe[1];
    int units = cniElementCharacterValue(&rc, elementP, probe, 1);
    if (units < 1 || (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL)) {
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    std::size_t bytes = static_cast<std::size_t>(units) * sizeof(CciChar);
    if (!out.ensure(bytes))
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    if (!fetchWideText(elementP, CCI_VALUE_TYPE_CHAR, out, units)) {
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    }
    *out.currentPosP += bytes;
    return TT_SUCCESS;
}

// The type of the argument decides how many bytes are stored, so the return type of the getter
// passed in is part of the format. The bytes are copied as they lie in memory, which requires a
// plain, trivially copyable type.
template <class T>
int writeFixed(writeBuffer_t& out, const T& value) {
    if (!out.ensure(sizeof value))
        return TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE;
    out.put(&value, sizeof value);
    return TT_SUCCESS;
}

/* Native mode: the value data by value type. */
int writeValueNative(CciElement* elementP, int valueType, writeBuffer_t& out) {
    int rc = CCI_SUCCESS;
    switch (valueType) {
        case CCI_VALUE_TYPE_BOOL: {
            // Stored as a single byte whatever the width of the broker's boolean, to match the one
            // byte measureValueData counts for it.
            unsigned char byte =
                static_cast<unsigned char>(cniElementBooleanValue(&rc, elementP) & 0xFF);
            return writeFixed(out, byte);
        }
        case CCI_VALUE_TYPE_INTEGER:
            return writeFixed(out, cniElementIntegerValue(&rc, elementP));
        case CCI_VALUE_TYPE_REAL:
            return writeFixed(out, cniElementRealValue(&rc, elementP));
        case CCI_VALUE_TYPE_TIME:
            return writeFixed(out, cniElementTimeValue(&rc, elementP));
        case CCI_VALUE_TYPE_GMTTIME:
            return writeFixed(out, cniElementGmtTimeValue(&rc, elementP));
        case CCI_VALUE_TYPE_DATE:
            return writeFixed(out, cniElementDateValue(&rc, elementP));
        case CCI_VALUE_TYPE_TIMESTAMP:
            return writeFixed(out, cniElementTimestampValue(&rc, elementP));
        case CCI_VALUE_TYPE_GMTTIMESTAMP:
            return writeFixed(out, cniElementGmtTimestampValue(&rc, elementP));
        case CCI_VALUE_TYPE_CHAR:
            return writeCharValue(elementP, out);
        case CCI_VALUE_TYPE_DECIMAL:
        case CCI_VALUE_TYPE_BYTEARRAY:
        case CCI_VALUE_TYPE_BITARRAY:
            return writeVariableValue(elementP, valueType, out);
        default:
            // The header still carries the value flag and the value type here. measureValueData
            // answers such types with zero bytes, so the next record starts directly after the
            // header.
            return TT_SUCCESS; /* no data for other value types */
    }
}

/* ---- reader ---------------------------------------------------------------------------- */

/* Bytes of value data that follow the header, checked against the data's end;
 * false when the value runs past it or a text has no terminator. */
bool measureValueData(const recordView_t& view, const unsigned char* endP,
                      std::size_t* dataBytesP) {
    *dataBytesP = 0;
    if (!(view.header.flags & SERIALISED_FLAG_HAS_VALUE))
        return true;
    // Cannot wrap: readRecordHeader has made sure that the header, and with it valueP, ends no
    // later than endP.
    std::size_t available = static_cast<std::size_t>(endP - view.valueP);
    std::size_t fixed = 0;
    switch (view.header.valueType) {
        case CCI_VALUE_TYPE_BOOL:
            fixed = 1;
            break;
        case CCI_VALUE_TYPE_INTEGER:
        case CCI_VALUE_TYPE_REAL:
            fixed = 8;
            break;
        case CCI_VALUE_TYPE_TIME:
        case CCI_VALUE_TYPE_GMTTIME:
            fixed = sizeof(CCI_TIME);
            break;
        case CCI_VALUE_TYPE_DATE:
            fixed = sizeof(CCI_DATE);
            break;
        case CCI_VALUE_TYPE_TIMESTAMP:
        case CCI_VALUE_TYPE_GMTTIMESTAMP:
            fixed = sizeof(CCI_TIMESTAMP);
            break;
        case CCI_VALUE_TYPE_CHAR: {
            // The bound is tested for a whole CciChar, so a leftover single byte at the end is not
            // read. With 2-byte units the text AB is found to be 6 bytes long, terminator
            // included. Running out of data without a zero refuses the record.
            for (std::size_t at = 0; at + sizeof(CciChar) <= available; at += sizeof(CciChar)) {
                CciChar unit;
                memcpy(&unit, view.valueP + at, sizeof unit);
                if (unit == 0) {
                    *dataBytesP = at + sizeof(CciChar);
                    return true;
                }
            }
            return false;
        }
        case CCI_VALUE_TYPE_DECIMAL:
        case CCI_VALUE_TYPE_BYTEARRAY:
        case CCI_VALUE_TYPE_BITARRAY: {
            if (available < kLengthFieldBytes)
                return false;
            std::size_t length = loadWord(view.valueP);
            // Written as a subtraction, which the check above keeps from wrapping, instead of
            // adding 4 to a length read from the data. With 10 bytes left, a length of 6 passes
            // and 7 is refused.
            if (length > available - kLengthFieldBytes)
                return false;
            if (view.header.valueType == CCI_VALUE_TYPE_DECIMAL) {
                /* whole CciChars ending with the terminator */
                if (length < sizeof(CciChar) || length % sizeof(CciChar) != 0)
                    return false;
                CciChar last;
                memcpy(&last, view.valueP + kLengthFieldBytes + length - sizeof(CciChar),
                       sizeof last);
                // setValueFromRecord passes decimal text on without a length, so only this zero
                // stops the broker from reading past the copy. Byte and bit arrays travel with
                // their length and may even be empty.
                if (last != 0)
                    return false;
            }
            *dataBytesP = kLengthFieldBytes + length;
            return true;
        }
        default:
            return true; /* no data */
    }
    if (fixed > available)
        return false;
    *dataBytesP = fixed;
    return true;
}

/* A CciChar text of the data copied to aligned memory; null when out of memory. */
CciChar* alignedText(const unsigned char* dataP, std::size_t bytes) {
    auto* textP = static_cast<CciChar*>(malloc(bytes));
    if (textP != nullptr)
        memcpy(textP, dataP, bytes);
    return textP;
}

// Copies into a local because the data may start at an odd address, where reading through a T
// pointer would be undefined. It reads sizeof(T) bytes unchecked, so measureValueData must have
// accepted the record first.
template <class T>
T loadRecord(const unsigned char* dataP) {
    T value;
    memcpy(&value, dataP, sizeof value);
    return value;
}

/* Sets the element's value from a record whose data measureValueData checked.
 * The setters' return codes are not examined: a value the broker refuses
 * leaves the element without it, as for a record without a value. */
bool setValueFromRecord(CciElement* elementP, const recordView_t& view, std::size_t dataBytes) {
    const unsigned char* dataP = view.valueP;
    int rc = CCI_SUCCESS;
    switch (view.header.valueType) {
        case CCI_VALUE_TYPE_BOOL:
            cniSetElementBooleanValue(&rc, elementP, dataP[0]);
            break;
        case CCI_VALUE_TYPE_INTEGER:
            cniSetElementIntegerValue(&rc, elementP, loadRecord<CciInt>(dataP));
            break;
        case CCI_VALUE_TYPE_REAL:
            cniSetElementRealValue(&rc, elementP, loadRecord<CciReal>(dataP));
            break;
        case CCI_VALUE_TYPE_TIME:
            cniSetElementTimeValue(&rc, elementP, loadRecord<CCI_TIME>(dataP));
            break;
        case CCI_VALUE_TYPE_GMTTIME:
            cniSetElementGmtTimeValue(&rc, elementP, loadRecord<CCI_TIME>(dataP));
            break;
        case CCI_VALUE_TYPE_DATE:
            cniSetElementDateValue(&rc, elementP, loadRecord<CCI_DATE>(dataP));
            break;
        case CCI_VALUE_TYPE_TIMESTAMP:
            cniSetElementTimestampValue(&rc, elementP, loadRecord<CCI_TIMESTAMP>(dataP));
            break;
        case CCI_VALUE_TYPE_GMTTIMESTAMP:
            cniSetElementGmtTimestampValue(&rc, elementP, loadRecord<CCI_TIMESTAMP>(dataP));
            break;
        case CCI_VALUE_TYPE_CHAR: {
            CciChar* textP = alignedText(dataP, dataBytes);
            if (textP == nullptr)
                return false;
            // dataBytes includes the terminator but the setter is given the count without it: 6
            // bytes of 2-byte CciChars are 3 units, passed as 2.
            int units = static_cast<int>(dataBytes / sizeof(CciChar)) - 1;
            cniSetElementCharacterValue(&rc, elementP, textP, units);
            free(textP);
            break;
        }
        case CCI_VALUE_TYPE_DECIMAL: {
            CciChar* textP = alignedText(dataP + kLengthFieldBytes, dataBytes - kLengthFieldBytes);
            if (textP == nullptr)
                return false;
            cniSetElementDecimalValue(&rc, elementP, textP);
            free(textP);
            break;
        }
        case CCI_VALUE_TYPE_BYTEARRAY:
            // dataBytes covers the length slot as well, so both the pointer and the count step
            // over its 4 bytes.
            cniSetElementByteArrayValue(&rc, elementP, dataP + kLengthFieldBytes,
                                        static_cast<int>(dataBytes - kLengthFieldBytes));
            break;
        case CCI_VALUE_TYPE_BITARRAY:
            cniSetElementBitArrayValue(&rc, elementP, dataP + kLengthFieldBytes,
                                       static_cast<int>(dataBytes - kLengthFieldBytes));
            break;
        default:
            break;
    }
    return true;
}

/* Creates the element of one record against the level; null on failure. */
CciElement* placeRecord(CciElement** elementPP, int* treeDepthP, const recordView_t& view,
                        int* failureP) {
    long long depth = view.header.depth;
    while (depth < *treeDepthP) {
        int rc = CCI_SUCCESS;
        CciElement* parentP = cniParent(&rc, *elementPP);
        if (parentP == nullptr) {
            TRACE_ERR("Failed to get parent element (cniParent rc=%d)", rc);
            *failureP = TT_FAILED_TO_GET_PARENT_ELEMENT;
            return nullptr;
        }
        *elementPP = parentP;
        --*treeDepthP;
    }
    CciChar localName[kNameBufferUnits];
    CciChar* nameP = localName;
    // Equality already needs the heap, since copyRecordName writes nameUnits + 1 CciChars.
    if (view.nameUnits >= static_cast<std::size_t>(kNameBufferUnits)) {
        nameP = static_cast<CciChar*>(malloc((view.nameUnits + 1) * sizeof(CciChar)));
        if (nameP == nullptr) {
            *failureP = TT_FAILED_TO_CREATE_NEW_ELEMENT;
            return nullptr;
        }
    }
    // The name is copied out because in the record it may lie at an odd address. A record without
    // a name yields an empty string.
    utilities_internal::copyRecordName(view, nameP);
    int elementType = static_cast<int>(view.header.elementType);
    CciElement* newP = nullptr;
    if (depth == *treeDepthP) {
        newP = createSiblingElement(*elementPP, nameP, elementType);
        if (newP != nullptr)
            *elementPP = newP;
    } else {
        // inflateSyntaxElement has refused deeper records, so the depth is exactly one below the
        // level here. The anchor moves down only if the new element has children: two childless
        // records of depth 1 after a level 0 parent are both created under that parent, whereas
        // after one with children the next depth 1 record takes the sibling branch.
        newP = createChildElement(*elementPP, nameP, elementType);
        if (newP != nullptr && (view.header.flags & SERIALISED_FLAG_HAS_CHILD)) {
            ++*treeDepthP;
            *elementPP = newP;
        } else if (newP != nullptr) {
            TRACE_MID("Element has no children - depth not increased");
        }
    }
    // Placed after both branches so that a long name is also released when creating the element
    // failed.
    if (nameP != localName)
        free(nameP);
    if (newP == nullptr)
        *failureP = TT_FAILED_TO_CREATE_NEW_ELEMENT;
    return newP;
}

}  // namespace

// Returns TRUE only when the block was enlarged. The buffer must come from malloc or realloc, and
// other pointers into it are invalid after a TRUE.
bool_t extendBufferIfRequired(unsigned int storageRequired, unsigned char** bufferP,
                              unsigned char** currentPosP, unsigned int* bufferLengthP) {
    return extendBuffer(storageRequired, bufferP, currentPosP, bufferLengthP);
}

bool_t extendBufferIfRequired(unsigned int storageRequired, char** bufferP, char** currentPosP,
                              unsigned int* bufferLengthP) {
    return extendBuffer(storageRequired, bufferP, currentPosP, bufferLengthP);
}

bool_t isElementDTD(CciElement* elementP) {
    int rc = CCI_SUCCESS;
    return cniElementType(&rc, elementP) == CCI_ELEMENT_TYPE_XML_DTD ? TRUE : FALSE;
}

// Appends the record of one element without its children; *treeDepthP is only read. The type
// check, name and flags are settled before the first byte goes out, because the header comes first
// and states how long the name is.
int deflateSyntaxElement(CciElement* elementP, bool_t storeAsXML, unsigned char** bufferP,
                         unsigned char** currentPosP, unsigned int* bufferLengthP,
                         int* treeDepthP) {
    TRACE_ENTRY("depth=%d storeAsXML=%d", *treeDepthP, storeAsXML);
    int rc = CCI_SUCCESS;
    int elementType = cniElementType(&rc, elementP);
    elementName_t name(elementP);
    if (name.failed())
        return TRACE_RETURN_INT(1, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    bool hasChild = cniFirstChild(&rc, elementP) != nullptr;
    bool hasValue = false;
    int result = elementHasValue(elementP, elementType, &hasValue);
    if (result != TT_SUCCESS)
        return TRACE_RETURN_INT(2, result);

    // Starts from zero so that the flags can be added one by one and a record without a value has
    // a defined value type.
    serialisedElementHeader_t header = {};
    header.headerLength = SERIALISED_HEADER_LENGTH;
    header.depth = static_cast<unsigned int>(*treeDepthP);
    header.elementType = static_cast<unsigned int>(elementType);
    int valueType = CCI_VALUE_TYPE_UNKNOWN;
    if (hasValue) {
        valueType = cniElementValueType(&rc, elementP);
        header.flags |= SERIALISED_FLAG_HAS_VALUE;
        header.valueType = static_cast<unsigned int>(valueType);
    }
    if (name.units() > 0) {
        header.flags |= SERIALISED_FLAG_HAS_NAME;
        // Counts the terminator: a name of 2 units adds 3 CciChars, or 6 bytes at 2 bytes each. An
        // empty name adds neither the flag nor a terminator.
        header.headerLength += static_cast<unsigned int>((name.units() + 1) * sizeof(CciChar));
    }
    // Taken from the tree itself, so it is also set when the only child is a DTD that will be
    // skipped. The reader copes with that: it steps down to the element, and the next record of
    // the same depth becomes its sibling.
    if (hasChild)
        header.flags |= SERIALISED_FLAG_HAS_CHILD;

    writeBuffer_t out{bufferP, currentPosP, bufferLengthP};
    result = writeHeader(out, header, name);
    if (result == TT_SUCCESS && hasValue) {
        result =
            storeAsXML ? writeValueText(elementP, out) : writeValueNative(elementP, valueType, out);
    }
    return TRACE_RETURN_INT(3, result);
}

// Parents are written before their children and siblings in order, which is what lets placeRecord
// rebuild the tree from depths alone. The recursion goes as deep as the tree does.
int deflateAllSyntaxElements(CciElement* elementP, bool_t storeAsXML, bool_t ignoreDTD,
                             unsigned char** bufferP, unsigned char** currentPosP,
                             unsigned int* bufferLengthP, int* treeDepthP) {
    TRACE_ENTRY("depth=%d", *treeDepthP);
    // Leaves out the DTD together with everything below it and reports success, so the siblings
    // after it are still written.
    if (ignoreDTD && isElementDTD(elementP)) {
        TRACE_MID("Ignoring DTD element");
        return TRACE_RETURN_INT(4, TT_SUCCESS);
    }
    int result =
        deflateSyntaxElement(elementP, storeAsXML, bufferP, currentPosP, bufferLengthP, treeDepthP);
    if (result != TT_SUCCESS)
        return TRACE_RETURN_INT(5, result);
    int rc = CCI_SUCCESS;
    CciElement* childP = cniFirstChild(&rc, elementP);
    if (childP == nullptr)
        return TRACE_RETURN_INT(6, TT_SUCCESS);
    ++*treeDepthP;
    for (; childP != nullptr && result == TT_SUCCESS; childP = cniNextSibling(&rc, childP)) {
        result = deflateAllSyntaxElements(childP, storeAsXML, ignoreDTD, bufferP, currentPosP,
                                          bufferLengthP, treeDepthP);
    }
    // Runs after a failed child too, so the depth is back at its entry value on return.
    --*treeDepthP;
    return TRACE_RETURN_INT(7, result);
}

// On success the caller owns the buffer and releases it with free. On failure both outputs are
// left untouched.
int serialiseSyntaxElements(CciElement* copyFromElement, bool_t storeAsXML, bool_t ignoreDTD,
                            unsigned char** outputBufferP, unsigned int* outputLengthP) {
    TRACE_ENTRY("storeAsXML=%d ignoreDTD=%d", storeAsXML, ignoreDTD);
    auto* bufferP = static_cast<unsigned char*>(malloc(ONE_KBYTE));
    if (bufferP == nullptr)
        return TRACE_RETURN_INT(8, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    unsigned char* currentPosP = bufferP;
    unsigned int capacity = ONE_KBYTE;
    int depth = 0;
    int result = deflateAllSyntaxElements(copyFromElement, storeAsXML, ignoreDTD, &bufferP,
                                          &currentPosP, &capacity, &depth);
    if (result != TT_SUCCESS) {
        // bufferP was passed by address, so this frees the current block even if it has moved
        // since the first malloc.
        free(bufferP);
        return TRACE_RETURN_INT(9, result);
    }
    auto length = static_cast<unsigned int>(currentPosP - bufferP);
    if (length < capacity) {
        /* Trim to the data; a failed trim keeps the larger block, which is fine. */
        if (auto* trimmedP =
                static_cast<unsigned char*>(realloc(bufferP, length > 0 ? length : 1))) {
            bufferP = trimmedP;
        }
    }
    *outputBufferP = bufferP;
    *outputLengthP = length;
    TRACE_MID("Serialised %u bytes", length);
    return TRACE_RETURN_INT(10, TT_SUCCESS);
}

// Consumes one record per call. The checks run before anything is created, and *currentPosP
// advances only on full success.
int inflateSyntaxElement(CciElement** elementPP, const unsigned char* buffer,
                         unsigned int bufferLength, const unsigned char** currentPosP,
                         int* treeDepthP, bool_t firstElement, bool_t includeFirstElement) {
    TRACE_ENTRY("level=%d firstElement=%d includeFirstElement=%d", *treeDepthP, firstElement,
                includeFirstElement);
    const unsigned char* endP = buffer + bufferLength;
    recordView_t view;
    if (buffer == nullptr || *currentPosP < buffer ||
        !readRecordHeader(*currentPosP, endP, &view)) {
        TRACE_ERR("Damaged record header");
        return TRACE_RETURN_INT(11, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    if ((view.header.flags & SERIALISED_FLAG_HAS_VALUE) &&
        typeCarriesNoValue(view.header.elementType)) {
        /* The writer never gives these types a value: the record is damaged. */
        TRACE_ERR("Record gives a value to element type %u, which has none",
                  view.header.elementType);
        return TRACE_RETURN_INT(17, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    std::size_t dataBytes = 0;
    if (!measureValueData(view, endP, &dataBytes)) {
        TRACE_ERR("Record value runs past the end of the data");
        return TRACE_RETURN_INT(12, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    // The first record may stand for the anchor itself. Nothing is created then and the level
    // stays put, but a value in the record is still set on the anchor.
    bool createsNothing = firstElement && !includeFirstElement;
    // Only one step down at a time is possible, as there would be no parent for a deeper element:
    // at level 0, depth 1 passes and depth 2 is refused. The sum is done in long long so that it
    // cannot overflow an int.
    if (!createsNothing && static_cast<long long>(view.header.depth) > *treeDepthP + 1LL) {
        TRACE_ERR("Record depth %u skips a level below %d", view.header.depth, *treeDepthP);
        return TRACE_RETURN_INT(13, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    CciElement* targetP = *elementPP;
    if (!createsNothing) {
        int failure = TT_SUCCESS;
        targetP = placeRecord(elementPP, treeDepthP, view, &failure);
        if (targetP == nullptr)
            return TRACE_RETURN_INT(14, failure);
    }
    // By now the element exists and the anchor may have moved, so running out of memory here
    // leaves it in the tree without its value and the read position still on this record.
    if ((view.header.flags & SERIALISED_FLAG_HAS_VALUE) &&
        !setValueFromRecord(targetP, view, dataBytes)) {
        return TRACE_RETURN_INT(15, TT_SYNTAX_ELEMENT_SERIALISATION_FAILURE);
    }
    *currentPosP = view.valueP + dataBytes;
    return TRACE_RETURN_INT(16, TT_SUCCESS);
}
