/*
 * registry_store.h - the SQLite side of the registry hive (private to platform/).
 *
 * A hive file holds two tables: keys (id, parent, name, uname) and vals (id,
 * key, name, uname, type, data). "uname" is the name folded to upper case:
 * lookups and the subkey order use it, so names compare without regard to
 * case and keep the case they were created with. Key ids are never reused,
 * so a handle whose key was deleted can tell (ERROR_KEY_DELETED). Values
 * enumerate by id, which is their creation order.
 *
 * Threads: each thread has its own connection to each hive (a transaction
 * belongs to a connection), kept in thread-local storage and dropped when
 * the thread ends, when MvRegCloseHives is called (in any thread: the others
 * drop theirs at their next call) and in a forked child. The writers of one
 * process wait for each other at a gate per hive, so a thread gets the hive
 * as soon as another of its process lets go; writers of other processes are
 * waited out by SQLite's busy handler, polling at short intervals.
 *
 * Runtime values: the values the running services write as they work (the
 * message-id counter, quota counts, last-access times: isRuntimeName) live in
 * a second file beside the hive ("<hive>-runtime", same layout, its rows
 * naming the hive's key ids), with a write lock of its own: the mail path
 * writes them without ever waiting for a configuration transaction. The
 * registry calls route those names there and merge them back into reads,
 * enumerations and key information, so callers see one hive. A hive's
 * connection and its runtime file's are both Connections; a thread holding
 * the hive's write lock may take the runtime file's, never the other way
 * round (a hive write inside a runtime transaction is refused). A runtime
 * value written inside a hive transaction takes the runtime file's write lock
 * until the transaction ends and lands with its commit.
 *
 * Marks: numbers a file keeps in rows of key 0 (no key of the hive), so no
 * registry call lists, exports, imports or deletes them; they only rise.
 *
 * Errors: store functions answer Win32 numbers; SQLite busy answers are waited
 * out (busy time-out, then whole-operation retry) and never surface under
 * normal contention.
 */
#ifndef MERVANE_PLATFORM_REGISTRY_STORE_H
#define MERVANE_PLATFORM_REGISTRY_STORE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>
#include <string_view>

#include <sqlite3.h>

#include "platform/registry_cache.h"
#include "platform/win32.h"

namespace mvreg {

constexpr int64_t kRootKeyId = 1;
// No hive (a hive's index not known yet, or none).
constexpr uint32_t kNoHive = UINT32_MAX;
// SQLite waits this long for a lock before answering busy; the operation is
// then retried from the start.
constexpr int kBusyMs = 2000;

// A file as the file system tells it apart: device, inode and birth time (an
// inode number a restore frees is soon another file's; 0 when not known).
struct FileId {
    uint64_t dev = 0, ino = 0, born = 0;
    bool operator==(const FileId&) const = default;
};

// What stands at a hive's path: the file, its write-ahead log ("-wal") and
// the log's index ("-shm"); empty where there is none.
struct HiveFiles {
    std::optional<FileId> file, log, index;
    bool operator==(const HiveFiles&) const = default;
};

// Lets one writer of the process at a time through to a hive's write lock.
class WriterGate {
  public:
    // False when the gate stayed shut for `wait`.
    bool enter(std::chrono::milliseconds wait);
    void leave();

