// libFuzzer target: the flow-file loader.
//
// The input is a flow file. It is read from an in-memory file, so nothing is
// written to disk; a flow file that loads must hold what the loader promises
// (valid names, no connection to a node that does not exist, no loop).
//
// Built with the project's fuzz build and run by scripts/fuzz; seeds in
// corpus/flowfile_fuzz.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "broker/runtime/flowfile.h"

namespace {

int fd = -1;
std::string path;

void checkLoaded(const broker::BrokerConfig& config) {
    if (!broker::validObjectName(config.name) || config.groups.empty())
        std::abort();
    for (const broker::GroupConfig& g : config.groups) {
        if (!broker::validObjectName(g.name))
            std::abort();
        for (const broker::FlowConfig& f : g.flows) {
            std::set<std::string> nodes;
            for (const broker::NodeConfig& n : f.nodes) nodes.insert(n.name);
            for (const broker::ConnectionConfig& c : f.connections)
                if (!nodes.count(c.fromNode) || !nodes.count(c.toNode) || c.fromNode == c.toNode)
                    std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fd = memfd_create("flow.toml", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    path = "/proc/self/fd/" + std::to_string(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    try {
        checkLoaded(broker::loadFlowFile(path, {}));
    } catch (const broker::FlowFileError& e) {
        if (e.errors.empty())
            std::abort();
    }
    return 0;
}
