// The test programs' own spool copy and recipient-file writes: they fail the
// calls a test asked to fail and hand the others on to Postkit's.
#include "testkit/spool_faults.h"

#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

#include "postkit_spool.h"

namespace {

std::mutex g_lock; // guards the faults below
std::string g_copyWhere;
int g_copyCount = 0;
DWORD g_copyError = 0;
int g_writeAt = 0;
std::string g_syncWhere;
int g_syncCount = 0;
DWORD g_syncError = 0;
std::function<void()> g_beforeCopy;
std::string g_publishWhere;
std::function<void(const char*, const char*)> g_beforePublish;

// The path of a held folder's descriptor (the test's own look, through
// /proc), "" for AT_FDCWD, so that faults match the folders they name.
std::string folderPath(int folder) {
    if (folder == AT_FDCWD)
        return "";
    char target[4096];
    ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target)
        return "";
    return std::string(target, static_cast<size_t>(n)) + "/";
}

// Whether this copy is one to fail (and counts it).
bool takeCopyFault(const char* path, DWORD* error) {
    std::lock_guard guard(g_lock);
    if (g_copyCount <= 0 || path == nullptr ||
        std::string(path).find(g_copyWhere) == std::string::npos)
        return false;
    --g_copyCount;
    *error = g_copyError;
    return true;
}

// What every copy stand-in does first: the test's step before the copy, then
// its fault for the copy's target, if any (the error set, true).
bool interceptCopy(const char* shown) {
    std::function<void()> before;
    {
        std::lock_guard guard(g_lock);
        before.swap(g_beforeCopy);
    }
    if (before)
        before();
    DWORD error = 0;
    if (!takeCopyFault(shown, &error))
        return false;
    SetLastError(error);
    return true;
}

// Whether this folder sync is one to fail (and counts it).
bool takeSyncFault(const char* path, DWORD* error) {
    std::lock_guard guard(g_lock);
    if (g_syncCount <= 0 || path == nullptr ||
        std::string(path).find(g_syncWhere) == std::string::npos)
        return false;
    --g_syncCount;
    *error = g_syncError;
    return true;
}

// Whether this block write is the one to fail (counting it).
bool takeWriteFault() {
    std::lock_guard guard(g_lock);
    if (g_writeAt <= 0)
        return false;
    return --g_writeAt == 0;
}

// Postkit's function of that name, behind the program's own.
template <typename Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

namespace mvtest {

void FailSpoolCopies(DWORD error, int count, const char* where) {
    std::lock_guard guard(g_lock);
    g_copyError = error;
    g_copyCount = count;
    g_copyWhere = where != nullptr ? where : "";
}

void FailFolderSyncs(DWORD error, int count, const char* where) {
    std::lock_guard guard(g_lock);
    g_syncError = error;
    g_syncCount = count;
    g_syncWhere = where != nullptr ? where : "";
}

void BeforeNextSpoolCopy(std::function<void()> step) {
    std::lock_guard guard(g_lock);
    g_beforeCopy = std::move(step);
}

void BeforeNextSpoolPublish(const char* where,
                            std::function<void(const char* from, const char* to)> step) {
    std::lock_guard guard(g_lock);
    g_publishWhere = where != nullptr ? where : "";
    g_beforePublish = std::move(step);
}

void FailRecipientWriteAt(int n) {
    std::lock_guard guard(g_lock);
    g_writeAt = n;
}

} // namespace mvtest

extern "C" BOOL SpoolCopyFile(const char* source, const char* temporary, const char* target,
                              const void* prefix, size_t prefixSize, DWORD flags) {
    using Copy = BOOL (*)(const char*, const char*, const char*, const void*, size_t, DWORD);
    static const Copy real = next<Copy>("SpoolCopyFile");
    if (interceptCopy(target != nullptr ? target : temporary))
        return FALSE;
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return real(source, temporary, target, prefix, prefixSize, flags);
}

extern "C" BOOL SpoolCopyFileAt(const char* source, int temporaryFolder, const char* temporary,
                                int targetFolder, const char* target, const void* prefix,
                                size_t prefixSize, DWORD flags) {
    using Copy =
        BOOL (*)(const char*, int, const char*, int, const char*, const void*, size_t, DWORD);
    static const Copy real = next<Copy>("SpoolCopyFileAt");
    std::string shown = target != nullptr ? folderPath(targetFolder) + target
                                          : folderPath(temporaryFolder) + temporary;
    if (interceptCopy(shown.c_str()))
        return FALSE;
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return real(source, temporaryFolder, temporary, targetFolder, target, prefix, prefixSize,
                flags);
}

extern "C" BOOL SpoolSyncFolder(int folder) {
    using Sync = BOOL (*)(int);
    static const Sync real = next<Sync>("SpoolSyncFolder");
    DWORD error = 0;
    std::string shown = folderPath(folder);
    if (!shown.empty())
        shown.pop_back(); // the folder itself, as SpoolSyncDirectory names it
    if (takeSyncFault(shown.c_str(), &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return real(folder);
}

extern "C" BOOL SpoolPublishFile(const char* from, const char* to) {
    using Publish = BOOL (*)(const char*, const char*);
    static const Publish real = next<Publish>("SpoolPublishFile");
    std::function<void(const char*, const char*)> before;
    {
        std::lock_guard guard(g_lock);
        if (g_beforePublish && from != nullptr &&
            std::string(from).find(g_publishWhere) != std::string::npos)
            before.swap(g_beforePublish);
    }
    if (before)
        before(from, to);
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return real(from, to);
}

extern "C" BOOL SpoolSyncDirectory(const char* directory) {
    using Sync = BOOL (*)(const char*);
    static const Sync real = next<Sync>("SpoolSyncDirectory");
    DWORD error = 0;
    if (takeSyncFault(directory, &error)) {
        SetLastError(error);
        return FALSE;
    }
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return real(directory);
}

namespace {

// A record write that fails when the test asked for it, else Postkit's own.
template <typename Info> BOOL recordWrite(const char* name, int file, const Info* info) {
    using Write = BOOL (*)(int, const Info*);
    static const Write real = next<Write>(name);
    if (takeWriteFault()) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (real == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return real(file, info);
}

} // namespace

extern "C" BOOL RcpWriteMessageInfo(int file, const MessageInfo* info) {
    return recordWrite("RcpWriteMessageInfo", file, info);
}

extern "C" BOOL RcpWriteRecipientInfo(int file, const RecipientInfo* info) {
    return recordWrite("RcpWriteRecipientInfo", file, info);
}
