// A hive's files under running services: the folder lock, the note naming a
// file with its log and index, take-overs of files put back, files made
// anew, set-asides and the age mark of the keys before a runtime file.
#include "platform/hive_recovery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fd_io.h"
#include "platform/registry.h"

namespace mvreg {
namespace {

// A runtime file's mark: the newest key of its hive when the file took over.
constexpr const char* kKeysBeforeRuntime = "KeysBeforeRuntime";

// settle()'s answer when what stands at the path moved while it worked: it
// is looked at again.
constexpr LONG kMovedMeanwhile = -1;

std::atomic<MvRegNoticeSink> g_noticeSink{nullptr};

FileId idOf(const struct statx& st) {
    FileId id{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, 0};
    if ((st.stx_mask & STATX_BTIME) != 0 && st.stx_btime.tv_sec > 0)
        id.born = static_cast<uint64_t>(st.stx_btime.tv_sec) * 1000000000u + st.stx_btime.tv_nsec;
    return id;
}

std::optional<FileId> fileId(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0)
        return std::nullopt;
    return idOf(st);
}

std::string dirOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// What "<file>-owner" says: the three files made together, or the file alone
// (a note of an older build: device and inode).
struct Note {
    enum Kind { Missing, Unreadable, Garbage, FileOnly, Whole } kind = Missing;
    HiveFiles files;
};

std::string noteText(const HiveFiles& files) {
    std::string text;
    for (const std::optional<FileId>& id : {files.file, files.log, files.index})
        for (uint64_t n : {id->dev, id->ino, id->born})
            text += (text.empty() ? "" : " ") + std::to_string(n);
    return text + "\n";
}

// Never waited on: a note that is no regular file says nothing.
Note readNote(const std::string& path) {
    Note note;
    int fd = ::open((path + "-owner").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
            note.kind = Note::Unreadable;
        return note;
    }
    struct stat st {};
    char text[256];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        got = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    if (got < 0)
        return note;
    text[got] = '\0';
    unsigned long long n[9] = {};
    int used = 0,
        count = std::sscanf(text, "%llu %llu %llu %llu %llu %llu %llu %llu %llu%n", &n[0], &n[1],
                            &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8], &used);
    if (count == 9 && used == got - 1 && text[used] == '\n') {
        note.kind = Note::Whole;
        note.files =
            HiveFiles{FileId{n[0], n[1], n[2]}, FileId{n[3], n[4], n[5]}, FileId{n[6], n[7], n[8]}};
        return note;
    }
    used = 0;
    count = std::sscanf(text, "%llu %llu%n", &n[0], &n[1], &used);
    if (count == 2 && used == got - 1 && text[used] == '\n') {
        note.kind = Note::FileOnly;
        note.files.file = FileId{n[0], n[1], 0};
        return note;
    }
    note.kind = Note::Garbage;
    return note;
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

// Notes the three files at path as made together. What stands at the
// note's place and is no file (a directory) is set aside.
void writeNote(const std::string& path) {
    HiveFiles files = hiveFilesAt(path);
    if (!files.file || !files.log || !files.index)
        return;
    std::string text = noteText(files);
    std::string note = path + "-owner";
    std::string temp = note + ".new-" + std::to_string(getpid());
    ::unlink(temp.c_str()); // whatever it is: never opened or waited on
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    bool ok = MvWriteAll(fd, text.data(), text.size()) != FALSE;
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
    std::string dir = dirOf(path);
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

// Makes an empty private file, unless something stands there.
bool makeEmpty(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Copies the regular file at from into a new private file at to; *id: the
// file copied. errno set on failure (ENOENT: nothing there).
bool copyFile(const std::string& from, const std::string& to, FileId* id) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return false;
    struct statx st {};
    bool ok = ::statx(in, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME | STATX_TYPE, &st) == 0;
    if (ok && !S_ISREG(st.stx_mode)) {
        errno = EINVAL;
        ok = false;
    }
    int out = -1;
    if (ok) {
        *id = idOf(st);
        out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        ok = out >= 0 && MvCopyAll(in, out) != FALSE && ::fsync(out) == 0;
    }
    int saved = errno;
    ::close(in);
    if (out >= 0)
        ::close(out);
    errno = saved;
    return ok;
}

void removeWithLogs(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        ::unlink((path + suffix).c_str());
}

// Removes the file at path when it is the one named by id; false, leaving
// what stands there, when another file came in its place.
bool removeIfStill(const std::string& path, const FileId& id) {
    std::string gone = path + ".gone-" + std::to_string(getpid());
    if (::rename(path.c_str(), gone.c_str()) != 0)
        return errno == ENOENT;
    if (fileId(gone) == id) {
        ::unlink(gone.c_str());
        return true;
    }
    if (::renameat2(AT_FDCWD, gone.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
        notice("The registry's file " + path + " was put back twice at once: the first kept as " +
               gone);
    return false;
}

// Moves the file at path and, with log, its log aside as damaged (the folder's
// exclusive lock held); nothing moves when the path no longer names it.
bool moveAside(const std::string& path, const FileId& file, bool log, const std::string& why,
               LONG* error) {
    if (fileId(path) != file)
        return true;
    std::string aside = asideName(path, "damaged");
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        *error = openError(errno);
        notice("The registry's file " + path + " was " + why +
               " and cannot be set aside: " + std::strerror(errno));
        return false;
    }
    if (log)
        ::rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    pruneSetAside(path);
    notice("The registry's file " + path + " was " + why + ": set aside as " + aside +
           " and made anew");
    return true;
}

// What SQLite makes of a private copy of a hive file (and of its log, when
// one was copied beside it): the log folded into the file and, with check,
// its full integrity check (the files are small). SQLITE_OK when whole.
int foldAndCheck(const std::string& copy, bool check) {
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK && check)
        rc = checkWhole(db);
    int closed = sqlite3_close(db);
    return rc != SQLITE_OK ? rc : closed;
}

// Whether SQLite finds the file at path, as it stands with its log, damaged:
// told on a private copy of the two, so what one process made of them (an
// index of another log) never makes a whole file look damaged.
bool damagedWithItsLog(const std::string& path) {
    std::string copy = asideName(path, "check");
    removeWithLogs(copy);
    FileId id;
    bool damaged = true; // a copy that cannot be made tells nothing: as found
    // The log first: pages a checkpoint moves into the file meanwhile are then in both.
    if ((copyFile(path + "-wal", copy + "-wal", &id) || errno == ENOENT) &&
        copyFile(path, copy, &id))
        damaged = foldAndCheck(copy, true) != SQLITE_OK;
    removeWithLogs(copy);
    return damaged;
}

// Makes a hive file anew with its log and index, and notes the three.
LONG makeAnew(const std::string& path) {
    removeWithLogs(path);
    if (::mknod(path.c_str(), S_IFREG | 0600, 0) != 0 && errno != EEXIST)
        return openError(errno);
    makeEmpty(path + "-wal");
    makeEmpty(path + "-shm");
    writeNote(path);
    return ERROR_SUCCESS;
}

// Takes over what stands at path, under the folder's exclusive lock: the
// file (with its log when keepLog) is copied privately, its log folded in,
// synced, and moved into place as a new file; the log and index there go
// and empty ones are made, so no process opens the new file with anything
// another one has open. A runtime file SQLite finds damaged is set aside
// and made anew. Put in place before the old log goes: a kill at any step
// leaves a file whole with its content, and a log the next open judges again.
LONG takeOver(const std::string& path, bool runtimeFile, const HiveFiles& now, bool keepLog,
              const std::string& why, bool* made) {
    const std::string temp = path + ".takeover-" + std::to_string(getpid());
    removeWithLogs(temp);
    FileId log, file;
    bool copied =
        (!keepLog || copyFile(path + "-wal", temp + "-wal", &log)) && copyFile(path, temp, &file);
    int err = errno;
    if (!copied || (keepLog && log != *now.log) || file != *now.file) {
        removeWithLogs(temp);
        return !copied && err != ENOENT ? openError(err) : kMovedMeanwhile;
    }
    struct stat st {};
    int rc = ::stat(temp.c_str(), &st) == 0 && st.st_size > 0 ? foldAndCheck(temp, runtimeFile)
                                                              : SQLITE_OK;
    if (rc != SQLITE_OK) {
        removeWithLogs(temp);
        if (!runtimeFile)
            return win32FromSqlite(rc); // left as it is: a hive is never made anew
        LONG error = ERROR_SUCCESS;
        if (!moveAside(path, file, keepLog, "damaged", &error))
            return error;
        *made = true;
        return makeAnew(path);
    }
    int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!synced || ::rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        removeWithLogs(temp);
        return openError(err);
    }
    MvSyncFolder(dirOf(path).c_str());
    removeWithLogs(temp);
    if (now.log && !removeIfStill(path + "-wal", *now.log))
        return kMovedMeanwhile;
    ::unlink((path + "-shm").c_str());
    if (!makeEmpty(path + "-wal") || !makeEmpty(path + "-shm"))
        return kMovedMeanwhile;
    writeNote(path);
    notice("The registry's file " + path + " " + why + ": taken over as a new file");
    return ERROR_SUCCESS;
}

// Whether a runtime file is missing or empty: a file SQLite has made is never
// empty (its header is written with WAL mode), so an empty one was emptied
// or never finished. Its log files belong to what was there before.
bool needsMaking(const std::string& path, bool runtimeFile) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || (runtimeFile && st.st_size == 0);
}

