// The management server's counter block on the framework's counter-block mechanism.
#include "services/postwarden/counters.h"

#include "services/framework/counter_block.h"

namespace postwarden {

namespace {

// Offsets of the block's words; other processes read this layout.
constexpr size_t kAcceptedOffset = 4;
constexpr size_t kOpenOffset = 8;
constexpr size_t kRefusedOffset = 12;

CounterBlock block(kCounterBlockBytes);

} // namespace

void CountersStart(ServerHandle* server) {
    block.Open(server, "Postwarden_COUNTER_BLOCK", kCounterBlockBytes);
}

void CountersStop() {
    block.Close();
}

void CountConnectionAccepted() {
    block.Add(kAcceptedOffset, 1);
}

void CountConnectionOpen() {
    block.Add(kOpenOffset, 1);
}

void CountConnectionClosed() {
    block.Add(kOpenOffset, -1);
}

void CountLogonFailure() {
    block.Add(kRefusedOffset, 1);
}

} // namespace postwarden
