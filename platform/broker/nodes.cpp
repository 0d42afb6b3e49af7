// Node factories and classes, nodes, terminals, wiring and propagation, and
// the broker information record.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "broker/internal.h"

using namespace cni::detail;

// Keeps a process-wide registry of factories and their node classes, creates nodes from them, and
// passes messages along the wires between terminals. A plug-in defines a class by a function
// table; createNode finds it by name and calls it to make the node's context, and terminals can
// then be added to the node. Wires are recorded at both ends, so a node can be unwired from either
// side before it is destroyed. Propagation is a direct call: an output terminal runs each target
// node's evaluate function or sink in turn. The registry mutex is released before plug-in code is
// called.
struct CciFactory {
    uint32_t magic = kFactoryMagic;
    std::u16string name;
    std::map<std::u16string, CNI_VFT> classes;  // guarded by the registry mutex
    CniReportFn report = nullptr;               // guarded by the registry mutex
};

// One end of a connection. An output terminal uses wires and an input terminal uses sources; both
// hold plain pointers to terminals owned by other nodes, so the two lists must be changed
// together.
struct CciTerminal {
    struct Wire {
        CciTerminal* target = nullptr;  // an input terminal, or null for a sink
        SinkFn sink;
    };
    uint32_t magic = kTerminalMagic;
    CciNode* node = nullptr;
    std::u16string name;
    bool input = false;
    std::vector<Wire> wires;            // output terminals: where messages go
    std::vector<CciTerminal*> sources;  // input terminals: output terminals wired here
};

// Owns its terminals through unique_ptr, so terminal handles stay valid while the vectors grow.
struct CciNode {
    uint32_t magic = kNodeMagic;
    CciFactory* factory = nullptr;
    // A copy of the class's table, so redefining the class later does not affect nodes that
    // already exist.
    CNI_VFT vft{};
    std::u16string className;
    std::string name;
    NodeIdentity identity;
    // Whatever the plug-in's createNodeContext returned. It is null while that function is still
    // running.
    CciContext* context = nullptr;
    std::vector<std::unique_ptr<CciTerminal>> inputs;
    std::vector<std::unique_ptr<CciTerminal>> outputs;
};

namespace {

inline void setRc(int* rc, int code) {
    if (rc)
        *rc = code;
}
inline bool ok(const CciNode* n) {
    return n && n->magic == kNodeMagic;
}
inline bool ok(const CciTerminal* t) {
    return t && t->magic == kTerminalMagic;
}
inline bool ok(const CciFactory* f) {
    return f && f->magic == kFactoryMagic;
}

// Factories live for the process; the registry is never destroyed, so that
// plug-in threads still running at exit find it intact.
struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<CciFactory>> factories;  // guarded by mutex
};

// The static pointer is set once, on the first call, and the language makes that step safe between
// threads.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Copies unit by unit into CciChar and adds the closing zero that the plug-in's function expects.
// The vector must outlive the call it is passed to.
std::vector<CciChar> terminated(const std::u16string& s) {
    std::vector<CciChar> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// Validates a name argument; returns it or sets the return code.
bool takeName(int* rc, const CciChar* name, std::u16string* out) {
    if (!name) {
        setRc(rc, CCI_INV_DATA_POINTER);
        return false;
    }
    *out = wide(name);
    // A name of exactly CCI_MAX_NAME_LENGTH UTF-16 units is accepted. The output is already
    // overwritten when this test fails.
    if (out->empty() || out->size() > CCI_MAX_NAME_LENGTH) {
        setRc(rc, CCI_INV_NAME);
        return false;
    }
    return true;
}

// Adds a terminal to the node's input or output list. The lists are separate, so an input and an
// output may share a name.
CciTerminal* createTerminal(int* rc, CciNode* node, const CciChar* name, bool input) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(node)) {
        setRc(rc, CCI_INV_HANDLE);
        return nullptr;
    }
    std::u16string n;
    if (!takeName(rc, name, &n))
        return nullptr;
    auto& list = input ? node->inputs : node->outputs;
    for (auto& t : list)
        if (t->name == n) {
            // A duplicate returns the existing terminal together with an error code, so a non-null
            // result alone does not mean that a terminal was created.
            setRc(rc, CCI_DUPLICATE_NAME);
            return t.get();
        }
    try {
        auto t = std::make_unique<CciTerminal>();
        t->node = node;
        t->name = std::move(n);
        t->input = input;
        list.push_back(std::move(t));
        return list.back().get();
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
        return nullptr;
    }
}

