// dockel-broker: runs message flows from a flow file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "broker/runtime/flowfile.h"
#include "broker/runtime/group.h"
#include "broker/runtime/inspect.h"
#include "broker/runtime/log.h"
#include "broker/runtime/rundir.h"
#include "broker/runtime/supervisor.h"

namespace {

// Turns a command line into one action of the broker runtime and an exit status. main takes the
// command from argv[1], and parse fills one Arguments with the options that command accepts. start
// and check then read the flow file through load: start runs the broker in this process, while
// check forks a child for each execution group. stop, status and notes instead turn their single
// argument into a broker name through brokerName before they reach for the running broker.
const char kUsage[] =
    "Usage: dockel-broker <command> [options]\n"
    "\n"
    "Runs message flows: one process per execution group, plug-ins loaded into each.\n"
    "\n"
    "Commands:\n"
    "  start [--plugin-dir DIR]... [--log FILE] FLOWFILE\n"
    "        check FLOWFILE, deploy every flow and run in the foreground until\n"
    "        SIGTERM, SIGINT or 'dockel-broker stop'. Log lines go to standard\n"
    "        error, or appended to FILE.\n"
    "  stop BROKER|FLOWFILE     stop the running broker and wait until it has ended\n"
    "  status [--json] BROKER|FLOWFILE\n"
    "        show whether the broker runs, its execution groups, the counters of\n"
    "        every node (notes created, applied, used up, expired, deleted, replies\n"
    "        with no match, copy failures, storage-full refusals, notes outstanding)\n"
    "        per group and flow, and of every shared segment (the same counters,\n"
    "        notes reclaimed after a dead process, size, bytes free, largest free\n"
    "        block); --json gives the same as one JSON document\n"
    "  notes [--node LABEL] [--flow FLOW] [--scope SCOPE] [--id HEX] [--count] [--json]\n"
    "        BROKER|FLOWFILE\n"
    "        list the notes outstanding in the broker's execution groups: scope,\n"
    "        owner group, flow and node, MsgId and CorrelId in hex, age, time left,\n"
    "        applications used/allowed, stored bytes. Filters: the Create node's\n"
    "        label, its flow, the scope (ExecutionGroup, Broker, Platform,\n"
    "        Cluster), and the leading bytes of the MsgId or CorrelId; --count\n"
    "        prints only how many (in all and per group); --json gives the same as\n"
    "        JSON. Shared notes are listed by the group that made them; the notes\n"
    "        in the note store (scope Cluster) are all listed, every broker's,\n"
    "        with their maker; the listing is taken in small steps, so the flows\n"
    "        go on while it runs\n"
    "  check [--plugin-dir DIR]... FLOWFILE\n"
    "        deploy every execution group as 'start' would, without running\n"
    "        anything or attaching shared memory: load the plug-ins, create\n"
    "        every node, set every attribute, wire every connection, open the\n"
    "        queue manager and every named queue; report every error and every\n"
    "        warning with its line (exit status 2 when 'start' would refuse it)\n"
    "  help                     show this text ('dockel-broker <command> --help' too)\n"
    "\n"
    "Plug-ins named without a slash are found in the --plugin-dir directories,\n"
    "then in $DOCKEL_PLUGIN_PATH (colon separated), then beside the flow file.\n"
    "The broker's pid, lock and status files are in $DOCKEL_BROKER_RUN_DIR\n"
    "(else $XDG_RUNTIME_DIR/dockel-broker, else /tmp/dockel-broker-<uid>), created\n"
    "with mode 0700; an existing one must belong to you and be private (0700).\n"
    "The queue manager's files are found through $DOCKEL_MQ_ROOT (see dockel-mq).\n"
    "Execution groups find the log's directory (the run directory when the log is\n"
    "standard error) in $DOCKEL_BROKER_LOG_DIR; plug-ins put diagnostic files there.\n"
    "\n"
    "Exit status: 0 success; 1 failure; 2 bad command line or flow file;\n"
    "3 ('status', 'notes') the broker is not running.\n";

// Filled by parse alone. The positional arguments are collected without a limit; load and main
// check later that there is exactly one.
struct Arguments {
    std::vector<std::string> pluginDirs;
    std::string logFile;
    std::vector<std::string> positional;
    bool help = false;
    bool json = false;
    broker::NotesQuery notes;
};

// Parses options after the command; returns an error text or empty.
std::string parse(int argc, char** argv, const std::string& command, Arguments* a) {
    // These flags tie each option to its commands. An option given to the wrong command matches no
    // branch and ends as unknown: "stop --json" reports "unknown option '--json'".
    const bool fileOptions = command == "start" || command == "check";
    const bool jsonOption = command == "status" || command == "notes";
    const bool notesOptions = command == "notes";
    // Index 0 is the program and index 1 the command, so options begin at 2. Options and
    // positional arguments may be mixed in any order.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Parsing goes on after this, and main looks at help before the error text. So "status
        // --help --bad" prints the help, while "status --bad --help" stops at --bad and is a usage
        // error.
        if (arg == "--help" || arg == "-h") {
            a->help = true;
        } else if (jsonOption && arg == "--json") {
            // Both copies are set because status is given json itself and notes is given the whole
            // NotesQuery.
            a->json = a->notes.json = true;
        } else if (notesOptions && arg == "--count") {
            a->notes.count = true;
        } else if (notesOptions &&
                   (arg == "--node" || arg == "--flow" || arg == "--scope" || arg == "--id")) {
            // An empty value is refused because an empty field in NotesQuery means no filter:
            // --node "" would otherwise list the notes of every node.
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return arg + " needs a value";
            // Stepping i past the value keeps the loop from reading it again as an option or
            // positional argument. A value that starts with a dash is therefore accepted.
            std::string value = argv[++i];
            (arg == "--node"    ? a->notes.node
             : arg == "--flow"  ? a->notes.flow
             : arg == "--scope" ? a->notes.scope
                                : a->notes.id) = value;
        } else if (fileOptions && (arg == "--plugin-dir" || arg == "--log")) {
            // The comma expression below runs only for --plugin-dir: it appends an empty entry and
            // yields it as the target of the assignment. "--plugin-dir a --plugin-dir b" thus
            // gives a, b in that order, while a repeated --log keeps the last name.
            if (i + 1 >= argc)
                return arg + " needs a value";
            (arg == "--log" ? a->logFile : (a->pluginDirs.emplace_back(), a->pluginDirs.back())) =
                argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to match and is taken as a positional argument.
            return "unknown option '" + arg + "'";
        } else {
            a->positional.push_back(arg);
        }
    }
    return {};
}

