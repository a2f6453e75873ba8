// The runtime file's recovery: folder lock, log owner note, set-asides of
// damaged files, replaced files and the age mark of the keys before a file.
#include "platform/runtime_recovery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/registry.h"

namespace mvreg {
namespace {

// A runtime file's mark: the newest key of its hive when the file took over.
constexpr const char* kKeysBeforeRuntime = "KeysBeforeRuntime";

std::atomic<MvRegNoticeSink> g_noticeSink{nullptr};

// The log files beside a runtime file belong to the file whose device and
// inode are noted in "<file>-owner": a file moved over the live one (an
// older copy put back) under running services must never take the live
// file's log, which SQLite would apply to it page by page.
std::string ownerText(const struct stat& st) {
    return std::to_string(static_cast<uint64_t>(st.st_dev)) + " " +
           std::to_string(static_cast<uint64_t>(st.st_ino)) + "\n";
}

// A name beside path for what is set aside from it ("<path>.<tag>-<UTC
// time>-<pid>").
std::string asideName(const std::string& path, const char* tag) {
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm utc {};
    if (gmtime_r(&now, &utc) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    return path + "." + tag + "-" + stamp + "-" + std::to_string(getpid());
}

// Notes the file at path as the owner of the log files beside it. What
// stands at the note's place and is no file (a directory) is set aside.
void noteLogOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    std::string text = ownerText(st);
    std::string note = path + "-owner";
    std::string temp = note + ".new-" + std::to_string(getpid());
    ::unlink(temp.c_str()); // whatever it is: never opened or waited on
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (ok && ::rename(temp.c_str(), note.c_str()) != 0 &&
        (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
        std::string aside = asideName(note, "set-aside");
        if (::rename(note.c_str(), aside.c_str()) == 0) {
            notice("The registry's note " + note + " was no file: set aside as " + aside);
            ok = ::rename(temp.c_str(), note.c_str()) == 0;
        } else {
            ok = false;
        }
    }
    if (!ok)
        ::unlink(temp.c_str());
}

// Keeps the newest kKeptAside files set aside (with their logs) and removes
// older ones: each holds little worth keeping once the next came.
constexpr size_t kKeptAside = 3;
void pruneSetAside(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string prefix = path.substr(dir.size() + 1) + ".damaged-";
    std::vector<std::pair<time_t, std::string>> found;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            struct stat st {};
            if (name.compare(0, prefix.size(), prefix) == 0 &&
                name.find("-wal") == std::string::npos &&
                ::stat((dir + "/" + name).c_str(), &st) == 0)
                found.emplace_back(st.st_mtime, name);
        }
        ::closedir(d);
    }
    if (found.size() <= kKeptAside)
        return;
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i + kKeptAside < found.size(); ++i) {
        ::unlink((dir + "/" + found[i].second).c_str());
        ::unlink((dir + "/" + found[i].second + "-wal").c_str());
    }
}

const std::string& keysBeforeMark() {
    static const std::string* name = new std::string(fold(kKeysBeforeRuntime));
    return *name;
}

} // namespace

LONG openError(int err) {
    return err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0)
        ::close(fd_); // a directory: no lock of the hive's files goes with it
}

bool FolderLock::take(const std::string& dir, bool exclusive, ULONGLONG deadline) {
    if (fd_ < 0)
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        return false;
    for (unsigned attempt = 0;; ++attempt) {
        if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (!pauseBefore(deadline, attempt))
            return false;
    }
}

