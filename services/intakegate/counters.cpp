// The receiver's counter block "Intakegate_COUNTER_BLOCK": counts kept in
// memory and copied into the shared block under one lock.
#include "services/intakegate/intakegate.h"

#include "services/framework/perf_counters.h"
#include "services/framework/service_config.h"
#include "services/framework/service_hooks.h"
#include "services/framework/service_shell.h"

#include <cstdint>
#include <mutex>

const char* const CounterNameTable[] = {
    "Intakegate",     "Total Messages Received", "Total Connections",          "Active Connections",
    "Bytes Sent/Sec", "Delayed Connections",     "Total Connection Slowdowns", nullptr};
const char* const CounterHelpTable[] = {
    "Mervane SMTP Receiver",
    "The number of messages which have been received by the service since the service was last "
    "restarted.",
    "Total Connections includes all connections to the service since the service was last "
    "restarted.",
    "The number of currently active connections in the service.  Indicates current service "
    "activity.",
    "The number of bytes the service has received from the network. Indicates how busy the "
    "service is.",
    "The number of connections that are currently being slowdown to prevent anti-bulk mailing.",
    "The cumulative number of slowdown that occured on all connections to prevent anti-bulk "
    "mailing since the service was last restarted.",
    nullptr};

namespace {

// Offsets of the block's words; the layout is read by other processes.
constexpr size_t kHeaderOffset = 0;
constexpr size_t kMessagesOffset = 4;
constexpr size_t kConnectionsOffset = 8;
constexpr size_t kActiveOffset = 12;
constexpr size_t kBytesOffset = 16; // 64-bit, 8-aligned
constexpr size_t kDelayedOffset = 24;
constexpr size_t kSlowdownsOffset = 28;
constexpr uint32_t kHeaderWord = 4;

std::mutex counterLock;
HANDLE blockMapping = INVALID_HANDLE_VALUE;
void* blockView = nullptr;
bool live = false;

// The counts; changed and copied into the block under counterLock, so the
// block never shows an older value after a newer one.
uint32_t messages = 0;
uint32_t connections = 0;
uint32_t active = 0;
uint64_t bytes = 0;
uint32_t delayed = 0;
uint32_t slowdowns = 0;

void change32(uint32_t& counter, BOOL up, size_t offset) {
    std::lock_guard guard(counterLock);
    counter += up ? 1u : static_cast<uint32_t>(-1);
    if (blockView != nullptr)
        __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<char*>(blockView) + offset),
                         counter, __ATOMIC_RELAXED);
}

} // namespace

void InitServiceCounters(ServerHandle* server) {
    std::lock_guard guard(counterLock);
    live = true;
    bytes = 0;
    blockMapping = INVALID_HANDLE_VALUE;
    blockView = CreateSharedArea(&blockMapping, "Intakegate_COUNTER_BLOCK");
    if (blockView == nullptr) {
        LogApiError(server, "CreateSharedArea", GetLastError());
        return;
    }
    __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<char*>(blockView) + kHeaderOffset),
                     kHeaderWord, __ATOMIC_RELAXED);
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

namespace intakegate {

void CountMessageReceived() {
    change32(messages, TRUE, kMessagesOffset);
}
// One aligned 8-byte store: readers never see the two halves of different values.
void AddBytesReceived(ULONGLONG count) {
    std::lock_guard guard(counterLock);
    bytes += count;
    if (blockView != nullptr)
        __atomic_store_n(reinterpret_cast<uint64_t*>(static_cast<char*>(blockView) + kBytesOffset),
                         bytes, __ATOMIC_RELAXED);
}
void CountSmtpConnection() {
    change32(connections, TRUE, kConnectionsOffset);
}
void CountSmtpActiveConnection(BOOL up) {
    change32(active, up, kActiveOffset);
}
void CountDelayedConnection(BOOL up) {
    change32(delayed, up, kDelayedOffset);
}
void CountConnectionSlowdown(BOOL up) {
    change32(slowdowns, up, kSlowdownsOffset);
}

} // namespace intakegate
