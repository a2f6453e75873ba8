// Small file-system helpers of the delivery agent: listings, sizes, copies
// that never replace, and error logging under a logging flag.
#include "services/outbearer/spool_files.h"
#include "services/outbearer/service.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "postkit_log.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

// Judges bytes, not characters. The test of name[0] alone would also refuse "." and "..".
bool IsSafeComponent(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '.')
        return false;
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, fall below
    // 0x20 and get UTF-8 names refused. A NUL inside the string is refused too, as it would cut
    // the name short at c_str().
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
            return false;
    return true;
}

namespace {

bool extensionIs(const char* name, const char* ext) {
    // The last dot decides, so "B1.RCP.tmp" has the extension "tmp" and is no match for "RCP".
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr)
        return false;
    if (ext[0] == '.')
        ++ext;
    // "RC?" matches any third character, as the listing of queue files needs.
    size_t n = std::strlen(ext);
    // Equal lengths keep the loop inside both strings and make "?" stand for exactly one
    // character: "RC?" matches "b1.rcn" but not "B1.RC".
    if (std::strlen(dot + 1) != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (ext[i] != '?' && toupper(static_cast<unsigned char>(dot[1 + i])) !=
                                 toupper(static_cast<unsigned char>(ext[i])))
            return false;
    return true;
}

} // namespace

// Names come in the order readdir gives them, unsorted. A directory that cannot be opened gives
// the same empty list as one with no match.
std::vector<std::string> ListFiles(const std::string& directory, const char* ext) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.' || !extensionIs(entry->d_name, ext))
            continue;
        if (entry->d_type == DT_DIR)
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

std::vector<std::string> ListSubdirectories(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        // Some file systems report no type; only for their entries is a stat spent.
        if (entry->d_type == DT_DIR ||
            (entry->d_type == DT_UNKNOWN && IsDirectory(directory + "/" + entry->d_name)))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone: the name is
// taken either way.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsCopyOf(int folder, const std::string& name, const std::string& held,
              const std::string& head) {
    // Without O_NONBLOCK a FIFO planted under the name would hold the open.
    int copy = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A symbolic link under the name ends here as well, because O_NOFOLLOW makes the open fail.
    if (copy < 0)
        return false;
    int source = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        ::close(copy);
        return false;
    }
    // Reads exactly size bytes unless the file ends first.
    auto readFull = [](int fd, char* to, size_t size) {
        size_t got = 0;
        // One read may return fewer bytes than asked for, which the comparison below would mistake
        // for the end of the file.
        while (got < size) {
            ssize_t n = ::read(fd, to + got, size - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        return got;
    };
    // With an empty head nothing is read and the two empty strings are equal, so the comparison
    // starts at the copy's first byte.
    std::string start(head.size(), '\0');
    bool same = readFull(copy, start.data(), start.size()) == head.size() && start == head;
    std::vector<char> a(65536), b(65536); // a rare path: only a file of the same size
    while (same) {
        size_t n = readFull(source, a.data(), a.size());
        same = readFull(copy, b.data(), n) == n && std::memcmp(a.data(), b.data(), n) == 0;
        // A short block marks the end of held. With 65536 bytes in held, the first round compares
        // them all, the second gets n = 0, and the one-byte read must then find nothing: a copy
        // one byte longer is refused here.
        if (n < a.size()) {
            same = same && readFull(copy, b.data(), 1) == 0; // the copy ends there too
            break;
        }
    }
    ::close(source);
    ::close(copy);
    return same;
}

// Directories, FIFOs and other non-regular files give -1 as well, which keeps them apart from an
// empty file's 0.
int64_t FileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

std::string WithExtension(const std::string& path, const char* ext) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot counts only after the last slash: "x.d/B1" with "MSG" becomes "x.d/B1.MSG", not
    // "x.MSG".
    std::string base = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                           ? path.substr(0, dot)
                           : path;
    return base + "." + (ext[0] == '.' ? ext + 1 : ext);
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool CopyFileNew(const std::string& from, const std::string& to) {
    return SpoolCopyFile(from.c_str(), to.c_str(), nullptr, nullptr, 0, 0) != FALSE;
}

void LogError(ServerHandle* server, const char* flag, DWORD messageId,
              const std::vector<std::string>& inserts) {
    DWORD destinations = 0;
    // An unset flag or an empty set of destinations ends the call before a record is opened.
    if (!GetLoggingFlag(server, flag, &destinations) || destinations == 0)
        return;
    std::vector<const char*> texts;
    // The loop must take references: texts holds pointers into the strings of inserts, and
    // pointers into copies would dangle before the append below.
    for (const std::string& s : inserts)
        texts.push_back(s.c_str());
    LogRecord* record = XLogOpenRecord(server, kServiceName);
    XLogAppendToRecordArray(LOG_TYPE_ERR, record, destinations, messageId,
                            static_cast<DWORD>(texts.size()), texts.data());
    XLogCloseRecord(record);
}

} // namespace outbearer
