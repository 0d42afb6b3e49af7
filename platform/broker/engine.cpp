// The flow engine: plug-in loading, nodes in named flows, wiring, feeding
// messages and recording outputs, logs and exceptions.

#include "broker/engine.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "broker/internal.h"

using namespace cni::detail;

namespace cni {

// ------------------------------------------------------------------ Element

const Element* Element::child(std::string_view childName) const {
    // Names need not be unique among siblings: the first match in child order wins, so later
    // duplicates can't be reached by name.
    for (const Element& c : children)
        if (c.name == childName)
            return &c;
    return nullptr;
}

// Walks down one name per turn, and a missing name ends the walk with null. For "a.b" the first
// turn looks up "a" and leaves "b", the second looks up "b" and leaves nothing. An empty path
// returns this element itself. As the dot always separates, a child whose own name holds a dot
// can't be found this way.
const Element* Element::find(std::string_view path) const {
    const Element* e = this;
    while (e && !path.empty()) {
        std::size_t dot = path.find('.');
        // On the last name dot is npos, and substr(0, npos) then takes all that is left.
        e = e->child(path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return e;
}

// The throwing form of find, for callers that need the element; the reference stays good only as
// long as the tree it points into.
const Element& Element::at(std::string_view path) const {
    const Element* e = find(path);
    if (!e)
        throw FlowEngineError("no element at path '" + std::string(path) + "' below '" + name +
                              "'");
    return *e;
}

// Gives the value as UTF-8 text. An element without a value type gets the joined text of its
// qualifying children, any other its own value.
std::string Element::valueText() const {
    if (valueType == CCI_VALUE_TYPE_UNKNOWN) {
        // A folder's text is that of its text children, as an XML element's.
        std::string text;
        // The top byte of the type decides: a child of type 0x02000000 counts, one of 0x03000000
        // does not. Comments are left out although their top byte may match.
        for (const Element& c : children)
            if ((static_cast<uint32_t>(c.elementType) >> 24) == 2 &&
                c.elementType != CCI_ELEMENT_TYPE_XML_COMMENT)
                text += c.valueText();
        return text;
    }
    // The snapshot's fields go back into a Value so that the shared formatter can render the types
    // that are not text.
    Value v;
    v.type = valueType;
    v.boolean = boolValue;
    v.integer = integerValue;
    v.real = realValue;
    v.time = timeValue;
    v.date = dateValue;
    v.timestamp = timestampValue;
    v.interval = intervalValue;
    // Character and decimal values were turned into UTF-8 by snapshot already. The Value built
    // here has no text set, so they must return before the formatter sees it.
    if (valueType == CCI_VALUE_TYPE_CHAR || valueType == CCI_VALUE_TYPE_DECIMAL)
        return charValue;
    v.bytes.assign(bytesValue.data(), bytesValue.size());
    // The qualification is needed: inside this class a plain valueText would name the member
    // function.
    return detail::valueText(v, "FALSE", "TRUE");
}

// Writes one line per element, then its children one level deeper. At indent 1, an element "a" of
// type 0x02000000 with the text x gives "  a (02000000) = x".
std::string Element::dump(int indent) const {
    char type[16];
    std::snprintf(type, sizeof type, "%08x", static_cast<unsigned>(elementType));
    std::string out = std::string(static_cast<std::size_t>(indent) * 2, ' ') +
                      (name.empty() ? "(no name)" : name) + " (" + type + ")";
    // Without this test a folder would show the joined text of its children here and again on
    // their own lines.
    if (valueType != CCI_VALUE_TYPE_UNKNOWN)
        out += " = " + valueText();
    out += "\n";
    for (const Element& c : children) out += c.dump(indent + 1);
    return out;
}

// Copies the whole subtree into plain values, so the result stays usable after the message is
// deleted. A null element or one with the wrong magic number gives a default Element, which
// callers see as an empty tree and not as an error.
Element snapshot(CciElement* element) {
    Element s;
    if (!element || element->magic != kElementMagic)
        return s;
    s.name = toUtf8(element->name);
    s.elementType = element->type;
    const Value& v = element->value;
    s.valueType = v.type;
    s.boolValue = v.boolean;
    s.integerValue = v.integer;
    s.realValue = v.real;
    // Only these two types carry text worth converting; for the others charValue stays empty and
    // the typed fields hold the value.
    if (v.type == CCI_VALUE_TYPE_CHAR || v.type == CCI_VALUE_TYPE_DECIMAL)
        s.charValue = toUtf8(v.text);
    s.bytesValue.assign(v.bytes.begin(), v.bytes.end());
    s.timeValue = v.time;
    s.dateValue = v.date;
    s.timestampValue = v.timestamp;
    s.intervalValue = v.interval;
    // Siblings are added in list order, which Element::child relies on for its first match. The
    // recursion goes as deep as the tree.
    for (CciElement* c = element->firstChild; c; c = c->next) s.children.push_back(snapshot(c));
    return s;
}

// ------------------------------------------------------------------ Output

namespace {

// Lets callers write paths with or without the leading "Root", since the snapshot's root is that
// element already. "Root.XML.a" becomes "XML.a", "Root" becomes the empty path that find answers
// with the root itself, and "Rooted" is left alone.
std::string_view underRoot(std::string_view path) {
    if (path == "Root")
        return {};
    // substr cuts at the end of a shorter path, which then just compares unequal.
    if (path.substr(0, 5) == "Root.")
        return path.substr(5);
    return path;
}

}  // namespace

const Element* Output::find(std::string_view path) const {
    return root.find(underRoot(path));
}
const Element& Output::at(std::string_view path) const {
    return root.at(underRoot(path));
}
// Throws through at when the path does not exist, so an empty result means an element that has no
// text.
std::string Output::text(std::string_view path) const {
    return at(path).valueText();
}

// ------------------------------------------------------------ InputMessage

InputMessage InputMessage::xml(std::string_view document) {
    // The document is only stored here; a malformed one is noticed when the message is parsed.
    InputMessage m;
    m.bodyParser = "XML";
    m.body.assign(document.begin(), document.end());
    return m;
}

InputMessage InputMessage::blob(std::vector<uint8_t> bytes) {
    InputMessage m;
    m.bodyParser = "none";
    m.body = std::move(bytes);
    return m;
}

// The text setters for the identifiers turn the text into bytes and hand over to the byte setters,
// so the descriptor is changed in one place. Each setter returns the message itself to allow
// chaining.
InputMessage& InputMessage::msgId(std::string_view id) {
    return msgIdBytes(bytesOf(id));
}
InputMessage& InputMessage::correlId(std::string_view id) {
    return correlIdBytes(bytesOf(id));
}
InputMessage& InputMessage::msgIdBytes(std::vector<uint8_t> id) {
    md.msgId = std::move(id);
    return *this;
}
InputMessage& InputMessage::correlIdBytes(std::vector<uint8_t> id) {
    md.correlId = std::move(id);
    return *this;
}
InputMessage& InputMessage::replyToQ(std::string_view queue) {
    md.replyToQ = queue;
    return *this;
}
InputMessage& InputMessage::replyToQMgr(std::string_view queueManager) {
    md.replyToQMgr = queueManager;
    return *this;
}
InputMessage& InputMessage::putApplName(std::string_view name) {
    md.putApplName = name;
    return *this;
}
InputMessage& InputMessage::format(std::string_view f) {
    md.format = f;
    return *this;
}

// Builds the message as one run of bytes, the encoded descriptor first and the body straight after
// it. The body is copied unchecked.
std::vector<uint8_t> InputMessage::bitstream() const {
    std::vector<uint8_t> bits;
    try {
        bits = md.encode();
    } catch (const std::invalid_argument& e) {
        // A descriptor field that cannot be encoded surfaces as the engine's own error type, so
        // callers have one type to catch.
        throw FlowEngineError(std::string("bad descriptor: ") + e.what());
    }
    bits.insert(bits.end(), body.begin(), body.end());
    return bits;
}

// -------------------------------------------------------------------- Node

CciContext* Node::context() const {
    return nodeContext(node_);
}
// A default Node has no handle, and its name and flow then read as empty strings.
std::string Node::name() const {
    return node_ ? nodeName(node_) : std::string();
}
std::string Node::flow() const {
    return node_ ? nodeIdentity(node_).flow : std::string();
}

// ------------------------------------------------------------ MessageScope

MessageScope::MessageScope() : context_(newMessageContext()) {}
// Messages made through the scope belong to this context and are not freed one by one, so their
// pointers must not be used after the scope ends.
MessageScope::~MessageScope() {
    deleteMessageContext(context_);
}
CciMessage* MessageScope::newMessage() {
    return detail::newMessage(context_, false);
}

// Parses outside any engine: failures are thrown and no engine records them. The returned message
// lives in this scope's context.
CciMessage* MessageScope::parse(const InputMessage& message) {
    // The parser name is widened character by character, which suits plain ASCII names, and the
    // call expects it to end in a zero.
    std::vector<CciChar> parser(message.bodyParser.begin(), message.bodyParser.end());
    parser.push_back(0);
    std::vector<uint8_t> bits = message.bitstream();
    int rc = 0;
    CciMessage* m = cniCreateMessageFromBitstream(&rc, context_, bits.data(),
                                                  static_cast<int>(bits.size()), parser.data());
    if (m)
        return m;
    // With this return code the details are in the pending exception, so its trace text is used;
    // other failures have just the number to show.
    if (rc == CCI_EXCEPTION)
        throw FlowEngineError("cannot parse the message: " + pending()->traceText);
    throw FlowEngineError("cannot parse the message (rc=" + std::to_string(rc) + ")");
}

// Runs fn behind the same barrier as node code: callNode reports a broker exception as a return
// code, and the pending exception is copied into the result. Nothing is added to an engine's
// exception list.
Evaluation catchBrokerException(const std::function<void()>& fn) {
    Evaluation result;
    if (callNode(fn) == CCI_EXCEPTION) {
        result.threw = true;
        result.exception = toRecord(*pending());
    }
    return result;
}

// ----------------------------------------------------------------- FlowEngine

namespace {

// What an engine recorded; shared with the sinks, which may outlive a call.
struct Recorder {
    // Held only for short list operations. It is not recursive, so code that holds it must not
    // call anything that records.
    std::mutex mutex;
    std::vector<Output> outputs;     // guarded by mutex
    std::vector<Record> logs;        // guarded by mutex
    std::vector<Record> exceptions;  // guarded by mutex
};

// Loaded plug-ins and their factories, by library handle: the entry point
// runs once per process and library.
std::mutex pluginMutex;
// Callers must hold pluginMutex. The map is allocated once and never deleted, so it still exists
// while static objects are destroyed at exit.
std::map<void*, CciFactory*>& plugins() {
    static auto* m = new std::map<void*, CciFactory*>;
    return *m;
}

// Makes a zero-terminated string for the C interface: "ab" becomes three units, a, b and 0. The
// vector owns the memory, so it has to outlive the call it is passed to.
std::vector<CciChar> cci(std::string_view utf8) {
    std::u16string w;
    try {
        w = toUtf16(utf8);
    } catch (const std::invalid_argument&) {
        throw FlowEngineError("not UTF-8: '" + std::string(utf8) + "'");
    }
    std::vector<CciChar> out(w.begin(), w.end());
    out.push_back(0);
    return out;
}

// Stops at the first zero or at capacity, so a buffer that was filled without a terminator is not
// read past its end.
std::string fromCci(const CciChar* buffer, std::size_t capacity) {
    std::u16string w;
    for (std::size_t i = 0; i < capacity && buffer[i]; ++i)
        w.push_back(static_cast<char16_t>(buffer[i]));
    return toUtf8(w);
}

// Gives an empty record when nothing is pending, so callers need no null check.
Record pendingRecord() {
    auto p = pending();
    return p ? toRecord(*p) : Record{};
}

// Copies everything a later test of the output may need, because the message and its context can
// be gone once the evaluation returns.
Output captureOutput(CciMessage* message, const std::string& flow, const std::string& node,
                     const std::string& terminal) {
    Output o;
    o.flow = flow;
    o.node = node;
    o.terminal = terminal;
    o.root = snapshot(message->root);
    if (message->context && message->context->environment)
        o.environment = snapshot(message->context->environment->root);
    // A message nobody changed keeps its input bytes exactly; writing it anew from the tree could
    // give different ones. A changed or built message is serialized, and if that fails the output
    // is still recorded, with an empty bitstream.
    if (!message->changed && !message->bitstream.empty())
        o.bitstream = message->bitstream;
    else if (writeBitstream(message, &o.bitstream) != CCI_SUCCESS)
        o.bitstream.clear();
    return o;
}

}  // namespace

struct FlowEngine::Impl {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    // Zero means that no log sink was registered; the destructor tests for it.
    int sinkId = 0;
    std::vector<CciNode*> nodes;  // creation order

    void recordException(const Record& r) {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->exceptions.push_back(r);
    }

    // Looks up a terminal for the wiring methods and turns both a null node and an unknown name
    // into errors, so they never get a null terminal.
    CciTerminal* terminal(Node node, std::string_view name, bool input) {
        if (!node)
            throw FlowEngineError("null node");
        CciTerminal* t = findTerminal(node.handle(), toUtf16(name), input);
        if (!t)
            throw FlowEngineError("node '" + node.name() + "' has no " +
                                  (input ? "input" : "output") + " terminal '" + std::string(name) +
                                  "'");
        return t;
    }

    // The common end of both evaluate paths. An exception from the node is reported in the result
    // and also added to the engine's list, but is not thrown to the caller.
    Evaluation run(CciNode* node, CciMessage* destinationList, CciMessage* exceptionList,
                   CciMessage* message) {
        Evaluation result;
        int code = callNode([&] { evaluateNode(node, destinationList, exceptionList, message); });
        if (code == CCI_EXCEPTION) {
            result.threw = true;
            result.exception = pendingRecord();
            recordException(result.exception);
        }
        return result;
    }
};

FlowEngine::FlowEngine(FlowEngineOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    if (!options_.recordLogs)
        return;
    // The sink holds the recorder and not the engine, so a log call running while the engine goes
    // away still writes to live memory.
    std::shared_ptr<Recorder> recorder = impl_->recorder;
    impl_->sinkId = pushLogSink([recorder](const Record& r) {
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->logs.push_back(r);
    });
}

// The returned id is what removeLogSink needs to take the sink out again.
int addLogSink(std::function<void(const Record&)> sink) {
    return pushLogSink(std::move(sink));
}
void removeLogSink(int id) {
    popLogSink(id);
}

// Nodes go in reverse order of creation. The log sink is removed after them, so it is still in
// place while they are destroyed.
FlowEngine::~FlowEngine() {
    for (auto it = impl_->nodes.rbegin(); it != impl_->nodes.rend(); ++it) destroyNode(*it);
    if (impl_->sinkId)
        popLogSink(impl_->sinkId);
}

// Loads a library, runs its entry point and remembers the factory. Loading the same library again
// does nothing, also from another engine, since the table is shared by the process.
void FlowEngine::loadPlugin(const std::string& path) {
    // Held for the whole load, entry point included, so that two threads cannot both initialize
    // one library. An entry point must therefore not load another plug-in through this method.
    std::lock_guard<std::mutex> lock(pluginMutex);
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a flow; RTLD_LOCAL
    // keeps one plug-in's symbols from satisfying another's. For a library that is already loaded,
    // dlopen returns the same handle, which is what the lookup below depends on.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw FlowEngineError("cannot load plug-in '" + path +
                              "': " + (why ? why : "unknown error"));
    }
    auto& loaded = plugins();
    if (loaded.count(handle)) {
        dlclose(handle);  // the library stays loaded through its first handle
        return;
    }
    auto entry = reinterpret_cast<CniGetFactoryFn>(dlsym(handle, CNI_FACTORY_ENTRY_POINT));
    if (!entry)
        throw FlowEngineError("plug-in '" + path + "' has no " CNI_FACTORY_ENTRY_POINT);
    CciFactory* factory = nullptr;
    if (callNode([&] { factory = entry(); }) == CCI_EXCEPTION) {
        Record r = pendingRecord();
        impl_->recordException(r);
        throw FlowEngineError("plug-in '" + path + "' raised an exception at load: " + r.traceText);
    }
    if (!factory)
        throw FlowEngineError("plug-in '" + path + "' returned no factory");
    // Entered only after every check has passed, so a failed load is not taken for a finished one
    // and a later call runs the entry point again.
    loaded[handle] = factory;
}

std::vector<std::string> FlowEngine::report(const std::string& request) {
    return detail::collectReports(request);
}

// Creates the node and takes ownership of it; the returned Node is only a handle. The factory for
// the class must have been loaded before.
Node FlowEngine::createNode(std::string_view flow, std::string_view className,
                            std::string_view nodeName) {
    // Names are unique per flow within this engine: "n" may exist in flow A and in flow B, but not
    // twice in A.
    for (CciNode* n : impl_->nodes)
        if (detail::nodeName(n) == nodeName && nodeIdentity(n).flow == flow)
            throw FlowEngineError("flow '" + std::string(flow) + "' has a node '" +
                                  std::string(nodeName) + "' already");
    NodeIdentity id{options_.broker, options_.executionGroup, std::string(flow),
                    options_.queueManager, options_.deploymentCheck};
    int rc = CCI_SUCCESS;
    std::u16string cls;
    try {
        cls = toUtf16(className);
    } catch (const std::invalid_argument&) {
        throw FlowEngineError("class name is not UTF-8");
    }
    CciNode* node = detail::createNode(cls, nodeName, std::move(id), &rc);
    if (!node) {
        std::string what = "cannot create node '" + std::string(nodeName) + "' of class '" +
                           std::string(className) + "': ";
        // The return code tells three failures apart: an unknown class, an exception in the
        // plug-in, which is also recorded, and a plug-in that gave back no context.
        if (rc == CCI_INV_NAME)
            throw FlowEngineError(what + "no loaded factory defines the class");
        if (rc == CCI_EXCEPTION) {
            Record r = pendingRecord();
            impl_->recordException(r);
            throw FlowEngineError(what + "createNodeContext raised: " + r.traceText);
        }
        throw FlowEngineError(what + "createNodeContext returned no context");
    }
    impl_->nodes.push_back(node);
    return Node(node);
}

// Accepts only nodes in this engine's list. The caller's handle is emptied at the end, but other
// copies of it still point to the deleted node.
void FlowEngine::deleteNode(Node& node) {
    auto& list = impl_->nodes;
    auto it = std::find(list.begin(), list.end(), node.handle());
    if (it == list.end())
        throw FlowEngineError("node not created by this engine");
    // Taken off the list before it is destroyed, so the engine's destructor cannot destroy it a
    // second time.
    list.erase(it);
    // An exception raised during destruction is recorded but does not stop the deletion.
    if (destroyNode(node.handle()) == CCI_EXCEPTION)
        impl_->recordException(pendingRecord());
    node = Node();
}

// Searches all flows in creation order. If flows A and B both have a node "n", the one created
// first is returned; no match gives an empty Node.
Node FlowEngine::node(std::string_view nodeName) const {
    for (CciNode* n : impl_->nodes)
        if (detail::nodeName(n) == nodeName)
            return Node(n);
    return Node();
}

// Returns the plug-in's own result code. An exception from the plug-in is recorded and becomes
// CCI_EXCEPTION, while a null node or text that is not UTF-8 throws.
int FlowEngine::setAttribute(Node node, std::string_view name, std::string_view value) {
    if (!node)
        throw FlowEngineError("null node");
    std::vector<CciChar> n = cci(name), v = cci(value);
    const CNI_VFT& f = nodeFunctions(node.handle());
    int result = 0;
    if (callNode([&] { result = f.setAttribute(node.context(), n.data(), v.data()); }) ==
        CCI_EXCEPTION) {
        impl_->recordException(pendingRecord());
        return CCI_EXCEPTION;
    }
    return result;
}

// Passes bufferSize on unchanged, so callers can see how a node handles a small buffer. The value
// is written only on success; otherwise the caller's string keeps its old content.
int FlowEngine::getAttribute(Node node, std::string_view name, std::string* value, int bufferSize) {
    if (!node)
        throw FlowEngineError("null node");
    std::vector<CciChar> n = cci(name);
    // One unit more than the node is told about: for a size of 10 there are 11, all zero. A
    // negative size gives a single unit.
    std::vector<CciChar> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 0) + 1, 0);
    const CNI_VFT& f = nodeFunctions(node.handle());
    int result = 0;
    if (callNode([&] {
            result = f.getAttribute(node.context(), n.data(), buffer.data(), bufferSize);
        }) == CCI_EXCEPTION) {
        impl_->recordException(pendingRecord());
        return CCI_EXCEPTION;
    }
    if (result == CCI_SUCCESS && value)
        *value = fromCci(buffer.data(), buffer.size() - 1);
    return result;
}

