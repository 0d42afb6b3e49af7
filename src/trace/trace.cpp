// Trace records: entry, intermediate and exit lines, and hex dumps.

#include "trace/trace.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "unicode/unicode.h"

namespace {

// The three optional parts that open every line.
struct linePrefix_t {
    char identity[48];  // "[pid.thread] " or empty
    char stamp[48];     // "seconds.millis" or empty
    int indentation;    // blanks, at most TRACE_MAX_INDENTATION
};

// threadId and timeStamp are on/off settings here, not an id or a time. Process 42 and thread 7
// give "[42.000000007] ". Without a block the thread id is asked for afresh and the indentation is
// 0.
void buildPrefix(const threadControlBlock_t* block, linePrefix_t* prefix) {
    prefix->identity[0] = 0;
    prefix->stamp[0] = 0;
    if (threadId)
        snprintf(prefix->identity, sizeof prefix->identity, "[%d.%9.9d] ", myProcessId,
                 block ? block->ownerThreadId : getThreadId());
    if (timeStamp) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The division truncates and the precision pads with zeros, so 7,999,999 ns after second
        // 12 shows as "12.007".
        snprintf(prefix->stamp, sizeof prefix->stamp, "%ld.%.3u", static_cast<long>(now.tv_sec),
                 static_cast<unsigned>(now.tv_nsec / 1000000));
    }
    int indentation = block ? block->indentation : 0;
    if (indentation < 0)
        indentation = 0;
    // The line formats take this number as both width and precision of blanksBuffer, which holds
    // exactly TRACE_MAX_INDENTATION blanks. The block's own value may be larger, since entry lines
    // raise it without this limit; only the printed copy is cut.
    prefix->indentation = indentation > TRACE_MAX_INDENTATION ? TRACE_MAX_INDENTATION : indentation;
}

// Formats a whole line and writes it in one call; lines longer than the stack
// buffer are formatted into a heap buffer of their exact size.
__attribute__((format(printf, 2, 3))) void writeLine(threadControlBlock_t* block,
                                                     const char* format, ...) {
    char small[8192];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length without the terminating zero, so a result equal to the buffer
    // size has already lost its last character and must take the heap path.
    if (static_cast<size_t>(n) < sizeof small) {
        traceWriteLine(block, small, static_cast<size_t>(n));
        return;
    }
    char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (!big)
        return;
    // The first vsnprintf used up args, so the list has to be started again before the second
    // pass.
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    traceWriteLine(block, big, static_cast<size_t>(n));
    free(big);
}

// True when format has a %S conversion (flags, width and precision allowed).
bool hasWideConversion(const char* format) {
    // strchr leaves p on the next percent sign, and the body moves it past the whole conversion.
    // The test of *p before the inner strchr is needed because strchr also finds the terminating
    // zero, which would carry p beyond the end of the format.
    for (const char* p = format; (p = strchr(p, '%')) != nullptr;) {
        ++p;
        while (*p && strchr("-+ #0123456789.*hlzjt", *p)) ++p;
        if (*p == 'S')
            return true;
        // Stepping over the second percent sign keeps "%%S", a literal percent followed by S, from
        // being taken for a wide conversion.
        if (*p == '%')
            ++p;
    }
    return false;
}

// Formats the caller's text into text (TRACE_MAX_TEXT + 1 bytes). A text that
// does not fit is an orderly stop of the process; nothing is written past text.
void formatText(char* text, const char* format, va_list args) {
    if (!format) {
        text[0] = 0;
        return;
    }
    int n = hasWideConversion(format) ? vUCsnprintf(text, TRACE_MAX_TEXT + 1, format, args)
                                      : vsnprintf(text, TRACE_MAX_TEXT + 1, format, args);
    // The formatter's result is the length the full text needs: 4096 characters still fit beside
    // the terminating zero, 4097 end the process. exit runs the atexit handlers, among them
    // CloseTrace when set-up registered it, so lines already buffered are flushed.
    if (n > TRACE_MAX_TEXT) {
        fprintf(stderr, "Blown trace buffer with size %d\n", n);
        fflush(stderr);
        exit(1);
    }
    // After a formatting error the buffer's contents can't be relied on, so the line is written
    // with an empty text instead.
    if (n < 0)
        text[0] = 0;
}

