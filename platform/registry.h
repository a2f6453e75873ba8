/*
 * registry.h - the configuration store: a registry hive kept in SQLite.
 *
 * Every module reads and writes its configuration through these calls, which
 * keep the registry's own semantics because the suite relies on them:
 *  - key and value names compare without regard to case and keep the case they
 *    were created with; a key path uses "\" between its names;
 *  - subkeys enumerate in case-insensitive name order, values in creation
 *    order, by index; deleting entry i moves the later ones down;
 *  - values are raw bytes with their type (REG_SZ, REG_EXPAND_SZ,
 *    REG_MULTI_SZ, REG_DWORD, REG_BINARY, ...);
 *  - every call is one transaction and is durable when it returns; several
 *    calls can be grouped with RegBeginTransaction/RegCommitTransaction.
 *
 * HKEY_LOCAL_MACHINE is "<root>/registry/machine.db" and HKEY_CURRENT_USER
 * "<root>/registry/user-<uid>.db" (root.h), both created mode 0600 on first use.
 * RegConnectRegistry takes NULL, "", the host name, its fully qualified name
 * or "localhost" (any case, leading backslashes allowed) for this machine.
 * Another machine (a host name: letters, digits, "-", ".", "_", not beginning
 * with "-"; anything else is ERROR_BAD_NETPATH) is reached over OpenSSH:
 * `$MERVANE_SSH -o BatchMode=yes -- <machine> mvreg --serve` (MERVANE_SSH
 * split on blanks, default "ssh"), one connection per machine per process
 * shared by the keys opened through it and closed with the last of them. Its
 * keys answer as this machine's do; a machine that cannot be reached answers
 * ERROR_BAD_NETPATH, a connection lost later ERROR_UNEXP_NET_ERR. Read groups
 * and sync batching concern this machine's hives only.
 *
 * Threads and processes: every call may be made from any thread of any number
 * of processes at once; contention is waited out (busy time-out with retry),
 * never surfaced as a failure under normal load. Each thread keeps its own
 * connection to each hive; a forked child that goes on using the hive must be
 * forked while the parent has no hive open (MvRegCloseHives first), as SQLite
 * requires; a child that execs needs nothing.
 *
 * Names: folded to upper case (ASCII letters) for comparing and ordering;
 * a key name is at most MV_REG_MAX_KEY_NAME characters and holds no "";
 * empty names in a path (doubled or outer "") are skipped; a value name of
 * NULL or "" is the key's default value. Access masks are recorded, not
 * enforced. A subkey path of NULL or "" opens the key itself again; a hive's
 * root cannot be deleted (ERROR_ACCESS_DENIED). Key classes and last-write
 * times are not kept: they read as empty and zero.
 *
 * Errors: the calls return the Win32 error number (ERROR_SUCCESS on success)
 * and do not touch the last-error code. Data that does not fit answers
 * ERROR_MORE_DATA with the needed size written back; a missing key or value is
 * ERROR_FILE_NOT_FOUND; a key deleted while open answers ERROR_KEY_DELETED.
 */
#ifndef MERVANE_PLATFORM_REGISTRY_H
#define MERVANE_PLATFORM_REGISTRY_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MvRegKey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

/* Value types, kept with the raw bytes. */
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

/* Access masks are accepted and recorded; the hive file's mode is the guard. */
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

/* Longest key and value names (characters, without the NUL). */
#define MV_REG_MAX_KEY_NAME 255u
#define MV_REG_MAX_VALUE_NAME 16383u

LONG RegConnectRegistry(LPCSTR machine, HKEY predefined, PHKEY result);
LONG RegOpenKeyEx(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG RegCreateKeyEx(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options,
                    REGSAM access, void* security, PHKEY result, LPDWORD disposition);
LONG RegCloseKey(HKEY key);
LONG RegFlushKey(HKEY key);

/* type, data and size may each be NULL; with data NULL the size is reported. */
LONG RegQueryValueEx(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                     LPDWORD size);
LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, LPCSTR name);
/* Deletes a subkey that has no subkeys of its own (else ERROR_ACCESS_DENIED). */
LONG RegDeleteKey(HKEY parent, LPCSTR subKey);
/* Deletes a subkey (or, with subKey NULL or "", everything below key) recursively. */
LONG RegDeleteTree(HKEY key, LPCSTR subKey);