// Asks for index 0, 1, 2 and so on until the node answers with something other than success. An
// exception is recorded and ends the list, keeping the names found so far.
std::vector<std::string> FlowEngine::attributeNames(Node node) {
    if (!node)
        throw FlowEngineError("null node");
    const CNI_VFT& f = nodeFunctions(node.handle());
    std::vector<std::string> names;
    std::vector<CciChar> buffer(1025, 0);
    // The upper bound ends the loop for a node that reports success for every index.
    for (int index = 0; index < 100000; ++index) {
        // Cleared each time so that a name without a terminator cannot pick up the tail of a
        // longer one before it.
        std::fill(buffer.begin(), buffer.end(), 0);
        int result = 0;
        if (callNode([&] {
                result = f.getAttributeName(node.context(), index, buffer.data(), 1024);
            }) == CCI_EXCEPTION) {
            impl_->recordException(pendingRecord());
            break;
        }
        if (result != CCI_SUCCESS)
            break;
        names.push_back(fromCci(buffer.data(), 1024));
    }
    return names;
}

std::vector<std::string> FlowEngine::inputTerminals(Node node) const {
    return terminalNames(node.handle(), true);
}
std::vector<std::string> FlowEngine::outputTerminals(Node node) const {
    return terminalNames(node.handle(), false);
}