// The calling thread's block when a line may be written, else null.
threadControlBlock_t* writingBlock() {
    if (traceState.load(std::memory_order_acquire) == TRACE_STATE_UNINITIALISED)
        TraceInit();
    // The state is loaded again because TraceInit may have switched tracing off or failed, leaving
    // it uninitialised. Only the ON state goes on to fetch the thread's block, which may still
    // come back null.
    if (traceState.load(std::memory_order_acquire) != TRACE_STATE_ON)
        return nullptr;
    return TraceThreadInit();
}

// While an announced entry is pending, nested traced calls leave no lines.
bool suppressed(const threadControlBlock_t* block) {
    // Both conditions matter. The announced function's own TraceEntryArgs arrives with
    // entryPending set but the count at 0 and must get through. A traced call made while its
    // arguments are evaluated raises the count to 1, is silent until its exit, and brings it back
    // to 0.
    return block->entryPending && block->suppressedCount > 0;
}

void writeMidText(threadControlBlock_t* block, const char* text) {
    linePrefix_t prefix;
    buildPrefix(block, &prefix);
    writeLine(block, "%s%*.*s| %s %s\n", prefix.identity, prefix.indentation, prefix.indentation,
              blanksBuffer, prefix.stamp, text);
}

// Lowers the indentation for an exit line; false when the exit only ends a suppressed call.
bool beginExit(threadControlBlock_t* block) {
    // Each suppressed entry raised the count by one without touching the indentation, so its exit
    // must undo just that.
    if (suppressed(block)) {
        --block->suppressedCount;
        return false;
    }
    // The floor at 0 covers exits without a matching entry line, for instance after
    // TraceSetIndentationValue has put the indentation back.
    block->indentation = block->indentation >= 2 ? block->indentation - 2 : 0;
    return true;
}

// The block to write a middle or entry line to, with the caller's text
// formatted into text (TRACE_MAX_TEXT + 1 bytes); null, and text untouched,
// when no line may be written or nested calls are suppressed.
threadControlBlock_t* formattedBlock(char* text, const char* format, va_list args) {
    threadControlBlock_t* block = writingBlock();
    if (!block || suppressed(block))
        return nullptr;
    formatText(text, format, args);
    return block;
}

// The block to write an exit line to, its indentation lowered and the line's
// prefix built into p; null when no line may be written or the exit only ends
// a suppressed call.
threadControlBlock_t* exitBlock(linePrefix_t* p) {
    threadControlBlock_t* block = writingBlock();
    if (!block || !beginExit(block))
        return nullptr;
    // The prefix has to be built after beginExit has lowered the indentation. An entry printed at
    // 4 leaves 6 behind, and its exit goes back to 4 so that both braces stand in the same column.
    buildPrefix(block, p);
    return block;
}

enum class shownType {
    none,
    boolean,
    integer,
    unsignedInteger,
    longInteger,
    unsignedLong,
    character,
    charString,
    pointer,
    structure
};

// Splits the text at blanks and keeps the last type word it knows; words such as "const" are
// passed over. "const char *" gives charString, "CciElement *" gives pointer, and "void" stays
// none. The result decides how many bytes TraceReturnType reads from the value.
shownType classifyType(const char* typeText) {
    bool isUnsigned = false, star = false;
    shownType base = shownType::none;
    std::string_view text = typeText ? typeText : "";
    while (!text.empty()) {
        size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        size_t end = text.find(' ');
        std::string_view word = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
        while (!word.empty() && word.back() == '*') {  // "char*" as well as "char *"
            star = true;
            word.remove_suffix(1);
        }
        if (word == "bool_t")
            base = shownType::boolean;
        else if (word == "int")
            base = shownType::integer;
        else if (word == "long")
            base = shownType::longInteger;
        else if (word == "char")
            base = shownType::character;
        else if (word == "struct")
            base = shownType::structure;
        else if (word == "unsigned")
            isUnsigned = true;
    }
    // A star outranks the base word, so "struct x *" is shown as an address and not as a
    // structure.
    if (star)
        return base == shownType::character ? shownType::charString : shownType::pointer;
    // "unsigned" alone counts as unsigned int. "unsigned char" matches neither unsigned case and
    // falls through to character.
    if (isUnsigned && (base == shownType::integer || base == shownType::none))
        return shownType::unsignedInteger;
    if (isUnsigned && base == shownType::longInteger)
        return shownType::unsignedLong;
    return base;
}

