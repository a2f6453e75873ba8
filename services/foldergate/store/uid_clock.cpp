// The UID clock and the UIDVALIDITY of new folder indexes.
#include "services/foldergate/store/uid_clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace foldergate {

namespace {

constexpr const char* kServiceSection = "Foldergate";
constexpr const char* kMarkName = "UidValidityMark";

std::atomic<UidClockSource> g_source{nullptr};
std::mutex g_markLock; // orders read-compute-write of the mark
std::condition_variable g_markWritten;
ServerHandle* g_server = nullptr;
uint32_t g_memoryMark = 0;
// With a server: values up to g_reserved are covered by a mark already
// written; the callers that wait while one writes share its next write.
uint32_t g_reserved = 0;
bool g_writing = false;
uint32_t g_waiting = 0;

} // namespace

uint32_t UidClockAt(time_t when) {
    struct tm t {};
    gmtime_r(&when, &t);
    int64_t year = std::max<int64_t>(t.tm_year + 1900, 1990);
    int64_t value = (((year - 1990) * 12 + t.tm_mon) * 31 + (t.tm_mday - 1)) * 86400 +
                    t.tm_hour * 3600 + t.tm_min * 60 + std::min(t.tm_sec, 59);
    return static_cast<uint32_t>(value);
}

uint32_t UidClock() {
    UidClockSource source = g_source.load();
    return UidClockAt(source != nullptr ? source() : time(nullptr));
}

void SetUidClockSource(UidClockSource source) {
    g_source.store(source);
}

void SetUidValidityServer(ServerHandle* server) {
    std::lock_guard<std::mutex> guard(g_markLock);
    g_server = server;
    g_reserved = 0;
}

BOOL NewUidValidity(uint32_t* out) {
    std::unique_lock<std::mutex> guard(g_markLock);
    auto next = [](uint32_t mark) {
        uint32_t value = std::max(UidClock(), mark + 1);
        return value == 0 ? 1u : value; // the mark wrapped: start over above zero, never 0
    };
    if (g_server == nullptr) {
        g_memoryMark = next(g_memoryMark);
        *out = g_memoryMark;
        return TRUE;
    }
    ++g_waiting;
    for (;;) {
        uint32_t value = next(g_memoryMark);
        if (g_reserved != 0 && value > g_memoryMark && value <= g_reserved) {
            g_memoryMark = value;
            --g_waiting;
            *out = value;
            return TRUE;
        }
        if (g_writing) {
            g_markWritten.wait(guard);
            continue;
        }
        // This caller writes the mark, for itself and for each caller
        // waiting now: one hive write however many folders are made at once.
        g_writing = true;
        ServerHandle* server = g_server;
        uint32_t mark = g_memoryMark;
        uint32_t extra = g_waiting - 1;
        guard.unlock();
        DWORD stored = 0;
        DWORD size = sizeof stored;
        if (GetMailServerProperty(server, kServiceSection, kMarkName, &stored, &size, nullptr))
            mark = std::max(mark, stored);
        value = next(mark);
        uint32_t top = value + extra < value ? value : value + extra;
        BOOL written =
            SetMailServerProperty(server, kServiceSection, REG_DWORD, kMarkName, &top, sizeof top);
        DWORD error = written ? 0 : GetLastError();
        guard.lock();
        g_writing = false;
        --g_waiting;
        g_markWritten.notify_all();
        if (!written) {
            SetLastError(error);
            return FALSE;
        }
        g_reserved = top;
        g_memoryMark = std::max(g_memoryMark, value);
        *out = value;
        return TRUE;
    }
}

} // namespace foldergate
