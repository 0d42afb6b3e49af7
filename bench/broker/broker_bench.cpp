// Costs of the broker interface: building element trees, parsing and writing
// message bit streams, and evaluating a message through wired nodes.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "broker/engine.h"

namespace {

// Widens byte by byte without decoding, so it suits plain ASCII only. The added zero ends the
// string for callers that pass just data(): "in" gives three elements. With a temporary, as in
// W("in").data(), the pointer is valid only until the full expression ends.
std::vector<CciChar> W(std::string_view s) {
    std::vector<CciChar> out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

// Zero items give an empty order element. Each item carries its index twice, so 50 items are
// slightly more than 50 times the size of item 0. The &amp; makes a parser resolve an entity in
// every item.
std::string document(int items) {
    std::string doc = "<?xml version=\"1.0\"?><order id=\"42\">";
    for (int i = 0; i < items; ++i)
        doc += "<item n=\"" + std::to_string(i) + "\"><sku>SKU-" + std::to_string(i) +
               "</sku><qty>3</qty><note>a &amp; b</note></item>";
    return doc + "</order>";
}

// Twenty named CHAR fields below one folder.
void BM_BuildTree(benchmark::State& state) {
    cni::MessageScope scope;
    // Converted once, outside the loop, so the timing covers only the cni calls.
    std::vector<CciChar> name = W("field"), value = W("some value");
    for (auto _ : state) {
        int rc = 0;
        CciMessage* m = scope.newMessage();
        CciElement* folder = cniCreateElementAsLastChild(&rc, cniRootElement(&rc, m));
        for (int i = 0; i < 20; ++i) {
            CciElement* e = cniCreateElementAsLastChild(&rc, folder);
            cniSetElementName(&rc, e, name.data());
            cniSetElementType(&rc, e, CCI_ELEMENT_TYPE_NAME_VALUE);
            cniSetElementCharacterValue(&rc, e, value.data(), -1);
        }
        // Deleting inside the loop keeps trees from piling up over the iterations, and makes its
        // cost part of the figure.
        cniDeleteMessage(&rc, m);
    }
    // Items are the named fields; the folder is not counted.
    state.SetItemsProcessed(state.iterations() * 20);
}
BENCHMARK(BM_BuildTree);

void BM_ParseXmlMessage(benchmark::State& state) {
    cni::InputMessage in =
        cni::InputMessage::xml(document(static_cast<int>(state.range(0)))).msgId("M");
    // The bit stream is built once up front, so the loop times reading it and not producing it.
    std::vector<uint8_t> bits = in.bitstream();
    std::vector<CciChar> xml = W("XML");
    cni::MessageScope scope;
    for (auto _ : state) {
        int rc = 0;
        CciMessage* m = cniCreateMessageFromBitstream(&rc, scope.context(), bits.data(),
                                                      static_cast<int>(bits.size()), xml.data());
        // Nothing walks the tree, so any work a parser puts off until first access is not in this
        // figure.
        benchmark::DoNotOptimize(m);
        cniDeleteMessage(&rc, m);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bits.size()));
}
BENCHMARK(BM_ParseXmlMessage)->Arg(1)->Arg(50);

// Writing a tree that changed, so the bytes come from the tree.
void BM_WriteXmlMessage(benchmark::State& state) {
    cni::MessageScope scope;
    CciMessage* parsed =
        scope.parse(cni::InputMessage::xml(document(static_cast<int>(state.range(0)))));
    int64_t bytes = 0;
    for (auto _ : state) {
        int rc = 0;
        CciMessage* m = scope.newMessage();
        // The copy into a fresh message is timed together with the write.
        cniCopyElementTree(&rc, cniRootElement(&rc, parsed), cniRootElement(&rc, m));
        // Adds up what each write returns, since the output need not be as long as the input text.
        bytes += cniWriteBuffer(&rc, m);
        cniDeleteMessage(&rc, m);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriteXmlMessage)->Arg(1)->Arg(50);

// What every node that changes a message does first: a new message built as a
// copy of the input (descriptor and a small XML body), then deleted.
void BM_CopyMessage(benchmark::State& state) {
    cni::MessageScope scope;
    CciMessage* input =
        scope.parse(cni::InputMessage::xml(document(static_cast<int>(state.range(0))))
                        .msgId("MSG-0001")
                        .correlId("CORREL-0001")
                        .replyToQ("DOCKEL.REPLY.QUEUE")
                        .replyToQMgr("QM1"));
    int rc = 0;
    // Looked up once: the source tree stays the same for all iterations.
    CciElement* source = cniRootElement(&rc, input);
    for (auto _ : state) {
        CciMessage* m = cniCreateMessage(&rc, scope.context());
        cniCopyElementTree(&rc, source, cniRootElement(&rc, m));
        benchmark::DoNotOptimize(rc);
        cniDeleteMessage(&rc, m);
    }
    if (rc != CCI_SUCCESS)
        state.SkipWithError("copy failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyMessage)->Arg(1)->Arg(50);

// A pass-through node class defined in-process.
CciContext* create(CciFactory*, const CciChar*, CciNode* node) {
    int rc = 0;
    cniCreateInputTerminal(&rc, node, W("in").data());
    // The output terminal itself serves as the node context. evaluate gets it back as its first
    // argument and casts it to CciTerminal, so both functions must agree on this type.
    return cniCreateOutputTerminal(&rc, node, W("out").data());
}
// Nothing to free, because create allocates no context of its own.
void destroy(CciContext*) {}
// With set and get below, answers every query as unknown: the class has no attributes.
int name(CciContext*, int, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int set(CciContext*, const CciChar*, const CciChar*) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int get(CciContext*, const CciChar*, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
// Hands on the same three messages without copying, so the benchmark measures the passage between
// nodes.
void evaluate(CciContext* out, CciMessage* d, CciMessage* e, CciMessage* m) {
    int rc = 0;
    cniPropagate(&rc, static_cast<CciTerminal*>(out), d, e, m);
}

// One small message through three wired pass-through nodes into a sink.
void BM_EvaluateThreeNodes(benchmark::State& state) {
    // Declared before the engine, so the table outlives the nodes that use it.
    CNI_VFT vft = CNI_VFT_INITIALISER;
    vft.createNodeContext = create;
    vft.deleteNodeContext = destroy;
    vft.getAttributeName = name;
    vft.setAttribute = set;
    vft.getAttribute = get;
    vft.evaluate = evaluate;
    int rc = 0;
    // The class must be defined before createNode asks for "PassNode" by name.
    cniDefineNodeClass(&rc, cniCreateNodeFactory(&rc, W("BenchFactory").data()),
                       W("PassNode").data(), &vft);
    cni::FlowEngine h;
    cni::Node a = h.createNode("f", "PassNode", "a"), b = h.createNode("f", "PassNode", "b"),
              c = h.createNode("f", "PassNode", "c");
    h.connect(a, "out", b);
    h.connect(b, "out", c);
    int64_t seen = 0;
    h.sink(c, "out", [&](CciMessage*) { ++seen; });
    cni::InputMessage in = cni::InputMessage::xml("<a>1</a>").msgId("M");
    for (auto _ : state) h.evaluate(a, in);
    // Each evaluation must reach the sink exactly once: 1000 iterations need seen to be 1000, and
    // a duplicate fails as a loss does.
    if (seen != static_cast<int64_t>(state.iterations()))
        state.SkipWithError("messages lost");
}
BENCHMARK(BM_EvaluateThreeNodes);

}  // namespace

// Stands outside the unnamed namespace because it defines main.
BENCHMARK_MAIN();
