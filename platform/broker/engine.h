// The flow engine: one execution group of a broker, running message flows in this process.
//
// A FlowEngine stands for one broker, execution group and queue manager. It loads
// plug-ins with dlopen (calling their bipGetMessageflowNodeFactory), creates
// nodes by class name in named message flows, sets their attributes through
// the class's callbacks, wires output terminals to other nodes or to capturing
// sinks, feeds messages built from descriptor fields and an XML or BLOB body
// into a node's input, and records what left through which terminal (a deep
// copy of the tree, readable by path), what was logged and what was thrown.
// The broker runtime runs each execution group's flows on one (runtime/group.cpp);
// tests drive it directly, with capturing sinks in place of the output queues.
//
//   cni::FlowEngine h;                    // broker "TESTBROKER", group "default"
//   h.loadPlugin(pluginPath);             // throws cni::FlowEngineError on failure
//   cni::Node create = h.createNode("flow1", "DockelCreateNode", "create1");
//   h.setAttribute(create, "DockelName", "D1");
//   h.capture(create, "out");             // a sink on create1.out
//   auto in = cni::InputMessage::xml("<a>1</a>").msgId("ID1").replyToQ("REPLYQ");
//   cni::Evaluation e = h.evaluate(create, in);
//   EXPECT_FALSE(e.threw);
//   EXPECT_EQ(h.outputs("create1", "out").at(0).text("MQMD.ReplyToQ"), "REPLYQ");
//
// Ownership: the FlowEngine owns its nodes and deletes them (deleteNodeContext,
// newest first) when it ends. Loaded plug-ins stay loaded for the process.
//
// Thread safety: evaluate may be called from several threads at once once the
// flow is wired; outputs(), logs() and exceptions() take a lock and return
// copies. Creating, wiring and deleting nodes is for one thread at a time.
//
// Log records: while a FlowEngine exists, every cciLog record of the process is
// kept by the newest FlowEngine (and not written to standard error), unless its
// options say otherwise.
#ifndef DOCKEL_BROKER_ENGINE_H
#define DOCKEL_BROKER_ENGINE_H

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "broker/bitstream.h"
#include "broker/cni.h"

namespace cni {

// A failure of the engine itself (plug-in not found, class unknown, a
// terminal that does not exist, ...). Broker exceptions raised by the plug-in
// are never thrown at the test: they are recorded (Evaluation, exceptions()).
class CNI_API FlowEngineError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A deep copy of one element and its subtree.
struct CNI_API Element {
    std::string name;     // UTF-8
    int elementType = 0;  // CCI_ELEMENT_TYPE_*
    int valueType = 0;    // CCI_VALUE_TYPE_*, 0 without a value
    // The value, in the member of its type.
    CciBool boolValue = 0;
    CciInt integerValue = 0;
    CciReal realValue = 0;
    std::string charValue;            // CHAR and DECIMAL, as UTF-8
    std::vector<uint8_t> bytesValue;  // BYTEARRAY and BITARRAY
    CCI_TIME timeValue{};             // TIME and GMTTIME
    CCI_DATE dateValue{};
    CCI_TIMESTAMP timestampValue{};  // TIMESTAMP and GMTTIMESTAMP
    CCI_INTERVAL intervalValue{};
    std::vector<Element> children;

