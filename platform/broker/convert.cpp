// Code-page converters between UTF-8 and UTF-16 (code page 1208 only).
//
// Both directions validate their input completely before writing, so a failed
// conversion leaves nothing but an empty string in the target.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "broker/cni.h"
#include "broker/internal.h"

namespace {

// Both converters leave through here on error, so the code and the empty string are set in one
// place. A null returnCode is tolerated, and the terminator is written only when target has room
// for a unit. The result is 0 so that callers can return it directly.
int fail(int* returnCode, int code, void* target, int targetLength, bool wide) {
    if (returnCode)
        *returnCode = code;
    if (target && targetLength > 0) {
        if (wide)
            static_cast<CciChar*>(target)[0] = 0;
        else
            static_cast<char*>(target)[0] = 0;
    }
    return 0;
}

}  // namespace

extern "C" int cciMbsToUcs(int* returnCode, const char* source, CciChar* target, int targetLength,
                           int codepage) {
    // A null target is accepted when targetLength is 0. Such a call still validates the source and
    // then ends in the too-small branch, which makes it a length query.
    if (!source || (!target && targetLength > 0))
        return fail(returnCode, CCI_INV_DATA_POINTER, target, targetLength, true);
    if (codepage != CCI_CODEPAGE_UTF8)
        return fail(returnCode, CCI_INV_CODEPAGE, target, targetLength, true);

    // First pass: validate and count.
    const std::string_view text(source);
    size_t units = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t n = cni::detail::decodeUtf8(text, i, &cp);
        if (n == 0)
            return fail(returnCode, CCI_INV_DATA, target, targetLength, true);
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    // Keeping the count at or below 0x7FFFFFFE lets the length plus its terminator fit an int.
    if (units > 0x7FFFFFFE)
        return fail(returnCode, CCI_INV_DATA, target, targetLength, true);
    // The terminator needs a unit of its own: "abc" needs targetLength 4. With 3 the target is
    // emptied and 3 is returned, the length without the terminator.
    if (static_cast<long long>(units) + 1 > targetLength) {
        fail(returnCode, CCI_BUFFER_TOO_SMALL, target, targetLength, true);
        return static_cast<int>(units);
    }
    // Second pass: write.
    size_t o = 0;
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        // The first pass accepted this same text, so decodeUtf8 does not return 0 here and the
        // loop advances.
        i += cni::detail::decodeUtf8(text, i, &cp);
        if (cp >= 0x10000) {
            // Split into a surrogate pair: 0x1F600 becomes 0xF600, whose top bits 0x3D give 0xD83D
            // and whose low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            target[o++] = static_cast<CciChar>(0xD800 + (cp >> 10));
            target[o++] = static_cast<CciChar>(0xDC00 + (cp & 0x3FF));
        } else {
            target[o++] = static_cast<CciChar>(cp);
        }
    }
    target[o] = 0;
    if (returnCode)
        *returnCode = CCI_SUCCESS;
    return static_cast<int>(o);
}

namespace {

// Reads one code point from UTF-16 at s; returns units used (0 if an unpaired surrogate).
int decodeUtf16(const CciChar* s, uint32_t* cp) {
    uint32_t u = s[0];
    if (u < 0xD800 || u > 0xDFFF) {
        *cp = u;
        return 1;
    }
    if (u >= 0xDC00)
        return 0;       // low surrogate without a high one
    uint32_t l = s[1];  // the terminator is not a low surrogate, so this stops there
    if (l < 0xDC00 || l > 0xDFFF)
        return 0;
    *cp = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
    return 2;
}

// The sizing pass relies on this agreeing with what encodeUtf8 writes in the second pass. For
// example, 0x20AC counts as 3 bytes.
int utf8Length(uint32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

}  // namespace

extern "C" int cciUcsToMbs(int* returnCode, const CciChar* source, char* target, int targetLength,
                           int codepage) {
    if (!source || (!target && targetLength > 0))
        return fail(returnCode, CCI_INV_DATA_POINTER, target, targetLength, false);
    if (codepage != CCI_CODEPAGE_UTF8)
        return fail(returnCode, CCI_INV_CODEPAGE, target, targetLength, false);

    size_t bytes = 0;
    // The source ends at its first zero unit. Pairs are skipped as a whole, so a valid low
    // surrogate is not met on its own.
    for (size_t i = 0; source[i];) {
        uint32_t cp = 0;
        int n = decodeUtf16(source + i, &cp);
        if (n == 0)
            return fail(returnCode, CCI_INV_DATA, target, targetLength, false);
        bytes += utf8Length(cp);
        i += n;
    }
    if (bytes > 0x7FFFFFFE)
        return fail(returnCode, CCI_INV_DATA, target, targetLength, false);
    if (static_cast<long long>(bytes) + 1 > targetLength) {
        // The 0 from fail is dropped in favour of the byte count without the terminator, so a
        // caller can allocate that count plus one and retry.
        fail(returnCode, CCI_BUFFER_TOO_SMALL, target, targetLength, false);
        return static_cast<int>(bytes);
    }
    auto* out = reinterpret_cast<unsigned char*>(target);
    size_t o = 0;
    for (size_t i = 0; source[i];) {
        uint32_t cp = 0;
        i += decodeUtf16(source + i, &cp);
        o += cni::detail::encodeUtf8(cp, out + o);
    }
    out[o] = 0;
    if (returnCode)
        *returnCode = CCI_SUCCESS;
    return static_cast<int>(o);
}
