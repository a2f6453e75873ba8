// The lock and I/O event ring, and its part of the connection dump.
#include "services/foldergate/lock_trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <vector>

#include "services/foldergate/imap_session.h"

namespace foldergate {

namespace {

struct TraceRecord {
    uint32_t Time; // ms, monotonic
    int32_t Socket;
    uint32_t Session; // the session's id; 0 without one
    uint32_t Handle1;
    uint32_t Handle2;
    uint32_t Thread;
    int32_t Line;
    uint8_t Action, Count, Kind, Unused;
    char Command[32];
    char Folder1[32];
    char Folder2[32];
    const char* Source;
};

constexpr size_t kWords = (sizeof(TraceRecord) + 7) / 8;

// A record kept in atomic words under a sequence number: odd while it is
// being written, 2 * (position + 1) once written.
struct TraceSlot {
    std::atomic<uint64_t> Sequence{0};
    std::atomic<uint64_t> Words[kWords];
};

TraceSlot g_ring[kTraceRecords];
TraceSlot g_threads[kTraceThreads];
// Each on a cache line of its own: every event bumps g_next, and a g_halt
// beside it was a cache miss for every other worker's next event.
alignas(64) std::atomic<uint64_t> g_next{0};
alignas(64) std::atomic<int> g_halt{0};
std::atomic<uint32_t> g_threadIds{0};
thread_local int t_threadId = -1;

void store(TraceSlot& slot, uint64_t sequence, const TraceRecord& record) {
    uint64_t words[kWords] = {};
    std::memcpy(words, &record, sizeof record);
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
    for (size_t i = 0; i < kWords; ++i)
        slot.Words[i].store(words[i], kWordOrder);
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

// The last characters of text that fit, NUL-terminated (no allocation).
void copyTail(char (&out)[32], const std::string& text) {
    size_t length = std::min(text.size(), sizeof out - 1);
    std::memcpy(out, text.data() + text.size() - length, length);
    out[length] = '\0';
}

void copyCommand(char (&out)[32], const std::string& command) {
    size_t n = 0;
    while (n < command.size() && n < sizeof out - 1) {
        auto c = static_cast<unsigned char>(command[n]);
        if (c <= ' ' || c >= 0x7F)
            break;
        out[n++] = static_cast<char>(c);
    }
    out[n] = '\0';
}

uint32_t nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now); // read from the vDSO
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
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
                 r.Time, r.Thread, r.Socket, r.Session, actionName(r.Action), kindName(r.Kind),
                 static_cast<unsigned>(r.Count), r.Handle1, r.Handle2, r.Command, r.Folder1,
                 r.Folder2, r.Line, r.Source != nullptr ? r.Source : "");
}

} // namespace

void TraceEvent(TraceAction action, TraceKind kind, const ImapSession* session, bool onStrand,
                const void* handle, uint32_t handle2, const char* source, int line) {
    if (g_halt.load(std::memory_order_relaxed) != 0)
        return;
    if (t_threadId < 0)
        t_threadId = static_cast<int>(g_threadIds.fetch_add(1, std::memory_order_relaxed) + 1);
    TraceRecord record{};
    record.Time = nowMs();
    record.Socket = -1;
    record.Action = action;
    record.Kind = kind;
    record.Count = handle2 != 0 && kind != TraceActionKind ? 2 : 1;
    record.Thread = static_cast<uint32_t>(t_threadId);
    record.Line = line;
    record.Source = source;
    record.Handle1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    record.Handle2 = handle2;
    if (session != nullptr) {
        if (session->Connection != nullptr)
            record.Session = static_cast<uint32_t>(session->Connection->Generation);
        if (onStrand) {
            record.Socket = static_cast<int32_t>(session->Socket);
            copyCommand(record.Command, session->Request.Command);
            copyTail(record.Folder1, session->SelectedName);
        }
    }
    uint64_t position = g_next.fetch_add(1, std::memory_order_relaxed);
    store(g_ring[position % kTraceRecords], position * 2, record);
    if (t_threadId < static_cast<int>(kTraceThreads)) {
        TraceSlot& own = g_threads[t_threadId];
        store(own, own.Sequence.load(std::memory_order_relaxed) + 2, record);
    }
}

void TraceHalt(int id) {
    int expected = 0;
    g_halt.compare_exchange_strong(expected, id);
}

uint64_t TraceEventCount() {
    return g_next.load(std::memory_order_relaxed);
}

void DumpTrace(FILE* file) {
    // The copy is taken first; the ring goes on filling meanwhile.
    std::vector<std::pair<uint64_t, TraceRecord>> records;
    try {
        records.reserve(kTraceRecords);
        for (const TraceSlot& slot : g_ring) {
            TraceRecord record;
            uint64_t sequence = 0;
            if (load(slot, &record, &sequence))
                records.emplace_back(sequence, record);
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    std::sort(records.begin(), records.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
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
    for (const TraceSlot& slot : g_threads) {
        TraceRecord record;
        uint64_t sequence = 0;
        if (load(slot, &record, &sequence) &&
            (record.Action != 0 || record.Count != 0 || record.Kind != 0))
            writeRecord(file, record);
    }
    std::fputs("\n****end of thread status\n\n", file);
    // Each socket's latest record, at most 128 of them.
    std::vector<TraceRecord> rows;
    for (const auto& item : records) {
        auto row = std::find_if(rows.begin(), rows.end(), [&](const TraceRecord& r) {
            return r.Socket == item.second.Socket;
        });
        if (row != rows.end())
            *row = item.second;
        else if (rows.size() < 128)
            rows.push_back(item.second);
    }
    std::fputs("\n\nCurrent status of each <connection>\n\n", file);
    writeHeader(file);
    for (const TraceRecord& row : rows)
        writeRecord(file, row);
    std::fputs("\n****end of per connection status\n\n", file);
    std::fputs("\n\nTime sequence of actions\n\n", file);
    writeHeader(file);
    for (const auto& item : records)
        writeRecord(file, item.second);
    std::fputs("\n****end of time sequence\n\n", file);
}

} // namespace foldergate
