// A small plug-in for the broker tests, loaded with dlopen through the
// engine. Class "TestRouteNode": input "in", outputs "out" and "other";
// attributes "Route" (what evaluate does) and "Note" (free text).
//
// Route values: "out" / "other" propagate the message there (an exception
// from further on is passed back with cciRethrowLastException); "throw" raises
// an exception; "log" logs a record and propagates to "out"; "copy" propagates
// a new message (a copy with Root.XML.added = "yes") to "out" and deletes it;
// "probe" propagates to "out" and "other" only when attached, logging the
// return code of a propagation that failed without an exception.

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "broker/cni.h"

namespace {

const CciChar kSource[] = {'T', 'E', 'S', 'T', 'C', 'A', 'T', 0};

// Widens char by char, which is right for ASCII names like the class names used below.
std::u16string wide(const char* s) {
    return std::u16string(s, s + std::strlen(s));
}

// A null pointer reads as an empty string, so callers can compare the result without a check of
// their own.
std::u16string fromCci(const CciChar* s) {
    std::u16string out;
    while (s && *s) out.push_back(static_cast<char16_t>(*s++));
    return out;
}

// Copies text into a CciChar buffer; false when it does not fit.
bool copyTo(const std::u16string& text, CciChar* buffer, int size) {
    // The extra one is for the closing zero: "Route" needs a size of 6. When the text does not
    // fit, the buffer is left untouched.
    if (static_cast<int>(text.size()) + 1 > size)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = text[i];
    buffer[text.size()] = 0;
    return true;
}

// The state of one node. createContext allocates it and hands it out as an opaque CciContext, the
// other callbacks cast it back, and deleteContext frees it.
struct Context {
    CciNode* node = nullptr;
    CciTerminal* in = nullptr;
    CciTerminal* out = nullptr;
    CciTerminal* other = nullptr;
    std::u16string route = u"out";
    std::u16string note;
    // Tells a Note that was never given from one set to an empty text. Until it is true, the
    // attribute is neither listed nor readable.
    bool noteSet = false;
    char broker[64] = {};
    char executionGroup[64] = {};
    char flow[64] = {};
    char queueManager[8] = {};  // small on purpose: the name is cut to fit
    int brokerInfoRc = -1;
};

// Shared by all nodes of the process and never reset, so a test should compare the values before
// and after a step.
int deletedCount = 0;

CciContext* createContext(CciFactory*, const CciChar* className, CciNode* node) {
    // Both classes use the same function table, so the name is the only thing that tells them
    // apart. The refusal comes before the allocation, so no context exists yet that would have to
    // be freed.
    if (fromCci(className) == u"TestFailingNode")
        cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "createContext",
                          kSource, 5, "refusing to create", "TestFailingNode", nullptr);
    // Running out of memory is reported as a null context and not as a C++ exception leaving the
    // callback.
    auto* c = new (std::nothrow) Context;
    if (!c)
        return nullptr;
    c->node = node;
    int rc = 0;
    const CciChar in[] = {'i', 'n', 0}, out[] = {'o', 'u', 't', 0},
                  other[] = {'o', 't', 'h', 'e', 'r', 0};
    c->in = cniCreateInputTerminal(&rc, node, in);
    c->out = cniCreateOutputTerminal(&rc, node, out);
    c->other = cniCreateOutputTerminal(&rc, node, other);
    CNI_BROKER_INFO_ST info{};
    info.versionId = CNI_BROKER_INFO_VERSION;
    // Each entry gives the address and size of an array inside the context, so the names are still
    // there for testPluginBrokerName after this function returns. The result code is kept too, as
    // it shows whether a name had to be cut.
    info.brokerName = {c->broker, sizeof c->broker, 0, 0};
    info.executionGroupName = {c->executionGroup, sizeof c->executionGroup, 0, 0};
    info.messageFlowName = {c->flow, sizeof c->flow, 0, 0};
    info.queueManagerName = {c->queueManager, sizeof c->queueManager, 0, 0};
    info.reserved17 = 1;
    info.reserved18 = 5;
    cniGetBrokerInfo(&c->brokerInfoRc, node, &info);
    return c;
}

