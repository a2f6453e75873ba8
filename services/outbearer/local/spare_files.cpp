// Delivered held messages kept as spare files for the next mailbox copies.
#include "services/outbearer/local/spare_files.h"
#include "services/outbearer/local/side_effects.h"
#include "services/outbearer/spool_files.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

// Enough for a sweep's copies; more are removed as before.
constexpr size_t kMaxSpares = 512;
constexpr int64_t kBirthWindowNs = 1000000000;

std::mutex spareLock;
std::vector<std::string> spares; // ready to be written over
size_t kept = 0;                 // spares and renames under way
unsigned long long nextName = 0;
// Set once a copy could not be moved from holding to a mailbox.
std::atomic<bool> otherFileSystem{false};

// The IMAP server dates a message by the earlier of its file's birth and
// last write: a copy keeps the spare's birth, so only a spare born within
// the date's resolution (a second) is written over.
bool bornJustNow(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &st) != 0)
        return false;
    if ((st.stx_mask & STATX_BTIME) == 0)
        return true; // dated by the last write alone
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    int64_t age = (static_cast<int64_t>(now.tv_sec) - st.stx_btime.tv_sec) * 1000000000LL +
                  (now.tv_nsec - static_cast<int64_t>(st.stx_btime.tv_nsec));
    return age < kBirthWindowNs;
}

} // namespace

void RetireHeldMessage(const std::string& held) {
    RemoveSideEffects(held);
    std::string spare;
    if (!otherFileSystem.load(std::memory_order_relaxed)) {
        std::lock_guard guard(spareLock);
        if (kept < kMaxSpares) {
            ++kept;
            spare =
                std::string(SpoolPaths.Holding) + "/spare-" + std::to_string(nextName++) + ".SPR";
        }
    }
    if (spare.empty()) {
        ::unlink(held.c_str());
        return;
    }
    bool renamed = SpoolPublishFile(held.c_str(), spare.c_str()) != FALSE;
    if (!renamed)
        ::unlink(held.c_str());
    std::lock_guard guard(spareLock);
    if (renamed)
        spares.push_back(spare);
    else
        --kept;
}

SpareCopy CopyOverSpare(const std::string& source, int folder, const std::string& target,
                        const std::string& head, unsigned flags) {
    std::string spare;
    for (;;) {
        {
            std::lock_guard guard(spareLock);
            if (spares.empty())
                return SpareUnused;
            spare = std::move(spares.back());
            spares.pop_back();
            --kept;
        }
        if (bornJustNow(spare))
            break;
        ::unlink(spare.c_str());
    }
    if (SpoolCopyFileAt(source.c_str(), AT_FDCWD, spare.c_str(), folder, target.c_str(),
                        head.data(), head.size(), flags | SPOOL_COPY_REUSE))
        return SpareCopied;
    DWORD error = GetLastError();
    int cause = errno;
    ::unlink(spare.c_str()); // refused, or cut short: removed as it would have been
    if (cause == EXDEV)
        otherFileSystem.store(true, std::memory_order_relaxed);
    // Published, its folder's sync failed: the copy is there, the failure the caller's.
    struct stat st {};
    bool published = ::fstatat(folder, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    SetLastError(error);
    errno = cause;
    return published ? SpareFailed : SpareUnused;
}

void RemoveSpareFiles() {
    std::string holding = SpoolPaths.Holding;
    for (const std::string& name : ListFiles(holding, "SPR"))
        ::unlink((holding + "/" + name).c_str());
}

} // namespace outbearer
