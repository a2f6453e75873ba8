// The UID clock and the UIDVALIDITY of new folder indexes.
#include "services/foldergate/store/uid_clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace foldergate {

namespace {

constexpr const char* kServiceSection = "Foldergate";
constexpr const char* kMarkName = "UidValidityMark";

std::atomic<UidClockSource> g_source{nullptr};
std::mutex g_markLock; // orders read-compute-write of the mark
ServerHandle* g_server = nullptr;
uint32_t g_memoryMark = 0;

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
}

BOOL NewUidValidity(uint32_t* out) {
    std::lock_guard<std::mutex> guard(g_markLock);
    uint32_t mark = g_memoryMark;
    if (g_server != nullptr) {
        DWORD stored = 0;
        DWORD size = sizeof stored;
        if (GetMailServerProperty(g_server, kServiceSection, kMarkName, &stored, &size, nullptr))
            mark = std::max(mark, stored);
    }
    uint32_t value = std::max(UidClock(), mark + 1);
    if (value == 0) // the mark wrapped: start over above zero rather than hand out 0
        value = 1;
    if (g_server != nullptr && !SetMailServerProperty(g_server, kServiceSection, REG_DWORD,
                                                      kMarkName, &value, sizeof value))
        return FALSE;
    g_memoryMark = value;
    *out = value;
    return TRUE;
}

} // namespace foldergate