// Whether a runtime file is missing or empty: a file SQLite has made is never
// empty (its header is written with WAL mode), so an empty one was emptied
// or never finished. Its log files belong to what was there before.
bool needsMaking(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

LogOwner logOwner(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return LogOwner::Belongs;
    // Never waited on: a note that is no regular file, or cannot be read,
    // says nothing (and is written over).
    int fd = ::open((path + "-owner").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? LogOwner::Foreign
                                                                     : LogOwner::Unnoted;
    struct stat note {};
    if (::fstat(fd, &note) != 0 || !S_ISREG(note.st_mode)) {
        ::close(fd);
        return LogOwner::Unnoted;
    }
    char text[64];
    ssize_t got = ::read(fd, text, sizeof text);
    ::close(fd);
    return got > 0 && std::string(text, static_cast<size_t>(got)) == ownerText(st)
               ? LogOwner::Belongs
               : LogOwner::Foreign;
}

// Makes a runtime file anew under the folder's exclusive lock: an emptied one
// is put aside (its connections notice the path names another file now), and
// the log files of what was there go, so the new file shares nothing with it.
bool makeRuntimeFile(const std::string& path, const std::string& dir, FolderLock& folder,
                     ULONGLONG deadline, bool* made, LONG* error) {
    if (!folder.take(dir, true, deadline)) {
        *error = ERROR_BUSY;
        return false;
    }
    if (!needsMaking(path))
        return true; // made meanwhile by another process
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        ::unlink(path.c_str());
    for (const char* suffix : {"-wal", "-shm"})
        ::unlink((path + suffix).c_str());
    if (mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST) {
        *error = openError(errno);
        return false;
    }
    noteLogOwner(path);
    *made = true;
    return true;
}

// Under the folder's exclusive lock, drops log files that belong to another
// file than the one at path (what was there before it was replaced).
bool dropForeignLog(const std::string& path, const std::string& dir, FolderLock& folder,
                    ULONGLONG deadline, LONG* error) {
    if (!folder.take(dir, true, deadline)) {
        *error = ERROR_BUSY;
        return false;
    }
    LogOwner owner = logOwner(path);
    if (owner == LogOwner::Belongs)
        return true;
    if (owner == LogOwner::Foreign) {
        for (const char* suffix : {"-wal", "-shm"})
            ::unlink((path + suffix).c_str());
        notice("The registry's runtime file " + path +
               " was replaced: the log of the file it replaced was dropped");
    }
    noteLogOwner(path);
    return true;
}

// Tells the operator (through the sink the process set, else syslog).
void notice(const std::string& text) {
    if (MvRegNoticeSink sink = g_noticeSink.load())
        sink(text.c_str());
    else
        syslog(LOG_MAIL | LOG_ERR, "%s", text.c_str());
}

// Puts a damaged runtime file aside (or a hive file that is no regular
// file), with its log, under a name of its own (kept for the operator), so
// that it is made anew as a lost one is: it holds only values made again
// from elsewhere. Nothing is moved when the path no longer names the file
// found damaged (another process was first).
bool setAside(const std::string& path, dev_t dev, ino_t ino, const std::string& why, LONG* error) {
    std::string dir = path.substr(0, path.rfind('/'));
    FolderLock folder;
    if (!folder.take(dir, true, GetTickCount64() + 3 * kBusyMs)) {
        *error = ERROR_BUSY;
        return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
        return true;
    std::string aside = asideName(path, "damaged");
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        *error = openError(errno);
        notice("The registry's file " + path + " was " + why +
               " and cannot be set aside: " + std::strerror(errno));
        return false;
    }
    ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
    pruneSetAside(path);
    notice("The registry's file " + path + " was " + why + ": set aside as " + aside +
           " and made anew");
    return true;
}

// Whether a runtime file's connection should give way to a new one: its
// file was deleted, emptied or replaced, or could only be opened for reading
// (it may be writable again). Looked at now and then, never in a transaction
// or read group.
bool fileReplaced(Connection& c) {
    if (c.file.empty() || c.depth > 0 || c.grouped || c.writing)
        return false;
    if (c.damaged)
        return true;
    if (sqlite3_db_readonly(c.db(), "main") == 1)
        return true;
    ULONGLONG now = GetTickCount64();
    if (now - c.checkedAt < 50)
        return false;
    c.checkedAt = now;
    struct stat st {};
    return ::stat(c.file.c_str(), &st) != 0 || st.st_size == 0 ||
           static_cast<uint64_t>(st.st_dev) != c.fileDev ||
           static_cast<uint64_t>(st.st_ino) != c.fileIno;
}

// Raises the runtime file's mark of the keys made before it took over to
// the newest key of its hive (key ids are never used twice).
LONG markKeysBefore(Connection& runtime, Connection& hive) {
    int64_t newest = 0;
    LONG error = read(hive, [&] {
        int rc = queryRow(hive.db(), "SELECT coalesce(max(id), 0) FROM keys",
                          [&](sqlite3_stmt* st) { newest = sqlite3_column_int64(st, 0); });
        if (rc != SQLITE_OK)
            fail(rc);
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS)
        return error;
    uint64_t before = 0;
    return raiseMark(runtime, keysBeforeMark(), static_cast<uint64_t>(newest), &before);
}

LONG keyOlderThanRuntime(Connection& runtime, int64_t id, bool* older) {
    uint64_t mark = 0;
    LONG rc = readMark(runtime, keysBeforeMark(), &mark);
    *older = rc == ERROR_SUCCESS && id > 0 && static_cast<uint64_t>(id) <= mark;
    return rc;
}

LONG forgetRuntimeValues(Connection& runtime, const std::vector<std::string>& unames) {
    if (runtime.owner == kNoHive)
        return ERROR_INVALID_HANDLE;
    LONG error = ERROR_SUCCESS;
    Connection* hive = connection(runtime.owner, &error);
    if (hive == nullptr)
        return error;
    // The keys are marked first: a kill before the values go leaves them
    // counted again from what is left, never trusted.
    error = markKeysBefore(runtime, *hive);
    if (error != ERROR_SUCCESS || unames.empty())
        return error;
    std::string sql = "DELETE FROM vals WHERE key <> 0 AND uname IN (?";
    for (size_t i = 1; i < unames.size(); ++i)
        sql += ", ?";
    sql += ")";
    return write(runtime, [&]() -> LONG {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(runtime.db(), sql.c_str(), -1, &st, nullptr);
        for (size_t i = 0; rc == SQLITE_OK && i < unames.size(); ++i)
            rc = sqlite3_bind_text(st, static_cast<int>(i + 1), unames[i].c_str(),
                                   static_cast<int>(unames[i].size()), SQLITE_STATIC);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE)
            fail(rc);
        return ERROR_SUCCESS;
    });
}

} // namespace mvreg

extern "C" void MvRegSetNoticeSink(MvRegNoticeSink sink) {
    mvreg::g_noticeSink.store(sink);
}
