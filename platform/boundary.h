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

#include <new>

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
// committed leaves the outer one open.
//
// A read snapshot (beginSnapshot) ends with a commit instead: it writes
// nothing, and an inner rollback would abort the caller's enclosing
// transaction.
class HiveTransaction {
  public:
    explicit HiveTransaction(HKEY key) : key_(key) {}
    ~HiveTransaction() {
        if (!active_)
            return;
        if (snapshot_)
            RegCommitTransaction(key_);
        else
            RegRollbackTransaction(key_);
    }
    HiveTransaction(const HiveTransaction&) = delete;
    HiveTransaction& operator=(const HiveTransaction&) = delete;
    LONG begin() {
        LONG rc = RegBeginTransaction(key_);
        active_ = rc == ERROR_SUCCESS;
        return rc;
    }
    LONG beginSnapshot() {
        snapshot_ = true;
        return begin();
    }
    LONG commit() {
        active_ = false;
        LONG rc = RegCommitTransaction(key_);
        if (rc != ERROR_SUCCESS)
            RegRollbackTransaction(key_);
        return rc;
    }
    // Drops every write made since begin().
    void rollback() {
        if (active_)
            RegRollbackTransaction(key_);
        active_ = false;
    }

  private:
    HKEY key_;
    bool active_ = false;
    bool snapshot_ = false;
};

} // namespace mv

#endif
