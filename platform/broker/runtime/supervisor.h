// The broker process: starts one process per execution group, supervises
// them and stops them.
//
// Start: every group is deployed (see group.h); only when all report ready
// are they told to go, so a flow file with a deployment error starts nothing
// (the errors are in the log and the broker exits with status 1). The broker
// then holds the lock file <run dir>/<broker>.lock and writes its pid to
// <broker>.pid and its groups to <broker>.status.
//
// Supervision: a group process that ends while the broker runs (a crash, a
// SIGKILL) is logged and started again: at once after a long run, with a
// growing delay (up to 30 seconds) when it keeps ending soon after starting.
//
// Stop: SIGTERM, SIGINT or SIGHUP at any time, or `dockel-broker stop`. Every
// group gets SIGTERM and undeploys its nodes; a group still running after 60
// seconds is killed. The pid and status files are removed.
//
// The run directory is $DOCKEL_BROKER_RUN_DIR, else $XDG_RUNTIME_DIR/dockel-broker,
// else /tmp/dockel-broker-<uid>; it is checked before it is trusted (rundir.h).
// stop and status refuse a run directory that fails the check (status 1).
#ifndef DOCKEL_BROKER_RUNTIME_SUPERVISOR_H
#define DOCKEL_BROKER_RUNTIME_SUPERVISOR_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "broker/runtime/flowfile.h"

namespace broker {

std::string runDirectory();

// Blocks the signals the broker reads as stop requests (and SIGCHLD), so that
// one that arrives before runBroker reads them waits for it. Call it first.
void blockBrokerSignals();

// Runs the broker in the foreground until it is stopped; returns the exit
// status (0 after an orderly stop, 1 when it could not start).
int runBroker(const BrokerConfig& broker);

// Stops the running broker of that name and waits until it has ended.
// Returns 0 when it stopped (or was not running: *wasRunning false), 1 on
// failure, with the reason in *why.
int stopBroker(const std::string& name, bool* wasRunning, std::string* why);

// Describes the broker of that name; returns 0 when it runs, 3 when not, 1
// (with the reason in *text) when the run directory cannot be trusted.
int brokerStatus(const std::string& name, std::string* text);

// What the running broker's status file says.
struct GroupState {
    std::string name;
    pid_t pid = -1;  // -1 while the group waits to be restarted
    int restarts = 0;
    std::string state;  // "starting", "running" or "restarting"
};
struct BrokerState {
    pid_t pid = 0;
    std::string queueManager;
    std::vector<GroupState> groups;
};

// Reads the status of the broker of that name: 0 when it runs (*state filled), 3 when not, 1
// (with the reason in *why) when the run directory cannot be trusted.
int readBrokerState(const std::string& name, BrokerState* state, std::string* why);

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_SUPERVISOR_H
