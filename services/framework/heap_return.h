/*
 * heap_return.h - giving the heap that sessions used back to the system
 * once they are freed (big answers, parsed structures, the records of a
 * flood of connections).
 *
 * Who includes it: the services whose sessions can grow (Foldergate,
 * Postwarden): their start, and their engine when a session ends. Any
 * thread.
 *
 * glibc keeps what a thread frees in that thread's arena, and after the
 * first large block is freed it raises the size from which blocks are
 * mapped of their own, so what many sessions (or one long one) used,
 * freed by their end, stayed resident for good and grew with every round
 * of sessions. Blocks from kMappedBlock up are mapped (and unmapped on
 * free) always; the rest of a session's heap goes back by a trim once
 * enough of it lies free.
 */
#ifndef MERVANE_FRAMEWORK_HEAP_RETURN_H
#define MERVANE_FRAMEWORK_HEAP_RETURN_H

#include <cstddef>

namespace heapreturn {

constexpr size_t kMappedBlock = size_t{1} << 20;

// At start: large blocks mapped of their own, whatever was freed before.
void KeepLargeBlocksMapped();
// A session has ended (last: none is left): trims the heap when enough of
// it lies free; the free bytes are looked at no more than once a second.
void ReturnFreedHeap(bool last);

} // namespace heapreturn

#endif
