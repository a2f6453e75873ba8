// The hive's change counter in shared memory and the process's cache of reads under it.
#include "platform/registry_cache.h"

#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/registry_store.h"

namespace mvreg {
namespace {

constexpr size_t kCounterBytes = 4096;
// Past this many entries a hive's cache starts again (a bound, not a policy:
// a service reads far fewer settings).
constexpr size_t kMaxEntries = 8192;

struct HiveCache {
    uint64_t stamp = 1; // odd: holds nothing yet
    std::unordered_map<std::string, CachedValue> values;
    std::unordered_map<std::string, CachedPath> paths;
    std::unordered_map<std::string, CachedRow> rows;
    std::unordered_map<std::string, std::string> names;
};

struct State {
    std::mutex lock;
    // Counter words by hive path, mapped once per process.
    std::unordered_map<std::string, uint64_t*> counters;
    std::vector<HiveCache> hives;
};
// Never destroyed: threads may read the cache while the process exits.
State* g_state = new State;

const int kAtFork = pthread_atfork(nullptr, nullptr, [] {
    // Another thread may have held the lock at the fork: the child starts
    // empty (the mappings are inherited and stay valid).
    State* fresh = new State;
    fresh->counters = g_state->counters;
    g_state = fresh;
});

uint64_t* mapCounter(const std::string& hive) {
    std::string path = hive + "-chg";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    void* at = MAP_FAILED;
    // Whoever may write the hive maps the word, whatever its owner: a writer
    // that did not move it would leave others reading from memory unaware.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_size >= static_cast<off_t>(kCounterBytes) ||
         ::ftruncate(fd, static_cast<off_t>(kCounterBytes)) == 0))
        at = ::mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<uint64_t*>(at);
}

uint64_t* counterOf(Connection& c) {
    if (!c.counterTried) {
        std::string path = hivePath(c.hive);
        std::lock_guard guard(g_state->lock);
        uint64_t*& word = g_state->counters[path];
        if (word == nullptr)
            word = mapCounter(path);
        c.counter = word;
        c.counterTried = true;
    }
    return c.counter;
}

std::string entryKey(int64_t key, const std::string& name) {
    std::string out(reinterpret_cast<const char*>(&key), sizeof key);
    out += name;
    return out;
}

// The hive's cache as of `stamp`, emptied when the counter has moved; the
// state's lock is held.
HiveCache& cacheAt(uint32_t hive, uint64_t stamp) {
    if (hive >= g_state->hives.size())
        g_state->hives.resize(hive + 1);
    HiveCache& cache = g_state->hives[hive];
    if (cache.stamp != stamp) {
        cache.values.clear();
        cache.paths.clear();
        cache.rows.clear();
        cache.names.clear();
        cache.stamp = stamp;
    }
    return cache;
}

template <class Map, class Entry>
bool find(uint32_t hive, const std::string& key, uint64_t stamp, Map HiveCache::*map, Entry* out) {
    if (!settled(stamp))
        return false;
    std::lock_guard guard(g_state->lock);
    if (hive >= g_state->hives.size() || g_state->hives[hive].stamp != stamp)
        return false;
    auto& entries = g_state->hives[hive].*map;
    auto found = entries.find(key);
    if (found == entries.end())
        return false;
    *out = found->second;
    return true;
}

template <class Map, class Entry>
void keep(uint32_t hive, const std::string& key, uint64_t stamp, Map HiveCache::*map,
          const Entry& entry) {
    if (!settled(stamp))
        return;
    std::lock_guard guard(g_state->lock);
    HiveCache& cache = cacheAt(hive, stamp);
    auto& entries = cache.*map;
    if (entries.size() >= kMaxEntries)
        entries.clear();
    entries[key] = entry;
}

} // namespace

uint64_t changeStamp(Connection& c) {
    uint64_t* word = counterOf(c);
    if (word == nullptr)
        return 1;
    return std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire);
}

void beginChange(Connection& c) {
    uint64_t* word = counterOf(c);
    if (c.mark != 0 || word == nullptr)
        return;
    std::atomic_ref<uint64_t> counter(*word);
    uint64_t now = counter.load(std::memory_order_acquire);
    uint64_t odd = 0;
    do
        odd = now + ((now & 1) != 0 ? 2 : 1);
    while (!counter.compare_exchange_weak(now, odd, std::memory_order_acq_rel));
    c.mark = odd;
}

void endChange(Connection& c) {
    if (c.mark == 0)
        return;
    // Only from our own mark: a writer that came after our commit has moved
    // the word on already and settles it at its own end; were we to settle
    // it, a kill of that writer between its commit and its end would leave a
    // settled number under which its change could be cached unseen.
    uint64_t expected = c.mark;
    std::atomic_ref<uint64_t>(*c.counter)
        .compare_exchange_strong(expected, c.mark + 1, std::memory_order_acq_rel);
    c.mark = 0;
}

bool findValue(uint32_t hive, int64_t key, const std::string& uname, uint64_t stamp,
               CachedValue* out) {
    return find(hive, entryKey(key, uname), stamp, &HiveCache::values, out);
}

void keepValue(uint32_t hive, int64_t key, const std::string& uname, uint64_t stamp,
               const CachedValue& value) {
    keep(hive, entryKey(key, uname), stamp, &HiveCache::values, value);
}

bool findPath(uint32_t hive, int64_t from, const std::string& upath, uint64_t stamp,
              CachedPath* out) {
    return find(hive, entryKey(from, upath), stamp, &HiveCache::paths, out);
}

void keepPath(uint32_t hive, int64_t from, const std::string& upath, uint64_t stamp,
              const CachedPath& path) {
    keep(hive, entryKey(from, upath), stamp, &HiveCache::paths, path);
}

namespace {
std::string rowKey(int64_t key, bool keys, uint32_t index) {
    std::string out(reinterpret_cast<const char*>(&key), sizeof key);
    out += keys ? 'K' : 'V';
    out.append(reinterpret_cast<const char*>(&index), sizeof index);
    return out;
}
} // namespace

bool findRow(uint32_t hive, int64_t key, bool keys, uint32_t index, uint64_t stamp,
             CachedRow* out) {
    return find(hive, rowKey(key, keys, index), stamp, &HiveCache::rows, out);
}

void keepRow(uint32_t hive, int64_t key, bool keys, uint32_t index, uint64_t stamp,
             const CachedRow& row) {
    keep(hive, rowKey(key, keys, index), stamp, &HiveCache::rows, row);
}

bool findName(uint32_t hive, int64_t key, uint64_t stamp, std::string* out) {
    return find(hive, entryKey(key, {}), stamp, &HiveCache::names, out);
}

void keepName(uint32_t hive, int64_t key, uint64_t stamp, const std::string& name) {
    keep(hive, entryKey(key, {}), stamp, &HiveCache::names, name);
}

namespace {
std::atomic<uint64_t> g_generation{0};
} // namespace

uint64_t cacheGeneration() {
    return g_generation.load(std::memory_order_acquire);
}

void dropCache() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard guard(g_state->lock);
    // The old mappings stay (a thread may still hold one): only forgotten.
    g_state->counters.clear();
    g_state->hives.clear();
}

} // namespace mvreg
