// The hive's SQLite store: per-thread connections, statements, busy retry and transactions.
#include "platform/registry_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/fd_io.h"
#include "platform/registry.h"
#include "platform/registry_cache.h"
#include "platform/root.h"
#include "platform/hive_recovery.h"

namespace mvreg {
namespace {

// A busy operation is retried from the start until kRetryMs has passed.
constexpr ULONGLONG kRetryMs = 120000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL, name TEXT NOT NULL, uname TEXT NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, uname);"
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL, name TEXT NOT NULL, uname TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, uname);"
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id);"
    "INSERT OR IGNORE INTO keys(id, parent, name, uname) VALUES(1, 0, '', '');";

// A runtime file: the hive's values table alone, its key column naming the
// hive's key ids.
constexpr const char* kRuntimeSchema =
    "CREATE TABLE IF NOT EXISTS vals(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL, name TEXT NOT NULL, uname TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS vals_by_name ON vals(key, uname);"
    "CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id);";

// What the running services write as they work (mailboxes, domains, the
// server's quota scan, the delivery agent's dial-up state, a digest list's
// issue number, the IMAP server's UIDVALIDITY mark), never an administrator;
// and the message-id counter, stepped for every message.
const char* const kRuntimeNames[] = {
    "QuotaMsgSize",
    "QuotaNoMsgs",
    "QuotaTotSize",
    "QuotaLimitTime",
    "QuotaTriggerTime",
    "QuotaLastChecked",
    "QuotaSiteMsgSize",
    "QuotaSiteNoMsgs",
    "QuotaSiteTotSize",
    "QuotaSiteLastChecked",
    "MbxLastAccIntakegate",
    "MbxLastAccClient",
    "CurrentMessagePath",
    "CurInstance",
    "RetryNow",
    "DialupNow",
    "DialupTime",
    "DialupUnconditionally",
    "DialupStatus",
    "DigestMessageNo",
    "UidValidityMark",
};
constexpr const char* kIdCounterName = "LASTMSGID";

#define MV_SUBTREE(start)                                                                          \
    "WITH RECURSIVE t(id) AS (" start                                                              \
    " UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "

constexpr const char* kSql[kStmtCount] = {
    /* kFindKey */ "SELECT id FROM keys WHERE parent = ?1 AND uname = ?2",
    /* kKeyExists */ "SELECT 1 FROM keys WHERE id = ?1",
    /* kAddKey */ "INSERT INTO keys(parent, name, uname) VALUES(?1, ?2, ?3)",
    /* kGetValue */ "SELECT type, data FROM vals WHERE key = ?1 AND uname = ?2",
    /* kSetValue */
    "INSERT INTO vals(key, name, uname, type, data) SELECT ?1, ?2, ?3, ?4, ?5 FROM keys"
    " WHERE id = ?1 ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type,"
    " data = excluded.data",
    /* kDeleteValue */ "DELETE FROM vals WHERE key = ?1 AND uname = ?2",
    /* kEnumKey */
    "SELECT name, uname FROM keys WHERE parent = ?1 ORDER BY uname LIMIT 1 OFFSET ?2",
    /* kEnumKeyAfter */
    "SELECT name, uname FROM keys WHERE parent = ?1 AND uname > ?2 ORDER BY uname LIMIT 1",
    /* kEnumValue */
    "SELECT name, type, data, id FROM vals WHERE key = ?1 ORDER BY id LIMIT 1 OFFSET ?2",
    /* kEnumValueAfter */
    "SELECT name, type, data, id FROM vals WHERE key = ?1 AND id > ?2 ORDER BY id LIMIT 1",
    /* kDataVersion */ "PRAGMA data_version",
    /* kKeyInfo */
    "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0) FROM keys WHERE parent = ?1",
    /* kValueInfo */
    "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0),"
    " coalesce(max(length(data)), 0) FROM vals WHERE key = ?1",
    /* kCountSubKeys */ "SELECT EXISTS(SELECT 1 FROM keys WHERE parent = ?1)",
    /* kDeleteTreeVals */ MV_SUBTREE("SELECT ?1") "DELETE FROM vals WHERE key IN t",
    /* kDeleteTreeKeys */ MV_SUBTREE("SELECT ?1") "DELETE FROM keys WHERE id IN t",
    /* kDeleteBelowVals */
    MV_SUBTREE("SELECT id FROM keys WHERE parent = ?1") "DELETE FROM vals WHERE key IN t",
    /* kDeleteBelowKeys */
    MV_SUBTREE("SELECT id FROM keys WHERE parent = ?1") "DELETE FROM keys WHERE id IN t",
    /* kDeleteOwnVals */ "DELETE FROM vals WHERE key = ?1",
    /* kKeyName */ "SELECT name FROM keys WHERE id = ?1",
    /* kRuntimeSet */
    "INSERT INTO vals(key, name, uname, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(key, uname) DO UPDATE SET type = excluded.type, data = excluded.data",
    /* kRuntimeAny */ "SELECT 1 FROM vals WHERE key = ?1 LIMIT 1",
    /* kGetMark */ "SELECT data FROM vals WHERE key = 0 AND uname = ?1",
    /* kSetMark */
    "INSERT INTO vals(key, name, uname, type, data) VALUES(0, ?1, ?1, 11, ?2)"
    " ON CONFLICT(key, uname) DO UPDATE SET data = excluded.data",
};
#undef MV_SUBTREE

std::atomic<uint64_t> g_generation{1};
std::atomic<uint64_t> g_forks{0};

std::mutex g_hiveLock;
std::vector<std::string>* g_hivePaths = new std::vector<std::string>;
std::unordered_map<std::string, uint32_t>* g_hiveIndex =
    new std::unordered_map<std::string, uint32_t>;