// Whether the files at path are the three noted, ready to open.
bool settled(const std::string& path, bool runtimeFile, const HiveFiles& now) {
    if (needsMaking(path, runtimeFile) || !now.file || !now.log || !now.index)
        return false;
    Note note = readNote(path);
    return note.kind == Note::Whole && note.files == now;
}

// Brings the files at path to three noted ones, under the folder's
// exclusive lock: a missing or emptied file is made anew; files without a
// note (made before notes were kept) are noted as they are; anything else
// is taken over, with the log beside it unless that log is the one noted
// with another file (the live log of a file replaced by a copy). A log put
// back under the noted file goes with it.
LONG settle(const std::string& path, bool runtimeFile, bool* made, bool* changed) {
    if (needsMaking(path, runtimeFile)) {
        *made = runtimeFile;
        *changed = true;
        return makeAnew(path);
    }
    HiveFiles now = hiveFilesAt(path);
    if (!now.file)
        return kMovedMeanwhile;
    Note note = readNote(path);
    if (note.kind == Note::Unreadable)
        return ERROR_TOO_MANY_OPEN_FILES; // nothing judged, nothing dropped
    if (note.kind == Note::Whole && note.files == now)
        return ERROR_SUCCESS;
    bool sameInode = note.files.file && note.files.file->dev == now.file->dev &&
                     note.files.file->ino == now.file->ino;
    if (note.kind == Note::Missing || (note.kind == Note::FileOnly && sameInode)) {
        if (!now.log)
            makeEmpty(path + "-wal");
        if (!now.index)
            makeEmpty(path + "-shm");
        writeNote(path);
        return ERROR_SUCCESS;
    }
    bool foreignLog = now.log && (note.kind != Note::Whole ||
                                  (note.files.file != now.file && note.files.log == now.log));
    *changed = true;
    bool keepLog = now.log && !foreignLog;
    bool sameFile = note.kind == Note::Whole && note.files.file == now.file;
    std::string why = sameFile  ? (keepLog ? "had another log or index beside it: kept the log"
                                           : "had its log removed")
                      : keepLog ? "was put back with its log: kept it"
                      : now.log ? "was put back without its log: dropped the log of the file "
                                  "it replaced"
                                : "was put back without a log";
    return takeOver(path, runtimeFile, now, keepLog, why, made);
}

} // namespace

