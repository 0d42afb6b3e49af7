/*
 * traceinit: set-up of the trace facility.
 *
 * Whether and where trace lines are written is decided once per process from
 * the environment variable named by callersTraceEnvironmentVariable (the
 * plug-in names "DOCKEL_PLUGIN_TRACE"). Its value is a trace options string, a
 * line of options in the style of a command line:
 *
 *   -f <file>   write to <file>: "stderr", "stdout", or a name in which %P/%p
 *               becomes ".<pid in 5+ digits>" and %T/%t ".<thread id>" (one
 *               file per thread); at most 100 characters are kept. A file
 *               is created with mode 0600 and never opened through a link
 *               at its name, nor when it is a FIFO or another user's file
 *               (the lines then go to standard error, with a line saying why)
 *   -l <list>   trace classes, keywords separated by '|' (TRACE_ALL, TRACE_NONE,
 *               TRACE_ENTRY_EXIT, TRACE_ERROR, TRACE_INFO, ...); all without -l
 *   -t [digit]  time stamps      -i  process and thread id on every line
 *   -c          flush every line -a  append to the trace files
 *   -r [size]   hand lines to the ring-buffer writer (a stand-in that says so)
 *
 * Set-up is lazy: the first traced call finds traceState uninitialised and
 * calls TraceInit, which runs TraceProcessInit once per process. Afterwards
 * tracing is on or off for good; the macros of trace/trace.h test only the
 * byte traceState, so tracing that is off costs one predictable branch.
 *
 * The name of the variable: callersTraceEnvironmentVariable is defined by the
 * module that links the facility. This module carries a weak default pointing
 * at "DOCKEL_PLUGIN_TRACE", so test programs and other plug-ins' tests link
 * without defining it; a normal (strong) definition in the linking module
 * replaces the default.
 *
 * Locking: traceMutex guards the chain of thread control blocks and the trace
 * files (each line is written, and files are closed, under it); it is taken
 * alone, never while another lock of the plug-in is wanted. All other
 * per-thread state lives in the calling thread's own control block; the
 * settings below are written only during set-up and read-only afterwards.
 *
 * fork(): set-up registers fork handlers, so that a child never inherits
 * traceMutex held by another thread nor lines still buffered in the parent
 * (which it would write again), and writes its own process and thread ids.
 */
#ifndef DOCKEL_TRACEINIT_TRACEINIT_H
#define DOCKEL_TRACEINIT_TRACEINIT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "retcodes/retcodes.h"
#include "threads/threads.h"

/* Trace classes (bits of traceFlags). */
#define TRACE_NONE 0x0
#define TRACE_ENTRY_EXIT 0x2
#define TRACE_ERROR 0x4
#define TRACE_INFO 0x8
#define TRACE_WARNING 0x10
#define TRACE_USER_1 0x20
#define TRACE_USER_2 0x40
#define TRACE_USER_3 0x80
#define TRACE_USER_4 0x100
#define TRACE_USER_5 0x200
#define TRACE_USER_6 0x400
#define TRACE_USER_7 0x800
#define TRACE_USER_8 0x1000
#define TRACE_USER_9 0x2000
#define TRACE_USER_10 0x4000
#define TRACE_USER_1_TO_4 0x1E0
#define TRACE_USER_5_TO_8 0x1E00
#define TRACE_USER_9_TO_10 0x6000
#define TRACE_USER_ALL 0x7FE0
#define TRACE_SYSTEM_ALL 0x1E
#define TRACE_ALL 0x7FFE

/* Sizes of the facility's buffers (terminator included). */
#define TRACE_FILE_SPEC_SIZE 101
#define TRACE_FUNCTION_NAME_SIZE 100
#define TRACE_MAX_INDENTATION 200
#define TRACE_DEFAULT_RING_BUFFER_SIZE 1000
#define TRACE_DEFAULT_TIME_STAMP_ACCURACY 4

/* The one byte the trace macros test. */
enum : unsigned char {
    TRACE_STATE_UNINITIALISED = 0, /* set-up has not run (or failed): try again */
    TRACE_STATE_OFF = 1,           /* no valid trace options, or the trace is closed */
    TRACE_STATE_ON = 2             /* lines are written for the classes in traceFlags */
};
extern std::atomic<unsigned char> traceState;