// Connections inherited through fork are never touched again; kept reachable.
std::vector<Connection*>* g_abandoned = new std::vector<Connection*>;
// One writers' gate per hive index, under g_hiveLock; elements never move.
std::deque<WriterGate>* g_writers = new std::deque<WriterGate>;
// Per hive index, under g_hiveLock: the index of its runtime file (kNoHive
// until asked), and whether it is a runtime file itself.
std::vector<uint32_t>* g_runtimeOf = new std::vector<uint32_t>;
std::vector<bool>* g_isRuntime = new std::vector<bool>;

const int kAtFork = pthread_atfork(nullptr, nullptr, [] {
    g_forks.fetch_add(1);
    // A parent's thread may have been through one: the child gets open ones.
    g_writers = new std::deque<WriterGate>(g_writers->size());
});

struct ThreadCache {
    uint64_t generation = 0;
    uint64_t forks = 0;
    std::vector<std::unique_ptr<Connection>> conns;
    uint32_t machine = kNoHive; // hives of the predefined keys under the current root
    uint32_t user = kNoHive;

    void sync() {
        uint64_t forksNow = g_forks.load(std::memory_order_relaxed);
        if (forks != forksNow) {
            // A forked child must not use or close its parent's SQLite objects.
            for (auto& c : conns) {
                if (c) {
                    c->abandon();
                    g_abandoned->push_back(c.release());
                }
            }
            conns.clear();
            forks = forksNow;
        }
        uint64_t genNow = g_generation.load(std::memory_order_acquire);
        if (generation != genNow) {
            conns.clear();
            machine = user = kNoHive;
            generation = genNow;
        }
    }
};
thread_local ThreadCache t_cache;

void pause(unsigned attempt) {
    thread_local std::minstd_rand jitter(static_cast<unsigned>(getpid()) ^
                                         static_cast<unsigned>(GetTickCount64()));
    unsigned ms = 1 + (attempt < 6 ? attempt * 2 : 10);
    Sleep(ms + jitter() % 5);
}

// SQLite's own busy wait sleeps up to 100 ms at a time, while another
// process keeps the write lock for a commit of well under a millisecond: the
// lock is polled at short intervals instead, for at most kBusyMs.
int busyWait(void*, int count) {
    thread_local ULONGLONG since = 0;
    ULONGLONG now = GetTickCount64();
    if (count == 0)
        since = now;
    else if (now - since >= static_cast<ULONGLONG>(kBusyMs))
        return 0;
    usleep(count < 6 ? 50u << count : 2000u);
    return 1;
}

int execRetry(sqlite3* db, const char* sql, ULONGLONG deadline) {
    for (unsigned attempt = 0;; ++attempt) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (!isBusy(rc) || !pauseBefore(deadline, attempt))
            return rc;
    }
}

// Opens the files readyFiles readied, makes the schema when missing and,
// with check, runs SQLite's full integrity check.
std::unique_ptr<Connection> openReady(const std::string& path, bool runtimeFile, bool check,
                                      LONG* error) {
    // SQLite's allocation statistics take one process-wide lock per malloc:
    // every reader thread would queue on it. Only possible before SQLite is
    // initialised (a refusal, when it already is, changes nothing).
    static std::once_flag noMemoryStatistics;
    std::call_once(noMemoryStatistics, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });

    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = win32FromSqlite(rc);
        sqlite3_close(db);
        return nullptr;
    }
    auto conn = std::make_unique<Connection>(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, busyWait, nullptr);
    ULONGLONG deadline = GetTickCount64() + (runtimeFile ? 3 * kBusyMs : kRetryMs);
    // The log and its index stay when the last connection closes: they are
    // made with the file, and one closing on a file replaced meanwhile would
    // else delete the new file's by name.
    int keep = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);

    // The log is flushed after each commit, outside the write lock (flushLog),
    // so writers of every process share the file system's journal flushes.
    rc = execRetry(db, "PRAGMA synchronous=NORMAL", deadline);
    bool wal = false;
    for (unsigned attempt = 0; rc == SQLITE_OK && !wal; ++attempt) {
        rc = queryRow(db, "PRAGMA journal_mode=WAL", [&](sqlite3_stmt* st) {
            const unsigned char* mode = sqlite3_column_text(st, 0);
            wal =
                mode != nullptr && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0;
        });
        if (isBusy(rc) && pauseBefore(deadline, attempt))
            rc = SQLITE_OK;
        else if (rc == SQLITE_OK && !wal)
            rc = SQLITE_CANTOPEN; // the file cannot be put in WAL mode
    }

    // The schema: made once, by whichever process gets there first.
    for (unsigned attempt = 0; rc == SQLITE_OK; ++attempt) {
        bool present = false;
        rc = queryRow(db, "SELECT count(*) FROM sqlite_master WHERE name = 'vals'",
                      [&](sqlite3_stmt* st) { present = sqlite3_column_int(st, 0) > 0; });
        if (rc == SQLITE_OK && present)
            break;
        if (rc == SQLITE_OK) {
            rc = execRetry(db, "BEGIN IMMEDIATE", deadline);
            if (rc == SQLITE_OK) {
                rc = sqlite3_exec(db, runtimeFile ? kRuntimeSchema : kSchema, nullptr, nullptr,
                                  nullptr);
                if (rc == SQLITE_OK)
                    rc = execRetry(db, "COMMIT", deadline);
                if (rc != SQLITE_OK && !sqlite3_get_autocommit(db))
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            }
        }
        if (isBusy(rc) && pauseBefore(deadline, attempt))
            rc = SQLITE_OK;
        else if (rc == SQLITE_OK)
            break;
    }
    if (rc == SQLITE_OK && check) {
        // Whatever SQLite reported, the file is set aside only when its own
        // full check (the file is small) finds it damaged: the quick one
        // passes a file whose indexes disagree with its rows.
        rc = checkWhole(db);
    }
    if (rc != SQLITE_OK) {
        *error = win32FromSqlite(rc);
        return nullptr;
    }
    return conn;
}

