// The agent's counter block "Outbearer_COUNTER_BLOCK" and the domain queue
// dump written on control code 130.
#include "services/outbearer/outbearer.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/root.h"
#include "services/framework/perf_counters.h"
#include "services/framework/service_hooks.h"
#include "services/framework/service_shell.h"

const char* const CounterNameTable[] = {
    "Outbearer",      "Total Messages Sent",          "Total Messages Delivered Locally",
    "Bytes Sent/Sec", "Currently Active Connections", nullptr};
const char* const CounterHelpTable[] = {
    "Mervane SMTP Delivery Agent",
    "The number of messages which have been sent by the service since it was last restarted.",
    "The number of messages which have been delivered locally by the service since it was last "
    "restarted.",
    "The number of bytes the service has sent on the network. Indicates how busy the service is.",
    "The number of outgoing SMTP connections which are currently open.",
    nullptr};

namespace {

// Offsets of the block's words; other processes read this layout.
constexpr size_t kHeaderOffset = 0;
constexpr size_t kSentOffset = 4;
constexpr size_t kLocalOffset = 8;
constexpr size_t kBytesLowOffset = 12;
constexpr size_t kBytesHighOffset = 16;
constexpr size_t kActiveOffset = 20;
constexpr uint32_t kHeaderWord = 4;

std::mutex counterLock;
HANDLE blockMapping = INVALID_HANDLE_VALUE;
void* blockView = nullptr;
bool live = false;

uint32_t sent = 0;
uint32_t local = 0;
uint64_t bytes = 0;
uint32_t active = 0;

void store(size_t offset, uint32_t value) {
    if (blockView != nullptr)
        __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<char*>(blockView) + offset), value,
                         __ATOMIC_RELAXED);
}

} // namespace

void InitServiceCounters(ServerHandle* server) {
    std::lock_guard guard(counterLock);
    live = true;
    sent = local = active = 0;
    bytes = 0;
    blockMapping = INVALID_HANDLE_VALUE;
    blockView = CreateSharedArea(&blockMapping, "Outbearer_COUNTER_BLOCK");
    if (blockView == nullptr) {
        LogApiError(server, "CreateSharedArea", GetLastError());
        return;
    }
    store(kHeaderOffset, kHeaderWord);
}

void TermServiceCounters() {
    std::lock_guard guard(counterLock);
    if (!live)
        return;
    if (blockView != nullptr)
        ReleaseSharedArea(&blockMapping, &blockView);
    blockView = nullptr;
    live = false;
}

namespace outbearer {

void CountMessageSent() {
    std::lock_guard guard(counterLock);
    store(kSentOffset, ++sent);
}

void CountLocalDelivery() {
    std::lock_guard guard(counterLock);
    store(kLocalOffset, ++local);
}

// The 64-bit total sits at offset 12, which is not 8-aligned: two words.
void AddBytesSent(uint64_t count) {
    std::lock_guard guard(counterLock);
    bytes += count;
    store(kBytesLowOffset, static_cast<uint32_t>(bytes));
    store(kBytesHighOffset, static_cast<uint32_t>(bytes >> 32));
}

void AdjustActiveConnections(int delta) {
    std::lock_guard guard(counterLock);
    int64_t value = static_cast<int64_t>(active) + delta;
    active = value < 0 ? 0 : static_cast<uint32_t>(value);
    store(kActiveOffset, active);
}

void CounterValues(uint32_t* s, uint32_t* l, uint64_t* b, uint32_t* a) {
    std::lock_guard guard(counterLock);
    *s = sent;
    *l = local;
    *b = bytes;
    *a = active;
}

void DumpDomainTable() {
    // Into the run folder, never through a planted link, and never half
    // written: a private temporary name, then the rename.
    const char* run = MvGetRunDir();
    if (run == nullptr)
        return;
    std::string path = std::string(run) + "/OUTBEARERDUMP.TXT";
    std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    FILE* file = ::fdopen(fd, "w");
    if (file == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return;
    }
    std::fprintf(file, "Domain Name                    State     Next Retry               "
                       "Unscheduled\n");
    std::fprintf(file, "------------------------------ --------- ------------------------ "
                       "-----------\n");
    int count = 0;
    int threads = 0;
    {
        std::lock_guard guard(DomainQueueLock());
        for (DomainNode* node = DomainQueueHead(); node != nullptr; node = node->Next) {
            static const char* const states[] = {"Waiting", "Active", "Completed"};
            std::fprintf(file, "%-30.30s", node->Domain.c_str());
            std::fprintf(file, " %-9.9s", node->State <= 2 ? states[node->State] : "Unknown");
            time_t when = static_cast<time_t>(node->NextTry);
            struct tm local {};
            char text[64];
            if (node->NextTry > 15 && node->NextTry != kNeverTry &&
                localtime_r(&when, &local) != nullptr && asctime_r(&local, text) != nullptr) {
                text[24] = '\0';
                std::fprintf(file, " %s", text);
            } else {
                std::fprintf(file, " %-#8.8X              ", static_cast<unsigned>(node->NextTry));
            }
            std::fprintf(file, " %s\n", node->Unscheduled ? "Yes" : "No ");
            ++count;
        }
        threads = RunningDeliveryThreads();
    }
    std::fprintf(file, "\n\n%d domains\n\n", count);
    std::fprintf(file, "\n\n%d delivery threads\n\n", threads);
    bool ok = std::fflush(file) == 0;
    std::fclose(file);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

} // namespace outbearer