    // The first child of that name, or null.
    const Element* child(std::string_view childName) const;
    // The element at a dotted path below this one ("MQMD.ReplyToQ"); the empty
    // path is this element. Null when absent.
    const Element* find(std::string_view path) const;
    // Like find, but throws FlowEngineError naming the path when absent.
    const Element& at(std::string_view path) const;
    // The value as text: CHAR and DECIMAL as they are, integers in decimal,
    // BOOL "TRUE"/"FALSE", byte arrays in lowercase hexadecimal, dates and times
    // as YYYY-MM-DD and HH:MM:SS(.fff); "" without a value.
    std::string valueText() const;
    // The subtree as indented lines "name (type) = value", for failure output.
    std::string dump(int indent = 0) const;
};

// Copies an element tree of the library.
CNI_API Element snapshot(CciElement* element);

// One message that left a node through a captured terminal.
struct CNI_API Output {
    std::string flow;
    std::string node;
    std::string terminal;
    Element root;                    // the message tree, from "Root"
    Element environment;             // the environment tree at that moment
    std::vector<uint8_t> bitstream;  // the message written as a bit stream;
                                     // empty when it could not be written
    // Shorthands on root; a path may start with "Root." or not.
    const Element* find(std::string_view path) const;
    const Element& at(std::string_view path) const;
    std::string text(std::string_view path) const;  // at(path).valueText()
};

// One cciLog record or one broker exception.
struct CNI_API Record {
    int type = 0;  // CCI_LOG_* or CCI_*_EXCEPTION
    std::string file;
    int line = 0;
    std::string function;
    std::string messageSource;  // UTF-8
    int messageNumber = 0;
    std::string traceText;
    std::vector<std::string> inserts;
};

// A message to feed: descriptor fields and a body.
struct CNI_API InputMessage {
    Descriptor md;
    std::string bodyParser = "XML";  // "XML" or "none"
    std::vector<uint8_t> body;

    static InputMessage xml(std::string_view document);
    static InputMessage blob(std::vector<uint8_t> bytes);
    // Descriptor shorthands; identifiers are the bytes of the text, zero padded.
    InputMessage& msgId(std::string_view id);
    InputMessage& correlId(std::string_view id);
    InputMessage& msgIdBytes(std::vector<uint8_t> id);
    InputMessage& correlIdBytes(std::vector<uint8_t> id);
    InputMessage& replyToQ(std::string_view queue);
    InputMessage& replyToQMgr(std::string_view queueManager);
    InputMessage& putApplName(std::string_view name);
    InputMessage& format(std::string_view format);
    // Descriptor record followed by the body.
    std::vector<uint8_t> bitstream() const;
};

// The outcome of one evaluate.
struct CNI_API Evaluation {
    bool threw = false;  // a broker exception came back to the input node
    Record exception;    // it, when threw
};

// A node created by a FlowEngine; valid while the FlowEngine and the node live.
class CNI_API Node {
  public:
    Node() = default;
    CciNode* handle() const { return node_; }
    // The plug-in's context returned by createNodeContext.
    CciContext* context() const;
    std::string name() const;
    std::string flow() const;
    explicit operator bool() const { return node_ != nullptr; }

  private:
    friend class FlowEngine;
    explicit Node(CciNode* node) : node_(node) {}
    CciNode* node_ = nullptr;
};

struct CNI_API FlowEngineOptions {
    std::string broker = "TESTBROKER";
    std::string executionGroup = "default";
    std::string queueManager = "QM1";
    // Keep the process's log records (logs()); when false they go to the sink
    // installed before (addLogSink) or to standard error.
    bool recordLogs = true;
    // Nodes are created for a check that runs nothing: the broker information
    // record tells them so (CNI_BROKER_INFO_ST::deploymentCheck).
    bool deploymentCheck = false;
};

// Sends every log record of the process to sink until removeLogSink; the
// newest sink installed receives the records. Returns the sink's id. The sink
// may be called from any thread.
CNI_API int addLogSink(std::function<void(const Record&)> sink);
CNI_API void removeLogSink(int id);

// A message context outside any flow, for unit tests of code that works on
// messages. Messages made in it are freed when it ends.
class CNI_API MessageScope {
  public:
    MessageScope();
    ~MessageScope();
    MessageScope(const MessageScope&) = delete;
    MessageScope& operator=(const MessageScope&) = delete;
    CciMessageContext* context() const { return context_; }
    // An empty message: the root element "Root" only.
    CciMessage* newMessage();
    // A message parsed from the input's bit stream; throws FlowEngineError with
    // the parser's text when it cannot be parsed.
    CciMessage* parse(const InputMessage& message);