std::unique_ptr<Connection> openOnce(const std::string& path, bool runtimeFile, bool check,
                                     LONG* error, bool* made, bool* changed) {
    *made = *changed = false;
    // Hives live in the root: none is opened in a root someone else can write.
    if (!MvCheckRoot()) {
        *error = static_cast<LONG>(GetLastError());
        return nullptr;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 && !MvMakeDirs(dir.c_str(), 0700)) {
        *error = static_cast<LONG>(GetLastError());
        return nullptr;
    }
    // The folder lock's waits are short: the mail path answers instead.
    const ULONGLONG shortDeadline = GetTickCount64() + 3 * kBusyMs;
    for (unsigned attempt = 0;; ++attempt) {
        // Held until SQLite has opened the three files: none is taken over
        // or made anew meanwhile.
        FolderLock folder;
        HiveFiles files;
        bool madeNow = false, changedNow = false;
        if (!readyFiles(path, runtimeFile, folder, shortDeadline, &files, &madeNow, &changedNow,
                        error))
            return nullptr;
        *made = *made || madeNow;
        *changed = *changed || changedNow;
        std::unique_ptr<Connection> conn = openReady(path, runtimeFile, check, error);
        if (!conn)
            return nullptr;
        if (hiveFilesAt(path) == files) {
            conn->file = path;
            conn->files = files;
            conn->checkedAt = GetTickCount64();
            return conn;
        }
        // Put back while SQLite opened them: this connection may hold a log
        // or index of other files; it lets go of them without a checkpoint.
        sqlite3_db_config(conn->db(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        conn.reset();
        if (!pauseBefore(shortDeadline, attempt)) {
            *error = ERROR_BUSY;
            return nullptr;
        }
    }
}

// Opens a hive file. A runtime file that SQLite finds damaged (or, with
// check, that fails its check) is set aside and made anew.
std::unique_ptr<Connection> openHive(const std::string& path, bool runtimeFile, LONG* error,
                                     bool* made, bool* changed, bool check) {
    struct stat before {};
    bool exists = ::stat(path.c_str(), &before) == 0;
    if (exists && !S_ISREG(before.st_mode)) {
        // Nothing SQLite could open (and a FIFO it could wait on): no file
        // of either kind, so nothing is lost by making one anew.
        if (!setAside(path, before.st_dev, before.st_ino, MvFileKindText(before, "no regular file"),
                      error))
            return nullptr;
        exists = false;
    }
    bool found = runtimeFile && exists && before.st_size > 0;
    std::unique_ptr<Connection> conn =
        openOnce(path, runtimeFile, check && found, error, made, changed);
    if (conn || !found || *error != ERROR_REGISTRY_CORRUPT)
        return conn;
    // The file there now: the one found may have been taken over meanwhile.
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 ||
        !setAside(path, now.st_dev, now.st_ino, "damaged", error))
        return nullptr;
    return openOnce(path, runtimeFile, false, error, made, changed);
}

} // namespace

bool pauseBefore(ULONGLONG deadline, unsigned attempt) {
    if (GetTickCount64() > deadline)
        return false;
    pause(attempt);
    return true;
}

Connection::~Connection() {
    for (sqlite3_stmt*& s : stmts_)
        sqlite3_finalize(s);
    if (db_ != nullptr) {
        // A connection whose files were replaced under it never checkpoints
        // into what it has open.
        if (!file.empty() && hiveFilesAt(file) != files)
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_close(db_); // rolls back a group left open
    }
    endChange(*this);
    if (writing)
        writers->leave();
}

bool WriterGate::enter(std::chrono::milliseconds wait) {
    std::unique_lock guard(lock_);
    if (!opened_.wait_for(guard, wait, [this] { return !busy_; }))
        return false;
    busy_ = true;
    return true;
}

void WriterGate::leave() {
    {
        std::lock_guard guard(lock_);
        busy_ = false;
    }
    opened_.notify_one();
}

void Connection::abandon() {
    for (sqlite3_stmt*& s : stmts_)
        s = nullptr;
    db_ = nullptr;
    writing = false; // the parent's gate: the child has its own
}

sqlite3_stmt* Connection::stmt(Stmt which) {
    sqlite3_stmt*& s = stmts_[which];
    if (s == nullptr) {
        if (sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
            SQLITE_OK) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    }
    return s;
}

std::string hivePath(uint32_t hive) {
    std::lock_guard<std::mutex> guard(g_hiveLock);
    return hive < g_hivePaths->size() ? (*g_hivePaths)[hive] : std::string();
}

