/*
 * lazy_mutex.h - a named mutex (named_mutex.h) made when it is first needed,
 * not when the object that holds it is: a library that names its mutexes
 * when it is loaded makes nothing in the run folder (nor the root that holds
 * it) for a process that never takes them, such as a tool working only for
 * another machine.
 *
 * SetName gives the name; the first name given stays. Get makes or opens the
 * object on its first call and answers the same handle from then on; NULL
 * with the last error set while no name was given or the object cannot be
 * made (a later call tries again). Made answers the handle only when it was
 * made, never making it: a holder with nothing under a mutex not yet made
 * has nothing to guard. All calls may come from any thread; the handle is
 * closed with the object.
 */
#ifndef MERVANE_PLATFORM_LAZY_MUTEX_H
#define MERVANE_PLATFORM_LAZY_MUTEX_H

#include <atomic>
#include <mutex>
#include <string>

#include "platform/named_mutex.h"

class MvLazyMutex {
  public:
    MvLazyMutex() = default;
    ~MvLazyMutex() {
        if (HANDLE handle = handle_.load())
            CloseHandle(handle);
    }
    MvLazyMutex(const MvLazyMutex&) = delete;
    MvLazyMutex& operator=(const MvLazyMutex&) = delete;

    void SetName(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock_);
        if (name_.empty())
            name_ = name;
    }
    bool Named() {
        std::lock_guard<std::mutex> guard(lock_);
        return !name_.empty();
    }
    HANDLE Get() {
        if (HANDLE handle = handle_.load(std::memory_order_acquire))
            return handle;
        std::lock_guard<std::mutex> guard(lock_);
        HANDLE handle = handle_.load();
        if (handle == nullptr && name_.empty())
            SetLastError(ERROR_INVALID_HANDLE);
        else if (handle == nullptr)
            handle = CreateMutex(nullptr, FALSE, name_.c_str());
        handle_.store(handle, std::memory_order_release);
        return handle;
    }
    HANDLE Made() const { return handle_.load(std::memory_order_acquire); }

  private:
    std::mutex lock_;
    std::string name_;
    std::atomic<HANDLE> handle_{nullptr};
};

#endif
