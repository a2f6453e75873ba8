// The POP3 and IMAP4 counter block: its layout on the shared counter-block mechanism.
#include "services/framework/session_counters.h"

#include "services/framework/counter_block.h"

namespace {

// Offsets of the block's words; other processes read this layout.
constexpr size_t kConnectionsOffset = 4;
constexpr size_t kActiveOffset = 8;
constexpr size_t kFailuresOffset = 12;
constexpr size_t kTransfersOffset = 16;
constexpr size_t kBytesOffset = 20; // 64-bit, two words

CounterBlock block(SESSION_COUNTERS_HEADER);

} // namespace

void SessionCountersStart(ServerHandle* server, const char* blockName) {
    block.Open(server, blockName, SESSION_COUNTERS_HEADER);
}

void SessionCountersStop() {
    block.Close();
}

void CountConnection() {
    block.Add(kConnectionsOffset, 1);
}

void CountActiveConnection(BOOL up) {
    block.Add(kActiveOffset, up ? 1 : -1);
}

void CountLogonFailure() {
    block.Add(kFailuresOffset, 1);
}

void CountTransfer(ULONGLONG bytes) {
    block.Add(kTransfersOffset, 1);
    block.AddWide(kBytesOffset, bytes);
}

SessionCounterValues SessionCountersSnapshot() {
    CounterBlock::Values values = block.Snapshot();
    return {values.Word(kConnectionsOffset), values.Word(kActiveOffset),
            values.Word(kFailuresOffset), values.Word(kTransfersOffset), values.Wide(kBytesOffset)};
}