// Copies a name with its closing zero, shortened if needed. The return code is touched only on
// truncation, so a run of calls keeps an earlier CCI_BUFFER_TOO_SMALL.
void copyName(int* rc, const std::string& value, CNI_BROKER_INFO_NAME* field) {
    // Holds the full length even when the text is cut or there is no buffer, so a caller can ask
    // first and then supply dataLength + 1 bytes.
    field->dataLength = static_cast<int>(value.size());
    if (!field->buffer || field->bufferLength <= 0)
        return;
    std::size_t room = static_cast<std::size_t>(field->bufferLength) - 1;
    std::size_t n = std::min(value.size(), room);
    if (n < value.size()) {
        // Steps back while the first byte left out is a UTF-8 continuation byte. Take "ab" plus a
        // two-byte letter, 4 bytes in all, and a buffer of 4: room is 3, value[3] is a
        // continuation byte, n drops to 2 and "ab" is copied.
        while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80)
            --n;  // whole characters
        setRc(rc, CCI_BUFFER_TOO_SMALL);
    }
    std::memcpy(field->buffer, value.data(), n);
    field->buffer[n] = 0;
}

}  // namespace

namespace cni::detail {

// Returns a node the caller must release with destroyNode, or null with a code in rc. On failure
// the unique_ptr frees the node and any terminals added to it so far.
CciNode* createNode(std::u16string_view className, std::string_view nodeName, NodeIdentity identity,
                    int* rc) {
    setRc(rc, CCI_SUCCESS);
    auto node = std::make_unique<CciNode>();
    {
        // The lock covers only the lookup. The plug-in function called below may itself define
        // classes or factories, and those calls take the same non-recursive mutex.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& f : r.factories) {
            auto it = f->classes.find(std::u16string(className));
            if (it != f->classes.end()) {
                // The first factory in creation order that has the class wins, if several define
                // the same name.
                node->factory = f.get();
                node->vft = it->second;
                break;
            }
        }
    }
    if (!node->factory) {
        setRc(rc, CCI_INV_NAME);
        return nullptr;
    }
    node->className = className;
    node->name = nodeName;
    node->identity = std::move(identity);
    std::vector<CciChar> classNameC = terminated(node->className);
    CciContext* context = nullptr;
    int code = callNode([&] {
        // The plug-in receives the unfinished node as a handle, so it can already create terminals
        // on it here.
        context = node->vft.createNodeContext(node->factory, classNameC.data(), node.get());
    });
    if (code != CCI_SUCCESS) {
        setRc(rc, code);
        return nullptr;
    }
    // A plug-in that returns null without raising an error still counts as a failure, so a created
    // node has a context.
    if (!context) {
        setRc(rc, CCI_FAILURE);
        return nullptr;
    }
    node->context = context;
    return node.release();
}

// The node is deleted even when the plug-in's cleanup fails; the returned code only reports that
// failure.
int destroyNode(CciNode* node) {
    if (!ok(node))
        return CCI_INV_HANDLE;
    // Done first, while the terminals still exist, so that no other node keeps a pointer to them.
    unwireNode(node);
    int code = callNode([&] { node->vft.deleteNodeContext(node->context); });
    node->magic = kDeadMagic;
    for (auto& t : node->inputs) t->magic = kDeadMagic;
    for (auto& t : node->outputs) t->magic = kDeadMagic;
    delete node;
    return code;
}

CciContext* nodeContext(CciNode* node) {
    return ok(node) ? node->context : nullptr;
}
// Unlike nodeContext, this and the next two accessors do not check the handle. They need a live
// node, and the references they return end with it.
const std::string& nodeName(CciNode* node) {
    return node->name;
}
const NodeIdentity& nodeIdentity(CciNode* node) {
    return node->identity;
}
const CNI_VFT& nodeFunctions(CciNode* node) {
    return node->vft;
}

