// Temporary files, directory paths and trees, path operations, file counts,
// sizes and times.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit_internal.h"
#include "platform/root.h"
#include "platform/tree.h"

namespace {

// Seconds between 1601-01-01 and 1970-01-01, in FILETIME units.
constexpr uint64_t kEpochDifference = 116444736000000000ull;
// A FILETIME tick is 100 nanoseconds, so ten million make a second.
constexpr uint64_t kTicksPerSecond = 10000000ull;

// TMPDIR counts only as an absolute path to an existing directory; a relative one would shift with
// the current directory.
std::string tempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && dir[0] == '/') {
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            return dir;
    }
    return "/tmp";
}

// Up to three characters of the prefix, refused when they could change the
// folder the name lands in.
bool tempPrefix(const char* prefix, std::string& out) {
    // strnlen looks at no more than three bytes, so "backup" gives "bac". A null prefix becomes an
    // empty one, which is accepted.
    out.assign(prefix != nullptr ? prefix : "", prefix != nullptr ? strnlen(prefix, 3) : 0);
    for (char c : out)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 32)
            return false;
    return true;
}

} // namespace

extern "C" {

// Creates the file as well as the name and leaves it on disk for the caller to remove. No size is
// passed for out, so it must have room for MV_PATH_SIZE bytes; it is emptied first, so later
// failures leave an empty string.
BOOL MakeTempFileName(const char* prefix, char* out) {
    if (out == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    out[0] = '\0';
    std::string pfx;
    if (!tempPrefix(prefix, pfx)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name = tempDirectory() + "/" + pfx + "XXXXXX.TMP";
    if (name.size() >= MV_PATH_SIZE) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    // mkostemps replaces the six X in place and so needs a writable copy; the 4 it is given is the
    // length of ".TMP" behind them. The name keeps its length, so name.size() still holds for the
    // copy to out.
    char buffer[MV_PATH_SIZE];
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    // Created exclusively (mode 0600) under a random name; mkstemps retries
    // on collision.
    int fd = mkostemps(buffer, 4, O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    ::close(fd);
    std::memcpy(out, buffer, name.size() + 1);
    return TRUE;
}

// The file has no name left by the time the caller gets the handle. The prefix is checked first in
// any case, but it appears only in the fallback name.
HANDLE OpenTempFile(const char* prefix) {
    std::string pfx;
    if (!tempPrefix(prefix, pfx)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = tempDirectory();
    // An unnamed file: private, and gone with its last descriptor.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        return BK_HANDLE_FROM_FD(fd);
    // These errors are taken to mean that O_TMPFILE is not supported here. Others, such as a
    // denied permission, are reported at once instead of trying the fallback.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    // File systems without unnamed files: a random name, unlinked at once.
    std::string name = dir + "/" + pfx + "XXXXXX.TMP";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    fd = mkostemps(buffer.data(), 4, O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return INVALID_HANDLE_VALUE;
    }
    ::unlink(buffer.data());
    return BK_HANDLE_FROM_FD(fd);
}

BOOL CreateEmptyFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Private to the owner, and never through a link planted at the name.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryPath(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Most calls find the folder there: one look, no mkdir along the path.
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return TRUE;
    // Suite folders (spool, mailboxes) are the service account's alone.
    if (MvMakeDirs(path, 0700))
        return TRUE;
    // A file of that name is not the folder that was asked for.
    if (stat(path, &st) == 0 && !S_ISDIR(st.st_mode))
        SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
}

BOOL DeleteDirectoryTree(const char* path) {
    if (path == nullptr || *path == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // O_DIRECTORY refuses a plain file and O_NOFOLLOW a link as the last component, so the
    // clearing starts from a real folder held open by this descriptor.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // Names beginning with "." stay, and so does the folder holding them.
    bool cleared = MvClearFolderAt(fd, MV_TREE_KEEP_DOT_NAMES);
    ::close(fd);
    if (!cleared)
        return FALSE;
    // rmdir removes only an empty folder, so a kept dot name makes the call return FALSE with the
    // other contents already gone.
    if (::rmdir(path) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Searches backwards within the last component and returns a pointer into name, just after the
// dot, or at the terminating NUL when no dot is found. Callers can therefore write through it
// without a null test if name was not null. Index 0 is not examined: ".profile" has no extension,
// while "a.tar.gz" gives "gz".
char* FindFileExtension(const char* name) {
    if (name == nullptr)
        return nullptr;
    size_t n = std::strlen(name);
    for (size_t i = n; i-- > 1;) {
        if (name[i] == '.')
            return const_cast<char*>(name + i + 1);
        if (name[i] == '/')
            break;
    }
    return const_cast<char*>(name + n);
}

// The slash is kept so that a new name can follow: "logs/a.txt" becomes "logs/". Without a slash
// the whole path was a file name and becomes empty.
void StripFileName(char* path) {
    if (path == nullptr)
        return;
    char* slash = std::strrchr(path, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    else
        path[0] = '\0';
}

void AppendPathComponent(const char* component, char* path, DWORD pathSize) {
    if (path == nullptr || pathSize == 0)
        return;
    size_t n = strnlen(path, pathSize);
    // An empty path gets no slash, since that would turn a relative component into an absolute
    // path.
    if (n > 0 && path[n - 1] != '/')
        AppendStringBounded(path, "/", pathSize);
    AppendStringBounded(path, component, pathSize);
}

// With "a.txt" and ".log" the path is cut after its dot to "a.", the dot of ".log" is skipped and
// "a.log" results. A path without an extension first gains the dot.
void ReplaceFileExtension(char* path, DWORD pathSize, const char* extension) {
    if (path == nullptr || pathSize == 0)
        return;
    *FindFileExtension(path) = '\0';
    size_t n = std::strlen(path);
    if (n > 0 && path[n - 1] != '.')
        AppendStringBounded(path, ".", pathSize);
    if (extension != nullptr) {
        if (*extension == '.')
            ++extension;
        AppendStringBounded(path, extension, pathSize);
    }
}

// Goes by names alone and does not look at an entry's type. A null or empty pattern means "*".
DWORD CountMatchingFiles(const char* directory, const char* pattern) {
    if (directory == nullptr || *directory == '\0')
        return 0;
    if (pattern == nullptr || *pattern == '\0')
        pattern = "*";
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        SetLastErrorFromErrno();
        return 0;
    }
    DWORD count = 0;
    while (struct dirent* entry = readdir(dir))
        if (MatchWildcard(entry->d_name, pattern))
            ++count;
    closedir(dir);
    return count;
}

DWORD GetFileSizeByName(const char* path, DWORD* high) {
    if (path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // The error is saved before close, which may change errno.
        SetLastErrorFromErrno();
        if (fd >= 0)
            ::close(fd);
        return 0xFFFFFFFFu;
    }
    ::close(fd);
    // The size is split in two halves: 5 GiB is 0x140000000, so high gets 1 and the result is
    // 0x40000000.
    auto size = static_cast<uint64_t>(st.st_size);
    if (high != nullptr)
        *high = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS); // tells a size of 0xFFFFFFFF from a failure
    return static_cast<DWORD>(size);
}

BOOL FileTimeToTimeT(const FILETIME* fileTime, DWORD* seconds) {
    if (fileTime == nullptr || seconds == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t ticks = (uint64_t(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    // Times before 1970 are refused, since the unsigned subtraction below would wrap to a huge
    // value.
    if (ticks < kEpochDifference) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The division drops the fraction: 15000000 ticks after the epoch give 1 second.
    uint64_t s = (ticks - kEpochDifference) / kTicksPerSecond;
    if (s > 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *seconds = static_cast<DWORD>(s);
    return TRUE;
}

BOOL GetFileWriteTime(const char* path, DWORD* seconds) {
    if (path == nullptr || seconds == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // Keeps to the range FileTimeToTimeT accepts, so that the cast to DWORD cannot change the
    // value.
    if (st.st_mtime < 0 || static_cast<uint64_t>(st.st_mtime) > 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *seconds = static_cast<DWORD>(st.st_mtime);
    return TRUE;
}

} // extern "C"
