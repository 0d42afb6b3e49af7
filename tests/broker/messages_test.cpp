// Messages and their bit streams: descriptor, XML and BLOB bodies round trip,
// escaping, malformed input, environment and message lifetime.

#include <gtest/gtest.h>

#include <cstring>

#include "broker/bitstream.h"
#include "broker/engine.h"
#include "broker_test_util.h"

using namespace brokertest;

namespace {

// Takes bit streams, a descriptor followed by a body, through parsing into an element tree and
// back into bytes. An InputMessage supplies the bytes, a MessageScope parses them into messages,
// and snapshot copies a tree for comparison. An unchanged message is written with its original
// bytes, so rebuilt() copies the tree to a new message whenever the writer itself is to be tested.
// Parse failures arrive as CCI_EXCEPTION with a pending parser exception, while trees that cannot
// be written give plain return codes.
std::vector<uint8_t> bytes(std::string_view s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Writes first and asks for the pointer second, because a message that was never written has no
// buffer. The bytes are copied out, a failure gives an empty vector, and rc must not be null as it
// is read here.
std::vector<uint8_t> written(CciMessage* m, int* rc) {
    int size = cniWriteBuffer(rc, m);
    const CciByte* p = cniBufferPointer(nullptr, m);
    if (*rc != CCI_SUCCESS || !p)
        return {};
    return std::vector<uint8_t>(p, p + size);
}

// A new message in the same scope holding a copy of m's tree: its bit stream
// has to be written from the tree.
CciMessage* rebuilt(cni::MessageScope& scope, CciMessage* m) {
    int rc = 0;
    CciMessage* copy = scope.newMessage();
    // Only the elements are copied, not the bytes m was parsed from, so writing the copy has to
    // build the stream anew.
    cniCopyElementTree(&rc, cniRootElement(&rc, m), cniRootElement(&rc, copy));
    return copy;
}

// Puts known values into the descriptor. The document is taken as it is, so malformed ones can be
// passed too.
cni::InputMessage sampleXml(std::string_view doc) {
    return cni::InputMessage::xml(doc)
        .msgId("MSG-1")
        .correlId("CORREL-1")
        .replyToQ("REPLYQ")
        .replyToQMgr("QM9");
}

TEST(BrokerBitstream, DescriptorFieldsAppearWithTheirTypesAndSizes) {
    cni::MessageScope scope;
    auto in = sampleXml("<a/>");
    in.md.priority = 7;
    in.md.putApplName = "requester";
    CciMessage* m = scope.parse(in);
    cni::Element root = cni::snapshot(cniRootElement(nullptr, m));
    // One child for the descriptor and one for the body.
    ASSERT_EQ(root.children.size(), 2u);
    const cni::Element& md = root.at("MQMD");
    std::vector<uint8_t> msgId = bytes("MSG-1");
    // MsgId has a fixed 24 bytes: the five of MSG-1 and 19 zeros. As a byte value it keeps its
    // padding, unlike the character fields below.
    msgId.resize(24, 0);
    EXPECT_EQ(md.at("MsgId").bytesValue, msgId);
    EXPECT_EQ(md.at("CorrelId").bytesValue.size(), 24u);
    EXPECT_EQ(md.at("ReplyToQ").valueType, CCI_VALUE_TYPE_CHAR);
    EXPECT_EQ(md.at("ReplyToQ").charValue, "REPLYQ");  // without the padding
    EXPECT_EQ(md.at("ReplyToQMgr").charValue, "QM9");
    EXPECT_EQ(md.at("Priority").integerValue, 7);
    EXPECT_EQ(md.at("PutApplName").charValue, "requester");
    // Not set by the test, so this is the descriptor's default.
    EXPECT_EQ(md.at("MsgType").integerValue, 8);
    EXPECT_NE(md.find("GroupId"), nullptr);
    EXPECT_EQ(root.children[1].name, "XML");

    // GroupId exists from descriptor version 2 on, so the same input parsed as version 1 must lack
    // it.
    in.md.version = 1;
    cni::Element v1 = cni::snapshot(cniRootElement(nullptr, scope.parse(in)));
    EXPECT_EQ(v1.at("MQMD").find("GroupId"), nullptr);
    EXPECT_EQ(v1.at("MQMD.Version").integerValue, 1);
}

// Documents whose bytes survive a parse and a write untouched, both when the
// message is unchanged and when its tree has to be written afresh.
TEST(BrokerBitstream, CanonicalDocumentsComeBackByteForByte) {
    const char* docs[] = {
        "<doc/>",
        "<doc a=\"1\" b=\"x &amp; y\"><item>one</item><item>two &lt;3&gt;</item></doc>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>\xC3\xA9t\xC3\xA9</r>",
        "<r><!--note--><?proc do it?><![CDATA[a < b]]>tail</r>",
        "<!DOCTYPE r [<!ELEMENT r (#PCDATA)>]><r>x</r>",
        "<r>\n  <nested><deeper>text</deeper></nested>\n</r>",
        "",
    };
    for (const char* doc : docs) {
        // Names the document in any failure inside the loop.
        SCOPED_TRACE(doc);
        cni::MessageScope scope;
        auto in = sampleXml(doc);
        CciMessage* m = scope.parse(in);
        int rc = -1;
        // Here the message is unchanged. The check below goes through the writer, and both must
        // give the input bytes.
        EXPECT_EQ(written(m, &rc), in.bitstream());
        EXPECT_EQ(rc, CCI_SUCCESS);
        EXPECT_EQ(written(rebuilt(scope, m), &rc), in.bitstream());
        EXPECT_EQ(rc, CCI_SUCCESS);
    }
}

TEST(BrokerBitstream, BlobBodiesRoundTripWithAnyBytes) {
    // The empty body and the zero bytes show that the length is carried along and not found by a
    // terminator.
    std::vector<std::vector<uint8_t>> bodies = {
        {}, {0, 0, 0}, {0xFF, 'M', 'D', ' ', ' ', 0x00, 0x7F}};
    for (const auto& body : bodies) {
        cni::MessageScope scope;
        auto in = cni::InputMessage::blob(body).msgId("B");
        CciMessage* m = scope.parse(in);
        cni::Element root = cni::snapshot(cniRootElement(nullptr, m));
        // The first BLOB is the body folder, the second the element in it that holds the bytes.
        EXPECT_EQ(root.at("BLOB.BLOB").bytesValue, body);
        int rc = -1;
        EXPECT_EQ(written(rebuilt(scope, m), &rc), in.bitstream());
    }
}

TEST(BrokerBitstream, ChangedTreesAreWrittenWithEscapingAndReparseToTheSameValues) {
    cni::MessageScope scope;
    CciMessage* m = scope.parse(sampleXml("<doc/>"));
    int rc = 0;
    CciElement* root = cniRootElement(&rc, m);
    // The body is the last child of the root, behind the descriptor, and doc is the body's first
    // child.
    CciElement* doc = cniFirstChild(&rc, cniLastChild(&rc, root));
    CciElement* attr = add(doc, "q", CCI_ELEMENT_TYPE_XML_ATTRIBUTE);
    // Holds what each form of text finds hard: markup characters, quotes, white space that
    // attribute parsing would turn into blanks, and the sequence that ends a CDATA section.
    const std::string tricky = "a<b>&\"c\"\t\r\n]]>";
    // The text is plain ASCII, so each byte becomes one broker character. The zero added next is
    // needed because length -1 means up to the terminator.
    std::vector<CciChar> wide(tricky.begin(), tricky.end());
    wide.push_back(0);
    cniSetElementCharacterValue(&rc, attr, wide.data(), -1);
    CciElement* field = add(doc, "field", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementCharacterValue(&rc, field, wide.data(), -1);
    CciElement* cdata = add(doc, "", CCI_ELEMENT_TYPE_XML_CDATA);
    cniSetElementCharacterValue(&rc, cdata, wide.data(), -1);
    CciElement* number = add(doc, "n", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementIntegerValue(&rc, number, -42);
    CciElement* folderWithValue =
        add(doc, "f", CCI_ELEMENT_TYPE_NAME);  // as a node's path creation makes it
    cniSetElementCharacterValue(&rc, folderWithValue, W("kept").data(), -1);
    // The reply-to queue changes too: it is written padded to its 48 bytes.
    CciElement* md = cniFirstChild(&rc, root);
    // The search compares name and type, so both have to match the element the descriptor parser
    // made.
    CciElement* rq = cniSearchFirstChild(&rc, md, CCI_COMPARE_MODE_NAME_AND_TYPE,
                                         CCI_ELEMENT_TYPE_NAME_VALUE, W("ReplyToQ").data());
    cniSetElementCharacterValue(&rc, rq, W("OTHERQ").data(), -1);

    std::vector<uint8_t> out = written(m, &rc);
    ASSERT_EQ(rc, CCI_SUCCESS);
    ASSERT_GT(out.size(), cni::kDescriptorSizeV2);
    EXPECT_EQ(cni::Descriptor::decode(out.data(), out.size()).replyToQ, "OTHERQ");
    // OTHERQ takes 6 bytes of the field and 42 blanks fill it up to 48.
    EXPECT_EQ(std::string(out.begin() + 100, out.begin() + 148), "OTHERQ" + std::string(42, ' '));

    cni::InputMessage again;
    // Only the body is carried over; the second parse uses a default descriptor.
    again.body.assign(out.begin() + cni::kDescriptorSizeV2, out.end());
    cni::Element reparsed = cni::snapshot(cniRootElement(nullptr, scope.parse(again)));
    const cni::Element& d = reparsed.at("XML.doc");
    // An XML parser turns a raw tab or line break in an attribute into a blank, so this holds only
    // if they were written as character references.
    EXPECT_EQ(d.at("q").charValue, tricky);
    EXPECT_EQ(d.at("field").valueText(), tricky);
    // XML has no number type, so the integer comes back as text.
    EXPECT_EQ(d.at("n").valueText(), "-42");
    EXPECT_EQ(d.at("f").valueText(), "kept");
    // One CDATA element may come back as several pieces, since a section cannot contain its own
    // end mark. Only the joined text has to match.
    std::string cdataText;
    for (const auto& c : d.children)  // a carriage return leaves a section as a character reference
        if (c.elementType == CCI_ELEMENT_TYPE_XML_CDATA || c.elementType == CCI_ELEMENT_TYPE_VALUE)
            cdataText += c.charValue;
    EXPECT_EQ(cdataText, tricky);
}

TEST(BrokerBitstream, TreesThatCannotBeWrittenGiveReturnCodesNotBrokenDocuments) {
    // Each case changes a good message so that writing it must fail with the expected code.
    struct Case {
        const char* what;
        std::function<void(CciElement* root, CciElement* body)> change;
        int expected;
    } cases[] = {
        {"element name with a blank", [](CciElement*, CciElement* b) { add(b, "a b"); },
         CCI_INV_NAME},
        {"unnamed folder", [](CciElement*, CciElement* b) { add(b, ""); }, CCI_INV_NAME},
        {"control character",
         [](CciElement*, CciElement* b) {
             // The character with value 1 is not allowed in XML 1.0, not even as a reference.
             const CciChar text[] = {'a', 1, 0};
             cniSetElementCharacterValue(nullptr, add(b, "x", CCI_ELEMENT_TYPE_NAME_VALUE), text,
                                         -1);
         },
         CCI_INV_VALUE},
        {"comment with --",
         [](CciElement*, CciElement* b) {
             // XML forbids two hyphens in a row inside a comment.
             cniSetElementCharacterValue(nullptr, add(b, "", CCI_ELEMENT_TYPE_XML_COMMENT),
                                         W("a--b").data(), -1);
         },
         CCI_INV_VALUE},
        {"folder no parser writes", [](CciElement* r, CciElement*) { add(r, "Properties"); },
         CCI_INV_PARSER},
        {"text in a BLOB body",
         [](CciElement* r, CciElement*) {
             // Adds a further body folder under the root and puts characters where the writer
             // takes bytes.
             CciElement* blob =
                 cniCreateElementAsLastChildUsingParser(nullptr, r, W("none").data());
             cniSetElementCharacterValue(nullptr, add(blob, "X", CCI_ELEMENT_TYPE_NAME),
                                         W("t").data(), -1);
         },
         CCI_INV_VALUE_TYPE},
        {"deeper than the parser reads",
         [](CciElement*, CciElement* b) {
             // b moves down to the new element each time, giving a chain of 2001 levels and not
             // 2001 siblings.
             for (int i = 0; i < 2001; ++i) b = add(b, "d");
         },
         CCI_INV_VALUE},
        {"reply-to queue too long",
         [](CciElement* r, CciElement*) {
             CciElement* q = cniSearchFirstChild(nullptr, cniFirstChild(nullptr, r),
                                                 CCI_COMPARE_MODE_NAME, 0, W("ReplyToQ").data());
             // 49 characters are one more than the field's 48 bytes; the value is refused, not
             // cut.
             cniSetElementCharacterValue(nullptr, q, W(std::string(49, 'Q')).data(), -1);
         },
         CCI_INV_VALUE},
        {"priority as text",
         [](CciElement* r, CciElement*) {
             CciElement* p = cniSearchFirstChild(nullptr, cniFirstChild(nullptr, r),
                                                 CCI_COMPARE_MODE_NAME, 0, W("Priority").data());
             // The text looks like a number but is still a character value, and the writer does
             // not convert it.
             cniSetElementCharacterValue(nullptr, p, W("9").data(), -1);
         },
         CCI_INV_VALUE_TYPE},
    };
    for (const Case& c : cases) {
        cni::MessageScope scope;
        // An empty document still yields an XML folder, which is what the changes receive as body.
        CciMessage* m = scope.parse(sampleXml(""));
        int rc = 0;
        CciElement* root = cniRootElement(&rc, m);
        c.change(root, cniLastChild(&rc, root));
        // A failed write returns a size of 0 along with the code.
        EXPECT_EQ(cniWriteBuffer(&rc, m), 0) << c.what;
        EXPECT_EQ(rc, c.expected) << c.what;
    }
}

TEST(BrokerBitstream, XmlBodiesBecomeFoldersAttributesAndText) {
    cni::MessageScope scope;
    CciMessage* m = scope.parse(sampleXml("<doc a=\"1\">t<x>y</x><e/></doc>"));
    cni::Element doc = cni::snapshot(cniRootElement(nullptr, m)).at("XML.doc");
    // The attribute, the text t, x and e, in that order: attributes come before the content.
    ASSERT_EQ(doc.children.size(), 4u);
    EXPECT_EQ(doc.children[0].elementType, CCI_ELEMENT_TYPE_XML_ATTRIBUTE);
    EXPECT_EQ(doc.children[0].charValue, "1");
    EXPECT_EQ(doc.children[1].elementType, CCI_ELEMENT_TYPE_VALUE);
    EXPECT_EQ(doc.children[1].charValue, "t");
    EXPECT_EQ(doc.at("x").elementType, CCI_ELEMENT_TYPE_NAME);
    // The text of x sits in a child of its own; valueText finds it there.
    EXPECT_EQ(doc.at("x").valueText(), "y");
    EXPECT_TRUE(doc.at("e").children.empty());
}

TEST(BrokerBitstream, MalformedInputRaisesAParserExceptionAndLeavesNoMessage) {
    // Ten characters grow tenfold with each entity from b to h, reaching 10^8, and the element
    // uses h ten times. A few hundred bytes would expand to 10^9 characters, so the parser has to
    // stop early.
    const std::string laughs =
        "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
        "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
        "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
        "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
        "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
        "<l>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</l>";
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<d>";
    // With an empty body this is a descriptor alone, so its first 200 bytes make a short one
    // below.
    std::vector<uint8_t> full = sampleXml("").bitstream();
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"unclosed element", sampleXml("<a><b></a>").bitstream()},
        {"text only", sampleXml("just text").bitstream()},
        {"invalid UTF-8", sampleXml("<a>\xC3\x28</a>").bitstream()},
        {"entity expansion bomb", sampleXml(laughs).bitstream()},
        {"nesting too deep", sampleXml(deep).bitstream()},
        {"no descriptor", bytes("<a/>")},
        {"short descriptor", std::vector<uint8_t>(full.begin(), full.begin() + 200)},
    };
    for (const auto& [what, bits] : cases) {
        SCOPED_TRACE(what);
        cni::MessageScope scope;
        int rc = -1;
        CciMessage* m = cniCreateMessageFromBitstream(
            &rc, scope.context(), bits.data(), static_cast<int>(bits.size()), W("XML").data());
        EXPECT_EQ(m, nullptr);
        // The call returns a code and does not throw; the details are then read from the pending
        // exception.
        ASSERT_EQ(rc, CCI_EXCEPTION);
        CCI_EXCEPTION_ST data{};
        data.versionId = CCI_EXCEPTION_ST_VERSION;
        cciGetLastExceptionData(&rc, &data);
        ASSERT_EQ(rc, CCI_SUCCESS);
        EXPECT_EQ(data.type, CCI_PARSER_EXCEPTION);
        // The expected word depends on the label: a case with "descriptor" in its name must
        // mention the descriptor, the others XML. A new case needs a label that fits.
        EXPECT_NE(std::string(data.traceText)
                      .find(what.find("descriptor") != std::string::npos ? "descriptor" : "XML"),
                  std::string::npos)
            << data.traceText;
    }
    cni::MessageScope scope;
    int rc = -1;
    auto good = sampleXml("<a/>").bitstream();
    // The stream is fine and only the parser name is unknown, which gives a return code of its own
    // instead of a parser exception.
    EXPECT_EQ(cniCreateMessageFromBitstream(&rc, scope.context(), good.data(),
                                            static_cast<int>(good.size()), W("JSON").data()),
              nullptr);
    EXPECT_EQ(rc, CCI_INV_PARSER);
}

TEST(BrokerMessages, EnvironmentIsSharedWithinAContextAndBrokerMessagesStay) {
    cni::MessageScope scope;
    int rc = -1;
    CciMessage* a = scope.newMessage();
    // Created from a's context, so a and b must share one environment; a second scope gets a
    // different one.
    CciMessage* b = cniCreateMessage(&rc, cniGetMessageContext(&rc, a));
    ASSERT_EQ(rc, CCI_SUCCESS);
    CciMessage* env = cniGetEnvironmentMessage(&rc, a);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(cniGetEnvironmentMessage(&rc, b), env);
    // The environment message is its own environment.
    EXPECT_EQ(cniGetEnvironmentMessage(&rc, env), env);
    cni::MessageScope other;
    EXPECT_NE(cniGetEnvironmentMessage(&rc, other.newMessage()), env);
    // The environment belongs to the broker, so deleting it is refused, while b, created by the
    // caller, can be deleted.
    cniDeleteMessage(&rc, env);
    EXPECT_EQ(rc, CCI_INV_OPERATION);
    // Until the first write a new message has neither size nor buffer.
    EXPECT_EQ(cniBufferSize(&rc, b), 0);
    EXPECT_EQ(cniBufferPointer(&rc, b), nullptr);
    cniDeleteMessage(&rc, b);
    EXPECT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(cniRootElement(&rc, nullptr), nullptr);
    EXPECT_EQ(rc, CCI_INV_HANDLE);
    EXPECT_EQ(cniCreateMessage(&rc, nullptr), nullptr);
    EXPECT_EQ(rc, CCI_INV_HANDLE);
}

TEST(BrokerMessages, AMessageWithoutDescriptorIsWrittenWithTheDefaultOne) {
    cni::MessageScope scope;
    int rc = -1;
    CciMessage* m = scope.newMessage();
    CciElement* body =
        cniCreateElementAsLastChildUsingParser(&rc, cniRootElement(&rc, m), W("XML").data());
    add(body, "hello");
    std::vector<uint8_t> out = written(m, &rc);
    ASSERT_EQ(rc, CCI_SUCCESS);
    // A default Descriptor encoded on its own gives the bytes expected in front of the body.
    std::vector<uint8_t> expected = cni::Descriptor{}.encode();
    for (char c : std::string("<hello/>")) expected.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(out, expected);
    // After the write, the size can be asked for without writing again.
    EXPECT_EQ(cniBufferSize(&rc, m), static_cast<int>(expected.size()));
}

}  // namespace

namespace {

// Damaged bit streams (deterministic byte flips, truncations and insertions
// of markup characters into a valid one) either parse or raise a parser
// exception; under the sanitizer build this is also a memory-safety check.
TEST(BrokerBitstream, DamagedBitStreamsParseOrRaiseNeverCrash) {
    // Has a declaration, an entity, an attribute, a CDATA section, a comment and a processing
    // instruction, so that damage can hit each kind of markup.
    const std::string doc =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"v\">]><r "
        "a=\"1\"><b>&e;</b><![CDATA[x]]><!--c--><?p q?></r>";
    const std::vector<uint8_t> good = sampleXml(doc).bitstream();
    const char markup[] = {'<', '>', '&', ';', '"', '[', ']', '!', '?', '\0', '\xFF', '\xC3'};
    // A fixed seed gives the same damage on every run. The unsigned arithmetic below wraps round
    // at 32 bits, which is well defined.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    int parsed = 0, raised = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bits = good;
        // One to four changes: round 0 makes one, round 3 makes four.
        for (int k = 0; k < 1 + round % 4; ++k) {
            std::size_t at = next() % bits.size();
            switch (next() % 3) {
                case 0:
                    bits[at] = static_cast<uint8_t>(markup[next() % sizeof markup]);
                    break;
                case 1:
                    bits.insert(bits.begin() + static_cast<long>(at),
                                static_cast<uint8_t>(markup[next() % sizeof markup]));
                    break;
                default:
                    // Cuts the stream at the chosen place, which may be 0 and leave nothing.
                    bits.resize(at);
                    break;
            }
            // Another change would take the remainder by a size of zero.
            if (bits.empty())
                break;
        }
        cni::MessageScope scope;
        int rc = -1;
        CciMessage* m = cniCreateMessageFromBitstream(
            &rc, scope.context(), bits.data(), static_cast<int>(bits.size()), W("XML").data());
        if (m) {
            ++parsed;
            EXPECT_EQ(rc, CCI_SUCCESS);
            int size = cniWriteBuffer(&rc, m);
            EXPECT_EQ(static_cast<std::size_t>(size), bits.size());  // unchanged: the same bytes
            // Written afresh from its tree, it parses again to the same tree.
            std::vector<uint8_t> again = written(rebuilt(scope, m), &rc);
            // A tree that came from the parser must be writable, whatever the damage was.
            ASSERT_EQ(rc, CCI_SUCCESS);
            CciMessage* m2 =
                cniCreateMessageFromBitstream(&rc, scope.context(), again.data(),
                                              static_cast<int>(again.size()), W("XML").data());
            ASSERT_NE(m2, nullptr) << std::string(again.begin(), again.end());
            // Compares trees and not bytes, since the fresh text may be spelled differently, for
            // example with other quotes or references.
            EXPECT_EQ(cni::snapshot(cniRootElement(&rc, m2)).dump(),
                      cni::snapshot(cniRootElement(&rc, m)).dump());
        } else {
            ++raised;
            EXPECT_EQ(rc, CCI_EXCEPTION);
        }
    }
    // Both outcomes have to occur, otherwise the rounds would have tested only one of the two
    // branches.
    EXPECT_GT(parsed, 0);
    EXPECT_GT(raised, 0);
}

}  // namespace
