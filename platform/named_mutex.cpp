// Named mutexes: robust, process-shared, recursive pthread mutexes in small files of the run
// folder.
//
// On-disk form: "<run>/mutex-<16 hex digits>[-<probe>]", where the digits are
// a 64-bit FNV-1a hash of the name (names may hold "/" and be 260 characters,
// so they never become file names themselves). The file holds one
// SharedMutex; its full name is kept inside and compared on open, so names
// that share a hash live in probe files -1, -2, ... of the same group.
//
// Lifetime, kept with open-file-description locks on two bytes of the files:
//  - byte 0 of the group's first file, the gate: held exclusively while a
//    process looks for or sets up an object of the group, so the presence
//    checks and initialisation below never interleave;
//  - byte 1 of each file, presence: every process with the object open holds
//    a shared lock on it. A file whose presence byte can be locked
//    exclusively is stale (nobody has its object open): it is not found by
//    an open, and a create initialises it afresh, so old state left by dead
//    processes is never handed out.
// Files are never removed, so a group's probe files have no gaps.
// Within a process each object is mapped once (the cache below) so the robust
// list of glibc never sees one mutex at two addresses. The cache comes in
// stripes by the name's hash: a group's files all lie in one stripe, so the
// file work of opening and closing one name (a folder's lock, say) does not
// hold up every other name's.
#include "platform/named_mutex.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/object_files.h"
#include "platform/root.h"

