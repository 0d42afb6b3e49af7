/*
 * The store's anchors, constants and clock.
 */
#include <time.h>

#include "retcodes/retcodes.h"
#include "store/chains.h"
#include "store/store.h"

/* ---- anchors -------------------------------------------------------------------------------- */

static constexpr dockelCreateInstance_t makeInstanceAnchor() {
    // Value-initialisation zeroes the whole record first, so scope is the only field that starts
    // with a value chosen here.
    dockelCreateInstance_t anchor{};
    anchor.scope = SCOPE_EXECUTION_GROUP;
    return anchor;
}

// The constexpr initialiser lets these anchors be filled before dynamic initialisers in other
// files run.
dockelCreateInstance_t instanceAnchor = makeInstanceAnchor();
dockelCreateInstance_t unorderedAnchor = makeInstanceAnchor();
// All three index pointers start at the same anchor, so a change made through one shows through
// the others until a pointer is reassigned.
dockelCreateInstance_t* msgIdIndexAnchorP = &instanceAnchor;
dockelCreateInstance_t* correlIdIndexAnchorP = &instanceAnchor;
dockelCreateInstance_t* bothIndexAnchorP = &instanceAnchor;

/* ---- constants ------------------------------------------------------------------------------ */

const CciChar U_OUT_TERMINAL[] = {'o', 'u', 't', 0};
// Terminal names are spelt out as CciChar arrays, and the closing 0 marks the end of the string.
const CciChar U_FAILURE_TERMINAL[] = {'f', 'a', 'i', 'l', 'u', 'r', 'e', 0};
const CciChar U_NO_MATCH_TERMINAL[] = {'n', 'o', 'M', 'a', 't', 'c', 'h', 0};
const CciChar U_NO_DATA_COPIED_TERMINAL[] = {'n', 'o', 'D', 'a', 't', 'a', 'C',
                                             'o', 'p', 'i', 'e', 'd', 0};

/* ---- clock ---------------------------------------------------------------------------------- */

int64_t currentTimeMillis(void) {
    // This is wall-clock time, so it can jump backwards or forwards when the system clock is set.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Widening before the multiplication keeps the product in 64 bits. For example, 12 s and
    // 345678901 ns give 12000 + 345 = 12345, the part below a millisecond being dropped.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
