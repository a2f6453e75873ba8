// The POP3 and IMAP4 counter block: counts kept in memory and copied into the shared block.
#include "services/framework/session_counters.h"

#include <cstring>
#include <mutex>

#include "services/framework/perf_counters.h"
#include "services/framework/service_config.h"

namespace {

std::mutex g_lock;
SessionCounterValues g_values{};
HANDLE g_mapping = INVALID_HANDLE_VALUE;
BYTE* g_block = nullptr;

void putWord(size_t offset, DWORD value) {
    if (g_block != nullptr)
        std::memcpy(g_block + offset, &value, sizeof value);
}

} // namespace

void SessionCountersStart(ServerHandle* server, const char* blockName) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_values = {};
    g_mapping = INVALID_HANDLE_VALUE;
    g_block = static_cast<BYTE*>(CreateSharedArea(&g_mapping, blockName));
    if (g_block == nullptr) {
        LogApiError(server, "CreateSharedArea", GetLastError());
        return;
    }
    std::memset(g_block, 0, SESSION_COUNTERS_HEADER);
    putWord(0, SESSION_COUNTERS_HEADER);
}

void SessionCountersStop() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_block == nullptr)
        return;
    LPVOID view = g_block;
    ReleaseSharedArea(&g_mapping, &view);
    g_block = nullptr;
}

void CountConnection() {
    std::lock_guard<std::mutex> guard(g_lock);
    putWord(4, ++g_values.TotalConnections);
}

void CountActiveConnection(BOOL up) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (up)
        ++g_values.ActiveConnections;
    else if (g_values.ActiveConnections > 0)
        --g_values.ActiveConnections;
    putWord(8, g_values.ActiveConnections);
}

void CountLogonFailure() {
    std::lock_guard<std::mutex> guard(g_lock);
    putWord(12, ++g_values.LogonFailures);
}

void CountTransfer(ULONGLONG bytes) {
    std::lock_guard<std::mutex> guard(g_lock);
    putWord(16, ++g_values.Transfers);
    g_values.BytesSent += bytes;
    putWord(20, static_cast<DWORD>(g_values.BytesSent));
    putWord(24, static_cast<DWORD>(g_values.BytesSent >> 32));
}

SessionCounterValues SessionCountersSnapshot() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_values;
}