namespace {
// hiveIndex() with g_hiveLock held.
uint32_t indexLocked(const std::string& path, bool runtimeFile) {
    auto it = g_hiveIndex->find(path);
    if (it != g_hiveIndex->end())
        return it->second;
    uint32_t index = static_cast<uint32_t>(g_hivePaths->size());
    g_hivePaths->push_back(path);
    g_hiveIndex->emplace(path, index);
    g_writers->emplace_back();
    g_runtimeOf->push_back(kNoHive);
    g_isRuntime->push_back(runtimeFile);
    return index;
}

// The folded runtime names, the id counter's among them.
const std::vector<std::string>& runtimeNames() {
    static const auto* names = [] {
        auto* out = new std::vector<std::string>;
        for (const char* name : kRuntimeNames)
            out->push_back(fold(name));
        out->push_back(kIdCounterName);
        return out;
    }();
    return *names;
}

// "?1, ?2, ..." for the runtime names, bound by bindRuntimeNames.
std::string runtimeNameList() {
    std::string out;
    for (size_t i = 0; i < runtimeNames().size(); ++i)
        out += (i > 0 ? ", ?" : "?") + std::to_string(i + 1);
    return out;
}

void bindRuntimeNames(sqlite3_stmt* st) {
    int index = 0;
    for (const std::string& name : runtimeNames())
        sqlite3_bind_text(st, ++index, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
}
} // namespace

uint32_t hiveIndex(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_hiveLock);
    return indexLocked(path, false);
}

uint32_t runtimeHive(uint32_t hive) {
    std::lock_guard<std::mutex> guard(g_hiveLock);
    if (hive >= g_hivePaths->size() || (*g_isRuntime)[hive])
        return kNoHive;
    if ((*g_runtimeOf)[hive] == kNoHive) {
        std::string path = (*g_hivePaths)[hive];
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".db") == 0)
            path.resize(path.size() - 3);
        uint32_t runtime = indexLocked(path + "-runtime.db", true);
        (*g_runtimeOf)[hive] = runtime;
    }
    return (*g_runtimeOf)[hive];
}

bool isRuntimeName(std::string_view uname) {
    for (const std::string& name : runtimeNames())
        if (uname == name)
            return true;
    return false;
}

bool isRuntimeValue(std::string_view name) {
    std::string folded = fold(name);
    return folded != kIdCounterName && isRuntimeName(folded);
}

namespace {

// Moves the runtime values a hive holds from before runtime files into its
// runtime file, once per file (its user_version then says so). Rows the
// runtime file has already are newer and stay. The runtime file commits
// before the hive lets its rows go, and the mark comes last, so a kill at any
// point leaves every value in one file or the other, and the next open
// finishes the move.
LONG moveRuntimeValues(Connection& runtime, uint32_t hive) {
    int version = 0;
    int rc = queryRow(runtime.db(), "PRAGMA user_version",
                      [&](sqlite3_stmt* st) { version = sqlite3_column_int(st, 0); });
    if (rc != SQLITE_OK)
        return win32FromSqlite(rc);
    if (version >= 1)
        return ERROR_SUCCESS;
    LONG error = ERROR_SUCCESS;
    Connection* main = connection(hive, &error);
    if (main == nullptr)
        return error;
    const std::string list = runtimeNameList();
    struct Row {
        int64_t key;
        std::string name, uname, data;
        int64_t type;
    };
    // Looked for first: a hive without any takes no write lock.
    auto gather = [&](std::vector<Row>* rows) -> LONG {
        rows->clear();
        std::string sql =
            "SELECT key, name, uname, type, data FROM vals WHERE uname IN (" + list + ")";
        sqlite3_stmt* st = nullptr;
        int prc = sqlite3_prepare_v2(main->db(), sql.c_str(), -1, &st, nullptr);
        if (prc != SQLITE_OK) {
            sqlite3_finalize(st);
            fail(prc);
        }
        bindRuntimeNames(st);
        auto column = [&](int i) {
            const char* bytes = static_cast<const char*>(sqlite3_column_blob(st, i));
            return std::string(bytes != nullptr ? bytes : "",
                               static_cast<size_t>(sqlite3_column_bytes(st, i)));
        };
        while ((prc = sqlite3_step(st)) == SQLITE_ROW)
            rows->push_back(Row{sqlite3_column_int64(st, 0), column(1), column(2), column(4),
                                sqlite3_column_int64(st, 3)});
        sqlite3_finalize(st);
        if (prc != SQLITE_DONE)
            fail(prc);
        return ERROR_SUCCESS;
    };
    std::vector<Row> rows;
    error = read(*main, [&] { return gather(&rows); });
    if (error == ERROR_SUCCESS && !rows.empty())
        error = write(*main, [&]() -> LONG {
            LONG r = gather(&rows);
            if (r != ERROR_SUCCESS)
                return r;
            r = write(runtime, [&]() -> LONG {
                sqlite3_stmt* st = nullptr;
                int irc = sqlite3_prepare_v2(runtime.db(),
                                             "INSERT OR IGNORE INTO vals(key, name, uname, type,"
                                             " data) VALUES(?1, ?2, ?3, ?4, ?5)",
                                             -1, &st, nullptr);
                for (const Row& row : rows) {
                    if (irc != SQLITE_OK)
                        break;
                    sqlite3_reset(st);
                    sqlite3_bind_int64(st, 1, row.key);
                    sqlite3_bind_text(st, 2, row.name.data(), static_cast<int>(row.name.size()),
                                      SQLITE_STATIC);
                    sqlite3_bind_text(st, 3, row.uname.data(), static_cast<int>(row.uname.size()),
                                      SQLITE_STATIC);
                    sqlite3_bind_int64(st, 4, row.type);
                    sqlite3_bind_blob(st, 5, row.data.data(), static_cast<int>(row.data.size()),
                                      SQLITE_STATIC);
                    irc = sqlite3_step(st);
                    if (irc == SQLITE_DONE)
                        irc = SQLITE_OK;
                }
                sqlite3_finalize(st);
                if (irc != SQLITE_OK)
                    fail(irc);
                return ERROR_SUCCESS;
            });
            if (r != ERROR_SUCCESS)
                return r;
            std::string sql = "DELETE FROM vals WHERE uname IN (" + list + ")";
            sqlite3_stmt* st = nullptr;
            int drc = sqlite3_prepare_v2(main->db(), sql.c_str(), -1, &st, nullptr);
            if (drc == SQLITE_OK) {
                bindRuntimeNames(st);
                drc = sqlite3_step(st);
            }
            sqlite3_finalize(st);
            if (drc != SQLITE_DONE)
                fail(drc);
            return ERROR_SUCCESS;
        });
    if (error != ERROR_SUCCESS)
        return error;
    // A new file (or the first one): the keys there now may have had values
    // in a file before it. Marked before the version, so a kill between
    // only has the next open mark again.
    error = markKeysBefore(runtime, *main);
    if (error != ERROR_SUCCESS)
        return error;
    return write(runtime, [&]() -> LONG {
        int mrc = sqlite3_exec(runtime.db(), "PRAGMA user_version = 1", nullptr, nullptr, nullptr);
        if (mrc != SQLITE_OK)
            fail(mrc);
        return ERROR_SUCCESS;
    });
}
} // namespace