// Returns the exit status for a bad command line, so that callers can report and leave in one
// statement.
int usageError(const std::string& why) {
    std::fprintf(stderr, "dockel-broker: %s\n(try 'dockel-broker --help')\n", why.c_str());
    return 2;
}

// A broker name, or a flow file naming one.
std::string brokerName(const std::string& arg, std::string* why) {
    // An existing regular file wins over a broker of the same name. The error_code form makes a
    // path that cannot be examined count as "not a file" instead of throwing, and the argument is
    // then tried as a name.
    std::error_code ec;
    if (std::filesystem::is_regular_file(arg, ec)) {
        try {
            return broker::loadFlowFile(arg, {}).name;
        } catch (const broker::FlowFileError& e) {
            *why = e.what();
            return {};
        }
    }
    if (!broker::validObjectName(arg)) {
        *why = "'" + arg + "' is neither a flow file nor a broker name";
        // An empty result is the failure signal that main tests for; the reason is in *why.
        return {};
    }
    return arg;
}

// Returns 0, or the exit status main should end with. *config is assigned only when the whole file
// loads, and otherwise every collected error is printed on its own line.
int load(const Arguments& a, broker::BrokerConfig* config) {
    if (a.positional.size() != 1)
        return usageError("give exactly one flow file");
    try {
        *config = broker::loadFlowFile(a.positional[0], a.pluginDirs);
    } catch (const broker::FlowFileError& e) {
        for (const std::string& line : e.errors) std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "dockel-broker: %zu error(s) in the flow file; nothing started\n",
                     e.errors.size());
        return 2;
    }
    return 0;
}