// Copies the bytes instead of dereferencing, so valueP needs no particular alignment or type. A
// null valueP yields zero. At least sizeof(T) bytes must be readable; the buffer of
// traceReturnTypeValue has 16.
template <class T>
T readValue(const void* valueP) {
    T v{};
    if (valueP)
        memcpy(&v, valueP, sizeof v);
    return v;
}

// ---- hex dump ----

constexpr int kDumpWidth = 16;
const char kDumpRule[] = "      ----------------------------------- \t------------------";
const char kDumpHeader[] = "       0 1 2 3  4 5 6 7  8 9 a b  c d e f \t      ASCII";

// Writes the line number, the hex columns and the ASCII column into out. Only the snprintf checks
// size; the rest relies on the caller's buffer being big enough. With a four-digit number and 16
// bytes the line takes 61 characters plus the terminating zero, well within the 128 that HexDumper
// passes.
void formatDumpLine(const unsigned char* bytes, int count, int lineNumber, char* out, size_t size) {
    static const char digits[] = "0123456789abcdef";
    // This is the index of the line, not a byte offset: the bytes from offset 16 on are labelled
    // 0001.
    size_t at = static_cast<size_t>(snprintf(out, size, "%.4x  ", lineNumber));
    for (int i = 0; i < kDumpWidth; ++i) {
        // Positions past count are filled with blanks so that the ASCII column of a short last
        // line stays aligned.
        out[at++] = i < count ? digits[bytes[i] >> 4] : ' ';
        out[at++] = i < count ? digits[bytes[i] & 0xF] : ' ';
        if (i % 4 == 3)
            out[at++] = ' ';
    }
    out[at++] = '\t';
    out[at++] = '<';
    for (int i = 0; i < count; ++i) {
        unsigned char c = bytes[i];
        // Bytes outside 32 to 126 become dots, and a comma is shown as an apostrophe, so the ASCII
        // column does not tell those two apart.
        out[at++] = c < 32 || c >= 127 ? '.' : c == ',' ? '\'' : static_cast<char>(c);
    }
    out[at++] = '>';
    out[at] = 0;
}

// Writes the lines of one dump and folds runs of equal ones. It keeps plain pointers to the block
// and the data, so both must outlive it. The caller passes full lines in ascending order, then
// calls flushHeld, then writes the last line itself.
class HexDumper {
  public:
    HexDumper(threadControlBlock_t* block, const unsigned char* data)
        : block_(block), data_(data) {}

    // Inside the class this name hides the free writeLine; output goes through writeMidText, so
    // dump lines look like intermediate lines.
    void writeLine(int lineNumber, int count) {
        char line[128];
        formatDumpLine(data_ + lineNumber * kDumpWidth, count, lineNumber, line, sizeof line);
        writeMidText(block_, line);
    }
    // Full line lineNumber (not the last): written, or held when equal to the one before.
    void fullLine(int lineNumber) {
        if (lineNumber > 0 && memcmp(data_ + lineNumber * kDumpWidth,
                                     data_ + (lineNumber - 1) * kDumpWidth, kDumpWidth) == 0) {
            ++held_;
            lastHeld_ = lineNumber;
            return;
        }
        flushHeld();
        writeLine(lineNumber, kDumpWidth);
    }
    void flushHeld() {
        if (held_ == 2)
            writeLine(lastHeld_ - 1, kDumpWidth);
        if (held_ > 2) {
            char text[64];
            snprintf(text, sizeof text, "%*s%d lines suppressed", 9, "", held_ - 1);
            writeMidText(block_, text);
        }
        if (held_ > 0)
            writeLine(lastHeld_, kDumpWidth);
        // Clearing the count starts a new run; without it the next flush would write these lines
        // again.
        held_ = 0;
    }

