// Unique message ids from the LastMsgId counter, and Message-IDs built from them.
#include "postkit_spool.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "platform/boundary.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/registry_marks.h"
#include "platform/root.h"

namespace {

constexpr const char* kCounterName = "LastMsgId";
constexpr size_t kIdLength = 11; // "B" and ten digits

// The counter's key and the id mutex stay open for the life of the library in
// the process. They belong to one installation root: a process that moves to
// another root (tests do) opens them afresh there.
struct IdState {
    std::mutex lock;
    std::string root;
    HKEY key = nullptr;
    HANDLE mutex = nullptr;

    void close() {
        if (key != nullptr)
            RegCloseKey(key);
        if (mutex != nullptr)
            CloseHandle(mutex);
        key = nullptr;
        mutex = nullptr;
        root.clear();
    }
    ~IdState() { close(); }
};

IdState g_state;

// Loading Postkit sets the process's time locale from the user's settings, for
// the host program's own time formatting; mail dates use fixed English names.
[[maybe_unused]] const bool g_timeLocale = std::setlocale(LC_TIME, "") != nullptr;

// The key and mutex of the current root; false with the last error set.
bool openState(HKEY* key, HANDLE* mutex) {
    std::lock_guard<std::mutex> guard(g_state.lock);
    const char* root = MvGetRoot();
    if (g_state.key != nullptr && g_state.root == root) {
        *key = g_state.key;
        *mutex = g_state.mutex;
        return true;
    }
    g_state.close();
    HANDLE m = CreateMutex(nullptr, FALSE, MESSAGE_ID_MUTEX_NAME);
    if (m == nullptr)
        return false;
    HKEY k = nullptr;
    LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, nullptr,
                             REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) {
        CloseHandle(m);
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    g_state.root = root;
    g_state.key = k;
    g_state.mutex = m;
    *key = k;
    *mutex = m;
    return true;
}

// Names further above the counter than this do not move it: one planted far
// ahead ("B4294967295.MSG") would spend the id space at a stroke. Such a name
// is passed like any taken id once the counter comes near it.
constexpr unsigned long long kTrustedIdSpan = 1000000;

// The ids a counter step works with: step ids taken, or, with taken, the
// counter raised to the largest of them it trusts.
struct CounterStep {
    DWORD count = 1;
    const std::vector<DWORD>* taken = nullptr;
};

// The counter hands out ids from blocks claimed in the hive, which keeps
// the end of every block given out: the counter's file can be lost on its
// own (deleted, emptied, made anew while services run) and a counter made
// anew then starts past every id a counter ever had, never at 0 again. A
// claim writes the hive once per kClaimBlock ids.
constexpr const char* kClaimedMark = "LastMsgIdClaimed"; // the hive's: end of all blocks
constexpr const char* kLimitMark = "LastMsgIdLimit";     // the counter's: end of its block
constexpr uint64_t kClaimBlock = 10000;

// Claims the ids above the hive's mark up to at least want for this counter:
// *floor is where the block starts (what the mark was), *limit its end.
LONG claimBlock(HKEY key, uint64_t want, uint64_t* floor, uint64_t* limit) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ULONGLONG before = 0;
        LONG rc = MvRegRaiseMark(key, kClaimedMark, FALSE, want, &before);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (before < want) {
            *floor = before;
            *limit = want;
            return ERROR_SUCCESS;
        }
        want = before + kClaimBlock; // others' blocks reach past: ours follows
    }
    return ERROR_BUSY;
}

// One step of the counter inside its block, in one transaction of the hive's
// runtime values (never behind a configuration writer). With a claim made
// (limit above 0) the counter first moves up to floor and its block to
// limit. *needed is set, and nothing written, when the step goes past the
// block.
LONG stepInBlock(HKEY key, const CounterStep& step, uint64_t floor, uint64_t limit, DWORD* value,
                 uint64_t* needed) {
    *needed = 0;
    mv::HiveTransaction transaction(key, true);
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD stored = 0;
    DWORD size = sizeof stored;
    rc = RegQueryValueEx(key, kCounterName, nullptr, nullptr, reinterpret_cast<BYTE*>(&stored),
                         &size);
    if (rc == ERROR_FILE_NOT_FOUND) {
        stored = 0;
        rc = ERROR_SUCCESS;
    } else if (rc == ERROR_SUCCESS && size != sizeof stored) {
        rc = ERROR_INVALID_DATA; // not a DWORD: starting afresh could repeat ids
    }
    if (rc != ERROR_SUCCESS)
        return rc;
    DWORD current = stored;
    if (floor > current)
        current = floor > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(floor);
    DWORD next = 0;
    if (step.taken != nullptr) {
        // Trust is measured from the stored counter, as before a claim.
        unsigned long long ceiling = stored + kTrustedIdSpan;
        *value = 0;
        for (DWORD id : *step.taken)
            if (id <= ceiling && id > *value)
                *value = id;
        if (*value <= current && current == stored)
            return ERROR_SUCCESS; // nothing to write; the transaction rolls back
        next = std::max(*value, current);
    } else {
        if (current > 0xFFFFFFFFu - step.count)
            return ERROR_NO_MORE_ITEMS; // a wrap would hand out used ids again
        next = current + step.count;
        *value = next;
    }
    ULONGLONG end = 0;
    rc = limit > 0 ? MvRegRaiseMark(key, kLimitMark, TRUE, limit, &end)
                   : MvRegReadMark(key, kLimitMark, TRUE, &end);
    if (rc != ERROR_SUCCESS)
        return rc;
    end = std::max<ULONGLONG>(end, limit);
    if (next > end) {
        *needed = next;
        return ERROR_SUCCESS; // rolled back: a block is claimed first
    }
    rc = RegSetValueEx(key, kCounterName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&next),
                       sizeof next);
    if (rc != ERROR_SUCCESS)
        return rc;
    return transaction.commit();
}

