// A child that plays one execution-group process with the real plug-in (DOCKEL_PLUGIN_PATH),
// driven by text lines from the parent; shared by the tests of the shared and Cluster scopes.
#ifndef DOCKEL_TESTS_INTEGRATION_SCRIPTED_GROUP_H
#define DOCKEL_TESTS_INTEGRATION_SCRIPTED_GROUP_H

#include <sstream>
#include <string>
#include <vector>

#include "broker/engine.h"
#include "integration/global_test_support.h"

namespace {

using shmtest::Child;

// A child that plays one execution-group process with the real plug-in, driven by text lines
// (one line per command, one line per answer):
//   node <name> <class> [<attribute>=<value> ...]  -> "ok" | "refused <attribute>"
//   create <node> <msgId> [<padding bytes>]        -> "out" | "threw <message>" | "<terminal>"
//   apply <node> <correlId>                        -> "out <item>,<item>..." | "noMatch" |
//                                                     "threw <message>" | "<terminal>"
//   delete <node>                                  -> "out" | "noMatch" | ...
//   counters <class>                               -> "record=node ... applied=1 ... | ..."
//   report <request word> [<filter> ...]           -> the report's lines, " | " between them
//   lock                                           -> "locked": holds the Broker segment's
//                                                     global lock until the process is killed
//   quit                                           -> deletes the nodes and exits 0
// A request is <request><item>msgId</item><pad>...</pad></request>; Create nodes here store
// Root.XML.request and Apply nodes write it to Root.XML.reply, so the items of a reply that
// left "out" name the notes applied, in the order they were applied.

void sendLine(Child& child, const std::string& line) {
    for (char c : line + "\n") child.say(c);
}
std::string readLine(Child& child, int timeoutMs) {
    std::string line;
    for (char c = child.await(timeoutMs); c != '\n'; c = child.await(timeoutMs)) {
        if (c == 0)
            return line + "<no answer>";
        line += c;
    }
    return line;
}
std::string ask(Child& child, const std::string& line, int timeoutMs = 30000) {
    sendLine(child, line);
    return readLine(child, timeoutMs);
}

// In the child.
void answer(Child& self, const std::string& line) {
    for (char c : line + "\n") self.tell(c);
}
std::string hearLine(Child& self) {
    std::string line;
    for (char c = self.hear(); c != '\n'; c = self.hear()) {
        if (c == 0)
            return "quit";  // the parent went away
        line += c;
    }
    return line;
}

std::string outcome(cni::FlowEngine& h, const cni::Evaluation& e, const std::string& node) {
    if (e.threw)
        return "threw " + std::to_string(e.exception.messageNumber);
    for (const cni::Output& o : h.outputs()) {
        if (o.node != node)
            continue;
        if (o.terminal != "out")
            return o.terminal;
        std::string result = "out";
        if (const cni::Element* reply = o.find("XML.reply")) {
            std::string items;
            for (const cni::Element& item : reply->children)
                if (item.name == "item")
                    items += (items.empty() ? "" : ",") + item.valueText();
            result += " " + items;
        }
        return result;
    }
    return "nothing";
}

int scriptedGroup(Child& self, const std::string& broker, const std::string& group) {
    cni::FlowEngineOptions options;
    options.broker = broker;
    options.executionGroup = group;
    cni::FlowEngine h(options);
    h.loadPlugin(DOCKEL_PLUGIN_PATH);
    std::vector<cni::Node> nodes;
    answer(self, "ready");
    for (;;) {
        std::istringstream command(hearLine(self));
        std::string verb, name;
        command >> verb >> name;
        h.clear();
        if (verb == "node") {
            std::string className, setting, refused;
            command >> className;
            cni::Node node = h.createNode("flow", className, name);
            // The label first, as the broker sets it (the node's name in the flow).
            if (h.setAttribute(node, "label", name) != 0)
                refused = "label";
            while (command >> setting) {
                const std::size_t equals = setting.find('=');
                if (h.setAttribute(node, setting.substr(0, equals), setting.substr(equals + 1)) !=
                    0)
                    refused = setting;
            }
            h.captureAll(node);
            nodes.push_back(node);
            answer(self, refused.empty() ? "ok" : "refused " + refused);
        } else if (verb == "create") {
            std::string msgId;
            std::size_t padding = 0;
            command >> msgId >> padding;
            const std::string document = "<request><item>" + msgId + "</item><pad>" +
                                         std::string(padding, 'p') + "</pad></request>";
            cni::Evaluation e = h.evaluate(
                h.node(name), cni::InputMessage::xml(document).msgId(msgId).correlId(""));
            answer(self, outcome(h, e, name));
        } else if (verb == "note") {
            // note <node> <item> <msgId> <correlId>: a note whose payload names it.
            std::string item, msgId, correlId;
            command >> item >> msgId >> correlId;
            cni::Evaluation e = h.evaluate(
                h.node(name), cni::InputMessage::xml("<request><item>" + item + "</item></request>")
                                  .msgId(msgId)
                                  .correlId(correlId));
            answer(self, outcome(h, e, name));
        } else if (verb == "reply") {
            // reply <node> <msgId> <correlId>
            std::string msgId, correlId;
            command >> msgId >> correlId;
            cni::Evaluation e = h.evaluate(
                h.node(name), cni::InputMessage::xml("<reply/>").msgId(msgId).correlId(correlId));
            answer(self, outcome(h, e, name));
        } else if (verb == "apply") {
            std::string correlId;
            command >> correlId;
            cni::Evaluation e = h.evaluate(
                h.node(name), cni::InputMessage::xml("<reply/>").msgId("R").correlId(correlId));
            answer(self, outcome(h, e, name));
        } else if (verb == "delete") {
            cni::Evaluation e =
                h.evaluate(h.node(name), cni::InputMessage::xml("<request/>").msgId("D"));
            answer(self, outcome(h, e, name));
        } else if (verb == "counters") {
            // counters <class>: the lines of the plug-in's counters report for the nodes of the
            // class, blank separated, " | " between nodes
            std::string found;
            for (std::string line : h.report("counters"))
                if (line.find("\tclass=" + name + "\t") != std::string::npos) {
                    for (char& c : line)
                        if (c == '\t')
                            c = ' ';
                    found += (found.empty() ? "" : " | ") + line;
                }
            answer(self, found.empty() ? "no such node" : found);
        } else if (verb == "report") {
            // report <word> <filter>...: the plug-in's answer to "<word>\t<filter>\t...", its
            // tabs shown as blanks and its lines joined by " | "
            std::string request = name, filter, found;
            while (command >> filter) request += "\t" + filter;
            for (std::string line : h.report(request)) {
                for (char& c : line)
                    if (c == '\t')
                        c = ' ';
                found += (found.empty() ? "" : " | ") + line;
            }
            answer(self, found);
        } else if (verb == "lock") {
            answer(self, globaltest::lockSegmentDirectly(broker) != nullptr ? "locked" : "no lock");
            self.hear();  // until killed
        } else {
            break;
        }
    }
    for (cni::Node& node : nodes) h.deleteNode(node);
    return 0;
}

// A node line with the paths every scripted test uses.
std::string createNode(const std::string& name, const std::string& scope,
                       const std::string& more = "") {
    return "node " + name + " DockelCreateNode DockelScope=" + scope +
           " CopyDataFrom=Root.XML.request " + more;
}
std::string applyNode(const std::string& name, const std::string& scope,
                      const std::string& more = "") {
    return "node " + name + " DockelApplyNode DockelScope=" + scope +
           " CopyDataTo=Root.XML.reply " + more;
}

}  // namespace

#endif  // DOCKEL_TESTS_INTEGRATION_SCRIPTED_GROUP_H
