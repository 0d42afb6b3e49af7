/*
 * Runs a test's own function inside the evaluate callback of a broker node, and builds and reads
 * element trees for it. The first TestFlow defines two node classes for the whole process; each
 * TestFlow then creates a node of both in its own engine. The callback has no parameter for a test
 * function, so a run stores its address in currentBody, lets the engine evaluate the node, and
 * evaluateTest calls it from there. That pointer is shared by all flows, so runs may nest but must
 * not overlap on different threads.
 */
#include "utilities/fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "dockel/dockel.h"
#include "plugin/plugin.h"

namespace utiltest {

namespace {

// Not owned; null outside a run.
Body* currentBody = nullptr;

// A node has just the terminals registered here, so a test that asks for another name gets the
// "does not exist" case, and one that leaves a listed name unconnected gets "not attached".
CciContext* createTestContext(CciFactory*, const CciChar*, CciNode* nodeObject) {
    auto* context = static_cast<nodeContext_t*>(calloc(1, sizeof(nodeContext_t)));
    if (context == nullptr)
        return nullptr;
    context->nodeObject = nodeObject;
    insertInputTerminalListEntry(context, Wide("in"));
    for (const char* name : {"out", "failure", "noMatch"}) {
        insertOutputTerminalListEntry(context, Wide(name));
    }
    return context;
}

void deleteTestContext(CciContext* context) {
    auto* nodeContext = static_cast<nodeContext_t*>(context);
    // The terminal lists are reached through the context, so they go before it is freed.
    deleteAllTerminalListEntries(nodeContext);
    free(nodeContext);
}

// This and the next two callbacks answer "unknown" to every request, since the test nodes define
// no attributes of their own.
int noAttributeName(CciContext*, int, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int noSetAttribute(CciContext*, const CciChar*, const CciChar*) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int noGetAttribute(CciContext*, const CciChar*, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}

void evaluateTest(CciContext* context, CciMessage* destinationList, CciMessage* exceptionList,
                  CciMessage* message) {
    if (currentBody != nullptr) {
        (*currentBody)(
            {static_cast<nodeContext_t*>(context), destinationList, exceptionList, message});
    }
}

void evaluateThrow(CciContext*, CciMessage*, CciMessage*, CciMessage*) {
    int rc = 0;
    // The tests look for 999 and the trace text again. The last argument ends the variable list of
    // inserts, and the cast makes sure that a full pointer is passed there.
    cciThrowException(&rc, CCI_USER_EXCEPTION, "fixture", __LINE__, "evaluateThrow",
                      Wide("FLOWV2_dockel"), 999, "downstream failure", "insert",
                      static_cast<const char*>(nullptr));
}

void defineClasses() {
    static bool defined = false;
    if (defined)
        return;
    int rc = 0;
    CciFactory* factory = cniCreateNodeFactory(&rc, Wide("UtilitiesTestFactory"));
    if (factory == nullptr)
        throw std::runtime_error("cniCreateNodeFactory failed");
    CNI_VFT table = CNI_VFT_INITIALISER;
    table.createNodeContext = createTestContext;
    table.deleteNodeContext = deleteTestContext;
    table.getAttributeName = noAttributeName;
    table.setAttribute = noSetAttribute;
    table.getAttribute = noGetAttribute;
    table.evaluate = evaluateTest;
    cniDefineNodeClass(&rc, factory, Wide("UtilitiesTestNode"), &table);
    if (rc != 0)
        throw std::runtime_error("cniDefineNodeClass failed");
    // The second class differs from the first in evaluate alone; context and attribute callbacks
    // are shared.
    table.evaluate = evaluateThrow;
    cniDefineNodeClass(&rc, factory, Wide("UtilitiesThrowNode"), &table);
    if (rc != 0)
        throw std::runtime_error("cniDefineNodeClass failed");
    // Set after both classes exist, so a failure above is not mistaken for a finished setup.
    defined = true;
}

// Restores the previous body when a run ends, also through an exception.
struct BodyScope {
    // Keeps the address and not a copy, so body must outlive the scope. Remembering the previous
    // pointer lets a body start another run and still be current afterwards.
    explicit BodyScope(const Body& body) : previous(currentBody) {
        currentBody = const_cast<Body*>(&body);
    }
    ~BodyScope() { currentBody = previous; }
    Body* previous;
};

// Records a failure without stopping, so the calling helper goes on and still returns its element.
void expectOk(int rc, const char* what) {
    EXPECT_EQ(rc, CCI_SUCCESS) << what;
}

}  // namespace

Wide::Wide(const char* text) {
    std::string s = text == nullptr ? "" : text;
    // UTF-8 text never has more UTF-16 units than bytes, so this size is enough: a two-byte
    // "\xc3\xa9" becomes one unit, and the resize below drops the excess that would falsify
    // length().
    units_.assign(s.size() + 1, 0);
    int rc = 0;
    int n = cciMbsToUcs(&rc, s.c_str(), units_.data(), static_cast<int>(units_.size()),
                        CCI_CODEPAGE_UTF8);
    if (rc != 0)
        throw std::runtime_error("bad UTF-8 in test text");
    units_.resize(static_cast<size_t>(n) + 1);
}

std::string narrow(const CciChar* text) {
    if (text == nullptr)
        return "";
    int rc = 0;
    int needed = cciUcsToMbs(&rc, text, nullptr, 0, CCI_CODEPAGE_UTF8);
    std::string out(static_cast<size_t>(needed > 0 ? needed : 0) + 1, '\0');
    // The first call is there to learn the size and may report the missing buffer as an error, so
    // the code is cleared before the real conversion.
    rc = 0;
    int n = cciUcsToMbs(&rc, text, out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8);
    out.resize(rc == 0 && n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TestFlow::TestFlow() {
    // The classes must be defined before createNode can refer to them by name.
    defineClasses();
    node = engine.createNode("utilflow", "UtilitiesTestNode", "util1");
    thrower = engine.createNode("utilflow", "UtilitiesThrowNode", "thrower1");
}

void TestFlow::runOnEmpty(const Body& body) {
    BodyScope scope(body);
    cni::Evaluation e = engine.evaluateBuilt(node, [](CciMessage*) {});
    EXPECT_FALSE(e.threw) << e.exception.traceText;
}

void TestFlow::run(const cni::InputMessage& input, const Body& body) {
    BodyScope scope(body);
    cni::Evaluation e = engine.evaluate(node, input);
    EXPECT_FALSE(e.threw) << e.exception.traceText;
}

CciElement* root(CciMessage* message) {
    int rc = 0;
    CciElement* r = cniRootElement(&rc, message);
    expectOk(rc, "cniRootElement");
    return r;
}

CciElement* addChild(CciElement* parent, const char* name, int elementType) {
    int rc = 0;
    CciElement* e = cniCreateElementAsLastChild(&rc, parent);
    expectOk(rc, "cniCreateElementAsLastChild");
    if (name != nullptr) {
        cniSetElementName(&rc, e, Wide(name));
        expectOk(rc, "cniSetElementName");
    }
    cniSetElementType(&rc, e, elementType);
    expectOk(rc, "cniSetElementType");
    return e;
}

CciElement* addChar(CciElement* parent, const char* name, const char* value, int elementType) {
    CciElement* e = addChild(parent, name, elementType);
    int rc = 0;
    cniSetElementCharacterValue(&rc, e, Wide(value), -1);
    expectOk(rc, "cniSetElementCharacterValue");
    return e;
}

CciElement* addParserChild(CciElement* parent, const char* parser) {
    int rc = 0;
    CciElement* e = cniCreateElementAsLastChildUsingParser(&rc, parent, Wide(parser));
    expectOk(rc, "cniCreateElementAsLastChildUsingParser");
    return e;
}

std::string nameOf(CciElement* element) {
    int rc = 0;
    CciChar probe[1];
    int size = cniElementName(&rc, element, probe, 1);
    // The size from the probe includes the terminator. If it is not positive, one zero unit
    // remains and the name reads as empty.
    std::vector<CciChar> name(static_cast<size_t>(size > 0 ? size : 1), 0);
    rc = 0;
    cniElementName(&rc, element, name.data(), static_cast<int>(name.size()));
    return narrow(name.data());
}

int typeOf(CciElement* element) {
    int rc = 0;
    return cniElementType(&rc, element);
}

std::string charValueOf(CciElement* element) {
    int rc = 0;
    CciChar probe[1];
    int size = cniElementCharacterValue(&rc, element, probe, 1);
    if (size < 1)
        return "<no CHAR value>";
    std::vector<CciChar> text(static_cast<size_t>(size), 0);
    rc = 0;
    cniElementCharacterValue(&rc, element, text.data(), size);
    if (rc != 0)
        return "<no CHAR value>";
    return narrow(text.data());
}

CciElement* firstChild(CciElement* element) {
    int rc = 0;
    return cniFirstChild(&rc, element);
}

CciElement* nextSibling(CciElement* element) {
    int rc = 0;
    return cniNextSibling(&rc, element);
}

std::vector<std::string> childNames(CciElement* element) {
    std::vector<std::string> names;
    for (CciElement* c = firstChild(element); c != nullptr; c = nextSibling(c)) {
        names.push_back(nameOf(c));
    }
    return names;
}

}  // namespace utiltest