  private:
    std::mutex lock_;
    std::condition_variable opened_;
    bool busy_ = false;
};

// Prepared statements kept by every connection, prepared on first use.
enum Stmt : int {
    kFindKey,         // parent, uname -> id
    kKeyExists,       // id -> 1
    kAddKey,          // parent, name, uname
    kGetValue,        // key, uname -> type, data
    kSetValue,        // key, name, uname, type, data (upsert; no row when the key is gone)
    kDeleteValue,     // key, uname
    kEnumKey,         // parent, offset -> name, uname
    kEnumKeyAfter,    // parent, uname -> the next name, uname
    kEnumValue,       // key, offset -> name, type, data, id
    kEnumValueAfter,  // key, id -> the next name, type, data, id
    kDataVersion,     // -> a number that moves when another connection commits
    kKeyInfo,         // parent -> count, longest name
    kValueInfo,       // key -> count, longest name, longest data
    kCountSubKeys,    // parent -> count
    kDeleteTreeVals,  // id: values of the key and every key below it
    kDeleteTreeKeys,  // id: the key and every key below it
    kDeleteBelowVals, // id: values of every key below it (not its own)
    kDeleteBelowKeys, // id: every key below it
    kDeleteOwnVals,   // id: the key's own values
    kKeyName,         // id -> name
    kRuntimeSet,      // runtime file: key, name, uname, type, data (upsert)
    kRuntimeAny,      // runtime file: key -> 1 when it has a row
    kGetMark,         // uname -> data (a mark: key 0, no key of the hive)
    kSetMark,         // uname, data (upsert)
    kStmtCount
};

class Connection {
  public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The statement, reset and cleared of bindings; nullptr when it cannot be prepared.
    sqlite3_stmt* stmt(Stmt which);
    sqlite3* db() const { return db_; }
    // Forgets the SQLite objects without closing them (in a forked child).
    void abandon();

