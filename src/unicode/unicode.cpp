// Wide strings: the UC functions and the formatter behind UCsprintf.

#include "unicode/unicode.h"

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The most UTF-8 bytes one UTF-16 unit can need (a surrogate pair needs 4 for 2 units).
constexpr int kUtf8BytesPerUnit = 3;
// Texts of up to this many bytes are converted on the stack.
constexpr int kStackConversionBytes = 10000;

// A UTF-8 copy of a wide string, on the stack when small, else on the heap.
class Utf8Copy {
  public:
    // Each early return leaves text_ null and length_ 0, which is how a null source, an oversized
    // one, a failed malloc and a failed conversion are reported. text_ is set only after UCToStr
    // has succeeded.
    explicit Utf8Copy(const CciChar* s) {
        if (!s)
            return;
        // Worst-case size with terminator, computed in long long because tripling a long length
        // would overflow int. 3333 units need exactly 10000 bytes and stay on the stack; 3334 need
        // 10003 and go to the heap.
        long long need = static_cast<long long>(UClen(s)) * kUtf8BytesPerUnit + 1;
        if (need > INT_MAX)
            return;
        char* buffer = stack_;
        if (need > kStackConversionBytes) {
            heap_ = static_cast<char*>(malloc(static_cast<size_t>(need)));
            if (!heap_)
                return;
            buffer = heap_;
        }
        if (UCToStr(s, buffer, static_cast<int>(need), &length_))
            text_ = buffer;
    }
    ~Utf8Copy() { free(heap_); }
    // Not copyable: text_ may point into the object's own stack_, and two owners of heap_ would
    // free it twice.
    Utf8Copy(const Utf8Copy&) = delete;
    Utf8Copy& operator=(const Utf8Copy&) = delete;
    // The converted text; null when s was null or could not be converted.
    const char* text() const { return text_; }
    int length() const { return length_; }

  private:
    char stack_[kStackConversionBytes];
    char* heap_ = nullptr;
    const char* text_ = nullptr;
    int length_ = 0;
};

// Bounded output: keeps what fits in dst, counts everything.
class Output {
  public:
    // A null dst gets size 0, so put and format write nothing and only count.
    Output(char* dst, size_t size) : dst_(dst), size_(dst ? size : 0) {}
    void put(const char* text, size_t length) {
        // One byte is always held back for the terminator: with size_ 8 and used_ 5, at most 2
        // more bytes are copied. used_ grows by the full length regardless, so once it has passed
        // the end nothing more is written.
        if (used_ + 1 < size_) {
            size_t room = size_ - 1 - used_;
            memcpy(dst_ + used_, text, length < room ? length : room);
        }
        used_ += length;
    }
    // Formats one conversion with the standard formatter straight into the room left.
    template <class T>
    void format(const char* spec, T value) {
        char* at = nullptr;
        size_t room = 0;
        if (used_ + 1 < size_) {
            at = dst_ + used_;
            // Unlike put, the room here includes the terminator, since snprintf writes one itself;
            // the next piece overwrites it. Without room, snprintf gets null and 0 and only
            // returns the length.
            room = size_ - used_;
            // UCsprintf passes SIZE_MAX as the size, and POSIX lets snprintf fail for sizes above
            // INT_MAX.
            if (room > INT_MAX)
                room = INT_MAX;
        }
        int n = snprintf(at, room, spec, value);
        if (n > 0)
            used_ += static_cast<size_t>(n);
    }
    int finish() {
        if (size_ > 0)
            dst_[used_ < size_ ? used_ : size_ - 1] = 0;
        // Returns the length the whole text would have had, so a result not below the buffer size
        // means it was cut.
        return used_ > INT_MAX ? INT_MAX : static_cast<int>(used_);
    }

  private:
    char* dst_;
    size_t size_;
    size_t used_ = 0;
};

// One parsed conversion: "%[flags][width][.precision][length]letter".
struct conversion_t {
    char flags[8];
    int width;      // -1: none
    int precision;  // -1: none
    char length[3];
    char letter;
};

bool isFlag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}

