// Reading and checking flow files.

#include "broker/runtime/flowfile.h"

#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

namespace broker {

namespace fs = std::filesystem;

std::string Where::text() const {
    std::string t = file + ":" + std::to_string(line);
    if (column > 0)
        t += ":" + std::to_string(column);
    return t;
}

// A search in list order; nullptr when no group has the name. The pointer leads into groups, so it
// must not be used after groups changes or this BrokerConfig is gone.
const GroupConfig* BrokerConfig::group(const std::string& groupName) const {
    for (const GroupConfig& g : groups)
        if (g.name == groupName)
            return &g;
    return nullptr;
}

namespace {

// The separator goes before a line, and only once something has been collected, so {"a", "b"}
// gives "a\nb" with no newline at the end, and an empty list gives "".
std::string joinLines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += (all.empty() ? "" : "\n") + l;
    return all;
}

// Used both in the range check and in its error text, so a change here keeps the two in step.
constexpr int kMaxThreads = 64;

// Collects errors instead of throwing at the first one. The read functions below report a problem,
// skip as little as they can and go on; loadFlowFile throws the whole list at the end. A half-read
// value may therefore sit in the configuration while reading, but such a configuration is never
// returned.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    Where at(const toml::node& node) const {
        const toml::source_region& s = node.source();
        return Where{file_, static_cast<int>(s.begin.line), static_cast<int>(s.begin.column)};
    }
    void error(const toml::node& node, const std::string& what) {
        errors.push_back(at(node).text() + ": " + what);
    }
    void error(const Where& where, const std::string& what) {
        errors.push_back(where.text() + ": " + what);
    }

    // Reports every key of table that is not one of allowed.
    void onlyKeys(const toml::table& table, std::initializer_list<const char*> allowed,
                  const std::string& where) {
        for (auto&& [key, value] : table) {
            bool known = false;
            for (const char* a : allowed) known = known || key.str() == a;
            // The position reported is that of the value belonging to the unknown key.
            if (!known)
                error(value, "unknown key '" + std::string(key.str()) + "' in " + where);
        }
    }

    // A required or optional string; empty when absent or wrong.
    std::string text(const toml::table& table, const char* key, const std::string& where,
                     bool required, const toml::node& owner) {
        // An absent key has no position of its own, so a missing required string is reported at
        // owner, the table that should hold it. Since "" stands for absent, wrong type and written
        // empty alike, callers that must tell these apart ask the table with get() as well.
        const toml::node* n = table.get(key);
        if (!n) {
            if (required)
                error(owner, where + " has no '" + key + "'");
            return {};
        }
        if (!n->is_string()) {
            error(*n, "'" + std::string(key) + "' in " + where + " must be a string");
            return {};
        }
        return n->as_string()->get();
    }

    // The table is always required here. After nullptr the error is already recorded, so callers
    // just leave the section out.
    const toml::table* table(const toml::table& parent, const char* key, const std::string& where,
                             const toml::node& owner) {
        const toml::node* n = parent.get(key);
        if (!n) {
            error(owner, where + " has no '" + key + "' table");
            return nullptr;
        }
        if (!n->is_table()) {
            error(*n, "'" + std::string(key) + "' in " + where + " must be a table");
            return nullptr;
        }
        return n->as_table();
    }

    std::vector<std::string> errors;

  private:
    std::string file_;
};

