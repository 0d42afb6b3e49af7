// The broker's own node classes and the unit of work of an input thread.

#include "broker/runtime/builtins.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "broker/runtime/flowfile.h"
#include "broker/runtime/log.h"

namespace broker {

namespace {

// Ends in zero because cciThrowException gets it without a length.
const CciChar kSource[] = {'D', 'o', 'c', 'k', 'e', 'l', 'B', 'r', 'o', 'k', 'e', 'r', 0};

// UTF-8 never needs more CciChar units than it has bytes, so one unit per byte plus a terminator
// is enough. The result includes that terminator: "in" gives three elements, which is why callers
// compare w.size() directly with a buffer's size.
std::vector<CciChar> wide(const std::string& text) {
    std::vector<CciChar> out(text.size() + 1, 0);
    int rc = 0;
    cciMbsToUcs(&rc, text.c_str(), out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8);
    return out;
}

// The reverse of wide. One unit takes at most three UTF-8 bytes, so "AB" gets a buffer of 2 * 3 +
// 1 = 7, later cut to the converted length. Null text and a failed conversion both give an empty
// string.
std::string narrow(const CciChar* text) {
    if (!text)
        return {};
    std::size_t n = 0;
    while (text[n]) ++n;
    std::string out(n * 3 + 1, '\0');
    int rc = 0;
    int len = cciUcsToMbs(&rc, text, out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8);
    out.resize(rc == CCI_SUCCESS && len > 0 ? static_cast<std::size_t>(len) : 0);
    return out;
}

// Raises a broker exception; the text goes in twice, as the trace text and as an insert after the
// node name. The inserts are a variable argument list, so a null of type char* must end it.
[[noreturn]] void raise(int type, int number, const std::string& function, const std::string& text,
                        const std::string& nodeName) {
    cciThrowException(nullptr, type, __FILE__, __LINE__, function.c_str(), kSource, number,
                      text.c_str(), nodeName.c_str(), text.c_str(), static_cast<char*>(nullptr));
    // Lets the compiler see that control never comes back, as [[noreturn]] promises.
    throw std::logic_error("cciThrowException returned");  // not reached
}

// Passes message to the terminal; a failure further on goes back up.
void propagate(CciTerminal* terminal, CciMessage* destinationList, CciMessage* exceptionList,
               CciMessage* message) {
    // The API reports a failure downstream as a return code. Without the rethrow the calling node
    // would carry on as if the rest of the flow had succeeded.
    int rc = 0;
    cniPropagate(&rc, terminal, destinationList, exceptionList, message);
    if (rc == CCI_EXCEPTION)
        cciRethrowLastException(nullptr);
}

// ------------------------------------------------------------------ nodes

class BuiltinNode {
  public:
    // Base of the five node classes. The broker holds each node as an opaque context and reaches
    // it through the builtin... callbacks, which turn strings and buffers into calls of these
    // virtual methods.
    explicit BuiltinNode(std::string className) : className(std::move(className)) {}
    virtual ~BuiltinNode() = default;
    // Stores an attribute: CCI_SUCCESS, CCI_ATTRIBUTE_UNKNOWN; raises a
    // configuration exception for a bad value.
    virtual int set(const std::string& name, const std::string& value) = 0;
    // Gives back the text exactly as set stored it, so a literal of a SetFieldsNode keeps its
    // quotes here.
    virtual bool get(const std::string& name, std::string* value) const {
        auto it = values.find(name);
        if (it == values.end())
            return false;
        *value = it->second;
        return true;
    }
    // The position in this list is the index that builtinAttributeName is asked for, so the order
    // must stay steady while a caller goes through it.
    virtual std::vector<std::string> names() const = 0;
    virtual void evaluate(CciMessage* destinationList, CciMessage* exceptionList,
                          CciMessage* message) = 0;
    // Returns what is wrong with the configuration, or an empty string when nothing is. Nodes that
    // use no queue keep this default.
    virtual std::string check(MQHCONN) { return {}; }

    // Never returns, so the set methods can call it as a guard and store the value on the line
    // after.
    [[noreturn]] void badValue(const std::string& name, const std::string& value,
                               const std::string& why) {
        raise(CCI_CONFIGURATION_EXCEPTION, kMsgBadAttribute, className + "::setAttribute",
              "attribute " + name + " = '" + value + "' rejected: " + why, nodeName);
    }

