/*
 * The plug-in's report to the broker's administration commands (cniSetReportFunction): the
 * counters of every node and attached segment, and the listing of this process's notes.
 *
 * Requests and answers are lines of text. An answer line is a record: fields separated by a
 * tab, each "name=value", the first "record=<kind>"; a value writes a backslash, a tab and a
 * newline as \\, \t and \n. A request is a word, then its filters written the same way
 * (tab-separated "name=value" fields, or a bare word). Requests:
 *   counters          record=process, then record=node per deployed node, newest first per
 *                     class (a Create node of scope Cluster with the counts the note store
 *                     keeps for it), record=store when a node uses the note store, then
 *                     record=segment per attached segment
 *   notes [filters]   record=note per note of this process (local, and shared ones it made)
 *                     that passes every filter, then record=count with their number; the
 *                     filter "count" leaves out the note records. Filters: node=LABEL,
 *                     flow=NAME, scope=ExecutionGroup|Broker|Platform|Cluster, id=HEX (MsgId or
 *                     CorrelId begins with these bytes). segments=Broker,Platform adds the live
 *                     notes of those attached segments that other processes made, except
 *                     those of the pids in others=PID,PID,... (the asker lists the processes
 *                     it asks itself); they carry the segment's key and their handle, and no
 *                     node (only the process that made a note knows its node). The word
 *                     "store" adds every note in the note store (scope Cluster, any broker's,
 *                     with the maker's broker, group, flow and node as the store keeps them)
 *                     and record=storeCount with their number, or record=storeError.
 * An unknown request or filter gives one record=error line.
 *
 * The listing walks the notes in bounded steps (walkDockels), so a process with a million
 * notes keeps processing messages while it is listed.
 */
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "dockel/dockel.h"
#include "dockel/internal.h"
#include "heap/heap.h"
#include "sharedscope/sharedscope.h"
#include "shmem/shmem.h"
#include "store/chains.h"
#include "store/segment.h"
#include "threads/threads.h"
#include "unicode/unicode.h"

