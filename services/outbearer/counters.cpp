// The agent's counter block "Outbearer_COUNTER_BLOCK" and the domain queue
// dump written on control code 130.
#include "services/outbearer/service.h"
#include "services/outbearer/queue/domain_queue.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/root.h"
#include "services/framework/counter_block.h"
#include "services/framework/service_hooks.h"
#include "services/framework/service_shell.h"

// Both tables run in the same order: the service first, then one entry per counter, then a null
// pointer as the end. A counter added to one needs its text at the same index in the other.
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
constexpr size_t kSentOffset = 4;
constexpr size_t kLocalOffset = 8;
constexpr size_t kBytesOffset = 12; // 64-bit, not 8-aligned: two words
constexpr size_t kActiveOffset = 20;

// The bytes counter fills offsets 12 to 19 and the active count 20 to 23, which gives the 24
// bytes. A new word would need a larger block.
CounterBlock block(24);

} // namespace

void InitServiceCounters(ServerHandle* server) {
    block.Open(server, "Outbearer_COUNTER_BLOCK", 4);
}

void TermServiceCounters() {
    block.Close();
}

namespace outbearer {

void CountMessageSent() {
    block.Add(kSentOffset, 1);
}

void CountLocalDelivery() {
    block.Add(kLocalOffset, 1);
}

void AddBytesSent(uint64_t count) {
    block.AddWide(kBytesOffset, count);
}

// Takes a signed change, since this value falls when connections close, while the other counters
// only grow.
void AdjustActiveConnections(int delta) {
    block.Add(kActiveOffset, delta);
}

void CounterValues(uint32_t* s, uint32_t* l, uint64_t* b, uint32_t* a) {
    // All four values come from one snapshot instead of four separate reads of the block.
    CounterBlock::Values values = block.Snapshot();
    *s = values.Word(kSentOffset);
    *l = values.Word(kLocalOffset);
    *b = values.Wide(kBytesOffset);
    *a = values.Word(kActiveOffset);
}

void DumpDomainTable() {
    // Into the run folder, never through a planted link, and never half
    // written: the one whole-file replacement.
    const char* run = MvGetRunDir();
    // Without a run folder there is no dump.
    if (run == nullptr)
        return;
    std::string text;
    // Formats one piece of at most 159 characters. snprintf returns the length the full text would
    // have had, so the result is clipped before the append; otherwise a long piece would read past
    // the buffer.
    auto add = [&text](const char* format, auto... values) {
        char line[160];
        int n = std::snprintf(line, sizeof line, format, values...);
        if (n > 0)
            text.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    };
    add("Domain Name                    State     Next Retry               Unscheduled\n");
    add("------------------------------ --------- ------------------------ -----------\n");
    int count = 0;
    int threads = 0;
    {
        // Held while the list is walked and the thread count is read, so both belong to the same
        // moment. It is released before the file is written, so the queue does not wait for the
        // disk.
        std::lock_guard guard(DomainQueueLock());
        for (DomainNode* node = DomainQueueHead(); node != nullptr; node = node->Next) {
            static const char* const states[] = {"Waiting", "Active", "Completed"};
            add("%-30.30s", node->Domain.c_str());
            add(" %-9.9s", node->State <= 2 ? states[node->State] : "Unknown");
            time_t when = static_cast<time_t>(node->NextTry);
            struct tm local {};
            char date[64];
            // Small values, the never time and times that cannot be converted are shown as a raw
            // number instead of a date.
            if (node->NextTry > 15 && !IsNeverTime(node->NextTry) &&
                localtime_r(&when, &local) != nullptr && asctime_r(&local, date) != nullptr) {
                // asctime_r ends its text with a line feed at index 24, which would break the row.
                date[24] = '\0';
                add(" %s", date);
            } else {
                // 15 prints as 0X0000000F, ten characters, and the spaces after it fill up the
                // width of a date.
                add(" %-#8.8X              ", static_cast<unsigned>(node->NextTry));
            }
            add(" %s\n", node->Unscheduled ? "Yes" : "No ");
            ++count;
        }
        threads = RunningDeliveryThreads();
    }
    add("\n\n%d domains\n\n", count);
    add("\n\n%d delivery threads\n\n", threads);
    std::string path = std::string(run) + "/OUTBEARERDUMP.TXT";
    MvReplaceFile(path.c_str(), nullptr, 0600, text.data(), text.size());
}

} // namespace outbearer
