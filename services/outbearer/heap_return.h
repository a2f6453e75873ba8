/*
 * heap_return.h - the delivery agent gives freed heap back to the system
 * after a round of work.
 *
 * Who includes it: the queue thread and the local worker (queue/queue.cpp).
 * Any thread; a call looks at the heap and trims it only when enough of it
 * lies free.
 *
 * A posting to a big list is read, routed and delivered as one message with
 * a recipient record per member (about a kilobyte each): tens of megabytes
 * that glibc keeps in the arenas of the threads that freed them, so the
 * agent's resident size grew with every big posting and never came down.
 */
#ifndef MERVANE_OUTBEARER_HEAP_RETURN_H
#define MERVANE_OUTBEARER_HEAP_RETURN_H

namespace outbearer {

// Trims every arena when at least a few megabytes of the heap lie free.
void ReturnFreedHeap();

} // namespace outbearer

#endif