/* nameLength: in, the buffer's size in characters; out, the name's length
 * without its NUL. ERROR_MORE_DATA when the name does not fit, with
 * *nameLength set to the buffer size it needs (NUL included). Past the last
 * entry: ERROR_NO_MORE_ITEMS. */
LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                  LPSTR keyClass, LPDWORD classLength, void* lastWriteTime);
LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                  LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegQueryInfoKey(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                     LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                     LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                     LPDWORD securityDescriptor, void* lastWriteTime);

/* TRUE for a key of another machine's hive (reached through RegConnectRegistry). */
BOOL MvRegIsRemoteKey(HKEY key);

/* Seals (sealing TRUE) or unseals a secret with the key of the machine whose
 * hive a remote key belongs to, so a secret written there opens there.
 * ERROR_INVALID_HANDLE for a key of this machine (seal those locally),
 * ERROR_MORE_DATA (with *outSize the size it needs, NUL included) when out is
 * too small, else the other machine's answer. */
LONG MvRegSealSecret(HKEY key, BOOL sealing, LPCSTR in, LPSTR out, LPDWORD outSize);

/* The name of an open key as it was created (its letter case kept); "" for a
 * predefined root. name/nameLength as RegEnumKeyEx. */
LONG MvRegQueryKeyName(HKEY key, LPSTR name, LPDWORD nameLength);

/* Where reads under a key of this machine stand: equal tokens (every field)
 * mean that nothing in the key's hive has changed in between, so what a
 * caller derived from its reads under the first still holds. ERROR_BUSY when
 * nothing read now may be kept (a change in progress, the thread's own
 * transaction, a read group older than the last change); ERROR_NOT_SUPPORTED
 * for another machine's key. */
typedef struct MvRegChangeToken {
    uint64_t Hive;
    int64_t Key;
    uint64_t Stamp;
} MvRegChangeToken;
LONG MvRegQueryChangeToken(HKEY key, MvRegChangeToken* token);
/* Whether two tokens are equal in every field. */
static inline BOOL MvRegSameChangeToken(const MvRegChangeToken* a, const MvRegChangeToken* b) {
    return a->Hive == b->Hive && a->Key == b->Key && a->Stamp == b->Stamp;
}

/* Groups the calling thread's following calls on the key's hive into one
 * transaction: the whole group lands or none of it. Other threads and
 * processes wait for the hive until it ends. Transactions nest by count; the
 * outermost commit writes, any rollback abandons the whole group (the
 * outermost commit then answers ERROR_OPERATION_ABORTED). A commit or rollback
 * with no group open answers ERROR_INVALID_FUNCTION. A failed call inside a
 * group changes nothing and leaves the group's earlier calls standing. */
LONG RegBeginTransaction(HKEY key);
LONG RegCommitTransaction(HKEY key);
LONG RegRollbackTransaction(HKEY key);

/* Runtime values: what the running services write as they work (the
 * message-id counter LastMsgId, quota counts and sizes, last-access times,
 * the delivery agent's state: MvRegIsRuntimeValue) is kept in a file beside
 * the hive ("<hive>-runtime.db") with a write lock of its own, so writing
 * one never waits for a configuration transaction, however long. The calls
 * above route those names there and merge them back: they read, enumerate
 * (after the key's other values) and count as values of their keys; a key's
 * deletion takes them along. Written inside a RegBeginTransaction group,
 * such a value lands with the group's commit or not at all (the runtime
 * file's write lock is held from that write to the group's end). A runtime
 * file found deleted, emptied or replaced is made anew and every connection
 * moves to it; one SQLite finds damaged is set aside (renamed
 * "<file>.damaged-<UTC time>-<pid>", told through MvRegSetNoticeSink) and
 * made anew the same way, as it holds only values made again from elsewhere.
 * Opening one waits seconds at most.
 *
 * MvRegBeginRuntimeTransaction groups the thread's following runtime-value
 * calls on the key's hive into one transaction of the runtime file (same
 * nesting and answers as RegBeginTransaction); other values cannot be
 * written inside one (ERROR_INVALID_FUNCTION), as a configuration writer
 * may be waiting for it. This machine's keys only (ERROR_NOT_SUPPORTED). */