// Both ends are looked up before anything is wired, so a wrong name throws and leaves the wiring
// as it was.
void FlowEngine::connect(Node from, std::string_view terminal, Node to,
                         std::string_view inputTerminal) {
    wire(impl_->terminal(from, terminal, false), impl_->terminal(to, inputTerminal, true));
}

// The names are copied into the sink and the recorder is shared, so the sink needs neither the
// Node handle nor the engine when a message arrives.
void FlowEngine::capture(Node from, std::string_view terminal) {
    CciTerminal* t = impl_->terminal(from, terminal, false);
    std::shared_ptr<Recorder> recorder = impl_->recorder;
    std::string flow = from.flow(), node = from.name(), term(terminal);
    wireSink(t, [recorder, flow, node, term](CciMessage* m, CciMessage*, CciMessage*) {
        // The snapshot is taken before the lock, so copying a large message does not hold up other
        // threads that record or read.
        Output o = captureOutput(m, flow, node, term);
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->outputs.push_back(std::move(o));
    });
}

// fn gets the live message, not a copy. In an evaluation the message's context is deleted on
// return, so fn must not keep the pointer.
void FlowEngine::sink(Node from, std::string_view terminal, std::function<void(CciMessage*)> fn) {
    CciTerminal* t = impl_->terminal(from, terminal, false);
    wireSink(t, [fn = std::move(fn)](CciMessage* m, CciMessage*, CciMessage*) { fn(m); });
}