CciTerminal* findTerminal(CciNode* node, std::u16string_view name, bool input) {
    if (!ok(node))
        return nullptr;
    for (auto& t : input ? node->inputs : node->outputs)
        if (t->name == name)
            return t.get();
    return nullptr;
}

// Lists names as UTF-8 in creation order. A bad handle gives an empty list, the same as a node
// without terminals.
std::vector<std::string> terminalNames(CciNode* node, bool input) {
    std::vector<std::string> names;
    if (!ok(node))
        return names;
    for (auto& t : input ? node->inputs : node->outputs) names.push_back(toUtf8(t->name));
    return names;
}

// Expects an output terminal first and an input terminal second. Repeated calls add repeated
// wires, and the message is then delivered once for each.
void wire(CciTerminal* from, CciTerminal* to) {
    from->wires.push_back({to, {}});
    to->sources.push_back(from);
}

// A null target marks the wire as a sink. There is no terminal at the far end, so nothing is
// recorded in a sources list.
void wireSink(CciTerminal* from, SinkFn sink) {
    from->wires.push_back({nullptr, std::move(sink)});
}

void unwireNode(CciNode* node) {
    for (auto& out : node->outputs) {
        for (auto& w : out->wires)
            if (w.target) {
                auto& s = w.target->sources;
                // Removes every entry for this output at once, so a second wire to the same target
                // simply finds nothing left.
                s.erase(std::remove(s.begin(), s.end(), out.get()), s.end());
            }
        out->wires.clear();
    }
    for (auto& in : node->inputs) {
        // Outgoing wires are already gone, so a node wired to itself no longer appears among its
        // own sources. Each remaining source loses only its wires to this input and keeps its
        // other targets and sinks.
        for (CciTerminal* src : in->sources) {
            auto& w = src->wires;
            w.erase(
                std::remove_if(w.begin(), w.end(), [&](auto& x) { return x.target == in.get(); }),
                w.end());
        }
        in->sources.clear();
    }
}

// Runs the plug-in's evaluate on the calling thread without catching anything; cniPropagate wraps
// it in callNode.
void evaluateNode(CciNode* node, CciMessage* destinationList, CciMessage* exceptionList,
                  CciMessage* message) {
    node->vft.evaluate(node->context, destinationList, exceptionList, message);
}

// Gathers text lines from the report functions, in factory order. The function pointers are copied
// under the lock and called after it is released, so a report may use functions that take the
// mutex.
std::vector<std::string> collectReports(const std::string& request) {
    std::vector<CniReportFn> reports;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto& f : r.factories)
            if (f->report != nullptr)
                reports.push_back(f->report);
    }
    std::vector<std::string> lines;
    // Captures nothing, so that it converts to a plain function pointer; the vector travels
    // through the sink argument instead.
    auto write = [](void* sink, const char* line) {
        if (line != nullptr)
            static_cast<std::vector<std::string>*>(sink)->emplace_back(line);
    };
    for (CniReportFn report : reports) {
        try {
            report(request.c_str(), write, &lines);
        } catch (...) {
            // Lines written before the failure are kept, and the remaining reports still run.
            lines.emplace_back("record=error\ttext=the plug-in's report failed");
        }
    }
    return lines;
}

}  // namespace cni::detail

extern "C" {

// Asking for an existing name returns that factory with CCI_SUCCESS. Search and insertion share
// one lock, so two threads cannot both add the same name.
CciFactory* cniCreateNodeFactory(int* rc, const CciChar* factoryName) {
    setRc(rc, CCI_SUCCESS);
    std::u16string name;
    if (!takeName(rc, factoryName, &name))
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& f : r.factories)
        if (f->name == name)
            return f.get();
    try {
        auto f = std::make_unique<CciFactory>();
        f->name = std::move(name);
        r.factories.push_back(std::move(f));
        return r.factories.back().get();
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
        return nullptr;
    }
}

