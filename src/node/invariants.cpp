/*
 * The end of a process whose invariant checker found a fault (node/node.h).
 */
#include <cstdio>
#include <cstdlib>

#include "node/node.h"

void invariantBroken(const char* what, const char* message) {
    std::fprintf(stderr, "dockel: invariant broken after %s: %s\n", what, message);
    std::fflush(stderr);
    std::abort();
}
