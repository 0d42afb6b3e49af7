// Private structures of the broker interface library: the objects behind the
// opaque handles of cni.h, the broker exception, the log sinks, and the C++
// entry points the engine and the runtime use. Nothing here is exported to
// plug-ins.
//
// Ownership
//  - A CciMessageContext owns its messages; a message owns every element of
//    its tree and every element detached from it (CciMessage::detached).
//  - Elements made together (a copied subtree, a parsed descriptor) share one
//    allocation, an ElementBlock: each element is still owned and freed on its
//    own as above, and may move to another message (of any context); the block
//    counts its live elements and is freed with the last of them. A freed
//    element's slot keeps kDeadMagic until then.
//  - Every element records its owning message (owner), so that a change marks
//    the message's bit stream out of date in O(1).
//  - Factories and their classes live until the process ends; a node owns its
//    terminals; a terminal's wires point at other nodes' input terminals.
//
// Thread safety: a message context and everything in it belongs to one thread
// at a time. What elements of several contexts may share (their blocks, the
// long names, texts and byte values copies share) is counted atomically. The
// factory registry and the log sinks take their own mutexes.
// The pending exception is per thread.
#ifndef DOCKEL_BROKER_INTERNAL_H
#define DOCKEL_BROKER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/cni.h"
#include "broker/engine.h"

namespace cni::detail {

// Handle kinds, checked on every call so that a handle of the wrong kind gives
// CCI_INV_HANDLE instead of undefined behaviour.
enum Magic : uint32_t {
    kElementMagic = 0x454c4d54,
    kMessageMagic = 0x4d534720,
    kContextMagic = 0x43545854,
    kNodeMagic = 0x4e4f4445,
    kTerminalMagic = 0x5445524d,
    kFactoryMagic = 0x46414354,
    kDeadMagic = 0xdeaddead,
};

// The parser that owns an element; decides how the body is written.
enum class Parser : uint8_t { Generic, Mqmd, Xml, Blob };

// An immutable array of T (element names, texts and byte values). Up to
// kInline items are held in place; a longer array lives in one allocation
// that copies share (an atomic count, as a copy may go to another message
// context and thread), so copying never allocates and never throws. A new
// value replaces the whole array.
template <class T, std::size_t kInline>
class SharedArray {
  public:
    SharedArray() noexcept = default;
    SharedArray(const SharedArray& other) noexcept : size_(other.size_), u_(other.u_) {
        if (size_ > kInline)
            u_.rep->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedArray(SharedArray&& other) noexcept : size_(other.size_), u_(other.u_) {
        other.size_ = 0;
    }
    SharedArray& operator=(const SharedArray& other) noexcept {
        if (other.size_ > kInline)
            other.u_.rep->refs.fetch_add(1, std::memory_order_relaxed);  // first: self too
        drop();
        size_ = other.size_;
        u_ = other.u_;
        return *this;
    }
    SharedArray& operator=(SharedArray&& other) noexcept {
        if (this != &other) {
            drop();
            size_ = other.size_;
            u_ = other.u_;
            other.size_ = 0;
        }
        return *this;
    }
    ~SharedArray() { drop(); }

    void assign(const T* items, std::size_t count);  // elements.cpp
    void assign(const T* first, const T* last) {
        assign(first, static_cast<std::size_t>(last - first));
    }

    const T* data() const noexcept { return size_ > kInline ? u_.rep->items() : u_.small; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }

  private:
    struct Rep {
        std::atomic<uint32_t> refs;
        T* items() { return reinterpret_cast<T*>(this + 1); }
    };
    union Storage {
        T small[kInline];
        Rep* rep;
    };
    static_assert(sizeof(T) * kInline >= sizeof(Rep*));

    void swap(SharedArray& other) noexcept {
        std::swap(size_, other.size_);
        std::swap(u_, other.u_);
    }
    void drop() noexcept {
        if (size_ > kInline && u_.rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            u_.rep->~Rep();
            ::operator delete(u_.rep);
        }
    }

    std::size_t size_ = 0;
    Storage u_{};
};

// Element names and CHAR and DECIMAL texts.
class Text : public SharedArray<char16_t, 12> {
  public:
    Text() = default;
    Text(std::u16string_view text) { assign(text.data(), text.size()); }
    Text& operator=(std::u16string_view text) {
        assign(text.data(), text.size());
        return *this;
    }
    operator std::u16string_view() const noexcept { return {data(), size()}; }
    friend bool operator==(const Text& a, std::u16string_view b) noexcept {
        return std::u16string_view(a) == b;
    }
};

// BYTEARRAY and BITARRAY values; a message identifier fits in place.
using Bytes = SharedArray<CciByte, 24>;

extern template class SharedArray<char16_t, 12>;
extern template class SharedArray<CciByte, 24>;

struct Value {
    int type = CCI_VALUE_TYPE_UNKNOWN;
    CciBool boolean = 0;
    CciInt integer = 0;
    CciReal real = 0;
    CCI_TIME time{};
    CCI_DATE date{};
    CCI_TIMESTAMP timestamp{};
    CCI_INTERVAL interval{};
    Text text;    // CHAR, DECIMAL
    Bytes bytes;  // BYTEARRAY, BITARRAY
};

// Message numbers of the library's own exceptions (message source
// kBrokerMessageSource).
inline constexpr std::u16string_view kBrokerMessageSource = u"DockelBroker";
enum BrokerMessage : int {
    kMsgXmlParseError = 1001,
    kMsgBitstreamError = 1002,
    kMsgUnexpectedException = 1003,
    kMsgNodeCreation = 1004,
};

// ---------------------------------------------------------------- text

std::u16string toUtf16(std::string_view utf8);  // invalid input: throws std::invalid_argument
std::string toUtf8(std::u16string_view utf16);  // unpaired surrogates become U+FFFD
bool validUtf8(std::string_view text);
// Decodes one UTF-8 sequence at s[i] (i < s.size()); returns its length in
// bytes and the code point through cp, or 0 (cp unchanged) for an invalid or
// truncated sequence, an overlong form, a surrogate or a value above U+10FFFF.
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t* cp);
// Writes the UTF-8 form of code point cp (at most U+10FFFF) to out, which has room for 4
// bytes; returns the number of bytes written.
int encodeUtf8(char32_t cp, unsigned char* out);
std::u16string wide(const CciChar* text);  // copy of a terminated text; null gives empty

// ---------------------------------------------------------------- trees

CciElement* newElement(CciMessage* owner, Parser parser);
void freeTree(CciElement* top);  // the element and its subtree (iterative)

struct ElementBlock;  // elements.cpp

// Makes up to `count` elements from a few shared allocations instead of one
// each (past `count`, from newElement). Elements it made are like any other;
// the batch only holds the slots it has not handed out, until it ends.
class ElementBatch {
  public:
    explicit ElementBatch(std::size_t count) : remaining_(count) {}
    ElementBatch(const ElementBatch&) = delete;
    ElementBatch& operator=(const ElementBatch&) = delete;
    ~ElementBatch();
    CciElement* make(CciMessage* owner, Parser parser);

