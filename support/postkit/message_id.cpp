// Unique message ids from the LastMsgId counter, and Message-IDs built from them.
#include "postkit_spool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "postkit_log.h"
#include "support/postkit/messages.h"
#include "support/postkit/quota_internal.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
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
    // The end of the newest block this process knows was claimed (see
    // kClaimedMark), and when the marks were last read. Only ever raised.
    std::atomic<uint64_t> newest{0};
    std::atomic<ULONGLONG> readAt{0};
    // The highest id known used: handed out here, or named by a used mark
    // (kUsedMarks) when last read. A counter below it was put back.
    std::atomic<uint64_t> used{0};
    // What this process handed out, and what of it the used marks hold.
    std::atomic<uint64_t> handed{0};
    std::atomic<uint64_t> marked{0};
    std::atomic<ULONGLONG> markedAt{0};

    void raiseNewest(uint64_t value) {
        uint64_t was = newest.load();
        while (was < value && !newest.compare_exchange_weak(was, value)) {
        }
    }

    static void raise(std::atomic<uint64_t>& mark, uint64_t value) {
        uint64_t was = mark.load();
        while (was < value && !mark.compare_exchange_weak(was, value)) {
        }
    }

    void close() {
        flushUsed();
        if (key != nullptr)
            RegCloseKey(key);
        if (mutex != nullptr)
            CloseHandle(mutex);
        key = nullptr;
        mutex = nullptr;
        root.clear();
        newest = 0;
        readAt = 0;
        used = 0;
        handed = 0;
        marked = 0;
        markedAt = 0;
    }
    void flushUsed();
    ~IdState() { close(); }
};

IdState g_state;

// Loading Postkit sets the process's time locale from the user's settings, for
// the host program's own time formatting; mail dates use fixed English names.
[[maybe_unused]] const bool g_timeLocale = std::setlocale(LC_TIME, "") != nullptr;

// What the registry mends on its own (a damaged runtime file set aside)
// goes to the error log of whichever program loaded Postkit.
void tellOperator(const char* text) {
    XLogReportEvent("Postkit", postkit::kMsgMended, 1, &text);
}
[[maybe_unused]] const bool g_noticeSink = (MvRegSetNoticeSink(tellOperator), true);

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
constexpr uint64_t kIdMask = 0xFFFFFFFFull; // an id's bits of a place among the marks

// The ids a counter step works with: step ids taken, or, with taken, the
// counter raised to the largest of them it trusts.
struct CounterStep {
    DWORD count = 1;
    const std::vector<DWORD>* taken = nullptr;
};

// The counter hands out ids from blocks claimed in the hive, which keeps
// the end of every block given out, and in a mark file beside the spool,
// which a restore of the registry folder leaves alone. The counter steps
// inside its block only while that block is the newest claimed: a counter
// file put back from an older copy, or made anew, claims a block past the
// highest mark instead of handing out its old ids again. A claim writes the
// hive and the mark file once per kClaimBlock ids.
//
// Marks of the ids used, beside the spool and beside the mailboxes, catch
// a copy put back from inside the block in use (and registry/ put back
// with SPOOL/): a counter below the highest id known used claims a block
// past it. They are raised lazily, at most once per kUsedMarkMs, unsynced
// (the counter itself is synced before an id is handed out), and once more
// when the process ends; a block past them leaves kClaimBlock ids of room
// for what was handed out after their last write.
constexpr const char* kClaimedMark = "LastMsgIdClaimed"; // the hive's: end of all blocks
constexpr const char* kLimitMark = "LastMsgIdLimit";     // the counter's: end of its block
constexpr const char* kMarkFile = "/SPOOL/.LastMsgIdMark";
constexpr const char* kUsedMarks[] = {"/SPOOL/.LastMsgIdUsed", "/MAILBOXES/.LastMsgIdUsed"};
constexpr uint64_t kClaimBlock = 10000;
// The marks are read again this often: another process's claim, or a file
// put back under a running process, is seen within it.
constexpr ULONGLONG kMarkReadMs = 1000;
constexpr ULONGLONG kUsedMarkMs = 1000;

