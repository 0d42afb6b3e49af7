/*
 * apply: the Apply behaviour (evaluateDockelApply, declared in
 * create/create.h) and the rebuild of one note's stored subtree.
 *
 * An evaluation holds dockelChainMutex from the search to the end of the
 * rebuild and counting, and releases it before it propagates anything.
 */
#ifndef DOCKEL_APPLY_APPLY_H
#define DOCKEL_APPLY_APPLY_H

#include "broker/cni.h"
#include "create/create.h"

/*
 * Writes one note's stored subtree at `element`: the stored top element is
 * not created again; `element` takes its value, if it has one, and the
 * stored descendants are appended as its last children.  `note` is a local
 * note or a private copy.  TT_SUCCESS (also for a note without data), or the
 * rebuild's failure code (elements created before the failure stay).
 */
int applyDataToElement(CciElement* element, const dockelCreateInstance_t* note);

#endif /* DOCKEL_APPLY_APPLY_H */