  private:
    ElementBlock* block_ = nullptr;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::size_t remaining_;  // elements still to come after this block
};

void linkLastChild(CciElement* parent, CciElement* child);
void linkFirstChild(CciElement* parent, CciElement* child);
void linkAfter(CciElement* anchor, CciElement* element);
void linkBefore(CciElement* anchor, CciElement* element);
void unlink(CciElement* element);  // from parent and siblings
void markChanged(CciElement* element);
// Deep copy of element (not linked anywhere) owned by owner; its elements come
// from batch, which should have room for treeSize(element) of them.
CciElement* copyTree(const CciElement* element, CciMessage* owner, ElementBatch& batch);
std::size_t treeSize(const CciElement* top);  // the element and its descendants
void setOwner(CciElement* top, CciMessage* owner);
CciElement* firstChildNamed(CciElement* parent, std::u16string_view name);
// Text form of a value (for XML and the engine); boolTexts[0/1].
std::string valueText(const Value& value, const char* falseText, const char* trueText);

// ---------------------------------------------------------------- messages

CciMessage* newMessage(CciMessageContext* context, bool brokerOwned);

// Parses bitstream into message (which must be empty but for its root).
// Throws BrokerException (parser exception) on a malformed bit stream.
void parseBitstream(CciMessage* message, const CciByte* data, std::size_t length, Parser body);
// Creates the default descriptor folder as the last child of parent.
CciElement* createDescriptorFolder(CciElement* parent);
// Writes the message's tree as a bit stream; returns a CCI_ return code.
int writeBitstream(const CciMessage* message, std::vector<CciByte>* out);

// XML body: parse text into children of body; throws BrokerException.
void parseXmlBody(CciElement* body, const char* data, std::size_t length);
// Appends the XML text of body's children; returns a CCI_ return code.
int writeXmlBody(const CciElement* body, std::string* out);

// ---------------------------------------------------------------- exceptions

struct ExceptionData {
    int type = 0;
    std::string file;
    int line = 0;
    std::string function;
    std::u16string messageSource;
    int messageNumber = 0;
    std::string traceText;
    std::vector<std::string> inserts;
};

// The exception cciThrowException raises. Deliberately not derived from
// std::exception, so that plug-in handlers for standard exceptions leave it
// alone.
class BrokerException {
  public:
    explicit BrokerException(std::shared_ptr<const ExceptionData> data) : data_(std::move(data)) {}
    const std::shared_ptr<const ExceptionData>& data() const { return data_; }

