// Speed of the serialised element-tree writer and reader on a 20-element
// subtree (a folder, three sub-folders and sixteen fields of mixed value
// types), measured inside a real evaluation of the flow harness.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/cni.h"
#include "broker/engine.h"
#include "utilities/utilities.h"

namespace {

// Sizes the buffer at one unit per input byte plus a zero terminator, which is enough because
// UTF-8 text never decodes to more units than it has bytes. Callers take data() of the returned
// temporary, so the pointer is good only until the end of that statement.
std::vector<CciChar> wide(const char* text) {
    std::vector<CciChar> out(strlen(text) + 1, 0);
    int rc = 0;
    cciMbsToUcs(&rc, text, out.data(), static_cast<int>(out.size()), CCI_CODEPAGE_UTF8);
    return out;
}

// Appends the element first and then names and types it in place. The new element is returned so
// that calls can nest: a folder returned here becomes the parent of its fields.
CciElement* child(CciElement* parent, const char* name, int type) {
    int rc = 0;
    CciElement* e = cniCreateElementAsLastChild(&rc, parent);
    cniSetElementName(&rc, e, wide(name).data());
    cniSetElementType(&rc, e, type);
    return e;
}

// 20 elements: Data, 3 folders of 5 fields each, one more field at the top.
CciElement* buildSubtree(CciElement* parent) {
    // The count works out as 1 (Data) + 3 folders + 3 * 5 fields + 1 (Stamp) = 20. Changing the
    // shape changes what the benchmarks measure and the "bytes" counter.
    int rc = 0;
    CciElement* data = child(parent, "Data", CCI_ELEMENT_TYPE_NAME);
    // Twelve values are given and the language zeroes the other twelve; sizeof below still passes
    // all 24 bytes.
    const CciByte id[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (int f = 0; f < 3; ++f) {
        CciElement* folder =
            child(data, ("Folder" + std::to_string(f)).c_str(), CCI_ELEMENT_TYPE_NAME);
        CciElement* e = child(folder, "Queue", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementCharacterValue(&rc, e, wide("REPLY.QUEUE.NAME").data(), -1);
        e = child(folder, "Count", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementIntegerValue(&rc, e, 123456789);
        e = child(folder, "Id", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementByteArrayValue(&rc, e, id, sizeof id);
        e = child(folder, "Ratio", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementRealValue(&rc, e, 0.75);
        e = child(folder, "Flag", CCI_ELEMENT_TYPE_NAME_VALUE);
        cniSetElementBooleanValue(&rc, e, CCI_TRUE);
    }
    CciElement* e = child(data, "Stamp", CCI_ELEMENT_TYPE_NAME_VALUE);
    cniSetElementTimestampValue(&rc, e, CCI_TIMESTAMP{2024, 5, 6, 7, 8, 9.5f});
    return data;
}

// The node class table takes plain function pointers, which cannot capture, so the body reaches
// evaluate() through this pointer. It is non-null only while inEvaluation() is running an
// evaluation, and evaluate() dereferences it unchecked.
std::function<void(CciMessage*)>* currentBody = nullptr;

// The node itself serves as the context, so nothing is allocated here and deleteContext() has
// nothing to free.
CciContext* createContext(CciFactory*, const CciChar*, CciNode* node) {
    return node;
}
void deleteContext(CciContext*) {}
// This and the two functions below answer "unknown" whatever the index or name, so the class has
// no attributes.
int noName(CciContext*, int, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int noSet(CciContext*, const CciChar*, const CciChar*) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
int noGet(CciContext*, const CciChar*, CciChar*, int) {
    return CCI_ATTRIBUTE_UNKNOWN;
}
void evaluate(CciContext*, CciMessage*, CciMessage*, CciMessage* message) {
    (*currentBody)(message);
}

// Runs body inside one evaluation of a bench node.
void inEvaluation(std::function<void(CciMessage*)> body) {
    // Benchmark functions are entered repeatedly, for instance while the iteration count is being
    // found, but the class is defined once per process. The flag has no lock, so calls must come
    // from one thread.
    static bool defined = false;
    if (!defined) {
        int rc = 0;
        CciFactory* factory = cniCreateNodeFactory(&rc, wide("SerialiseBenchFactory").data());
        CNI_VFT table = CNI_VFT_INITIALISER;
        table.createNodeContext = createContext;
        table.deleteNodeContext = deleteContext;
        table.getAttributeName = noName;
        table.setAttribute = noSet;
        table.getAttribute = noGet;
        table.evaluate = evaluate;
        cniDefineNodeClass(&rc, factory, wide("SerialiseBenchNode").data(), &table);
        defined = true;
    }
    // Engine and node are local, so every call starts with new ones; their set-up stays outside
    // the timed loops, which run inside body.
    cni::FlowEngine harness;
    cni::Node node = harness.createNode("benchflow", "SerialiseBenchNode", "bench1");
    // body is a parameter on this stack frame, so the pointer must be cleared before returning.
    currentBody = &body;
    harness.evaluateBuilt(node, [](CciMessage*) {});
    currentBody = nullptr;
}

CciElement* rootOf(CciMessage* message) {
    int rc = 0;
    return cniRootElement(&rc, message);
}

void BM_SerialiseWrite(benchmark::State& state) {
    inEvaluation([&](CciMessage* message) {
        // Built once, before timing starts; the loop covers only serialising and releasing the
        // buffer.
        CciElement* data = buildSubtree(rootOf(message));
        unsigned int length = 0;
        for (auto _ : state) {
            unsigned char* buffer = nullptr;
            if (serialiseSyntaxElements(data, FALSE, FALSE, &buffer, &length) != TT_SUCCESS) {
                state.SkipWithError("serialise failed");
                break;
            }
            benchmark::DoNotOptimize(buffer);
            free(buffer);
        }
        state.counters["bytes"] = length;
        // One item is a whole subtree, not an element: 1000 items per second means 20000 elements
        // per second.
        state.SetItemsProcessed(state.iterations());
    });
}
BENCHMARK(BM_SerialiseWrite);

// Rebuilds the subtree into a fresh message each time, as Apply does into its
// output message; the message is created and deleted inside the loop, and
// BM_MessageCreateDelete measures that part alone.
void BM_SerialiseRead(benchmark::State& state) {
    inEvaluation([&](CciMessage* message) {
        unsigned char* buffer = nullptr;
        unsigned int length = 0;
        // Serialised once outside the loop; every iteration then reads the same bytes, and the
        // buffer is freed after the last one.
        serialiseSyntaxElements(buildSubtree(rootOf(message)), FALSE, FALSE, &buffer, &length);
        int rc = 0;
        CciMessageContext* context = cniGetMessageContext(&rc, message);
        for (auto _ : state) {
            CciMessage* target = cniCreateMessage(&rc, context);
            CciElement* anchor = child(rootOf(target), "Target", CCI_ELEMENT_TYPE_NAME);
            // inflateSyntaxElement() takes anchor, level and pos by address and carries its
            // progress in them from call to call, so all three, and first, start afresh for each
            // target message.
            int level = 0;
            const unsigned char* pos = buffer;
            bool_t first = TRUE;
            while (pos < buffer + length) {
                if (inflateSyntaxElement(&anchor, buffer, length, &pos, &level, first, FALSE) !=
                    TT_SUCCESS) {
                    state.SkipWithError("inflate failed");
                    break;
                }
                first = FALSE;
            }
            cniDeleteMessage(&rc, target);
        }
        free(buffer);
        state.SetItemsProcessed(state.iterations());
    });
}
BENCHMARK(BM_SerialiseRead);

// Repeats the create, "Target" child and delete steps of BM_SerialiseRead without the inflating.
// Subtracting this time from that one leaves the inflating plus the extra cost of deleting a
// filled message.
void BM_MessageCreateDelete(benchmark::State& state) {
    inEvaluation([&](CciMessage* message) {
        int rc = 0;
        CciMessageContext* context = cniGetMessageContext(&rc, message);
        for (auto _ : state) {
            CciMessage* target = cniCreateMessage(&rc, context);
            benchmark::DoNotOptimize(child(rootOf(target), "Target", CCI_ELEMENT_TYPE_NAME));
            cniDeleteMessage(&rc, target);
        }
        state.SetItemsProcessed(state.iterations());
    });
}
BENCHMARK(BM_MessageCreateDelete);

}  // namespace

// Expands to main(), so it has to stand outside the unnamed namespace; it runs the benchmarks
// registered by the BENCHMARK lines above.
BENCHMARK_MAIN();
