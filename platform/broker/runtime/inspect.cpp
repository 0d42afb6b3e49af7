// `dockel-broker status` and `dockel-broker notes`.

#include "broker/runtime/inspect.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "broker/runtime/admin.h"
#include "broker/runtime/log.h"
#include "broker/runtime/supervisor.h"

namespace broker {

namespace {

using Json = nlohmann::ordered_json;

// One report line: its kind and its fields in order.
struct Record {
    // Holds the value of the line's first "record" field, and stays empty when the line has none.
    // Readers compare it with "node", "segment", "store", "note" and the like and pass over kinds
    // they don't know.
    std::string kind;
    // Kept in the order they came, because nodeColumns and the JSON output follow that order. A
    // name may occur twice; get then returns the first.
    std::vector<std::pair<std::string, std::string>> fields;

    // Returns an empty string for a missing field, so a missing field and an empty one look the
    // same here. Use has where the difference matters, as statusText does to print "-" for a
    // counter the node didn't report.
    std::string get(const std::string& name) const {
        for (const auto& [n, v] : fields)
            if (n == name)
                return v;
        return {};
    }
    bool has(const std::string& name) const {
        return std::any_of(fields.begin(), fields.end(),
                           [&](const auto& f) { return f.first == name; });
    }
};

// The inverse of escape: backslash t becomes a tab, backslash n a line feed, and a backslash
// before any other character gives that character, which also turns a doubled backslash back into
// one. A lone backslash at the end of the text is kept as it is.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
    }
    return out;
}

// Splits one answer line at its tabs into name=value fields. For example "record=node", "flow=F1"
// and "created=3" with tabs between them give the kind "node" and the fields flow and created. A
// piece without "=" is dropped, and so is an empty piece.
Record parseRecord(const std::string& line) {
    Record r;
    std::size_t at = 0;
    // The test is <= so that the piece after the last tab is handled too; at then becomes size() +
    // 1, which ends the loop.
    while (at <= line.size()) {
        std::size_t end = line.find('\t', at);
        if (end == std::string::npos)
            end = line.size();
        const std::string field = line.substr(at, end - at);
        // Only the first "=" separates, so a value may itself contain "=". Unescaping has to wait
        // until the line has been split, or a tab inside a value would be taken for a separator.
        const std::size_t eq = field.find('=');
        if (eq != std::string::npos) {
            std::string name = field.substr(0, eq), value = unescape(field.substr(eq + 1));
            // Only the first "record" names the kind; once the kind is set, a later field of that
            // name is stored like the rest.
            if (name == "record" && r.kind.empty())
                r.kind = value;
            else
                r.fields.emplace_back(std::move(name), std::move(value));
        }
        at = end + 1;
    }
    return r;
}