    int depth = 0;              // nesting of the thread's transaction on this hive
    bool aborted = false;       // an inner rollback: the outermost end abandons the group
    uint32_t hive = UINT32_MAX; // the hive's index
    // A hive's: the index of its runtime file; a runtime file's: UINT32_MAX.
    uint32_t runtime = UINT32_MAX;
    // A runtime file's: the index of its hive; a hive's: UINT32_MAX.
    uint32_t owner = UINT32_MAX;
    // A hive's: its runtime file took part in the thread's open transaction
    // (runtime values written in it land with its commit).
    bool joined = false;
    // The file opened, with its log and index, and when the path was last
    // checked to still name them: a file deleted, emptied or put back under
    // the process is made anew or taken over, and every connection moves to
    // the new one.
    std::string file;
    HiveFiles files;
    uint64_t checkedAt = 0;
    // A runtime file's: SQLite found it damaged; it is checked, and set
    // aside when so, as soon as the thread is out of its transaction.
    bool damaged = false;
    // The process's writers of the hive queue here before SQLite's write
    // lock; `writing` while this connection is through.
    WriterGate* writers = nullptr;
    bool writing = false;
    // A read transaction opened for the thread's read group is in progress,
    // begun when the hive's change counter stood at groupStamp.
    bool grouped = false;
    uint64_t groupStamp = 1;
    // The hive's change counter (registry_cache.h), mapped on first use, and
    // the odd number this connection moved it to while it writes (0 else).
    uint64_t* counter = nullptr;
    bool counterTried = false;
    uint64_t mark = 0;
    // Where the last enumeration by index stopped, so that asking for the
    // next index seeks past it instead of skipping `index` rows again; valid
    // only while nothing in the hive has changed since (`stamp`).
    struct EnumCursor {
        int64_t key = 0;
        DWORD index = 0;
        std::string afterName; // the subkey's uname
        int64_t afterId = 0;   // the value's row
        int64_t version = -1;
        int64_t changes = -1;
    } keysCursor, valuesCursor;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmts_[kStmtCount] = {};
};

// The hive index for a file path (interned for the process's life), and back.
uint32_t hiveIndex(const std::string& path);
std::string hivePath(uint32_t hive);
// The index of a hive's runtime file (UINT32_MAX for a runtime file itself).
uint32_t runtimeHive(uint32_t hive);
// Whether a folded value name is kept in the runtime file.
bool isRuntimeName(std::string_view uname);
// Whether a name (any case) is one of the services' runtime values (the
// message-id counter aside).
bool isRuntimeValue(std::string_view name);
// Drops any rows of a hive key id from the hive's runtime file: ids taken by
// a rolled-back transaction come back, and with them what was written for
// them then.
LONG purgeRuntime(Connection& hive, int64_t id);
// The calling thread's connection to a hive, opened (and the file created
// mode 0600) when needed; nullptr with *error set on failure.
Connection* connection(uint32_t hive, LONG* error);
// The hive of HKEY_LOCAL_MACHINE (user false) or HKEY_CURRENT_USER under the current root.
uint32_t predefinedHive(bool user);
// Drops every connection of this thread and tells the other threads to.
void closeAll();
// ERROR_SUCCESS when the process holds the locks by which a hive's open
// connections tell other processes they are there (after a fresh connection
// of another thread came and went); ERROR_NOT_LOCKED when it does not.
LONG checkLocks(uint32_t hive);
// Whether a hive key id is older than the runtime file (made before the file
// took over: a runtime value missing on it may have gone with an earlier one).
LONG keyOlderThanRuntime(Connection& runtime, int64_t id, bool* older);
// Drops the runtime values of these (folded) names of every key, after
// marking every key made so far as older than the file.
LONG forgetRuntimeValues(Connection& runtime, const std::vector<std::string>& unames);
// A mark of the connection's file (0 when none), and raising it to at least
// value (*before: what it was); inside the thread's transaction when one is open.
LONG readMark(Connection& c, const std::string& uname, uint64_t* value);
LONG raiseMark(Connection& c, const std::string& uname, uint64_t value, uint64_t* before);

// Pauses before another attempt; false, without pausing, once the deadline has passed.
bool pauseBefore(ULONGLONG deadline, unsigned attempt);

// Runs a statement that answers one row and hands the row to take; SQLITE_OK
// when the row came, else SQLite's answer.
template <class F> inline int queryRow(sqlite3* db, const char* sql, F&& take) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            take(st);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

// SQLite's full integrity check (for small files): SQLITE_OK when whole,
// SQLITE_CORRUPT when damaged, else what the check answered.
int checkWhole(sqlite3* db);

// Win32 number for an SQLite result code.
LONG win32FromSqlite(int rc);
inline bool isBusy(int rc) {
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// A busy answer from inside an operation: the whole operation is retried.
struct Busy {};
// Throws Busy for a busy answer, else a failure that ends the operation with
// the matching Win32 code.
[[noreturn]] void fail(int rc);
// Steps a statement: true for a row, false when done; anything else fails.
inline bool step(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        fail(rc);
    return false;
}

// One use of a prepared statement: reset when it goes, so no read stays open.
class Use {
  public:
    Use(Connection& c, Stmt which) : s_(c.stmt(which)) {
        if (s_ == nullptr)
            fail(sqlite3_errcode(c.db()));
    }
    ~Use() { sqlite3_reset(s_); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    operator sqlite3_stmt*() const { return s_; }

  private:
    sqlite3_stmt* s_;
};

// A borrowed callable returning a Win32 code (no allocation, unlike std::function).
class Body {
  public:
    template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Body>)
        Body(F&& f) // NOLINT: made implicitly from a lambda at the call
        : obj_(const_cast<void*>(static_cast<const void*>(&f))),
          call_([](void* o) -> LONG { return (*static_cast<std::remove_reference_t<F>*>(o))(); }) {}
    LONG operator()() const { return call_(obj_); }

  private:
    void* obj_;
    LONG (*call_)(void*);
};

// Runs one read operation; body returns a Win32 code and may throw Busy.
LONG read(Connection& c, const Body& body);
// Runs one write operation atomically and durably: in its own transaction, or
// under a savepoint when the thread has a transaction open on the hive.
// `scope` says what it may change, for the other processes' caches.
LONG write(Connection& c, const Body& body, const Scope& scope = {});

// Transactions grouping a thread's calls.
LONG begin(Connection& c);
LONG commit(Connection& c);
LONG rollback(Connection& c);

// Sync batching of the calling thread (MvRegDeferSync and the calls after it).
void deferSync();
LONG syncDeferred();
LONG syncNow();
LONG endDeferralUnsynced();

// Read groups of the calling thread (MvRegBeginReadGroup and the calls after it).
void beginReadGroup();
void endReadGroup();
// Drops the calling thread's read-group snapshots; the group goes on.
void refreshReadGroup();

// Upper-case fold of a name (ASCII letters; other bytes as they are).
std::string fold(std::string_view name);

} // namespace mvreg

#endif