  private:
    threadControlBlock_t* block_;
    const unsigned char* data_;
    int held_ = 0;
    int lastHeld_ = 0;
};

}  // namespace

void TraceEntry(const char* function) {
    threadControlBlock_t* block = writingBlock();
    if (!block) {
        // A null block is normal when tracing is off. Only with tracing on does it mean that the
        // thread's block could not be obtained, and only that is reported.
        if (traceState.load(std::memory_order_acquire) == TRACE_STATE_ON)
            fputs("error returned from TraceThreadInit()\n", stderr);
        return;
    }
    // An entry is already waiting for its arguments, so this call is nested in their evaluation.
    // It is only counted, and the stored name of the outer function is kept.
    if (block->entryPending) {
        ++block->suppressedCount;
        return;
    }
    // The name is copied because the line is written later, by TraceEntryArgs; a name longer than
    // the field is cut.
    snprintf(block->functionName, sizeof block->functionName, "%s", function ? function : "");
    block->entryPending = TRUE;
    block->suppressedCount = 0;
}

void TraceEntryArgs(const char* format, ...) {
    char text[TRACE_MAX_TEXT + 1];
    va_list args;
    va_start(args, format);
    threadControlBlock_t* block = formattedBlock(text, format, args);
    va_end(args);
    if (!block)
        return;
    // From here on calls are ordinary children of this function. If the flag stayed set, the next
    // TraceEntry would be counted as suppressed and leave no line.
    block->entryPending = FALSE;
    linePrefix_t prefix;
    buildPrefix(block, &prefix);
    writeLine(block, "%s%*.*s{ %s %s(%s)\n", prefix.identity, prefix.indentation,
              prefix.indentation, blanksBuffer, prefix.stamp, block->functionName, text);
    // Raised only after the line is written, so the function's intermediate lines and callees sit
    // two columns deeper. The value may pass the printable maximum, which lets deep recursion
    // unwind step by step; the test prevents signed overflow.
    if (block->indentation < INT32_MAX - 2)
        block->indentation += 2;
}

void TraceMidArgs(const char* format, ...) {
    char text[TRACE_MAX_TEXT + 1];
    va_list args;
    va_start(args, format);
    threadControlBlock_t* block = formattedBlock(text, format, args);
    va_end(args);
    if (block)
        writeMidText(block, text);
}

void TraceReturnVoid(const char* function, unsigned returnSite) {
    linePrefix_t p;
    threadControlBlock_t* block = exitBlock(&p);
    if (!block)
        return;
    writeLine(block, "%s%*.*s} %s %s [RSN:%u]\n", p.identity, p.indentation, p.indentation,
              blanksBuffer, p.stamp, function, returnSite);
}

// The cast to unsigned comes before the widening one: -1 is shown as 4294967295, whereas widening
// it directly would extend the sign to 64 bits.
void TraceReturnInteger(const char* function, unsigned returnSite, int value) {
    linePrefix_t p;
    threadControlBlock_t* block = exitBlock(&p);
    if (!block)
        return;
    // The value is shown as the 32-bit unsigned number it is, beside its name.
    writeLine(block, "%s%*.*s} %s %s [RSN:%u] (%lu %s)\n", p.identity, p.indentation, p.indentation,
              blanksBuffer, p.stamp, function, returnSite,
              static_cast<unsigned long>(static_cast<unsigned>(value)), RetCodeToString(value));
}

