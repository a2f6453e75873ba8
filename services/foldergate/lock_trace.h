/*
 * lock_trace.h - the IMAP4 server's ring of lock and I/O events, for the
 * connection dump ("imapdump.txt") of a hung or misbehaving server.
 *
 * Who includes it: Foldergate's sources; any thread.
 *
 * Recording is on the data path, so it must never serialise the workers:
 * each tracing thread has a ring of its own (4096 records; threads past the
 * first 64 share one more ring, a slot claimed there by an atomic
 * increment), so an event stores only into lines its own core wrote last.
 * A record is filled under its slot's sequence number (odd while being
 * written); no lock, no allocation, no system call. The order across
 * threads comes from the monotonic clock's nanoseconds read into each
 * record (the vDSO; its reads are ordered and agree across processors); the
 * dump copies the rings, keeps only copies whose sequence number did not
 * move meanwhile, and merges them by that time into the newest 4096 events.
 * A thread's last record is its ring's newest.
 *
 * What is traced: a folder's FolderLock (FOLDER_CTRL), UpdatesLock
 * (FOLDERS), the session list's lock (CONN), a session's strand being
 * claimed and let go (IOCOMP), socket writes and completions (ACTION).
 * Once TraceHalt has been called with a nonzero id nothing more is
 * recorded, so the ring keeps what led to the fault.
 */
#ifndef MERVANE_FOLDERGATE_LOCK_TRACE_H
#define MERVANE_FOLDERGATE_LOCK_TRACE_H

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace foldergate {

struct ImapSession;

enum TraceAction : uint8_t {
    TraceClaim = 1,
    TraceClaimed = 2,
    TraceReleased = 3,
    TraceCritEnter = 4,
    TraceCritEntered = 5,
    TraceCritExit = 6,
    TraceReleaseFail = 7,
    TraceClaimTimedOut = 8,
    TraceNotReleased = 9,
    TraceErrorCode = 10,
    TraceIssueWrite = 11,
    TraceIoComplete = 12,
};

enum TraceKind : uint8_t {
    TraceHaltKind = 0,
    TraceWriteData = 2,
    TraceFolders = 3,
    TraceFolderCtrl = 4,
    TraceActionKind = 5,
    TraceConn = 6,
    TraceIoComp = 8,
};

constexpr unsigned kTraceRecords = 4096; // per ring, and the dump's time sequence
constexpr unsigned kTraceRings = 64;     // thread ids 1..64 have a ring of their own

// session: the session concerned (null: none); onStrand: the caller runs the
// session's strand, so its command and folder may be read. handle: a lock's
// address or a byte count.
void TraceEvent(TraceAction action, TraceKind kind, const ImapSession* session, bool onStrand,
                const void* handle, uint32_t handle2, const char* source, int line);
// Stops recording for good with the reason (1 a failed release, ...).
void TraceHalt(int id);
// The "Semaphore activity dump" sections of the connection dump.
void DumpTrace(FILE* file);
// Tests: events recorded since the start.
uint64_t TraceEventCount();

#define MV_TRACE(action, kind, session, onStrand, handle, handle2)                                 \
    ::foldergate::TraceEvent(action, kind, session, onStrand, handle, handle2, __FILE__, __LINE__)

// A mutex whose lock and unlock through this type are traced (a
// std::lock_guard<TracedMutex> records; one of std::mutex does not).
class TracedMutex : public std::mutex {
  public:
    explicit TracedMutex(TraceKind kind) : kind_(kind) {}
    void lock() {
        MV_TRACE(TraceCritEnter, kind_, nullptr, false, this, 0);
        std::mutex::lock();
        MV_TRACE(TraceCritEntered, kind_, nullptr, false, this, 0);
    }
    void unlock() {
        MV_TRACE(TraceCritExit, kind_, nullptr, false, this, 0);
        std::mutex::unlock();
    }

  private:
    TraceKind kind_;
};

} // namespace foldergate

#endif
