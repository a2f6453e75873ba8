/*
 * lock_stripes.h - a fixed set of mutexes picked by a key's hash, to lock one
 * object among many (a file, a folder) without a table of locks to keep.
 *
 * Who includes it: any module that serialises work per object. Two keys may
 * share a stripe, so a holder must never take a second stripe of the same
 * set; a set is never destroyed while threads use it (make it static).
 */
#ifndef MERVANE_PLATFORM_LOCK_STRIPES_H
#define MERVANE_PLATFORM_LOCK_STRIPES_H

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace mvplatform {

template <size_t Count = 64> class LockStripes {
  public:
    std::mutex& forHash(size_t hash) { return locks_[hash % Count]; }
    std::mutex& forKey(const std::string& key) { return forHash(std::hash<std::string>{}(key)); }

  private:
    std::array<std::mutex, Count> locks_;
};

} // namespace mvplatform

#endif
