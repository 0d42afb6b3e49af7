// Element paths, the fixed look-ups, the element factories and body removal,
// on real broker messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utilities/fixture.h"
#include "utilities/utilities.h"

using namespace utiltest;

namespace {

// Root: MQMD(MsgId, CorrelId, ReplyToQ, ReplyToQMgr, PutApplName, Format),
// Destination.MQDestinationList.DestinationData (twice), and a body of the
// parser named ("none": BLOB, "XML").
void buildStandardMessage(CciMessage* message, const char* bodyParser = "none") {
    CciElement* r = root(message);
    CciElement* mqmd = addChild(r, "MQMD", CCI_ELEMENT_TYPE_NAME);
    addChar(mqmd, "MsgId", "m");
    addChar(mqmd, "CorrelId", "c");
    addChar(mqmd, "ReplyToQ", "REPLYQ");
    addChar(mqmd, "ReplyToQMgr", "QM1");
    addChar(mqmd, "PutApplName", "app");
    CciElement* dest = addChild(r, "Destination", CCI_ELEMENT_TYPE_NAME);
    CciElement* list = addChild(dest, "MQDestinationList", CCI_ELEMENT_TYPE_NAME);
    // Both children share one name and differ in value, so a look-up that returns the wrong one
    // shows up: DESTINATION_DATA has to give the element holding "first".
    addChar(list, "DestinationData", "first", CCI_ELEMENT_TYPE_NAME);
    addChar(list, "DestinationData", "second", CCI_ELEMENT_TYPE_NAME);
    // The body goes in last because the BODY look-up takes the root's last child. Elements added
    // after it would be taken for the body instead.
    addParserChild(r, bodyParser);
}

// With the defaults this is a pure look-up: create is FALSE, so a missing part gives null and the
// tree stays as it was. Tests that create pass TRUE, and add typeP or createdP when the type or
// the report matters.
CciElement* locate(CciMessage* message, const char* path, bool_t create = FALSE,
                   const int* typeP = nullptr, bool_t* createdP = nullptr) {
    return locateElementInMessage(message, Wide(path), create, typeP, createdP);
}

TEST(ElementPaths, FindsWithoutCreatingAndRejectsOtherPaths) {
    struct Case {
        const char* path;
        const char* expectedName;  // null: not found
    };
    // The rejected paths each break one rule. Names are case-sensitive ("root.MQMD"), the first
    // part must match as a whole ("RootX" is not "Root"), and empty parts are refused both in the
    // middle ("Root..MQMD") and at the end ("Root.MQMD."). A missing part gives null whether it is
    // the last one or a folder on the way.
    const std::vector<Case> cases = {
        {"Root", "Root"},
        {"Root.MQMD", "MQMD"},
        {"Root.MQMD.ReplyToQ", "ReplyToQ"},
        {"Root.Destination.MQDestinationList.DestinationData", "DestinationData"},
        {"Root.MQMD.Missing", nullptr},
        {"Root.Missing.ReplyToQ", nullptr},
        {"root.MQMD", nullptr},
        {"Properties.X", nullptr},
        {"RootX", nullptr},
        {"Root..MQMD", nullptr},
        {"Root.MQMD.", nullptr},
        {"", nullptr},
    };
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        buildStandardMessage(ev.message);
        for (const Case& c : cases) {
            // Starts as TRUE so that the check below passes only if the look-up itself writes
            // FALSE, also when it finds nothing.
            bool_t created = TRUE;
            CciElement* e = locate(ev.message, c.path, FALSE, nullptr, &created);
            EXPECT_FALSE(created) << c.path;
            if (c.expectedName == nullptr) {
                EXPECT_EQ(e, nullptr) << c.path;
            } else {
                ASSERT_NE(e, nullptr) << c.path;
                EXPECT_EQ(nameOf(e), c.expectedName) << c.path;
            }
        }
        // A null path gives null even with create set to TRUE.
        EXPECT_EQ(locateElementInMessage(ev.message, nullptr, TRUE, nullptr, nullptr), nullptr);
        // Nothing was created by the failed look-ups.
        EXPECT_EQ(childNames(root(ev.message)),
                  (std::vector<std::string>{"MQMD", "Destination", "BLOB"}));
    });
}