// The refused characters are those with a meaning in a connection text: '.' parts node from
// terminal, '>' ends the arrow, blanks are trimmed. The limit of 256 counts bytes. The cast to
// unsigned char keeps bytes of non-ASCII letters, negative where char is signed, from being taken
// for control characters.
bool validNodeName(const std::string& name) {
    if (name.empty() || name.size() > 256)
        return false;
    for (char c : name)
        if (c == '.' || c == ' ' || c == '>' || static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

// "node.terminal" or "node" (terminal defaulted).
bool splitEnd(std::string end, const char* defaultTerminal, std::string* node,
              std::string* terminal) {
    while (!end.empty() && end.front() == ' ') end.erase(end.begin());
    while (!end.empty() && end.back() == ' ') end.pop_back();
    // Without a dot, dot is npos and substr gives the whole text as the node. "A.out" gives A and
    // out; " B" with default "in" gives B and in.
    std::size_t dot = end.find('.');
    *node = end.substr(0, dot);
    *terminal = dot == std::string::npos ? std::string(defaultTerminal ? defaultTerminal : "")
                                         : end.substr(dot + 1);
    // A null defaultTerminal leaves the terminal empty, so an end without a dot is refused here.
    // Only the first dot splits: "a.b.c" gives terminal "b.c", which the dot check refuses. Blanks
    // at the ends are gone by now, so any left are inside a name.
    return !node->empty() && !terminal->empty() && terminal->find('.') == std::string::npos &&
           node->find(' ') == std::string::npos && terminal->find(' ') == std::string::npos;
}

// A node with a bad name, class or attribute is still added to the flow, so that connections to it
// do not raise a second, misleading "has no node" error. Only a node that is not a table is
// dropped.
void readNode(Reader& r, const std::string& name, const toml::node& node, FlowConfig* flow) {
    NodeConfig config;
    config.name = name;
    config.where = r.at(node);
    std::string where = "node '" + name + "' of flow '" + flow->name + "'";
    if (!validNodeName(name))
        r.error(node, "node name '" + name + "' may not contain '.', '>' or blanks");
    if (!node.is_table()) {
        r.error(node, where + " must be a table");
        return;
    }
    const toml::table& t = *node.as_table();
    r.onlyKeys(t, {"class", "threads", "attributes"}, where);
    config.className = r.text(t, "class", where, true, node);
    if (const toml::node* threads = t.get("threads")) {
        if (!threads->is_integer()) {
            r.error(*threads, "'threads' of " + where + " must be an integer");
        } else {
            // The range is checked on the 64-bit value before it is narrowed to int; a huge number
            // would otherwise be cut and might pass. When out of range, config.threads keeps its
            // default.
            int64_t n = threads->as_integer()->get();
            if (n < 1 || n > kMaxThreads)
                r.error(*threads, "'threads' of " + where + " must be 1 to " +
                                      std::to_string(kMaxThreads) + ", not " + std::to_string(n));
            else
                config.threads = static_cast<int>(n);
            // Separate from the range check, so a node can get both errors in one run.
            if (config.className != kQueueInputClass)
                r.error(*threads, "'threads' is only for input nodes (" +
                                      std::string(kQueueInputClass) + "), not for " + where);
        }
    }
    if (const toml::node* attrs = t.get("attributes")) {
        if (!attrs->is_table()) {
            r.error(*attrs, "'attributes' of " + where + " must be a table");
        } else {
            for (auto&& [key, value] : *attrs->as_table()) {
                // One bad attribute is reported and left out; the rest are still read.
                if (!value.is_string()) {
                    r.error(value, "attribute '" + std::string(key.str()) + "' of " + where +
                                       " must be a string (attribute values are strings: "
                                       "write it in double quotes)");
                    continue;
                }
                // The position stored is that of the value. It serves error messages and is also
                // the sort key below.
                config.attributes.push_back(
                    {std::string(key.str()), value.as_string()->get(), r.at(value)});
            }
            // In the order written (the table itself is sorted by name).
            std::stable_sort(config.attributes.begin(), config.attributes.end(),
                             [](const Attribute& x, const Attribute& y) {
                                 // Line first, then column, so attributes written on one line keep
                                 // their order too: (4, 20) comes before (4, 35), and both before
                                 // (5, 3).
                                 return std::pair(x.where.line, x.where.column) <
                                        std::pair(y.where.line, y.where.column);
                             });
        }
    }
    flow->nodes.push_back(std::move(config));
}

// Needs flow->nodes filled already, since both ends of each connection are looked up there.
void readConnections(Reader& r, const toml::node& list, FlowConfig* flow) {
    std::string where = "flow '" + flow->name + "'";
    if (!list.is_array()) {
        r.error(list, "'connections' of " + where + " must be an array of strings");
        return;
    }
    for (const toml::node& c : *list.as_array()) {
        if (!c.is_string()) {
            r.error(c, "a connection of " + where + " must be a string \"node.terminal -> node\"");
            continue;
        }
        const std::string& text = c.as_string()->get();
        ConnectionConfig config;
        config.where = r.at(c);
        // The first arrow splits the text. "A.out->B->C" leaves "B->C" as the target node, which
        // no valid node name can match, so it is reported as unknown.
        std::size_t arrow = text.find("->");
        // The source terminal has no default, the target terminal defaults to "in": "A.out -> B"
        // is accepted, "A -> B" is not.
        if (arrow == std::string::npos ||
            !splitEnd(text.substr(0, arrow), nullptr, &config.fromNode, &config.fromTerminal) ||
            !splitEnd(text.substr(arrow + 2), "in", &config.toNode, &config.toTerminal)) {
            r.error(c, "connection '" + text + "' of " + where +
                           " is not of the form \"node.terminal -> node[.terminal]\"");
            continue;
        }
        // Both ends are looked up before anything is reported, so a connection with two wrong
        // names gets two errors.
        bool fromKnown = false, toKnown = false;
        for (const NodeConfig& n : flow->nodes) {
            fromKnown = fromKnown || n.name == config.fromNode;
            toKnown = toKnown || n.name == config.toNode;
        }
        if (!fromKnown)
            r.error(c, "connection '" + text + "': " + where + " has no node '" + config.fromNode +
                           "'");
        if (!toKnown)
            r.error(c,
                    "connection '" + text + "': " + where + " has no node '" + config.toNode + "'");
        // Only connections between known nodes are kept; reportLoops relies on this, as each name
        // it follows is then one of the flow's nodes.
        if (fromKnown && toKnown)
            flow->connections.push_back(std::move(config));
    }
}

// Built from the parsed parts, so a defaulted terminal shows: "A.out -> B" reads "A.out -> B.in".
std::string connectionText(const ConnectionConfig& c) {
    return c.fromNode + "." + c.fromTerminal + " -> " + c.toNode + "." + c.toTerminal;
}

// Reports each connection that closes a loop among the flow's nodes (a node
// wired to itself included). Propagation is a nested call, so a message sent
// round a loop would never come back: it would overflow the stack of its
// execution group. The walk keeps its own stack, as a hostile file may chain
// any number of nodes.
void reportLoops(Reader& r, const FlowConfig& flow) {
    // Outgoing connections by source node. The pointers lead into flow.connections, which must not
    // change during the walk.
    std::map<std::string, std::vector<const ConnectionConfig*>> out;
    for (const ConnectionConfig& c : flow.connections) out[c.fromNode].push_back(&c);
    // unseen must stay the first value: mark[...] creates missing entries as zero, which is what
    // makes a new node unseen. onPath means the node is on the current path, done that everything
    // reachable from it has been followed.
    enum class Mark { unseen, onPath, done };
    std::map<std::string, Mark> mark;
    struct Step {
        const std::string* node;
        std::size_t next;  // index of the next outgoing connection to follow
    };
    // Each node is tried as a start, because a flow may have parts that are not connected. Nodes
    // reached by an earlier walk are skipped, so each node is entered once and each connection
    // followed once.
    for (const NodeConfig& start : flow.nodes) {
        if (mark[start.name] != Mark::unseen)
            continue;
        std::vector<Step> path{{&start.name, 0}};
        mark[start.name] = Mark::onPath;
        while (!path.empty()) {
            // This reference leads into path and is no longer valid after a push_back or pop_back,
            // so nothing below may use top once path has changed.
            Step& top = path.back();
            // A node without outgoing connections gets an empty list here and is finished at once.
            // Adding to a std::map does not move its other entries, so the references into out and
            // mark stay good.
            const std::vector<const ConnectionConfig*>& edges = out[*top.node];
            if (top.next == edges.size()) {
                mark[*top.node] = Mark::done;
                path.pop_back();
                continue;
            }
            // The index moves on before the walk goes deeper, so when the target is finished and
            // popped, this node continues with its next connection.
            const ConnectionConfig& c = *edges[top.next++];
            // A target marked done is passed over: it was reached by another route but is not on
            // the path. With A to B, A to C, and both to D, the second arrival at D is a join, not
            // a loop.
            Mark& to = mark[c.toNode];
            if (to == Mark::unseen) {
                to = Mark::onPath;
                path.push_back({&c.toNode, 0});
            } else if (to == Mark::onPath) {
                std::string loop;
                bool in = false;
                // The path may begin before the loop, so names are collected only from the target
                // onward: with path A, B, C and a connection from C to B, the text is "B -> C ->
                // B".
                for (const Step& s : path) {
                    in = in || *s.node == c.toNode;
                    if (in)
                        loop += *s.node + " -> ";
                }
                r.error(c.where, "connection '" + connectionText(c) + "' of flow '" + flow.name +
                                     "' closes a loop (" + loop + c.toNode +
                                     "): a message would travel round it without end");
            }
        }
    }
}

// Nodes are read first, then connections, which look them up, then loops, which need the
// connections.
void readFlow(Reader& r, const std::string& name, const toml::node& node, GroupConfig* group) {
    FlowConfig flow;
    flow.name = name;
    flow.where = r.at(node);
    std::string where = "flow '" + name + "'";
    if (!node.is_table()) {
        r.error(node, where + " must be a table");
        return;
    }
    const toml::table& t = *node.as_table();
    r.onlyKeys(t, {"nodes", "connections"}, where);
    if (const toml::table* nodes = r.table(t, "nodes", where, node)) {
        // The table yields nodes sorted by name, so flow->nodes has that order and not the order
        // of the file.
        for (auto&& [key, value] : *nodes) readNode(r, std::string(key.str()), value, &flow);
        if (nodes->empty())
            r.error(*nodes, where + " has no nodes");
    }
    // Connections are optional, unlike nodes; a flow without them is accepted.
    if (const toml::node* connections = t.get("connections"))
        readConnections(r, *connections, &flow);
    reportLoops(r, flow);
    group->flows.push_back(std::move(flow));
}

void readGroup(Reader& r, const std::string& name, const toml::node& node, BrokerConfig* broker) {
    GroupConfig group;
    group.name = name;
    group.where = r.at(node);
    std::string where = "execution group '" + name + "'";
    // A bad name does not stop the reading, so errors inside the group are reported in the same
    // run.
    if (!validObjectName(name))
        r.error(node, "execution group name '" + name +
                          "' must be 1-48 of A-Z a-z 0-9 . _ % and not start with '.'");
    if (!node.is_table()) {
        r.error(node, where + " must be a table");
        return;
    }
    const toml::table& t = *node.as_table();
    r.onlyKeys(t, {"flows"}, where);
    if (const toml::table* flows = r.table(t, "flows", where, node)) {
        for (auto&& [key, value] : *flows) readFlow(r, std::string(key.str()), value, &group);
        if (flows->empty())
            r.error(*flows, where + " has no flows");
    }
    broker->groups.push_back(std::move(group));
}

// A name with a slash is returned unchanged, without looking whether the file exists, and a
// relative one is then resolved from the working directory. Other names are tried in each
// directory in turn and the first regular file wins. Empty means not found.
std::string resolvePlugin(const std::string& name, const std::vector<std::string>& dirs) {
    if (name.find('/') != std::string::npos)
        return name;
    for (const std::string& d : dirs) {
        fs::path p = fs::path(d) / name;
        // With an error_code a directory that cannot be read counts as not holding the file,
        // instead of throwing.
        std::error_code ec;
        if (fs::is_regular_file(p, ec))
            return fs::absolute(p, ec).string();
    }
    return {};
}

void readPlugins(Reader& r, const toml::table& brokerTable, const std::vector<std::string>& dirs,
                 BrokerConfig* broker) {
    const toml::node* list = brokerTable.get("plugins");
    if (!list)
        return;
    if (!list->is_array()) {
        r.error(*list, "'plugins' must be an array of strings");
        return;
    }
    for (const toml::node& p : *list->as_array()) {
        if (!p.is_string() || p.as_string()->get().empty()) {
            r.error(p, "a plug-in must be a non-empty string (a file name or a path)");
            continue;
        }
        std::string name = p.as_string()->get();
        std::string path = resolvePlugin(name, dirs);
        std::error_code ec;
        // The second test is for names with a slash, which resolvePlugin does not check. The
        // searched directories are listed only when path is empty, since a name with a slash was
        // never searched for.
        if (path.empty() || !fs::is_regular_file(path, ec)) {
            std::string searched;
            for (const std::string& d : dirs) searched += (searched.empty() ? "" : ", ") + d;
            r.error(p, "plug-in '" + name + "' not found" +
                           (path.empty() ? " in the plug-in path (" + searched + ")" : ""));
            continue;
        }
        // The order of the file is kept, and a plug-in listed twice is added twice.
        broker->plugins.push_back(path);
    }
}

}  // namespace

// what() gives all errors as one text, a line each; errors keeps them apart.
FlowFileError::FlowFileError(const std::vector<std::string>& list)
    : std::runtime_error(joinLines(list)), errors(list) {}

// Plain ASCII ranges are compared, so the result does not depend on the locale. With '/' and a
// leading '.' refused, an accepted name is a single path component and can be neither "." nor
// "..".
bool validObjectName(const std::string& name) {
    if (name.empty() || name.size() > 48 || name[0] == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '%';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// A file named in [broker], taken relative to the flow file's directory.
std::string besideFlowFile(Reader& r, const toml::table& b, const char* key,
                           const BrokerConfig& broker) {
    // Needs broker.file set and absolute. With /etc/b/flow.toml, "pw.txt" becomes /etc/b/pw.txt,
    // whatever the working directory; an absolute path stays as written, and an absent key gives
    // "".
    std::string path = r.text(b, key, "[broker]", false, b);
    if (!path.empty() && fs::path(path).is_relative())
        path = (fs::path(broker.file).parent_path() / path).string();
    return path;
}

// The note store of Cluster scope: an address redis://host[:port][/db] (rediss:// for TLS)
// without a password (a password in the flow file would be shown by every error message and
// backup of it).
void readNoteStore(Reader& r, const toml::table& b, BrokerConfig* broker) {
    broker->noteStore = r.text(b, "note_store", "[broker]", false, b);
    if (!broker->noteStore.empty()) {
        const std::string& url = broker->noteStore;
        if (url.find('@') != std::string::npos)  // not repeated: it may hold a password
            r.error(*b.get("note_store"),
                    "note_store may not hold a user or password; give the password in "
                    "note_store_password_file or $DOCKEL_NOTE_STORE_PASSWORD");
        else if (!(url.rfind("redis://", 0) == 0 && url.size() > 8) &&
                 !(url.rfind("rediss://", 0) == 0 && url.size() > 9))
            r.error(*b.get("note_store"),
                    "note_store '" + url +
                        "' must be an address redis://host[:port][/db] (rediss:// for TLS)");
    }
    broker->noteStorePasswordFile = besideFlowFile(r, b, "note_store_password_file", *broker);
    broker->noteStoreTlsCaFile = besideFlowFile(r, b, "note_store_tls_ca_file", *broker);
    broker->noteStoreTlsCertFile = besideFlowFile(r, b, "note_store_tls_cert_file", *broker);
    broker->noteStoreTlsKeyFile = besideFlowFile(r, b, "note_store_tls_key_file", *broker);
    for (const char* key :
         {"note_store_tls_ca_file", "note_store_tls_cert_file", "note_store_tls_key_file"}) {
        if (b.get(key) != nullptr && broker->noteStore.rfind("rediss://", 0) != 0) {
            r.error(*b.get(key), std::string("'") + key +
                                     "' in [broker] needs a note_store address rediss:// (TLS)");
            break;
        }
    }
    // True when exactly one of the two is present. The error stands at the [broker] table, as one
    // of the keys has no position.
    if ((b.get("note_store_tls_cert_file") == nullptr) !=
        (b.get("note_store_tls_key_file") == nullptr))
        r.error(b,
                "'note_store_tls_cert_file' and 'note_store_tls_key_file' in [broker] go "
                "together");
    // The type test comes first because as_integer() is null for other types. The limits keep the
    // cast to int from cutting the value. When the key is absent the field keeps its default.
    if (const toml::node* t = b.get("note_store_timeout_ms")) {
        if (!t->is_integer() || t->as_integer()->get() < 1 || t->as_integer()->get() > 600000)
            r.error(*t, "'note_store_timeout_ms' in [broker] must be an integer 1-600000");
        else
            broker->noteStoreTimeoutMs = static_cast<int>(t->as_integer()->get());
    }
    // Deployments that share one database keep apart by the prefix of their keys; no colon,
    // which separates the prefix from the rest of a key.
    broker->noteStorePrefix = r.text(b, "note_store_prefix", "[broker]", false, b);
    // get() separates an absent prefix, which is allowed, from one written as "", which is an
    // error; text() returns "" for both.
    if (const std::string& p = broker->noteStorePrefix;
        b.get("note_store_prefix") != nullptr &&
        (p.empty() || p.size() > 64 ||
         p.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
             std::string::npos))
        r.error(*b.get("note_store_prefix"),
                "'note_store_prefix' in [broker] must be 1-64 of A-Z a-z 0-9 . _ -");
}

}  // namespace

// A missing file or a syntax error ends the load at once with a single error, as there is nothing
// further to check. From then on errors are collected over the whole file and thrown together.
BrokerConfig loadFlowFile(const std::string& path, const std::vector<std::string>& pluginDirs) {
    BrokerConfig broker;
    std::error_code ec;
    // Set before anything is read, since besideFlowFile and the plug-in search take their
    // directory from it.
    broker.file = fs::absolute(path, ec).string();
    if (!fs::exists(path, ec))
        throw FlowFileError({path + ": cannot read the flow file (no such file)"});
    if (!fs::is_regular_file(path, ec))
        throw FlowFileError({path + ": cannot read the flow file (not a regular file)"});
    // Messages show the path as the caller gave it, while broker.file holds the absolute one.
    Reader r(path);
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        Where w{path, static_cast<int>(e.source().begin.line),
                static_cast<int>(e.source().begin.column)};
        throw FlowFileError({w.text() + ": " + std::string(e.description())});
    }
    r.onlyKeys(root, {"broker", "groups"}, "the flow file");
    const toml::table* b = r.table(root, "broker", "the flow file", root);
    // Without a [broker] table the groups are still checked below.
    if (b) {
        r.onlyKeys(*b,
                   {"name", "queue_manager", "plugins", "note_store", "note_store_password_file",
                    "note_store_timeout_ms", "note_store_prefix", "note_store_tls_ca_file",
                    "note_store_tls_cert_file", "note_store_tls_key_file"},
                   "[broker]");
        broker.name = r.text(*b, "name", "[broker]", true, *b);
        if (!broker.name.empty() && !validObjectName(broker.name))
            r.error(*b->get("name"), "broker name '" + broker.name +
                                         "' must be 1-48 of A-Z a-z 0-9 . _ % and not start "
                                         "with '.'");
        broker.queueManager = r.text(*b, "queue_manager", "[broker]", true, *b);
        // The queue manager's name is a directory below the messaging root: same rule.
        if (!broker.queueManager.empty() && !validObjectName(broker.queueManager))
            r.error(*b->get("queue_manager"), "queue manager name '" + broker.queueManager +
                                                  "' must be 1-48 of A-Z a-z 0-9 . _ % and not "
                                                  "start with '.'");
        readNoteStore(r, *b, &broker);
        // Search order: the caller's directories, then those of the environment variable, then the
        // flow file's own directory. The first one holding the file wins, so the order matters.
        std::vector<std::string> dirs = pluginDirs;
        if (const char* env = std::getenv("DOCKEL_PLUGIN_PATH")) {
            std::string all = env;
            std::size_t start = 0;
            // Traced for "/a::/b": start 0 gives "/a", start 3 gives an empty part, which is
            // skipped, and start 4 finds no colon, so substr takes the rest, "/b", and the loop
            // ends. A colon at the very end leaves start equal to the size, which substr allows
            // and which gives another empty part.
            while (start <= all.size()) {
                std::size_t colon = all.find(':', start);
                std::string d = all.substr(start, colon - start);
                if (!d.empty())
                    dirs.push_back(d);
                if (colon == std::string::npos)
                    break;
                start = colon + 1;
            }
        }
        dirs.push_back(fs::path(broker.file).parent_path().string());
        readPlugins(r, *b, dirs, &broker);
    }
    if (const toml::table* groups = r.table(root, "groups", "the flow file", root)) {
        for (auto&& [key, value] : *groups) readGroup(r, std::string(key.str()), value, &broker);
        if (groups->empty())
            r.error(*groups, "the flow file has no execution groups");
    }
    // A configuration is returned only when no error was recorded, so callers need not repeat
    // these checks.
    if (!r.errors.empty())
        throw FlowFileError(r.errors);
    return broker;
}

// Changes the environment of the whole process. setenv and unsetenv must not run while another
// thread reads the environment, so call this before such threads start. DOCKEL_NOTE_STORE_PASSWORD
// is left as it is.
void exportNoteStore(const BrokerConfig& broker) {
    // An empty value removes the variable, so a setting absent from the flow file also clears a
    // value inherited from the parent process.
    auto put = [](const char* name, const std::string& value) {
        if (value.empty())
            unsetenv(name);
        else
            setenv(name, value.c_str(), 1);
    };
    put("DOCKEL_NOTE_STORE", broker.noteStore);
    put("DOCKEL_NOTE_STORE_PASSWORD_FILE", broker.noteStorePasswordFile);
    // A timeout of 0 stands for not set and removes the variable; the flow file itself cannot give
    // 0, as its range starts at 1.
    put("DOCKEL_NOTE_STORE_TIMEOUT_MS",
        broker.noteStoreTimeoutMs == 0 ? std::string() : std::to_string(broker.noteStoreTimeoutMs));
    put("DOCKEL_NOTE_STORE_PREFIX", broker.noteStorePrefix);
    put("DOCKEL_NOTE_STORE_TLS_CA_FILE", broker.noteStoreTlsCaFile);
    put("DOCKEL_NOTE_STORE_TLS_CERT_FILE", broker.noteStoreTlsCertFile);
    put("DOCKEL_NOTE_STORE_TLS_KEY_FILE", broker.noteStoreTlsKeyFile);
}

}  // namespace broker
