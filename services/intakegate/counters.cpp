// The receiver's counter block "Intakegate_COUNTER_BLOCK": its layout, names and help texts.
#include "services/intakegate/intakegate.h"

#include "services/framework/counter_block.h"
#include "services/framework/service_hooks.h"
#include "services/framework/service_shell.h"

// Entry by entry this runs parallel to CounterHelpTable: the service first, then the counters in
// the order of their offsets, then a null as the end mark. A new counter needs an entry in both
// tables and an offset.
const char* const CounterNameTable[] = {
    "Intakegate",     "Total Messages Received", "Total Connections",          "Active Connections",
    "Bytes Sent/Sec", "Delayed Connections",     "Total Connection Slowdowns", nullptr};
// Must keep the same order and number of entries as the names above, or a counter would show
// another's help text.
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
constexpr size_t kMessagesOffset = 4;
constexpr size_t kConnectionsOffset = 8;
constexpr size_t kActiveOffset = 12;
constexpr size_t kBytesOffset = 16; // 64-bit, 8-aligned: one store
// Follows the eight bytes of the wide counter: 16 + 8 = 24.
constexpr size_t kDelayedOffset = 24;
constexpr size_t kSlowdownsOffset = 28;

// Size in bytes: the last counter starts at 28 and takes four, which makes 32. A further counter
// needs a larger block.
CounterBlock block(32);

} // namespace

void InitServiceCounters(ServerHandle* server) {
    block.Open(server, "Intakegate_COUNTER_BLOCK", 4);
}

void TermServiceCounters() {
    block.Close();
}

namespace intakegate {

void CountMessageReceived() {
    block.Add(kMessagesOffset, 1);
}
// Uses the wide add because this counter is 64 bits; the others are 32-bit words.
void AddBytesReceived(ULONGLONG count) {
    block.AddWide(kBytesOffset, count);
}
void CountSmtpConnection() {
    block.Add(kConnectionsOffset, 1);
}
// A level, not a total: TRUE adds one and FALSE takes one away, so the calls must balance.
void CountSmtpActiveConnection(BOOL up) {
    block.Add(kActiveOffset, up ? 1 : -1);
}
void CountDelayedConnection(BOOL up) {
    block.Add(kDelayedOffset, up ? 1 : -1);
}
void CountConnectionSlowdown(BOOL up) {
    block.Add(kSlowdownsOffset, up ? 1 : -1);
}

} // namespace intakegate