// Checks every group in a process of its own, as start would run it.
int check(const std::string& file, const broker::BrokerConfig& config) {
    std::vector<std::string> failed;
    for (const broker::GroupConfig& group : config.groups) {
        // The child inherits any unflushed stdio text and std::exit would flush it too, so without
        // these two calls earlier output could appear once per group.
        std::fflush(stdout);
        std::fflush(stderr);
        pid_t pid = fork();
        // The child leaves here with checkGroup's result as its exit status, so it never continues
        // the loop and forks children of its own.
        if (pid == 0)
            std::exit(broker::checkGroup(config, group, stderr));
        int status = 0;
        // When fork fails, the short circuit skips waitpid, which with -1 would wait for any
        // child. The group counts as failed and the remaining groups are still checked.
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            std::fprintf(stderr, "dockel-broker: cannot check execution group '%s': %s\n",
                         group.name.c_str(), std::strerror(errno));
            failed.push_back(group.name);
            continue;
        }
        // A crash while checking, for example in a plug-in, ends only that child. It is reported
        // here and counted as a failure by the next test, because WIFEXITED is false for it.
        if (WIFSIGNALED(status))
            std::fprintf(stderr, "%s: execution group '%s': the check ended by signal %d\n",
                         group.where.text().c_str(), group.name.c_str(), WTERMSIG(status));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back(group.name);
    }
    if (failed.empty()) {
        std::printf("%s: broker %s, %zu execution group(s): no errors\n", file.c_str(),
                    config.name.c_str(), config.groups.size());
        return 0;
    }
    std::string names;
    // The separator goes before every name but the first: groups A and B give "A, B".
    for (const std::string& g : failed) names += (names.empty() ? "" : ", ") + g;
    std::fprintf(stderr,
                 "dockel-broker: execution group(s) %s would not deploy; 'start' would "
                 "refuse this flow file\n",
                 names.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usageError("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    bool fileCommand = command == "start" || command == "check";
    if (!fileCommand && command != "stop" && command != "status" && command != "notes")
        return usageError("unknown command '" + command + "'");
    Arguments a;
    std::string why = parse(argc, argv, command, &a);
    if (a.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!why.empty())
        return usageError(why);

    if (fileCommand) {
        broker::BrokerConfig config;
        // Zero means loaded; any other value is already an exit status with its message printed.
        if (int rc = load(a, &config))
            return rc;
        broker::exportNoteStore(config);
        if (command == "check")
            return check(a.positional[0], config);
        // From here a stop signal waits, pending, for the supervisor to read it: a SIGTERM while
        // the broker starts is an orderly stop, not the end of a half-started broker.
        broker::blockBrokerSignals();
        if (!a.logFile.empty()) {
            std::string why;
            int fd = broker::openPrivateLogFile(a.logFile, &why);
            if (fd < 0) {
                std::fprintf(stderr, "dockel-broker: cannot open log file %s: %s\n",
                             a.logFile.c_str(), why.c_str());
                return 1;
            }
            // The descriptor was opened close-on-exec, but the duplicate made by dup2 is not, so
            // standard error stays open across an exec. The first descriptor is then no longer
            // needed.
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        // Where the execution groups may put files that belong beside the log (heap dumps).
        std::error_code ec;
        // A relative log name is made absolute first, so the directory still holds for a process
        // with another working directory: "logs/b.log" given in /srv yields "/srv/logs".
        std::string logDir = a.logFile.empty()
                                 ? broker::runDirectory()
                                 : std::filesystem::absolute(a.logFile, ec).parent_path().string();
        setenv("DOCKEL_BROKER_LOG_DIR", logDir.c_str(), 1);
        return broker::runBroker(config);
    }

    if (a.positional.size() != 1)
        return usageError("give exactly one broker name or flow file");
    std::string name = brokerName(a.positional[0], &why);
    if (name.empty()) {
        std::fprintf(stderr, "dockel-broker: %s\n", why.c_str());
        return 2;
    }
    // The comparison is case-sensitive. Only notes can set a scope or an id, so both tests pass
    // untouched for stop and status.
    if (const std::string& scope = a.notes.scope; !scope.empty() && scope != "ExecutionGroup" &&
                                                  scope != "Broker" && scope != "Platform" &&
                                                  scope != "Cluster")
        return usageError("--scope is ExecutionGroup, Broker, Platform or Cluster, not '" + scope +
                          "'");
    // 48 digits are the 24 bytes of a full MsgId or CorrelId; fewer digits give a prefix.
    if (const std::string& id = a.notes.id;
        !id.empty() &&
        (id.size() > 48 || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
        return usageError(
            "--id is up to 48 hexadecimal digits (the leading bytes of a MsgId "
            "or CorrelId), not '" +
            id + "'");
    if (command == "status" || command == "notes") {
        std::string out, err;
        int rc = command == "status" ? broker::showStatus(name, a.json, &out, &err)
                                     : broker::showNotes(name, a.notes, &out, &err);
        // Output is printed whatever the status is, so a result and an error text can both appear.
        std::fputs(out.c_str(), stdout);
        if (!err.empty())
            std::fprintf(stderr, "dockel-broker: %s", err.c_str());
        return rc;
    }
    // Stopping a broker that is not running is also a success: wasRunning changes only the
    // message, and the exit status is 0 either way.
    bool wasRunning = false;
    if (broker::stopBroker(name, &wasRunning, &why) != 0) {
        std::fprintf(stderr, "dockel-broker: %s\n", why.c_str());
        return 1;
    }
    std::printf(wasRunning ? "broker %s stopped\n" : "broker %s was not running\n", name.c_str());
    return 0;
}
