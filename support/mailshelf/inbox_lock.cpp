// The keeper thread that owns every INBOX lock taken through ShelfLockInbox.
#include "mailshelf.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "postkit_spool.h"

namespace {

// Gives callers blocking, timed INBOX locks while one background thread makes the LockDir and
// UnlockDir calls. The exported functions queue requests and releases under a shared mutex and
// wake that thread, which moves them out and works through them without the mutex. A locking
// caller sleeps on a future until its request is answered; an unlocking caller does not wait. The
// thread starts with the first lock request and, when stopped, refuses what is waiting and
// releases what it holds.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct LockRequest {
    std::string Path;
    ULONGLONG Deadline;
    std::promise<DWORD> Done; // 0 when locked, else the error
};

class Keeper {
  public:
    DWORD lock(const std::string& path, DWORD timeoutMs) {
        auto request = std::make_shared<LockRequest>();
        request->Path = path;
        // The largest timeout, 4294967295 ms, is therefore a deadline about 49.7 days away, not an
        // endless wait.
        request->Deadline = GetTickCount64() + timeoutMs;
        std::future<DWORD> result = request->Done.get_future();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!startLocked())
                return ERROR_NOT_ENOUGH_MEMORY;
            waiting_.push_back(request);
        }
        wake_.notify_one();
        return result.get();
    }
    // Returns before the directory is unlocked; a path the thread does not hold is ignored there.
    void unlock(const std::string& path) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            releases_.push_back(path);
        }
        wake_.notify_one();
    }
    void stop() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

  private:
    bool startLocked() {
        if (thread_.joinable())
            return true;
        try {
            // After a stop the flag is still set; unless cleared, a new thread would refuse its
            // first requests and exit.
            stopping_ = false;
            thread_ = std::thread([this] { run(); });
            return true;
        } catch (...) {
            return false;
        }
    }

    void run() {
        // Keyed by the exact path string and touched by the keeper thread alone, so it needs no
        // mutex.
        std::map<std::string, HANDLE> held;
        std::deque<std::shared_ptr<LockRequest>> waiting;
        for (;;) {
            std::deque<std::string> releases;
            bool stopping = false;
            {
                std::unique_lock<std::mutex> guard(lock_);
                if (waiting_.empty() && releases_.empty() && !stopping_) {
                    // With nothing pending, only a notification matters; a pending request must be
                    // retried, since a lock freed elsewhere sends none. A spurious wake-up just
                    // costs an empty pass.
                    if (waiting.empty())
                        wake_.wait(guard);
                    else
                        wake_.wait_for(guard, kPollInterval);
                }
                for (auto& request : waiting_)
                    waiting.push_back(std::move(request));
                waiting_.clear();
                releases.swap(releases_);
                stopping = stopping_;
            }
            // Releases go first, so a waiting request can take a path freed in the same pass.
            for (const std::string& path : releases) {
                auto it = held.find(path);
                if (it != held.end()) {
                    UnlockDir(path.c_str(), it->second);
                    held.erase(it);
                }
            }
            ULONGLONG now = GetTickCount64();
            for (auto it = waiting.begin(); it != waiting.end();) {
                LockRequest& request = **it;
                DWORD outcome = ERROR_IO_PENDING;
                if (stopping) {
                    // A path already held here is not tried again; its next request stays pending
                    // until the release or its deadline.
                    outcome = ERROR_SERVICE_NOT_ACTIVE;
                } else if (held.count(request.Path) == 0) {
                    HANDLE handle = nullptr;
                    if (LockDir(request.Path.c_str(), 0, &handle)) {
                        held[request.Path] = handle;
                        outcome = 0;
                    } else if (GetLastError() != WAIT_TIMEOUT) {
                        outcome = GetLastError();
                    }
                }
                // Checked after the attempt, so a timeout of 0 still gets one try before
                // WAIT_TIMEOUT.
                if (outcome == ERROR_IO_PENDING && now >= request.Deadline)
                    outcome = WAIT_TIMEOUT;
                if (outcome == ERROR_IO_PENDING) {
                    ++it;
                    continue;
                }
                request.Done.set_value(outcome);
                it = waiting.erase(it);
            }
            if (stopping) {
                for (auto& [path, handle] : held)
                    UnlockDir(path.c_str(), handle);
                return;
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<LockRequest>> waiting_;
    std::deque<std::string> releases_;
    bool stopping_ = false;
    std::thread thread_;
};

Keeper& keeper() {
    // Destroying a std::thread that is still joinable would terminate the process, so the instance
    // is never deleted.
    static Keeper* instance = new Keeper; // lives to the process's end
    return *instance;
}

} // namespace

extern "C" BOOL ShelfLockInbox(const char* inbox, DWORD timeoutMs) {
    if (inbox == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Stays the result if copying the path or queuing throws, as no exception may leave this C
    // interface.
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    try {
        error = keeper().lock(inbox, timeoutMs);
    } catch (...) {
    }
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

extern "C" void ShelfUnlockInbox(const char* inbox) {
    if (inbox == nullptr)
        return;
    try {
        keeper().unlock(inbox);
    } catch (...) {
        // not queued: the lock goes at the keeper's stop or the process's end
    }
}

// Also releases inboxes whose holders have not unlocked them; a later lock request starts a new
// thread.
extern "C" void ShelfStopInboxLocks(void) {
    keeper().stop();
}