Connection* connection(uint32_t hive, LONG* error) {
    ThreadCache& cache = t_cache;
    cache.sync();
    bool check = false;
    bool replaced = false;
    if (hive < cache.conns.size() && cache.conns[hive]) {
        if (!fileReplaced(*cache.conns[hive]))
            return cache.conns[hive].get();
        check = cache.conns[hive]->damaged;
        replaced = true;
        cache.conns[hive].reset(); // opened again below, on the file there now
    }
    std::string path;
    WriterGate* writers = nullptr;
    bool runtimeFile = false;
    {
        std::lock_guard<std::mutex> guard(g_hiveLock);
        if (hive >= g_hivePaths->size()) {
            *error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        path = (*g_hivePaths)[hive];
        writers = &(*g_writers)[hive];
        runtimeFile = (*g_isRuntime)[hive];
    }
    bool fresh = false, changed = false;
    std::unique_ptr<Connection> conn = openHive(path, runtimeFile, error, &fresh, &changed, check);
    if (!conn)
        return nullptr;
    conn->hive = hive;
    conn->writers = writers;
    if (fresh || changed || replaced) {
        // What processes keep of the file that was there is no longer true.
        beginChange(*conn);
        touch(*conn, Scope{});
        endChange(*conn);
    }
    if (!runtimeFile)
        conn->runtime = runtimeHive(hive);
    if (hive >= cache.conns.size())
        cache.conns.resize(hive + 1);
    cache.conns[hive] = std::move(conn);
    Connection* made = cache.conns[hive].get();
    if (runtimeFile) {
        uint32_t main = kNoHive;
        {
            std::lock_guard<std::mutex> guard(g_hiveLock);
            for (uint32_t i = 0; i < g_runtimeOf->size() && main == kNoHive; ++i)
                if ((*g_runtimeOf)[i] == hive)
                    main = i;
        }
        made->owner = main;
        LONG rc = main != kNoHive ? moveRuntimeValues(*made, main) : ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) {
            // Opened again, and the move tried again, at the next call.
            cache.sync();
            if (hive < cache.conns.size())
                cache.conns[hive].reset();
            *error = rc;
            return nullptr;
        }
    }
    return made;
}

LONG purgeRuntime(Connection& hive, int64_t id) {
    if (hive.runtime == kNoHive)
        return ERROR_SUCCESS;
    LONG error = ERROR_SUCCESS;
    Connection* runtime = connection(hive.runtime, &error);
    if (runtime == nullptr)
        return error;
    bool any = false;
    error = read(*runtime, [&] {
        Use s(*runtime, kRuntimeAny);
        sqlite3_bind_int64(s, 1, id);
        any = step(s);
        return ERROR_SUCCESS;
    });
    if (error != ERROR_SUCCESS || !any)
        return error;
    return write(*runtime, [&] {
        Use s(*runtime, kDeleteOwnVals);
        sqlite3_bind_int64(s, 1, id);
        step(s);
        return ERROR_SUCCESS;
    });
}

uint32_t predefinedHive(bool user) {
    ThreadCache& cache = t_cache;
    cache.sync();
    uint32_t& slot = user ? cache.user : cache.machine;
    if (slot == kNoHive) {
        std::string path = std::string(MvGetRoot()) + "/registry/";
        path += user ? "user-" + std::to_string(geteuid()) + ".db" : std::string("machine.db");
        slot = hiveIndex(path);
    }
    return slot;
}

void closeAll() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
    dropCache();
    t_cache.conns.clear();
    t_cache.sync();
}

namespace {

// Whether this process holds a read lock on the file at the given byte;
// nullopt when that cannot be told. Each descriptor's fdinfo lists the locks
// the process took through it: small and exact, unlike /proc/locks, which
// is read in pieces and can skip lines while other processes lock and unlock.
std::optional<bool> holdsReadLock(const std::string& path, unsigned long long start) {
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0)
        return std::nullopt;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr)
        return std::nullopt;
    bool held = false;
    while (dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat st {};
        std::string fd = entry->d_name;
        // stat through the link: the file itself, with no descriptor opened.
        if (::stat(("/proc/self/fd/" + fd).c_str(), &st) != 0 || st.st_dev != file.st_dev ||
            st.st_ino != file.st_ino)
            continue;
        // "lock:\t1: POSIX  ADVISORY  READ 8050 fe:00:10953363 1073741826 1073742335"
        std::ifstream info("/proc/self/fdinfo/" + fd);
        std::string line;
        while (!held && std::getline(info, line)) {
            if (line.rfind("lock:", 0) != 0)
                continue;
            std::istringstream fields(line.substr(5));
            std::string number, kind, advisory, mode, owner, id, from;
            fields >> number >> kind >> advisory >> mode >> owner >> id >> from;
            held = kind == "POSIX" && mode == "READ" && from == std::to_string(start);
        }
        if (held)
            break;
    }
    ::closedir(fds);
    return held;
}

} // namespace