  private:
    CciMessageContext* context_;
};

// Runs fn as the broker runs node code: a broker exception raised in it (or
// any other exception) is caught, left pending for this thread and returned
// as the Evaluation; nothing is recorded anywhere.
CNI_API Evaluation catchBrokerException(const std::function<void()>& fn);

class CNI_API FlowEngine {
  public:
    explicit FlowEngine(FlowEngineOptions options = {});
    ~FlowEngine();
    FlowEngine(const FlowEngine&) = delete;
    FlowEngine& operator=(const FlowEngine&) = delete;

    // dlopen(path) and bipGetMessageflowNodeFactory(); the factory's classes
    // become creatable. A broker exception raised by the entry point is
    // recorded and turned into a FlowEngineError, as are a missing library or
    // entry point and a null factory.
    void loadPlugin(const std::string& path);

    // The answer of every loaded plug-in's report function to request (see
    // cniSetReportFunction), one element per line.
    std::vector<std::string> report(const std::string& request);

    // Creates a node of the class (from any loaded factory) in the flow. Throws
    // FlowEngineError for an unknown class, a duplicate node name in the flow, a
    // null context, or a broker exception (which is recorded as well).
    Node createNode(std::string_view flow, std::string_view className, std::string_view nodeName);
    // deleteNodeContext; the node's wires are removed.
    void deleteNode(Node& node);
    // The node of that name in any flow (first created), or a null Node.
    Node node(std::string_view nodeName) const;

    // The class's callbacks; a broker exception is recorded and gives
    // CCI_EXCEPTION.
    int setAttribute(Node node, std::string_view name, std::string_view value);
    // Reads into a buffer of bufferSize CciChars; the value in UTF-8 through
    // value on success.
    int getAttribute(Node node, std::string_view name, std::string* value, int bufferSize = 1024);
    // getAttributeName from index 0 until it fails.
    std::vector<std::string> attributeNames(Node node);

    // Terminal names of the node (creation order).
    std::vector<std::string> inputTerminals(Node node) const;
    std::vector<std::string> outputTerminals(Node node) const;

    // Wires from.terminal to to.inputTerminal. Throws FlowEngineError when a
    // terminal does not exist.
    void connect(Node from, std::string_view terminal, Node to,
                 std::string_view inputTerminal = "in");
    // Wires from.terminal to a sink that records every message (outputs()).
    void capture(Node from, std::string_view terminal);
    // Wires from.terminal to a sink that calls fn with the live message.
    void sink(Node from, std::string_view terminal, std::function<void(CciMessage*)> fn);
    // Wires every output terminal of the node to a capturing sink.
    void captureAll(Node from);

    // Feeds one message to the node's input terminal on the calling thread.
    // prepare, when given, may change the parsed message (or its environment)
    // before the node sees it.
    Evaluation evaluate(Node node, const InputMessage& message,
                        const std::function<void(CciMessage*)>& prepare = {});
    // Feeds a bit stream as it came from a queue (descriptor record and body),
    // parsed with the body parser named ("XML" or "none"); its bytes are kept
    // as they are while the tree is not changed.
    Evaluation evaluateBitstream(Node node, const std::vector<uint8_t>& bitstream,
                                 std::string_view bodyParser,
                                 const std::function<void(CciMessage*)>& prepare = {});
    // Feeds a message built entirely by build (given a fresh empty message).
    Evaluation evaluateBuilt(Node node, const std::function<void(CciMessage*)>& build);

    // What was recorded, in order.
    std::vector<Output> outputs() const;
    std::vector<Output> outputs(std::string_view node, std::string_view terminal) const;
    std::vector<Record> logs() const;
    std::vector<Record> exceptions() const;
    void clear();  // forgets outputs, logs and exceptions
    // Return what was recorded and forget it, in one step (for long runs that
    // drain the records as they come).
    std::vector<Output> takeOutputs();
    std::vector<Record> takeLogs();

    const FlowEngineOptions& options() const { return options_; }

    struct Impl;

  private:
    FlowEngineOptions options_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cni

#endif  // DOCKEL_BROKER_ENGINE_H