// Accepts an optional minus sign and decimal digits, at most 19 characters in all. A plus sign, a
// decimal point, a blank and the empty text are refused.
bool isNumber(const std::string& text) {
    if (text.empty() || text.size() > 19)
        return false;
    // Skips the sign; the size test that follows refuses a lone "-", which has no digit after it.
    std::size_t start = text[0] == '-' ? 1 : 0;
    return start < text.size() && std::all_of(text.begin() + start, text.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
}

// A field's value in JSON: a number when it is one.
Json jsonValue(const std::string& text) {
    if (isNumber(text))
        return Json(std::stoll(text));
    return Json(text);
}

// What one group answered, or why it did not.
struct GroupAnswer {
    GroupState group;
    // Records are stored only when this is true, so code that walks the records of all groups
    // needs no test of its own: a group that didn't answer simply adds none.
    bool answered = false;
    // Shown to the user in place of the group's figures, so it is filled for a group that isn't
    // running as well as for a request that failed.
    std::string why;
    std::vector<Record> records;
};

// Sends one request to each running group in turn and returns one answer per group, in the order
// of the state, including groups that gave none. requestOf builds the text per group because
// showNotes asks some groups for more than others.
std::vector<GroupAnswer> askGroups(const std::string& brokerName, const BrokerState& state,
                                   const std::function<std::string(const GroupState&)>& requestOf) {
    std::vector<GroupAnswer> answers;
    for (const GroupState& g : state.groups) {
        const std::string request = requestOf(g);
        GroupAnswer a;
        a.group = g;
        std::vector<std::string> lines;
        // A group without a process or in another state than "running" isn't contacted; its state
        // becomes the reason.
        if (g.pid <= 0 || g.state != "running") {
            a.why = "the group is " + g.state;
        } else if (askGroup(adminSocketPath(brokerName, g.name), g.pid, request, &lines, &a.why)) {
            a.answered = true;
            for (const std::string& line : lines)
                if (!line.empty())
                    a.records.push_back(parseRecord(line));
        }
        answers.push_back(std::move(a));
    }
    return answers;
}

// The first error record any group gave, or empty.
std::string firstError(const std::vector<GroupAnswer>& answers) {
    for (const GroupAnswer& a : answers)
        for (const Record& r : a.records)
            if (r.kind == "error")
                return "execution group " + a.group.name + ": " + r.get("text");
    return {};
}

// Reads the supervisor's state for both commands and returns its status for the caller to pass on;
// anything but 0 ends the command. Status 1 puts the reason in err. Status 3, a broker that isn't
// running, is an ordinary result and goes to out, in JSON when that was asked for.
int brokerState(const std::string& brokerName, BrokerState* state, bool json, std::string* out,
                std::string* err) {
    std::string why;
    int rc = readBrokerState(brokerName, state, &why);
    if (rc == 1)
        *err = why + "\n";
    if (rc == 3) {
        if (json)
            *out = Json{{"broker", brokerName}, {"running", false}}.dump(2) + "\n";
        else
            *out = "broker " + brokerName + " is not running\n";
    }
    return rc;
}

// ---- status ---------------------------------------------------------------------------------

// The counters of a node or segment record: its numeric fields after the identifying ones.
std::vector<std::pair<std::string, std::string>> countersOf(const Record& r) {
    static const char* const identity[] = {"flow", "node", "class", "scope", "key", "pid"};
    std::vector<std::pair<std::string, std::string>> counters;
    for (const auto& [name, value] : r.fields)
        if (std::find(std::begin(identity), std::end(identity), name) == std::end(identity) &&
            isNumber(value))
            counters.emplace_back(name, value);
    return counters;
}

// Columns of the node table: every counter any node reported, the usual ones in the order of
// a note's life, others after them in first-seen order.
std::vector<std::string> nodeColumns(const std::vector<GroupAnswer>& answers) {
    static const std::vector<std::string> usual{"created",      "applied",     "usedUp",
                                                "expired",      "deleted",     "noMatch",
                                                "copyFailures", "storageFull", "outstanding"};
    std::vector<std::string> seen;
    for (const GroupAnswer& a : answers)
        for (const Record& r : a.records)
            if (r.kind == "node")
                for (const auto& [name, value] : countersOf(r))
                    if (std::find(seen.begin(), seen.end(), name) == seen.end())
                        seen.push_back(name);
    std::vector<std::string> columns;
    for (const std::string& name : usual)
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            columns.push_back(name);
    for (const std::string& name : seen)
        if (std::find(usual.begin(), usual.end(), name) == usual.end())
            columns.push_back(name);
    return columns;
}

// Lines of aligned columns; columns from firstRight on are right-aligned (figures).
std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent,
                  std::size_t firstRight) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length; a column is added when the first row that reaches it
            // comes along.
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string text;
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            std::string cell = row[i];
            bool right = i >= firstRight;
            std::string pad(widths[i] - cell.size(), ' ');
            // Two blanks separate the columns. The padding of a last left-aligned cell is cut off
            // again below, so no line ends in blanks.
            line += (right ? pad + cell : cell + pad) + (i + 1 < row.size() ? "  " : "");
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

// A shared segment with the groups that attach it. The list is never empty, since an entry is
// created together with its first group; showNotes relies on that when it takes the front one.
struct Segment {
    Record record;
    std::vector<std::string> groups;
};