/* One per thread that traced; allocated zeroed, on the chain newest first. */
struct threadControlBlock_t {
    int32_t indentation;
    int32_t ownerThreadId;
    bool_t fileOpened; /* traceFile is this thread's own file */
    FILE* traceFile;
    char functionName[TRACE_FUNCTION_NAME_SIZE]; /* function whose entry line is pending */
    bool_t entryPending;
    int32_t suppressedCount; /* traced calls made while the entry was pending */
    threadControlBlock_t* nextP;
    threadControlBlock_t* prevP;
};

/* Process-wide settings: written by set-up only, read-only afterwards. */
extern const char* callersTraceEnvironmentVariable; /* defined by the linking module */
extern const char* traceEnvironmentVariable;
extern bool_t traceInitialised;
extern bool_t traceEnabled;
extern uint32_t traceFlags;
extern bool_t timeStamp;
extern int32_t timeStampAccuracy; /* kept, not used by the formatting */
extern bool_t threadId;
extern bool_t commitTrace;
extern bool_t appendTrace;
extern bool_t ringBuffer;
extern int32_t ringBufferSize; /* kept, not used */
extern char traceFileString[TRACE_FILE_SPEC_SIZE];
extern bool_t filePerThread;
extern FILE* globalTraceFile;
extern int32_t myProcessId;
extern char blanksBuffer[TRACE_MAX_INDENTATION + 1];
extern threadMutex_t traceMutex;
extern threadSlotKey_t traceThreadSlot;
extern threadControlBlock_t* threadControlBlockAnchorP GUARDED_BY(traceMutex);

/*
 * TraceInit: sets tracing up once per process. Returns 0 when set up (tracing
 * may still be off), else writes "Failed to initialise process tracing" to the
 * standard error stream and returns 1; the next traced call then tries again.
 * After CloseTrace it returns 0 and tracing stays off.
 */
int TraceInit(void);

/* TraceProcessInit: the once-only set-up (run by TraceInit through a once-block). */
void TraceProcessInit(void);

/*
 * TraceThreadInit: the calling thread's control block, created (with its output
 * file) on first use. Null on failure, after a line on the standard error stream.
 */
threadControlBlock_t* TraceThreadInit(void);

/* getThreadId: the calling thread's id as shown in trace lines. */
int32_t getThreadId(void);

/*
 * TraceParseTraceSpec: applies a trace options string to the settings above and
 * chooses the output. Returns 0 when it was valid, 1 otherwise (after a line
 * on the standard error stream naming the fault). Accepts any text of any
 * length; null is treated as empty.
 */
int TraceParseTraceSpec(const char* spec);

/* TraceFileThreadSpecific: TRUE when fileSpec contains %T or %t. */
bool_t TraceFileThreadSpecific(const char* fileSpec);

/* setUpOutputFile: gives a new control block its output file. Takes traceMutex. */
void setUpOutputFile(threadControlBlock_t* block);

/*
 * CloseTrace: run at process exit. Closes every file the facility opened (never
 * the standard streams), releases the calling thread's control block, and
 * switches tracing off for the rest of the process.
 */
void CloseTrace(void);

/* TraceRingBufferWrite: the ring-buffer stand-in; says on stderr that it was called. */
void TraceRingBufferWrite(const char* line);

/*
 * traceClassOn: TRUE when lines of class cls are to be written; runs TraceInit
 * first when the facility is uninitialised. The trace macros call it only
 * after traceState has shown that tracing is not off.
 */
bool_t traceClassOn(uint32_t cls);

/*
 * traceWriteLine: writes one finished line of length bytes where the settings say (the ring
 * buffer, the thread's file or globalTraceFile), in one call, flushing it when
 * commitTrace is set. block may be null.
 */
void traceWriteLine(threadControlBlock_t* block, const char* line, size_t length);

/*
 * traceResetForTests: FOR TESTS ONLY. Puts the facility back into its initial
 * state (closes its files, frees every control block, forgets the settings), so
 * that the next traced call or TraceInit reads the environment again. No other
 * thread may trace while it runs.
 */
void traceResetForTests(void);

#endif /* DOCKEL_TRACEINIT_TRACEINIT_H */
