/*
 * Text forms of element values: formatDataValueForXML and the two retrieval
 * functions built on it. Texts are UTF-8 and their lengths count bytes, so a
 * character outside ASCII is never cut.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trace/trace.h"
#include "unicode/unicode.h"
#include "utilities/utilities.h"

namespace {

// Produces the text of a message element's value in a new buffer, looking the element up by name
// first if asked to. getValueFromSyntaxTree finds the element, retrieveElementValue settles which
// node holds the value, and formatDataValueForXML picks a formatter by value type. Retrieval runs
// the formatter twice, first without a buffer to learn the length and then to fill a block of that
// size. Variable-length values pass through temporary heap blocks, fixed-size ones through a local
// array.
constexpr std::size_t kUtf8BytesPerUnit = 3; /* a CciChar (or half a pair) as UTF-8 */

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 3 and its values start at parameter 4.
int formatted(char* dst, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int formatted(char* dst, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Returns the length the full text would have, even when it was cut to fit, so callers detect
    // truncation by comparing it with the size.
    int n = vsnprintf(dst, size, format, args);
    va_end(args);
    return n;
}

/* CHAR and DECIMAL: fetches the CciChars and converts them to UTF-8. */
int wideValueText(CciElement* elementP, int valueType, char** textP, int* lengthP, void** ownedP) {
    int rc = CCI_SUCCESS;
    CciChar probe[1];
    // Asks with room for one unit just to learn the count, so CCI_BUFFER_TOO_SMALL is an expected
    // answer here and not a failure.
    int units = valueType == CCI_VALUE_TYPE_CHAR ? cniElementCharacterValue(&rc, elementP, probe, 1)
                                                 : cniElementDecimalValue(&rc, elementP, probe, 1);
    if (units < 1 || (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL)) {
        return TT_ELEMENT_VALUE_NOT_RETRIEVED;
    }
    // No unit is added for a terminator, and UCToStr is given no input length, so the terminator
    // has to be among the units counted by the probe.
    std::size_t wideBytes = static_cast<std::size_t>(units) * sizeof(CciChar);
    // Three bytes per unit plus the terminator: 5 units reserve 16 bytes.
    std::size_t utf8Bytes = static_cast<std::size_t>(units) * kUtf8BytesPerUnit + 1;
    auto* wideP = static_cast<CciChar*>(malloc(wideBytes));
    auto* utf8P = static_cast<char*>(malloc(utf8Bytes));
    int result = TT_ELEMENT_VALUE_NOT_RETRIEVED;
    if (wideP != nullptr && utf8P != nullptr) {
        if (valueType == CCI_VALUE_TYPE_CHAR) {
            cniElementCharacterValue(&rc, elementP, wideP, units);
        } else {
            cniElementDecimalValue(&rc, elementP, wideP, units);
        }
        int converted = 0;
        if (rc == CCI_SUCCESS &&
            UCToStr(wideP, utf8P, static_cast<int>(utf8Bytes), &converted) != nullptr) {
            *textP = utf8P;
            *lengthP = converted;
            *ownedP = utf8P;
            // The block now belongs to the caller through *ownedP; clearing the pointer keeps the
            // free below from releasing it.
            utf8P = nullptr;
            result = TT_SUCCESS;
        }
    }
    free(wideP);
    free(utf8P);
    return result;
}

/* BYTEARRAY and BITARRAY: two hex digits per byte. */
int hexValueText(CciElement* elementP, int valueType, char** textP, int* lengthP, void** ownedP) {
    int rc = CCI_SUCCESS;
    CciByte probe[2];
    int count = valueType == CCI_VALUE_TYPE_BYTEARRAY
                    ? cniElementByteArrayValue(&rc, elementP, probe, sizeof probe)
                    : cniElementBitArrayValue(&rc, elementP, probe, sizeof probe);
    // Unlike the character case, a count of zero is accepted: an empty byte value becomes an empty
    // text.
    if (count < 0 || (rc != CCI_SUCCESS && rc != CCI_BUFFER_TOO_SMALL)) {
        return TT_ELEMENT_VALUE_NOT_RETRIEVED;
    }
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // lack of memory.
    auto* bytesP = static_cast<CciByte*>(malloc(count > 0 ? static_cast<std::size_t>(count) : 1));
    auto* hexP = static_cast<char*>(malloc(2 * static_cast<std::size_t>(count) + 1));
    int result = TT_ELEMENT_VALUE_NOT_RETRIEVED;
    if (bytesP != nullptr && hexP != nullptr) {
        // The probe may have left CCI_BUFFER_TOO_SMALL here. With a count of zero no second fetch
        // runs to replace it, and the test below would report a failure.
        rc = CCI_SUCCESS;
        if (count > 0 && valueType == CCI_VALUE_TYPE_BYTEARRAY) {
            cniElementByteArrayValue(&rc, elementP, bytesP, count);
        } else if (count > 0) {
            cniElementBitArrayValue(&rc, elementP, bytesP, count);
        }
        if (rc == CCI_SUCCESS) {
            dispHex(bytesP, count, hexP);
            *textP = hexP;
            *lengthP = 2 * count;
            *ownedP = hexP;
            hexP = nullptr;
            result = TT_SUCCESS;
        }
    }
    free(bytesP);
    free(hexP);
    return result;
}

/* Fixed-size values, formatted into `local` (large enough for any of them). */
int fixedValueText(CciElement* elementP, int valueType, char* local, std::size_t localSize,
                   int* lengthP) {
    int rc = CCI_SUCCESS;
    int n = -1;
    switch (valueType) {
        case CCI_VALUE_TYPE_BOOL:
            n = formatted(local, localSize, "%s",
                          cniElementBooleanValue(&rc, elementP) ? "TRUE" : "FALSE");
            break;
        case CCI_VALUE_TYPE_INTEGER:
            // The cast makes the argument match %lld whatever integer type the call returns.
            n = formatted(local, localSize, "%lld",
                          static_cast<long long>(cniElementIntegerValue(&rc, elementP)));
            break;
        case CCI_VALUE_TYPE_REAL:
            // %g keeps six significant digits and may switch to an exponent: 1234567 becomes
            // 1.23457e+06.
            n = formatted(local, localSize, "%g", cniElementRealValue(&rc, elementP));
            break;
        case CCI_VALUE_TYPE_TIME:
        case CCI_VALUE_TYPE_GMTTIME: {
            CCI_TIME t = valueType == CCI_VALUE_TYPE_TIME ? cniElementTimeValue(&rc, elementP)
                                                          : cniElementGmtTimeValue(&rc, elementP);
            // Hour and minute are padded to two digits, the seconds are not: 9, 5 and 7.5 give
            // 09:05:7.5.
            n = formatted(local, localSize, "%.2d:%.2d:%g", t.hour, t.minute,
                          static_cast<double>(t.seconds));
            break;
        }
        case CCI_VALUE_TYPE_DATE: {
            CCI_DATE d = cniElementDateValue(&rc, elementP);
            n = formatted(local, localSize, "%.4d-%.2d-%.2d", d.year, d.month, d.day);
            break;
        }
        case CCI_VALUE_TYPE_TIMESTAMP:
        case CCI_VALUE_TYPE_GMTTIMESTAMP: {
            CCI_TIMESTAMP s = valueType == CCI_VALUE_TYPE_TIMESTAMP
                                  ? cniElementTimestampValue(&rc, elementP)
                                  : cniElementGmtTimestampValue(&rc, elementP);
            n = formatted(local, localSize, "%.4d-%.2d-%.2d %.2d:%.2d:%g", s.year, s.month, s.day,
                          s.hour, s.minute, static_cast<double>(s.seconds));
            break;
        }
        default:
            return TT_ELEMENT_HAS_NO_VALUE;
    }
    // A length equal to localSize is also refused, because the terminator would have displaced the
    // last character.
    if (n < 0 || static_cast<std::size_t>(n) >= localSize)
        return TT_ELEMENT_VALUE_NOT_RETRIEVED;
    *lengthP = n;
    return TT_SUCCESS;
}

}  // namespace