// Several groups report the same segment, so records with equal key and scope are merged into one
// entry. The figures are those of the first group that reported it; from later groups only the
// name is added, as summing would count the same memory more than once.
std::vector<Segment> segmentsOf(const std::vector<GroupAnswer>& answers) {
    std::vector<Segment> segments;
    for (const GroupAnswer& a : answers)
        for (const Record& r : a.records) {
            if (r.kind != "segment")
                continue;
            auto same = std::find_if(segments.begin(), segments.end(), [&](const Segment& s) {
                return s.record.get("key") == r.get("key") &&
                       s.record.get("scope") == r.get("scope");
            });
            if (same == segments.end())
                segments.push_back({r, {a.group.name}});
            else
                same->groups.push_back(a.group.name);
        }
    return segments;
}

// The note store's record from the first group that uses the store, or null.
const Record* storeOf(const std::vector<GroupAnswer>& answers) {
    for (const GroupAnswer& a : answers)
        for (const Record& r : a.records)
            if (r.kind == "store")
                return &r;
    return nullptr;
}

std::string statusText(const std::string& brokerName, const BrokerState& state,
                       const std::vector<GroupAnswer>& answers) {
    std::string text =
        format("broker %s is running (pid %d, queue manager %s)\n", brokerName.c_str(),
               static_cast<int>(state.pid), state.queueManager.c_str());
    const std::vector<std::string> columns = nodeColumns(answers);
    for (const GroupAnswer& a : answers) {
        text += format("\nexecution group %s: pid %d, %s, %d restart(s)\n", a.group.name.c_str(),
                       static_cast<int>(a.group.pid), a.group.state.c_str(), a.group.restarts);
        // A silent group still gets its heading and the reason, so that a failure in one group
        // doesn't hide the others.
        if (!a.answered) {
            text += "  no counters: " + a.why + "\n";
            continue;
        }
        std::vector<std::vector<std::string>> rows;
        std::vector<std::string> header{"FLOW", "NODE", "CLASS", "SCOPE"};
        header.insert(header.end(), columns.begin(), columns.end());
        rows.push_back(header);
        for (const Record& r : a.records) {
            if (r.kind != "node")
                continue;
            std::vector<std::string> row{r.get("flow"), r.get("node"), r.get("class"),
                                         r.get("scope")};
            // A dash marks a counter this node doesn't report, as opposed to one that stands at 0.
            for (const std::string& c : columns) row.push_back(r.has(c) ? r.get(c) : "-");
            rows.push_back(row);
        }
        // The header is pushed before the nodes, so a size of 1 means that no node record was
        // found.
        if (rows.size() == 1)
            text += "  no nodes of a plug-in that reports counters\n";
        else
            text += table(rows, "  ", 4);
    }
    if (const Record* store = storeOf(answers)) {
        if (store->has("error"))
            text += "\nnote store " + store->get("address") + ": " + store->get("error") + "\n";
        else
            text += "\nnote store " + store->get("address") + ": " + store->get("notes") +
                    " note(s), " + store->get("timed") + " with a timeout\n";
    }
    for (const Segment& s : segmentsOf(answers)) {
        const Record& r = s.record;
        std::string groups;
        for (const std::string& g : s.groups) groups += (groups.empty() ? "" : ", ") + g;
        text += format(
            "\nsegment %s (key %s, attached by %s): %s bytes, %s free, largest free "
            "block %s\n",
            r.get("scope").c_str(), r.get("key").c_str(), groups.c_str(), r.get("size").c_str(),
            r.get("free").c_str(), r.get("largestFree").c_str());
        // The segment's counters are printed lying down: row 0 takes the names and row 1 the
        // values, both right-aligned because firstRight is 0. The three sizes are skipped, being
        // in the line above already.
        std::vector<std::vector<std::string>> rows(2);
        for (const auto& [name, value] : countersOf(r)) {
            if (name == "size" || name == "free" || name == "largestFree")
                continue;
            rows[0].push_back(name);
            rows[1].push_back(value);
        }
        text += table(rows, "  ", 0);
    }
    return text;
}

