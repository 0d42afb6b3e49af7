/*
 * trace: the trace lines of every traced function.
 *
 * A traced function writes an entry line when it starts, intermediate lines
 * while it works and an exit line at every return, carrying the number of
 * that return site (RSN), unique within its source file (scripts/return-sites
 * checks it, run as the return_sites test). Lines are indented by call depth
 * per thread, so a trace file reads as a call tree:
 *
 *   { <time> createNodeContext(Create1)
 *     | <time> Deployed record at 0x0804a1c8
 *   } <time> createNodeContext [RSN:3] (0 TT_SUCCESS)
 *
 * Use the macros; the function name is taken from __func__:
 *
 *   TRACE_ENTRY("fmt %S %d", wideName, n);     entry line (TRACE_ENTRY_VOID() without arguments)
 *   TRACE_MID("Deployed record at %.8x", p);   intermediate line, class TRACE_INFO
 *   TRACE_ERR("Failed to ... (rc=%d)", rc);    intermediate line, class TRACE_ERROR
 *   TRACE_HEX(address, length);                hex dump as intermediate lines (TRACE_INFO)
 *   return TRACE_RETURN_INT(3, rc);            exit line "(value NAME)"; yields rc
 *   return TRACE_RETURN_TYPE(4, "char *", p);  exit line shown by the type text; yields p
 *   TRACE_EXIT(5); return;                     exit line without value
 *   TRACE_SET_INDENTATION(v);                  indentation back to v (before throwing)
 *
 * Entry and exit lines are of class TRACE_ENTRY_EXIT. A format that contains
 * %S is formatted as UCsprintf does (CciChar strings); any other by vsnprintf.
 * A formatted text longer than 4096 characters stops the process in order
 * ("Blown trace buffer with size <n>" on stderr, exit status 1); nothing
 * overflows first.
 *
 * Cost: while tracing is off every macro is one predictable test of the byte
 * traceState; arguments are evaluated and text formatted only when the class
 * of the line is on. The macro arguments must therefore not have side effects
 * the function relies on, except the value of TRACE_RETURN_INT/TYPE, which is
 * always evaluated exactly once.
 *
 * Nested announcements: TRACE_ENTRY announces the function (TraceEntry) before
 * it evaluates its arguments; traced calls made while the arguments are being
 * evaluated leave no lines.
 *
 * Thread safety: all state is the calling thread's control block or read-only
 * settings; each line reaches the output in one write.
 */
#ifndef DOCKEL_TRACE_TRACE_H
#define DOCKEL_TRACE_TRACE_H

#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "retcodes/retcodes.h"
#include "traceinit/traceinit.h"

/* The longest formatted text of one entry or intermediate line. */
#define TRACE_MAX_TEXT 4096

/* Announces the entry of function; the line comes with TraceEntryArgs. */
void TraceEntry(const char* function);
/* Writes the announced entry line with its formatted arguments ("void" for none). */
void TraceEntryArgs(const char* format, ...);
/* Writes an intermediate line. */
void TraceMidArgs(const char* format, ...);
/* Exit line without value. */
void TraceReturnVoid(const char* function, unsigned returnSite);
/* Exit line with an integer and its TT_ name. */
void TraceReturnInteger(const char* function, unsigned returnSite, int value);
/*
 * Exit line with the value at valueP shown by typeText ("int", "char *",
 * "bool_t", "unsigned long", "CciElement *", "void", "struct x", ...). The
 * value is read with the width of the type the text names.
 */
void TraceReturnType(const char* function, unsigned returnSite, const char* typeText,
                     const void* valueP);
/* Sets the calling thread's indentation (clamped to 0..200). */
void TraceSetIndentationValue(int value);
/* Hex dump of length bytes at address, as intermediate lines. */
void TraceHexDump(const void* address, int length);

#define TRACE_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define TRACE_IS_NOT_OFF() \
    TRACE_UNLIKELY(traceState.load(std::memory_order_relaxed) != TRACE_STATE_OFF)

#define TRACE_ENTRY(...)                          \
    do {                                          \
        if (TRACE_IS_NOT_OFF()) {                 \
            if (traceClassOn(TRACE_ENTRY_EXIT)) { \
                TraceEntry(__func__);             \
                TraceEntryArgs(__VA_ARGS__);      \
            }                                     \
        }                                         \
    } while (0)

#define TRACE_ENTRY_VOID() TRACE_ENTRY("void")

#define TRACE_MID(...)                     \
    do {                                   \
        if (TRACE_IS_NOT_OFF()) {          \
            if (traceClassOn(TRACE_INFO))  \
                TraceMidArgs(__VA_ARGS__); \
        }                                  \
    } while (0)

#define TRACE_ERR(...)                     \
    do {                                   \
        if (TRACE_IS_NOT_OFF()) {          \
            if (traceClassOn(TRACE_ERROR)) \
                TraceMidArgs(__VA_ARGS__); \
        }                                  \
    } while (0)

#define TRACE_HEX(address, length)                      \
    do {                                                \
        if (TRACE_IS_NOT_OFF()) {                       \
            if (traceClassOn(TRACE_INFO))               \
                TraceHexDump((address), (int)(length)); \
        }                                               \
    } while (0)

#define TRACE_EXIT(returnSite)                         \
    do {                                               \
        if (TRACE_IS_NOT_OFF()) {                      \
            if (traceClassOn(TRACE_ENTRY_EXIT))        \
                TraceReturnVoid(__func__, returnSite); \
        }                                              \
    } while (0)

#define TRACE_SET_INDENTATION(value)         \
    do {                                     \
        if (TRACE_IS_NOT_OFF())              \
            TraceSetIndentationValue(value); \
    } while (0)

#define TRACE_RETURN_INT(returnSite, value) traceReturnIntValue(__func__, (returnSite), (value))

#define TRACE_RETURN_TYPE(returnSite, typeText, value) \
    traceReturnTypeValue(__func__, (returnSite), (typeText), (value))

/* The value of TRACE_RETURN_INT: writes the exit line when tracing is on, yields value. */
template <class T>
inline T traceReturnIntValue(const char* function, unsigned returnSite, T value) {
    if (TRACE_IS_NOT_OFF()) {
        if (traceClassOn(TRACE_ENTRY_EXIT))
            TraceReturnInteger(function, returnSite, static_cast<int>(value));
    }
    return value;
}

/*
 * The value of TRACE_RETURN_TYPE. The value is copied into a zeroed buffer of
 * the widest shown type first, so a type text wider than the value's own type
 * never reads past it.
 */
template <class T>
inline T traceReturnTypeValue(const char* function, unsigned returnSite, const char* typeText,
                              T value) {
    if (TRACE_IS_NOT_OFF()) {
        if (traceClassOn(TRACE_ENTRY_EXIT)) {
            alignas(16) unsigned char shown[16] = {};
            if constexpr (std::is_trivially_copyable_v<T>)
                memcpy(shown, &value, sizeof(T) < sizeof shown ? sizeof(T) : sizeof shown);
            TraceReturnType(function, returnSite, typeText, shown);
        }
    }
    return value;
}

/* The low 32 bits of an address, for the "%.8x" of trace lines. */
inline unsigned int traceAddress(const void* p) {
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

#endif /* DOCKEL_TRACE_TRACE_H */
