// One execution group: the process that runs a group's message flows.
//
// runGroup deploys every flow of the group in this process: it loads the
// plug-ins (dlopen, bipGetMessageflowNodeFactory), creates each node through
// its class's createNodeContext with the broker, group, flow and queue
// manager names, sets its attributes (its label first: the flow's "label",
// else the node's name), checks the broker's own nodes (their queues must
// exist) and wires the connections. Deployment goes on after an error, so
// that every error is reported, each with its flow file line; a record a
// node logs while its attribute is set names that line too. It then tells the supervisor "ready" on
// the control socket and waits for "go" before any input thread gets a message, so that a broker
// whose flows cannot all be deployed processes nothing.
//
// Each queue input node runs on its configured number of threads, each with a
// connection of its own: get under syncpoint (waiting at most half a second,
// so that a stop is noticed), evaluate the flow, commit; an exception backs
// the message out, and a message whose backout count has reached the node's
// threshold is moved to the backout queue instead of being evaluated again.
//
// SIGTERM or SIGINT (or the supervisor going away) stops the group: the input
// threads finish their message, every node is undeployed (deleteNodeContext,
// newest first) and the process ends with status 0.
//
// Every cciLog record and every exception goes to the broker log.
#ifndef DOCKEL_BROKER_RUNTIME_GROUP_H
#define DOCKEL_BROKER_RUNTIME_GROUP_H

#include <cstdio>

#include "broker/runtime/flowfile.h"

namespace broker {

// Exit statuses of an execution-group process.
inline constexpr int kGroupStopped = 0;
inline constexpr int kGroupDeployFailed = 3;

// Runs the group (see above) and returns the process's exit status.
// controlFd: the supervisor's end of the control socket, or -1 to run alone.
int runGroup(const BrokerConfig& broker, const GroupConfig& group, int controlFd);

// Deploys the group as runGroup does, but only to check it: the nodes are told that nothing
// will run (so a Broker or Platform scope attaches no shared segment), no input thread starts,
// and everything is undeployed again. Writes every deployment error (the same text runGroup
// logs) and every warning the nodes log ("warning: <file>:<line>:<column>: ...", the text the
// broker log has after WARNING) to out, one per line. Returns 0 when the group would deploy,
// kGroupDeployFailed when not. Meant for a process of its own: the plug-ins stay loaded.
int checkGroup(const BrokerConfig& broker, const GroupConfig& group, std::FILE* out);

}  // namespace broker

#endif  // DOCKEL_BROKER_RUNTIME_GROUP_H
