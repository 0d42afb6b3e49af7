// Trace set-up: the trace options string, the output files and the per-thread
// control blocks.

#include "traceinit/traceinit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The variable the plug-in names; a strong definition in the linking module replaces it.
__attribute__((weak)) const char* callersTraceEnvironmentVariable = "DOCKEL_PLUGIN_TRACE";

// ---- process-wide settings (set-up writes them, everyone else reads) ----
std::atomic<unsigned char> traceState{TRACE_STATE_UNINITIALISED};
const char* traceEnvironmentVariable = nullptr;
bool_t traceInitialised = FALSE;
bool_t traceEnabled = FALSE;
uint32_t traceFlags = 0;
bool_t timeStamp = FALSE;
int32_t timeStampAccuracy = 0;
bool_t threadId = FALSE;
bool_t commitTrace = FALSE;
bool_t appendTrace = FALSE;
bool_t ringBuffer = FALSE;
int32_t ringBufferSize = 0;
char traceFileString[TRACE_FILE_SPEC_SIZE] = "";
bool_t filePerThread = FALSE;
FILE* globalTraceFile = nullptr;
int32_t myProcessId = 0;
char blanksBuffer[TRACE_MAX_INDENTATION + 1] = "";
threadMutex_t traceMutex = nullptr;
threadSlotKey_t traceThreadSlot;
threadControlBlock_t* threadControlBlockAnchorP = nullptr;  // guarded by traceMutex

