// Runs one piece of work on several threads at once and waits for them all.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "services/framework/side_by_side.h"

void RunSideBySide(size_t threads, const std::function<void()>& work) {
    std::vector<std::thread> helpers;
    for (size_t n = 1; n < threads; ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break; // fewer helpers
        }
    }
    work();
    for (std::thread& helper : helpers)
        helper.join();
}

void ForEachSideBySide(size_t threads, size_t count, const std::function<void(size_t)>& each) {
    std::atomic<size_t> next{0};
    RunSideBySide(std::min(threads, count), [&] {
        for (size_t i = next++; i < count; i = next++)
            each(i);
    });
}
