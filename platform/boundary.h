/*
 * boundary.h - small helpers for the C++ side of an exported C function:
 * answering a failure, keeping exceptions from crossing the C boundary, and
 * holding a registry key that closes itself.
 *
 * Who includes it: the C++ sources of any module (never an include/ header,
 * never a C file). Header-only, no state: every helper may be used from any
 * thread.
 *
 * Errors: fail and failNull set the calling thread's last-error code and
 * answer FALSE or NULL; guard runs a body and turns an escaping exception into
 * its failure value with ERROR_NOT_ENOUGH_MEMORY (std::bad_alloc) or
 * ERROR_GEN_FAILURE (anything else) as the last error.
 *
 * Ownership: a RegKey owns the HKEY it holds and closes it when it goes,
 * unless release() handed it on.
 */
#ifndef MERVANE_PLATFORM_BOUNDARY_H
#define MERVANE_PLATFORM_BOUNDARY_H

#ifndef __cplusplus
#error "platform/boundary.h is for C++ sources only"
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <random>
#include <thread>

#include "platform/registry.h"
#include "platform/win32.h"

namespace mv {

// Sets the last error and answers FALSE.
inline BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// Sets the last error and answers a NULL T*.
template <typename T> T* failNull(DWORD code) {
    SetLastError(code);
    return nullptr;
}

// Runs an exported function's body so that no exception crosses the C
// boundary: one becomes onError with the last error set.
template <typename R, typename F> R guard(R onError, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return onError;
}

// A registry key closed when it goes out of scope. out() closes any key held
// before handing out the slot for an open or create call to fill.
class RegKey {
  public:
    RegKey() = default;
    explicit RegKey(HKEY key) : key_(key) {}
    ~RegKey() { reset(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    HKEY get() const { return key_; }
    HKEY* out() {
        reset();
        return &key_;
    }
    HKEY release() {
        HKEY key = key_;
        key_ = nullptr;
        return key;
    }
    void reset() {
        if (key_ != nullptr)
            RegCloseKey(key_);
        key_ = nullptr;
    }

  private:
    HKEY key_ = nullptr;
};

// A hive transaction that rolls back unless committed, so that every write of
// one user action lands or none does. Transactions nest by count: an inner one
// committed leaves the outer one open. `runtime` makes it a transaction of
// the hive's runtime values instead (MvRegBeginRuntimeTransaction), which
// never waits for a configuration writer.
//
// A read snapshot (beginSnapshot) takes no lock on this machine: a read group
// whose reads all see one state of the hive, never waiting for a writer. On
// another machine's key it is a transaction ended with a commit: it writes
// nothing, and an inner rollback would abort the caller's enclosing
// transaction.
class HiveTransaction {
  public:
    explicit HiveTransaction(HKEY key, bool runtime = false) : key_(key), runtime_(runtime) {}
    ~HiveTransaction() {
        if (grouped_)
            MvRegEndReadGroup();
        if (!active_)
            return;
        if (snapshot_)
            end(RegCommitTransaction);
        else
            end(runtime_ ? MvRegRollbackRuntimeTransaction : RegRollbackTransaction);
    }
    HiveTransaction(const HiveTransaction&) = delete;
    HiveTransaction& operator=(const HiveTransaction&) = delete;
    LONG begin() {
        LONG rc = runtime_ ? MvRegBeginRuntimeTransaction(key_) : RegBeginTransaction(key_);
        active_ = rc == ERROR_SUCCESS;
        return rc;
    }
    LONG beginSnapshot() {
        if (!MvRegIsRemoteKey(key_)) {
            MvRegBeginReadGroup();
            MvRegRefreshReadGroup(); // from the newest state on
            grouped_ = true;
            return ERROR_SUCCESS;
        }
        snapshot_ = true;
        return begin();
    }
    LONG commit() {
        if (grouped_) {
            grouped_ = false;
            MvRegEndReadGroup();
            return ERROR_SUCCESS;
        }
        active_ = false;
        LONG rc = runtime_ ? MvRegCommitRuntimeTransaction(key_) : RegCommitTransaction(key_);
        if (rc != ERROR_SUCCESS)
            end(runtime_ ? MvRegRollbackRuntimeTransaction : RegRollbackTransaction);
        return rc;
    }
    // Ends the level with a commit but answers `answer`: a refusal made on
    // reads that no longer hold (another machine's key) is found by the
    // commit and the change runs again; a rollback would also drop a
    // caller's enclosing transaction.
    LONG refuse(LONG answer) {
        LONG closed = commit();
        return closed == ERROR_TRANSACTIONAL_CONFLICT ? closed : answer;
    }
    // Drops every write made since begin().
    void rollback() {
        if (active_)
            end(runtime_ ? MvRegRollbackRuntimeTransaction : RegRollbackTransaction);
        active_ = false;
    }

  private:
    void end(LONG (*how)(HKEY)) { how(key_); }

    HKEY key_;
    bool runtime_ = false;
    bool active_ = false;
    bool snapshot_ = false;
    bool grouped_ = false;
};

// How often a change runs in all when what it read keeps changing under it.
constexpr int kChangeAttempts = 10;

// The wait before attempt n + 1 of a change whose attempt n took `took`:
// writers that met wait apart before they read again, over a span that
// grows with what one attempt costs (a few milliseconds here, seconds over a
// slow link) and doubles with each meeting up to eight times it, so that
// writers of one counter spread out instead of meeting again each round.
inline std::chrono::milliseconds changeBackoff(int n, std::chrono::milliseconds took) {
    thread_local std::minstd_rand spread{std::random_device{}()};
    const int64_t base = std::max<int64_t>(10, took.count());
    const int64_t span = base << std::min(n - 1, 3);
    return std::chrono::milliseconds(base / 2 + static_cast<int64_t>(spread() % (span + 1)));
}

// Runs one change (`attempt`: its hive transaction from begin to commit, its
// reads and its writes; it answers its code) and runs it again from its reads
// when it answers ERROR_TRANSACTIONAL_CONFLICT: a group made on another
// machine's key is applied there only if everything it read still holds, and
// else nothing of it is made. After kChangeAttempts that code is the answer
// (the change was not made: what it read kept changing). A local hive never
// answers it: its transactions hold its writers off meanwhile. Inside an
// enclosing transaction a commit only closes a level, so the conflict
// reaches the outermost change, which runs again whole.
template <typename F> LONG retryChange(F&& attempt) {
    for (int n = 1;; ++n) {
        const auto start = std::chrono::steady_clock::now();
        LONG rc = attempt();
        if (rc != ERROR_TRANSACTIONAL_CONFLICT || n == kChangeAttempts)
            return rc;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::this_thread::sleep_for(changeBackoff(n, took));
    }
}

// One change on key as retryChange runs it: body(transaction) inside a begun
// HiveTransaction, committed when it answers ERROR_SUCCESS and rolled back
// otherwise (unless the body refused and so committed itself). Kept in one
// place so that no change forgets the commit, the rollback or the rerun.
template <typename F> LONG changeIn(HKEY key, F&& body) {
    return retryChange([&]() -> LONG {
        HiveTransaction transaction(key);
        LONG rc = transaction.begin();
        if (rc != ERROR_SUCCESS)
            return rc;
        rc = body(transaction);
        return rc != ERROR_SUCCESS ? rc : transaction.commit();
    });
}

} // namespace mv

#endif