void FlowEngine::captureAll(Node from) {
    for (const std::string& t : outputTerminals(from)) capture(from, t);
}

// A bad descriptor throws while the bytes are built, before the node is reached and without an
// entry in the exception list.
Evaluation FlowEngine::evaluate(Node node, const InputMessage& message,
                                const std::function<void(CciMessage*)>& prepare) {
    return evaluateBitstream(node, message.bitstream(), message.bodyParser, prepare);
}

Evaluation FlowEngine::evaluateBitstream(Node node, const std::vector<uint8_t>& bits,
                                         std::string_view bodyParser,
                                         const std::function<void(CciMessage*)>& prepare) {
    if (!node)
        throw FlowEngineError("null node");
    // The names are compared exactly, case included, and an unknown one throws before any message
    // is created.
    Parser parser;
    if (bodyParser == "XML")
        parser = Parser::Xml;
    else if (bodyParser == "none" || bodyParser == "BLOB")
        parser = Parser::Blob;
    else
        throw FlowEngineError("unknown body parser '" + std::string(bodyParser) + "'");
    // The deleter frees the context on every way out, including the early return and an exception
    // from prepare.
    std::unique_ptr<CciMessageContext, void (*)(CciMessageContext*)> context(newMessageContext(),
                                                                             deleteMessageContext);
    CciMessage* in = newMessage(context.get(), true);
    CciMessage* destinationList = newMessage(context.get(), true);
    CciMessage* exceptionList = newMessage(context.get(), true);
    // A body that cannot be parsed fails at the input, as it would in a flow.
    if (callNode([&] { parseBitstream(in, bits.data(), bits.size(), parser); }) == CCI_EXCEPTION) {
        Evaluation result;
        result.threw = true;
        result.exception = pendingRecord();
        impl_->recordException(result.exception);
        return result;
    }
    // Set after parsing and before prepare: from here the message counts as unchanged, and
    // captureOutput can pass on these very bytes as long as nothing marks it as changed.
    in->bitstream = bits;
    in->changed = false;
    // Runs outside callNode, so an exception thrown by prepare goes to the caller and is not
    // reported as the node's.
    if (prepare)
        prepare(in);
    return impl_->run(node.handle(), destinationList, exceptionList, in);
}