void deleteContext(CciContext* context) {
    ++deletedCount;
    cciLog(nullptr, CCI_LOG_INFORMATION, __FILE__, __LINE__, "deleteContext", kSource, 10,
           "deleted", "TESTBROKER", nullptr);
    // The cast back to the real type is needed for the destructor to run and release the two
    // strings.
    delete static_cast<Context*>(context);
}

int getAttributeName(CciContext* context, int index, CciChar* buffer, int size) {
    auto* c = static_cast<Context*>(context);
    std::u16string names[] = {u"Route", u"Note"};
    // Route is always at index 0. Index 1 is Note once it has been set and unknown before that, so
    // the list never offers a name that getAttribute would refuse.
    int count = c->noteSet ? 2 : 1;
    if (index < 0 || index >= count)
        return CCI_ATTRIBUTE_UNKNOWN;
    return copyTo(names[index], buffer, size) ? CCI_SUCCESS : CCI_BUFFER_TOO_SMALL;
}

int setAttribute(CciContext* context, const CciChar* name, const CciChar* value) {
    auto* c = static_cast<Context*>(context);
    std::u16string n = fromCci(name), v = fromCci(value);
    if (n == u"Note") {
        c->note = v;
        c->noteSet = true;
        return CCI_SUCCESS;
    }
    if (n != u"Route")
        return CCI_ATTRIBUTE_UNKNOWN;
    c->route = v;
    if (v == u"out" || v == u"other" || v == u"throw" || v == u"log" || v == u"copy" ||
        v == u"probe")
        return CCI_SUCCESS;
    if (v == u"raise")  // a rejected value that also raises, as a configuration error would
        cciThrowException(nullptr, CCI_CONFIGURATION_EXCEPTION, __FILE__, __LINE__, "setAttribute",
                          kSource, 15, "bad Route", "raise", nullptr);
    return CCI_INVALID_DATA_VALUE;
}

int getAttribute(CciContext* context, const CciChar* name, CciChar* buffer, int size) {
    auto* c = static_cast<Context*>(context);
    std::u16string n = fromCci(name);
    // Stays null both for a name that is not known and for a Note not yet set; the two give the
    // caller the same answer.
    const std::u16string* v = n == u"Route"                  ? &c->route
                              : (n == u"Note" && c->noteSet) ? &c->note
                                                             : nullptr;
    if (!v)
        return CCI_ATTRIBUTE_UNKNOWN;
    return copyTo(*v, buffer, size) ? CCI_SUCCESS : CCI_BUFFER_TOO_SMALL;
}

void propagateOrRethrow(CciTerminal* t, CciMessage* dest, CciMessage* exc, CciMessage* msg) {
    int rc = 0;
    cniPropagate(&rc, t, dest, exc, msg);
    // Only an exception from further on is passed back to the caller. Any other return code ends
    // the call quietly.
    if (rc == CCI_EXCEPTION)
        cciRethrowLastException(nullptr);
}