// valueP points at the value, not at what the value refers to: for a "char *" it is the address of
// the pointer. The exit is accounted for before the type is looked at, so an unknown type text
// still lowers the indentation.
void TraceReturnType(const char* function, unsigned returnSite, const char* typeText,
                     const void* valueP) {
    linePrefix_t p;
    threadControlBlock_t* block = exitBlock(&p);
    if (!block)
        return;
    const char* in = p.identity;
    int n = p.indentation;
    const char* b = blanksBuffer;
    const char* ts = p.stamp;
    const char* fn = function;
    unsigned rs = returnSite;
    switch (classifyType(typeText)) {
        case shownType::boolean:
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] (%s)\n", in, n, n, b, ts, fn, rs,
                      readValue<int>(valueP) ? "TRUE" : "FALSE");
            break;
        case shownType::integer:
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] (%d)\n", in, n, n, b, ts, fn, rs,
                      readValue<int>(valueP));
            break;
        case shownType::unsignedInteger:
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] (%ud)\n", in, n, n, b, ts, fn, rs,
                      readValue<unsigned>(valueP));
            break;
        case shownType::longInteger:
            writeLine(block, "%s%*.*s} %s %s [RSN:%u], (%ld)\n", in, n, n, b, ts, fn, rs,
                      readValue<long>(valueP));
            break;
        case shownType::unsignedLong:
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] (%lu)\n", in, n, n, b, ts, fn, rs,
                      readValue<unsigned long>(valueP));
            break;
        case shownType::character: {
            unsigned char c = readValue<unsigned char>(valueP);
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] ('%c' 0x%.2x)\n", in, n, n, b, ts, fn, rs, c,
                      static_cast<unsigned>(c));
            break;
        }
        case shownType::charString: {
            // The precision stops the output after 50 characters, so a longer string is cut and
            // not read beyond that point. A null string is shown as "(null)".
            const char* s = readValue<const char*>(valueP);
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] ('%.*s')\n", in, n, n, b, ts, fn, rs, 50,
                      s ? s : "(null)");
            break;
        }
        case shownType::pointer:
            // All of the address: pointers are 64 bits wide here.
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] (0x%.8lx)\n", in, n, n, b, ts, fn, rs,
                      static_cast<unsigned long>(
                          reinterpret_cast<uintptr_t>(readValue<const void*>(valueP))));
            break;
        // Structures, "void" and unknown type words have no printable form, so the parentheses
        // stay empty and valueP is not read.
        case shownType::structure:
        case shownType::none:
            writeLine(block, "%s%*.*s} %s %s [RSN:%u] ()\n", in, n, n, b, ts, fn, rs);
            break;
    }
}

// Meant for leaving a function without its exit lines, as when throwing: the saved value replaces
// whatever the skipped exits would have taken off. Unlike the growth in TraceEntryArgs, the stored
// value itself is limited here.
void TraceSetIndentationValue(int value) {
    threadControlBlock_t* block = writingBlock();
    if (!block)
        return;
    block->indentation = value < 0                       ? 0
                         : value > TRACE_MAX_INDENTATION ? TRACE_MAX_INDENTATION
                                                         : value;
}

void TraceHexDump(const void* address, int length) {
    threadControlBlock_t* block = writingBlock();
    if (!block || suppressed(block))
        return;
    // A null address or negative length leaves an empty dump: the header between its rules and the
    // closing rule, with no data read.
    if (!address || length < 0)
        length = 0;
    writeMidText(block, kDumpRule);
    writeMidText(block, kDumpHeader);
    writeMidText(block, kDumpRule);
    // Rounds up, so 20 bytes make (20 + 15) / 16 = 2 lines, the last with 20 - 16 = 4 bytes.
    int lines = (length + kDumpWidth - 1) / kDumpWidth;
    HexDumper dumper(block, static_cast<const unsigned char*>(address));
    // The last line is left out because it may be short, and fullLine compares 16 bytes, which
    // could read past the end of the data.
    for (int line = 0; line + 1 < lines; ++line) dumper.fullLine(line);
    // Held lines must come out before the last line to keep the order. The last line is written
    // even when it equals the one before, so the end of the data is visible.
    dumper.flushHeld();
    if (lines > 0)
        dumper.writeLine(lines - 1, length - (lines - 1) * kDumpWidth);
    writeMidText(block, kDumpRule);
}
