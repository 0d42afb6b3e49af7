// Counting the threads of this process, for tests of the plug-in's worker threads.
#pragma once

#include <dirent.h>

#include <chrono>
#include <memory>
#include <thread>

namespace threadtest {

// Threads of this process. A sanitizer may add a helper thread of its own when the first
// thread is created, so one thread is started and joined first.
inline int threadCount() {
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), closedir);
    int count = 0;
    while (dirent* entry = readdir(dir.get()))
        if (entry->d_name[0] != '.')
            ++count;
    return count;
}

// The thread count once it has settled at `expected`, or whatever it is after five seconds: a
// joined thread can still be listed for a moment while the kernel finishes its exit.
inline int threadCountSettledAt(int expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int n = threadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threadCount();
    }
    return n;
}

}  // namespace threadtest