LONG checkLocks(uint32_t hive) {
    LONG error = ERROR_SUCCESS;
    Connection* mine = connection(hive, &error);
    if (mine == nullptr)
        return error;
    // A read keeps this thread's connection in the hive: in WAL mode it holds
    // its shared lock from then on.
    auto probe = [](Connection& c) {
        return read(c, [&] {
            // A runtime file has no keys table: its own look-up serves.
            Use find(c, c.runtime == kNoHive ? kRuntimeAny : kKeyExists);
            sqlite3_bind_int64(find, 1, kRootKeyId);
            step(find);
            return ERROR_SUCCESS;
        });
    };
    if ((error = probe(*mine)) != ERROR_SUCCESS)
        return error;
    // Another thread's fresh connection, as every new worker opens one: the
    // way the locks were once lost (SQLite takes a process's lock once and
    // counts its connections, so a dropped lock is never taken again).
    std::thread([&] {
        Connection* other = connection(hive, &error);
        if (other != nullptr)
            error = probe(*other);
        t_cache.conns.clear();
    }).join();
    if (error != ERROR_SUCCESS)
        return error;
    std::string path;
    {
        std::lock_guard<std::mutex> guard(g_hiveLock);
        path = (*g_hivePaths)[hive];
    }
    // SQLite's shared lock on the hive (its SHARED range starts 2 bytes past
    // the 1 GiB pending byte) and its "still mapped" byte of the -shm file.
    // A lost lock stays lost (SQLite counts its connections and never takes
    // it again), while a moment without one (a read retried after a busy
    // answer) passes: looks over two seconds, each after a read, tell them
    // apart even on a loaded machine, where a busy retry can outlast 250 ms.
    constexpr unsigned long long kSharedFirst = 0x40000000ull + 2, kShmAlive = 128;
    for (int look = 0; look < 40; ++look) {
        if (look > 0) {
            Sleep(50);
            if ((error = probe(*mine)) != ERROR_SUCCESS)
                return error;
        }
        std::optional<bool> onHive = holdsReadLock(path, kSharedFirst);
        std::optional<bool> shm = holdsReadLock(path + "-shm", kShmAlive);
        if (onHive.value_or(true) && shm.value_or(true))
            return ERROR_SUCCESS;
    }
    return ERROR_NOT_LOCKED;
}

int checkWhole(sqlite3* db) {
    bool ok = false;
    int rc = queryRow(db, "PRAGMA integrity_check(1)", [&](sqlite3_stmt* st) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        ok = text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
    });
    return rc == SQLITE_OK && !ok ? SQLITE_CORRUPT : rc;
}