LONG openError(int err) {
    return err == EACCES || err == EPERM    ? ERROR_ACCESS_DENIED
           : err == ENOSPC || err == EDQUOT ? ERROR_DISK_FULL
                                            : ERROR_CANTOPEN;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0)
        ::close(fd_); // a directory: no lock of the hive's files goes with it
}

bool FolderLock::take(const std::string& dir, bool exclusive, ULONGLONG deadline, LONG* error) {
    if (fd_ < 0)
        fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = openError(errno); // another user's folder is no wait
        return false;
    }
    for (unsigned attempt = 0;; ++attempt) {
        if (::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || !pauseBefore(deadline, attempt)) {
            *error = ERROR_BUSY;
            return false;
        }
    }
}

HiveFiles hiveFilesAt(const std::string& path) {
    return HiveFiles{fileId(path), fileId(path + "-wal"), fileId(path + "-shm")};
}

bool readyFiles(const std::string& path, bool runtimeFile, FolderLock& folder, ULONGLONG deadline,
                HiveFiles* files, bool* made, bool* changed, LONG* error) {
    const std::string dir = dirOf(path);
    *made = *changed = false;
    for (unsigned attempt = 0;; ++attempt) {
        if (!folder.take(dir, false, deadline, error))
            return false;
        HiveFiles now = hiveFilesAt(path);
        if (settled(path, runtimeFile, now)) {
            *files = now;
            return true;
        }
        if (!folder.take(dir, true, deadline, error))
            return false;
        // Settled files are opened under the exclusive lock still: a file
        // made anew is empty until SQLite has written it.
        LONG rc = settle(path, runtimeFile, made, changed);
        if (rc == ERROR_SUCCESS) {
            *files = hiveFilesAt(path);
            return true;
        }
        if (rc != kMovedMeanwhile) {
            *error = rc;
            return false;
        }
        // A put-back still under way: looked at again in a moment.
        if (!pauseBefore(deadline, attempt)) {
            *error = ERROR_BUSY;
            return false;
        }
    }
}

