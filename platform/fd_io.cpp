// Whole-buffer writes, whole-file replacement and folder syncs.
#include "platform/fd_io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" BOOL MvWriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (n == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return FALSE;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return TRUE;
}

extern "C" BOOL MvSyncFolder(const char* path) {
    int fd =
        ::open(path != nullptr && *path != '\0' ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    bool ok = rc == 0 || errno == EINVAL;
    if (!ok)
        SetLastErrorFromErrno();
    ::close(fd);
    return ok ? TRUE : FALSE;
}

extern "C" BOOL MvReplaceFileWith(const char* path, const char* temporary, unsigned mode,
                                  MvFileWriter write, void* context) {
    if (path == nullptr || *path == '\0' || write == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string target = path;
    size_t slash = target.rfind('/');
    std::string folder =
        slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    std::string scratch;
    int fd;
    if (temporary != nullptr) {
        scratch = temporary;
        // O_EXCL after the unlink: a link left at the name is never written through.
        ::unlink(scratch.c_str());
        fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        scratch = folder + "/." + target.substr(slash + 1) + ".XXXXXX";
        fd = ::mkostemp(scratch.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    if (!ok) {
        SetLastErrorFromErrno();
    } else {
        SetLastError(ERROR_SUCCESS);
        if (!write(fd, context)) {
            if (GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            ok = false;
        }
    }
    if (ok && ::fsync(fd) != 0) {
        SetLastErrorFromErrno();
        ok = false;
    }
    DWORD error = GetLastError();
    if (::close(fd) != 0 && ok) {
        error = SetLastErrorFromErrno();
        ok = false;
    }
    if (ok && ::rename(scratch.c_str(), target.c_str()) != 0) {
        error = SetLastErrorFromErrno();
        ok = false;
    }
    if (!ok) {
        ::unlink(scratch.c_str());
        SetLastError(error);
        return FALSE;
    }
    MvSyncFolder(folder.c_str());
    return TRUE;
}

namespace {
struct Buffer {
    const void* Data;
    size_t Size;
};
} // namespace

extern "C" BOOL MvReplaceFile(const char* path, const char* temporary, unsigned mode,
                              const void* data, size_t size) {
    Buffer buffer{data, size};
    return MvReplaceFileWith(
        path, temporary, mode,
        [](int fd, void* context) -> BOOL {
            auto* b = static_cast<Buffer*>(context);
            return MvWriteAll(fd, b->Data, b->Size);
        },
        &buffer);
}