void evaluate(CciContext* context, CciMessage* dest, CciMessage* exc, CciMessage* msg) {
    auto* c = static_cast<Context*>(context);
    int rc = 0;
    if (c->route == u"out" || c->route == u"other") {
        propagateOrRethrow(c->route == u"out" ? c->out : c->other, dest, exc, msg);
    } else if (c->route == u"throw") {
        // Narrows the note char by char, so it comes through intact only when it is plain ASCII.
        std::string note(c->note.begin(), c->note.end());
        // The file name and line are fixed values, not __FILE__ and __LINE__, so what is reported
        // stays the same when this source is moved or edited. The null at the end closes the
        // variable list of inserts.
        cciThrowException(nullptr, CCI_RECOVERABLE_EXCEPTION, "testplugin.cpp", 4242, "evaluate",
                          kSource, 42, "thrown on purpose", "TESTBROKER", note.c_str(), nullptr);
    } else if (c->route == u"log") {
        cciLog(nullptr, CCI_LOG_ERROR, "testplugin.cpp", 7, "evaluate", kSource, 8, "logged",
               "TESTBROKER", "out", nullptr);
        propagateOrRethrow(c->out, dest, exc, msg);
    } else if (c->route == u"copy") {
        CciMessage* copy = cniCreateMessage(&rc, cniGetMessageContext(&rc, msg));
        cniCopyElementTree(&rc, cniRootElement(&rc, msg), cniRootElement(&rc, copy));
        // The last child of the root is taken to be the message body, so the new element lands in
        // the XML tree only if that tree comes last.
        CciElement* xml = cniLastChild(&rc, cniRootElement(&rc, copy));
        CciElement* added = cniCreateElementAsLastChild(&rc, xml);
        const CciChar name[] = {'a', 'd', 'd', 'e', 'd', 0}, yes[] = {'y', 'e', 's', 0};
        cniSetElementName(&rc, added, name);
        cniSetElementType(&rc, added, CCI_ELEMENT_TYPE_NAME_VALUE);
        // The length counts the characters without the closing zero.
        cniSetElementCharacterValue(&rc, added, yes, 3);
        cniPropagate(&rc, c->out, dest, exc, copy);
        // The deletion gets its own return code so that it can't overwrite the result of the
        // propagation, which is still needed. The copy is deleted before any rethrow, since that
        // would leave this function with the copy still allocated.
        int deleteRc = 0;
        cniDeleteMessage(&deleteRc, copy);
        if (rc == CCI_EXCEPTION)
            cciRethrowLastException(nullptr);
    } else if (c->route == u"probe") {
        for (CciTerminal* t : {c->out, c->other}) {
            // A terminal with nothing connected is logged by name and skipped, and the loop goes
            // on to the next. An exception on "out" is rethrown at once, so "other" is then not
            // tried.
            if (!cniIsTerminalAttached(&rc, t)) {
                cciLog(nullptr, CCI_LOG_WARNING, "testplugin.cpp", 9, "evaluate", kSource, 8,
                       "not attached", t == c->out ? "out" : "other", nullptr);
                continue;
            }
            propagateOrRethrow(t, dest, exc, msg);
        }
    }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CciFactory* bipGetMessageflowNodeFactory() {
    // Static because the classes defined below keep being served through this table after the
    // function has returned.
    static CNI_VFT vft = CNI_VFT_INITIALISER;
    vft.createNodeContext = createContext;
    vft.deleteNodeContext = deleteContext;
    vft.getAttributeName = getAttributeName;
    vft.setAttribute = setAttribute;
    vft.getAttribute = getAttribute;
    vft.evaluate = evaluate;
    int rc = 0;
    const CciChar factoryName[] = {'T', 'e', 's', 't', 'F', 'a', 'c', 't', 'o', 'r', 'y', 0};
    CciFactory* factory = cniCreateNodeFactory(&rc, factoryName);
    if (!factory)
        return nullptr;
    for (const char* cls : {"TestRouteNode", "TestFailingNode"}) {
        std::u16string w = wide(cls);
        // copyTo's result is not needed here: the longer name, TestFailingNode, takes 16 places
        // with its zero out of 32.
        CciChar name[32] = {};
        copyTo(w, name, 32);
        cniDefineNodeClass(&rc, factory, name, &vft);
        if (rc != CCI_SUCCESS)
            return nullptr;
    }
    cciLog(nullptr, CCI_LOG_INFORMATION, __FILE__, __LINE__, "bipGetMessageflowNodeFactory",
           kSource, 11, "test factory loading", "TestFactory", nullptr);
    return factory;
}

// For the tests: how many node contexts were deleted, and a node's view of
// the broker information record.
__attribute__((visibility("default"))) int testPluginDeletedCount() {
    return deletedCount;
}

// Values 0 to 3 of which select a name, and other values tell whether the names fitted their
// buffers. The name pointers lead into the context itself, so they are valid only until
// deleteContext runs.
__attribute__((visibility("default"))) const char* testPluginBrokerName(CciContext* c, int which) {
    auto* ctx = static_cast<Context*>(c);
    switch (which) {
        case 0:
            return ctx->broker;
        case 1:
            return ctx->executionGroup;
        case 2:
            return ctx->flow;
        case 3:
            return ctx->queueManager;
        default:
            return ctx->brokerInfoRc == CCI_BUFFER_TOO_SMALL ? "cut" : "whole";
    }
}

}  // extern "C"