Json statusJson(const std::string& brokerName, const BrokerState& state,
                const std::vector<GroupAnswer>& answers) {
    Json groups = Json::array();
    for (const GroupAnswer& a : answers) {
        Json g{{"name", a.group.name},
               {"pid", a.group.pid},
               {"state", a.group.state},
               {"restarts", a.group.restarts}};
        // A group that didn't answer has "error" and no "flows", which lets a reader tell it from
        // a group that answered with no nodes.
        if (!a.answered) {
            g["error"] = a.why;
            groups.push_back(g);
            continue;
        }
        Json flows = Json::array();
        for (const Record& r : a.records) {
            if (r.kind != "node")
                continue;
            Json counters = Json::object();
            for (const auto& [name, value] : countersOf(r)) counters[name] = jsonValue(value);
            Json node{{"node", r.get("node")},
                      {"class", r.get("class")},
                      {"scope", r.get("scope")},
                      {"counters", counters}};
            if (r.has("storeError"))
                node["storeError"] = r.get("storeError");
            // Node records come as a flat list, so each is put under its flow here. A flow's entry
            // is created at its first node, which keeps the flows in the order they were reported.
            auto flow = std::find_if(flows.begin(), flows.end(),
                                     [&](const Json& f) { return f["name"] == r.get("flow"); });
            if (flow == flows.end())
                flows.push_back(Json{{"name", r.get("flow")}, {"nodes", Json::array({node})}});
            else
                (*flow)["nodes"].push_back(node);
        }
        // Must come before the push_back, which stores a copy of g.
        g["flows"] = flows;
        groups.push_back(g);
    }
    Json segments = Json::array();
    for (const Segment& s : segmentsOf(answers)) {
        Json counters = Json::object();
        for (const auto& [name, value] : countersOf(s.record))
            if (name != "size" && name != "free" && name != "largestFree")
                counters[name] = jsonValue(value);
        segments.push_back(Json{{"scope", s.record.get("scope")},
                                {"key", s.record.get("key")},
                                {"size", jsonValue(s.record.get("size"))},
                                {"free", jsonValue(s.record.get("free"))},
                                {"largestFree", jsonValue(s.record.get("largestFree"))},
                                {"attachedBy", s.groups},
                                {"counters", counters}});
    }
    Json status{{"broker", brokerName}, {"running", true},
                {"pid", state.pid},     {"queueManager", state.queueManager},
                {"groups", groups},     {"segments", segments}};
    if (const Record* store = storeOf(answers)) {
        Json s{{"address", store->get("address")}};
        // A store that reported an error has no counts, so "error" stands in place of them. The
        // comma joins the two assignments into one statement, so both belong to the else.
        if (store->has("error"))
            s["error"] = store->get("error");
        else
            s["notes"] = jsonValue(store->get("notes")),
            s["timed"] = jsonValue(store->get("timed"));
        status["noteStore"] = s;
    }
    return status;
}

// ---- notes ----------------------------------------------------------------------------------

std::string escape(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

// The request: "notes", then tab-separated filters with their values escaped.
std::string notesRequest(const NotesQuery& q) {
    std::string request = "notes";
    if (q.count)
        request += "\tcount";
    for (const auto& [name, value] : {std::pair{"node", q.node}, std::pair{"flow", q.flow},
                                      std::pair{"scope", q.scope}, std::pair{"id", q.id}})
        if (!value.empty())
            request += std::string("\t") + name + "=" + escape(value);
    return request;
}

// Picks units by size and cuts off rather than rounds: 12345 gives "12.3s", 754000 gives "12m34s",
// and from 360000000 (100 hours) on it is hours and minutes, "100h00m". A negative time shows as
// "0.0s", and a missing or non-numeric one as "-".
std::string duration(const std::string& millis) {
    if (!isNumber(millis))
        return "-";
    long long ms = std::stoll(millis);
    if (ms < 0)
        return "0.0s";
    if (ms < 600000)
        return format("%lld.%llds", ms / 1000, (ms % 1000) / 100);
    if (ms < 360000000)
        return format("%lldm%02llds", ms / 60000, (ms / 1000) % 60);
    return format("%lldh%02lldm", ms / 3600000, (ms / 60000) % 60);
}

// Reads "notes" from the first record of the given kind. A missing record or a value that isn't a
// number counts as 0, so a group that didn't answer adds nothing to a total.
long long countOf(const GroupAnswer& a, const char* kind = "count") {
    for (const Record& r : a.records)
        if (r.kind == kind)
            return isNumber(r.get("notes")) ? std::stoll(r.get("notes")) : 0;
    return 0;
}

// What the group that listed the note store found there.
struct StoreListing {
    bool asked = false;
    std::string lister, address, error;
    long long count = 0;
};

}  // namespace

