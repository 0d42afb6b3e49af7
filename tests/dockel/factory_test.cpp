// Loading the plug-in: the entry point's log, and its failures when a lock, a
// condition, the factory or a class cannot be created.
//
// The plug-in is loaded once per process, so every case runs in a child
// process of its own (this process never loads it). Failures are injected by
// this program's own definitions of pthread_mutex_init, pthread_cond_init,
// cniCreateNodeFactory and cniDefineNodeClass, which the dynamic linker
// binds the loaded plug-in to (the program exports them) and which pass every
// call they do not fail on to the real function.

#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/engine.h"

namespace {

// Checks what one load of the plug-in reports by letting a forked child do the load and hand its
// findings back in shared memory. A test gives loadInChild a callback that sets the switches
// below, and the interposed functions read them during the load. Fork gives the child its own copy
// of these globals, so nothing armed for one case reaches the parent or the next case. The
// assertions about the plug-in run in the parent, on the returned ChildResult. A calibration run
// measures how many locks come first, which lets a failure be aimed at one resource.
const std::string kLibrary = DOCKEL_LIBRARY_PATH;

// What the interposers do; set in the child before the load.
std::atomic<bool> counting{false};
std::atomic<int> mutexInits{0};
std::atomic<int> condInits{0};
// Stays -1 until a condition is initialised while counting is on.
std::atomic<int> mutexInitsBeforeFirstCond{-1};
std::atomic<int> failMutexInit{0};  // 1-based call number to fail, 0: none
std::atomic<int> failCondInit{0};
std::atomic<bool> failFactory{false};
const char* failClass = nullptr;  // class name whose definition fails

// Equal only if both strings end together, so a prefix does not match. The cast to unsigned char
// keeps bytes above 127 from turning negative before the comparison.
bool sameName(const CciChar* wide, const char* text) {
    for (; *wide != 0 && *text != 0; ++wide, ++text)
        if (*wide != static_cast<unsigned char>(*text))
            return false;
    return *wide == 0 && *text == 0;
}

template <class Fn>
Fn realFunction(const char* name) {
    // RTLD_NEXT searches the objects after this program, so the wrapper finds the real function
    // and not itself.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
    using Fn = int (*)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static Fn real = realFunction<Fn>("pthread_mutex_init");
    // The counter moves only while counting is on, and a failed call is counted too. It is
    // incremented before the comparison, so the first call is number 1 and a failMutexInit of 0
    // never matches; with 3, the third call returns EAGAIN without reaching the real function.
    if (counting && ++mutexInits == failMutexInit)
        return EAGAIN;
    return real(mutex, attr);
}

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attr) {
    using Fn = int (*)(pthread_cond_t*, const pthread_condattr_t*);
    static Fn real = realFunction<Fn>("pthread_cond_init");
    if (counting) {
        // The exchange succeeds only while the value is still -1, so the first condition fixes the
        // number of mutexes made before it and later ones leave it alone.
        int expected = -1;
        mutexInitsBeforeFirstCond.compare_exchange_strong(expected, mutexInits.load());
        if (++condInits == failCondInit)
            return EAGAIN;
    }
    return real(cond, attr);
}

extern "C" CciFactory* cniCreateNodeFactory(int* returnCode, const CciChar* factoryName) {
    using Fn = CciFactory* (*)(int*, const CciChar*);
    static Fn real = realFunction<Fn>("cniCreateNodeFactory");
    // Fails the way a caller of the CNI function sees it: a null factory, with the reason stored
    // if the caller passed a return code.
    if (failFactory) {
        if (returnCode != nullptr)
            *returnCode = CCI_FAILURE;
        return nullptr;
    }
    return real(returnCode, factoryName);
}

extern "C" void cniDefineNodeClass(int* returnCode, CciFactory* factoryObject,
                                   const CciChar* className, const CNI_VFT* functionTable) {
    using Fn = void (*)(int*, CciFactory*, const CciChar*, const CNI_VFT*);
    static Fn real = realFunction<Fn>("cniDefineNodeClass");
    // Other class names go on to the real function, so the classes defined before the failing one
    // do exist in the engine.
    if (failClass != nullptr && sameName(className, failClass)) {
        if (returnCode != nullptr)
            *returnCode = CCI_INV_VFT;
        return;
    }
    real(returnCode, factoryObject, className, functionTable);
}