// Consumes the entire run of digits but stops accumulating once v reaches INT_MAX, so v cannot
// overflow and the result saturates. Without digits it returns 0, which makes "%.d" a precision of
// 0.
int readNumber(const char** pP) {
    long long v = 0;
    while (isdigit(static_cast<unsigned char>(**pP))) {
        if (v < INT_MAX)
            v = v * 10 + (**pP - '0');
        ++*pP;
    }
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Parses a conversion after its '%'; returns the position after the letter or
// null when the text there is no conversion this formatter knows.
const char* parseConversion(const char* p, conversion_t* c, va_list* args) {
    // A '*' takes its int from args here, before formatOne fetches the value, which is the order
    // in which printf arguments are passed.
    size_t nFlags = 0;
    while (isFlag(*p)) {
        if (nFlags < sizeof c->flags - 1)
            c->flags[nFlags++] = *p;
        ++p;
    }
    c->flags[nFlags] = 0;
    c->width = -1;
    if (*p == '*') {
        c->width = va_arg(*args, int);
        if (c->width < 0) {  // a negative width means left alignment
            // A width argument of -12 becomes width 12 plus the '-' flag. INT_MIN has no positive
            // counterpart in int, so it is mapped to INT_MAX.
            c->width = c->width == INT_MIN ? INT_MAX : -c->width;
            if (nFlags < sizeof c->flags - 1)
                c->flags[nFlags++] = '-', c->flags[nFlags] = 0;
        }
        ++p;
    } else if (isdigit(static_cast<unsigned char>(*p))) {
        c->width = readNumber(&p);
    }
    c->precision = -1;
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            c->precision = va_arg(*args, int);  // negative: as if none
            ++p;
        } else {
            c->precision = readNumber(&p);
        }
    }
    size_t nLength = 0;
    while ((*p == 'h' || *p == 'l') && nLength < 2) c->length[nLength++] = *p++;
    if (nLength == 0 && (*p == 'z' || *p == 'j' || *p == 't'))
        c->length[nLength++] = *p++;
    c->length[nLength] = 0;
    // The end of the string is tested first because strchr also finds the terminator; without
    // that, a format ending in "%5" would be accepted and parsing would run past its end.
    if (!*p || !strchr("SsdixXuocp%", *p))
        return nullptr;
    c->letter = *p;
    return p + 1;
}

// The conversion as a printf format with the given letter, width and precision resolved.
void buildSpec(const conversion_t& c, char letter, bool withLength, char* spec, size_t size) {
    // A width has at most 10 digits and a precision 11 characters with its dot, so with 7 flags
    // and 2 length letters the result fits the callers' 64 bytes. Width 8 from a '*' in "%-*.3ld"
    // gives "%-8.3ld".
    char width[16] = "", precision[16] = "";
    if (c.width >= 0)
        snprintf(width, sizeof width, "%d", c.width);
    if (c.precision >= 0)
        snprintf(precision, sizeof precision, ".%d", c.precision);
    snprintf(spec, size, "%%%s%s%s%s%c", c.flags, width, precision, withLength ? c.length : "",
             letter);
}

void formatSigned(Output& out, const conversion_t& c, va_list* args) {
    char spec[64];
    buildSpec(c, c.letter, true, spec, sizeof spec);
    // The type read by va_arg must match what the length letters in spec tell snprintf to expect.
    // Reading z and t as long relies on those types being as wide as long.
    const char* l = c.length;
    if (!strcmp(l, "l") || !strcmp(l, "z") || !strcmp(l, "t"))
        out.format(spec, va_arg(*args, long));
    else if (!strcmp(l, "ll"))
        out.format(spec, va_arg(*args, long long));
    else if (!strcmp(l, "j"))
        out.format(spec, va_arg(*args, intmax_t));
    else
        out.format(spec, va_arg(*args, int));  // h and hh are promoted to int
}

void formatUnsigned(Output& out, const conversion_t& c, va_list* args) {
    char spec[64];
    buildSpec(c, c.letter, true, spec, sizeof spec);
    const char* l = c.length;
    if (!strcmp(l, "l") || !strcmp(l, "z") || !strcmp(l, "t"))
        out.format(spec, va_arg(*args, unsigned long));
    else if (!strcmp(l, "ll"))
        out.format(spec, va_arg(*args, unsigned long long));
    else if (!strcmp(l, "j"))
        out.format(spec, va_arg(*args, uintmax_t));
    else
        out.format(spec, va_arg(*args, unsigned));
}

void formatOne(Output& out, const conversion_t& c, va_list* args) {
    char spec[64];
    switch (c.letter) {
        case '%':
            // Takes no argument and ignores flags and width: "%5%" writes a single '%'.
            out.put("%", 1);
            break;
        case 'd':
        case 'i':
            formatSigned(out, c, args);
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            formatUnsigned(out, c, args);
            break;
        case 'c':
            buildSpec(c, 'c', false, spec, sizeof spec);
            out.format(spec, va_arg(*args, int));
            break;
        case 'p':
            buildSpec(c, 'p', false, spec, sizeof spec);
            out.format(spec, va_arg(*args, void*));
            break;
        case 's': {
            const char* s = va_arg(*args, const char*);
            // Length letters are dropped, since "%ls" would make snprintf read the char string as
            // wchar_t.
            buildSpec(c, 's', false, spec, sizeof spec);
            out.format(spec, s ? s : "(null)");
            break;
        }
        case 'S': {
            // The text is formatted as UTF-8 through %s, so width and precision count bytes, not
            // units. A null or unconvertible string prints as empty, still padded to the width.
            Utf8Copy copy(va_arg(*args, const CciChar*));
            buildSpec(c, 's', false, spec, sizeof spec);
            out.format(spec, copy.text() ? copy.text() : "");
            break;
        }
    }
}

}  // namespace

int UClen(const CciChar* s) {
    if (!s)
        return 0;
    int n = 0;
    while (s[n]) ++n;
    return n;
}

// Returns the position of the terminator in dst, not its start, so a further UCcpy to the result
// appends. dst needs room for UClen(src) + 1 units.
CciChar* UCcpy(CciChar* dst, const CciChar* src) {
    if (!dst || !src)
        return nullptr;
    while ((*dst = *src) != 0) {
        ++dst;
        ++src;
    }
    return dst;
}

