// A moderated list's decided postings: "<pending>/decided", the names a
// moderator accepted, discarded or rejected (see postkit_spool.h).
#include "postkit_spool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/fd_io.h"

namespace {

constexpr const char* kDecidedFile = "decided";
constexpr int kRecordLockMs = 5000;

std::string decidedPath(const char* pendingDirectory) {
    std::string path = pendingDirectory;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path + "/" + kDecidedFile;
}

// The file's names, a line each; a last line cut short is dropped (its
// decision was not reported done). False with the last error when it
// exists and cannot be read.
bool readNames(const std::string& path, std::vector<std::string>* names) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        SetLastErrorFromErrno();
        return false;
    }
    std::string text;
    if (!MvReadRest(fd, &text)) {
        SetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    ::close(fd);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;
        if (end > at)
            names->push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

bool contains(const std::vector<std::string>& names, const char* name) {
    for (const std::string& n : names)
        if (strcasecmp(n.c_str(), name) == 0)
            return true;
    return false;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether the held message a posting was copied from may still be routed or
// delivered again: its message file is in holding or in incoming. Holding is
// asked again last, so a move between the two while asking is seen.
bool stillHeld(const std::string& spool, const std::string& name) {
    std::string id = name.substr(0, name.find_first_of("-."));
    std::string holding = spool + "/holding/" + id + ".MSG";
    return exists(holding) || exists(spool + "/incoming/" + id + ".MSG") || exists(holding);
}

bool record(const char* pendingDirectory, const char* name, const char* spoolDirectory) {
    std::string path = decidedPath(pendingDirectory);
    std::vector<std::string> names;
    if (!readNames(path, &names))
        return false;
    if (contains(names, name))
        return true;
    std::vector<std::string> kept;
    if (spoolDirectory != nullptr && spoolDirectory[0] != '\0') {
        std::string spool = spoolDirectory;
        while (spool.size() > 1 && spool.back() == '/')
            spool.pop_back();
        for (const std::string& n : names)
            if (stillHeld(spool, n))
                kept.push_back(n);
    } else {
        kept = names;
    }
    std::string folder = path.substr(0, path.rfind('/'));
    if (kept.size() == names.size()) {
        // The common case: one line appended.
        std::string line = std::string(name) + "\n";
        BOOL created = FALSE;
        if (!MvAppendSynced(path.c_str(), 0600, line.data(), line.size(), &created))
            return false;
        return !created || SpoolSyncDirectory(folder.c_str());
    }
    // Names whose held message is gone are dropped: written afresh.
    std::string text;
    for (const std::string& n : kept)
        text += n + "\n";
    text += std::string(name) + "\n";
    // Replaced whole under the folder's lock: a kill leaves the old record or
    // the new one, and its scratch file is taken again by the next writer.
    std::string scratch = path + ".TMP";
    return MvReplaceFile(path.c_str(), scratch.c_str(), 0600, text.data(), text.size()) != FALSE;
}

} // namespace

extern "C" BOOL ListPostingDecided(const char* pendingDirectory, const char* name) {
    if (pendingDirectory == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::vector<std::string> names;
        if (!readNames(decidedPath(pendingDirectory), &names))
            return FALSE;
        if (contains(names, name))
            return TRUE;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" BOOL RecordListDecision(const char* pendingDirectory, const char* name,
                                   const char* spoolDirectory) {
    if (pendingDirectory == nullptr || name == nullptr || name[0] == '\0' ||
        std::strpbrk(name, "\r\n/") != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE lock = nullptr;
    if (!LockDir(pendingDirectory, kRecordLockMs, &lock))
        return FALSE;
    BOOL ok;
    try {
        ok = record(pendingDirectory, name, spoolDirectory) ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        ok = FALSE;
    }
    DWORD error = GetLastError();
    UnlockDir(pendingDirectory, lock);
    SetLastError(error);
    return ok;
}
