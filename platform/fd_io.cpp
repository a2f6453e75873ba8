// Whole-buffer writes, whole-file replacement and folder syncs.
#include "platform/fd_io.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Carries reads and writes on POSIX descriptors through interruptions and short counts, and puts
// whole files in place under a name. The replacing and creating calls share one path: writeScratch
// fills, syncs and closes a scratch file, then a rename or a link gives it the final name and the
// folder is synced. That order keeps a half-written file from showing under the name. The BOOL
// functions report through the last error, so a failure's code is saved before clean-up and set
// again after it.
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
            SetLastError(ERROR_DISK_FULL); // a write that took nothing: no room
            return FALSE;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return TRUE;
}

// Copies from the current offset of `from` up to its end and leaves both descriptors open. After a
// failure, part of the data may already be in `to`.
extern "C" BOOL MvCopyAll(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (n == 0)
            return TRUE;
        if (!MvWriteAll(to, buffer, static_cast<size_t>(n)))
            return FALSE;
    }
}

// Reads one byte per call so that nothing past the newline is taken from the descriptor; whoever
// reads it next starts at the following line. End of input and a read error also end the line, so
// an empty answer can mean either of those or a blank line.
std::string MvReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Unlike MvReadLine, a line counts only once its newline has arrived: "abc" followed by end of
// input answers false with *line empty, while "abc\r\n" gives "abc". A blank line is therefore
// told apart from the end.
bool MvReadWholeLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            line->clear();
            return false;
        }
        if (c == '\n')
            break;
        *line += c;
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

// Appends to what *out already holds. On a read error the bytes read so far stay there and errno,
// not the last error, has the cause.
bool MvReadRest(int fd, std::string* out) {
    char block[65536];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->append(block, static_cast<size_t>(n));
    }
}

std::string MvFileKindText(const struct stat& st, const char* otherwise) {
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    return otherwise;
}

extern "C" int MvSyncFolderFd(int fd) {
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // EINVAL is how fsync says that this kind of descriptor cannot be synced, so it counts as
    // done. Other failures come back as an errno value.
    return rc == 0 || errno == EINVAL ? 0 : errno;
}