// Reads, steps and writes back the counter (stepInBlock), claiming a block
// when its own is spent, so the step is whole even for a writer that
// bypasses the mutex, and durable before an id is handed out. *value is the
// last id taken, or with step.taken the largest trusted taken id (0 for
// none; the counter is raised to it when below). The counter never wraps:
// ids running out is ERROR_NO_MORE_ITEMS.
LONG nextCounter(HKEY key, const CounterStep& step, DWORD* value) {
    uint64_t floor = 0, limit = 0;
    for (int round = 0; round < 4; ++round) {
        uint64_t needed = 0;
        LONG rc = stepInBlock(key, step, floor, limit, value, &needed);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (needed == 0)
            // On disk (the claim too) before any id is handed out, also
            // when the caller defers syncs.
            return MvRegSyncNow();
        // Outside the runtime transaction: a hive write never waits inside one.
        rc = claimBlock(key, needed + kClaimBlock, &floor, &limit);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
    return ERROR_BUSY;
}

// The id a file name starts with ("B" and ten digits), 0 when none.
DWORD idOfName(const char* name) {
    if (name[0] != 'B' && name[0] != 'b')
        return 0;
    unsigned long long id = 0;
    for (size_t i = 1; i < kIdLength; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        id = id * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return id > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(id);
}

// The ids that start names in the folder; false with the error.
bool idsIn(int dirFd, std::vector<DWORD>* ids) {
    // A description of its own: the caller's offset is not moved.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(dir))
        if (DWORD id = idOfName(entry->d_name); id != 0)
            ids->push_back(id);
    ::closedir(dir);
    return true;
}

// One durable step of the counter under the id mutex (see nextCounter).
bool stepCounter(const CounterStep& step, DWORD waitMs, DWORD* value) {
    HKEY key = nullptr;
    HANDLE mutex = nullptr;
    if (!openState(&key, &mutex))
        return false;
    DWORD waited = WaitForSingleObject(mutex, waitMs);
    if (waited == WAIT_TIMEOUT) {
        SetLastError(WAIT_TIMEOUT);
        return false;
    }
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
        return false;
    // An abandoned mutex is fine: the store rolled back whatever the dead
    // owner had not committed, and what it committed it may have used.
    LONG rc = nextCounter(key, step, value);
    ReleaseMutex(mutex);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

} // namespace

extern "C" BOOL CreateUniqueMsgId(char* buffer, DWORD size, DWORD waitMs) {
    if (buffer == nullptr || size < UNIQUE_MSG_ID_SIZE) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    try {
        DWORD value = 0;
        bool ok = stepCounter(CounterStep{}, waitMs, &value);
        std::snprintf(buffer, size, "B%10.10u", value);
        return ok ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" BOOL ReserveUniqueMsgIds(DWORD count, DWORD* first, DWORD waitMs) {
    if (first == nullptr || count == 0 || count > 4096) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        DWORD last = 0;
        if (!stepCounter(CounterStep{count, nullptr}, waitMs, &last))
            return FALSE;
        *first = last - (count - 1);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" BOOL SkipTakenMsgIds(int dirFd, DWORD waitMs, DWORD* largest) {
    try {
        if (largest != nullptr)
            *largest = 0;
        // Read outside the id mutex: the counter only rises meanwhile, and
        // the choice among the ids is made under it.
        std::vector<DWORD> taken;
        if (!idsIn(dirFd, &taken))
            return FALSE;
        if (taken.empty())
            return TRUE;
        DWORD trusted = 0;
        if (!stepCounter(CounterStep{0, &taken}, waitMs, &trusted))
            return FALSE;
        if (largest != nullptr)
            *largest = trusted;
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" BOOL ConstructMessageId(const char* id, const char* host, char* buffer, DWORD size) {
    if (buffer == nullptr) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    char hostName[MV_DOMAIN_NAME_SIZE];
    if (host == nullptr) {
        DWORD length = sizeof hostName;
        if (!GetTcpipDomainName(HKEY_LOCAL_MACHINE, hostName, &length))
            return FALSE;
        host = hostName;
    }
    if (*host == '\0' || (id != nullptr && *id == '\0')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Check the fit before a new id is taken, so that no id is spent for nothing.
    size_t idLength = id != nullptr ? std::strlen(id) : kIdLength;
    if (idLength + 1 + std::strlen(host) + 1 > size) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    char newId[UNIQUE_MSG_ID_SIZE];
    if (id == nullptr) {
        if (!CreateUniqueMsgId(newId, sizeof newId, 10000))
            return FALSE;
        id = newId;
    }
    std::snprintf(buffer, size, "%s@%s", id, host);
    return TRUE;
}