// A null buffer means measure only. The copied text gets no terminator, so a buffer of exactly
// `length` bytes is enough. *lengthP is set on success and also with TT_BUFFER_TOO_SMALL, so
// "TRUE" offered 3 bytes still reports 4; other failures leave it unchanged.
int formatDataValueForXML(CciElement* elementP, char* buffer, int bufferLength, int* lengthP) {
    TRACE_ENTRY("bufferLength=%d", bufferLength);
    int rc = CCI_SUCCESS;
    int valueType = cniElementValueType(&rc, elementP);
    char local[128];
    char* textP = local;
    void* ownedP = nullptr;
    int length = 0;
    int result = TT_SUCCESS;
    switch (valueType) {
        case CCI_VALUE_TYPE_CHAR:
        case CCI_VALUE_TYPE_DECIMAL:
            result = wideValueText(elementP, valueType, &textP, &length, &ownedP);
            break;
        case CCI_VALUE_TYPE_BYTEARRAY:
        case CCI_VALUE_TYPE_BITARRAY:
            result = hexValueText(elementP, valueType, &textP, &length, &ownedP);
            break;
        default:
            result = fixedValueText(elementP, valueType, local, sizeof local, &length);
            break;
    }
    if (result == TT_SUCCESS) {
        if (buffer != nullptr && bufferLength < length) {
            TRACE_ERR("Buffer size (%d) too small to return data (%d)", bufferLength, length);
            result = TT_BUFFER_TOO_SMALL;
        } else if (buffer != nullptr) {
            memcpy(buffer, textP, static_cast<std::size_t>(length));
        }
        *lengthP = length;
    }
    // Null when the text is in `local`, in which case this does nothing.
    free(ownedP);
    return TRACE_RETURN_INT(1, result);
}