BOOL MvRegIsRuntimeValue(LPCSTR name);
LONG MvRegBeginRuntimeTransaction(HKEY key);
LONG MvRegCommitRuntimeTransaction(HKEY key);
LONG MvRegRollbackRuntimeTransaction(HKEY key);

/* Sync batching for a thread that makes many small changes and needs them on
 * disk only at a point of its own (the delivery agent: before a recipient
 * file says the deliveries are done). After MvRegDeferSync the thread's
 * commits are seen by everyone at once and outlive the process, but reach the
 * disk at the matching MvRegSyncDeferred, which syncs each hive written
 * meanwhile once and answers the first failure. Pairs nest; the outermost end
 * syncs (ERROR_INVALID_FUNCTION without a deferral). MvRegSyncNow syncs the
 * thread's commits so far at once, inside a deferral too: for a change that a
 * crash must never undo, such as a message-id counter. */
void MvRegDeferSync(void);
LONG MvRegSyncDeferred(void);
LONG MvRegSyncNow(void);

/* Ends a deferral without syncing, for changes that may be lost with the
 * machine (never with the process) without harm, such as an access time: the
 * commits reach the disk with the hive's next sync or checkpoint. An outer
 * deferral still syncs what it noted. ERROR_INVALID_FUNCTION without one. */
LONG MvRegEndDeferralUnsynced(void);

/* Read groups: between MvRegBeginReadGroup and the matching
 * MvRegEndReadGroup the calling thread's reads of a hive share one snapshot
 * (one read transaction) instead of taking one each, so a burst of setting
 * lookups costs one lock round. A write, or the thread's transaction, ends
 * the snapshot first, and later reads in the group see the newest state.
 * Changes other threads and processes commit meanwhile are not seen until
 * then: keep groups to one short unit of work (a protocol command). Pairs
 * nest; the outermost end closes the snapshots. */
void MvRegBeginReadGroup(void);
void MvRegEndReadGroup(void);
/* Inside a read group: the next reads see the newest state (a fresh
 * snapshot), for the one answer that must not be an old one. */
void MvRegRefreshReadGroup(void);

/* Checks that the process holds the locks by which its connections to the
 * HKEY_LOCAL_MACHINE hive and its runtime file tell other processes they are open; without them
 * another process would take itself for the last user and delete the log
 * this one commits to. Services call it once they are up. ERROR_SUCCESS
 * (also where /proc cannot tell), ERROR_NOT_LOCKED, or the hive's
 * open error. */
LONG MvRegCheckHiveLocks(void);

/* Where the registry tells the operator of what it mended on its own (a
 * damaged runtime file set aside and made anew): one line of text. Without
 * a sink, syslog. A program sets it once at start-up. */
typedef void (*MvRegNoticeSink)(const char* text);
void MvRegSetNoticeSink(MvRegNoticeSink sink);

/* Forgets every open hive connection of this process (after the root changes):
 * the calling thread's at once, other threads' at their next call (an open
 * group of theirs is then lost). Open key handles stay valid. */
void MvRegCloseHives(void);

#ifdef __cplusplus
}

/* A read group held for a scope. */
class MvRegReadGroup {
  public:
    MvRegReadGroup() { MvRegBeginReadGroup(); }
    ~MvRegReadGroup() { MvRegEndReadGroup(); }
    MvRegReadGroup(const MvRegReadGroup&) = delete;
    MvRegReadGroup& operator=(const MvRegReadGroup&) = delete;
};
#endif

#endif
