// Broker exceptions (raise, rethrow, the pending exception per thread and its
// 576-byte data record) and log records with their sinks.

#include <cxxabi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "broker/internal.h"

using namespace cni::detail;

// A failure travels as one shared, read-only ExceptionData inside a BrokerException. Throwing does
// not store it: callNode, at the boundary around node code, catches it and makes it the thread's
// pending exception. It stays there, through later successful calls too, until another replaces it
// or clearPending runs. cciRethrowLastException and cciGetLastExceptionData read that slot without
// emptying it. Logging fills the same structure but leaves the slot alone: cciLog converts it to a
// Record, and writeLog gives it to the newest sink, or to standard error when there is none.
static_assert(sizeof(CCI_EXCEPTION_ST) == 576, "the exception record is 576 bytes");
static_assert(sizeof(CCI_TIME) == 12 && sizeof(CCI_DATE) == 12 && sizeof(CCI_TIMESTAMP) == 24 &&
                  sizeof(CCI_INTERVAL) == 24,
              "time records are copied as they are by the serialised element format");
static_assert(offsetof(CNI_VFT, createNodeContext) == 16 && sizeof(CNI_VFT) == 72,
              "the function table holds pointers after its three header words");

namespace cni::detail {

namespace {

constexpr int kMaxInserts = 32;

// Empty means that nothing is pending. The data is const because the slot and any BrokerException
// in flight share the same object.
thread_local std::shared_ptr<const ExceptionData> tlsPending;

std::mutex sinkMutex;
std::vector<std::pair<int, LogSink>> sinks;  // guarded by sinkMutex; top is last
int nextSinkId = 1;                          // guarded by sinkMutex

const char* orEmpty(const char* s) {
    return s ? s : "";
}

// The caller must end the inserts with a null pointer, since the list carries no count. Without
// one, reading stops only after kMaxInserts arguments, past those actually passed.
std::vector<std::string> collectInserts(va_list ap) {
    std::vector<std::string> inserts;
    for (int i = 0; i < kMaxInserts; ++i) {
        const char* s = va_arg(ap, const char*);
        if (!s)
            break;
        inserts.emplace_back(s);
    }
    return inserts;
}

ExceptionData makeData(int type, const char* file, int line, const char* function,
                       const CciChar* source, int number, const char* text) {
    ExceptionData d;
    d.type = type;
    d.file = orEmpty(file);
    d.line = line;
    d.function = orEmpty(function);
    d.messageSource = wide(source);
    d.messageNumber = number;
    d.traceText = orEmpty(text);
    return d;
}

// Copies at most size - 1 bytes of text, not splitting a UTF-8 sequence, and
// terminates; returns the bytes copied.
std::size_t copyCut(char* dst, std::size_t size, const std::string& text) {
    // Size must be at least 1, because size - 1 would wrap round for 0.
    std::size_t n = std::min(text.size(), size - 1);
    // text[n] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character and moves back. With size 4 and the bytes 61 62 C3 A9, n starts at 3, A9 moves it
    // to 2, C3 stops it, and "ab" is copied.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(dst, text.data(), n);
    dst[n] = 0;
    return n;
}

void fillRecord(const ExceptionData& d, CCI_EXCEPTION_ST* r) {
    // The zeros also terminate messageSource and each insert below, where only the characters are
    // copied.
    std::memset(r, 0, sizeof *r);
    r->versionId = CCI_EXCEPTION_ST_VERSION;
    r->type = d.type;
    r->messageNumber = d.messageNumber;
    r->lineNumber = d.line;
    // Counts all the inserts, even those that do not fit below, so a reader must check
    // insertsTruncated before walking that many strings.
    r->insertCount = static_cast<int>(d.inserts.size());
    copyCut(r->fileName, sizeof r->fileName, d.file);
    copyCut(r->functionName, sizeof r->functionName, d.function);
    std::size_t n = std::min(d.messageSource.size(), std::size(r->messageSource) - 1);
    for (std::size_t i = 0; i < n; ++i) r->messageSource[i] = d.messageSource[i];
    copyCut(r->traceText, sizeof r->traceText, d.traceText);
    // Whole inserts only, each with its terminator, leaving room for the final zero.
    std::size_t used = 0;
    for (const std::string& s : d.inserts) {
        // The 2 is this insert's terminator plus the final zero: "abc" at offset 0 needs 5 bytes
        // and moves used to 4.
        if (used + s.size() + 2 > sizeof r->inserts) {
            r->insertsTruncated = 1;
            break;
        }
        std::memcpy(r->inserts + used, s.data(), s.size());
        used += s.size() + 1;
    }
}

void defaultSink(const Record& r) {
    static const char* const kinds[] = {"ERROR", "WARNING", "INFO"};
    const char* kind = (r.type >= 0 && r.type <= 2) ? kinds[r.type] : "LOG";
    std::string line = std::string("broker log ") + kind + " " + r.messageSource + ":" +
                       std::to_string(r.messageNumber) + " " + r.traceText;
    for (const auto& i : r.inserts) line += " [" + i + "]";
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void raise(int type, int messageNumber, std::string traceText, std::vector<std::string> inserts,
           const char* function) {
    auto d = std::make_shared<ExceptionData>();
    d->type = type;
    d->file = "broker";
    d->function = function;
    d->messageSource = std::u16string(kBrokerMessageSource);
    d->messageNumber = messageNumber;
    d->traceText = std::move(traceText);
    d->inserts = std::move(inserts);
    throw BrokerException(std::move(d));
}

void setPending(std::shared_ptr<const ExceptionData> data) {
    tlsPending = std::move(data);
}
std::shared_ptr<const ExceptionData> pending() {
    return tlsPending;
}
void clearPending() {
    tlsPending.reset();
}

Record toRecord(const ExceptionData& d) {
    Record r;
    r.type = d.type;
    r.file = d.file;
    r.line = d.line;
    r.function = d.function;
    r.messageSource = toUtf8(d.messageSource);
    r.messageNumber = d.messageNumber;
    r.traceText = d.traceText;
    r.inserts = d.inserts;
    return r;
}

int callNode(const std::function<void()>& fn) {
    std::string unexpected;
    try {
        fn();
        return CCI_SUCCESS;
    } catch (const BrokerException& e) {
        setPending(e.data());
        // Needs its own handler because BrokerException is not a std::exception; the catch-all
        // would replace its data with the generic text.
        return CCI_EXCEPTION;
    } catch (abi::__forced_unwind&) {
        // Must come before the catch-all: thread cancellation unwinds through here, and the C++
        // runtime aborts the process if a handler swallows it.
        throw;
    } catch (const std::exception& e) {
        // Copied because the exception object may be gone once the handler ends, and the record is
        // built after that.
        unexpected = e.what();
    } catch (...) {
        unexpected = "an exception of unknown type";
    }
    auto d = std::make_shared<ExceptionData>();
    d->type = CCI_FATAL_EXCEPTION;
    d->file = "broker";
    d->function = "callNode";
    d->messageSource = std::u16string(kBrokerMessageSource);
    d->messageNumber = kMsgUnexpectedException;
    d->traceText = "A node raised an unexpected C++ exception: " + unexpected;
    d->inserts = {unexpected};
    setPending(std::move(d));
    return CCI_EXCEPTION;
}

int pushLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sinks.emplace_back(nextSinkId, std::move(sink));
    return nextSinkId++;
}

void popLogSink(int id) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    // Removes by id rather than from the top, so sinks may go in any order; an unknown id changes
    // nothing.
    for (auto it = sinks.begin(); it != sinks.end(); ++it)
        if (it->first == id) {
            sinks.erase(it);
            return;
        }
}

void writeLog(const Record& record) {
    // The sink is copied under the lock and called after its release, so it may itself log or
    // install and remove sinks without deadlock. In return, a call already under way can still
    // reach a sink after popLogSink has returned.
    LogSink sink;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        if (!sinks.empty())
            sink = sinks.back().second;
    }
    if (sink)
        sink(record);
    else
        defaultSink(record);
}

}  // namespace cni::detail

