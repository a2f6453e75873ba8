/*
 * registry_cache.h - the hive's change counters and the process's read cache
 * (private to platform/).
 *
 * Change counters: 64-bit words in a small file beside the hive
 * ("<hive>-chg", mode 0600), mapped shared by every process that opens the
 * hive.
 *
 * Word 0 moves with every change. Every writer moves it twice, under
 * SQLite's write lock: to an odd number once it holds the lock, to the next
 * even number once its commit or rollback is over. An even number that has
 * not moved across a read therefore means that no change was committed
 * meanwhile; an odd one, that a writer may be between its commit and its
 * second move (or was killed there): nothing read is kept then, until the
 * next writer settles the word again.
 *
 * The other words say what changed, so that a write of one value (a
 * mailbox's usage count, say) does not throw away every setting read: word 1
 * (the shape) moves when keys are made or deleted, or by any write that does
 * not say what it touches; each other word covers the values that hash to it
 * (a value by its key and name, a key's value list by the key alone). A
 * writer moves the words of what it changes after its first move of word 0
 * and before its commit, so what a reader kept before the commit no longer
 * matches them, and a reader that read meanwhile keeps nothing (word 0 was
 * odd or has moved).
 *
 * Read cache: value reads, key-path lookups, key names and enumeration rows
 * of this machine's hives, kept per process: all of a hive's entries are
 * thrown away when its shape moves, a value (or value-list row) is not
 * answered once its word has moved. So a setting changed by any process is
 * seen at the next call, and a run of reads between changes costs two loads
 * from shared memory each instead of a lock round on the hive.
 */
#ifndef MERVANE_PLATFORM_REGISTRY_CACHE_H
#define MERVANE_PLATFORM_REGISTRY_CACHE_H

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace mvreg {

class Connection;

// Word 0 of the connection's hive now; an odd number (never kept under)
// when the words cannot be mapped.
uint64_t changeStamp(Connection& c);
inline bool settled(uint64_t stamp) {
    return (stamp & 1) == 0;
}
// The connection holds the hive's write lock / has committed or rolled back.
void beginChange(Connection& c);
void endChange(Connection& c);

// The word that covers one value of a key, and the one that covers the list
// of a key's values (never 0 or 1).
uint32_t valueArea(int64_t key, const std::string& uname);
uint32_t valueListArea(int64_t key);
// What a write changes: the shape (area 1, the default) or the value areas.
struct Scope {
    bool shape = true;
    int64_t key = 0;
    const std::string* uname = nullptr;
};
// The writer moves the words of what it changes; only between beginChange
// and its commit.
void touch(Connection& c, const Scope& scope);

// Where the words that a read depends on stood before it: word 0, the shape
// and, for a value or a value list, its area's word (area 0: none).
struct Stamp {
    uint64_t all = 1;
    uint64_t shape = 0;
    uint64_t areaWord = 0;
};
Stamp stampOf(Connection& c, uint32_t area = 0);
inline bool settled(const Stamp& stamp) {
    return settled(stamp.all);
}

// A value as read: the call's answer (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND or
// ERROR_KEY_DELETED), its type and bytes.
struct CachedValue {
    LONG rc = ERROR_SUCCESS;
    DWORD type = 0;
    std::string bytes;
};

// A value of a key (its row id and the folded name) read under `stamp`
// (stampOf its valueArea); false when it is not kept (or it, or the shape,
// has changed since).
bool findValue(uint32_t hive, int64_t key, const std::string& uname, const Stamp& stamp,
               CachedValue* out);
void keepValue(uint32_t hive, int64_t key, const std::string& uname, const Stamp& stamp,
               const CachedValue& value);

// The key a folded path leads to below a key (row id, or 0 with the answer
// of the walk: ERROR_FILE_NOT_FOUND / ERROR_KEY_DELETED).
struct CachedPath {
    LONG rc = ERROR_SUCCESS;
    int64_t id = 0;
};
bool findPath(uint32_t hive, int64_t from, const std::string& upath, const Stamp& stamp,
              CachedPath* out);
void keepPath(uint32_t hive, int64_t from, const std::string& upath, const Stamp& stamp,
              const CachedPath& path);

// Row `index` of a key's subkeys or values as enumerated: the answer
// (ERROR_SUCCESS, ERROR_NO_MORE_ITEMS or ERROR_KEY_DELETED), the name as
// stored and, for a value, its type and bytes. Value rows are read under
// stampOf the key's valueListArea.
struct CachedRow {
    LONG rc = ERROR_SUCCESS;
    std::string name;
    DWORD type = 0;
    std::string bytes;
};
bool findRow(uint32_t hive, int64_t key, bool keys, uint32_t index, const Stamp& stamp,
             CachedRow* out);
void keepRow(uint32_t hive, int64_t key, bool keys, uint32_t index, const Stamp& stamp,
             const CachedRow& row);

// The stored name of a key (its row id) read under `stamp`.
bool findName(uint32_t hive, int64_t key, const Stamp& stamp, std::string* out);
void keepName(uint32_t hive, int64_t key, const Stamp& stamp, const std::string& name);

// Moves each time the cache is dropped: what was derived under a stamp before
// (another root's hive may carry the same number) is not taken for current.
uint64_t cacheGeneration();

// Forgets the mapped counters and everything cached (the hives were closed:
// the root may have changed).
void dropCache();

} // namespace mvreg

#endif
