/*
 * unicode: the plug-in's wide strings.
 *
 * Every name and value that crosses the broker interface is a CciChar string:
 * 16-bit code units ended by a zero unit. Lengths count units without the
 * terminator; comparison is by unsigned unit value, without case folding or
 * locale. Conversion to and from 8-bit text goes only through the broker's
 * converters (cciUcsToMbs / cciMbsToUcs) with code page 1208 (UTF-8).
 *
 * Every function accepts null pointers and treats them as stated. Strings
 * returned by UCdup and CciString are allocated with malloc; the caller frees
 * them with free(). No function here keeps state; all may run on any thread.
 */
#ifndef DOCKEL_UNICODE_UNICODE_H
#define DOCKEL_UNICODE_UNICODE_H

#include <stdarg.h>
#include <stddef.h>

#include "broker/cni.h"

/* The code page of every conversion: UTF-8. */
#define UC_CODEPAGE 1208

/* UClen: units before the terminator; 0 for null. */
int UClen(const CciChar* s);

/*
 * UCcpy: copies src with its terminator into dst (which the caller sized) and
 * returns the position of the terminator written in dst. Null when either is
 * null, and nothing is written.
 */
CciChar* UCcpy(CciChar* dst, const CciChar* src);

/* UCdup: a malloc'ed copy of s; null for null s or when memory runs out. */
CciChar* UCdup(const CciChar* s);

/*
 * UCcmp: -1, 0 or 1 as a sorts before, equal to or after b; a proper prefix
 * sorts before the longer string. -1 when either is null.
 */
int UCcmp(const CciChar* a, const CciChar* b);

/* UCncmp: UCcmp over at most n units (0 when they agree); -1 for null or n < 1. */
int UCncmp(const CciChar* a, const CciChar* b, int n);

/* UCchr: the first unit of s equal to c, or null (also for null/empty s and c == 0). */
CciChar* UCchr(const CciChar* s, CciChar c);

/*
 * UCToStr: converts src to UTF-8 in dst, which holds dstSize bytes including
 * the terminator, and stores the converted length (bytes, without the
 * terminator) in *lengthP when lengthP is not null. Returns dst, or null when
 * the converter fails (null src or dst, malformed text, or dst too small; dst
 * then holds an empty string when dstSize > 0).
 */
char* UCToStr(const CciChar* src, char* dst, int dstSize, int* lengthP);

/*
 * UCToInt: reads s as a decimal integer: optional leading white space and
 * sign, then digits up to the first other character. 0 when there are no
 * digits, for null s, or when s cannot be converted; values beyond int are
 * clamped to INT_MIN / INT_MAX.
 */
int UCToInt(const CciChar* s);

/*
 * UCsprintf: formats into dst, which the caller sizes for its longest text.
 * Conversions: %S (a CciChar string, converted to UTF-8 and then printed as
 * %s would print it), %s, %d, %x, %c, with flags, width and precision as in
 * printf; also %i %u %o %X %p and %%, and the length modifiers h, l, ll, z.
 * Other characters are copied. Returns 0. Prefer UCsnprintf for any text that
 * contains outside input.
 */
int UCsprintf(char* dst, const char* format, ...);

/*
 * UCsnprintf: UCsprintf bounded by dstSize bytes (terminator included): it
 * never writes past dst + dstSize and always terminates when dstSize > 0.
 * Returns the length the whole text has (which is >= dstSize when it was cut),
 * like snprintf; -1 for a null format.
 */
int UCsnprintf(char* dst, size_t dstSize, const char* format, ...);
int vUCsnprintf(char* dst, size_t dstSize, const char* format, va_list args);

/*
 * CciString: a malloc'ed CciChar copy of the UTF-8 text, converted with code
 * page 1208. Null for null text, malformed UTF-8 or when memory runs out.
 */
CciChar* CciString(const char* text);

/*
 * strToUC: converts text into dst, which holds size units including the
 * terminator, and stores the converted length in units in *lengthP when given.
 * Returns dst; null (dst holding an empty string when size > 0) when the text
 * cannot be converted or does not fit.
 */
CciChar* strToUC(const char* text, int size, CciChar* dst, int* lengthP);

/* upperCase: turns a..z into A..Z in place and returns text (null for null). */
char* upperCase(char* text);

#endif /* DOCKEL_UNICODE_UNICODE_H */