// Returns 0 whenever the broker runs, even if some groups gave no answer; that appears only in the
// output.
int showStatus(const std::string& brokerName, bool json, std::string* out, std::string* err) {
    BrokerState state;
    if (int rc = brokerState(brokerName, &state, json, out, err); rc != 0)
        return rc;
    std::vector<GroupAnswer> answers =
        askGroups(brokerName, state, [](const GroupState&) { return std::string("counters"); });
    *out = json ? statusJson(brokerName, state, answers).dump(2) + "\n"
                : statusText(brokerName, state, answers);
    return 0;
}

// Asks the groups twice. The first round fetches the counters, only to learn which groups attach
// which segments and which use the note store; the second asks for the notes and gives each
// segment and the store to one group, so that no shared note is listed twice.
int showNotes(const std::string& brokerName, const NotesQuery& query, std::string* out,
              std::string* err) {
    BrokerState state;
    if (int rc = brokerState(brokerName, &state, query.json, out, err); rc != 0)
        return rc;
    // The notes other processes left in a shared segment (a dead process's, another broker's in
    // the Platform segment) are listed by one group that attaches the segment; every group
    // lists the notes it made itself.
    std::map<std::string, std::string> segmentListers;  // group -> "Broker,Platform"
    // The process ids of the groups, joined as in "4101,4102", for the "others" field. Groups
    // without a process are left out.
    std::string pids;
    for (const GroupState& g : state.groups)
        if (g.pid > 0)
            pids += (pids.empty() ? "" : ",") + std::to_string(g.pid);
    std::vector<GroupAnswer> counters =
        askGroups(brokerName, state, [](const GroupState&) { return std::string("counters"); });
    for (const Segment& s : segmentsOf(counters)) {
        // The first group that attaches a segment lists it. The reference creates an empty entry
        // when needed, so one group can collect several scopes, as in "Broker,Platform".
        std::string& scopes = segmentListers[s.groups.front()];
        scopes += (scopes.empty() ? "" : ",") + s.record.get("scope");
    }
    // The note store is shared by every broker that uses it: one group that uses it lists all
    // its notes, whoever made them.
    StoreListing store;
    for (const GroupAnswer& a : counters)
        for (const Record& r : a.records)
            if (r.kind == "store" && store.lister.empty())
                store.lister = a.group.name, store.address = r.get("address");
    const std::string request = notesRequest(query);
    std::vector<GroupAnswer> answers = askGroups(brokerName, state, [&](const GroupState& g) {
        std::string text = request;
        auto lister = segmentListers.find(g.name);
        if (lister != segmentListers.end() && !pids.empty())
            text += "\tsegments=" + lister->second + "\tothers=" + pids;
        if (g.name == store.lister)
            text += "\tstore";
        return text;
    });
    // Comes before anything is written to out, so a request that a group refuses gives an error
    // and no partial list.
    if (std::string why = firstError(answers); !why.empty()) {
        *err = why + "\n";
        return 1;
    }
    long long total = 0;
    for (const GroupAnswer& a : answers) {
        // A group's own notes and those of the store come in separate records, "count" and
        // "storeCount", and are added up: 2 in a group and 5 in the store make 7.
        total += countOf(a);
        if (a.group.name != store.lister)
            continue;
        store.asked = true;
        // The listing can fail in two ways: the lister doesn't answer at all, or it answers with a
        // storeError record. Either leaves the reason in store.error, and the command still
        // succeeds with the other groups' notes.
        if (!a.answered)
            store.error = a.why;
        for (const Record& r : a.records)
            if (r.kind == "storeError")
                store.error = r.get("text");
        store.count = countOf(a, "storeCount");
        total += store.count;
    }

    if (query.json) {
        Json groups = Json::array();
        Json notes = Json::array();
        for (const GroupAnswer& a : answers) {
            Json g{{"name", a.group.name}, {"pid", a.group.pid}};
            if (a.answered)
                g["count"] = countOf(a);
            else
                g["error"] = a.why;
            groups.push_back(g);
            for (const Record& r : a.records) {
                if (r.kind != "note")
                    continue;
                Json note = Json::object();
                for (const auto& [name, value] : r.fields) note[name] = jsonValue(value);
                notes.push_back(note);
            }
        }
        Json doc{{"broker", brokerName}, {"count", total}, {"groups", groups}};
        if (store.asked) {
            Json s{{"address", store.address}, {"listedBy", store.lister}};
            if (store.error.empty())
                s["count"] = store.count;
            else
                s["error"] = store.error;
            doc["noteStore"] = s;
        }
        if (!query.count)
            doc["notes"] = notes;
        *out = doc.dump(2) + "\n";
        return 0;
    }

    std::string text;
    if (!query.count) {
        std::vector<std::vector<std::string>> rows{{"SCOPE", "GROUP", "FLOW", "NODE", "MSGID",
                                                    "CORRELID", "AGE", "LEFT", "APPLIED", "BYTES"}};
        for (const GroupAnswer& a : answers)
            for (const Record& r : a.records) {
                if (r.kind != "note")
                    continue;
                // An allowed count of 0 means no limit, so the column reads "2/unlimited", "1/3"
                // or "3/3 used up".
                std::string allowed = r.get("allowed") == "0" ? "unlimited" : r.get("allowed");
                std::string applied = r.get("applied") + "/" + allowed;
                if (r.get("usedUp") == "yes")
                    applied += " used up";
                std::string node = r.get("node");
                // A note whose node isn't named is marked when its owner is gone, and otherwise
                // gets a dash.
                if (node.empty())
                    node = r.get("ownerGone") == "yes" ? "(owner gone)" : "-";
                std::string group = r.get("group");
                // Shared storage can hold notes of other brokers; their group is shown with the
                // broker's name before it, so that it isn't taken for a group of this one.
                if (r.has("broker") && r.get("broker") != brokerName)
                    group = r.get("broker") + "/" + group;
                rows.push_back({r.get("scope"), group, r.get("flow"), node, r.get("msgId"),
                                r.get("correlId"), duration(r.get("ageMs")),
                                duration(r.get("leftMs")), applied, r.get("storedBytes")});
            }
        // Without notes the header is left out too, and just the summary line remains. The columns
        // from AGE (index 6) on are figures and aligned right.
        if (rows.size() > 1)
            text += table(rows, "", 6);
    }
    // Breaks the total down, as in "G1 2, note store 5". A group or store that couldn't be listed
    // shows "?" with the reason, which tells the reader that the total leaves its notes out.
    std::string perGroup;
    for (const GroupAnswer& a : answers)
        perGroup += (perGroup.empty() ? "" : ", ") + a.group.name + " " +
                    (a.answered ? std::to_string(countOf(a)) : "? (" + a.why + ")");
    if (store.asked)
        perGroup += (perGroup.empty() ? "" : ", ") + std::string("note store ") +
                    (store.error.empty() ? std::to_string(store.count) : "? (" + store.error + ")");
    text += format("%lld note(s) outstanding in broker %s (%s)\n", total, brokerName.c_str(),
                   perGroup.empty() ? "no execution groups" : perGroup.c_str());
    *out = text;
    return 0;
}

}  // namespace broker