TEST(ElementPaths, EnvironmentPathsAddressTheEnvironmentTree) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        int rc = 0;
        CciMessage* env = cniGetEnvironmentMessage(&rc, ev.message);
        CciElement* envRoot = root(env);
        // "Environment" alone addresses the root of the separate environment message, just as
        // "Root" alone addresses the root of the message itself.
        EXPECT_EQ(locate(ev.message, "Environment"), envRoot);
        // Creates two levels in one call, since neither Vars nor Leaf exists yet. The same path
        // without create must then give the same pointer, not a second Leaf.
        CciElement* leaf = locate(ev.message, "Environment.Vars.Leaf", TRUE);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(locate(ev.message, "Environment.Vars.Leaf"), leaf);
        EXPECT_EQ(childNames(envRoot), std::vector<std::string>{"Vars"});
        // The message's own tree must not have gained Vars, which would happen if creation always
        // started from the message root.
        EXPECT_EQ(locate(ev.message, "Root.Vars"), nullptr);
    });
}

TEST(ElementPaths, FirstOfTwoEquallyNamedChildrenIsUsed) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        // The pointer is kept because the name alone cannot tell the twins apart. The comparisons
        // below are by address.
        CciElement* first = addChar(r, "Twin", "1");
        addChar(r, "Twin", "2");
        EXPECT_EQ(locate(ev.message, "Root.Twin"), first);
        // These two helpers take the first of the siblings to search, not their parent, hence
        // firstChild(r) as the argument.
        EXPECT_EQ(findChild(firstChild(r), Wide("Twin")), first);
        EXPECT_EQ(findElementInTree(firstChild(r), Wide("Nope")), nullptr);
    });
}

TEST(ElementPaths, OverlongPathAddressesNothing) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        // The limit applies to what follows "Root.", not to the whole string: this path is 261
        // characters long and is still accepted.
        std::string longName(MAX_ELEMENT_PATH_LENGTH, 'a');  // remaining path of 256: allowed
        EXPECT_NE(locate(ev.message, ("Root." + longName).c_str(), TRUE), nullptr);
        std::string tooLong = longName + "b";
        EXPECT_EQ(locate(ev.message, ("Root." + tooLong).c_str(), TRUE), nullptr);
        // One child is expected, the one from the allowed path. The path that is one character too
        // long must be refused whole, without leaving a shortened name in the tree.
        EXPECT_EQ(childNames(root(ev.message)), std::vector<std::string>{longName});
    });
}

TEST(ElementPaths, CreationChoosesTypesAndReportsCreation) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        bool_t created = FALSE;
        // No type is passed, so the last part becomes a NAME_VALUE element, while the missing
        // folders F1 and F2 on the way become NAME elements.
        CciElement* leaf = locate(ev.message, "Root.F1.F2.Leaf", TRUE, nullptr, &created);
        ASSERT_NE(leaf, nullptr);
        EXPECT_TRUE(created);
        CciElement* f1 = locate(ev.message, "Root.F1");
        CciElement* f2 = locate(ev.message, "Root.F1.F2");
        EXPECT_EQ(typeOf(f1), CCI_ELEMENT_TYPE_NAME);
        EXPECT_EQ(typeOf(f2), CCI_ELEMENT_TYPE_NAME);
        EXPECT_EQ(typeOf(leaf), CCI_ELEMENT_TYPE_NAME_VALUE);

        // Found again: not created; a new last part below existing ones: created.
        EXPECT_EQ(locate(ev.message, "Root.F1.F2.Leaf", TRUE, nullptr, &created), leaf);
        // The flag was left TRUE by the first call, so FALSE here proves that it is written again
        // when the element is merely found.
        EXPECT_FALSE(created);
        // A requested type overrides the NAME_VALUE default of the last part: G2 becomes a NAME
        // element. F1 already exists and is reused, so creation starts at G1.
        const int nameType = ELEMENT_TYPE_NAME;
        CciElement* other = locate(ev.message, "Root.F1.G1.G2", TRUE, &nameType, &created);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(created);
        EXPECT_EQ(typeOf(locate(ev.message, "Root.F1.G1")), CCI_ELEMENT_TYPE_NAME);
        EXPECT_EQ(typeOf(other), CCI_ELEMENT_TYPE_NAME);
        // New children go last.
        EXPECT_EQ(childNames(f1), (std::vector<std::string>{"F2", "G1"}));

        // The types passed in are the ELEMENT_TYPE_ constants of the utilities, which are
        // translated to the broker's CCI_ELEMENT_TYPE_ values on creation.
        const int valueType = ELEMENT_TYPE_VALUE;
        const int bogusType = 42;
        CciElement* unnamed = locate(ev.message, "Root.V", TRUE, &valueType);
        ASSERT_NE(unnamed, nullptr);
        EXPECT_EQ(typeOf(unnamed), CCI_ELEMENT_TYPE_VALUE);
        // A type number outside the known ones does not make the call fail. The element is created
        // with the broker's unknown type.
        CciElement* unknown = locate(ev.message, "Root.U", TRUE, &bogusType);
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(typeOf(unknown), CCI_ELEMENT_TYPE_UNKNOWN);
    });
}