LONG win32FromSqlite(int rc) {
    switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN:
        return ERROR_CANTOPEN;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

namespace {
struct Failure {
    LONG code;
};

LONG exec(Connection& c, const char* sql) {
    return win32FromSqlite(sqlite3_exec(c.db(), sql, nullptr, nullptr, nullptr));
}

void rollbackIfOpen(Connection& c) {
    if (!sqlite3_get_autocommit(c.db()))
        sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Makes the connection's committed transactions durable: syncs the write-ahead
// log they went to. Run after the write lock is given back, so one process's
// sync no longer keeps every other writer waiting and concurrent syncs share
// one journal flush; a committed change can be seen a moment before it is on
// disk, but no caller hears of it before.
LONG flushLog(Connection& c) {
    sqlite3_file* log = nullptr;
    int rc = sqlite3_file_control(c.db(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc == SQLITE_OK && (log == nullptr || log->pMethods == nullptr)) {
        // A connection opened since the commits (the hives were closed) has
        // not opened the log yet: a read does. No log at all means the last
        // connection closed and checkpointed it, and that synced the hive.
        sqlite3_exec(c.db(), "SELECT 1 FROM keys WHERE id = 1", nullptr, nullptr, nullptr);
        rc = sqlite3_file_control(c.db(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
        if (rc == SQLITE_OK && (log == nullptr || log->pMethods == nullptr))
            return ERROR_SUCCESS;
    }
    if (rc != SQLITE_OK)
        return ERROR_REGISTRY_IO_FAILED;
    return win32FromSqlite(log->pMethods->xSync(log, SQLITE_SYNC_NORMAL));
}

// The thread's deferral of syncs: its depth and the hives committed to since.
struct Deferral {
    int depth = 0;
    std::vector<uint32_t> hives;
};
thread_local Deferral t_deferral;

// A commit is made durable now, or noted for the end of the thread's deferral.
LONG afterCommit(Connection& c) {
    Deferral& d = t_deferral;
    if (d.depth == 0)
        return flushLog(c);
    if (std::find(d.hives.begin(), d.hives.end(), c.hive) == d.hives.end())
        d.hives.push_back(c.hive);
    return ERROR_SUCCESS;
}

// Passes the process's writers' gate of the connection's hive, waiting at
// most until deadline; false when it stayed shut.
bool takeWriters(Connection& c, ULONGLONG deadline) {
    if (c.writers == nullptr || c.writing)
        return true;
    ULONGLONG now = GetTickCount64();
    if (!c.writers->enter(std::chrono::milliseconds(deadline > now ? deadline - now : 0)))
        return false;
    c.writing = true;
    return true;
}

// Lets the next writer in; the hive's change counter is settled first.
void giveWriters(Connection& c) {
    endChange(c);
    if (c.writing) {
        c.writing = false;
        c.writers->leave();
    }
}

// Ends the open transaction without writing it and lets the next writer in.
void abandonWrite(Connection& c) {
    rollbackIfOpen(c);
    giveWriters(c);
}

// Commits the open transaction, waiting out busy answers until deadline, and
// rolls it back when the commit fails. The next writer is let in before the
// sync.
LONG commitOrRollBack(Connection& c, ULONGLONG deadline) {
    int rc = execRetry(c.db(), "COMMIT", deadline);
    if (rc != SQLITE_OK) {
        abandonWrite(c);
        return win32FromSqlite(rc);
    }
    giveWriters(c);
    return afterCommit(c);
}

// The calling thread's read-group nesting.
thread_local int t_readGroup = 0;

// Ends a read group's snapshot before the connection writes: a write must
// start from the newest state, and a later read then sees it.
void endGroupedRead(Connection& c) {
    if (c.grouped) {
        rollbackIfOpen(c);
        c.grouped = false;
    }
}

// Whether the thread holds the write lock of the connection's runtime file
// in a transaction: the hive's lock is then not taken, as a configuration
// writer holding it may be waiting for the runtime file.
bool inRuntimeGroup(const Connection& c) {
    const auto& conns = t_cache.conns;
    return c.runtime < conns.size() && conns[c.runtime] && conns[c.runtime]->depth > 0;
}

// The thread's open connection to a hive, if it has one.
Connection* openedConnection(uint32_t hive) {
    const auto& conns = t_cache.conns;
    return hive < conns.size() ? conns[hive].get() : nullptr;
}

// The runtime file that took part in a hive's transaction ending now, if any.
Connection* takeJoined(Connection& hive) {
    if (!hive.joined)
        return nullptr;
    hive.joined = false;
    Connection* r = openedConnection(hive.runtime);
    return r != nullptr && r->depth > 0 ? r : nullptr;
}

// Runs body, turning store failures into Win32 codes; Busy passes through.
LONG guarded(const Body& body) {
    try {
        return body();
    } catch (const Failure& f) {
        return f.code;
    }
}
} // namespace

void fail(int rc) {
    if (isBusy(rc))
        throw Busy{};
    LONG code = win32FromSqlite(rc);
    throw Failure{code != ERROR_SUCCESS ? code : static_cast<LONG>(ERROR_REGISTRY_IO_FAILED)};
}

namespace {
// A runtime file SQLite calls damaged (or fails to read) is checked at the
// thread's next call.
LONG noted(Connection& c, LONG rc) {
    if ((rc == ERROR_REGISTRY_CORRUPT || rc == ERROR_REGISTRY_IO_FAILED) && !c.file.empty() &&
        c.runtime == kNoHive)
        c.damaged = true;
    return rc;
}
} // namespace

LONG read(Connection& c, const Body& body) {
    ULONGLONG deadline = GetTickCount64() + kRetryMs;
    for (unsigned attempt = 0;; ++attempt) {
        // In a read group the first read opens one snapshot for the rest;
        // without one each read is a transaction (and a lock round) of its own.
        if (t_readGroup > 0 && c.depth == 0 && !c.grouped) {
            uint64_t stamp = changeStamp(c);
            if (exec(c, "BEGIN") == ERROR_SUCCESS) {
                c.grouped = true;
                c.groupStamp = stamp;
            }
        }
        try {
            return noted(c, guarded(body));
        } catch (const Busy&) {
            endGroupedRead(c);
            if (c.depth > 0 || !pauseBefore(deadline, attempt))
                return ERROR_BUSY;
        }
    }
}

LONG write(Connection& c, const Body& body, const Scope& scope) {
    endGroupedRead(c);
    if (c.depth == 0 && c.owner != kNoHive) {
        // A runtime value written inside the thread's transaction on the
        // hive lands with its commit or not at all: the runtime file's write
        // lock is held from here to its end.
        Connection* hive = openedConnection(c.owner);
        if (hive != nullptr && hive->depth > 0) {
            LONG rc = begin(c);
            if (rc != ERROR_SUCCESS)
                return rc;
            hive->joined = true;
        }
    }
    if (c.depth > 0) {
        // Inside the thread's transaction: the write lock is held already; a
        // savepoint keeps this one call all-or-nothing.
        LONG rc = exec(c, "SAVEPOINT mvcall");
        if (rc != ERROR_SUCCESS)
            return rc;
        touch(c, scope);
        try {
            try {
                rc = guarded(body);
            } catch (const Busy&) {
                rc = ERROR_BUSY;
            }
        } catch (...) {
            exec(c, "ROLLBACK TO mvcall");
            exec(c, "RELEASE mvcall");
            throw;
        }
        if (rc != ERROR_SUCCESS)
            exec(c, "ROLLBACK TO mvcall");
        exec(c, "RELEASE mvcall");
        return noted(c, rc);
    }
    if (inRuntimeGroup(c))
        return ERROR_INVALID_FUNCTION;
    ULONGLONG deadline = GetTickCount64() + kRetryMs;
    if (!takeWriters(c, deadline))
        return ERROR_BUSY;
    for (unsigned attempt = 0;; ++attempt) {
        int src = sqlite3_exec(c.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        if (isBusy(src)) {
            if (!pauseBefore(deadline, attempt)) {
                giveWriters(c);
                return ERROR_BUSY;
            }
            continue;
        }
        if (src != SQLITE_OK) {
            giveWriters(c);
            return noted(c, win32FromSqlite(src));
        }
        beginChange(c);
        touch(c, scope);
        LONG rc;
        try {
            rc = guarded(body);
        } catch (const Busy&) {
            rollbackIfOpen(c);
            endChange(c); // the write lock is let go until the next attempt
            if (!pauseBefore(deadline, attempt)) {
                giveWriters(c);
                return ERROR_BUSY;
            }
            continue;
        } catch (...) {
            abandonWrite(c);
            throw;
        }
        if (rc != ERROR_SUCCESS) {
            abandonWrite(c);
            return noted(c, rc);
        }
        return noted(c, commitOrRollBack(c, deadline));
    }
}

LONG begin(Connection& c) {
    endGroupedRead(c);
    if (c.depth > 0) {
        ++c.depth;
        return ERROR_SUCCESS;
    }
    if (inRuntimeGroup(c))
        return ERROR_INVALID_FUNCTION;
    ULONGLONG deadline = GetTickCount64() + kRetryMs;
    if (!takeWriters(c, deadline))
        return ERROR_BUSY;
    int rc = execRetry(c.db(), "BEGIN IMMEDIATE", deadline);
    if (rc != SQLITE_OK) {
        giveWriters(c);
        return noted(c, win32FromSqlite(rc));
    }
    beginChange(c);
    c.depth = 1;
    c.aborted = false;
    return ERROR_SUCCESS;
}

namespace {
// Ends the runtime file's part of a hive's transaction: written after the
// hive's commit, abandoned with it.
LONG endJoined(Connection* runtime, bool keep) {
    if (runtime == nullptr)
        return ERROR_SUCCESS;
    runtime->depth = 1;
    if (!keep) {
        runtime->aborted = false;
        abandonWrite(*runtime);
        runtime->depth = 0;
        return ERROR_SUCCESS;
    }
    return commit(*runtime);
}
} // namespace

LONG commit(Connection& c) {
    if (c.depth == 0)
        return ERROR_INVALID_FUNCTION;
    if (--c.depth > 0)
        return ERROR_SUCCESS;
    Connection* joined = takeJoined(c);
    if (c.aborted) {
        c.aborted = false;
        abandonWrite(c);
        endJoined(joined, false);
        return ERROR_OPERATION_ABORTED;
    }
    LONG rc = noted(c, commitOrRollBack(c, GetTickCount64() + kRetryMs));
    LONG jrc = endJoined(joined, rc == ERROR_SUCCESS);
    return rc != ERROR_SUCCESS ? rc : jrc;
}

LONG rollback(Connection& c) {
    if (c.depth == 0)
        return ERROR_INVALID_FUNCTION;
    if (--c.depth > 0) {
        c.aborted = true;
        return ERROR_SUCCESS;
    }
    c.aborted = false;
    Connection* joined = takeJoined(c);
    abandonWrite(c);
    endJoined(joined, false);
    return ERROR_SUCCESS;
}

namespace {
uint64_t markOf(sqlite3_stmt* s) {
    uint64_t value = 0;
    if (sqlite3_column_bytes(s, 0) == sizeof value)
        std::memcpy(&value, sqlite3_column_blob(s, 0), sizeof value);
    return value;
}
} // namespace

LONG readMark(Connection& c, const std::string& uname, uint64_t* value) {
    *value = 0;
    return read(c, [&] {
        Use s(c, kGetMark);
        sqlite3_bind_text(s, 1, uname.data(), static_cast<int>(uname.size()), SQLITE_STATIC);
        if (step(s))
            *value = markOf(s);
        return ERROR_SUCCESS;
    });
}

LONG raiseMark(Connection& c, const std::string& uname, uint64_t value, uint64_t* before) {
    // A hive's mark lands at once or not at all: never with a transaction
    // that may yet roll back.
    if (c.owner == kNoHive && c.depth > 0)
        return ERROR_INVALID_FUNCTION;
    *before = 0;
    return write(c, [&] {
        {
            Use s(c, kGetMark);
            sqlite3_bind_text(s, 1, uname.data(), static_cast<int>(uname.size()), SQLITE_STATIC);
            if (step(s))
                *before = markOf(s);
        }
        if (value > *before) {
            Use s(c, kSetMark);
            sqlite3_bind_text(s, 1, uname.data(), static_cast<int>(uname.size()), SQLITE_STATIC);
            sqlite3_bind_blob(s, 2, &value, sizeof value, SQLITE_TRANSIENT);
            step(s);
        }
        return ERROR_SUCCESS;
    });
}

void deferSync() {
    ++t_deferral.depth;
}

LONG syncNow() {
    LONG first = ERROR_SUCCESS;
    std::vector<uint32_t> hives;
    hives.swap(t_deferral.hives);
    for (uint32_t hive : hives) {
        LONG rc = ERROR_SUCCESS;
        Connection* c = connection(hive, &rc);
        if (c != nullptr)
            rc = flushLog(*c);
        if (first == ERROR_SUCCESS)
            first = rc;
    }
    return first;
}

LONG syncDeferred() {
    Deferral& d = t_deferral;
    if (d.depth == 0)
        return ERROR_INVALID_FUNCTION;
    if (--d.depth > 0)
        return ERROR_SUCCESS;
    return syncNow();
}

LONG endDeferralUnsynced() {
    Deferral& d = t_deferral;
    if (d.depth == 0)
        return ERROR_INVALID_FUNCTION;
    if (--d.depth == 0)
        d.hives.clear();
    return ERROR_SUCCESS;
}

void beginReadGroup() {
    ++t_readGroup;
}

void endReadGroup() {
    if (t_readGroup == 0 || --t_readGroup > 0)
        return;
    refreshReadGroup();
}

void refreshReadGroup() {
    for (auto& c : t_cache.conns)
        if (c)
            endGroupedRead(*c);
}

std::string fold(std::string_view name) {
    std::string out(name);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

} // namespace mvreg
