// A shared fixture for the store's plug-in tests: one engine per test
// program with the real libdockel.so loaded, nodes created per test and
// removed (newest first) when the test ends, also when it fails. The program
// runs in an IPC namespace of its own, so the segment of a Broker or Platform
// scope note under the engine's fixed broker name is never one that another
// program on this machine uses.
#ifndef DOCKEL_TESTS_SUPPORT_FLOW_FIXTURE_H
#define DOCKEL_TESTS_SUPPORT_FLOW_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/engine.h"
#include "support/ipc_namespace.h"

namespace dockeltest {

// Loads the plug-in once per program; the engine deletes what is left at the end.
class PluginEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        shmtest::privateIpcNamespace();  // before the plug-in starts a thread
        engine_ = std::make_unique<cni::FlowEngine>();
        engine_->loadPlugin(DOCKEL_PLUGIN_PATH);
    }
    void TearDown() override { engine_.reset(); }
    static cni::FlowEngine& engine() { return *engine_; }

  private:
    static inline std::unique_ptr<cni::FlowEngine> engine_;
};

// Registered before main runs; gtest sets it up before the first test.
inline ::testing::Environment* const pluginEnvironment =
    ::testing::AddGlobalTestEnvironment(new PluginEnvironment);

typedef std::vector<std::pair<std::string, std::string>> Attributes;

class FlowTest : public ::testing::Test {
  protected:
    cni::FlowEngine& h = PluginEnvironment::engine();

    void TearDown() override {
        for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) h.deleteNode(*it);
        nodes_.clear();
        h.clear();
    }

    // A node of the class with the attributes set in order and every output
    // terminal captured.
    cni::Node make(const std::string& className, const Attributes& attributes = {},
                   bool captureAll = true, const std::string& flow = "flow1") {
        std::string name = className + std::to_string(++counter_);
        cni::Node node = h.createNode(flow, className, name);
        nodes_.push_back(node);
        for (const auto& [attribute, value] : attributes)
            EXPECT_EQ(h.setAttribute(node, attribute, value), 0) << attribute << "=" << value;
        if (captureAll)
            h.captureAll(node);
        return node;
    }
    cni::Node create(const Attributes& attributes = {}) {
        return make("DockelCreateNode", attributes);
    }
    cni::Node apply(const Attributes& attributes = {}) {
        return make("DockelApplyNode", attributes);
    }
    cni::Node remover(const Attributes& attributes = {}) {
        return make("DockelDeleteNode", attributes);
    }

    // Removes a node before the end of the test.
    void undeploy(cni::Node node) {
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it)
            if (it->handle() == node.handle()) {
                h.deleteNode(*it);
                nodes_.erase(it);
                return;
            }
    }

    // The error entries logged so far (the framework also logs information).
    std::vector<cni::Record> errorLogs() {
        std::vector<cni::Record> errors;
        for (cni::Record& record : h.logs())
            if (record.type == CCI_LOG_ERROR)
                errors.push_back(record);
        return errors;
    }

    std::vector<cni::Output> out(cni::Node node, const std::string& terminal) {
        return h.outputs(node.name(), terminal);
    }

    // Feeds the message and expects it to leave through exactly one terminal
    // of the node; returns that terminal ("" when nothing left).
    std::string route(cni::Node node, const cni::InputMessage& message) {
        size_t before = h.outputs().size();
        cni::Evaluation e = h.evaluate(node, message);
        EXPECT_FALSE(e.threw) << e.exception.traceText;
        std::vector<cni::Output> all = h.outputs();
        if (all.size() == before)
            return "";
        EXPECT_EQ(all.size(), before + 1) << "one message in, one message out";
        return all.back().node == node.name() ? all.back().terminal : "other node";
    }

    static cni::InputMessage request(const std::string& msgId, const std::string& correlId = "",
                                     const std::string& replyToQ = "REPLYQ") {
        return cni::InputMessage::xml("<request/>")
            .msgId(msgId)
            .correlId(correlId)
            .replyToQ(replyToQ);
    }
    static cni::InputMessage reply(const std::string& msgId, const std::string& correlId) {
        return cni::InputMessage::xml("<reply/>").msgId(msgId).correlId(correlId).replyToQ("");
    }

    // A 24-byte identifier as the engine writes it: the text, zero padded.
    static std::vector<uint8_t> id(const std::string& text) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        bytes.resize(24, 0);
        return bytes;
    }

  private:
    std::vector<cni::Node> nodes_;
    int counter_ = 0;
};

}  // namespace dockeltest

#endif  // DOCKEL_TESTS_SUPPORT_FLOW_FIXTURE_H
