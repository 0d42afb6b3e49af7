// The broker log: one readable line per event, time-stamped in UTC.
//
//   2026-12-16T06:30:01.123Z DEMO/default INFO FLOWV2_dockel:11 Dockel Plugin Factory loading
//       [DockelPlugInFactory] (bipGetMessageflowNodeFactory() factory.cpp:88)
//
// Every line is written with one write(2) to standard error, so that the lines
// of several threads and of several execution-group processes sharing one log
// file never interleave. The supervisor points standard error at the log file
// (opened with O_APPEND) before it starts the execution groups.
//
// Thread safety: every function may be called from any thread.
#ifndef DOCKEL_BROKER_RUNTIME_LOG_H
#define DOCKEL_BROKER_RUNTIME_LOG_H

#include <string>
#include <string_view>
#include <vector>

#include "broker/engine.h"

namespace broker {

enum class Level { Error, Warning, Info };

// Sets the "<broker>/<group>" prefix of this process's lines.
void setLogOrigin(std::string origin);

// Writes one line: time stamp, origin, level, text. Line breaks inside text
// are kept, the continuation lines indented.
void logLine(Level level, std::string_view text);

// A cciLog record or a broker exception as one line: source:number, trace
// text, every insert in brackets, and where it was raised. `context` (may be
// empty) says where it happened, e.g. "flow Request node create".
void logRecord(Level level, const cni::Record& record, std::string_view context = {});

// Level of a cciLog record's type (CCI_LOG_*).
Level levelOfLogType(int type);

// printf-style helper for the callers' messages.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_LOG_H
