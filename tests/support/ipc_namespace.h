// An IPC namespace of the test program's own, for tests that attach segments under fixed keys
// or keys derived from a broker name.
#ifndef DOCKEL_TESTS_SUPPORT_IPC_NAMESPACE_H
#define DOCKEL_TESTS_SUPPORT_IPC_NAMESPACE_H

#include <sched.h>

namespace shmtest {

// Moves this process, and the processes it starts from now on, into an IPC namespace of its
// own, once. Segments whose keys are fixed (the Platform segment, a fixed broker name's) then
// meet nothing of a broker running on this machine or of another test running beside this one,
// and whatever such a test leaves goes with the namespace. False when the system refuses.
// The namespace belongs to the calling thread: call it before the program starts a thread.
inline bool privateIpcNamespace() {
    static const bool entered = unshare(CLONE_NEWIPC) == 0;
    return entered;
}

}  // namespace shmtest

#endif  // DOCKEL_TESTS_SUPPORT_IPC_NAMESPACE_H