namespace {

constexpr uint32_t kSharedMagic = 0x4D564D58; // "MVMX"
constexpr uint32_t kSharedVersion = 1;
constexpr int kMaxProbes = 16;

// The calling thread's id, asked of the kernel once per thread: lock and
// release compare it on every call. A forked child's one thread asks again.
thread_local pid_t t_tid = 0;

pid_t currentTid() {
    static const bool forkReset = [] {
        pthread_atfork(nullptr, nullptr, [] { t_tid = 0; });
        return true;
    }();
    (void)forkReset;
    if (t_tid == 0)
        t_tid = gettid();
    return t_tid;
}

struct SharedMutex {
    uint32_t magic;
    uint32_t version;
    pthread_mutex_t mutex;
    uint32_t nameLength;
    char name[MAX_PATH + 1];
};

struct Stripe;

struct Mapping {
    std::string path;         // empty for an unnamed mutex
    Stripe* stripe = nullptr; // the cache's stripe; null for an unnamed mutex
    int fd = -1;
    SharedMutex* shared = nullptr;
    unsigned refs = 0;
    // Which thread of this process owns the mutex and how deep; kept only by
    // the owner, read when the last handle closes.
    std::atomic<pid_t> ownerTid{0};
    std::atomic<int> depth{0};
};

uint64_t defaultNameHash(const char* name) {
    return mvplatform::NameHash(name);
}
std::atomic<uint64_t (*)(const char*)> g_nameHash{defaultNameHash}; // tests make names collide

// Named objects open in this process, by file path, under their stripe's lock.
struct Stripe {
    std::mutex lock;
    std::map<std::string, Mapping*> mappings;
};
constexpr size_t kStripes = 64;

Stripe* stripes() {
    static Stripe* all = new Stripe[kStripes]; // never destroyed
    return all;
}

Stripe& stripeOf(uint64_t hash) {
    return stripes()[hash % kStripes];
}

// Unnamed mutexes are in no stripe; this guards their references.
std::mutex g_unnamedLock;

bool initShared(SharedMutex* shared, const char* name, bool processShared) {
    std::memset(shared, 0, sizeof *shared);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_setpshared(&attr, processShared ? PTHREAD_PROCESS_SHARED
                                                                : PTHREAD_PROCESS_PRIVATE) == 0 &&
              pthread_mutex_init(&shared->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok)
        return false;
    if (name != nullptr) {
        shared->nameLength = static_cast<uint32_t>(std::strlen(name));
        std::memcpy(shared->name, name, shared->nameLength);
    }
    shared->version = kSharedVersion;
    shared->magic = kSharedMagic;
    return true;
}

void unmap(Mapping* m) {
    if (m->shared != nullptr)
        munmap(m->shared, sizeof(SharedMutex));
    if (m->fd >= 0)
        close(m->fd); // drops the presence lock
    delete m;
}

int openFile(const std::string& path, bool create) {
    return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
}

SharedMutex* mapFile(int fd) {
    void* addr = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return addr == MAP_FAILED ? nullptr : static_cast<SharedMutex*>(addr);
}

bool holdsName(const SharedMutex* shared, const char* name) {
    size_t length = std::strlen(name);
    return shared->magic == kSharedMagic && shared->version == kSharedVersion &&
           shared->nameLength == length && std::memcmp(shared->name, name, length) == 0;
}

// The file of a group's probe: the group's first file, or it with "-<probe>".
std::string probePath(const std::string& base, int probe) {
    return probe == 0 ? base : base + "-" + std::to_string(probe);
}

Mapping* newMapping(Stripe& stripe, const std::string& path, int fd, SharedMutex* shared) {
    auto* m = new (std::nothrow) Mapping;
    if (m == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->path = path;
    m->stripe = &stripe;
    m->fd = fd;
    m->shared = shared;
    return m;
}

// Looks through a group's files under its gate: answers a live file of the
// name (presence taken, *existed set) or, when creating, a fresh object in the
// first stale or missing file. Sets the last error and answers NULL otherwise.
Mapping* scanGroup(Stripe& stripe, const std::string& base, const char* name, bool create,
                   bool* existed) {
    std::string freePath; // first stale or missing probe file
    int freeFd = -1;      // open on it when stale, its presence locked exclusively
    auto dropFree = [&] {
        if (freeFd >= 0)
            close(freeFd);
        freeFd = -1;
    };
    for (int probe = 0; probe < kMaxProbes; ++probe) {
        std::string path = probePath(base, probe);
        if (stripe.mappings.count(path) != 0)
            continue; // another name's live object, open in this process
        int fd = openFile(path, false);
        if (fd < 0) {
            if (errno != ENOENT) {
                SetLastErrorFromErrno();
                dropFree();
                return nullptr;
            }
            if (freePath.empty())
                freePath = path;
            break; // no gaps: nothing lies beyond
        }
        if (mvplatform::LockByte(fd, F_WRLCK, 1, false)) { // stale
            if (freePath.empty()) {
                freePath = path;
                freeFd = fd;
            } else {
                close(fd);
            }
            continue;
        }
        struct stat st {};
        SharedMutex* shared = nullptr;
        if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(SharedMutex))
            shared = mapFile(fd);
        if (shared != nullptr && holdsName(shared, name)) {
            if (!mvplatform::LockByte(fd, F_RDLCK, 1, true)) {
                SetLastErrorFromErrno();
                munmap(shared, sizeof(SharedMutex));
                close(fd);
                dropFree();
                return nullptr;
            }
            dropFree();
            Mapping* m = newMapping(stripe, path, fd, shared);
            if (m == nullptr) {
                munmap(shared, sizeof(SharedMutex));
                close(fd);
                return nullptr;
            }
            *existed = true;
            return m;
        }
        if (shared != nullptr)
            munmap(shared, sizeof(SharedMutex));
        close(fd);
    }
    if (!create || freePath.empty()) {
        dropFree();
        SetLastError(!create ? ERROR_FILE_NOT_FOUND : ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    int fd = freeFd >= 0 ? freeFd : openFile(freePath, true);
    auto fail = [&](DWORD code) {
        if (fd >= 0)
            close(fd);
        SetLastError(code);
        return static_cast<Mapping*>(nullptr);
    };
    if (fd < 0)
        return fail(Win32FromErrno(errno));
    if (freeFd < 0 && !mvplatform::LockByte(fd, F_WRLCK, 1, false))
        return fail(Win32FromErrno(errno));
    // initShared rewrites every byte, so a stale file of the right size is
    // reused as it is: truncating it first would free its block and wait for
    // the disk, under the process's lock of every named mutex. Its block is
    // taken before it is mapped: a full disk fails the create, not the
    // process.
    struct stat st {};
    if (fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) > sizeof(SharedMutex) &&
                                ftruncate(fd, sizeof(SharedMutex)) != 0))
        return fail(Win32FromErrno(errno));
    if (!MvAllocateFile(fd, sizeof(SharedMutex)))
        return fail(GetLastError());
    SharedMutex* shared = mapFile(fd);
    if (shared == nullptr)
        return fail(Win32FromErrno(errno));
    // Presence becomes shared (converted in place: the lock never lapses).
    if (!initShared(shared, name, true) || !mvplatform::LockByte(fd, F_RDLCK, 1, true)) {
        munmap(shared, sizeof(SharedMutex));
        return fail(ERROR_GEN_FAILURE);
    }
    Mapping* m = newMapping(stripe, freePath, fd, shared);
    if (m == nullptr) {
        munmap(shared, sizeof(SharedMutex));
        close(fd);
        return nullptr;
    }
    *existed = false;
    return m;
}

DWORD waitMutex(void* object, DWORD milliseconds);
BOOL closeMutex(void* object);
const MvHandleOps kMutexOps = {"mutex", waitMutex, closeMutex};

// pthread_mutex_clocklock until the monotonic deadline. ThreadSanitizer (GCC
// 12) does not see that call, and its timedlock misses abandoned owners, so a
// TSan build polls with pthread_mutex_trylock, which it sees whole.
int clockLock(pthread_mutex_t* mutex, const timespec* deadline) {
#ifdef __SANITIZE_THREAD__
    for (;;) {
        int rc = pthread_mutex_trylock(mutex);
        if (rc != EBUSY)
            return rc;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline->tv_sec ||
            (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec))
            return ETIMEDOUT;
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#endif
}

DWORD waitMutex(void* object, DWORD milliseconds) {
    auto* m = static_cast<Mapping*>(object);
    int rc;
    if (milliseconds == INFINITE) {
        rc = pthread_mutex_lock(&m->shared->mutex);
    } else if (milliseconds == 0) {
        rc = pthread_mutex_trylock(&m->shared->mutex);
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        rc = clockLock(&m->shared->mutex, &deadline);
    }
    switch (rc) {
    case 0:
        if (m->depth.fetch_add(1) == 0)
            m->ownerTid = currentTid();
        return WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The owner died holding it: the mutex is ours, with a count of one.
        pthread_mutex_consistent(&m->shared->mutex);
        m->depth = 1;
        m->ownerTid = currentTid();
        return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
        return WAIT_TIMEOUT;
    default:
        SetLastError(Win32FromErrno(rc));
        return WAIT_FAILED;
    }
}

// Gives back one reference to a mapping; the last one unmaps it (its stripe's
// lock held, or g_unnamedLock for an unnamed one).
void dropRef(Mapping* m) {
    if (--m->refs > 0)
        return;
    // Unmapping a mutex this process still holds would leave a dangling entry
    // on its owner's robust list; keep it (cached, for a later open) instead.
    if (m->depth > 0)
        return;
    if (m->stripe != nullptr)
        m->stripe->mappings.erase(m->path);
    unmap(m);
}

BOOL closeMutex(void* object) {
    auto* m = static_cast<Mapping*>(object);
    std::lock_guard<std::mutex> guard(m->stripe != nullptr ? m->stripe->lock : g_unnamedLock);
    dropRef(m);
    return TRUE;
}

HANDLE newHandle(Mapping* m) {
    HANDLE handle = MvHandleNew(m, &kMutexOps);
    if (handle == nullptr)
        dropRef(m);
    return handle;
}

// Finds or makes the object of a name in its stripe (lock held); sets *existed.
Mapping* findOrMake(Stripe& stripe, const std::string& base, const char* name, bool create,
                    bool* existed) {
    // Open in this process already: one mapping serves every handle.
    for (int probe = 0; probe < kMaxProbes; ++probe) {
        auto it = stripe.mappings.find(probePath(base, probe));
        if (it != stripe.mappings.end() && holdsName(it->second->shared, name)) {
            ++it->second->refs;
            *existed = true;
            return it->second;
        }
    }
    int gate = openFile(base, create);
    if (gate < 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
        return nullptr;
    }
    if (!mvplatform::LockByte(gate, F_WRLCK, 0, true)) {
        SetLastErrorFromErrno();
        close(gate);
        return nullptr;
    }
    Mapping* m = scanGroup(stripe, base, name, create, existed);
    close(gate); // lifts the gate; presence locks are on their own descriptors
    if (m == nullptr)
        return nullptr;
    try {
        stripe.mappings.emplace(m->path, m);
    } catch (const std::bad_alloc&) {
        unmap(m);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->refs = 1;
    return m;
}

// Finds or makes the object of a name and a handle to it (*handle, null on
// failure); sets *existed. Takes the lock of the name's stripe.
Mapping* openNamed(const char* name, bool create, bool* existed, HANDLE* handle) {
    *handle = nullptr;
    size_t length = std::strlen(name);
    if (length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (length > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return nullptr;
    }
    const char* runDir = MvGetRunDir();
    if (runDir == nullptr)
        return nullptr;
    uint64_t hash = g_nameHash.load()(name);
    char file[64];
    std::snprintf(file, sizeof file, "/mutex-%016llx", static_cast<unsigned long long>(hash));
    const std::string base = std::string(runDir) + file;
    Stripe& stripe = stripeOf(hash);
    std::lock_guard<std::mutex> guard(stripe.lock);
    Mapping* m = findOrMake(stripe, base, name, create, existed);
    if (m != nullptr)
        *handle = newHandle(m);
    return m;
}

// A process-private mutex and a handle to it (*handle, null on failure).
Mapping* newUnnamed(HANDLE* handle) {
    *handle = nullptr;
    auto* m = new (std::nothrow) Mapping;
    void* addr = m ? mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : MAP_FAILED;
    if (addr == MAP_FAILED) {
        delete m;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->shared = static_cast<SharedMutex*>(addr);
    if (!initShared(m->shared, nullptr, false)) {
        unmap(m);
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
    m->refs = 1;
    std::lock_guard<std::mutex> guard(g_unnamedLock);
    *handle = newHandle(m);
    return m;
}

} // namespace

extern "C" HANDLE CreateMutex(void* security, BOOL initialOwner, LPCSTR name) {
    bool existed = false;
    HANDLE handle = nullptr;
    Mapping* m = name == nullptr ? newUnnamed(&handle) : openNamed(name, true, &existed, &handle);
    if (handle == nullptr)
        return nullptr;
    if (initialOwner && !existed) {
        DWORD result = waitMutex(m, INFINITE);
        if (result == WAIT_FAILED) {
            DWORD code = GetLastError();
            CloseHandle(handle);
            SetLastError(code);
            return nullptr;
        }
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" HANDLE OpenMutex(DWORD access, BOOL inherit, LPCSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool existed = false;
    HANDLE handle = nullptr;
    openNamed(name, false, &existed, &handle);
    return handle;
}

extern "C" BOOL ReleaseMutex(HANDLE mutex) {
    auto* m = static_cast<Mapping*>(MvHandleRef(mutex, &kMutexOps));
    if (m == nullptr)
        return FALSE;
    BOOL ok = FALSE;
    if (m->ownerTid.load() != currentTid() || m->depth.load() <= 0) {
        SetLastError(ERROR_NOT_OWNER);
    } else {
        // Book-keeping first: once unlocked another thread may take it over.
        int depth = m->depth.fetch_sub(1) - 1;
        if (depth == 0)
            m->ownerTid = 0;
        int rc = pthread_mutex_unlock(&m->shared->mutex);
        if (rc == 0) {
            ok = TRUE;
        } else {
            m->depth.fetch_add(1);
            if (depth == 0)
                m->ownerTid = currentTid();
            SetLastError(rc == EPERM ? ERROR_NOT_OWNER : Win32FromErrno(rc));
        }
    }
    MvHandleUnref(mutex);
    return ok;
}

extern "C" void MvSetMutexNameHashForTests(uint64_t (*hash)(const char* name)) {
    g_nameHash = hash != nullptr ? hash : defaultNameHash;
}

extern "C" void MvForgetMutexMappingsForTests(void) {
    // Left mapped and open: a forked child acts as a stranger.
    for (size_t i = 0; i < kStripes; ++i) {
        std::lock_guard<std::mutex> guard(stripes()[i].lock);
        stripes()[i].mappings.clear();
    }
}