// Tells the operator (through the sink the process set, else the system
// log, else stderr).
void notice(const std::string& text) {
    if (MvRegNoticeSink sink = g_noticeSink.load())
        sink(text.c_str());
    else if (::access("/dev/log", F_OK) != 0) // no log daemon: the operator reads stderr
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    else
        syslog(LOG_MAIL | LOG_ERR, "%s", text.c_str());
}

// Puts a damaged runtime file aside (or a hive file that is no regular
// file), with its log, under a name of its own (kept for the operator), so
// that it is made anew as a lost one is: it holds only values made again
// from elsewhere. Nothing is moved when the path no longer names the file
// found damaged (another process was first), nor when a private copy of it
// with its log is whole (what this process met was not the file).
bool setAside(const std::string& path, dev_t dev, ino_t ino, const std::string& why, LONG* error) {
    FolderLock folder;
    if (!folder.take(dirOf(path), true, GetTickCount64() + 3 * kBusyMs, error))
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
        return true;
    if (S_ISREG(st.st_mode) && !damagedWithItsLog(path))
        return true;
    std::optional<FileId> file = fileId(path);
    return !file || moveAside(path, *file, true, why, error);
}

bool fileReplaced(Connection& c) {
    if (c.file.empty() || c.depth > 0 || c.grouped || c.writing)
        return false;
    if (c.damaged)
        return true;
    bool runtimeFile = c.runtime == kNoHive;
    if (runtimeFile && sqlite3_db_readonly(c.db(), "main") == 1)
        return true;
    ULONGLONG now = GetTickCount64();
    if (now - c.checkedAt < 50)
        return false;
    c.checkedAt = now;
    // A path that cannot be looked at (the process took another user's
    // identity) tells nothing: the connection stays.
    struct stat st {};
    if (::stat(c.file.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return (runtimeFile && st.st_size == 0) || hiveFilesAt(c.file) != c.files;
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
