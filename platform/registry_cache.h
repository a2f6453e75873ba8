/*
 * registry_cache.h - the hive's change counter and the process's read cache
 * (private to platform/).
 *
 * Change counter: a 64-bit word in a small file beside the hive
 * ("<hive>-chg", mode 0600), mapped shared by every process that opens the
 * hive. Every writer moves it twice, under SQLite's write lock: to an odd
 * number once it holds the lock, to the next even number once its commit or
 * rollback is over. An even number that has not moved therefore means that no
 * change was committed in between; an odd one, that a writer may be between
 * its commit and its second move (or was killed there): nothing is cached
 * then, until the next writer settles the word again.
 *
 * Read cache: value reads, key-path lookups, key names and enumeration rows
 * of this machine's hives, kept
 * per process and thrown away whole when the counter moves, so a setting
 * changed by any process is seen at the next call, and a run of reads between
 * changes costs one load from shared memory each instead of a lock round on
 * the hive.
 */
#ifndef MERVANE_PLATFORM_REGISTRY_CACHE_H
#define MERVANE_PLATFORM_REGISTRY_CACHE_H

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace mvreg {

class Connection;

// The counter of the connection's hive now; an odd number (never cached
// under) when the word cannot be mapped.
uint64_t changeStamp(Connection& c);
inline bool settled(uint64_t stamp) {
    return (stamp & 1) == 0;
}
// The connection holds the hive's write lock / has committed or rolled back.
void beginChange(Connection& c);
void endChange(Connection& c);

// A value as read: the call's answer (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or
// ERROR_KEY_DELETED), its type and bytes.
struct CachedValue {
    LONG rc = ERROR_SUCCESS;
    DWORD type = 0;
    std::string bytes;
};

// A value of a key (its row id and the folded name) read under `stamp`;
// false when it is not kept (or the counter has moved since).
bool findValue(uint32_t hive, int64_t key, const std::string& uname, uint64_t stamp,
               CachedValue* out);
void keepValue(uint32_t hive, int64_t key, const std::string& uname, uint64_t stamp,
               const CachedValue& value);

// The key a folded path leads to below a key (row id, or 0 with the answer
// of the walk: ERROR_FILE_NOT_FOUND / ERROR_KEY_DELETED).
struct CachedPath {
    LONG rc = ERROR_SUCCESS;
    int64_t id = 0;
};
bool findPath(uint32_t hive, int64_t from, const std::string& upath, uint64_t stamp,
              CachedPath* out);
void keepPath(uint32_t hive, int64_t from, const std::string& upath, uint64_t stamp,
              const CachedPath& path);

// Row `index` of a key's subkeys or values as enumerated: the answer
// (ERROR_SUCCESS, ERROR_NO_MORE_ITEMS or ERROR_KEY_DELETED), the name as
// stored and, for a value, its type and bytes.
struct CachedRow {
    LONG rc = ERROR_SUCCESS;
    std::string name;
    DWORD type = 0;
    std::string bytes;
};
bool findRow(uint32_t hive, int64_t key, bool keys, uint32_t index, uint64_t stamp, CachedRow* out);
void keepRow(uint32_t hive, int64_t key, bool keys, uint32_t index, uint64_t stamp,
             const CachedRow& row);

// The stored name of a key (its row id) read under `stamp`.
bool findName(uint32_t hive, int64_t key, uint64_t stamp, std::string* out);
void keepName(uint32_t hive, int64_t key, uint64_t stamp, const std::string& name);

// Moves each time the cache is dropped: what was derived under a stamp before
// (another root's hive may carry the same number) is not taken for current.
uint64_t cacheGeneration();

// Forgets the mapped counters and everything cached (the hives were closed:
// the root may have changed).
void dropCache();

} // namespace mvreg

#endif
