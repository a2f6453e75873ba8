// Counter blocks in POSIX shared memory and the counter-name registration in the hive.
#include "services/framework/perf_counters.h"

#include "mervane.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "services/framework/service_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kAreaMagic = 0x53484D41; // "SHMA"

struct SharedArea {
    uint32_t magic;
    int fd; // holds a shared lock on the object while this holder lives
    std::string objectName;
};

using Key = mv::RegKey;

std::string performanceKeyPath(LPCSTR serviceName) {
    return std::string(MV_SERVICES_KEY) + "\\" + serviceName + "\\Performance";
}

bool readDword(HKEY key, const char* name, DWORD& out) {
    DWORD size = sizeof out, type = 0;
    out = 0;
    return RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&out), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof out;
}

LONG writeDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                         sizeof value);
}

LONG writeText(HKEY key, const char* name, const std::string& text) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>(text.size() + 1));
}

// A multi-string value as its strings' bytes, each with its terminator, without the final one.
bool readMulti(HKEY key, const char* name, std::string& out) {
    DWORD size = 0, type = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    std::string data(size, '\0');
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    data.resize(size);
    data.push_back('\0'); // the final terminator, even when the value lacks it
    data.push_back('\0');
    out.assign(data.c_str(), CountMultiStringChars(data.c_str()));
    return true;
}

LONG writeMulti(HKEY key, const char* name, std::string list) {
    list.push_back('\0');
    if (list.size() == 1)
        list.push_back('\0');
    return RegSetValueEx(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list.data()),
                         static_cast<DWORD>(list.size()));
}

void appendPair(std::string& list, DWORD id, const char* text) {
    char number[16];
    std::snprintf(number, sizeof number, "%u", id);
    list.append(number).push_back('\0');
    list.append(text).push_back('\0');
}

// Opens the Perflib key and its language subkey, laying them out on a fresh hive.
bool openPerflib(Key& perflib, Key& language, LPCSTR languageId) {
    bool fresh = RegOpenKeyEx(HKEY_LOCAL_MACHINE, PERFLIB_KEY, 0, KEY_ALL_ACCESS, perflib.out()) ==
                 ERROR_FILE_NOT_FOUND;
    if (fresh) {
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, PERFLIB_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           perflib.out(), nullptr) != ERROR_SUCCESS ||
            writeDword(perflib.get(), "Last Counter", 2) != ERROR_SUCCESS ||
            writeDword(perflib.get(), "Last Help", 3) != ERROR_SUCCESS)
            return false;
    } else if (perflib.get() == nullptr) {
        return false;
    }
    if (RegCreateKeyEx(perflib.get(), languageId, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       language.out(), nullptr) != ERROR_SUCCESS)
        return false;
    if (fresh && (writeMulti(language.get(), "Counter", "") != ERROR_SUCCESS ||
                  writeMulti(language.get(), "Help", "") != ERROR_SUCCESS))
        return false;
    return true;
}

// Appends one table's pairs to a list value; the last id assigned goes to lastId.
bool appendTable(HKEY language, const char* value, const char* const* table, DWORD firstId,
                 DWORD& lastId) {
    std::string list;
    if (!readMulti(language, value, list)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    DWORD id = firstId;
    lastId = firstId;
    for (size_t i = 0; table[i] != nullptr; ++i, id += 2) {
        appendPair(list, id, table[i]);
        lastId = id;
    }
    LONG rc = writeMulti(language, value, list);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

bool validName(LPCSTR name) {
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
           std::strlen(name) < 200;
}

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

DWORD AppendCounterName(LPSTR destination, DWORD size, DWORD id, LPCSTR text) {
    char number[16];
    int n = std::snprintf(number, sizeof number, "%u", id);
    size_t len = std::strlen(text);
    size_t needed = static_cast<size_t>(n) + 1 + len + 1;
    if (needed > size) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE); // never a cut name
        return 0;
    }
    std::memcpy(destination, number, static_cast<size_t>(n) + 1);
    std::memcpy(destination + n + 1, text, len + 1);
    return static_cast<DWORD>(needed);
}

DWORD CountMultiStringChars(LPCSTR multiString) {
    DWORD count = 0;
    for (LPCSTR p = multiString; *p != '\0';) {
        size_t len = std::strlen(p) + 1;
        count += static_cast<DWORD>(len);
        p += len;
    }
    return count;
}

BOOL RemoveCounterNames(LPSTR buffer, DWORD firstId, DWORD lastId) {
    if (buffer == nullptr || lastId < firstId)
        return FALSE;
    char first[16], last[16];
    std::snprintf(first, sizeof first, "%u", firstId);
    std::snprintf(last, sizeof last, "%u", lastId);
    char* start = nullptr;
    char* end = nullptr;
    char* p = buffer;
    while (*p != '\0') {
        char* pair = p;
        p += std::strlen(p) + 1; // the id
        if (*p == '\0')
            break;               // an id without its text ends the list
        p += std::strlen(p) + 1; // its text
        if (start == nullptr && std::strcmp(pair, first) == 0)
            start = pair;
        if (start != nullptr && std::strcmp(pair, last) == 0) {
            end = p;
            break;
        }
    }
    if (start == nullptr || end == nullptr)
        return FALSE;
    size_t rest = CountMultiStringChars(end);
    std::memmove(start, end, rest);
    start[rest] = '\0';
    return TRUE;
}

