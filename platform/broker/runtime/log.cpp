// The broker log's line format and writer.

#include "broker/runtime/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace broker {

namespace {

// Builds each log line in memory and hands it to standard error in one write, repeating only for
// an interrupted or partial write. logRecord and logLine both end here: logRecord flattens a
// record to text, and logLine adds time, origin and level. The origin prefix is the only shared
// state, and originMutex guards it.
std::mutex originMutex;
std::string originText = "broker";  // guarded by originMutex

std::string timeStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(now.tv_usec / 1000));
    return text;
}

const char* levelName(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warning:
            return "WARNING";
        default:
            return "INFO";
    }
}

// A failed or zero-length write drops the rest of the line, since there is no other place to log
// to.
void writeAll(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere left to report it
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

void setLogOrigin(std::string origin) {
    std::lock_guard<std::mutex> lock(originMutex);
    originText = std::move(origin);
}

void logLine(Level level, std::string_view text) {
    // The origin is copied under the lock, so the lock is not held during formatting or writing.
    std::string origin;
    {
        std::lock_guard<std::mutex> lock(originMutex);
        origin = originText;
    }
    std::string line = timeStamp() + " " + origin + " " + levelName(level) + " ";
    // Text "a\nb" becomes "a", then "    b" on the next line, so a continuation cannot pass for a
    // new entry.
    for (char c : text) {
        line += c;
        if (c == '\n')
            line += "    ";
    }
    line += '\n';
    writeAll(line);
}

Level levelOfLogType(int type) {
    if (type == CCI_LOG_ERROR)
        return Level::Error;
    if (type == CCI_LOG_WARNING)
        return Level::Warning;
    return Level::Info;
}

void logRecord(Level level, const cni::Record& r, std::string_view context) {
    std::string text;
    if (!context.empty())
        text += std::string(context) + ": ";
    text += r.messageSource + ":" + std::to_string(r.messageNumber) + " " + r.traceText;
    for (const std::string& insert : r.inserts) text += " [" + insert + "]";
    if (!r.function.empty() || !r.file.empty()) {
        text += " (" + r.function;
        if (!r.file.empty()) {
            std::string_view file = r.file;
            std::size_t slash = file.rfind('/');
            if (slash != std::string_view::npos)
                file.remove_prefix(slash + 1);
            text += std::string(r.function.empty() ? "" : " ") + std::string(file) + ":" +
                    std::to_string(r.line);
        }
        text += ")";
    }
    logLine(level, text);
}

std::string format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass consumes its argument list, so it gets a copy and ap stays fresh for the
    // second pass. An encoding error or an empty result gives an empty string.
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

}  // namespace broker
