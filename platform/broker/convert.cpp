// Code-page converters between UTF-8 and UTF-16 (code page 1208 only).
//
// Both directions validate their input completely before writing, so a failed
// conversion leaves nothing but an empty string in the target.

#include <cstddef>
#include <cstdint>

#include "broker/cni.h"

namespace {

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

// Decodes one UTF-8 sequence at s; returns its length in bytes (0 if invalid)
// and the code point through cp. Rejects overlong forms, surrogates and values
// above U+10FFFF.
int decodeUtf8(const unsigned char* s, uint32_t* cp) {
    unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int len;
    uint32_t v;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    for (int i = 1; i < len; ++i) {  // a terminator stops here: it is not a continuation byte
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    static const uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < minimum[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

}  // namespace

extern "C" int cciMbsToUcs(int* returnCode, const char* source, CciChar* target, int targetLength,
                           int codepage) {
    if (!source || (!target && targetLength > 0))
        return fail(returnCode, CCI_INV_DATA_POINTER, target, targetLength, true);
    if (codepage != CCI_CODEPAGE_UTF8)
        return fail(returnCode, CCI_INV_CODEPAGE, target, targetLength, true);

    // First pass: validate and count.
    const auto* s = reinterpret_cast<const unsigned char*>(source);
    size_t units = 0;
    for (size_t i = 0; s[i];) {
        uint32_t cp = 0;
        int n = decodeUtf8(s + i, &cp);
        if (n == 0)
            return fail(returnCode, CCI_INV_DATA, target, targetLength, true);
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    if (units > 0x7FFFFFFE)
        return fail(returnCode, CCI_INV_DATA, target, targetLength, true);
    if (static_cast<long long>(units) + 1 > targetLength) {
        fail(returnCode, CCI_BUFFER_TOO_SMALL, target, targetLength, true);
        return static_cast<int>(units);
    }
    // Second pass: write.
    size_t o = 0;
    for (size_t i = 0; s[i];) {
        uint32_t cp = 0;
        i += decodeUtf8(s + i, &cp);
        if (cp >= 0x10000) {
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
        fail(returnCode, CCI_BUFFER_TOO_SMALL, target, targetLength, false);
        return static_cast<int>(bytes);
    }
    auto* out = reinterpret_cast<unsigned char*>(target);
    size_t o = 0;
    for (size_t i = 0; source[i];) {
        uint32_t cp = 0;
        i += decodeUtf16(source + i, &cp);
        switch (utf8Length(cp)) {
            case 1:
                out[o++] = static_cast<unsigned char>(cp);
                break;
            case 2:
                out[o++] = static_cast<unsigned char>(0xC0 | (cp >> 6));
                out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            case 3:
                out[o++] = static_cast<unsigned char>(0xE0 | (cp >> 12));
                out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            default:
                out[o++] = static_cast<unsigned char>(0xF0 | (cp >> 18));
                out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                out[o++] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                out[o++] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
        }
    }
    out[o] = 0;
    if (returnCode)
        *returnCode = CCI_SUCCESS;
    return static_cast<int>(o);
}