TEST(ElementPaths, CreatingXmlOrBlobUnderTheRootReplacesTheBody) {
    struct Case {
        const char* path;
        const char* oldBodyParser;
        const char* newBodyName;  // null: an ordinary element, nothing removed
        int newBodyType;
        std::vector<std::string> rootChildren;
    };
    // The first two rows create a body directly under the root, which removes everything after
    // MQMD first. That is why Destination is missing from their expected children along with the
    // old body. In the third row XML lies below MQMD, so it is an ordinary field and the root
    // keeps its three children.
    const std::vector<Case> cases = {
        {"Root.XML.a", "none", "XML", CCI_ELEMENT_TYPE_XML_BODY, {"MQMD", "XML"}},
        {"Root.BLOB", "XML", "BLOB", CCI_ELEMENT_TYPE_NAME, {"MQMD", "BLOB"}},
        {"Root.MQMD.XML", "none", nullptr, 0, {"MQMD", "Destination", "BLOB"}},
    };
    for (const Case& c : cases) {
        TestFlow flow;
        flow.runOnEmpty([&](const Evaluation& ev) {
            buildStandardMessage(ev.message, c.oldBodyParser);
            // Taken before the creation because it can no longer be looked up afterwards. Later it
            // is only compared by address and not read, since it may have been detached.
            CciElement* oldBody = getMessageElement(ev.message, BODY);
            CciElement* e = locate(ev.message, c.path, TRUE);
            ASSERT_NE(e, nullptr) << c.path;
            EXPECT_EQ(childNames(root(ev.message)), c.rootChildren) << c.path;
            if (c.newBodyName != nullptr) {
                // The body is looked up afresh instead of using e, because for "Root.XML.a" e is
                // the leaf "a" below the new body.
                CciElement* body = getMessageElement(ev.message, BODY);
                ASSERT_NE(body, nullptr);
                EXPECT_NE(body, oldBody) << c.path;
                EXPECT_EQ(nameOf(body), c.newBodyName) << c.path;
                // Only the top byte of the types is compared, so the lower bits of the body's type
                // may differ from the constant in the table.
                EXPECT_EQ(typeOf(body) & 0xFF000000, c.newBodyType & 0xFF000000) << c.path;
                EXPECT_EQ(messageBodyIsXML(ev.message),
                          c.newBodyType == CCI_ELEMENT_TYPE_XML_BODY ? TRUE : FALSE);
            } else {
                EXPECT_EQ(nameOf(e), "XML");
                EXPECT_EQ(typeOf(e), CCI_ELEMENT_TYPE_NAME_VALUE);
            }
        });
    }
}

TEST(ElementPaths, CreatingXmlWithoutMqmdKeepsTheOldBody) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        addParserChild(r, "none");
        // Without an MQMD there is no point after which to remove, and deleteMessageBody reports a
        // failure. The creation still succeeds and XML is appended after the old BLOB.
        ASSERT_NE(locate(ev.message, "Root.XML", TRUE), nullptr);
        EXPECT_EQ(childNames(r), (std::vector<std::string>{"BLOB", "XML"}));
    });
}

TEST(FixedLookups, EachMatchTypeFindsItsElement) {
    struct Case {
        int matchType;
        const char* name;
        const char* value;  // CHAR value to tell equal names apart, or null
    };
    const std::vector<Case> cases = {
        {MESSAGE_ID, "MsgId", "m"},
        {CORREL_ID, "CorrelId", "c"},
        {REPLY_TO_QUEUE, "ReplyToQ", "REPLYQ"},
        {REPLY_TO_QUEUE_MANAGER, "ReplyToQMgr", "QM1"},
        {MQMD, "MQMD", nullptr},
        {BODY, "BLOB", nullptr},
        {DESTINATION, "Destination", nullptr},
        {MQ_DESTINATION_LIST, "MQDestinationList", nullptr},
        {DESTINATION_DATA, "DestinationData", "first"},
        {PUT_APPL_NAME, "PutApplName", "app"},
    };
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        buildStandardMessage(ev.message);
        for (const Case& c : cases) {
            CciElement* e = getMessageElement(ev.message, c.matchType);
            ASSERT_NE(e, nullptr) << c.matchType;
            EXPECT_EQ(nameOf(e), c.name);
            if (c.value != nullptr) {
                EXPECT_EQ(charValueOf(e), c.value);
            }
        }
        // A match type that is not defined gives null, even though the message is complete.
        EXPECT_EQ(getMessageElement(ev.message, 77), nullptr);
    });
}

