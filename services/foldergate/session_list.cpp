// The list of live IMAP4 sessions and the idle scan over it.
#include "services/foldergate/imap_session.h"
#include "services/foldergate/lock_trace.h"

#include <ctime>
#include <unordered_set>

#include "services/framework/service_config.h"
#include "services/framework/session_counters.h"
#include "services/framework/timer_queue.h"

namespace foldergate {

namespace {

// Lock order: the list, then a session's StrandLock.
TracedMutex g_listLock{TraceConn};
std::unordered_set<ImapSession*>* g_sessions = nullptr;
std::atomic<uint64_t> g_lastScan{0};

// Each tick arms the next one after its scan; StartIdleScan arms only the first.
void scanTick(LONG, void*, DWORD) {
    ScanSessions(static_cast<uint64_t>(time(nullptr)));
    ScheduleTimerCallback(kScanIntervalSeconds, scanTick, nullptr, 0);
}

} // namespace

// Has to run before AddSession and RemoveSession, which use the set without a null check; a
// repeated call keeps the existing set.
void InitSessionList() {
    std::lock_guard<TracedMutex> guard(g_listLock);
    if (g_sessions == nullptr)
        g_sessions = new std::unordered_set<ImapSession*>;
}

BOOL AddSession(ImapSession* session) {
    std::lock_guard<TracedMutex> guard(g_listLock);
    try {
        // An insert that throws leaves the set unchanged, and the active count is not raised for
        // it.
        g_sessions->insert(session);
    } catch (...) {
        LogApiError(session->Server, "malloc", ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    CountActiveConnection(TRUE);
    return TRUE;
}

void RemoveSession(ImapSession* session) {
    std::lock_guard<TracedMutex> guard(g_listLock);
    // The count drops only when the session was in the list, so a second removal does not lower it
    // again.
    if (g_sessions->erase(session) != 0)
        CountActiveConnection(FALSE);
}

// visit runs with g_listLock held, so other threads' additions and removals wait until the walk
// ends.
void ForEachSession(void (*visit)(ImapSession* session, void* context), void* context) {
    std::lock_guard<TracedMutex> guard(g_listLock);
    if (g_sessions != nullptr)
        for (ImapSession* session : *g_sessions)
            visit(session, context);
}

size_t SessionCount() {
    std::lock_guard<TracedMutex> guard(g_listLock);
    return g_sessions == nullptr ? 0 : g_sessions->size();
}

void ScanSessions(uint64_t now) {
    // Once per interval, whoever asks (the timer, or a worker whose wait ran out).
    uint64_t last = g_lastScan.load();
    // When two callers read the same last value, the exchange succeeds for one and the other
    // returns without scanning.
    if (now < last + kScanIntervalSeconds || !g_lastScan.compare_exchange_strong(last, now))
        return;
    std::lock_guard<TracedMutex> guard(g_listLock);
    if (g_sessions == nullptr)
        return;
    for (ImapSession* session : *g_sessions) {
        IdleFacts facts{};
        {
            // StrandLock covers only Ended and Running and is released before WakeSession is
            // called; the facts loaded below may be slightly newer than Busy.
            std::lock_guard<std::mutex> strand(session->StrandLock);
            if (session->Ended)
                continue;
            facts.Busy = session->Running;
        }
        facts.IoState = session->ScanState.load();
        facts.ProtocolState = session->InfoProtocolState.load();
        facts.LastActive = session->LastActive.load();
        // The scan only wakes an idle session and does not close it here.
        if (JudgeIdle(facts, now, g_timeout) != IdleVerdict::None)
            WakeSession(session, WakeScan);
    }
}

void StartIdleScan() {
    ScheduleTimerCallback(kScanIntervalSeconds, scanTick, nullptr, 0);
}

} // namespace foldergate
