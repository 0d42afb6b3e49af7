// The message-flow registry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "utilities/fixture.h"
#include "utilities/utilities.h"

using utiltest::Wide;

namespace {

// A private registry, released when the test ends.
struct Registry {
    messageFlow_t anchor{nullptr, nullptr, nullptr};
    ~Registry() {
        messageFlow_t* e = anchor.prevP;
        while (e != nullptr) {
            messageFlow_t* older = e->prevP;
            free(e->messageFlowNameP);
            free(e);
            e = older;
        }
    }
};

TEST(MessageFlowRegistry, EntriesAreFoundByExactNameNewestFirst) {
    Registry r;
    EXPECT_EQ(findMessageFlow(Wide("flow1"), &r.anchor), nullptr);
    messageFlow_t* one = addMessageFlow(Wide("flow1"), &r.anchor);
    messageFlow_t* two = addMessageFlow(Wide("flow2"), &r.anchor);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(findMessageFlow(Wide("flow1"), &r.anchor), one);
    EXPECT_EQ(findMessageFlow(Wide("flow1"), &r.anchor), one);
    EXPECT_EQ(findMessageFlow(Wide("flow2"), &r.anchor), two);
    EXPECT_EQ(findMessageFlow(Wide("FLOW1"), &r.anchor), nullptr);
    EXPECT_EQ(findMessageFlow(Wide("flow"), &r.anchor), nullptr);
    EXPECT_EQ(findMessageFlow(nullptr, &r.anchor), nullptr);
    EXPECT_EQ(addMessageFlow(nullptr, &r.anchor), nullptr);

    // The entry owns a copy of the name.
    Wide name("flow3");
    messageFlow_t* three = addMessageFlow(name, &r.anchor);
    ASSERT_NE(three, nullptr);
    EXPECT_NE(three->messageFlowNameP, name.c_str());

    // Chain shape: anchor.prevP newest; walking prevP ends at null; nextP of
    // each entry is the newer entry, the newest's the anchor.
    EXPECT_EQ(r.anchor.prevP, three);
    EXPECT_EQ(three->prevP, two);
    EXPECT_EQ(two->prevP, one);
    EXPECT_EQ(one->prevP, nullptr);
    EXPECT_EQ(one->nextP, two);
    EXPECT_EQ(two->nextP, three);
    EXPECT_EQ(three->nextP, &r.anchor);

    // A later duplicate (callers look up first) is the one found.
    messageFlow_t* again = addMessageFlow(Wide("flow1"), &r.anchor);
    EXPECT_EQ(findMessageFlow(Wide("flow1"), &r.anchor), again);
}

TEST(MessageFlowRegistry, ProcessAnchorStartsEmpty) {
    EXPECT_EQ(messageFlowAnchor.prevP, nullptr);
    EXPECT_EQ(findMessageFlow(Wide("any"), &messageFlowAnchor), nullptr);
}

}  // namespace