void cniDefineNodeClass(int* rc, CciFactory* factory, const CciChar* className,
                        const CNI_VFT* vft) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(factory))
        return setRc(rc, CCI_INV_HANDLE);
    if (!vft)
        return setRc(rc, CCI_INV_DATA_POINTER);
    std::u16string name;
    if (!takeName(rc, className, &name))
        return;
    // The eye catcher and version are checked before the function pointers, since they show
    // whether the table has the expected layout. All six functions must be present, because nodes
    // call them without testing for null.
    if (std::memcmp(vft->eyeCatcher, CNI_VFT_EYECATCHER, 4) != 0 ||
        vft->version != CNI_VFT_VERSION || !vft->createNodeContext || !vft->deleteNodeContext ||
        !vft->getAttributeName || !vft->setAttribute || !vft->getAttribute || !vft->evaluate)
        return setRc(rc, CCI_INV_VFT);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    try {
        // Stores a copy, so the plug-in's table need not outlive this call. An existing class of
        // the same name is replaced for nodes created later.
        factory->classes[name] = *vft;
    } catch (const std::bad_alloc&) {
        setRc(rc, CCI_FAILURE);
    }
}

void cniSetReportFunction(int* rc, CciFactory* factory, CniReportFn report) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(factory))
        return setRc(rc, CCI_INV_HANDLE);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Null removes the report function, and collectReports then skips this factory.
    factory->report = report;
}

// Fills the four names and the deployment flag. If one name is cut short the others are still
// copied, and rc says that at least one did not fit.
void cniGetBrokerInfo(int* rc, CciNode* node, CNI_BROKER_INFO_ST* info) {
    setRc(rc, CCI_SUCCESS);
    if (!info)
        return setRc(rc, CCI_INV_DATA_POINTER);
    if (!ok(node))
        return setRc(rc, CCI_INV_HANDLE);
    copyName(rc, node->identity.broker, &info->brokerName);
    copyName(rc, node->identity.executionGroup, &info->executionGroupName);
    copyName(rc, node->identity.flow, &info->messageFlowName);
    copyName(rc, node->identity.queueManager, &info->queueManagerName);
    info->deploymentCheck = node->identity.deploymentCheck ? 1 : 0;
}

CciTerminal* cniCreateInputTerminal(int* rc, CciNode* node, const CciChar* name) {
    return createTerminal(rc, node, name, true);
}

CciTerminal* cniCreateOutputTerminal(int* rc, CciNode* node, const CciChar* name) {
    return createTerminal(rc, node, name, false);
}

CciBool cniIsTerminalAttached(int* rc, CciTerminal* t) {
    setRc(rc, ok(t) ? CCI_SUCCESS : CCI_INV_HANDLE);
    if (!ok(t))
        return CCI_FALSE;
    // For an output terminal a sink counts as an attachment as well as a wired node.
    return (t->input ? !t->sources.empty() : !t->wires.empty()) ? CCI_TRUE : CCI_FALSE;
}

// Delivers the message over each wire in the order the wires were added, and returns when the
// targets have finished. A target may propagate further from inside its own evaluate, so a flow
// runs depth first. With no wires it does nothing and succeeds.
void cniPropagate(int* rc, CciTerminal* t, CciMessage* destinationList, CciMessage* exceptionList,
                  CciMessage* message) {
    setRc(rc, CCI_SUCCESS);
    if (!ok(t) || !message || message->magic != kMessageMagic)
        return setRc(rc, CCI_INV_HANDLE);
    if (t->input)
        return setRc(rc, CCI_INV_OPERATION);
    for (std::size_t i = 0; i < t->wires.size(); ++i) {
        const CciTerminal::Wire& w = t->wires[i];
        int code = callNode([&] {
            if (w.target)
                evaluateNode(w.target->node, destinationList, exceptionList, message);
            else
                w.sink(message, destinationList, exceptionList);
        });
        // The first failure stops delivery: with three wires and an error on the second, the third
        // gets nothing, and the work of the first is not undone.
        if (code != CCI_SUCCESS)
            return setRc(rc, code);
    }
}

}  // extern "C"
