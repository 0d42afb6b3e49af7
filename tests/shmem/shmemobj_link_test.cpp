// Links the relocatable shmemobj.o (not the shmem library) with the heap, the thread layer and
// the trace facility, as another plug-in would, and runs a segment's life cycle through it.
#include <cstring>

#include "shmem/shmem.h"
#include "support/segments.h"

namespace {

TEST(ShmemObject, LinksAndRunsASegmentLifeCycle) {
    const key_t key = shmtest::Keys::next();
    ASSERT_EQ(shmtest::attach(key, 65536, TRUE), TT_SUCCESS);
    int rc = -1;
    void* p = shmMalloc(128, FALSE, TRUE, &rc);
    ASSERT_EQ(rc, TT_SUCCESS);
    std::memset(p, 1, 128);
    EXPECT_EQ(shmGetPercentFree(FALSE, TRUE), 100);
    EXPECT_EQ(shmFree(p, FALSE, TRUE), TT_SUCCESS);
    char message[128];
    EXPECT_EQ(shmCheckHeap(FALSE, TRUE, message, sizeof message), 0) << message;
    ASSERT_EQ(shmDetach(getpid(), TRUE), TT_SUCCESS);
    EXPECT_FALSE(shmtest::segmentExists(key));
    shmtest::Keys::removeAll();
}

}  // namespace