  private:
    std::shared_ptr<const ExceptionData> data_;
};

[[noreturn]] void raise(int type, int messageNumber, std::string traceText,
                        std::vector<std::string> inserts = {}, const char* function = "");
void setPending(std::shared_ptr<const ExceptionData> data);
std::shared_ptr<const ExceptionData> pending();
void clearPending();
Record toRecord(const ExceptionData& data);

// Runs fn, a call into node code. A broker exception, a standard exception or
// anything else thrown becomes the pending exception; returns CCI_SUCCESS or
// CCI_EXCEPTION. Forced unwinding (thread cancellation) passes through.
int callNode(const std::function<void()>& fn);

// ---------------------------------------------------------------- log

using LogSink = std::function<void(const Record&)>;
// Installs sink on top of the sink stack; returns its id for removal.
int pushLogSink(LogSink sink);
void popLogSink(int id);
void writeLog(const Record& record);

// ---------------------------------------------------------------- nodes

struct NodeIdentity {
    std::string broker;
    std::string executionGroup;
    std::string flow;
    std::string queueManager;
    bool deploymentCheck = false;  // see CNI_BROKER_INFO_ST::deploymentCheck
};

// Creates a node of the class in a flow: calls createNodeContext. Returns the
// node, or null with *returnCode CCI_INV_NAME (class unknown), CCI_FAILURE
// (null context) or CCI_EXCEPTION (pending).
CciNode* createNode(std::u16string_view className, std::string_view nodeName, NodeIdentity identity,
                    int* returnCode);
// Calls deleteNodeContext (exceptions become pending) and frees the node.
int destroyNode(CciNode* node);
CciContext* nodeContext(CciNode* node);
const std::string& nodeName(CciNode* node);
const NodeIdentity& nodeIdentity(CciNode* node);
const CNI_VFT& nodeFunctions(CciNode* node);
CciTerminal* findTerminal(CciNode* node, std::u16string_view name, bool input);
std::vector<std::string> terminalNames(CciNode* node, bool input);

using SinkFn = std::function<void(CciMessage* message, CciMessage* destinationList,
                                  CciMessage* exceptionList)>;
void wire(CciTerminal* from, CciTerminal* to);
void wireSink(CciTerminal* from, SinkFn sink);
void unwireNode(CciNode* node);  // removes wires to and from the node
// Evaluates the node with the message (exceptions pass through).
void evaluateNode(CciNode* node, CciMessage* destinationList, CciMessage* exceptionList,
                  CciMessage* message);

// Asks every factory that has a report function for its answer to request, one element per
// line, the factories in the order they were created. A report function that throws ends its
// answer there.
std::vector<std::string> collectReports(const std::string& request);

// Message contexts for one evaluation.
CciMessageContext* newMessageContext();
void deleteMessageContext(CciMessageContext* context);

}  // namespace cni::detail

// ------------------------------------------------------- handle structures

struct CciElement {
    uint32_t magic = cni::detail::kElementMagic;
    cni::detail::Parser parser = cni::detail::Parser::Generic;
    int type = CCI_ELEMENT_TYPE_UNKNOWN;
    cni::detail::Text name;
    cni::detail::Value value;
    CciMessage* owner = nullptr;
    cni::detail::ElementBlock* block = nullptr;  // null: allocated on its own
    CciElement* parent = nullptr;
    CciElement* firstChild = nullptr;
    CciElement* lastChild = nullptr;
    CciElement* prev = nullptr;
    CciElement* next = nullptr;
};

struct CciMessage {
    uint32_t magic = cni::detail::kMessageMagic;
    CciMessageContext* context = nullptr;
    CciElement* root = nullptr;
    std::vector<CciElement*> detached;  // tops of detached subtrees
    std::vector<CciByte> bitstream;
    bool changed = true;       // the tree differs from bitstream
    bool brokerOwned = false;  // the input, environment and list messages
    ~CciMessage();
};

struct CciMessageContext {
    uint32_t magic = cni::detail::kContextMagic;
    std::vector<std::unique_ptr<CciMessage>> messages;
    CciMessage* environment = nullptr;
};

#endif  // DOCKEL_BROKER_INTERNAL_H
