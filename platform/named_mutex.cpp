// Named mutexes: robust, process-shared, recursive pthread mutexes in small files of the run
// folder.
//
// On-disk form: "<run>/mutex-<16 hex digits>[-<probe>]", where the digits are
// a 64-bit FNV-1a hash of the name (names may hold "/" and be 260 characters,
// so they never become file names themselves). The file holds one
// SharedMutex; its full name is kept inside and compared on open, and a
// different name under the same hash moves on to the next probe number.
//
// Lifetime, kept with open-file-description locks on two bytes of the file:
//  - byte 0, the gate: held exclusively while a process opens the object, so
//    initialisation and the presence check below never interleave;
//  - byte 1, presence: every process with the object open holds a shared
//    lock on it. An opener that can take it exclusively knows nobody has the
//    object open and initialises it afresh (a stale file left by dead
//    processes never hands out old state); then it keeps a shared lock too.
// Within a process each object is mapped once (the cache below) so the robust
// list of glibc never sees one mutex at two addresses.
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

#include "platform/root.h"

namespace {

constexpr uint32_t kSharedMagic = 0x4D564D58; // "MVMX"
constexpr uint32_t kSharedVersion = 1;
constexpr int kMaxProbes = 16;

struct SharedMutex {
    uint32_t magic;
    uint32_t version;
    pthread_mutex_t mutex;
    uint32_t nameLength;
    char name[MAX_PATH + 1];
};

struct Mapping {
    std::string path; // empty for an unnamed mutex
    int fd = -1;
    SharedMutex* shared = nullptr;
    unsigned refs = 0;
    // Which thread of this process owns the mutex and how deep; kept only by
    // the owner, read when the last handle closes.
    std::atomic<pid_t> ownerTid{0};
    std::atomic<int> depth{0};
};

std::mutex g_mapLock;
std::map<std::string, Mapping*>* g_mappings; // by file path; never destroyed

std::map<std::string, Mapping*>& mappings() {
    if (g_mappings == nullptr)
        g_mappings = new std::map<std::string, Mapping*>;
    return *g_mappings;
}

uint64_t nameHash(const char* name) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool lockByte(int fd, short type, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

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

enum class Slot { Opened, Created, OtherName, Missing, Failed };

// Opens one probe file of a name. On Opened/Created *out is a new mapping with
// its presence lock held; the last error is set on Failed.
Slot openSlot(const std::string& path, const char* name, bool create, Mapping** out) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == ENOENT && !create)
            return Slot::Missing;
        SetLastErrorFromErrno();
        return Slot::Failed;
    }
    auto fail = [&](DWORD code) {
        SetLastError(code);
        close(fd);
        return Slot::Failed;
    };
    if (!lockByte(fd, F_WRLCK, 0, true))
        return fail(Win32FromErrno(errno));
    // Everything below runs under the gate; closing fd on any way out drops it.
    bool fresh = lockByte(fd, F_WRLCK, 1, false);
    if (!fresh && errno != EAGAIN && errno != EACCES)
        return fail(Win32FromErrno(errno));
    if (fresh && !create) {
        close(fd); // nobody has it open: the object does not exist
        return Slot::Missing;
    }
    if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(SharedMutex)) != 0))
        return fail(Win32FromErrno(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return fail(Win32FromErrno(errno));
    if (static_cast<size_t>(st.st_size) < sizeof(SharedMutex))
        return fail(ERROR_INVALID_DATA);
    void* addr = mmap(nullptr, sizeof(SharedMutex), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED)
        return fail(Win32FromErrno(errno));
    auto* shared = static_cast<SharedMutex*>(addr);
    auto failMapped = [&](DWORD code) {
        munmap(addr, sizeof(SharedMutex));
        return fail(code);
    };
    if (fresh) {
        if (!initShared(shared, name, true))
            return failMapped(ERROR_GEN_FAILURE);
    } else {
        if (shared->magic != kSharedMagic || shared->version != kSharedVersion)
            return failMapped(ERROR_INVALID_DATA);
        size_t length = std::strlen(name);
        if (shared->nameLength != length || std::memcmp(shared->name, name, length) != 0) {
            munmap(addr, sizeof(SharedMutex));
            close(fd);
            return Slot::OtherName;
        }
    }
    if (!lockByte(fd, F_RDLCK, 1, true)) // presence (a conversion when fresh)
        return failMapped(Win32FromErrno(errno));
    struct flock open_gate {};
    open_gate.l_type = F_UNLCK;
    open_gate.l_whence = SEEK_SET;
    open_gate.l_start = 0;
    open_gate.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &open_gate);

    auto* m = new (std::nothrow) Mapping;
    if (m == nullptr)
        return failMapped(ERROR_NOT_ENOUGH_MEMORY);
    m->path = path;
    m->fd = fd;
    m->shared = shared;
    *out = m;
    return fresh ? Slot::Created : Slot::Opened;
}