// On success the caller owns *outputBufferP and has to free it; on failure neither output is
// written.
int retrieveElementValue(CciElement* elementP, bool_t lookForChildValueElement,
                         char** outputBufferP, int* outputLengthP) {
    TRACE_ENTRY("lookForChildValueElement=%d", lookForChildValueElement);
    int rc = CCI_SUCCESS;
    int elementType = cniElementType(&rc, elementP);
    if (elementType == CCI_ELEMENT_TYPE_NAME) {
        // Only the first child is considered. If the caller did not ask for children, the null
        // result takes the same path as an element without any.
        CciElement* childP = lookForChildValueElement ? cniFirstChild(&rc, elementP) : nullptr;
        if (childP == nullptr) {
            TRACE_MID("Node has no VALUE type child node");
            return TRACE_RETURN_INT(2, TT_ELEMENT_HAS_NO_VALUE);
        }
        if (cniElementType(&rc, childP) != CCI_ELEMENT_TYPE_VALUE) {
            TRACE_MID("Child node is not a VALUE type");
            return TRACE_RETURN_INT(3, TT_ELEMENT_HAS_NO_VALUE);
        }
        // The child is known to be a VALUE node, so this call goes straight to formatting and the
        // recursion stops after one step.
        int result = retrieveElementValue(childP, FALSE, outputBufferP, outputLengthP);
        return TRACE_RETURN_INT(4, result);
    }
    if (elementType != CCI_ELEMENT_TYPE_VALUE && elementType != CCI_ELEMENT_TYPE_NAME_VALUE) {
        return TRACE_RETURN_INT(5, TT_UNKNOWN_ELEMENT_TYPE);
    }
    int length = 0;
    int result = formatDataValueForXML(elementP, nullptr, 0, &length);
    if (result != TT_SUCCESS)
        return TRACE_RETURN_INT(6, result);
    // The extra zeroed byte becomes the terminator, which the formatter does not write. It is
    // included in the reported length, so "TRUE" is returned with length 5.
    auto* textP = static_cast<char*>(calloc(static_cast<std::size_t>(length) + 1, 1));
    if (textP == nullptr)
        return TRACE_RETURN_INT(7, TT_ELEMENT_VALUE_NOT_RETRIEVED);
    result = formatDataValueForXML(elementP, textP, length, &length);
    if (result != TT_SUCCESS) {
        free(textP);
        return TRACE_RETURN_INT(8, result);
    }
    *outputBufferP = textP;
    *outputLengthP = length + 1;
    return TRACE_RETURN_INT(9, TT_SUCCESS);
}

// A missing element gives TT_ELEMENT_NOT_FOUND, which keeps it distinct from an element that
// exists but has no value. The other codes and the ownership of the output come unchanged from
// retrieveElementValue.
int getValueFromSyntaxTree(CciMessage* message, const CciChar* elementName,
                           bool_t lookForChildValueElement, char** outputBufferP,
                           int* outputLengthP) {
    TRACE_ENTRY("elementName='%S'", elementName);
    CciElement* elementP = locateElementInMessage(message, elementName, FALSE, nullptr, nullptr);
    if (elementP == nullptr) {
        TRACE_ERR("Failed to locate specified element in tree");
        return TRACE_RETURN_INT(10, TT_ELEMENT_NOT_FOUND);
    }
    int result =
        retrieveElementValue(elementP, lookForChildValueElement, outputBufferP, outputLengthP);
    return TRACE_RETURN_INT(11, result);
}
