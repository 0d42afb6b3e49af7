// libFuzzer target: the trace options string (DOCKEL_PLUGIN_TRACE).
//
// The input is the options string. File names are kept inside a private
// scratch directory (every '/' becomes '_'), which is emptied after each input
// and removed at exit; per-thread files are opened for one control block.
//
// Built with the project's fuzz build and run by scripts/fuzz; seeds in
// corpus/tracespec_fuzz.

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "traceinit/traceinit.h"

namespace {

std::string scratch;

void emptyScratch() {
    if (DIR* d = opendir(scratch.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                unlink((scratch + "/" + e->d_name).c_str());
        closedir(d);
    }
}

void removeScratch() {
    emptyScratch();
    rmdir(scratch.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/dockel-tracespec-fuzz-XXXXXX";
    if (!mkdtemp(pattern) || chdir(pattern) != 0)
        std::abort();
    scratch = pattern;
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string spec(reinterpret_cast<const char*>(data), size);
    for (char& c : spec)
        if (c == '/' || c == 0)
            c = c == 0 ? ' ' : '_';
    traceResetForTests();
    myProcessId = 123;
    int rc = TraceParseTraceSpec(spec.c_str());
    if (rc != 0 && rc != 1)
        std::abort();
    if (rc == 0 && (traceFlags & ~static_cast<uint32_t>(TRACE_ALL)) != 0)
        std::abort();
    if (filePerThread) {
        threadControlBlock_t block{};
        block.ownerThreadId = 4;
        setUpOutputFile(&block);
        if (block.traceFile && block.traceFile != stderr && block.traceFile != stdout)
            std::fclose(block.traceFile);
    }
    traceResetForTests();
    emptyScratch();
    return 0;
}