// The copy comes from malloc and belongs to the caller, who must free it.
CciChar* UCdup(const CciChar* s) {
    if (!s)
        return nullptr;
    size_t units = static_cast<size_t>(UClen(s)) + 1;
    auto* copy = static_cast<CciChar*>(malloc(units * sizeof(CciChar)));
    if (copy)
        memcpy(copy, s, units * sizeof(CciChar));
    return copy;
}

int UCcmp(const CciChar* a, const CciChar* b) {
    // Null compares as -1 even against null, so a null string never counts as equal.
    if (!a || !b)
        return -1;
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            return 0;
    }
}

int UCncmp(const CciChar* a, const CciChar* b, int n) {
    // A count below 1 yields -1, where strncmp would report equality for 0.
    if (!a || !b || n < 1)
        return -1;
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0)
            return 0;
    }
    return 0;
}

CciChar* UCchr(const CciChar* s, CciChar c) {
    // Searching for the terminator finds nothing, unlike strchr.
    if (!s || c == 0)
        return nullptr;
    for (; *s; ++s)
        if (*s == c)
            return const_cast<CciChar*>(s);
    return nullptr;
}

char* UCToStr(const CciChar* src, char* dst, int dstSize, int* lengthP) {
    int rc = CCI_SUCCESS;
    int length = cciUcsToMbs(&rc, src, dst, dstSize, UC_CODEPAGE);
    if (rc != CCI_SUCCESS)
        return nullptr;
    // The length is stored only on success; on failure the caller's variable keeps its value.
    if (lengthP)
        *lengthP = length;
    return dst;
}

int UCToInt(const CciChar* s) {
    Utf8Copy copy(s);
    const char* p = copy.text();
    if (!p)
        return 0;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        v = v * 10 + (*p - '0');
        // Capping at INT_MAX + 1 keeps v from overflowing on long digit runs and still allows
        // INT_MIN: "-99999999999" gives -2147483648, the same digits without the sign 2147483647.
        if (v > static_cast<long long>(INT_MAX) + 1)
            v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int vUCsnprintf(char* dst, size_t dstSize, const char* format, va_list args) {
    if (!format) {
        if (dst && dstSize > 0)
            dst[0] = 0;
        return -1;
    }
    Output out(dst, dstSize);
    va_list ap;
    // The helpers advance the list through a pointer. A va_list parameter may have decayed from an
    // array type, so its address would not be a va_list*; a local copy avoids that.
    va_copy(ap, args);
    const char* p = format;
    while (*p) {
        const char* percent = strchr(p, '%');
        if (!percent) {
            out.put(p, strlen(p));
            break;
        }
        out.put(p, static_cast<size_t>(percent - p));
        conversion_t c;
        const char* after = parseConversion(percent + 1, &c, &ap);
        if (!after) {  // not a conversion: keep the '%' as text
            out.put("%", 1);
            // Only the '%' is consumed, so the characters after it are scanned again as ordinary
            // text: "%q" comes out as "%q".
            p = percent + 1;
            continue;
        }
        formatOne(out, c, &ap);
        p = after;
    }
    va_end(ap);
    return out.finish();
}

int UCsnprintf(char* dst, size_t dstSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vUCsnprintf(dst, dstSize, format, args);
    va_end(args);
    return n;
}

int UCsprintf(char* dst, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // SIZE_MAX switches truncation off, so the caller must provide a dst large enough for the
    // whole result. The return value is 0 in every case, not the length.
    vUCsnprintf(dst, dst ? SIZE_MAX : 0, format, args);
    va_end(args);
    return 0;
}

CciChar* CciString(const char* text) {
    if (!text)
        return nullptr;
    size_t length = strlen(text);  // UTF-8 never needs fewer bytes than UTF-16 units
    // Keeps length + 1 within the int that cciMbsToUcs takes.
    if (length >= INT_MAX)
        return nullptr;
    auto* s = static_cast<CciChar*>(malloc((length + 1) * sizeof(CciChar)));
    if (!s)
        return nullptr;
    int rc = CCI_SUCCESS;
    cciMbsToUcs(&rc, text, s, static_cast<int>(length + 1), UC_CODEPAGE);
    if (rc != CCI_SUCCESS) {
        free(s);
        return nullptr;
    }
    return s;
}

CciChar* strToUC(const char* text, int size, CciChar* dst, int* lengthP) {
    if (!dst)
        return nullptr;
    // Emptied up front so that the failures below leave an empty string in dst.
    if (size > 0)
        dst[0] = 0;
    CciChar* s = CciString(text);
    if (!s)
        return nullptr;
    int length = UClen(s);
    CciChar* result = nullptr;
    // size counts units including the terminator: 8 units need a size of 9. Text that does not fit
    // is refused as a whole, not cut, and lengthP stays untouched.
    if (length < size) {
        UCcpy(dst, s);
        if (lengthP)
            *lengthP = length;
        result = dst;
    }
    free(s);
    return result;
}

char* upperCase(char* text) {
    if (!text)
        return nullptr;
    for (char* p = text; *p; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    return text;
}