namespace {

// A broker record copied into memory the parent can read.
struct SharedRecord {
    int type;
    int number;
    // The characters are stored in place, because a std::string could point into heap memory that
    // exists only in the child.
    char function[64];
    char source[32];
    char text[512];
    // The full number of inserts, which may exceed the four that are stored; readers must limit
    // their index to 4.
    int insertCount;
    char inserts[4][128];
};

// Filled by the child and read by the parent after the child has ended. It starts zeroed, so a
// field the child never reached reads as 0.
struct ChildResult {
    int finished;
    int loadFailed;
    char loadError[512];
    int exceptionCount;
    SharedRecord exception;
    int logCount;
    SharedRecord log;
    long stderrBytes;
    int mutexInits;
    int condInits;
    int mutexInitsBeforeFirstCond;
    // A bit mask in the order of the names: 1, 2 and 4, hence 7 when all three nodes could be
    // created.
    int nodesCreated;  // of "DockelCreateNode", "DockelApplyNode", "DockelDeleteNode"
    int pid;
};

// snprintf cuts a text that is too long and still terminates it, so a 64-byte field keeps at most
// 63 characters.
void copyText(char* dst, size_t size, const std::string& src) {
    snprintf(dst, size, "%s", src.c_str());
}

void share(const cni::Record& record, SharedRecord& out) {
    out.type = record.type;
    out.number = record.messageNumber;
    copyText(out.function, sizeof out.function, record.function);
    copyText(out.source, sizeof out.source, record.messageSource);
    copyText(out.text, sizeof out.text, record.traceText);
    out.insertCount = static_cast<int>(record.inserts.size());
    for (size_t i = 0; i < record.inserts.size() && i < 4; ++i)
        copyText(out.inserts[i], sizeof out.inserts[i], record.inserts[i]);
}

std::vector<std::string> inserts(const SharedRecord& record) {
    std::vector<std::string> out;
    for (int i = 0; i < record.insertCount && i < 4; ++i) out.emplace_back(record.inserts[i]);
    return out;
}

// Runs one load in a child process: arm() sets up the failure, then the plug-in is loaded
// with standard error sent to a scratch file. Returns what the child saw.
ChildResult loadInChild(const std::function<void()>& arm) {
    // MAP_SHARED makes the child's writes visible here after the fork; a private mapping would
    // give the child its own copy of the page on its first write.
    void* memory = mmap(nullptr, sizeof(ChildResult), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(memory, MAP_FAILED);
    auto* result = new (memory) ChildResult{};
    // Empties the stdio buffers before the fork, so the child does not inherit pending output that
    // it could write a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // never outlive a stuck load
        // Drops a trace setting inherited from the caller's environment. It must come before
        // arm(), which may set the variable for the trace test.
        unsetenv("DOCKEL_PLUGIN_TRACE");
        FILE* scratch = tmpfile();
        if (scratch == nullptr || dup2(fileno(scratch), STDERR_FILENO) < 0)
            _exit(3);
        {
            // The inner block destroys the engine before standard error is measured, so anything
            // written during its teardown counts as well.
            cni::FlowEngine engine;
            // Arming and counting start after the engine is built, so locks made by its
            // constructor are neither counted nor failed.
            arm();
            counting = true;
            try {
                engine.loadPlugin(kLibrary);
            } catch (const cni::FlowEngineError& e) {
                // A failed load is an expected outcome here: it is noted, and the child goes on to
                // collect the broker's records.
                result->loadFailed = 1;
                copyText(result->loadError, sizeof result->loadError, e.what());
            }
            counting = false;
            // Taken before the createNode attempts below, whose own exceptions or logs would
            // otherwise mix with those of the load.
            std::vector<cni::Record> exceptions = engine.exceptions();
            std::vector<cni::Record> logs = engine.logs();
            result->exceptionCount = static_cast<int>(exceptions.size());
            if (!exceptions.empty())
                share(exceptions[0], result->exception);
            result->logCount = static_cast<int>(logs.size());
            if (!logs.empty())
                share(logs[0], result->log);
            failClass = nullptr;
            int n = 0;
            for (const char* className :
                 {"DockelCreateNode", "DockelApplyNode", "DockelDeleteNode"}) {
                try {
                    // The name argument is evaluated before the call, so n advances even when
                    // createNode throws and the bits stay aligned. For DockelApplyNode n goes from
                    // 1 to 2, and 1 << 1 sets the value 2.
                    engine.createNode("flow", className, "node" + std::to_string(n++));
                    result->nodesCreated |= 1 << (n - 1);
                } catch (const cni::FlowEngineError&) {
                }
            }
            fflush(stderr);
        }
        struct stat status {};
        // Standard error is the scratch file by now, so the file size is the number of bytes
        // written to it.
        fstat(STDERR_FILENO, &status);
        result->stderrBytes = static_cast<long>(status.st_size);
        result->mutexInits = mutexInits;
        result->condInits = condInits;
        result->mutexInitsBeforeFirstCond = mutexInitsBeforeFirstCond;
        result->pid = static_cast<int>(getpid());
        // Set after the other fields, so a 1 tells the parent that the whole result was filled in.
        result->finished = 1;
        // _exit skips the exit handlers and static destructors inherited from the parent's test
        // program.
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, such as the one from alarm(), fails the first half; one that
    // could not redirect standard error exits with 3 and fails the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The copy has to be made before the mapping goes away.
    ChildResult copy = *result;
    munmap(memory, sizeof(ChildResult));
    EXPECT_EQ(copy.finished, 1);
    return copy;
}

TEST(DockelFactory, GoodLoadLogsMessage11AndNothingElse) {
    ChildResult r = loadInChild([] {});
    EXPECT_EQ(r.loadFailed, 0) << r.loadError;
    EXPECT_EQ(r.exceptionCount, 0);
    ASSERT_EQ(r.logCount, 1);
    EXPECT_EQ(r.log.type, CCI_LOG_INFORMATION);
    EXPECT_EQ(r.log.number, 11);
    EXPECT_STREQ(r.log.source, "FLOWV2_dockel");
    EXPECT_STREQ(r.log.function, "bipGetMessageflowNodeFactory()");
    EXPECT_STREQ(r.log.text, "Dockel Plugin Factory loading");
    EXPECT_EQ(inserts(r.log), std::vector<std::string>{"DockelPlugInFactory"});
    EXPECT_EQ(r.stderrBytes, 0) << "tracing is off: nothing may be written";
    EXPECT_EQ(r.nodesCreated, 7) << "all three classes are defined";
    // The conditions are counted exactly, the mutexes only as a minimum, since other code may
    // initialise mutexes during the load.
    EXPECT_EQ(r.condInits, 4);
    EXPECT_GE(r.mutexInitsBeforeFirstCond, 5);
}

TEST(DockelFactory, TraceShowsTheBannerAndEachResource) {
    char path[] = "/tmp/dockel-factory-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the child is given the path in the trace setting.
    close(fd);
    const std::string spec = std::string("-c -f ") + path + " -l TRACE_INFO";
    ChildResult r = loadInChild([&] { setenv("DOCKEL_PLUGIN_TRACE", spec.c_str(), 1); });
    FILE* file = fopen(path, "r");
    std::string trace;
    if (file != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) trace.append(buffer, n);
        fclose(file);
    }
    // Removed before the first check on the load, so a failing check leaves no file behind.
    unlink(path);
    EXPECT_EQ(r.loadFailed, 0) << r.loadError;
    EXPECT_EQ(r.stderrBytes, 0);
    const std::vector<std::string> lines = {
        "<------------------------------------------------------>",
        "<**** Start of dockel deployment (pid=" + std::to_string(r.pid) + ") ****>",
        "<**** Patch level 006 ****>",
        "About to create dockelChainMutex",
        "About to create shmemThreadSyncMutex",
        "About to create alarmThreadWorkCondVar",
        "About to create shmemThreadSyncCondVar",
        "About to issue cciLog success message",
    };
    // Searching from the previous hit checks the order as well as the presence. A missing line
    // leaves the position unchanged, so the lines after it are still looked for.
    size_t from = 0;
    for (const std::string& line : lines) {
        size_t at = trace.find(line, from);
        EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << trace;
        if (at != std::string::npos)
            from = at;
    }
}

TEST(DockelFactory, EachResourceThatCannotBeCreatedIsNamedInMessage3) {
    // The five mutexes are the last mutexes made before the first condition; anything the
    // loader or the trace facility makes before them is counted first.
    ChildResult calibration = loadInChild([] {});
    // If calibration saw 7 mutexes before the first condition, 2 of them are not the factory's: k
    // = 0 then fails call 3 and k = 4 fails call 7.
    const int mutexesBefore = calibration.mutexInitsBeforeFirstCond - 5;
    const int condsBefore = calibration.condInits - 4;
    ASSERT_GE(mutexesBefore, 0);
    // Conditions need no offset, because the factory's four are the only ones counted: k = 5 fails
    // the first and k = 8 the fourth.
    ASSERT_EQ(condsBefore, 0);

    const std::vector<std::string> resources = {
        "dockelChainMutex",       "alarmThreadSyncMutex",   "shmemInitTermMutex",
        "shmemThreadWorkMutex",   "shmemThreadSyncMutex",   "alarmThreadWorkCondVar",
        "alarmThreadSyncCondVar", "shmemThreadWorkCondVar", "shmemThreadSyncCondVar"};
    for (int k = 0; k < static_cast<int>(resources.size()); ++k) {
        SCOPED_TRACE(resources[k]);
        ChildResult r = loadInChild([&] {
            if (k < 5)
                failMutexInit = mutexesBefore + k + 1;
            else
                failCondInit = k - 5 + 1;
        });
        EXPECT_EQ(r.loadFailed, 1);
        ASSERT_EQ(r.exceptionCount, 1);
        EXPECT_EQ(r.exception.type, CCI_FATAL_EXCEPTION);
        EXPECT_EQ(r.exception.number, 3);
        EXPECT_STREQ(r.exception.function, "bipGetMessageflowNodeFactory()");
        EXPECT_STREQ(r.exception.source, "FLOWV2_dockel");
        EXPECT_EQ(std::string(r.exception.text),
                  "Dockel Plugin Factory failed to create resource " + resources[k]);
        EXPECT_EQ(inserts(r.exception),
                  (std::vector<std::string>{"", "DockelPlugInFactory", resources[k]}));
        EXPECT_EQ(r.logCount, 0);
        EXPECT_EQ(r.nodesCreated, 0) << "no class is defined";
    }
}

TEST(DockelFactory, ClassThatCannotBeDefinedRaisesMessage2) {
    struct Case {
        const char* className;
        const char* text;
        // The expected mask shows the order of definition: Create, Apply, Delete. When Delete
        // fails, the first two remain, and 1 | 2 is 3.
        int classesBefore;  // bit set of the classes defined before it
    };
    const std::vector<Case> cases = {
        {"DockelCreateNode", "Dockel Plugin Factory failed to create DockelCreate node", 0},
        {"DockelApplyNode", "Dockel Plugin Factory failed to create DockelApply node", 1},
        {"DockelDeleteNode", "Dockel Plugin Factory failed to create DockelDelete node", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        ChildResult r = loadInChild([&] { failClass = c.className; });
        EXPECT_EQ(r.loadFailed, 1);
        ASSERT_EQ(r.exceptionCount, 1);
        EXPECT_EQ(r.exception.type, CCI_FATAL_EXCEPTION);
        EXPECT_EQ(r.exception.number, 2);
        EXPECT_STREQ(r.exception.function, "bipGetMessageflowNodeFactory()");
        EXPECT_STREQ(r.exception.text, c.text);
        EXPECT_EQ(inserts(r.exception),
                  (std::vector<std::string>{"", "DockelPlugInFactory", c.className}));
        EXPECT_EQ(r.logCount, 0);
        EXPECT_EQ(r.nodesCreated, c.classesBefore);
    }
}

// The engine itself reports the missing factory; the plug-in adds neither a broker exception nor
// its success log.
TEST(DockelFactory, NoFactoryMeansNullWithoutException) {
    ChildResult r = loadInChild([] { failFactory = true; });
    EXPECT_EQ(r.loadFailed, 1);
    EXPECT_NE(std::string(r.loadError).find("returned no factory"), std::string::npos)
        << r.loadError;
    EXPECT_EQ(r.exceptionCount, 0);
    EXPECT_EQ(r.logCount, 0);
}

}  // namespace
