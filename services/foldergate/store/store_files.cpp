// Publishing whole files, message file times and the keyword file.
#include "services/foldergate/store/store_files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "mailshelf.h"
#include "platform/fd_io.h"
#include "services/foldergate/store/index_format.h"

namespace foldergate {

namespace {

std::atomic<unsigned> g_tempCounter{0};

BOOL failErrno() {
    SetLastError(Win32FromErrno(errno));
    return FALSE;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int renameNoReplace(int dirFd, const char* from, const char* to) {
    if (renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without the flag: a link never replaces either.
    if (linkat(dirFd, from, dirFd, to, 0) != 0)
        return -1;
    unlinkat(dirFd, from, 0);
    return 0;
}

} // namespace

uint64_t FileTimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFromUnixNs(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

BOOL PublishFileAt(int dirFd, const char* name, const void* data, size_t size, bool replace,
                   int* keptFd, PublishSync sync) {
    char temp[96];
    std::snprintf(temp, sizeof temp, "%s.%d-%u.tmp", name, static_cast<int>(getpid()),
                  g_tempCounter.fetch_add(1));
    int fd = openat(dirFd, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failErrno();
    if (!writeAll(fd, data, size) || (sync != PublishSync::Nothing && fsync(fd) != 0)) {
        DWORD error = Win32FromErrno(errno);
        close(fd);
        unlinkat(dirFd, temp, 0);
        SetLastError(error);
        return FALSE;
    }
    int rc = replace ? renameat(dirFd, temp, dirFd, name) : renameNoReplace(dirFd, temp, name);
    if (rc != 0) {
        DWORD error = errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32FromErrno(errno);
        close(fd);
        unlinkat(dirFd, temp, 0);
        SetLastError(error);
        return FALSE;
    }
    if (sync == PublishSync::FileAndFolder)
        fsync(dirFd);
    if (keptFd != nullptr)
        *keptFd = fd;
    else
        close(fd);
    return TRUE;
}

std::optional<uint64_t> MessageFileTimeAt(int dirFd, const char* name, bool birth) {
    struct statx st {};
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &st) != 0 ||
        !S_ISREG(st.stx_mode))
        return std::nullopt;
    const statx_timestamp& t =
        birth && (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_mtime;
    return FileTimeFromUnixNs(static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec);
}

BOOL OpenKeywordFile(int dirFd, int* fd, char** names) {
    *fd = -1;
    *names = nullptr;
    // Made empty and extended below: zeros are empty slots, so a file that a
    // crash loses or leaves short reads as it was made and needs no sync
    // here. Two openers at once both extend it to the same size, which
    // keeps what either wrote.
    int file = openat(dirFd, "keyword.imp", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return failErrno();
    // Mapped shared: a file the folder's owner made or linked could be cut
    // under the mapping, so any other than the service's own is replaced.
    if (!ShelfIsOwnFile(file)) {
        close(file);
        if (unlinkat(dirFd, "keyword.imp", 0) != 0 && errno != ENOENT)
            return failErrno();
        file =
            openat(dirFd, "keyword.imp", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file < 0)
            return failErrno();
    }
    struct stat st {};
    DWORD error = ERROR_SUCCESS;
    if (fstat(file, &st) != 0)
        error = Win32FromErrno(errno);
    else if (!S_ISREG(st.st_mode))
        error = ERROR_INVALID_DATA;
    else if (!MvAllocateFile(file, kKeywordFileSize))
        error = GetLastError(); // its slots are written through the mapping
    if (error != ERROR_SUCCESS) {
        close(file);
        SetLastError(error);
        return FALSE;
    }
    void* map = mmap(nullptr, kKeywordFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (map == MAP_FAILED) {
        error = Win32FromErrno(errno);
        close(file);
        SetLastError(error);
        return FALSE;
    }
    char* slots = static_cast<char*>(map);
    for (size_t slot = 0; slot < kKeywordSlots; ++slot) {
        char& last = slots[slot * kKeywordSlotSize + kKeywordSlotSize - 1];
        if (last != '\0')
            last = '\0';
    }
    *fd = file;
    *names = slots;
    return TRUE;
}

void CloseKeywordFile(int fd, char* names) {
    if (names != nullptr)
        munmap(names, kKeywordFileSize);
    if (fd >= 0)
        close(fd);
}

} // namespace foldergate