TEST(FixedLookups, MissingPartsGiveNull) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        // Counts through the constants from MESSAGE_ID to PUT_APPL_NAME on an empty message. A
        // constant added outside that range would need its own check.
        for (int t = MESSAGE_ID; t <= PUT_APPL_NAME; ++t) {
            EXPECT_EQ(getMessageElement(ev.message, t), nullptr) << t;
        }
        CciElement* r = root(ev.message);
        addChild(r, "MQMD", CCI_ELEMENT_TYPE_NAME);
        addChild(r, "Destination", CCI_ELEMENT_TYPE_NAME);
        // A folder named MsgId is not the field; an unnamed last child is no body.
        addChild(locate(ev.message, "Root.MQMD"), "MsgId", CCI_ELEMENT_TYPE_NAME);
        // The type counts as well as the name: here MsgId is a NAME element, while the field found
        // in the standard message was added with addChar's default type.
        EXPECT_EQ(getMessageElement(ev.message, MESSAGE_ID), nullptr);
        EXPECT_EQ(getMessageElement(ev.message, MQ_DESTINATION_LIST), nullptr);
        EXPECT_NE(getMessageElement(ev.message, BODY), nullptr);  // "Destination" is named
        addChild(r, nullptr, CCI_ELEMENT_TYPE_NAME);
        // The look-up does not go back to an earlier named child. Destination is still there, but
        // the last child decides.
        EXPECT_EQ(getMessageElement(ev.message, BODY), nullptr);
    });
}

TEST(ElementFactories, ValueElementsStayUnnamedOnlyAsChildren) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        CciElement* r = root(ev.message);
        // The same name and type are passed to both factories. The child factory drops the name of
        // a VALUE element, the sibling factory keeps it.
        CciElement* child = createChildElement(r, Wide("named"), CCI_ELEMENT_TYPE_VALUE);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(nameOf(child), "");
        EXPECT_EQ(typeOf(child), CCI_ELEMENT_TYPE_VALUE);
        CciElement* sibling = createSiblingElement(child, Wide("named"), CCI_ELEMENT_TYPE_VALUE);
        ASSERT_NE(sibling, nullptr);
        EXPECT_EQ(nameOf(sibling), "named");
        EXPECT_EQ(nextSibling(child), sibling);
        // A type the factory does not know is passed on unchanged, and a null name is accepted.
        CciElement* odd = createChildElement(r, nullptr, 0x12345678);
        ASSERT_NE(odd, nullptr);
        EXPECT_EQ(typeOf(odd), 0x12345678);
        // The root has no siblings: the broker refuses, the factory reports null.
        EXPECT_EQ(createSiblingElement(r, Wide("x"), CCI_ELEMENT_TYPE_NAME), nullptr);
        EXPECT_EQ(createChildElement(nullptr, Wide("x"), CCI_ELEMENT_TYPE_NAME), nullptr);
    });
}

TEST(MessageBody, DeleteDetachesEverythingAfterMqmd) {
    TestFlow flow;
    flow.runOnEmpty([&](const Evaluation& ev) {
        // On an empty message there is no MQMD to start from, so the call reports that instead of
        // success.
        EXPECT_EQ(deleteMessageBody(ev.message), TT_FAILED_TO_GET_MESSAGE_MQMD);
        CciElement* r = root(ev.message);
        addChild(r, "Properties", CCI_ELEMENT_TYPE_NAME);
        addChild(r, "MQMD", CCI_ELEMENT_TYPE_NAME);
        EXPECT_EQ(deleteMessageBody(ev.message), TT_SUCCESS);  // nothing after MQMD
        EXPECT_EQ(childNames(r), (std::vector<std::string>{"Properties", "MQMD"}));
        addChild(r, "A", CCI_ELEMENT_TYPE_NAME);
        addParserChild(r, "XML");
        // A plain folder and a parser's body are both removed in one call. Properties stands
        // before MQMD and must survive.
        EXPECT_EQ(deleteMessageBody(ev.message), TT_SUCCESS);
        EXPECT_EQ(childNames(r), (std::vector<std::string>{"Properties", "MQMD"}));
    });
}

}  // namespace
