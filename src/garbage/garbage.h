/*
 * garbage: the shared-memory garbage collector, one thread per process.
 *
 * A shared note that another process used up waits on its segment's dead
 * chain for its owner. The owner's collector walks the dead chain of each
 * attached segment, at intervals and on request, and releases the notes its
 * own process owns: off the dead chain, off the process's local chains
 * (unchainDockel with the note's scope turned to SCOPE_EXECUTION_GROUP), and
 * back to the segment heap. Notes of other processes are left alone.
 *
 * Locks, in the order a pass takes them: shmemThreadWorkMutex (the whole
 * pass; released only while the thread sleeps), dockelChainMutex, one
 * segment's global lock. A pass frees at most GARBAGE_COLLECTOR_BATCH notes
 * per hold of dockelChainMutex and the segment lock and releases both between
 * batches, so no Create or Apply waits behind a whole pass. The Broker
 * segment is finished and its locks released before the Platform segment is
 * started. A segment whose dead chain is empty is passed without
 * dockelChainMutex or its lock.
 *
 * Wake-up: a waiter takes shmemThreadWorkMutex (which waits out a pass in
 * progress), clears sharedMemoryGarbageCollectorHasRun, signals
 * shmemThreadWorkCondVar and polls the flag; the thread sets it at the end of
 * every pass, just before it sleeps (wakeGarbageCollectorAndWait in
 * sharedscope/sharedscope.h).
 */
#ifndef DOCKEL_GARBAGE_GARBAGE_H
#define DOCKEL_GARBAGE_GARBAGE_H

#include "retcodes/retcodes.h"

/* Most notes freed per hold of dockelChainMutex and the segment lock. */
#define GARBAGE_COLLECTOR_BATCH 256

/* Thread body, started by createSharedMemoryGarbageCollectionThread with the attaching node's
 * context (unused). Reports itself initialised, then runs passes until
 * collectorWorker.shutdownRequested is set. Returns null. Catches everything: a heap-damage
 * exception raised in a pass is traced and the thread goes on (a second one ends the process, see
 * sharedscope/sharedscope.h). */
void* sharedMemoryGarbageCollection(void* dataP);

/* One pass over the dead chain of one attached segment: frees the notes this process owns.
 * Returns the number freed; 0 when the scope is not attached or the chain is empty. The
 * caller holds shmemThreadWorkMutex and neither dockelChainMutex nor a segment lock. */
int collectDeadDockels(bool_t scopeIsBroker);

/* Seconds to sleep after a pass, from the smaller free percentage of the two heaps:
 * percentFree * 20 / 100 rounded half up, at least 1 (100 % gives 20 s). */
int garbageCollectionWaitSeconds(int percentFree);

#endif /* DOCKEL_GARBAGE_GARBAGE_H */
