// The lock and I/O event ring, and its part of the connection dump.
#include "services/foldergate/lock_trace.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "services/foldergate/imap_session.h"

namespace foldergate {

namespace {

// A record as the dump reads it back. The writer stores the same words
// built in registers (little-endian: a pair's first field in the low half),
// never the struct itself: a word loaded over a row of narrower stores to
// the stack waits for them, and that copy was half an event's cost.
struct TraceRecord {
    uint64_t Stamp; // monotonic clock, ns: the order across threads, and the time
    int32_t Socket;
    uint32_t Session; // the session's id; 0 without one
    uint32_t Handle1;
    uint32_t Handle2;
    uint32_t Thread;
    int32_t Line;
    uint8_t Action, Count, Kind, Unused;
    uint32_t Unused2;
    const char* Source;
    char Command[32];
    char Folder1[32];
};

constexpr size_t kHeadWords = 6; // Stamp to Source
constexpr size_t kTextWords = 8; // Command and Folder1
constexpr size_t kWords = kHeadWords + kTextWords;
static_assert(sizeof(TraceRecord) == kWords * 8 && offsetof(TraceRecord, Command) == kHeadWords * 8,
              "the record's words");
static_assert(std::endian::native == std::endian::little, "a pair's first field in the low half");

constexpr uint64_t pair(uint32_t low, uint32_t high) {
    return static_cast<uint64_t>(low) | static_cast<uint64_t>(high) << 32;
}

// A record kept in atomic words under a sequence number: odd while it is
// being written, 2 * (position + 1) once written. Two whole cache lines.
struct alignas(64) TraceSlot {
    std::atomic<uint64_t> Sequence{0};
    std::atomic<uint64_t> Words[kWords];
};
static_assert(sizeof(TraceSlot) == 128, "a slot fills two cache lines");

struct alignas(64) TraceRing {
    // Records written; only the owner stores it, except in the shared ring.
    std::atomic<uint64_t> Next{0};
    TraceSlot Slots[kTraceRecords];
};

// Untouched rings cost address space only (zero pages until a thread traces).
TraceRing g_rings[kTraceRings];
TraceRing g_shared; // threads past kTraceRings, claimed by an atomic increment
alignas(64) std::atomic<int> g_halt{0};
std::atomic<uint32_t> g_threadIds{0};
thread_local TraceRing* t_ring = nullptr;
thread_local uint32_t t_threadId = 0;

// The monotonic clock (steady_clock, read through the vDSO) is ordered and
// consistent across processors: an event that follows another through any
// synchronisation reads a later time. A raw time-stamp counter read is
// neither (it may run ahead of the load that saw the other thread's event).
uint64_t readStamp() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// text: the record's Command and Folder1, or null for none.
void store(TraceSlot& slot, uint64_t sequence, const uint64_t (&head)[kHeadWords],
           const char* text) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps a clock for every word stored with release, more
    // memory than the ring itself: there the exchange orders the mark.
    slot.Sequence.exchange(sequence | 1, std::memory_order_acq_rel);
    constexpr std::memory_order kWordOrder = std::memory_order_relaxed;
#else
    // Each word is stored with release, so a reader that sees one of them
    // sees the odd mark too: a plain store on x86, where a locked exchange for
    // the mark cost more than the rest of the record on every traced event.
    slot.Sequence.store(sequence | 1, std::memory_order_relaxed);
    constexpr std::memory_order kWordOrder = std::memory_order_release;
#endif
    for (size_t i = 0; i < kHeadWords; ++i)
        slot.Words[i].store(head[i], kWordOrder);
    for (size_t i = 0; i < kTextWords; ++i) {
        uint64_t word = 0;
        if (text != nullptr)
            std::memcpy(&word, text + 8 * i, 8);
        slot.Words[kHeadWords + i].store(word, kWordOrder);
    }
    slot.Sequence.store(sequence + 2, std::memory_order_release);
}

// A whole copy, or false when the slot is empty or was being rewritten.
bool load(const TraceSlot& slot, TraceRecord* record, uint64_t* sequence) {
    uint64_t before = slot.Sequence.load(std::memory_order_acquire);
    if (before == 0 || (before & 1) != 0)
        return false;
    uint64_t words[kWords];
    for (size_t i = 0; i < kWords; ++i)
        words[i] = slot.Words[i].load(std::memory_order_acquire); // the check stays after them
    if (slot.Sequence.load(std::memory_order_relaxed) != before)
        return false;
    std::memcpy(record, words, sizeof *record);
    *sequence = before;
    return true;
}

// The record at position of a ring, if it is still that one and whole.
bool loadAt(const TraceRing& ring, uint64_t position, TraceRecord* record) {
    uint64_t sequence = 0;
    return load(ring.Slots[position % kTraceRecords], record, &sequence) &&
           sequence == 2 * (position + 1);
}

// A new tracing thread's id and ring.
TraceRing* joinRing() {
    t_threadId = g_threadIds.fetch_add(1, std::memory_order_relaxed) + 1;
    t_ring = t_threadId <= kTraceRings ? &g_rings[t_threadId - 1] : &g_shared;
    return t_ring;
}

constexpr size_t kTextBytes = 32; // each of Command and Folder1, with its NUL
static_assert(2 * kTextBytes == kTextWords * 8, "Command and Folder1 fill the text words");

// The last characters of text that fit, NUL-terminated (no allocation).
void copyTail(char* out, const std::string& text) {
    size_t length = std::min(text.size(), kTextBytes - 1);
    std::memcpy(out, text.data() + text.size() - length, length);
    out[length] = '\0';
}

void copyCommand(char* out, const std::string& command) {
    size_t n = 0;
    while (n < command.size() && n < kTextBytes - 1) {
        auto c = static_cast<unsigned char>(command[n]);
        if (c <= ' ' || c >= 0x7F)
            break;
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

const char* actionName(unsigned action) {
    static const char* const names[] = {"0",
                                        "CLAIM",
                                        "CLAIMED",
                                        "RELEASED",
                                        "CRIT_ENTER",
                                        "CRIT_ENTERED",
                                        "CRIT_EXIT",
                                        "RELEASE_FAIL",
                                        "CLAIM_TIMEDOUT",
                                        "NOT_RELEASED",
                                        "ERROR_CODE",
                                        "ISSUE_WRITE",
                                        "IO_COMPLETE",
                                        "13",
                                        "14"};
    return action < sizeof names / sizeof names[0] ? names[action] : "?";
}

const char* kindName(unsigned kind) {
    static const char* const names[] = {"HALT_TRACE",  "MEM_MUTEX", "WRITE_DATA", "FOLDERS",
                                        "FOLDER_CTRL", "ACTION",    "CONN",       "ACTIVE",
                                        "IOCOMP",      "PERF",      "10"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

void writeHeader(FILE* file) {
    std::fputs("      Time  Id   Socket      Psi           Action    Semaphore No Handle-1 "
               "Handle-2         LastCmnd         Folder-1         Folder-2   LineNo Filename\n",
               file);
}

void writeRecord(FILE* file, const TraceRecord& r) {
    std::fprintf(file,
                 "%10u %3u %8d %8.8x %16s %12s %2u %8.8x %8.8x %16.16s %16.16s %16.16s %8d %s\n",
                 static_cast<uint32_t>(r.Stamp / 1000000), r.Thread, r.Socket, r.Session,
                 actionName(r.Action), kindName(r.Kind), static_cast<unsigned>(r.Count), r.Handle1,
                 r.Handle2, r.Command, r.Folder1, "", r.Line, r.Source != nullptr ? r.Source : "");
}

// The newest records of one ring, newest first: a thread's own ring walked
// back from its last record, or the shared ring's copies sorted.
class RingCursor {
  public:
    explicit RingCursor(const TraceRing& ring) : ring_(&ring) {
        uint64_t next = ring.Next.load(std::memory_order_acquire);
        position_ = next;
        end_ = next > kTraceRecords ? next - kTraceRecords : 0;
        advance();
    }
    explicit RingCursor(std::vector<TraceRecord> sorted) : sorted_(std::move(sorted)) { advance(); }
    bool done() const { return done_; }
    const TraceRecord& record() const { return record_; }
    // Steps to the next older record; a slot rewritten meanwhile ends a
    // thread's ring, since every older one of its slots is newer now.
    void advance() {
        if (ring_ == nullptr) {
            done_ = sorted_.empty();
            if (!done_) {
                record_ = sorted_.back();
                sorted_.pop_back();
            }
            return;
        }
        done_ = position_ == end_ || !loadAt(*ring_, position_ - 1, &record_);
        if (!done_)
            --position_;
    }

  private:
    const TraceRing* ring_ = nullptr;
    uint64_t position_ = 0, end_ = 0;
    std::vector<TraceRecord> sorted_; // oldest first, taken from the back
    TraceRecord record_{};
    bool done_ = true;
};

// The shared ring's whole copies, oldest first.
std::vector<TraceRecord> sharedRecords() {
    std::vector<TraceRecord> records;
    if (g_shared.Next.load(std::memory_order_acquire) == 0)
        return records;
    records.reserve(kTraceRecords);
    for (const TraceSlot& slot : g_shared.Slots) {
        TraceRecord record;
        uint64_t sequence = 0;
        if (load(slot, &record, &sequence))
            records.push_back(record);
    }
    std::sort(records.begin(), records.end(),
              [](const TraceRecord& a, const TraceRecord& b) { return a.Stamp < b.Stamp; });
    return records;
}

// The newest kTraceRecords events of all rings, oldest first.
std::vector<TraceRecord> mergedRecords() {
    std::vector<RingCursor> cursors;
    cursors.reserve(kTraceRings + 1);
    for (const TraceRing& ring : g_rings)
        if (ring.Next.load(std::memory_order_relaxed) != 0)
            cursors.emplace_back(ring);
    cursors.emplace_back(sharedRecords());
    std::vector<TraceRecord> records;
    records.reserve(kTraceRecords);
    while (records.size() < kTraceRecords) {
        RingCursor* newest = nullptr;
        for (RingCursor& cursor : cursors)
            if (!cursor.done() &&
                (newest == nullptr || cursor.record().Stamp > newest->record().Stamp))
                newest = &cursor;
        if (newest == nullptr)
            break;
        records.push_back(newest->record());
        newest->advance();
    }
    std::reverse(records.begin(), records.end());
    return records;
}

// A thread's last record: its ring's newest, tried again if the thread
// wrote over it meanwhile.
bool lastRecord(const TraceRing& ring, TraceRecord* record) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t next = ring.Next.load(std::memory_order_acquire);
        if (next == 0)
            return false;
        if (loadAt(ring, next - 1, record))
            return true;
    }
    return false;
}

} // namespace

void TraceEvent(TraceAction action, TraceKind kind, const ImapSession* session, bool onStrand,
                const void* handle, uint32_t handle2, const char* source, int line) {
    if (g_halt.load(std::memory_order_relaxed) != 0)
        return;
    TraceRing* ring = t_ring != nullptr ? t_ring : joinRing();
    int32_t socket = -1;
    uint32_t sessionId = 0;
    char text[kTextWords * 8] = {}; // Command, then Folder1
    const char* textOrNone = nullptr;
    if (session != nullptr) {
        if (session->Connection != nullptr)
            sessionId = static_cast<uint32_t>(session->Connection->Generation);
        if (onStrand) {
            socket = static_cast<int32_t>(session->Socket);
            copyCommand(text, session->Request.Command);
            copyTail(text + kTextBytes, session->SelectedName);
            textOrNone = text;
        }
    }
    unsigned count = handle2 != 0 && kind != TraceActionKind ? 2 : 1;
    const uint64_t head[kHeadWords] = {
        readStamp(),
        pair(static_cast<uint32_t>(socket), sessionId),
        pair(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)), handle2),
        pair(t_threadId, static_cast<uint32_t>(line)),
        static_cast<uint64_t>(action) | static_cast<uint64_t>(count) << 8 |
            static_cast<uint64_t>(kind) << 16,
        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(source)),
    };
    if (ring == &g_shared) {
        uint64_t position = g_shared.Next.fetch_add(1, std::memory_order_relaxed);
        store(g_shared.Slots[position % kTraceRecords], position * 2, head, textOrNone);
        return;
    }
    // Only this thread writes its ring: a plain count, published after the record.
    uint64_t position = ring->Next.load(std::memory_order_relaxed);
    store(ring->Slots[position % kTraceRecords], position * 2, head, textOrNone);
    ring->Next.store(position + 1, std::memory_order_release);
    // The next slot was written a whole ring ago and has left the core's
    // caches: fetch it for writing now, while the request goes on.
    const TraceSlot& next = ring->Slots[(position + 1) % kTraceRecords];
    __builtin_prefetch(&next, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(&next) + 64, 1);
}

