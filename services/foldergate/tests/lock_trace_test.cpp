// The lock trace's rings: events of several threads merged into one time sequence.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/foldergate/lock_trace.h"

namespace {

using namespace foldergate;

const void* const kMarker = reinterpret_cast<const void*>(uintptr_t{0x7e57a11});

uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

struct Row {
    uint64_t Time;
    unsigned Handle1, Handle2;
};

// The rows of the dump section that starts with title (the leading numeric
// columns only: the text columns may be blank).
std::vector<Row> section(const std::string& dump, const std::string& title) {
    std::vector<Row> rows;
    size_t begin = dump.find(title);
    size_t end = dump.find("****end", begin);
    if (begin == std::string::npos || end == std::string::npos)
        return rows;
    std::istringstream lines(dump.substr(begin, end - begin));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Row row{};
        std::string thread, socket, session, action, kind, count, handle1, handle2;
        if (!(fields >> row.Time >> thread >> socket >> session >> action >> kind >> count >>
              handle1 >> handle2))
            continue;
        row.Handle1 = static_cast<unsigned>(std::stoul(handle1, nullptr, 16));
        row.Handle2 = static_cast<unsigned>(std::stoul(handle2, nullptr, 16));
        rows.push_back(row);
    }
    return rows;
}

constexpr unsigned kThreads = 4, kEvents = 3 * kTraceRecords + 7;

// Four threads take turns, so the events' true order is known; far more
// than one ring's worth in all. Their events carry first + 1, first + 2, ...
void takeTurns(unsigned first) {
    std::atomic<unsigned> turn{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&turn, t, first] {
            for (unsigned i = t; i < kEvents; i += kThreads) {
                while (turn.load(std::memory_order_acquire) != i)
                    std::this_thread::yield();
                MV_TRACE(TraceIssueWrite, TraceActionKind, nullptr, false, kMarker, first + i + 1);
                turn.store(i + 1, std::memory_order_release);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
}

std::string dumpText() {
    FILE* file = std::tmpfile();
    if (file == nullptr)
        return "";
    DumpTrace(file);
    std::string dump(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    dump.resize(std::fread(dump.data(), 1, dump.size(), file));
    std::fclose(file);
    return dump;
}

// The time sequence is the newest kTraceRecords of the turns from first, in
// order, stamped with the monotonic clock's milliseconds (32 bits of them)
// within the turns' span.
void expectNewestInOrder(const std::string& dump, unsigned first, uint64_t startMs,
                         uint64_t endMs) {
    const auto low = static_cast<uint32_t>(startMs - 1);
    const auto span = static_cast<uint32_t>(endMs + 1 - low);
    auto offset = [low](const Row& row) { return static_cast<uint32_t>(row.Time - low); };
    std::vector<Row> sequence = section(dump, "Time sequence of actions");
    ASSERT_EQ(kTraceRecords, sequence.size()) << dump.substr(0, 3000);
    for (size_t i = 0; i < sequence.size(); ++i) {
        const Row& row = sequence[i];
        ASSERT_EQ(0x7e57a11u, row.Handle1);
        ASSERT_EQ(first + kEvents - kTraceRecords + 1 + i, row.Handle2) << "row " << i;
        EXPECT_LE(offset(row), span) << "row " << i << " time " << row.Time;
        if (i > 0) {
            EXPECT_LE(offset(sequence[i - 1]), offset(row)) << "row " << i;
        }
    }
}

// First on rings of their own; then, once other threads hold every ring, on
// the ring shared by the threads past them.
TEST(LockTrace, ThreadsEventsComeOutInTheirOrderNewestKept) {
    uint64_t events = TraceEventCount();
    uint64_t startMs = monotonicMs();
    takeTurns(0);
    uint64_t endMs = monotonicMs();
    EXPECT_EQ(events + kEvents, TraceEventCount());
    std::string dump = dumpText();
    expectNewestInOrder(dump, 0, startMs, endMs);
    // Each thread's last record is its last event.
    unsigned last = 0;
    for (const Row& row : section(dump, "Current status of each thread"))
        last += row.Handle1 == 0x7e57a11u && row.Handle2 > kEvents - kThreads ? 1 : 0;
    EXPECT_EQ(kThreads, last) << dump.substr(0, 3000);

    for (unsigned t = 0; t < kTraceRings; ++t)
        std::thread([] {
            MV_TRACE(TraceIoComplete, TraceActionKind, nullptr, false, nullptr, 0);
        }).join();
    startMs = monotonicMs();
    takeTurns(kEvents);
    endMs = monotonicMs();
    dump = dumpText();
    expectNewestInOrder(dump, kEvents, startMs, endMs);
    EXPECT_EQ(kTraceRings, section(dump, "Current status of each thread").size());
}

} // namespace