extern "C" BOOL MvSyncFolder(const char* path) {
    int fd =
        ::open(path != nullptr && *path != '\0' ? path : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    int error = MvSyncFolderFd(fd);
    ::close(fd);
    if (error != 0) {
        // The close in between may have changed errno, so the sync's own error is put back before
        // it is translated.
        errno = error;
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL MvAppendSynced(const char* path, unsigned mode, const void* data, size_t size,
                               BOOL* created) {
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    struct stat st {};
    // Empty before the append: made now, or made by a writer cut before it wrote.
    bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
    BOOL ok = MvWriteAll(fd, data, size);
    // fdatasync also writes out the new file size, without which the appended bytes could not be
    // read back, but leaves out times.
    if (ok && ::fdatasync(fd) != 0) {
        SetLastErrorFromErrno();
        ok = FALSE;
    }
    DWORD error = GetLastError();
    ::close(fd);
    SetLastError(error);
    if (created != nullptr)
        *created = fresh ? TRUE : FALSE;
    return ok;
}

namespace {

// "a/b" gives "a", "/b" gives "/" and "b" gives ".". The root case keeps one character, since an
// empty string would name no folder.
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Fills a new file at scratch (NULL temporary: a private name beside path,
// left in *scratch), gives it mode, syncs and closes it. On failure nothing
// is left behind and the last error says why.
// folder: where relative names are taken from (AT_FDCWD for paths).
bool writeScratch(int folder, const std::string& path, const char* temporary, unsigned mode,
                  MvFileWriter write, void* context, std::string* scratch) {
    int fd;
    if (temporary != nullptr) {
        *scratch = temporary;
        // O_EXCL after the unlink: a link left at the name is never written through.
        ::unlinkat(folder, scratch->c_str(), 0);
        fd = ::openat(folder, scratch->c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        *scratch = folderOf(path) + "/." + path.substr(path.rfind('/') + 1) + ".XXXXXX";
        // For "etc/x.conf" the template is "etc/.x.conf.XXXXXX", whose X's are replaced in place.
        // For a path without a slash, npos + 1 wraps to 0 and the whole path is the name. This
        // call knows nothing of `folder`, so a NULL temporary only goes with AT_FDCWD.
        fd = ::mkostemp(scratch->data(), O_CLOEXEC);
    }
    if (fd < 0) {
        SetLastErrorFromErrno();
        return false;
    }
    // Set explicitly because fchmod, unlike the mode given to open, is not cut down by the umask.
    bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
    if (!ok) {
        SetLastErrorFromErrno();
    } else {
        // Cleared first so that a writer that answers FALSE without giving a reason can be noticed
        // and reported as a write fault, not with a stale code.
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
    // Some file systems report a failed write only at close, so its result counts, unless an
    // earlier error already explains the failure.
    if (::close(fd) != 0 && ok) {
        error = SetLastErrorFromErrno();
        ok = false;
    }
    if (!ok) {
        ::unlinkat(folder, scratch->c_str(), 0);
        SetLastError(error);
    }
    return ok;
}

// Borrows the caller's bytes; it only has to last for the call, because writeScratch runs the
// writer before it returns.
struct Buffer {
    const void* Data;
    size_t Size;
};

BOOL writeBuffer(int fd, void* context) {
    auto* b = static_cast<Buffer*>(context);
    return MvWriteAll(fd, b->Data, b->Size);
}

} // namespace

extern "C" BOOL MvReplaceFileWith(const char* path, const char* temporary, unsigned mode,
                                  MvFileWriter write, void* context) {
    if (path == nullptr || *path == '\0' || write == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string scratch;
    if (!writeScratch(AT_FDCWD, path, temporary, mode, write, context, &scratch))
        return FALSE;
    // rename swaps the name in one step, but only within one file system, so a caller's own
    // temporary has to be on the same one as path.
    if (::rename(scratch.c_str(), path) != 0) {
        DWORD error = SetLastErrorFromErrno();
        ::unlink(scratch.c_str());
        SetLastError(error);
        return FALSE;
    }
    MvSyncFolder(folderOf(path).c_str());
    return TRUE;
}

extern "C" BOOL MvReplaceFileInWith(int folder, const char* name, const char* temporary,
                                    unsigned mode, MvFileWriter write, void* context) {
    // Slashes are refused so that both names lie directly in `folder`, and a NULL temporary
    // because a private name is made from a path, not from a descriptor.
    if (folder < 0 || name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
        temporary == nullptr || *temporary == '\0' || std::strchr(temporary, '/') != nullptr ||
        write == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string scratch;
    if (!writeScratch(folder, name, temporary, mode, write, context, &scratch))
        return FALSE;
    if (::renameat(folder, scratch.c_str(), folder, name) != 0) {
        DWORD error = SetLastErrorFromErrno();
        ::unlinkat(folder, scratch.c_str(), 0);
        SetLastError(error);
        return FALSE;
    }
    MvSyncFolderFd(folder);
    return TRUE;
}

extern "C" BOOL MvReplaceFile(const char* path, const char* temporary, unsigned mode,
                              const void* data, size_t size) {
    Buffer buffer{data, size};
    return MvReplaceFileWith(path, temporary, mode, writeBuffer, &buffer);
}

extern "C" BOOL MvCreateFileWhole(const char* path, unsigned mode, const void* data, size_t size) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Buffer buffer{data, size};
    std::string scratch;
    if (!writeScratch(AT_FDCWD, path, nullptr, mode, writeBuffer, &buffer, &scratch))
        return FALSE;
    // link(), unlike rename(), fails on a name that is taken.
    bool linked = ::link(scratch.c_str(), path) == 0;
    DWORD error = linked ? ERROR_SUCCESS : SetLastErrorFromErrno();
    ::unlink(scratch.c_str());
    if (!linked) {
        SetLastError(error);
        return FALSE;
    }
    MvSyncFolder(folderOf(path).c_str());
    return TRUE;
}

extern "C" BOOL MvAllocateFile(int fd, size_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // A file cut to size by ftruncate is a hole the first write through a
    // mapping has to find blocks for: on a full disk that write is a SIGBUS.
    if (static_cast<uint64_t>(st.st_size) >= size &&
        static_cast<uint64_t>(st.st_blocks) * 512 >= size)
        return TRUE;
    int rc;
    // posix_fallocate answers its error number directly and does not set errno, so rc is both
    // tested and translated. It never shortens a longer file.
    while ((rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size))) == EINTR) {
    }
    if (rc != 0) {
        SetLastError(Win32FromErrno(rc));
        return FALSE;
    }
    return TRUE;
}