namespace {

threadOnceBlock_t traceOnceBlock = THREAD_ONCE_BLOCK_INIT;
bool traceClosed = false;      // CloseTrace has run; guarded by traceMutex once it exists
bool closeRegistered = false;  // CloseTrace is registered with atexit (set under the once-block)
bool forkHandlersRegistered = false;  // set under the once-block
bool slotKeyCreated = false;          // traceThreadSlot holds a live key (set under the once-block)

struct keyword_t {
    const char* name;
    uint32_t flags;  // 0 for TRACE_NONE, which clears
};

const keyword_t traceKeywords[] = {
    {"TRACE_NONE", TRACE_NONE},
    {"TRACE_ENTRY_EXIT", TRACE_ENTRY_EXIT},
    {"TRACE_ERROR", TRACE_ERROR},
    {"TRACE_INFO", TRACE_INFO},
    {"TRACE_WARNING", TRACE_WARNING},
    {"TRACE_USER_1", TRACE_USER_1},
    {"TRACE_USER_2", TRACE_USER_2},
    {"TRACE_USER_3", TRACE_USER_3},
    {"TRACE_USER_4", TRACE_USER_4},
    {"TRACE_USER_5", TRACE_USER_5},
    {"TRACE_USER_6", TRACE_USER_6},
    {"TRACE_USER_7", TRACE_USER_7},
    {"TRACE_USER_8", TRACE_USER_8},
    {"TRACE_USER_9", TRACE_USER_9},
    {"TRACE_USER_10", TRACE_USER_10},
    {"TRACE_USER_1_TO_4", TRACE_USER_1_TO_4},
    {"TRACE_USER_5_TO_8", TRACE_USER_5_TO_8},
    {"TRACE_USER_9_TO_10", TRACE_USER_9_TO_10},
    {"TRACE_USER_ALL", TRACE_USER_ALL},
    {"TRACE_SYSTEM_ALL", TRACE_SYSTEM_ALL},
    {"TRACE_ALL", TRACE_ALL},
};

bool isStandardStream(FILE* f) {
    return f == stderr || f == stdout;
}

// Splits text into tokens at blanks (only the blank separates); empty tokens are dropped.
std::vector<std::string> splitAt(const std::string& text, const char* separators) {
    std::vector<std::string> tokens;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

bool isAllDigits(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

void reportMissingArgument(const char* option) {
    fprintf(stderr,
            "Invalid trace spec"
            "ification: missing required argument for %s option\n",
            option);
}

// Applies one "-l" list; returns false when it held an unknown keyword.
bool applyClassList(const std::string& list) {
    bool valid = true;
    for (const std::string& word : splitAt(list, "|'\"")) {
        const keyword_t* found = nullptr;
        for (const keyword_t& k : traceKeywords)
            if (word == k.name)
                found = &k;
        if (!found) {
            fprintf(stderr, "Invalid trace setting '%s' found\n", word.c_str());
            valid = false;
        } else if (found->flags == TRACE_NONE) {
            traceFlags = 0;
        } else {
            traceFlags |= found->flags;
        }
    }
    return valid;
}

// The file name for a file option: %P/%p become ".<pid, 5+ digits>", %T/%t ".<thread id>".
std::string expandFileName(const char* spec, int32_t threadIdForName) {
    std::string name;
    for (const char* p = spec; *p; ++p) {
        char piece[32];
        if (p[0] == '%' && (p[1] == 'P' || p[1] == 'p')) {
            snprintf(piece, sizeof piece, ".%5.5d", myProcessId);
            name += piece;
            ++p;
        } else if (p[0] == '%' && (p[1] == 'T' || p[1] == 't')) {
            snprintf(piece, sizeof piece, ".%d", threadIdForName);
            name += piece;
            ++p;
        } else {
            name += *p;
        }
    }
    return name;
}

// Trace lines carry message contents, and a name with %P is easy to guess: the file is never
// opened through a link planted at its name, never written when it is another user's file or a
// FIFO someone else may read, and is created readable by its owner only. A device (/dev/null)
// is accepted: only the administrator can create one. Null when refused or not opened, with a
// line on standard error saying why.
FILE* openPrivateTraceFile(const std::string& name) {
    const int flags =
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (appendTrace ? O_APPEND : 0);
    int fd = open(name.c_str(), flags, 0600);
    const char* why = nullptr;
    struct stat st;
    if (fd < 0)
        why = errno == ELOOP   ? "it is a symbolic link"
              : errno == ENXIO ? "it is not a regular file" /* a FIFO without a reader */
                               : strerror(errno);
    else if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
        why = "it is not a regular file";
    else if (S_ISREG(st.st_mode) && st.st_uid != geteuid())
        why = "it belongs to another user";
    else if (S_ISREG(st.st_mode) && !appendTrace && ftruncate(fd, 0) != 0)
        why = strerror(errno);
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        why = strerror(errno);
    FILE* f = why ? nullptr : fdopen(fd, appendTrace ? "a" : "w");
    if (!f) {
        fprintf(stderr, "Trace file %s not used (%s); tracing to standard error\n", name.c_str(),
                why ? why : strerror(errno));
        if (fd >= 0)
            close(fd);
    }
    return f;
}

FILE* openTraceFile(const std::string& name) {
    if (name == "stderr")
        return stderr;
    if (name == "stdout")
        return stdout;
    FILE* f = openPrivateTraceFile(name);
    return f ? f : stderr;
}

// Caller holds traceMutex (or runs set-up before any thread traces).
void setUpOutputFileLocked(threadControlBlock_t* block) {
    if (!filePerThread) {
        block->traceFile = globalTraceFile;
        return;
    }
    if (block->fileOpened)
        return;
    block->traceFile = openTraceFile(expandFileName(traceFileString, block->ownerThreadId));
    block->fileOpened = TRUE;
}

// Closes every file the facility opened. Caller holds traceMutex.
void closeFilesLocked() REQUIRES(traceMutex) {
    for (threadControlBlock_t* b = threadControlBlockAnchorP; b; b = b->nextP) {
        if (b->fileOpened && b->traceFile && !isStandardStream(b->traceFile))
            fclose(b->traceFile);
        b->traceFile = nullptr;
        b->fileOpened = FALSE;
    }
    if (globalTraceFile && !isStandardStream(globalTraceFile))
        fclose(globalTraceFile);
    globalTraceFile = nullptr;
}

void unlinkBlockLocked(threadControlBlock_t* block) REQUIRES(traceMutex) {
    if (block->prevP)
        block->prevP->nextP = block->nextP;
    else
        threadControlBlockAnchorP = block->nextP;
    if (block->nextP)
        block->nextP->prevP = block->prevP;
    block->nextP = block->prevP = nullptr;
}

void resetSettings() {
    traceEnabled = FALSE;
    traceFlags = 0;
    timeStamp = FALSE;
    timeStampAccuracy = 0;
    threadId = FALSE;
    commitTrace = FALSE;
    appendTrace = FALSE;
    ringBuffer = FALSE;
    ringBufferSize = 0;
    traceFileString[0] = 0;
    filePerThread = FALSE;
    globalTraceFile = nullptr;
}

// Around fork(): the child must not inherit a trace mutex held by another
// thread, nor unwritten lines that it would write a second time at its exit.
void traceBeforeFork() ACQUIRE(traceMutex) {
    threadMutexLock(traceMutex);
    for (threadControlBlock_t* b = threadControlBlockAnchorP; b; b = b->nextP)
        if (b->traceFile)
            fflush(b->traceFile);
    if (globalTraceFile)
        fflush(globalTraceFile);
}

void traceAfterForkInParent() RELEASE(traceMutex) {
    threadMutexUnlock(traceMutex);
}

// The child is a process of its own: its lines carry its own process and thread ids.
void traceAfterForkInChild() RELEASE(traceMutex) {
    myProcessId = static_cast<int32_t>(getpid());
    void* value = nullptr;
    if (slotKeyCreated && threadGetSpecificStorage(traceThreadSlot, &value) == 0 && value)
        static_cast<threadControlBlock_t*>(value)->ownerThreadId = getThreadId();
    threadMutexUnlock(traceMutex);
}

// Marks set-up as failed so that the next traced call runs it again. Runs inside the once-block.
void failProcessInit() {
    traceInitialised = FALSE;
    traceOnceBlock.done = 0;
}

}  // namespace

int32_t getThreadId(void) {
    return threadGetThreadId(threadGetCurrentThreadId());
}

bool_t TraceFileThreadSpecific(const char* fileSpec) {
    if (!fileSpec)
        return FALSE;
    return strstr(fileSpec, "%T") || strstr(fileSpec, "%t") ? TRUE : FALSE;
}

int TraceParseTraceSpec(const char* spec) {
    std::string text = spec ? spec : "";
    if (!text.empty() && text.front() == '"') {
        text.erase(0, 1);
        if (!text.empty() && text.back() == '"')
            text.pop_back();
    }
    std::vector<std::string> tokens = splitAt(text, " ");

    bool valid = true;
    bool haveFile = false;
    bool haveClassList = false;
    traceFlags = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& option = tokens[i];
        const std::string* next = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
        if (option == "-f") {
            if (!next || next->front() == '-') {
                reportMissingArgument("-f");
                valid = false;
                continue;  // the next token is examined as an option
            }
            snprintf(traceFileString, sizeof traceFileString, "%s", next->c_str());
            haveFile = true;
            ++i;
        } else if (option == "-t") {
            timeStamp = TRUE;
            timeStampAccuracy = TRACE_DEFAULT_TIME_STAMP_ACCURACY;
            if (next && next->size() == 1 && isAllDigits(*next)) {
                timeStampAccuracy = (*next)[0] - '0';
                ++i;
            }
        } else if (option == "-i") {
            threadId = TRUE;
        } else if (option == "-c") {
            commitTrace = TRUE;
        } else if (option == "-a") {
            appendTrace = TRUE;
        } else if (option == "-r") {
            ringBuffer = TRUE;
            ringBufferSize = TRACE_DEFAULT_RING_BUFFER_SIZE;
            if (next && isAllDigits(*next)) {
                long long size = next->size() > 9 ? 999999999LL : atoll(next->c_str());
                ringBufferSize = static_cast<int32_t>(size);
                ++i;
            }
        } else if (option == "-l") {
            if (!next) {
                reportMissingArgument("-l");
                valid = false;
                continue;
            }
            haveClassList = true;
            if (!applyClassList(*next))
                valid = false;
            ++i;
        }
        // any other token is ignored
    }
    if (!haveClassList)
        traceFlags = TRACE_ALL;
    if (!valid)
        return 1;  // tracing stays off: open (and truncate) no file for it

    if (haveFile)
        ringBuffer = FALSE;
    if (haveFile && TraceFileThreadSpecific(traceFileString)) {
        filePerThread = TRUE;
        globalTraceFile = stderr;
    } else if (haveFile) {
        globalTraceFile = openTraceFile(expandFileName(traceFileString, 0));
    } else {
        globalTraceFile = stderr;
    }
    return 0;
}

void TraceProcessInit(void) {
    if (threadGetSlotKey(&traceThreadSlot) != 0) {
        fprintf(stderr, "Failed to create thread slot key for trace (errno=%d)\n", errno);
        failProcessInit();
        return;
    }
    slotKeyCreated = true;
    if (!traceMutex && threadCreateMutex(0, &traceMutex) != 0) {
        fprintf(stderr, "Failed to create trace mutex (errno=%d)\n", errno);
        threadDeleteSlotKey(traceThreadSlot);
        slotKeyCreated = false;
        failProcessInit();
        return;
    }
    myProcessId = static_cast<int32_t>(getpid());
    const char* spec = traceEnvironmentVariable ? getenv(traceEnvironmentVariable) : nullptr;
    traceEnabled = spec && TraceParseTraceSpec(spec) == 0 ? TRUE : FALSE;
    memset(blanksBuffer, ' ', TRACE_MAX_INDENTATION);
    blanksBuffer[TRACE_MAX_INDENTATION] = 0;
    traceInitialised = TRUE;
    if (!closeRegistered)
        closeRegistered = atexit(CloseTrace) == 0;
    if (!forkHandlersRegistered)
        forkHandlersRegistered =
            processAtFork(traceBeforeFork, traceAfterForkInParent, traceAfterForkInChild) == 0;
    // Publish last: the macros see "on" only once everything above is in place.
    traceState.store(traceEnabled && traceFlags ? TRACE_STATE_ON : TRACE_STATE_OFF,
                     std::memory_order_release);
}

int TraceInit(void) {
    if (traceState.load(std::memory_order_acquire) != TRACE_STATE_UNINITIALISED)
        return 0;
    threadOnceBlock(&traceOnceBlock, [] {
        traceEnvironmentVariable = callersTraceEnvironmentVariable;
        if (traceState.load(std::memory_order_relaxed) == TRACE_STATE_UNINITIALISED)
            TraceProcessInit();
    });
    if (traceState.load(std::memory_order_acquire) == TRACE_STATE_UNINITIALISED) {
        fputs("Failed to initialise process tracing\n", stderr);
        fflush(stderr);
        return 1;
    }
    return 0;
}

bool_t traceClassOn(uint32_t cls) {
    if (traceState.load(std::memory_order_acquire) == TRACE_STATE_UNINITIALISED)
        TraceInit();
    return traceState.load(std::memory_order_acquire) == TRACE_STATE_ON && (traceFlags & cls)
               ? TRUE
               : FALSE;
}

threadControlBlock_t* TraceThreadInit(void) {
    void* value = nullptr;
    if (threadGetSpecificStorage(traceThreadSlot, &value) != 0) {
        fprintf(stderr, "Failed to retrieve thread slot for trace (errno=%d)\n", errno);
        return nullptr;
    }
    if (value)
        return static_cast<threadControlBlock_t*>(value);

    auto* block = static_cast<threadControlBlock_t*>(calloc(1, sizeof(threadControlBlock_t)));
    if (!block) {
        fprintf(stderr, "Failed to allocate thread slot for trace (errno=%d)\n", errno);
        return nullptr;
    }
    block->ownerThreadId = getThreadId();
    if (threadSetSpecificStorage(traceThreadSlot, block) != 0) {
        fprintf(stderr, "Failed to set thread slot for trace (errno=%d)\n", errno);
        free(block);
        return nullptr;
    }
    ThreadMutexGuard guard(traceMutex);
    block->nextP = threadControlBlockAnchorP;
    if (threadControlBlockAnchorP)
        threadControlBlockAnchorP->prevP = block;
    threadControlBlockAnchorP = block;
    setUpOutputFileLocked(block);
    return block;
}

void setUpOutputFile(threadControlBlock_t* block) {
    if (!block)
        return;
    ThreadMutexGuard guard(traceMutex);
    setUpOutputFileLocked(block);
}

void traceWriteLine(threadControlBlock_t* block, const char* line, size_t length) {
    if (ringBuffer) {
        TraceRingBufferWrite(line);
        return;
    }
    ThreadMutexGuard guard(traceMutex);
    if (traceClosed)
        return;
    FILE* f = block && block->traceFile ? block->traceFile : globalTraceFile;
    if (!f)
        f = stderr;
    fwrite(line, 1, length, f);
    if (commitTrace)
        fflush(f);
}

void TraceRingBufferWrite(const char* /*line*/) {
    fputs("TraceRingBufferWrite dummy function called\n", stderr);
}

void CloseTrace(void) {
    if (!traceInitialised || !traceMutex)
        return;
    traceState.store(TRACE_STATE_OFF, std::memory_order_release);
    void* value = nullptr;
    threadGetSpecificStorage(traceThreadSlot, &value);
    {
        ThreadMutexGuard guard(traceMutex);
        traceClosed = true;
        for (threadControlBlock_t* b = threadControlBlockAnchorP; b; b = b->nextP)
            if (b->traceFile && !isStandardStream(b->traceFile))
                fflush(b->traceFile);
        closeFilesLocked();
        if (value)
            unlinkBlockLocked(static_cast<threadControlBlock_t*>(value));
    }
    if (value) {
        threadSetSpecificStorage(traceThreadSlot, nullptr);
        free(value);
    }
    traceInitialised = FALSE;
}

void traceResetForTests(void) {
    {
        ThreadMutexGuard guard(traceMutex);  // null before the first set-up: nothing to lock
        closeFilesLocked();
        while (threadControlBlockAnchorP) {
            threadControlBlock_t* b = threadControlBlockAnchorP;
            unlinkBlockLocked(b);
            free(b);
        }
        traceClosed = false;
    }
    if (slotKeyCreated)
        threadDeleteSlotKey(traceThreadSlot);
    slotKeyCreated = false;
    resetSettings();
    traceInitialised = FALSE;
    traceEnvironmentVariable = nullptr;
    myProcessId = 0;
    traceOnceBlock.done = 0;
    traceState.store(TRACE_STATE_UNINITIALISED, std::memory_order_release);
}