// Feeds a message that build fills in directly, so no bytes are parsed and none are stored here as
// its bitstream. Without a build function the node gets the new message as it is.
Evaluation FlowEngine::evaluateBuilt(Node node, const std::function<void(CciMessage*)>& build) {
    if (!node)
        throw FlowEngineError("null node");
    std::unique_ptr<CciMessageContext, void (*)(CciMessageContext*)> context(newMessageContext(),
                                                                             deleteMessageContext);
    CciMessage* in = newMessage(context.get(), true);
    CciMessage* destinationList = newMessage(context.get(), true);
    CciMessage* exceptionList = newMessage(context.get(), true);
    if (build)
        build(in);
    return impl_->run(node.handle(), destinationList, exceptionList, in);
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// recording.
std::vector<Output> FlowEngine::outputs() const {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    return impl_->recorder->outputs;
}

// Filters by node and terminal name only, so nodes of the same name in different flows are
// reported together, in the order they were recorded.
std::vector<Output> FlowEngine::outputs(std::string_view node, std::string_view terminal) const {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    std::vector<Output> out;
    for (const Output& o : impl_->recorder->outputs)
        if (o.node == node && o.terminal == terminal)
            out.push_back(o);
    return out;
}

std::vector<Record> FlowEngine::logs() const {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    return impl_->recorder->logs;
}

std::vector<Record> FlowEngine::exceptions() const {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    return impl_->recorder->exceptions;
}

// Reads and empties the list under one lock, so an output that arrives meanwhile lands either in
// this result or in the next one. The swap moves the list without copying its messages.
std::vector<Output> FlowEngine::takeOutputs() {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    std::vector<Output> out;
    out.swap(impl_->recorder->outputs);
    return out;
}

std::vector<Record> FlowEngine::takeLogs() {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    std::vector<Record> out;
    out.swap(impl_->recorder->logs);
    return out;
}

// Empties the three lists in one step. Nodes, wiring and the log sink stay, so the engine can be
// used again at once.
void FlowEngine::clear() {
    std::lock_guard<std::mutex> lock(impl_->recorder->mutex);
    impl_->recorder->outputs.clear();
    impl_->recorder->logs.clear();
    impl_->recorder->exceptions.clear();
}

}  // namespace cni