// A mark file's number from an open descriptor: 0 when unreadable (one
// mark of several: the others still hold).
uint64_t readMarkFd(int fd) {
    char text[32];
    ssize_t got = ::pread(fd, text, sizeof text, 0);
    if (got < 2 || got >= static_cast<ssize_t>(sizeof text) || text[got - 1] != '\n')
        return 0;
    // Block ends pass 2^32 by a block at most: anything past 2^40 is garbage.
    uint64_t value = 0;
    for (ssize_t i = 0; i + 1 < got; ++i) {
        if (text[i] < '0' || text[i] > '9' || value > (1ull << 40))
            return 0;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value > (1ull << 40) ? 0 : value;
}

// Opens a mark file, never waiting on it: whatever was put in its place (a
// FIFO, a device, a directory, a link) answers at once. -1 with errno set;
// EINVAL for anything that is not a regular file.
int openMarkFile(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// A mark file's number: 0 when missing, unreadable or no regular file.
uint64_t readMarkFile(const std::string& path) {
    int fd = openMarkFile(path, O_RDONLY);
    if (fd < 0)
        return 0;
    uint64_t value = readMarkFd(fd);
    ::close(fd);
    return value;
}

// Whether an open of a mark file failed on what stands there (not a
// regular file, or one that cannot be opened), not on the disk.
bool notAMarkFile(int err) {
    return err == EINVAL || err == ELOOP || err == EISDIR || err == EACCES || err == EPERM ||
           err == ENXIO || err == EAGAIN || err == ETXTBSY || err == ENODEV || err == EOPNOTSUPP;
}

// Moves what stands at a mark's place and is no mark file out of the way
// (kept beside it for the operator, and named in the error log), so a mark
// file is made there: a mark that cannot be written says nothing, and must
// never stop the counter. False when it stays.
bool setMarkAside(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    static std::atomic<unsigned> serial{0};
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm utc {};
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string aside = path + ".set-aside-" + stamp + "-" + std::to_string(getpid()) + "-" +
                        std::to_string(serial.fetch_add(1));
    std::string what = MvFileKindText(st, "a file that cannot be opened");
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        std::string text = "The message-id mark " + path + " is " + what +
                           " and cannot be set aside: " + std::strerror(errno);
        tellOperator(text.c_str());
        return false;
    }
    struct stat moved {};
    if (::lstat(aside.c_str(), &moved) == 0 &&
        (moved.st_dev != st.st_dev || moved.st_ino != st.st_ino)) {
        // Another process made the mark file meanwhile, and this moved it:
        // it goes back unless a newer one stands there already.
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
            ::unlink(aside.c_str());
        return true;
    }
    std::string text = "The message-id mark " + path + " was " + what + ": set aside as " + aside +
                       " and written anew";
    tellOperator(text.c_str());
    return true;
}

// Whether a mark lies so far beyond value that it cannot be one of its
// blocks (an operator's or a broken copy's number): such a mark moves
// nothing, and is written over.
bool farBeyond(uint64_t mark, uint64_t value) {
    return value > 0 && mark > value + kTrustedIdSpan + kClaimBlock;
}

// Raises a mark file to at least value; with sync durably, before a block
// up to it is used. A mark far beyond value is written over. ERROR_SUCCESS
// or the error.
LONG raiseMarkFile(const std::string& path, uint64_t value, bool sync) {
    std::string dir = path.substr(0, path.rfind('/'));
    if (sync && !MvMakeDirs(dir.c_str(), 0700))
        return static_cast<LONG>(GetLastError());
    struct stat st {};
    bool existed = ::lstat(path.c_str(), &st) == 0;
    int fd = openMarkFile(path, O_RDWR | O_CREAT);
    if (fd < 0 && notAMarkFile(errno) && setMarkAside(path)) {
        existed = false;
        fd = openMarkFile(path, O_RDWR | O_CREAT);
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return static_cast<LONG>(GetLastError());
    }
    // Writers that bypass the id mutex still never lower it.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    LONG rc = ERROR_SUCCESS;
    uint64_t was = readMarkFd(fd);
    if (was < value || farBeyond(was, value)) {
        char text[32];
        int length =
            std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(value));
        if (::pwrite(fd, text, static_cast<size_t>(length), 0) != length ||
            ::ftruncate(fd, length) != 0 || (sync && ::fdatasync(fd) != 0)) {
            SetLastErrorFromErrno();
            rc = static_cast<LONG>(GetLastError());
        }
    }
    ::close(fd);
    if (sync && rc == ERROR_SUCCESS && !existed) {
        int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return rc;
}

// Writes what this process handed out into the used marks (beside the
// mailboxes only where their folder is).
void writeUsedMarks(const std::string& root, uint64_t value) {
    for (const char* name : kUsedMarks) {
        std::string path = root + name;
        struct stat st {};
        if (::stat(path.substr(0, path.rfind('/')).c_str(), &st) == 0)
            raiseMarkFile(path, value, false);
    }
}

void IdState::flushUsed() {
    uint64_t value = handed.load();
    if (!root.empty() && value > marked.load()) {
        writeUsedMarks(root, value);
        marked = value;
    }
}

// Notes ids handed out; the used marks follow at most once per kUsedMarkMs.
void noteHanded(uint64_t value) {
    IdState::raise(g_state.handed, value);
    IdState::raise(g_state.used, value);
    ULONGLONG tick = GetTickCount64();
    ULONGLONG at = g_state.markedAt.load();
    if (at != 0 && tick - at < kUsedMarkMs)
        return;
    if (!g_state.markedAt.compare_exchange_strong(at, tick))
        return; // another thread writes them
    uint64_t handed = g_state.handed.load();
    if (handed > g_state.marked.load()) {
        writeUsedMarks(MvGetRoot(), handed);
        IdState::raise(g_state.marked, handed);
    }
}

// The marks read from their places, each trusted only when it is not far
// beyond every other one known (a mark alone counts).
struct Marks {
    uint64_t claimed = 0;
    uint64_t used = 0;
};
Marks trustedMarks(ULONGLONG hive) {
    std::string root = MvGetRoot();
    uint64_t values[] = {hive,
                         readMarkFile(root + kMarkFile),
                         readMarkFile(root + kUsedMarks[0]),
                         readMarkFile(root + kUsedMarks[1]),
                         g_state.newest.load(),
                         g_state.handed.load()};
    constexpr size_t kCount = sizeof values / sizeof values[0];
    Marks marks;
    for (size_t i = 0; i < 4; ++i) {
        uint64_t others = 0;
        for (size_t j = 0; j < kCount; ++j)
            if (j != i)
                others = std::max(others, values[j]);
        if (farBeyond(values[i], others))
            continue;
        if (i < 2)
            marks.claimed = std::max(marks.claimed, values[i]);
        else
            marks.used = std::max(marks.used, values[i]);
    }
    return marks;
}

// Reads the marks into g_state (whose values only rise) when they are due.
void readMarks(HKEY key, bool now) {
    ULONGLONG tick = GetTickCount64();
    ULONGLONG readAt = g_state.readAt.load();
    if (!now && readAt != 0 && tick - readAt < kMarkReadMs)
        return;
    ULONGLONG claimed = 0;
    if (MvRegReadMark(key, kClaimedMark, FALSE, &claimed) != ERROR_SUCCESS)
        claimed = 0; // the others still hold; read again next time
    else
        g_state.readAt = tick;
    Marks marks = trustedMarks(claimed);
    g_state.raiseNewest(marks.claimed);
    IdState::raise(g_state.used, marks.used);
}

// Claims the ids above every mark up to at least want for this counter:
// *floor is where the block starts (at least least), *limit its end.
LONG claimBlock(HKEY key, uint64_t want, uint64_t least, uint64_t* floor, uint64_t* limit) {
    readMarks(key, true);
    want = std::max<uint64_t>(want, g_state.newest.load() + kClaimBlock);
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Beside the spool first: a claim whose hive write fails then
        // spends nothing, and no block is used before both know it.
        LONG rc = raiseMarkFile(std::string(MvGetRoot()) + kMarkFile, want, true);
        if (rc != ERROR_SUCCESS)
            return rc;
        ULONGLONG before = 0;
        rc = MvRegRaiseMark(key, kClaimedMark, FALSE, want, &before);
        if (rc != ERROR_SUCCESS)
            return rc;
        // A hive mark far beyond every other (it only rises) moves nothing.
        if (before < want || farBeyond(before, want)) {
            *floor = std::max<uint64_t>(
                {farBeyond(before, want) ? 0 : before, g_state.newest.load(), least});
            *limit = want;
            g_state.raiseNewest(want);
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
// block, the block is older than the newest claimed (newest) or the counter
// lies below an id known used (used); the new block starts at *least.
LONG stepInBlock(HKEY key, const CounterStep& step, uint64_t floor, uint64_t limit, uint64_t newest,
                 uint64_t used, DWORD* value, uint64_t* needed, uint64_t* least,
                 uint64_t* position) {
    *needed = 0;
    *least = 0;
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
    ULONGLONG end = 0;
    rc = MvRegReadMark(key, kLimitMark, TRUE, &end);
    if (rc != ERROR_SUCCESS)
        return rc;
    // The marks count on past the top of the id space, where the counter
    // wraps: its place is the one below its block's end with its low bits.
    uint64_t at = (end & ~kIdMask) | stored;
    if (at > end && at > kIdMask)
        at -= kIdMask + 1;
    {
        // What others used is looked at every step (two small reads, no
        // write): a copy put back within the second is caught too.
        std::string root = MvGetRoot();
        for (const char* name : kUsedMarks)
            if (uint64_t mark = readMarkFile(root + name); !farBeyond(mark, newest))
                used = std::max(used, mark);
    }
    uint64_t current = std::max(at, floor);
    uint64_t next = 0;
    if (step.taken != nullptr) {
        // Trust is measured from the stored counter, as before a claim.
        uint64_t ceiling = at + kTrustedIdSpan;
        uint64_t largest = 0;
        for (DWORD id : *step.taken) {
            uint64_t place = (at & ~kIdMask) | id;
            if (place > ceiling && place > kIdMask)
                place -= kIdMask + 1; // before the last wrap
            if (place <= ceiling && place > largest)
                largest = place;
        }
        *value = static_cast<DWORD>(largest & kIdMask);
        if (largest <= current && current == at)
            return ERROR_SUCCESS; // nothing to write; the transaction rolls back
        next = std::max(largest, current);
    } else {
        // At the top the counter wraps; id 0 (no id to callers) is passed,
        // and so is a reserved run that would not stay in one round.
        if ((current >> 32) != ((current + step.count) >> 32))
            current = (current + step.count) & ~kIdMask;
        next = current + step.count;
        *value = static_cast<DWORD>(next & kIdMask);
    }
    *position = next;
    if (limit > 0) {
        rc = MvRegRaiseMark(key, kLimitMark, TRUE, limit, &end);
        if (rc != ERROR_SUCCESS)
            return rc;
        end = std::max<ULONGLONG>(end, limit);
    }
    if (current < used) {
        // A copy put back (from inside the block in use, too): ids past it
        // were handed out, some perhaps after the used marks were written.
        *least = used + kClaimBlock;
        *needed = std::max<uint64_t>(next, *least + 1);
        return ERROR_SUCCESS;
    }
    if (end < newest) {
        // An older block (a counter file put back, or made anew): its ids
        // may have been handed out since. A new block follows the newest.
        *needed = std::max<uint64_t>(next, newest + 1);
        return ERROR_SUCCESS;
    }
    if (next > end) {
        *needed = next;
        return ERROR_SUCCESS; // rolled back: a block is claimed first
    }
    DWORD low = static_cast<DWORD>(next & kIdMask);
    rc = RegSetValueEx(key, kCounterName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&low),
                       sizeof low);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = transaction.commit();
    if (rc == ERROR_SUCCESS)
        g_state.raiseNewest(end); // a block claimed, in use
    return rc;
}

// Reads, steps and writes back the counter (stepInBlock), claiming a block
// when its own is spent or stale, so the step is whole even for a writer
// that bypasses the mutex, and durable before an id is handed out. *value
// is the last id taken, or with step.taken the largest trusted taken id (0
// for none; the counter is raised to it when below); *position where it
// stands among the marks. *copy is set when the runtime file was found put
// back from a copy (its counter behind the ids used).
LONG nextCounter(HKEY key, const CounterStep& step, DWORD* value, uint64_t* position, bool* copy) {
    uint64_t floor = 0, limit = 0;
    readMarks(key, false);
    for (int round = 0; round < 4; ++round) {
        uint64_t needed = 0, least = 0;
        LONG rc = stepInBlock(key, step, floor, limit, g_state.newest.load(), g_state.used.load(),
                              value, &needed, &least, position);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (least != 0)
            *copy = true;
        if (needed == 0)
            // On disk (the claim too) before any id is handed out, also
            // when the caller defers syncs.
            return MvRegSyncNow();
        // Outside the runtime transaction: a hive write never waits inside one.
        rc = claimBlock(key, needed + kClaimBlock, least, &floor, &limit);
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
    uint64_t position = 0;
    bool copy = false;
    LONG rc = nextCounter(key, step, value, &position, &copy);
    ReleaseMutex(mutex);
    if (copy)
        postkit::forgetCountsOfACopy(); // after the id mutex: never held under it
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    if (step.taken == nullptr)
        noteHanded(position);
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
