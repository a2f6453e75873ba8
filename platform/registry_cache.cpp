// The hive's change counters in shared memory and the process's cache of reads under them.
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

#include "platform/fd_io.h"
#include "platform/registry_store.h"

namespace mvreg {
namespace {

constexpr size_t kCounterBytes = 4096;
constexpr uint32_t kWords = kCounterBytes / sizeof(uint64_t);
constexpr uint32_t kShapeWord = 1;
constexpr uint32_t kFirstArea = 2;
// Past this many entries a hive's cache starts again (a bound, not a policy:
// a service reads far fewer settings).
constexpr size_t kMaxEntries = 8192;

// An entry with the word of its area as it stood when it was read (0 for
// what depends on the shape alone).
template <class Entry> struct Kept {
    uint64_t areaWord = 0;
    Entry entry;
};

struct HiveCache {
    bool holds = false; // the entries were read under `shape`
    uint64_t shape = 0;
    std::unordered_map<std::string, Kept<CachedValue>> values;
    std::unordered_map<std::string, Kept<CachedPath>> paths;
    std::unordered_map<std::string, Kept<CachedRow>> rows;
    std::unordered_map<std::string, Kept<std::string>> names;
};

struct State {
    std::mutex lock;
    // Counter words by hive path, mapped once per process and again when
    // the file was replaced (put back under the process), with the file mapped.
    struct Mapped {
        uint64_t* word = nullptr;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::unordered_map<std::string, Mapped> counters;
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

void mapCounter(const std::string& hive, State::Mapped* mapped) {
    std::string path = hive + "-chg";
    // Never waited on: what is no regular file there is not mapped.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    struct stat st {};
    void* at = MAP_FAILED;
    // Whoever may write the hive maps the word, whatever its owner: a writer
    // that did not move it would leave others reading from memory unaware.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && MvAllocateFile(fd, kCounterBytes))
        at = ::mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at != MAP_FAILED) // an earlier mapping stays: connections may still use it
        *mapped = State::Mapped{static_cast<uint64_t*>(at), st.st_dev, st.st_ino};
}

uint64_t* counterOf(Connection& c) {
    if (!c.counterTried) {
        std::string path = hivePath(c.hive);
        std::lock_guard guard(g_state->lock);
        State::Mapped& mapped = g_state->counters[path];
        struct stat st {};
        // A connection opened anew maps a counter file put back with the
        // hive, as the processes started since do.
        if (mapped.word == nullptr || ::stat((path + "-chg").c_str(), &st) != 0 ||
            st.st_dev != mapped.dev || st.st_ino != mapped.ino)
            mapCounter(path, &mapped);
        c.counter = mapped.word;
        c.counterTried = true;
    }
    return c.counter;
}

std::string entryKey(int64_t key, const std::string& name) {
    std::string out(reinterpret_cast<const char*>(&key), sizeof key);
    out += name;
    return out;
}

// The hive's cache as of the shape `stamp` read, emptied when the shape has
// moved; the state's lock is held.
HiveCache& cacheAt(uint32_t hive, const Stamp& stamp) {
    if (hive >= g_state->hives.size())
        g_state->hives.resize(hive + 1);
    HiveCache& cache = g_state->hives[hive];
    if (!cache.holds || cache.shape != stamp.shape) {
        cache.values.clear();
        cache.paths.clear();
        cache.rows.clear();
        cache.names.clear();
        cache.holds = true;
        cache.shape = stamp.shape;
    }
    return cache;
}

// Word 0 need not be settled here: a writer between its commit and its
// second move has moved the words of what it changed already.
template <class Map, class Entry>
bool find(uint32_t hive, const std::string& key, const Stamp& stamp, Map HiveCache::*map,
          Entry* out) {
    std::lock_guard guard(g_state->lock);
    if (hive >= g_state->hives.size())
        return false;
    const HiveCache& cache = g_state->hives[hive];
    if (!cache.holds || cache.shape != stamp.shape)
        return false;
    auto& entries = cache.*map;
    auto found = entries.find(key);
    if (found == entries.end() || found->second.areaWord != stamp.areaWord)
        return false;
    *out = found->second.entry;
    return true;
}

template <class Map, class Entry>
void keep(uint32_t hive, const std::string& key, const Stamp& stamp, Map HiveCache::*map,
          const Entry& entry) {
    if (!settled(stamp))
        return;
    std::lock_guard guard(g_state->lock);
    HiveCache& cache = cacheAt(hive, stamp);
    auto& entries = cache.*map;
    if (entries.size() >= kMaxEntries)
        entries.clear();
    entries[key] = {stamp.areaWord, entry};
}

// FNV-1a: the same in every process and every build, so all agree on areas.
uint64_t mix(uint64_t hash, const void* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= static_cast<const unsigned char*>(bytes)[i];
        hash *= 1099511628211ULL;
    }
    return hash;
}

uint32_t areaOf(int64_t key, char kind, const std::string* uname) {
    uint64_t hash = 14695981039346656037ULL;
    for (int shift = 0; shift < 64; shift += 8) {
        unsigned char byte = static_cast<unsigned char>(static_cast<uint64_t>(key) >> shift);
        hash = mix(hash, &byte, 1);
    }
    hash = mix(hash, &kind, 1);
    if (uname != nullptr)
        hash = mix(hash, uname->data(), uname->size());
    // FNV's low bits follow the last bytes closely: spread them before the
    // remainder, or names that end alike share a word.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return kFirstArea + static_cast<uint32_t>(hash % (kWords - kFirstArea));
}

uint64_t load(const uint64_t* words, uint32_t index) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(words[index]))
        .load(std::memory_order_acquire);
}

} // namespace

