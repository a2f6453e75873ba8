// Runs one piece of work on several threads at once and waits for them all.
#include <system_error>
#include <thread>

#include "services/outbearer/outbearer.h"

namespace outbearer {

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

} // namespace outbearer