void TraceHalt(int id) {
    int expected = 0;
    g_halt.compare_exchange_strong(expected, id);
}

uint64_t TraceEventCount() {
    uint64_t count = g_shared.Next.load(std::memory_order_relaxed);
    for (const TraceRing& ring : g_rings)
        count += ring.Next.load(std::memory_order_relaxed);
    return count;
}

void DumpTrace(FILE* file) {
    // The copy is taken first; the rings go on filling meanwhile.
    std::vector<TraceRecord> records;
    try {
        records = mergedRecords();
    } catch (const std::bad_alloc&) {
        return;
    }
    std::fputs("\n\nSemaphore activity dump\n\n", file);
    int halt = g_halt.load();
    if (halt != 0)
        std::fprintf(file, "The semaphore tracing was halted, id=%d\n\n", halt);
    else
        std::fputs("The semaphore tracing was active\n\n", file);
    std::fprintf(file, "The number of threads waiting on a queued completion = %d\n",
                 static_cast<int>(WaitingWorkers()));
    std::fputs("Current status of each thread\n\n", file);
    writeHeader(file);
    for (const TraceRing& ring : g_rings) {
        TraceRecord record;
        if (lastRecord(ring, &record))
            writeRecord(file, record);
    }
    std::fputs("\n****end of thread status\n\n", file);
    // Each socket's latest record, at most 128 of them.
    std::vector<TraceRecord> rows;
    for (const TraceRecord& record : records) {
        auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const TraceRecord& r) { return r.Socket == record.Socket; });
        if (row != rows.end())
            *row = record;
        else if (rows.size() < 128)
            rows.push_back(record);
    }
    std::fputs("\n\nCurrent status of each <connection>\n\n", file);
    writeHeader(file);
    for (const TraceRecord& row : rows)
        writeRecord(file, row);
    std::fputs("\n****end of per connection status\n\n", file);
    std::fputs("\n\nTime sequence of actions\n\n", file);
    writeHeader(file);
    for (const TraceRecord& record : records)
        writeRecord(file, record);
    std::fputs("\n****end of time sequence\n\n", file);
}

} // namespace foldergate