uint64_t changeStamp(Connection& c) {
    uint64_t* words = counterOf(c);
    return words == nullptr ? 1 : load(words, 0);
}

Stamp stampOf(Connection& c, uint32_t area) {
    Stamp stamp;
    uint64_t* words = counterOf(c);
    if (words == nullptr)
        return stamp;
    // Word 0 first: a writer moves it before the others.
    stamp.all = load(words, 0);
    stamp.shape = load(words, kShapeWord);
    stamp.areaWord = area != 0 ? load(words, area) : 0;
    return stamp;
}

uint32_t valueArea(int64_t key, const std::string& uname) {
    return areaOf(key, 'V', &uname);
}

uint32_t valueListArea(int64_t key) {
    return areaOf(key, 'L', nullptr);
}

void touch(Connection& c, const Scope& scope) {
    uint64_t* words = counterOf(c);
    if (words == nullptr)
        return;
    auto bump = [&](uint32_t index) {
        std::atomic_ref<uint64_t>(words[index]).fetch_add(1, std::memory_order_seq_cst);
    };
    if (scope.shape || scope.uname == nullptr) {
        bump(kShapeWord);
        return;
    }
    bump(valueArea(scope.key, *scope.uname));
    bump(valueListArea(scope.key));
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

bool findValue(uint32_t hive, int64_t key, const std::string& uname, const Stamp& stamp,
               CachedValue* out) {
    return find(hive, entryKey(key, uname), stamp, &HiveCache::values, out);
}

void keepValue(uint32_t hive, int64_t key, const std::string& uname, const Stamp& stamp,
               const CachedValue& value) {
    keep(hive, entryKey(key, uname), stamp, &HiveCache::values, value);
}

bool findPath(uint32_t hive, int64_t from, const std::string& upath, const Stamp& stamp,
              CachedPath* out) {
    return find(hive, entryKey(from, upath), stamp, &HiveCache::paths, out);
}

void keepPath(uint32_t hive, int64_t from, const std::string& upath, const Stamp& stamp,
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

bool findRow(uint32_t hive, int64_t key, bool keys, uint32_t index, const Stamp& stamp,
             CachedRow* out) {
    return find(hive, rowKey(key, keys, index), stamp, &HiveCache::rows, out);
}

void keepRow(uint32_t hive, int64_t key, bool keys, uint32_t index, const Stamp& stamp,
             const CachedRow& row) {
    keep(hive, rowKey(key, keys, index), stamp, &HiveCache::rows, row);
}

bool findName(uint32_t hive, int64_t key, const Stamp& stamp, std::string* out) {
    return find(hive, entryKey(key, {}), stamp, &HiveCache::names, out);
}

void keepName(uint32_t hive, int64_t key, const Stamp& stamp, const std::string& name) {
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