BOOL CreatePerfRegEntries(LPCSTR serviceName, LPCSTR languageId) {
    if (!serviceName || !*serviceName || std::strlen(serviceName) > 31 || !languageId ||
        !*languageId || std::strlen(languageId) > 15) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::string path = performanceKeyPath(serviceName);
        Key perf;
        LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, perf.out(), nullptr);
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
        std::string name = serviceName;
        const std::pair<const char*, std::string> entries[] = {
            {"Library", "Meterkit.DLL"},
            {"Open", "Open" + name + "PerformanceData"},
            {"Collect", "Collect" + name + "PerformanceData"},
            {"Close", "Close" + name + "PerformanceData"}};
        for (const auto& [value, text] : entries) {
            rc = writeText(perf.get(), value, text);
            if (rc != ERROR_SUCCESS) {
                RegCloseKey(*perf.out());
                *perf.out() = nullptr;
                RegDeleteTree(HKEY_LOCAL_MACHINE, path.c_str());
                SetLastError(static_cast<DWORD>(rc));
                return FALSE;
            }
        }
        Key perflib, language;
        if (!openPerflib(perflib, language, languageId)) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        DWORD lastCounter = 0, lastHelp = 0;
        if (!readDword(perflib.get(), "Last Counter", lastCounter) ||
            !readDword(perflib.get(), "Last Help", lastHelp) || lastCounter == 0 || lastHelp == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        DWORD firstCounter = lastCounter + 2, firstHelp = lastHelp + 2;
        DWORD newLastCounter = 0, newLastHelp = 0;
        if (!appendTable(language.get(), "Counter", CounterNameTable, firstCounter,
                         newLastCounter) ||
            !appendTable(language.get(), "Help", CounterHelpTable, firstHelp, newLastHelp))
            return FALSE;
        const std::pair<HKEY, std::pair<const char*, DWORD>> ids[] = {
            {perf.get(), {"First Counter", firstCounter}},
            {perf.get(), {"First Help", firstHelp}},
            {perf.get(), {"Last Counter", newLastCounter}},
            {perf.get(), {"Last Help", newLastHelp}},
            {perflib.get(), {"Last Counter", newLastCounter}},
            {perflib.get(), {"Last Help", newLastHelp}}};
        for (const auto& [key, value] : ids) {
            rc = writeDword(key, value.first, value.second);
            if (rc != ERROR_SUCCESS) {
                SetLastError(static_cast<DWORD>(rc));
                return FALSE;
            }
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL RemovePerfRegEntries(LPCSTR serviceName, LPCSTR languageId) {
    if (!serviceName || !*serviceName || !languageId || !*languageId) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        Key perf;
        LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, performanceKeyPath(serviceName).c_str(), 0,
                               KEY_ALL_ACCESS, perf.out());
        if (rc != ERROR_SUCCESS) {
            SetLastError(static_cast<DWORD>(rc));
            return FALSE;
        }
        DWORD firstCounter, firstHelp, lastCounter, lastHelp;
        if (!readDword(perf.get(), "First Counter", firstCounter) || firstCounter == 0 ||
            !readDword(perf.get(), "First Help", firstHelp) || firstHelp == 0 ||
            !readDword(perf.get(), "Last Counter", lastCounter) || lastCounter == 0 ||
            !readDword(perf.get(), "Last Help", lastHelp) || lastHelp == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        for (const char* value : {"First Counter", "First Help", "Last Counter", "Last Help"})
            RegDeleteValue(perf.get(), value);

        Key perflib, language;
        DWORD libLastCounter, libLastHelp;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, PERFLIB_KEY, 0, KEY_ALL_ACCESS, perflib.out()) !=
                ERROR_SUCCESS ||
            !readDword(perflib.get(), "Last Counter", libLastCounter) || libLastCounter == 0 ||
            !readDword(perflib.get(), "Last Help", libLastHelp) || libLastHelp == 0 ||
            RegOpenKeyEx(perflib.get(), languageId, 0, KEY_ALL_ACCESS, language.out()) !=
                ERROR_SUCCESS) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        BOOL ok = TRUE;
        const std::pair<const char*, std::pair<DWORD, DWORD>> lists[] = {
            {"Counter", {firstCounter, lastCounter}}, {"Help", {firstHelp, lastHelp}}};
        for (const auto& [value, range] : lists) {
            std::string list;
            if (!readMulti(language.get(), value, list)) {
                ok = FALSE;
                continue;
            }
            list.push_back('\0');
            if (RemoveCounterNames(list.data(), range.first, range.second))
                writeMulti(language.get(), value,
                           list.substr(0, CountMultiStringChars(list.c_str())));
            else
                ok = FALSE;
        }
        // Ids handed out after this service's stay as they are.
        if (libLastCounter == lastCounter)
            writeDword(perflib.get(), "Last Counter", firstCounter - 2);
        if (libLastHelp == lastHelp)
            writeDword(perflib.get(), "Last Help", firstHelp - 2);
        if (!ok)
            SetLastError(ERROR_NOT_FOUND);
        return ok;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

std::string SharedAreaObjectName(LPCSTR name) {
    char hash[17];
    // The same installation reached by another spelling of its path meets the same blocks.
    std::string root = MvGetRoot();
    if (char* real = realpath(root.c_str(), nullptr)) {
        root = real;
        std::free(real);
    }
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(root)));
    return std::string("/mervane-") + hash + "-" + (name ? name : "");
}