DWORD waitMutex(void* object, DWORD milliseconds);
BOOL closeMutex(void* object);
const MvHandleOps kMutexOps = {"mutex", waitMutex, closeMutex};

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
        rc = pthread_mutex_clocklock(&m->shared->mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
    case 0:
        if (m->depth.fetch_add(1) == 0)
            m->ownerTid = gettid();
        return WAIT_OBJECT_0;
    case EOWNERDEAD:
        // The owner died holding it: the mutex is ours, with a count of one.
        pthread_mutex_consistent(&m->shared->mutex);
        m->depth = 1;
        m->ownerTid = gettid();
        return WAIT_ABANDONED;
    case EBUSY:
    case ETIMEDOUT:
        return WAIT_TIMEOUT;
    default:
        SetLastError(Win32FromErrno(rc));
        return WAIT_FAILED;
    }
}

BOOL closeMutex(void* object) {
    auto* m = static_cast<Mapping*>(object);
    std::lock_guard<std::mutex> guard(g_mapLock);
    if (--m->refs > 0)
        return TRUE;
    // Unmapping a mutex this process still holds would leave a dangling entry
    // on its owner's robust list; keep it (cached, for a later open) instead.
    if (m->depth > 0)
        return TRUE;
    if (!m->path.empty())
        mappings().erase(m->path);
    unmap(m);
    return TRUE;
}

HANDLE newHandle(Mapping* m) {
    HANDLE handle = MvHandleNew(m, &kMutexOps);
    if (handle == nullptr) {
        --m->refs;
        if (m->refs == 0 && m->depth == 0) {
            if (!m->path.empty())
                mappings().erase(m->path);
            unmap(m);
        }
    }
    return handle;
}

// Finds or makes the object of a name; sets *existed. Caller holds g_mapLock.
Mapping* openNamed(const char* name, bool create, bool* existed) {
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
    char base[64];
    std::snprintf(base, sizeof base, "/mutex-%016llx",
                  static_cast<unsigned long long>(nameHash(name)));
    for (int probe = 0; probe < kMaxProbes; ++probe) {
        std::string path = std::string(runDir) + base;
        if (probe > 0)
            path += "-" + std::to_string(probe);
        if (auto it = mappings().find(path); it != mappings().end()) {
            Mapping* m = it->second;
            if (m->shared->nameLength == length &&
                std::memcmp(m->shared->name, name, length) == 0) {
                ++m->refs;
                *existed = true;
                return m;
            }
            continue;
        }
        Mapping* m = nullptr;
        Slot slot = openSlot(path, name, create, &m);
        if (slot == Slot::OtherName)
            continue;
        if (slot == Slot::Missing) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        if (slot == Slot::Failed)
            return nullptr;
        try {
            mappings().emplace(path, m);
        } catch (const std::bad_alloc&) {
            unmap(m);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        m->refs = 1;
        *existed = slot == Slot::Opened;
        return m;
    }
    SetLastError(ERROR_ALREADY_EXISTS); // every probe holds another name
    return nullptr;
}

} // namespace

extern "C" HANDLE CreateMutex(void* security, BOOL initialOwner, LPCSTR name) {
    Mapping* m = nullptr;
    bool existed = false;
    HANDLE handle = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_mapLock);
        if (name == nullptr) {
            m = new (std::nothrow) Mapping;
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
        } else {
            m = openNamed(name, true, &existed);
            if (m == nullptr)
                return nullptr;
        }
        handle = newHandle(m);
    }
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
    std::lock_guard<std::mutex> guard(g_mapLock);
    bool existed = false;
    Mapping* m = openNamed(name, false, &existed);
    return m == nullptr ? nullptr : newHandle(m);
}

extern "C" BOOL ReleaseMutex(HANDLE mutex) {
    auto* m = static_cast<Mapping*>(MvHandleRef(mutex, &kMutexOps));
    if (m == nullptr)
        return FALSE;
    BOOL ok = FALSE;
    if (m->ownerTid.load() != gettid() || m->depth.load() <= 0) {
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
                m->ownerTid = gettid();
            SetLastError(rc == EPERM ? ERROR_NOT_OWNER : Win32FromErrno(rc));
        }
    }
    MvHandleUnref(mutex);
    return ok;
}
