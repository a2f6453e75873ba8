// The process's shared cache of parsed message structures.
#include "services/foldergate/structure_cache.h"

#include <list>
#include <time.h>
#include <mutex>
#include <unordered_map>

namespace foldergate {

namespace {

constexpr size_t kShards = 16;
constexpr size_t kShardBytes = kSharedStructureBytes / kShards;
constexpr size_t kProtectedBytes = kShardBytes / 5 * 4;
constexpr int64_t kSettledNs = 1000000000; // a directory change time trusted once this old
constexpr size_t kCheckedFilesMax = 65536; // files a session notes per directory
// Recent use counts: four-bit counters by key hash, all halved after
// kCountsAged lookups so that what was busy once fades.
constexpr size_t kCounts = 8192;
constexpr uint32_t kCountsAged = kCounts * 8;

struct Key {
    dev_t Device;
    ino_t Inode;
    bool operator==(const Key& other) const {
        return Device == other.Device && Inode == other.Inode;
    }
};

struct KeyHash {
    size_t operator()(const Key& k) const {
        return std::hash<uint64_t>()(static_cast<uint64_t>(k.Inode) * 0x9E3779B97F4A7C15ull ^
                                     static_cast<uint64_t>(k.Device));
    }
};

using Order = std::list<Key>; // most recently used first

struct Entry {
    int64_t MtimeNs;
    off_t Size;
    size_t Bytes;
    bool Protected; // used again since it came in
    Order::iterator At;
    SharedMessage Kept;
};

struct Shard {
    std::mutex Lock;
    std::unordered_map<Key, Entry, KeyHash> Entries;
    Order Probation; // entries seen once
    Order Protected; // entries used again: a scan of new ones cannot push them out
    size_t Bytes = 0;
    size_t ProtectedBytes = 0;
    uint8_t Counts[kCounts] = {};
    uint32_t Lookups = 0;
};

Shard g_shards[kShards];

Key keyOf(const struct stat& st) {
    return Key{st.st_dev, st.st_ino};
}

int64_t mtimeNs(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Shard& shardOf(const Key& key) {
    return g_shards[KeyHash()(key) % kShards];
}

// The shard takes the low bits of the hash: counters take the high ones.
uint8_t& countOf(Shard& shard, const Key& key) {
    return shard.Counts[(KeyHash()(key) >> 32) % kCounts];
}

void countUse(Shard& shard, const Key& key) {
    uint8_t& count = countOf(shard, key);
    if (count < 15)
        ++count;
    if (++shard.Lookups >= kCountsAged) {
        shard.Lookups = 0;
        for (uint8_t& c : shard.Counts)
            c = static_cast<uint8_t>(c >> 1);
    }
}

size_t bytesOf(const SharedMessage& m) {
    return StructureBytes(*m.Structure) + (m.Head != nullptr ? m.Head->size() + 64 : 0) + 64;
}

void erase(Shard& shard, std::unordered_map<Key, Entry, KeyHash>::iterator at) {
    Entry& e = at->second;
    shard.Bytes -= e.Bytes;
    if (e.Protected) {
        shard.ProtectedBytes -= e.Bytes;
        shard.Protected.erase(e.At);
    } else {
        shard.Probation.erase(e.At);
    }
    shard.Entries.erase(at);
}

// The entry that goes first: the least recently used seen once, else the
// least recently used of the others.
std::unordered_map<Key, Entry, KeyHash>::iterator victimOf(Shard& shard) {
    const Order& from = shard.Probation.empty() ? shard.Protected : shard.Probation;
    return from.empty() ? shard.Entries.end() : shard.Entries.find(from.back());
}

// A second use: the entry joins the protected ones, whose least recently used
// go back on probation once they hold more than their share.
void promote(Shard& shard, Entry& e) {
    if (e.Protected) {
        shard.Protected.splice(shard.Protected.begin(), shard.Protected, e.At);
        return;
    }
    shard.Protected.splice(shard.Protected.begin(), shard.Probation, e.At);
    e.Protected = true;
    shard.ProtectedBytes += e.Bytes;
    while (shard.ProtectedBytes > kProtectedBytes && shard.Protected.size() > 1) {
        Entry& old = shard.Entries.find(shard.Protected.back())->second;
        shard.Probation.splice(shard.Probation.begin(), shard.Protected, old.At);
        old.Protected = false;
        shard.ProtectedBytes -= old.Bytes;
    }
}

} // namespace

size_t StructureBytes(const MessageStructure& s) {
    return sizeof(MessageStructure) + s.Records.capacity() * sizeof(PartRecord) + s.Pool.capacity();
}

SharedMessage FindSharedMessage(const struct stat& message, uint32_t uid) {
    Key key = keyOf(message);
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> guard(shard.Lock);
    countUse(shard, key);
    auto at = shard.Entries.find(key);
    if (at == shard.Entries.end())
        return {};
    Entry& e = at->second;
    if (e.MtimeNs != mtimeNs(message) || e.Size != message.st_size || e.Kept.Structure->Uid != uid)
        return {};
    promote(shard, e);
    return e.Kept;
}

void KeepSharedMessage(const struct stat& message, const SharedMessage& kept) {
    if (kept.Structure == nullptr)
        return;
    size_t bytes = bytesOf(kept);
    if (bytes > kShardBytes)
        return;
    Key key = keyOf(message);
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> guard(shard.Lock);
    try {
        auto at = shard.Entries.find(key);
        if (at != shard.Entries.end())
            erase(shard, at);
        // Once full, a newcomer gets in only when used more lately than the
        // entry it would push out: a scan over more files than fit, each met
        // once a pass, then keeps the set it has instead of replacing it all.
        if (shard.Bytes + bytes > kShardBytes) {
            auto victim = victimOf(shard);
            if (victim != shard.Entries.end() &&
                countOf(shard, key) <= countOf(shard, victim->first))
                return;
        }
        while (shard.Bytes + bytes > kShardBytes) {
            auto victim = victimOf(shard);
            if (victim == shard.Entries.end())
                break;
            erase(shard, victim);
        }
        shard.Probation.push_front(key);
        try {
            shard.Entries.emplace(key, Entry{mtimeNs(message), message.st_size, bytes, false,
                                             shard.Probation.begin(), kept});
        } catch (...) {
            shard.Probation.pop_front();
            throw;
        }
        shard.Bytes += bytes;
    } catch (const std::bad_alloc&) {
        // A cache that cannot grow keeps what it has.
    }
}

void CheckedFiles::Begin(int dirFd) {
    struct stat directory {};
    timespec now{};
    if (fstat(dirFd, &directory) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) {
        settled_ = false;
        files_.clear();
        return;
    }
    Stamp stamp{directory.st_dev, directory.st_ino,
                static_cast<int64_t>(directory.st_ctim.tv_sec) * 1000000000 +
                    directory.st_ctim.tv_nsec};
    if (!(stamp == stamp_))
        files_.clear();
    stamp_ = stamp;
    int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    settled_ = stamp.ChangeNs < nowNs - kSettledNs;
    if (!settled_)
        files_.clear();
}

bool CheckedFiles::Find(uint32_t uid, struct stat* file) const {
    if (!settled_)
        return false;
    auto at = files_.find(uid);
    if (at == files_.end())
        return false;
    *file = {};
    file->st_dev = at->second.Device;
    file->st_ino = at->second.Inode;
    file->st_size = at->second.Size;
    file->st_mtim = at->second.Modified;
    file->st_mode = S_IFREG;
    return true;
}

void CheckedFiles::Note(uint32_t uid, const struct stat& file) {
    if (!settled_)
        return;
    try {
        if (files_.size() >= kCheckedFilesMax)
            files_.clear();
        files_[uid] = FileKey{file.st_dev, file.st_ino, file.st_size, file.st_mtim};
    } catch (const std::bad_alloc&) {
        files_.clear();
    }
}

void ForgetSharedStructures() {
    for (Shard& shard : g_shards) {
        std::lock_guard<std::mutex> guard(shard.Lock);
        shard.Entries.clear();
        shard.Probation.clear();
        shard.Protected.clear();
        shard.Bytes = 0;
        shard.ProtectedBytes = 0;
    }
}

} // namespace foldergate