    std::string className;
    // Stands in exception texts until setBuiltinNodeName gives the real name.
    std::string nodeName = "(unnamed)";
    // Filled in by builtinCreate after construction, so constructors must not use it.
    CciTerminal* out = nullptr;
    // Attribute texts by name. In the classes whose constructor fills it, the keys are also the
    // list of accepted names: set refuses a name that is not here already.
    std::map<std::string, std::string> values;
};

// Reads an unsigned decimal number within low..high and returns -1 for anything else, so low must
// not be negative. Nine digits at most keep the value inside an int, and std::stoi cannot throw:
// "007" gives 7, while "+5", "" and, for 1..1000, "1001" give -1.
int parseCount(const std::string& value, int low, int high) {
    if (value.empty() || value.size() > 9 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    int n = std::stoi(value);
    return n < low || n > high ? -1 : n;
}

// Tries the queue by opening it with the access the flow will need and closing it again; no
// message is read or written. Returns an empty string when the open works.
std::string openCheck(MQHCONN connection, const std::string& queue, MQLONG options,
                      const char* role) {
    MQOD od = {MQOD_DEFAULT};
    if (connection == MQHC_UNUSABLE_HCONN)
        return {};  // no queue manager: that is reported once, not per queue
    if (!setField(od.ObjectName, sizeof od.ObjectName, queue))
        return "the " + std::string(role) + " queue name '" + queue + "' is longer than 48";
    MQHOBJ object = MQHO_UNUSABLE_HOBJ;
    MQLONG cc = 0, reason = 0;
    MQOPEN(connection, &od, options, &object, &cc, &reason);
    // Only MQCC_FAILED counts: an open that ends with a warning has still given a handle, which
    // must be closed.
    if (cc == MQCC_FAILED)
        return format("the %s queue '%s' cannot be opened (reason %d%s)", role, queue.c_str(),
                      static_cast<int>(reason),
                      reason == MQRC_UNKNOWN_OBJECT_NAME ? ": no such queue" : "");
    MQCLOSE(connection, &object, MQCO_NONE, &cc, &reason);
    return {};
}

// Holds the settings of a flow's input. evaluate only passes on the message it is handed; the
// queue names and the threshold leave the node through settings(). Both queue names start empty,
// so check refuses a node until they are set.
class QueueInputNode : public BuiltinNode {
  public:
    QueueInputNode() : BuiltinNode(kQueueInputClass) {
        values = {{"queueName", ""},
                  {"backoutQueue", ""},
                  {"messageDomain", "XML"},
                  {"backoutThreshold", "3"},
                  {"label", ""}};
    }
    // Every value is tested before it is stored, so a refused one leaves the earlier value in
    // place and settings() can rely on what it finds.
    int set(const std::string& name, const std::string& value) override {
        if (!values.count(name))
            return CCI_ATTRIBUTE_UNKNOWN;
        if (name == "messageDomain" && value != "XML" && value != "BLOB")
            badValue(name, value, "the message domain is XML or BLOB");
        if (name == "backoutThreshold" && parseCount(value, 1, 1000) < 0)
            badValue(name, value, "the backout threshold is a number from 1 to 1000");
        values[name] = value;
        return CCI_SUCCESS;
    }
    std::vector<std::string> names() const override {
        return {"queueName", "backoutQueue", "messageDomain", "backoutThreshold", "label"};
    }
    void evaluate(CciMessage* d, CciMessage* e, CciMessage* m) override { propagate(out, d, e, m); }
    // Reports the first problem only. The attribute tests come before the queues are opened, so
    // they work without a queue manager too.
    std::string check(MQHCONN connection) override {
        InputSettings s = settings();
        if (s.queueName.empty())
            return "attribute queueName is required";
        if (s.backoutQueue.empty())
            return "attribute backoutQueue is required (messages that keep failing go there)";
        // Otherwise a message that keeps failing would be moved back to the queue it came from and
        // be read again.
        if (s.backoutQueue == s.queueName)
            return "the backout queue must not be the input queue";
        // Opened shared, so the test does not ask for sole use of a queue that other programs are
        // reading.
        std::string why =
            openCheck(connection, s.queueName, MQOO_INPUT_SHARED | MQOO_FAIL_IF_QUIESCING, "input");
        if (why.empty())
            why = openCheck(connection, s.backoutQueue, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING,
                            "backout");
        return why;
    }
    // Turns the attribute texts into typed values: the domain "BLOB" becomes the parser name
    // "none", and anything else is "XML". parseCount cannot give -1 here, as set uses the same
    // range and the default "3" lies within it.
    InputSettings settings() const {
        InputSettings s;
        s.queueName = values.at("queueName");
        s.backoutQueue = values.at("backoutQueue");
        s.bodyParser = values.at("messageDomain") == "BLOB" ? "none" : "XML";
        s.backoutThreshold = parseCount(values.at("backoutThreshold"), 1, 1000);
        return s;
    }
};

// Puts the message to a queue within the current unit of work, then passes it on. With an empty
// queueName each message goes to the reply-to queue named in its own descriptor.
class QueueOutputNode : public BuiltinNode {
  public:
    QueueOutputNode() : BuiltinNode(kQueueOutputClass) {
        values = {{"queueName", ""}, {"messageId", "new"}, {"label", ""}};
    }
    int set(const std::string& name, const std::string& value) override {
        if (!values.count(name))
            return CCI_ATTRIBUTE_UNKNOWN;
        if (name == "messageId" && value != "new" && value != "keep")
            badValue(name, value, "messageId is 'new' or 'keep'");
        values[name] = value;
        return CCI_SUCCESS;
    }
    std::vector<std::string> names() const override { return {"queueName", "messageId", "label"}; }
    // Without a fixed name there is nothing to open yet: the queue is known only once a message
    // arrives.
    std::string check(MQHCONN connection) override {
        const std::string& q = values.at("queueName");
        return q.empty() ? std::string()
                         : openCheck(connection, q, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, "output");
    }
    void evaluate(CciMessage* d, CciMessage* e, CciMessage* m) override {
        // Found through a thread-local pointer, so this works only on the thread that has set its
        // unit of work.
        UnitOfWork* unit = currentUnitOfWork();
        if (!unit)
            raise(CCI_FATAL_EXCEPTION, kMsgNoUnitOfWork, "QueueOutputNode::evaluate",
                  "a queue output node runs only in a flow started by a queue input node",
                  nodeName);
        int rc = 0;
        // Writes the whole tree as one bit stream, descriptor first and body after it. size covers
        // both, and bits points into the message's own buffer.
        int size = cniWriteBuffer(&rc, m);
        if (rc == CCI_EXCEPTION)
            cciRethrowLastException(nullptr);
        const CciByte* bits = cniBufferPointer(&rc, m);
        if (size <= 0 || !bits)
            raise(CCI_RECOVERABLE_EXCEPTION, kMsgWriteFailed, "QueueOutputNode::evaluate",
                  format("the message cannot be written as a bit stream (return code %d)", rc),
                  nodeName);
        cni::Descriptor descriptor;
        std::size_t headerLength = 0;
        try {
            // The version is the four bytes after the four-byte structure id, so it takes 8 bytes
            // to read it; memcpy avoids an unaligned access. The version decides the descriptor's
            // length and with it where the body starts. Version 1 has the shorter form; any other
            // value is taken as the longer one.
            int32_t version = 0;
            if (size >= 8)
                std::memcpy(&version, bits + 4, sizeof version);
            headerLength = version == 1 ? cni::kDescriptorSizeV1 : cni::kDescriptorSizeV2;
            descriptor = cni::Descriptor::decode(bits, std::min<std::size_t>(size, headerLength));
        } catch (const std::invalid_argument& why) {
            raise(CCI_RECOVERABLE_EXCEPTION, kMsgWriteFailed, "QueueOutputNode::evaluate",
                  std::string("the message has no valid descriptor: ") + why.what(), nodeName);
        }
        std::string queue = values.at("queueName");
        if (queue.empty())
            queue = descriptor.replyToQ;
        if (queue.empty())
            raise(CCI_RECOVERABLE_EXCEPTION, kMsgNoReplyToQueue, "QueueOutputNode::evaluate",
                  "the message has no reply-to queue and the node names no queue", nodeName);
        MQMD md = mqFromDescriptor(descriptor);
        // Under syncpoint the message becomes visible to readers only when the unit of work is
        // committed, and backing out takes it away again.
        MQLONG options = MQPMO_SYNCPOINT | MQPMO_FAIL_IF_QUIESCING;
        // The queue manager then makes up an id in place of the descriptor's; with "keep" the
        // MsgId already in md is offered.
        if (values.at("messageId") == "new")
            options |= MQPMO_NEW_MSG_ID;
        // Only the body is passed as data, because the descriptor travels separately in md.
        MQLONG reason = unit->put(queue, &md, options, bits + headerLength,
                                  static_cast<std::size_t>(size) - headerLength);
        if (reason != MQRC_NONE)
            raise(CCI_RECOVERABLE_EXCEPTION, kMsgPutFailed, "QueueOutputNode::evaluate",
                  format("MQPUT to queue '%s' failed with reason %d", queue.c_str(),
                         static_cast<int>(reason)),
                  nodeName);
        // Runs after the put, so a failure further on leaves with the message already put; only
        // backing out the unit of work undoes that.
        propagate(out, d, e, m);
    }
};

// ------------------------------------------------------------ set fields

CciElement* childNamed(CciElement* parent, const std::string& name) {
    int rc = 0;
    std::vector<CciChar> w = wide(name);
    return cniSearchFirstChild(&rc, parent, CCI_COMPARE_MODE_NAME, 0, w.data());
}

// Splits at each dot and keeps empty parts: "Root.MQMD.MsgId" gives three, "a..b" gives "a", ""
// and "b", and an empty path gives one empty part. validPath counts on seeing those empty parts.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        // For the last part dot is npos; the count is then huge and substr stops at the end of the
        // path.
        parts.push_back(path.substr(start, dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

// Requires "Root", at least one name below it and no empty part; "Root", "Root." and "Root.a..b"
// all fail. findPath and makePath skip the first part unseen, so paths must pass here beforehand.
bool validPath(const std::string& path) {
    std::vector<std::string> parts = splitPath(path);
    if (parts.size() < 2 || parts[0] != "Root")
        return false;
    return std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); });
}

// Starts at part 1 because "Root" stands for the root element itself. Returns null as soon as one
// step is missing and creates nothing.
CciElement* findPath(CciElement* root, const std::string& path) {
    std::vector<std::string> parts = splitPath(path);
    CciElement* e = root;
    for (std::size_t i = 1; e && i < parts.size(); ++i) e = childNamed(e, parts[i]);
    return e;
}

// Follows the path like findPath but creates what is missing, and returns null only when an
// element cannot be created. For Root.XML.a.b with only XML present, a becomes a plain name
// element and b, the last, a name with a value. Existing elements keep their type.
CciElement* makePath(CciElement* root, const std::string& path) {
    std::vector<std::string> parts = splitPath(path);
    CciElement* e = root;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        CciElement* next = childNamed(e, parts[i]);
        if (!next) {
            int rc = 0;
            next = cniCreateElementAsLastChild(&rc, e);
            if (!next)
                return nullptr;
            cniSetElementName(&rc, next, wide(parts[i]).data());
            cniSetElementType(
                &rc, next,
                i + 1 == parts.size() ? CCI_ELEMENT_TYPE_NAME_VALUE : CCI_ELEMENT_TYPE_NAME);
        }
        e = next;
    }
    return e;
}

// A folder's text lives in a value child (as in XML bodies): the element to
// write a value to.
CciElement* valueHolder(CciElement* target) {
    // The top byte of an element type tells its kind: 1 is a folder, 2 a bare value. The cast to
    // unsigned keeps the shift from dragging a sign bit along. A target that is no folder, or a
    // folder without children, takes the value itself.
    int rc = 0;
    int type = cniElementType(&rc, target);
    if ((static_cast<unsigned>(type) >> 24) != 1 || !cniFirstChild(&rc, target))
        return target;
    // Drop the folder's text children, keep its other children.
    CciElement* c = cniFirstChild(&rc, target);
    while (c) {
        // Fetched before the detach, which cuts c off from its siblings.
        CciElement* next = cniNextSibling(&rc, c);
        if ((static_cast<unsigned>(cniElementType(&rc, c)) >> 24) == 2)
            cniDetach(&rc, c);
        c = next;
    }
    // Created as first child, so the new text stands before the folder's remaining children.
    CciElement* text = cniCreateElementAsFirstChild(&rc, target);
    cniSetElementType(&rc, text, CCI_ELEMENT_TYPE_VALUE);
    return text;
}

// Copies a single value under its own type, so a number stays a number; children are not touched.
// A source without a value, or of a type not listed, leaves the target as it is.
void copyValue(CciElement* from, CciElement* to) {
    int rc = 0;
    switch (cniElementValueType(&rc, from)) {
        case CCI_VALUE_TYPE_BOOL:
            cniSetElementBooleanValue(&rc, to, cniElementBooleanValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_INTEGER:
            cniSetElementIntegerValue(&rc, to, cniElementIntegerValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_REAL:
            cniSetElementRealValue(&rc, to, cniElementRealValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_DECIMAL:
        case CCI_VALUE_TYPE_CHAR: {
            bool decimal = cniElementValueType(&rc, from) == CCI_VALUE_TYPE_DECIMAL;
            // The first call has a buffer too small on purpose and serves to learn the size
            // needed; the second fetches the value. rc is cleared in between because the first
            // call may leave an error in it. The vector has at least one element, so data() is
            // usable for an empty value too.
            CciChar probe[1];
            int n = decimal ? cniElementDecimalValue(&rc, from, probe, 1)
                            : cniElementCharacterValue(&rc, from, probe, 1);
            std::vector<CciChar> buffer(static_cast<std::size_t>(std::max(n, 1)), 0);
            rc = 0;
            if (decimal) {
                cniElementDecimalValue(&rc, from, buffer.data(), static_cast<int>(buffer.size()));
                cniSetElementDecimalValue(&rc, to, buffer.data());
            } else {
                cniElementCharacterValue(&rc, from, buffer.data(), static_cast<int>(buffer.size()));
                // The length -1 means the text ends at its zero terminator.
                cniSetElementCharacterValue(&rc, to, buffer.data(), -1);
            }
            break;
        }
        case CCI_VALUE_TYPE_BYTEARRAY:
        case CCI_VALUE_TYPE_BITARRAY: {
            bool bits = cniElementValueType(&rc, from) == CCI_VALUE_TYPE_BITARRAY;
            CciByte probe[1];
            int n = bits ? cniElementBitArrayValue(&rc, from, probe, 0)
                         : cniElementByteArrayValue(&rc, from, probe, 0);
            std::vector<CciByte> buffer(static_cast<std::size_t>(std::max(n, 1)));
            rc = 0;
            if (bits) {
                n = cniElementBitArrayValue(&rc, from, buffer.data(), static_cast<int>(n));
                // Binary data may contain zeros, so its length goes along. An empty value passes
                // 0, although the buffer has one element.
                cniSetElementBitArrayValue(&rc, to, buffer.data(), n);
            } else {
                n = cniElementByteArrayValue(&rc, from, buffer.data(), static_cast<int>(n));
                cniSetElementByteArrayValue(&rc, to, buffer.data(), n);
            }
            break;
        }
        case CCI_VALUE_TYPE_TIME:
            cniSetElementTimeValue(&rc, to, cniElementTimeValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_GMTTIME:
            cniSetElementGmtTimeValue(&rc, to, cniElementGmtTimeValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_DATE:
            cniSetElementDateValue(&rc, to, cniElementDateValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_TIMESTAMP:
            cniSetElementTimestampValue(&rc, to, cniElementTimestampValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_GMTTIMESTAMP:
            cniSetElementGmtTimestampValue(&rc, to, cniElementGmtTimestampValue(&rc, from));
            break;
        case CCI_VALUE_TYPE_INTERVAL:
            cniSetElementIntervalValue(&rc, to, cniElementIntervalValue(&rc, from));
            break;
        default:
            break;
    }
}

// Writes a literal, converted to the value type the element already has.
// Returns an error text or empty.
std::string setLiteral(CciElement* target, const std::string& literal) {
    // The type already on the target decides how the literal is read: '42' becomes the number 42
    // in an integer field, but the characters 42 in a new one.
    int rc = 0;
    int type = cniElementValueType(&rc, target);
    if (type == CCI_VALUE_TYPE_INTEGER) {
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(literal.c_str(), &end, 10);
        // strtoll signals trouble in three ways, each tested here: empty text would pass as 0,
        // *end is non-zero for "12x", and errno is set when the number does not fit.
        if (literal.empty() || *end || errno)
            return "'" + literal + "' is not an integer";
        cniSetElementIntegerValue(&rc, target, v);
    } else if (type == CCI_VALUE_TYPE_BYTEARRAY) {
        // The literal's characters are stored as bytes just as they stand; they are not read as
        // hexadecimal digits.
        cniSetElementByteArrayValue(&rc, target, reinterpret_cast<const CciByte*>(literal.data()),
                                    static_cast<int>(literal.size()));
    } else {
        cniSetElementCharacterValue(&rc, valueHolder(target), wide(literal).data(), -1);
    }
    return rc == CCI_SUCCESS ? std::string()
                             : "the value is refused (return code " + std::to_string(rc) + ")";
}

// Sends on a changed copy of each message. Every attribute except label is one assignment, with
// the target path as name and a path or quoted literal as value. Sources are read from the
// incoming message and not from the copy, so Root.XML.a = Root.XML.b together with Root.XML.b =
// Root.XML.a swaps two values.
class SetFieldsNode : public BuiltinNode {
  public:
    SetFieldsNode() : BuiltinNode(kSetFieldsClass) {}
    struct Assignment {
        std::string target;
        bool literal = false;
        std::string source;  // a path, or the literal's text
    };
    int set(const std::string& name, const std::string& value) override {
        if (name == "label") {
            values[name] = value;
            return CCI_SUCCESS;
        }
        // A name outside the tree is merely unknown, while one that starts like a path but is
        // malformed, such as "Root.a..b", raises a configuration exception.
        if (name.rfind("Root.", 0) != 0)
            return CCI_ATTRIBUTE_UNKNOWN;
        if (!validPath(name))
            badValue(name, value, "the field is not a path Root.<name>.<name>...");
        Assignment a{name, false, value};
        // The length test keeps a single quote character from counting as both opening and closing
        // quote. 'ABC' gives ABC, '' gives an empty text, and quotes further inside stay as they
        // are.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            a.literal = true;
            a.source = value.substr(1, value.size() - 2);
        } else if (!validPath(value)) {
            badValue(name, value,
                     "the value is a path (Root.MQMD.MsgId) or a literal in single quotes");
        }
        // Setting a target again replaces the assignment where it stands, which keeps the order of
        // execution and the index of the name.
        for (Assignment& old : assignments)
            if (old.target == name) {
                old = a;
                values[name] = value;
                return CCI_SUCCESS;
            }
        assignments.push_back(a);
        values[name] = value;
        return CCI_SUCCESS;
    }
    std::vector<std::string> names() const override {
        std::vector<std::string> n{"label"};
        for (const Assignment& a : assignments) n.push_back(a.target);
        return n;
    }
    // Copies the whole tree, applies the assignments in order and propagates the copy; the
    // incoming message stays unchanged for whoever sent it. The first assignment that fails raises
    // an exception, so a half-changed message is never passed on.
    void evaluate(CciMessage* d, CciMessage* e, CciMessage* m) override {
        int rc = 0;
        CciMessageContext* context = cniGetMessageContext(&rc, m);
        CciMessage* copy = cniCreateMessage(&rc, context);
        if (!copy)
            raise(CCI_FATAL_EXCEPTION, kMsgSetFieldFailed, "SetFieldsNode::evaluate",
                  "cannot create a message", nodeName);
        // Deletes the copy on return and also when an exception passes through, be it raised here
        // or further down the flow.
        std::unique_ptr<CciMessage, void (*)(CciMessage*)> guard(copy, [](CciMessage* p) {
            int ignored = 0;
            cniDeleteMessage(&ignored, p);
        });
        CciElement* sourceRoot = cniRootElement(&rc, m);
        CciElement* root = cniRootElement(&rc, copy);
        cniCopyElementTree(&rc, sourceRoot, root);
        for (const Assignment& a : assignments) {
            std::string why = assign(sourceRoot, root, a);
            if (!why.empty())
                raise(CCI_RECOVERABLE_EXCEPTION, kMsgSetFieldFailed, "SetFieldsNode::evaluate",
                      "cannot set " + a.target + ": " + why, nodeName);
        }
        propagate(out, d, e, copy);
    }

  private:
    // Carries out one assignment and returns an error text or an empty string. The target is
    // created first, so it can exist in the copy even when the source turns out to be missing.
    std::string assign(CciElement* sourceRoot, CciElement* root, const Assignment& a) {
        CciElement* target = makePath(root, a.target);
        if (!target)
            return "the field cannot be created";
        if (a.literal)
            return setLiteral(target, a.source);
        CciElement* from = findPath(sourceRoot, a.source);
        if (!from)
            return "the message has no " + a.source;
        int rc = 0;
        // No value of its own means a folder. Its children go into the copy while from belongs to
        // the incoming message, so emptying the target cannot remove what is about to be copied.
        if (cniElementValueType(&rc, from) == CCI_VALUE_TYPE_UNKNOWN) {
            // A folder: its children replace the target's.
            for (CciElement* c = cniFirstChild(&rc, target); c;) {
                // Taken before the detach, after which c no longer leads to its sibling.
                CciElement* next = cniNextSibling(&rc, c);
                cniDetach(&rc, c);
                c = next;
            }
            cniCopyElementTree(&rc, from, target);
        } else {
            copyValue(from, target);
        }
        return rc == CCI_SUCCESS ? std::string()
                                 : "the copy failed (return code " + std::to_string(rc) + ")";
    }
    std::vector<Assignment> assignments;
};

// ------------------------------------------------------------- trace node

std::string valueText(CciElement* e) {
    int rc = 0;
    switch (cniElementValueType(&rc, e)) {
        case CCI_VALUE_TYPE_UNKNOWN:
            return {};
        case CCI_VALUE_TYPE_BOOL:
            return cniElementBooleanValue(&rc, e) ? "TRUE" : "FALSE";
        case CCI_VALUE_TYPE_INTEGER:
            return std::to_string(cniElementIntegerValue(&rc, e));
        case CCI_VALUE_TYPE_REAL:
            return std::to_string(cniElementRealValue(&rc, e));
        case CCI_VALUE_TYPE_CHAR:
        case CCI_VALUE_TYPE_DECIMAL: {
            bool decimal = cniElementValueType(&rc, e) == CCI_VALUE_TYPE_DECIMAL;
            CciChar probe[1];
            // Same two steps as in copyValue: ask for the size, clear rc, then fetch.
            int n = decimal ? cniElementDecimalValue(&rc, e, probe, 1)
                            : cniElementCharacterValue(&rc, e, probe, 1);
            std::vector<CciChar> buffer(static_cast<std::size_t>(std::max(n, 1)), 0);
            rc = 0;
            if (decimal)
                cniElementDecimalValue(&rc, e, buffer.data(), static_cast<int>(buffer.size()));
            else
                cniElementCharacterValue(&rc, e, buffer.data(), static_cast<int>(buffer.size()));
            return "'" + narrow(buffer.data()) + "'";
        }
        case CCI_VALUE_TYPE_BYTEARRAY: {
            CciByte probe[1];
            int n = cniElementByteArrayValue(&rc, e, probe, 0);
            std::vector<CciByte> buffer(static_cast<std::size_t>(std::max(n, 1)));
            rc = 0;
            n = cniElementByteArrayValue(&rc, e, buffer.data(), n);
            return "X'" + hex(buffer.data(), static_cast<std::size_t>(std::max(n, 0))) + "'";
        }
        // Dates, times and other types appear only by their type number.
        default:
            return "(value of type " + std::to_string(cniElementValueType(&rc, e)) + ")";
    }
}

// Appends e and everything below it, one line per element, indented by two blanks per level. Each
// line starts with its newline, so the text ends without one. A folder a holding the text x gives
// "a" and, beneath it, "(text) = 'x'".
void dumpTree(CciElement* e, int depth, std::string* out) {
    int rc = 0;
    CciChar probe[1];
    int n = cniElementName(&rc, e, probe, 1);
    std::vector<CciChar> name(static_cast<std::size_t>(std::max(n, 1)), 0);
    rc = 0;
    cniElementName(&rc, e, name.data(), static_cast<int>(name.size()));
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += name[0] ? narrow(name.data()) : "(text)";
    std::string value = valueText(e);
    if (!value.empty())
        line += " = " + value;
    *out += "\n" + line;
    // Limits the recursion, and so the stack, on very deep trees: an element at depth 201 is still
    // written, its children are not.
    if (depth > 200)
        return;
    for (CciElement* c = cniFirstChild(&rc, e); c; c = cniNextSibling(&rc, c))
        dumpTree(c, depth + 1, out);
}

class TraceNode : public BuiltinNode {
  public:
    TraceNode() : BuiltinNode(kTraceClass) { values = {{"label", ""}}; }
    int set(const std::string& name, const std::string& value) override {
        if (!values.count(name))
            return CCI_ATTRIBUTE_UNKNOWN;
        values[name] = value;
        return CCI_SUCCESS;
    }
    std::vector<std::string> names() const override { return {"label"}; }
    // Collects the whole tree into one text and logs it with a single call, then passes on the
    // same message without changing it.
    void evaluate(CciMessage* d, CciMessage* e, CciMessage* m) override {
        int rc = 0;
        std::string text = "trace node '" + nodeName + "'";
        const std::string& label = values.at("label");
        if (!label.empty() && label != nodeName)  // the broker labels a node by its name
            text += " (" + label + ")";
        text += ":";
        dumpTree(cniRootElement(&rc, m), 0, &text);
        logLine(Level::Info, text);
        propagate(out, d, e, m);
    }
};

// Ends every message that reaches it with a user exception and propagates nothing, so a flow can
// test or force its failure path.
class ThrowNode : public BuiltinNode {
  public:
    ThrowNode() : BuiltinNode(kThrowClass) {
        values = {{"label", ""}, {"messageNumber", "2001"}, {"text", "raised by a ThrowNode"}};
    }
    int set(const std::string& name, const std::string& value) override {
        if (!values.count(name))
            return CCI_ATTRIBUTE_UNKNOWN;
        // The upper limit is the largest number parseCount can read, and the check means std::stoi
        // in evaluate always gets plain digits that fit an int.
        if (name == "messageNumber" && parseCount(value, 0, 999999999) < 0)
            badValue(name, value, "the message number is a number from 0 to 999999999");
        values[name] = value;
        return CCI_SUCCESS;
    }
    std::vector<std::string> names() const override { return {"label", "messageNumber", "text"}; }
    void evaluate(CciMessage*, CciMessage*, CciMessage*) override {
        cciThrowException(nullptr, CCI_USER_EXCEPTION, __FILE__, __LINE__, "ThrowNode::evaluate",
                          kSource, std::stoi(values.at("messageNumber")), values.at("text").c_str(),
                          nodeName.c_str(), values.at("text").c_str(), static_cast<char*>(nullptr));
    }
};

// --------------------------------------------------------- the callbacks

BuiltinNode* self(CciContext* context) {
    return static_cast<BuiltinNode*>(context);
}

// Makes the node for a class name and gives it its terminals; null for a name that is not one of
// the five. After release() the broker owns the node, until it calls builtinDelete.
extern "C" CciContext* builtinCreate(CciFactory*, const CciChar* className, CciNode* node) {
    std::string cls = narrow(className);
    std::unique_ptr<BuiltinNode> n;
    if (cls == kQueueInputClass)
        n = std::make_unique<QueueInputNode>();
    else if (cls == kQueueOutputClass)
        n = std::make_unique<QueueOutputNode>();
    else if (cls == kSetFieldsClass)
        n = std::make_unique<SetFieldsNode>();
    else if (cls == kTraceClass)
        n = std::make_unique<TraceNode>();
    else if (cls == kThrowClass)
        n = std::make_unique<ThrowNode>();
    else
        return nullptr;
    int rc = 0;
    // A queue input node starts the flow, so nothing can be connected in front of it.
    if (cls != kQueueInputClass)
        cniCreateInputTerminal(&rc, node, wide("in").data());
    n->out = cniCreateOutputTerminal(&rc, node, wide("out").data());
    return n.release();
}

extern "C" void builtinDelete(CciContext* context) {
    // The node is deleted through its base class, which works because that destructor is virtual.
    delete self(context);
}

// Callers list the attributes by counting index up from 0 until the answer is no longer
// CCI_SUCCESS. Each call builds the list afresh, so it includes assignments added to a
// SetFieldsNode since.
extern "C" int builtinAttributeName(CciContext* context, int index, CciChar* buffer, int size) {
    std::vector<std::string> names = self(context)->names();
    if (index < 0 || static_cast<std::size_t>(index) >= names.size() || !buffer)
        return CCI_ATTRIBUTE_UNKNOWN;
    std::vector<CciChar> w = wide(names[static_cast<std::size_t>(index)]);
    if (static_cast<int>(w.size()) > size)
        return CCI_ATTRIBUTE_UNKNOWN;
    std::copy(w.begin(), w.end(), buffer);
    return CCI_SUCCESS;
}

// A null name or value arrives as an empty string, thanks to narrow. A rejected value leaves as an
// exception, not as a return code.
extern "C" int builtinSetAttribute(CciContext* context, const CciChar* name, const CciChar* value) {
    return self(context)->set(narrow(name), narrow(value));
}

extern "C" int builtinGetAttribute(CciContext* context, const CciChar* name, CciChar* buffer,
                                   int size) {
    std::string value;
    if (!self(context)->get(narrow(name), &value))
        return CCI_ATTRIBUTE_UNKNOWN;
    std::vector<CciChar> w = wide(value);
    // The size needed includes the terminator: "XML" takes a buffer of 4. Nothing is written when
    // it does not fit.
    if (!buffer || static_cast<int>(w.size()) > size)
        return CCI_BUFFER_TOO_SMALL;
    std::copy(w.begin(), w.end(), buffer);
    return CCI_SUCCESS;
}

extern "C" void builtinEvaluate(CciContext* context, CciMessage* destinationList,
                                CciMessage* exceptionList, CciMessage* message) {
    self(context)->evaluate(destinationList, exceptionList, message);
}

// Fills a fixed-width field without a terminator: "MQSTR" in 8 characters is followed by three
// pads. Longer text is cut silently; setField is the variant that refuses it.
void padded(char* field, std::size_t width, const std::string& text, char pad) {
    std::memset(field, pad, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// The binary counterpart of padded: a short value is filled up with zeros, so 3 bytes in a 24-byte
// id are followed by 21 zeros, and a long one is cut.
void bytes(unsigned char* field, std::size_t width, const std::vector<uint8_t>& value) {
    std::memset(field, 0, width);
    std::memcpy(field, value.data(), std::min(width, value.size()));
}

}  // namespace

// ------------------------------------------------------------ unit of work

thread_local UnitOfWork* tlsUnit = nullptr;

// Null on a thread that has not set a unit of work; each thread sees only its own.
UnitOfWork* currentUnitOfWork() {
    return tlsUnit;
}
// Stores the pointer without owning the unit, so the thread must set another one or null before
// the unit is destroyed.
void setCurrentUnitOfWork(UnitOfWork* unit) {
    tlsUnit = unit;
}

// Closes the queues that put opened, which needs connection_ to be still usable. It neither
// commits nor backs out.
UnitOfWork::~UnitOfWork() {
    for (auto& [name, object] : outputs_) {
        MQLONG cc = 0, reason = 0;
        MQCLOSE(connection_, &object, MQCO_NONE, &cc, &reason);
    }
}

// Puts one message and returns MQRC_NONE or the reason for the failure. A queue is opened at its
// first put and its handle kept in outputs_, so later puts to the same name skip the open.
MQLONG UnitOfWork::put(const std::string& queue, MQMD* md, MQLONG putOptions, const void* data,
                       std::size_t length) {
    MQLONG cc = 0, reason = 0;
    auto it = outputs_.find(queue);
    if (it == outputs_.end()) {
        MQOD od = {MQOD_DEFAULT};
        if (!setField(od.ObjectName, sizeof od.ObjectName, queue))
            return MQRC_OBJECT_NAME_ERROR;
        MQHOBJ object = MQHO_UNUSABLE_HOBJ;
        MQOPEN(connection_, &od, MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, &object, &cc, &reason);
        // A failed open is not remembered, so the next put to this queue tries again.
        if (cc == MQCC_FAILED)
            return reason;
        it = outputs_.emplace(queue, object).first;
    }
    MQPMO pmo = {MQPMO_DEFAULT};
    pmo.Options = putOptions;
    // MQPUT writes to md, for example the id it generated, so the caller's descriptor changes. The
    // data is only read; the const_cast merely suits the C signature.
    MQPUT(connection_, it->second, md, &pmo, static_cast<MQLONG>(length), const_cast<void*>(data),
          &cc, &reason);
    // A warning counts as success. A failure without a reason must not look like MQRC_NONE to the
    // caller, so it is given a code of its own.
    return cc == MQCC_FAILED ? (reason ? reason : MQRC_UNEXPECTED_ERROR) : MQRC_NONE;
}

// ---------------------------------------------------------------- public

std::string registerBuiltinClasses() {
    // The first call registers the classes and concurrent callers wait for it. The outcome is
    // kept: later calls return the same text, and a failed registration is not tried again.
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        int rc = 0;
        CciFactory* factory = cniCreateNodeFactory(&rc, wide("DockelBrokerNodes").data());
        if (!factory) {
            error =
                "cannot create the broker's node factory (return code " + std::to_string(rc) + ")";
            return;
        }
        CNI_VFT vft = CNI_VFT_INITIALISER;
        vft.createNodeContext = builtinCreate;
        vft.deleteNodeContext = builtinDelete;
        vft.getAttributeName = builtinAttributeName;
        vft.setAttribute = builtinSetAttribute;
        vft.getAttribute = builtinGetAttribute;
        vft.evaluate = builtinEvaluate;
        // All five classes share one function table; builtinCreate tells them apart by name. A new
        // class must therefore be added here, in isBuiltin and in builtinCreate.
        for (const char* cls :
             {kQueueInputClass, kQueueOutputClass, kSetFieldsClass, kTraceClass, kThrowClass}) {
            cniDefineNodeClass(&rc, factory, wide(cls).data(), &vft);
            if (rc != CCI_SUCCESS) {
                error = std::string("cannot define the node class ") + cls + " (return code " +
                        std::to_string(rc) + ")";
                return;
            }
        }
    });
    return error;
}

namespace {
bool isBuiltin(const std::string& className) {
    for (const char* cls :
         {kQueueInputClass, kQueueOutputClass, kSetFieldsClass, kTraceClass, kThrowClass})
        if (className == cls)
            return true;
    return false;
}
}  // namespace

// Casts without asking for the class, so the context must belong to one of the built-in nodes.
void setBuiltinNodeName(CciContext* context, const std::string& name) {
    self(context)->nodeName = name;
}

std::string checkBuiltinNode(CciContext* context, const std::string& className,
                             MQHCONN connection) {
    // A context of any other class is not a BuiltinNode, and casting it would be undefined; such
    // nodes are passed over without complaint.
    if (!isBuiltin(className))
        return {};
    // Clears the unit of work of the calling thread, so this must not run in the middle of one: a
    // queue output node evaluated afterwards would find none.
    setCurrentUnitOfWork(nullptr);
    return self(context)->check(connection);
}

// The downcast is not checked at run time: the context must be that of a queue input node.
InputSettings inputSettings(CciContext* context) {
    return static_cast<QueueInputNode*>(self(context))->settings();
}

// Reads a fixed-width field, which has no terminator when it is full, hence the bound on n. It
// ends at the first zero and then drops trailing blanks: "QL.IN   " gives "QL.IN", blanks inside
// stay, and an all-blank field gives an empty string.
std::string fieldText(const char* field, std::size_t width) {
    std::size_t n = 0;
    while (n < width && field[n]) ++n;
    while (n > 0 && field[n - 1] == ' ') --n;
    return std::string(field, n);
}

// Text of exactly width characters fits, as no terminator is needed. Longer text is refused with
// the field untouched, since a shortened queue name could name a different queue.
bool setField(char* field, std::size_t width, const std::string& text) {
    if (text.size() > width)
        return false;
    padded(field, width, text, ' ');
    return true;
}

// Two digits per byte, upper half first: 0x2f gives "2f", and 0x05 keeps its leading zero.
std::string hex(const unsigned char* data, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Copies a received MQMD into the form the message tree uses: text fields lose their padding, ids
// keep their full width including zeros. Any version except 1 is recorded as 2.
cni::Descriptor descriptorFromMq(const MQMD& md) {
    cni::Descriptor d;
    d.version = md.Version == 1 ? 1 : 2;
    d.report = md.Report;
    d.msgType = md.MsgType;
    d.expiry = md.Expiry;
    d.feedback = md.Feedback;
    d.encoding = md.Encoding;
    d.codedCharSetId = md.CodedCharSetId;
    d.format = fieldText(md.Format, sizeof md.Format);
    d.priority = md.Priority;
    d.persistence = md.Persistence;
    d.msgId.assign(md.MsgId, md.MsgId + sizeof md.MsgId);
    d.correlId.assign(md.CorrelId, md.CorrelId + sizeof md.CorrelId);
    d.backoutCount = md.BackoutCount;
    d.replyToQ = fieldText(md.ReplyToQ, sizeof md.ReplyToQ);
    d.replyToQMgr = fieldText(md.ReplyToQMgr, sizeof md.ReplyToQMgr);
    d.userIdentifier = fieldText(md.UserIdentifier, sizeof md.UserIdentifier);
    d.accountingToken.assign(md.AccountingToken, md.AccountingToken + sizeof md.AccountingToken);
    d.applIdentityData = fieldText(md.ApplIdentityData, sizeof md.ApplIdentityData);
    d.putApplType = md.PutApplType;
    d.putApplName = fieldText(md.PutApplName, sizeof md.PutApplName);
    d.putDate = fieldText(md.PutDate, sizeof md.PutDate);
    d.putTime = fieldText(md.PutTime, sizeof md.PutTime);
    d.applOriginData = fieldText(md.ApplOriginData, sizeof md.ApplOriginData);
    d.groupId.assign(md.GroupId, md.GroupId + sizeof md.GroupId);
    d.msgSeqNumber = md.MsgSeqNumber;
    d.offset = md.Offset;
    d.msgFlags = md.MsgFlags;
    d.originalLength = md.OriginalLength;
    return d;
}

// The reverse of descriptorFromMq: texts are padded with blanks again, ids with zeros, and
// whatever is too long is cut to the field.
MQMD mqFromDescriptor(const cni::Descriptor& d) {
    MQMD md = {MQMD_DEFAULT};
    // Set whatever d.version says, because the queue manager looks at the group, sequence, offset
    // and flag fields below only from version 2 on.
    md.Version = 2;
    md.Report = d.report;
    md.MsgType = d.msgType;
    md.Expiry = d.expiry;
    md.Feedback = d.feedback;
    md.Encoding = d.encoding;
    md.CodedCharSetId = d.codedCharSetId;
    padded(md.Format, sizeof md.Format, d.format, ' ');
    md.Priority = d.priority;
    md.Persistence = d.persistence;
    bytes(md.MsgId, sizeof md.MsgId, d.msgId);
    bytes(md.CorrelId, sizeof md.CorrelId, d.correlId);
    md.BackoutCount = d.backoutCount;
    padded(md.ReplyToQ, sizeof md.ReplyToQ, d.replyToQ, ' ');
    padded(md.ReplyToQMgr, sizeof md.ReplyToQMgr, d.replyToQMgr, ' ');
    padded(md.UserIdentifier, sizeof md.UserIdentifier, d.userIdentifier, ' ');
    bytes(md.AccountingToken, sizeof md.AccountingToken, d.accountingToken);
    padded(md.ApplIdentityData, sizeof md.ApplIdentityData, d.applIdentityData, ' ');
    md.PutApplType = d.putApplType;
    padded(md.PutApplName, sizeof md.PutApplName, d.putApplName, ' ');
    padded(md.PutDate, sizeof md.PutDate, d.putDate, ' ');
    padded(md.PutTime, sizeof md.PutTime, d.putTime, ' ');
    padded(md.ApplOriginData, sizeof md.ApplOriginData, d.applOriginData, ' ');
    bytes(md.GroupId, sizeof md.GroupId, d.groupId);
    md.MsgSeqNumber = d.msgSeqNumber;
    md.Offset = d.offset;
    md.MsgFlags = d.msgFlags;
    md.OriginalLength = d.originalLength;
    return md;
}

}  // namespace broker
