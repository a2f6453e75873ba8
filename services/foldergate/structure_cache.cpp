// The process's shared cache of parsed message structures.
#include "services/foldergate/structure_cache.h"

#include <deque>
#include <time.h>
#include <mutex>
#include <unordered_map>

namespace foldergate {

namespace {

constexpr size_t kShards = 16;
constexpr size_t kShardBytes = kSharedStructureBytes / kShards;
constexpr int64_t kSettledNs = 1000000000; // a directory change time trusted once this old
constexpr size_t kCheckedFilesMax = 65536; // files a session notes per directory
// Once a shard is full, one new entry in this many is let in: a scan larger
// than the cache would otherwise push out every entry before its next use.
constexpr uint64_t kAdmitWhenFull = 8;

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

struct Entry {
    int64_t MtimeNs;
    off_t Size;
    size_t Bytes;
    uint64_t Generation;
    SharedMessage Kept;
};

struct Shard {
    std::mutex Lock;
    std::unordered_map<Key, Entry, KeyHash> Entries;
    std::deque<std::pair<Key, uint64_t>> Order; // oldest first, with the generation kept
    size_t Bytes = 0;
    uint64_t NextGeneration = 1;
    uint64_t Refused = 0; // new entries met while full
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

size_t bytesOf(const SharedMessage& m) {
    const MessageStructure& s = *m.Structure;
    return sizeof(MessageStructure) + s.Records.size() * sizeof(PartRecord) + s.Pool.size() +
           (m.Head != nullptr ? m.Head->size() + 64 : 0) + 64;
}

void erase(Shard& shard, std::unordered_map<Key, Entry, KeyHash>::iterator at) {
    shard.Bytes -= at->second.Bytes;
    shard.Entries.erase(at);
}

} // namespace

SharedMessage FindSharedMessage(const struct stat& message, uint32_t uid) {
    Key key = keyOf(message);
    Shard& shard = shardOf(key);
    std::lock_guard<std::mutex> guard(shard.Lock);
    auto at = shard.Entries.find(key);
    if (at == shard.Entries.end())
        return {};
    const Entry& e = at->second;
    if (e.MtimeNs != mtimeNs(message) || e.Size != message.st_size || e.Kept.Structure->Uid != uid)
        return {};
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
        else if (shard.Bytes + bytes > kShardBytes && shard.Refused++ % kAdmitWhenFull != 0)
            return;
        while (shard.Bytes + bytes > kShardBytes && !shard.Order.empty()) {
            auto [oldKey, generation] = shard.Order.front();
            shard.Order.pop_front();
            auto old = shard.Entries.find(oldKey);
            if (old != shard.Entries.end() && old->second.Generation == generation)
                erase(shard, old);
        }
        uint64_t generation = shard.NextGeneration++;
        shard.Order.emplace_back(key, generation);
        shard.Entries.emplace(key,
                              Entry{mtimeNs(message), message.st_size, bytes, generation, kept});
        shard.Bytes += bytes;
        // Replaced entries leave stale order rows behind: drop them once they outnumber the live.
        if (shard.Order.size() > 2 * shard.Entries.size() + 64) {
            std::deque<std::pair<Key, uint64_t>> live;
            for (const auto& row : shard.Order) {
                auto e = shard.Entries.find(row.first);
                if (e != shard.Entries.end() && e->second.Generation == row.second)
                    live.push_back(row);
            }
            shard.Order.swap(live);
        }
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
        shard.Order.clear();
        shard.Bytes = 0;
    }
}

} // namespace foldergate
