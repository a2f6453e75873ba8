// The ledger of quota changes in flight: what the counters of a mailbox hold and its folder may
// not show yet, shared by every process of the root.
//
// On-disk form: "<run>/quota-ledger", kSlots entries of 32 bytes mapped shared. An entry is
// held by an open-file-description lock on its byte of the file, taken by the process that
// entered it: a process that dies lets go of its entries with no clean-up, and an entry
// whose byte nobody holds counts for nothing (whatever it still says). Within a process one
// descriptor holds all its entries (locks of one description never conflict with each
// other), so the process keeps its own list of the entries it holds.
//
// Entries are made under the quota mutex, as are the counts from the folder that read them,
// so a count never falls between an entry and the change it announces; an entry is let go
// without the mutex, after its change is in the folder.
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/object_files.h"
#include "platform/root.h"
#include "support/postkit/quota_internal.h"

namespace postkit::quota {
namespace {

constexpr size_t kSlots = 4096;

struct Slot {
    std::atomic<uint64_t> Mailbox; // ledgerKey; 0: free
    std::atomic<int64_t> Kb;
    std::atomic<int64_t> Messages;
    uint64_t Spare;
};
static_assert(sizeof(Slot) == 32);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

struct Ledger {
    int Fd = -1;
    Slot* Slots = nullptr;
    std::mutex Lock;        // Held and Next
    std::vector<bool> Held; // the entries this process holds
    size_t Next = 0;        // where the next search starts
};

// One ledger per run folder, kept for the process's life; null when it cannot be had.
Ledger* ledger() {
    static std::mutex lock;
    static auto* ledgers = new std::map<std::string, Ledger*>;
    const char* run = MvGetRunDir();
    if (run == nullptr)
        return nullptr;
    std::string path = std::string(run) + "/quota-ledger";
    std::lock_guard guard(lock);
    auto found = ledgers->find(path);
    if (found != ledgers->end())
        return found->second;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    const off_t size = static_cast<off_t>(kSlots * sizeof(Slot));
    // Blocks taken before the file is mapped: a full disk is an error here, never a SIGBUS.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_size < size && posix_fallocate(fd, 0, size) != 0)) {
        close(fd);
        return nullptr;
    }
    void* addr =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* made = new Ledger;
    made->Fd = fd;
    made->Slots = static_cast<Slot*>(addr);
    made->Held.assign(kSlots, false);
    ledgers->emplace(path, made);
    return made;
}

// Whether another process holds the entry's byte.
bool heldElsewhere(const Ledger& l, size_t slot) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = static_cast<off_t>(slot);
    query.l_len = 1;
    if (fcntl(l.Fd, F_OFD_GETLK, &query) != 0)
        return true; // cannot tell: counted, the side that refuses no more than it should
    return query.l_type != F_UNLCK;
}

} // namespace

uint64_t ledgerKey(const std::string& inbox) {
    uint64_t key = mvplatform::NameHash(inbox.c_str(), 0x6c62272e07bb0142ull);
    return key != 0 ? key : 1;
}

int holdInFlight(uint64_t key, int64_t kb, int64_t messages) {
    Ledger* l = ledger();
    if (l == nullptr)
        return -1;
    std::lock_guard guard(l->Lock);
    for (size_t n = 0; n < kSlots; ++n) {
        size_t slot = (l->Next + n) % kSlots;
        if (l->Held[slot] || !mvplatform::LockByte(l->Fd, F_WRLCK, static_cast<off_t>(slot), false))
            continue;
        l->Held[slot] = true;
        l->Next = slot + 1;
        Slot& s = l->Slots[slot];
        s.Kb.store(kb, std::memory_order_relaxed);
        s.Messages.store(messages, std::memory_order_relaxed);
        s.Mailbox.store(key, std::memory_order_release);
        return static_cast<int>(slot);
    }
    return -1;
}

void releaseInFlight(int slot) {
    Ledger* l = ledger();
    if (l == nullptr || slot < 0 || static_cast<size_t>(slot) >= kSlots)
        return;
    std::lock_guard guard(l->Lock);
    if (!l->Held[slot])
        return;
    l->Slots[slot].Mailbox.store(0, std::memory_order_release);
    mvplatform::LockByte(l->Fd, F_UNLCK, slot, false);
    l->Held[slot] = false;
}

InFlight inFlightOf(uint64_t key) {
    InFlight sum;
    Ledger* l = ledger();
    if (l == nullptr)
        return sum;
    for (size_t slot = 0; slot < kSlots; ++slot) {
        Slot& s = l->Slots[slot];
        if (s.Mailbox.load(std::memory_order_acquire) != key)
            continue;
        bool own = false;
        {
            std::lock_guard guard(l->Lock);
            own = l->Held[slot];
        }
        if (!own && !heldElsewhere(*l, slot))
            continue; // left by a process that ended, or let go just now (its change is made)
        sum.Kb += s.Kb.load(std::memory_order_relaxed);
        sum.Messages += s.Messages.load(std::memory_order_relaxed);
    }
    return sum;
}

} // namespace postkit::quota
