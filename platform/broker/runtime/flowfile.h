// Flow files: what a broker runs.
//
// A flow file is TOML. It names the broker, its queue manager, the plug-in
// libraries to load and the execution groups; each group holds message flows;
// each flow holds nodes (class, attributes, input threads) and connections
// from an output terminal to an input terminal:
//
//   [broker]
//   name = "DEMO"                      # 1-48 of A-Z a-z 0-9 . _ %
//   queue_manager = "NT_QM"            # the same rule as the broker's name
//   plugins = ["libdockel.so"]         # absolute, or found in the plug-in path
//   note_store = "redis://127.0.0.1:6379/0"   # optional: notes of scope Cluster
//   note_store_password_file = "pw"    # optional, beside the flow file; or
//                                      # $DOCKEL_NOTE_STORE_PASSWORD
//   note_store_timeout_ms = 2000       # optional: longest wait for the store
//   note_store_tls_ca_file = "ca.pem"  # optional with rediss://, and the client's
//                                      # note_store_tls_cert_file and note_store_tls_key_file
//
//   [groups.default.flows.Request]
//   connections = ["input.out -> create.in", "create.out -> output"]
//
//   [groups.default.flows.Request.nodes.input]
//   class = "QueueInputNode"
//   threads = 4                         # input nodes only; default 1
//   attributes = { queueName = "I1.Q", backoutQueue = "I1.BACKOUT.Q" }
//
// Attribute values are strings, as the node interface passes them. A node's
// label is set first (its "label" attribute, else the node's name), then its
// other attributes in the order written. A
// connection "a.out -> b" means "a.out -> b.in". Unknown keys, values of the
// wrong type, duplicate or missing names, connections to nodes that do not
// exist and connections that close a loop (a node wired to itself included:
// a message would travel round it without end) are errors, each reported as
// "<file>:<line>:<column>: <what>".
//
// Plug-ins named without a slash are looked up in the directories of the
// plug-in path (in order): the --plugin-dir options, $DOCKEL_PLUGIN_PATH
// (colon separated) and the flow file's own directory.
#ifndef DOCKEL_BROKER_RUNTIME_FLOWFILE_H
#define DOCKEL_BROKER_RUNTIME_FLOWFILE_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace broker {

struct Where {
    std::string file;
    int line = 0;
    int column = 0;
    std::string text() const;  // "file:line:column"
};

struct Attribute {
    std::string name;
    std::string value;
    Where where;
};

struct NodeConfig {
    std::string name;
    std::string className;
    int threads = 1;                    // used by input nodes
    std::vector<Attribute> attributes;  // in the order of the flow file
    Where where;
};

struct ConnectionConfig {
    std::string fromNode, fromTerminal;
    std::string toNode, toTerminal;
    Where where;
};

struct FlowConfig {
    std::string name;
    std::vector<NodeConfig> nodes;
    std::vector<ConnectionConfig> connections;
    Where where;
};

struct GroupConfig {
    std::string name;
    std::vector<FlowConfig> flows;
    Where where;
};

struct BrokerConfig {
    std::string file;  // the flow file, absolute
    std::string name;
    std::string queueManager;
    std::vector<std::string> plugins;  // resolved paths
    std::vector<GroupConfig> groups;
    // The note store of scope Cluster (note_store, note_store_password_file,
    // note_store_timeout_ms); empty or 0 when not set. Handed to the plug-in in
    // the execution groups' environment (exportNoteStore).
    std::string noteStore;
    std::string noteStorePasswordFile;
    int noteStoreTimeoutMs = 0;
    std::string noteStorePrefix;  // note_store_prefix: the store's keys begin with it
    // note_store_tls_ca_file, _cert_file, _key_file (absolute; an address rediss:// only)
    std::string noteStoreTlsCaFile;
    std::string noteStoreTlsCertFile;
    std::string noteStoreTlsKeyFile;

    const GroupConfig* group(const std::string& name) const;
};

// Every error found in a flow file, one per line in what().
class FlowFileError : public std::runtime_error {
  public:
    explicit FlowFileError(const std::vector<std::string>& errors);
    std::vector<std::string> errors;
};

// Reads and checks a flow file. Throws FlowFileError listing every error.
BrokerConfig loadFlowFile(const std::string& path, const std::vector<std::string>& pluginDirs);

// Puts the note store settings into this process's environment for the plug-in
// (DOCKEL_NOTE_STORE, DOCKEL_NOTE_STORE_PASSWORD_FILE, DOCKEL_NOTE_STORE_TIMEOUT_MS,
// DOCKEL_NOTE_STORE_PREFIX, DOCKEL_NOTE_STORE_TLS_CA_FILE, _CERT_FILE, _KEY_FILE),
// and removes any left there from elsewhere, so that the flow file alone decides.
// A password given in $DOCKEL_NOTE_STORE_PASSWORD is left as it is.
void exportNoteStore(const BrokerConfig& broker);

// True for a broker or execution-group name: 1-48 of A-Z a-z 0-9 . _ %, not
// starting with '.' (names become file names).
bool validObjectName(const std::string& name);

// Class names of the broker's own nodes.
inline constexpr const char* kQueueInputClass = "QueueInputNode";
inline constexpr const char* kQueueOutputClass = "QueueOutputNode";
inline constexpr const char* kSetFieldsClass = "SetFieldsNode";
inline constexpr const char* kTraceClass = "TraceNode";
inline constexpr const char* kThrowClass = "ThrowNode";

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_FLOWFILE_H