extern "C" {

void cciThrowException(int* rc, int type, const char* file, int line, const char* function,
                       const CciChar* source, int number, const char* text, ...) {
    // Set before the throw, as this function never returns normally.
    if (rc)
        *rc = CCI_EXCEPTION;
    auto d =
        std::make_shared<ExceptionData>(makeData(type, file, line, function, source, number, text));
    va_list ap;
    va_start(ap, text);
    try {
        // Copying the inserts can run out of memory, and va_end must be reached on that path as
        // well.
        d->inserts = collectInserts(ap);
    } catch (...) {
        va_end(ap);
        throw;
    }
    va_end(ap);
    throw BrokerException(std::move(d));
}

void cciRethrowLastException(int* rc) {
    // A second reference keeps the data alive even if the pending slot is replaced while the
    // exception is in flight.
    std::shared_ptr<const ExceptionData> d = tlsPending;
    if (!d) {
        if (rc)
            *rc = CCI_NO_EXCEPTION;
        return;
    }
    if (rc)
        *rc = CCI_EXCEPTION;
    throw BrokerException(std::move(d));
}

void cciGetLastExceptionData(int* rc, CCI_EXCEPTION_ST* data) {
    if (rc)
        *rc = CCI_SUCCESS;
    if (!data) {
        if (rc)
            *rc = CCI_INV_DATA_POINTER;
        return;
    }
    std::shared_ptr<const ExceptionData> d = tlsPending;
    if (!d) {
        if (rc)
            *rc = CCI_NO_EXCEPTION;
        return;
    }
    fillRecord(*d, data);
}

void cciLog(int* rc, int logType, const char* file, int line, const char* function,
            const CciChar* source, int number, const char* text, ...) {
    if (rc)
        *rc = CCI_SUCCESS;
    va_list ap;
    va_start(ap, text);
    try {
        ExceptionData d = makeData(logType, file, line, function, source, number, text);
        d.inserts = collectInserts(ap);
        writeLog(toRecord(d));
    } catch (abi::__forced_unwind&) {
        // Cancellation is the one thing let through to the caller; a sink that writes output can
        // be a cancellation point.
        va_end(ap);
        throw;
    } catch (...) {
        if (rc)
            *rc = CCI_FAILURE;  // a log record never raises into the caller
    }
    va_end(ap);
}

}  // extern "C"