namespace {

// Lets go of one holder's share of a block. The exclusive lock is granted
// only when no other holder has the object open with its lock, and while it
// is held nobody else can remove the name; a link count of 0 means another
// last holder already removed it (the name may now be a newer block's).
void releaseHold(int fd, const std::string& objectName) {
    flock(fd, LOCK_UN);
    struct stat st {};
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0)
        shm_unlink(objectName.c_str());
    close(fd);
}

// Opens the block's object held with a shared lock; -1 with the reason in
// error. Every holder keeps a shared lock; the last one to let go gets the
// exclusive lock and removes the name. The object is readable by every local
// user, who may lock it too, so no lock here is ever waited for: an object
// locked exclusively past a moment is no releasing holder's, and its name
// gives way to a fresh block. Only a regular object of our own is touched:
// another user's is refused, never locked nor removed.
int openHeld(const std::string& objectName, DWORD& error) {
    constexpr int kAttempts = 10, kLockedRounds = 5;
    int lockedRounds = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int fd = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0 && errno == ENOENT) {
            // Private until held, so nobody else can lock it first.
            fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
        }
        if (fd < 0) {
            error = Win32FromErrno(errno);
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            error = ERROR_ACCESS_DENIED;
            close(fd);
            return -1;
        }
        if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
            int lockError = errno;
            close(fd);
            error = ERROR_SHARING_VIOLATION;
            if (lockError != EWOULDBLOCK && lockError != EINTR) {
                error = Win32FromErrno(lockError);
                return -1;
            }
            if (++lockedRounds >= kLockedRounds) {
                shm_unlink(objectName.c_str());
                lockedRounds = 0;
            } else {
                usleep(2000); // a releasing holder removes the name at once
            }
            continue;
        }
        // A name removed between our open and our lock: the object is no
        // longer the block.
        if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            error = ERROR_SHARING_VIOLATION;
            continue;
        }
        return fd;
    }
    return -1;
}

} // namespace

LPVOID CreateSharedArea(HANDLE* mapping, LPCSTR name) {
    if (mapping == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SharedArea* area = nullptr;
    if (*mapping == INVALID_HANDLE_VALUE || *mapping == nullptr) {
        if (!validName(name)) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        std::string objectName = SharedAreaObjectName(name);
        DWORD openError = ERROR_SUCCESS;
        int fd = openHeld(objectName, openError);
        auto refuse = [&](DWORD code) -> LPVOID {
            if (fd >= 0)
                releaseHold(fd, objectName);
            *mapping = INVALID_HANDLE_VALUE;
            SetLastError(code);
            return nullptr;
        };
        if (fd < 0)
            return refuse(openError);
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return refuse(Win32FromErrno(errno));
        // Blocks taken before the mapping: a full /dev/shm is an error, not a SIGBUS.
        if (!MvAllocateFile(fd, COUNTER_BLOCK_SIZE))
            return refuse(GetLastError());
        // Readable by others only once it is whole and held.
        if ((st.st_mode & 07777) != 0644)
            fchmod(fd, 0644);
        area = new (std::nothrow) SharedArea{kAreaMagic, fd, objectName};
        if (area == nullptr)
            return refuse(ERROR_NOT_ENOUGH_MEMORY);
        *mapping = area;
    } else {
        area = static_cast<SharedArea*>(*mapping);
        if (area->magic != kAreaMagic) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    void* view = mmap(nullptr, COUNTER_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, area->fd, 0);
    if (view == MAP_FAILED) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    return view;
}

void ReleaseSharedArea(HANDLE* mapping, LPVOID* view) {
    if (view != nullptr && *view != nullptr) {
        munmap(*view, COUNTER_BLOCK_SIZE);
        *view = nullptr;
    }
    if (mapping != nullptr && *mapping != INVALID_HANDLE_VALUE && *mapping != nullptr) {
        SharedArea* area = static_cast<SharedArea*>(*mapping);
        if (area->magic == kAreaMagic) {
            releaseHold(area->fd, area->objectName);
            area->magic = 0;
            delete area;
        }
        *mapping = INVALID_HANDLE_VALUE;
    }
}