namespace {

/* Notes visited per step of a listing: the longest hold of dockelChainMutex it adds. */
constexpr int NOTES_PER_STEP = 256;

std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

/* One answer line under construction. */
class recordLine {
  public:
    explicit recordLine(const char* kind) : text_(std::string("record=") + kind) {}
    recordLine& add(const char* name, const std::string& value) {
        text_ += '\t';
        text_ += name;
        text_ += '=';
        text_ += escaped(value);
        return *this;
    }
    recordLine& add(const char* name, uint64_t value) { return add(name, std::to_string(value)); }
    recordLine& add(const char* name, int64_t value) { return add(name, std::to_string(value)); }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

std::string narrow(const CciChar* text) {
    if (text == nullptr)
        return {};
    std::vector<char> buffer(UClen(text) * 4 + 1);
    UCToStr(text, buffer.data(), static_cast<int>(buffer.size()), nullptr);
    return buffer.data();
}

const char* scopeName(int32_t scope) {
    switch (scope) {
        case SCOPE_BROKER:
            return "Broker";
        case SCOPE_PLATFORM:
            return "Platform";
        case SCOPE_CLUSTER:
            return "Cluster";
        default:
            return "ExecutionGroup";
    }
}

/* The node's label (its name in the flow when the broker gave none). */
std::string labelOf(const nodeContext_t* contextP) {
    return contextP == nullptr ? std::string() : narrow(contextP->labelP);
}
std::string flowOf(const nodeContext_t* contextP) {
    return contextP == nullptr ? std::string() : narrow(contextP->messageFlowNameP);
}

recordLine nodeLine(const nodeContext_t* contextP, const char* className, int32_t scope) {
    recordLine line("node");
    line.add("flow", flowOf(contextP))
        .add("node", labelOf(contextP))
        .add("class", className)
        .add("scope", scopeName(scope));
    return line;
}

/* A Create node of scope Cluster whose counters the note store keeps. */
struct clusterNode_t {
    std::size_t line;  /* its line in the answer */
    std::string maker; /* clusterMakerOf */
    recordLine record;
};

/* The node lines; the Create nodes of scope Cluster go to *clusterNodes without their note
 * counters (the store has them), and *usesStore tells whether any node has scope Cluster. */
void reportNodes(std::vector<std::string>* lines, std::vector<clusterNode_t>* clusterNodes,
                 bool* usesStore) {
    ThreadMutexGuard lock(dockelChainMutex);
    for (deployedDockelCreate_t* r = dockelCreateAnchorP->prevP; r != nullptr; r = r->prevP) {
        noteCounters_t& c = r->counters;
        if (r->scope == SCOPE_CLUSTER) {
            *usesStore = true;
            clusterNodes->push_back(
                {lines->size(),
                 r->contextP == nullptr
                     ? std::string()
                     : clusterMakerOf(r->contextP->messageFlowNameP, r->contextP->labelP),
                 nodeLine(r->contextP, "DockelCreateNode", r->scope)});
            clusterNodes->back()
                .record.add("copyFailures", readCounter(c.copyFailures))
                .add("storageFull", readCounter(c.storageFull));
            lines->emplace_back();
            continue;
        }
        lines->push_back(nodeLine(r->contextP, "DockelCreateNode", r->scope)
                             .add("created", readCounter(c.created))
                             .add("usedUp", readCounter(c.usedUp))
                             .add("expired", readCounter(c.expired))
                             .add("deleted", readCounter(c.deleted))
                             .add("copyFailures", readCounter(c.copyFailures))
                             .add("storageFull", readCounter(c.storageFull))
                             .add("outstanding", readCounter(c.outstanding))
                             .text());
    }
    for (deployedDockelApply_t* r = dockelApplyAnchorP->prevP; r != nullptr; r = r->prevP) {
        noteCounters_t& c = r->counters;
        *usesStore = *usesStore || r->scope == SCOPE_CLUSTER;
        lines->push_back(nodeLine(r->contextP, "DockelApplyNode", r->scope)
                             .add("applied", readCounter(c.applied))
                             .add("usedUp", readCounter(c.usedUp))
                             .add("noMatch", readCounter(c.noMatch))
                             .add("copyFailures", readCounter(c.copyFailures))
                             .text());
    }
    for (deployedDockelDelete_t* r = dockelDeleteAnchorP->prevP; r != nullptr; r = r->prevP) {
        noteCounters_t& c = r->counters;
        *usesStore = *usesStore || r->scope == SCOPE_CLUSTER;
        lines->push_back(nodeLine(r->contextP, "DockelDeleteNode", r->scope)
                             .add("deleted", readCounter(c.deleted))
                             .add("noMatch", readCounter(c.noMatch))
                             .text());
    }
}

/* Completes the lines of the Cluster Create nodes from the store, in one round trip without any
 * lock held, and adds record=store (the store's address and note counts) when a node uses it.
 * A store that cannot be reached leaves those counters out and says why (storeError). */
void reportStore(std::vector<std::string>* lines, std::vector<clusterNode_t>* clusterNodes,
                 bool usesStore) {
    if (!usesStore)
        return;
    std::vector<std::string> makers;
    for (const clusterNode_t& n : *clusterNodes) makers.push_back(n.maker);
    clusterStoreCounts_t counts;
    std::string error;
    const bool read = clusterReadCounts(makers, &counts, &error) == TT_SUCCESS;
    for (std::size_t i = 0; i < clusterNodes->size(); ++i) {
        clusterNode_t& n = (*clusterNodes)[i];
        if (read) {
            const clusterNodeCounts_t& c = counts.nodes[i];
            n.record.add("created", static_cast<int64_t>(c.created))
                .add("usedUp", static_cast<int64_t>(c.usedUp))
                .add("expired", static_cast<int64_t>(c.expired))
                .add("deleted", static_cast<int64_t>(c.deleted))
                .add("outstanding", static_cast<int64_t>(c.outstanding));
        } else {
            n.record.add("storeError", error);
        }
        (*lines)[n.line] = n.record.text();
    }
    recordLine store("store");
    store.add("address", clusterStoreAddress());
    if (read)
        store.add("notes", static_cast<int64_t>(counts.notes))
            .add("timed", static_cast<int64_t>(counts.timed));
    else
        store.add("error", error);
    lines->push_back(store.text());
}

void reportSegment(bool_t scopeIsBroker, std::vector<std::string>* lines) {
    /* Attach and detach happen under shmemInitTermMutex: the segment stays while it is read. */
    ThreadMutexGuard attach(shmemInitTermMutex);
    sharedMemoryCB_t* cb = segmentBase(scopeIsBroker);
    if (cb == nullptr)
        return;
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x",
                  scopeIsBroker ? brokerSegmentKey(brokerName) : PLATFORM_SEGMENT_KEY);
    heapHeader_t heap{};
    {
        SegmentIndexLock lock(scopeIsBroker);
        std::memcpy(&heap, shmGetHeapAddress(scopeIsBroker), sizeof heap);
    }
    const segmentCounters_t* c = segmentCounters(cb);
    auto counter = [&](uint64_t segmentCounters_t::*field) {
        return std::atomic_ref<uint64_t>(const_cast<segmentCounters_t*>(c)->*field)
            .load(std::memory_order_relaxed);
    };
    const uint64_t heapOffset = static_cast<uint64_t>(shmemHeapOffset(sizeof(sharedMemoryCB_t)));
    lines->push_back(recordLine("segment")
                         .add("scope", scopeIsBroker ? "Broker" : "Platform")
                         .add("key", key)
                         .add("size", heapOffset + static_cast<uint64_t>(heap.size))
                         .add("free", static_cast<uint64_t>(heap.totalFree))
                         .add("largestFree", static_cast<uint64_t>(heap.maxFree))
                         .add("created", counter(&segmentCounters_t::created))
                         .add("applied", counter(&segmentCounters_t::applied))
                         .add("usedUp", counter(&segmentCounters_t::usedUp))
                         .add("expired", counter(&segmentCounters_t::expired))
                         .add("deleted", counter(&segmentCounters_t::deleted))
                         .add("undeployed", counter(&segmentCounters_t::undeployed))
                         .add("reclaimed", counter(&segmentCounters_t::reclaimed))
                         .add("storageFull", counter(&segmentCounters_t::storageFull))
                         .add("copyFailures", counter(&segmentCounters_t::copyFailures))
                         .add("outstanding", counter(&segmentCounters_t::live))
                         .add("awaitingRelease", counter(&segmentCounters_t::dead))
                         .text());
}

void reportCounters(std::vector<std::string>* lines) {
    lines->push_back(recordLine("process")
                         .add("pid", static_cast<int64_t>(currentPID))
                         .add("broker", brokerName)
                         .add("group", executionGroupName)
                         .text());
    std::vector<clusterNode_t> clusterNodes;
    bool usesStore = false;
    reportNodes(lines, &clusterNodes, &usesStore);
    reportStore(lines, &clusterNodes, usesStore);
    reportSegment(TRUE, lines);
    reportSegment(FALSE, lines);
}

/* ---- notes ---------------------------------------------------------------------------------- */

std::string hex(const unsigned char* bytes, std::size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (std::size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

struct noteFilter_t {
    bool countOnly = false;
    bool byNode = false, byFlow = false, byScope = false, byId = false;
    std::string node, flow, idPrefix;
    int32_t scope = 0;
    bool brokerSegment = false, platformSegment = false; /* list other processes' notes */
    bool store = false;                                  /* list the note store's notes */
    std::vector<long> others;                            /* ... except these processes' */

    /* Whether a note with these identifiers (lowercase hex) passes the --id filter: either
     * identifier starts with the prefix. */
    bool passesId(const std::string& msgIdHex, const std::string& correlIdHex) const {
        return !byId || msgIdHex.compare(0, idPrefix.size(), idPrefix) == 0 ||
               correlIdHex.compare(0, idPrefix.size(), idPrefix) == 0;
    }
};

/* A comma-separated list of numbers; false when an item is not one. */
bool parsePids(const std::string& text, std::vector<long>* pids) {
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        if (item.empty() || item.size() > 10 ||
            item.find_first_not_of("0123456789") != std::string::npos)
            return false;
        pids->push_back(std::stol(item));
        at = end + 1;
    }
    return true;
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

/* Reads the filters after "notes"; an empty text when they are good, else what is wrong. */
std::string parseFilters(const std::string& request, noteFilter_t* f) {
    std::size_t at = 0;
    while (at < request.size()) {
        std::size_t end = request.find('\t', at);
        if (end == std::string::npos)
            end = request.size();
        const std::string word = unescaped(request.substr(at, end - at));
        at = end + 1;
        if (word.empty())
            continue;
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        if (word == "count") {
            f->countOnly = true;
        } else if (word == "store") {
            f->store = true;
        } else if (name == "node" && eq != std::string::npos) {
            f->byNode = true, f->node = value;
        } else if (name == "flow" && eq != std::string::npos) {
            f->byFlow = true, f->flow = value;
        } else if (name == "scope") {
            f->byScope = true;
            f->scope = value == "ExecutionGroup" ? SCOPE_EXECUTION_GROUP
                       : value == "Broker"       ? SCOPE_BROKER
                       : value == "Platform"     ? SCOPE_PLATFORM
                       : value == "Cluster"      ? SCOPE_CLUSTER
                                                 : 0;
            if (f->scope == 0)
                return "unknown scope '" + value + "'";
        } else if (name == "segments" && eq != std::string::npos) {
            for (std::size_t p = 0; p <= value.size();) {
                std::size_t end = value.find(',', p);
                if (end == std::string::npos)
                    end = value.size();
                const std::string scope = value.substr(p, end - p);
                if (scope == "Broker")
                    f->brokerSegment = true;
                else if (scope == "Platform")
                    f->platformSegment = true;
                else
                    return "unknown segment '" + scope + "'";
                p = end + 1;
            }
        } else if (name == "others" && eq != std::string::npos) {
            if (!parsePids(value, &f->others))
                return "others '" + value + "' is not a list of process ids";
        } else if (name == "id") {
            f->byId = true;
            for (char c : value) {
                if (!std::isxdigit(static_cast<unsigned char>(c)))
                    return "identifier '" + value + "' is not hexadecimal";
                f->idPrefix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (f->idPrefix.empty() || f->idPrefix.size() > 2 * DOCKEL_ID_LENGTH)
                return "identifier '" + value + "' is empty or longer than 24 bytes";
        } else {
            return "unknown filter '" + word + "'";
        }
    }
    return {};
}

struct listing_t {
    const noteFilter_t* filter;
    int64_t now;
    uint64_t count = 0;
    std::vector<std::string>* lines;
};

/* Called under dockelChainMutex for every note: filters and formats it. */
void visitNote(const dockelView_t& v, void* data) {
    auto* listing = static_cast<listing_t*>(data);
    const noteFilter_t& f = *listing->filter;
    if (f.byScope && v.scope != f.scope)
        return;
    const deployedDockelCreate_t* node = v.note->deployedCreateP;
    const nodeContext_t* contextP = node != nullptr ? node->contextP : nullptr;
    std::string label, flow;
    if (f.byNode || !f.countOnly)
        label = labelOf(contextP);
    if (f.byFlow || !f.countOnly)
        flow = flowOf(contextP);
    if ((f.byNode && label != f.node) || (f.byFlow && flow != f.flow))
        return;
    const std::string msgId = hex(v.msgId, DOCKEL_ID_LENGTH);
    const std::string correlId = hex(v.correlId, DOCKEL_ID_LENGTH);
    if (!f.passesId(msgId, correlId))
        return;
    ++listing->count;
    if (f.countOnly)
        return;
    recordLine line("note");
    line.add("scope", scopeName(v.scope))
        .add("group", executionGroupName)
        .add("pid", static_cast<int64_t>(currentPID))
        .add("flow", flow)
        .add("node", label)
        .add("msgId", msgId)
        .add("correlId", correlId)
        .add("ageMs", listing->now - v.createdTime);
    if (v.timeoutTime != 0)
        line.add("leftMs", v.timeoutTime - listing->now);
    line.add("applied", static_cast<int64_t>(v.numTimesApplied))
        .add("allowed", static_cast<int64_t>(v.numberOfApplications))
        .add("storedBytes", static_cast<uint64_t>(v.storedBytes));
    if (v.usedUpElsewhere)
        line.add("usedUp", "yes");
    listing->lines->push_back(line.text());
}

/* The text of a name stored in a shared block (8-bit, or CciChars at any offset). */
std::string storedName(int32_t handle, bool wide, bool_t scopeIsBroker) {
    const auto* bytes = static_cast<const unsigned char*>(handleToAddress(handle, scopeIsBroker));
    if (bytes == nullptr)
        return {};
    if (!wide)
        return reinterpret_cast<const char*>(bytes);
    std::vector<CciChar> units;
    for (std::size_t i = 0;; ++i) {
        CciChar unit;
        std::memcpy(&unit, bytes + i * sizeof unit, sizeof unit);
        units.push_back(unit);
        if (unit == 0)
            break;
    }
    return narrow(units.data());
}

struct segmentListing_t {
    listing_t* listing;
    bool_t scopeIsBroker;
    std::string key;
};

/* Called under the segment lock for every live note of the segment. */
void visitSegmentNote(const globalDockelCreateInstance_t* block, void* data) {
    auto* s = static_cast<segmentListing_t*>(data);
    listing_t* listing = s->listing;
    const noteFilter_t& f = *listing->filter;
    const dockelCreateInstance_t& note = block->instance;
    const long owner = block->ownerPid;
    if (owner == currentPID || std::find(f.others.begin(), f.others.end(), owner) != f.others.end())
        return;
    if ((f.byScope && note.scope != f.scope) || f.byNode)
        return; /* no node is known for another process's note */
    const std::string flow = storedName(block->messageFlowNameHandle, true, s->scopeIsBroker);
    if (f.byFlow && flow != f.flow)
        return;
    const std::string msgId = hex(note.msgId, DOCKEL_ID_LENGTH);
    const std::string correlId = hex(note.correlId, DOCKEL_ID_LENGTH);
    if (!f.passesId(msgId, correlId))
        return;
    ++listing->count;
    if (f.countOnly)
        return;
    recordLine line("note");
    line.add("scope", scopeName(note.scope))
        .add("group", storedName(block->executionGroupNameHandle, false, s->scopeIsBroker))
        .add("pid", static_cast<int64_t>(owner))
        .add("flow", flow)
        .add("node", "")
        .add("msgId", msgId)
        .add("correlId", correlId)
        .add("ageMs", listing->now - note.createdTime);
    if (note.timeoutTime != 0)
        line.add("leftMs", note.timeoutTime - listing->now);
    line.add("applied", static_cast<int64_t>(note.numTimesApplied))
        .add("allowed", static_cast<int64_t>(block->numberOfApplications))
        .add("storedBytes", static_cast<uint64_t>(block->globalLength))
        .add("segment", s->key)
        .add("handle", static_cast<int64_t>(addressToHandle(block, s->scopeIsBroker)));
    if (owner > 0 && kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
        line.add("ownerGone", "yes");
    listing->lines->push_back(line.text());
}

/* The other processes' notes of one attached segment, in bounded steps. */
void listSegmentNotes(bool_t scopeIsBroker, listing_t* listing) {
    ThreadMutexGuard attach(shmemInitTermMutex); /* the segment stays while it is read */
    if (segmentBase(scopeIsBroker) == nullptr)
        return;
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x",
                  scopeIsBroker ? brokerSegmentKey(brokerName) : PLATFORM_SEGMENT_KEY);
    segmentListing_t s{listing, scopeIsBroker, key};
    dockelWalkPosition_t position{};
    listing->now = currentTimeMillis();
    while (walkSegmentDockels(scopeIsBroker, &position, NOTES_PER_STEP, visitSegmentNote, &s) ==
           NOTES_PER_STEP)
        listing->now = currentTimeMillis();
}

/* Every note in the note store (any broker's), in MsgId order (the store is read in bounded
 * steps), then record=storeCount with their number; a store that fails gives record=storeError
 * instead, and no note. */
void listStoreNotes(const noteFilter_t& f, std::vector<std::string>* lines) {
    if (f.byScope && f.scope != SCOPE_CLUSTER)
        return;
    std::string error;
    std::vector<clusterNoteView_t> notes;
    if (clusterListNotes(&notes, &error) != TT_SUCCESS) {
        lines->push_back(recordLine("storeError").add("text", error).text());
        return;
    }
    uint64_t count = 0;
    for (const clusterNoteView_t& n : notes) {
        if ((f.byNode && n.node != f.node) || (f.byFlow && n.flow != f.flow))
            continue;
        const std::string msgId = hex(n.msgId, DOCKEL_ID_LENGTH);
        const std::string correlId = hex(n.correlId, DOCKEL_ID_LENGTH);
        if (!f.passesId(msgId, correlId))
            continue;
        ++count;
        if (f.countOnly)
            continue;
        recordLine line("note");
        line.add("scope", "Cluster")
            .add("broker", n.broker)
            .add("group", n.group)
            .add("flow", n.flow)
            .add("node", n.node)
            .add("msgId", msgId)
            .add("correlId", correlId);
        if (n.ageMs >= 0)
            line.add("ageMs", static_cast<int64_t>(n.ageMs));
        if (n.hasDeadline)
            line.add("leftMs", static_cast<int64_t>(n.leftMs));
        line.add("applied", static_cast<int64_t>(n.applied))
            .add("allowed", static_cast<int64_t>(n.allowed))
            .add("storedBytes", static_cast<int64_t>(n.storedBytes));
        lines->push_back(line.text());
    }
    lines->push_back(recordLine("storeCount").add("notes", count).text());
}

void reportNotes(const std::string& filters, std::vector<std::string>* lines) {
    noteFilter_t filter;
    if (std::string why = parseFilters(filters, &filter); !why.empty()) {
        lines->push_back(recordLine("error").add("text", why).text());
        return;
    }
    listing_t listing{&filter, currentTimeMillis(), 0, lines};
    dockelWalkPosition_t position{};
    while (walkDockels(&position, NOTES_PER_STEP, visitNote, &listing) == NOTES_PER_STEP) {
        listing.now = currentTimeMillis();
    }
    if (filter.brokerSegment)
        listSegmentNotes(TRUE, &listing);
    if (filter.platformSegment)
        listSegmentNotes(FALSE, &listing);
    lines->push_back(recordLine("count").add("notes", listing.count).text());
    if (filter.store)
        listStoreNotes(filter, lines);
}

}  // namespace

void dockelReport(const char* request, CniReportWriteFn write, void* sink) {
    std::vector<std::string> lines;
    try {
        const std::string text = request == nullptr ? std::string() : request;
        if (text == "counters")
            reportCounters(&lines);
        else if (text == "notes" || text.rfind("notes\t", 0) == 0)
            reportNotes(text.substr(5), &lines);
        else
            lines.push_back(
                recordLine("error").add("text", "unknown request '" + text + "'").text());
    } catch (...) {
        /* A broker exception (heap damage met while a segment lock was taken) ends the answer. */
        lines.push_back(recordLine("error").add("text", "the report was cut short").text());
    }
    for (const std::string& line : lines) write(sink, line.c_str());
}
