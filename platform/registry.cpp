// The registry calls over the SQLite hive: handles, key paths and value semantics.
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "platform/registry_cache.h"
#include "platform/registry_marks.h"
#include "platform/registry_remote.h"
#include "platform/remote_machine.h"
#include "platform/registry_store.h"
#include "platform/registry_wire.h"
#include "platform/remote_program.h"

// Serves registry-style keys and values from SQLite hives on this machine, and passes the same
// kind of call over a link when a handle belongs to another machine. A local call resolves its
// handle to a hive and a row, takes the thread's connection and runs statements inside mvreg::read
// or mvreg::write. Lookups go through process-wide caches, whose entries are kept under change
// counters taken before the read. Values with runtime names live in a second file under the same
// row id, so reading, setting or deleting one first confirms the key in the hive. RegCloseKey()
// ends what newHandle() made.
struct MvRegKey {
    uint32_t magic;
    uint32_t hive;
    int64_t id; // the key's row: ids are never reused, so a deleted key is noticed
    REGSAM access;
    // Another machine's key: id is then the serving side's handle number.
    mvremote::Link* link = nullptr;
};

namespace {

using mvreg::Connection;
using mvreg::step;
using mvreg::Use;

// Stored by newHandle() and zeroed by RegCloseKey(); a handle counts as live only while its magic
// field holds this number.
constexpr uint32_t kKeyMagic = 0x4B52564Du; // "MVRK"

// Compares by value and reads nothing through the handle. Callers test this before isLive(), which
// does dereference its argument.
bool isPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER;
}

bool isLive(HKEY key) {
    return key != nullptr && key->magic == kKeyMagic;
}

// The link of another machine's key; nullptr for this machine's.
mvremote::Link* remoteOf(HKEY key) {
    // A null or dead handle also gives nullptr, so it falls through to the local branch, where
    // resolve() reports ERROR_INVALID_HANDLE.
    return !isPredefined(key) && isLive(key) ? key->link : nullptr;
}

// Meaningful for remote keys only: their id was stored from a 32-bit handle number, so the
// narrowing loses nothing. A local row id must not go through here.
uint32_t remoteId(HKEY key) {
    return static_cast<uint32_t>(key->id);
}

// What a call works on: the key's hive and row, and (once prepared) the
// thread's connection to that hive.
struct Key {
    uint32_t hive = 0;
    int64_t id = 0;
    // Stays null after resolve() alone. prepare() and runtimeKey() fill it, so statements may run
    // only on a key that came through one of them.
    Connection* c = nullptr;
};

// Does not look up the key's row, so a handle whose key was deleted meanwhile still resolves; the
// later statements find that out and answer ERROR_KEY_DELETED.
LONG resolve(HKEY key, Key* out) {
    if (isPredefined(key)) {
        out->hive = mvreg::predefinedHive(key == HKEY_CURRENT_USER);
        out->id = mvreg::kRootKeyId;
        return ERROR_SUCCESS;
    }
    if (!isLive(key))
        return ERROR_INVALID_HANDLE;
    out->hive = key->hive;
    out->id = key->id;
    return ERROR_SUCCESS;
}

// Resolves the handle and gets the thread's connection to its hive.
LONG prepare(HKEY key, Key* k) {
    LONG rc = resolve(key, k);
    if (rc != ERROR_SUCCESS)
        return rc;
    // A null connection leaves its reason in rc, which then becomes the answer of the whole call.
    k->c = mvreg::connection(k->hive, &rc);
    return k->c != nullptr ? ERROR_SUCCESS : rc;
}

// Runs an exported call's body; no C++ exception leaves the hive.
template <class F> LONG guard(F&& body) noexcept {
    // An allocation failure keeps its own error code and anything else becomes ERROR_GEN_FAILURE.
    // As the function is noexcept, an exception that got past these handlers would end the
    // process.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// A key path's names, outermost first.
using Names = std::vector<std::string_view>;

// Splits a key path ("a\b\c"); empty names (doubled or outer "\") are skipped.
LONG splitPath(LPCSTR path, Names* names) {
    // A null path leaves the list empty, which the callers treat as the handle's own key.
    if (path == nullptr)
        return ERROR_SUCCESS;
    // The names are views into the caller's string, not copies, so path must outlive the list.
    std::string_view rest(path);
    // For "a\\b\" taken literally, the first cut gives "a", the second an empty name that is
    // skipped, the third "b"; the rest is then empty and the loop ends with two names.
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::string_view name = rest.substr(0, cut);
        // The limit counts the bytes of one name before folding. One name that is too long fails
        // the whole path, and names already pushed are then of no use to the caller.
        if (name.size() > MV_REG_MAX_KEY_NAME)
            return ERROR_INVALID_PARAMETER;
        if (!name.empty())
            names->push_back(name);
        if (cut == std::string_view::npos)
            break;
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

// A null name becomes the empty view, just like an empty name, so both address the same value.
// *out is set even when the length check fails.
LONG valueName(LPCSTR name, std::string_view* out) {
    *out = name != nullptr ? std::string_view(name) : std::string_view();
    return out->size() > MV_REG_MAX_VALUE_NAME ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// Runs an exported call on a key (under guard); body gets the prepared key.
template <class F> LONG keyCall(HKEY key, F&& body) noexcept {
    return guard([&]() -> LONG {
        Key k;
        LONG rc = prepare(key, &k);
        return rc != ERROR_SUCCESS ? rc : body(k);
    });
}

// Runs an exported call on a key path below a handle (under guard): a bad path
// fails before the handle; body gets the key and the path's names.
template <class F> LONG pathCall(HKEY key, LPCSTR subKey, F&& body) noexcept {
    return guard([&]() -> LONG {
        Names names;
        Key k;
        LONG rc = splitPath(subKey, &names);
        if (rc == ERROR_SUCCESS)
            rc = prepare(key, &k);
        return rc != ERROR_SUCCESS ? rc : body(k, names);
    });
}

// Runs an exported call on one value of a key (under guard): a bad name fails
// before the handle; body gets the key, the name and the name's lookup form.
template <class F> LONG valueCall(HKEY key, LPCSTR name, F&& body) noexcept {
    return guard([&]() -> LONG {
        std::string_view vname;
        Key k;
        LONG rc = valueName(name, &vname);
        if (rc == ERROR_SUCCESS)
            rc = prepare(key, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        // The folded name lives in this frame for as long as body runs, which lets body bind it
        // without a copy and hand its address to a write scope.
        const std::string folded = mvreg::fold(vname);
        return body(k, vname, folded);
    });
}

// Takes row ids and DWORDs alike. An unsigned 32-bit number widens without a change of sign: a
// value type of 0x80000001 is stored as 2147483649.
void bindOne(sqlite3_stmt* s, int index, int64_t number) {
    sqlite3_bind_int64(s, index, number);
}

// An empty view may hold a null pointer, which SQLite would bind as NULL, and an equality test
// against NULL matches no row. Passing "" keeps it an empty text.
void bindOne(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
}

// Binds a statement's parameters in order from ?1; texts are not copied, so they
// must outlive the statement's use.
template <class... Args> void bindAll(sqlite3_stmt* s, const Args&... args) {
    // The comma operator fixes the left-to-right order that ++index depends on; as plain function
    // arguments the parameters could be numbered in any order.
    int index = 0;
    (bindOne(s, ++index, args), ...);
}

// Runs a statement that answers no rows.
template <class... Args> void run(Connection& c, mvreg::Stmt which, const Args&... args) {
    // The statement is used up before this function returns, so text bound from a temporary
    // argument, such as the fold(name) in createPath(), still exists while it runs.
    Use s(c, which);
    bindAll(s, args...);
    step(s);
}

bool keyExists(Connection& c, int64_t id) {
    Use s(c, mvreg::kKeyExists);
    bindAll(s, id);
    return step(s);
}

// The answer for "no such row" under a key: the key itself may be gone.
LONG missing(Connection& c, int64_t id, LONG otherwise) {
    // A miss looks the same whether the entry or the key itself is absent, so a second lookup
    // settles which. Callers run it inside the same mvreg::read or mvreg::write as the lookup that
    // missed.
    return keyExists(c, id) ? otherwise : ERROR_KEY_DELETED;
}

// Reads the first row of a statement on a key (?1 the key's row, then args)
// and answers what row makes of it; without a row, none (or ERROR_KEY_DELETED
// when the key itself is gone).
template <class Row, class... Args>
LONG readRow(const Key& k, mvreg::Stmt which, LONG none, Row&& row, const Args&... args) {
    return mvreg::read(*k.c, [&]() -> LONG {
        {
            // The inner braces end this statement's use before missing() starts another one on the
            // same connection.
            Use s(*k.c, which);
            bindAll(s, k.id, args...);
            if (step(s))
                return row(static_cast<sqlite3_stmt*>(s));
        }
        return missing(*k.c, k.id, none);
    });
}

// Copies the numbers of a statement's one row about a key into out[0..n).
void readNumbers(Connection& c, mvreg::Stmt which, int64_t id, DWORD* out, int n) {
    Use s(c, which);
    bindAll(s, id);
    // Without a row, out keeps what the caller put there, so callers zero it first and read 0 for
    // "nothing".
    if (step(s))
        for (int i = 0; i < n; ++i)
            out[i] = static_cast<DWORD>(sqlite3_column_int64(s, i));
}

// Finds one subkey by name; 0 when there is none.
int64_t findKey(Connection& c, int64_t parent, std::string_view name) {
    // Row id 0 stands for "not found" here and for "no position" in the enumeration cursors, so no
    // key may be stored under it.
    std::string folded = mvreg::fold(name);
    Use s(c, mvreg::kFindKey);
    bindAll(s, parent, folded);
    return step(s) ? sqlite3_column_int64(s, 0) : 0;
}

// Follows a path below a key: ERROR_FILE_NOT_FOUND when a name is missing.
LONG walk(Connection& c, int64_t from, const Names& names, int64_t* id) {
    int64_t at = from;
    for (std::string_view name : names) {
        int64_t next = findKey(c, at, name);
        // A miss on the first name may mean that the starting key itself is gone, so missing()
        // checks it. Further down, the parent was found a moment ago and only the name is absent.
        if (next == 0)
            return at == from ? missing(c, from, ERROR_FILE_NOT_FOUND) : ERROR_FILE_NOT_FOUND;
        at = next;
    }
    // With no names the loop has looked at nothing, so the starting key is checked here. keyLive()
    // depends on this: it walks an empty path just to learn whether the key exists.
    if (names.empty() && !keyExists(c, from))
        return ERROR_KEY_DELETED;
    *id = at;
    return ERROR_SUCCESS;
}

// Whether what the connection has just read may be kept under `stamp`, the
// change counters as they stood before the read: nothing has been committed
// since, and a read group's snapshot is no older than the stamp.
bool mayKeep(Connection& c, const mvreg::Stamp& stamp) {
    // The counters are read once more at the end: with a stamp of 7 before the read and 8 now, the
    // rows could belong to either state and must not be cached. Nothing is kept while depth is
    // non-zero either.
    return mvreg::settled(stamp) && c.depth == 0 && (!c.grouped || c.groupStamp == stamp.all) &&
           mvreg::changeStamp(c) == stamp.all;
}

// walk(), through the process's cache of key paths.
LONG cachedWalk(const Key& k, const Names& names, int64_t* id) {
    // Each name is folded and closed with a backslash, so "a\b" and "A\\B" share the cache entry
    // "A\B\". splitPath() cuts at every backslash, so the names hold none and two different paths
    // cannot run together.
    std::string upath;
    for (std::string_view name : names) {
        upath += mvreg::fold(name);
        upath += '\\';
    }
    // Taken before the read on purpose. A stamp taken afterwards could already include a change
    // that the rows do not show, and stale rows would then pass as current.
    mvreg::Stamp stamp = mvreg::stampOf(*k.c);
    mvreg::CachedPath hit;
    if (!mvreg::findPath(k.hive, k.id, upath, stamp, &hit)) {
        hit.rc = mvreg::read(*k.c, [&] { return walk(*k.c, k.id, names, &hit.id); });
        // Misses and deleted keys are facts about the data and are cached like hits. Any other
        // error may pass, so it is not kept and the next call tries again.
        bool known = hit.rc == ERROR_SUCCESS || hit.rc == ERROR_FILE_NOT_FOUND ||
                     hit.rc == ERROR_KEY_DELETED;
        if (known && mayKeep(*k.c, stamp))
            mvreg::keepPath(k.hive, k.id, upath, stamp, hit);
    }
    if (hit.rc == ERROR_SUCCESS)
        *id = hit.id;
    return hit.rc;
}

// The same key in its hive's runtime file (registry_store.h).
LONG runtimeKey(const Key& k, Key* out) {
    // The runtime file files its rows under the hive's own key ids, so the id carries over
    // unchanged and only the hive number and connection differ.
    out->hive = k.c->runtime;
    out->id = k.id;
    // UINT32_MAX marks a hive that has no runtime file; without this test it would be passed on as
    // a hive number.
    if (out->hive == UINT32_MAX)
        return ERROR_INVALID_HANDLE;
    LONG rc = ERROR_SUCCESS;
    out->c = mvreg::connection(out->hive, &rc);
    return out->c != nullptr ? ERROR_SUCCESS : rc;
}

// ERROR_SUCCESS while the key is in the hive, else ERROR_KEY_DELETED: the
// runtime file keeps rows of keys deleted since.
LONG keyLive(const Key& k) {
    // An empty path makes walk() check the row alone, and the path cache answers repeated checks
    // while the stamp holds.
    int64_t id = 0;
    return cachedWalk(k, Names{}, &id);
}

// The runtime file's key of a key still in the hive.
LONG liveRuntimeKey(const Key& k, Key* out) {
    LONG rc = keyLive(k);
    return rc == ERROR_SUCCESS ? runtimeKey(k, out) : rc;
}

// Whether a folded value name lives in the runtime file.
bool routed(const std::string& folded) {
    return mvreg::isRuntimeName(folded);
}

// A value of a key, through the process's cache. In a runtime file a
// missing row is just missing (the caller has checked the key).
LONG queryValue(const Key& k, const std::string& folded, bool runtime, mvreg::CachedValue* got) {
    // The stamp is narrowed to the area of this key and folded name. RegSetValueEx() and
    // RegDeleteValue() put the same pair in their Scope, so both sides must use the same folded
    // form.
    mvreg::Stamp stamp = mvreg::stampOf(*k.c, mvreg::valueArea(k.id, folded));
    if (mvreg::findValue(k.hive, k.id, folded, stamp, got))
        return got->rc;
    got->rc = mvreg::read(*k.c, [&]() -> LONG {
        {
            Use s(*k.c, mvreg::kGetValue);
            bindAll(s, k.id, folded);
            if (step(s)) {
                got->type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
                // SQLite answers a null pointer for a zero-length blob. Such a value exists, so it
                // becomes empty bytes with ERROR_SUCCESS and not a missing value.
                const void* bytes = sqlite3_column_blob(s, 1);
                got->bytes.assign(static_cast<const char*>(bytes),
                                  bytes != nullptr ? static_cast<size_t>(sqlite3_column_bytes(s, 1))
                                                   : 0);
                return ERROR_SUCCESS;
            }
        }
        return runtime ? ERROR_FILE_NOT_FOUND : missing(*k.c, k.id, ERROR_FILE_NOT_FOUND);
    });
    bool known =
        got->rc == ERROR_SUCCESS || got->rc == ERROR_FILE_NOT_FOUND || got->rc == ERROR_KEY_DELETED;
    if (known && mayKeep(*k.c, stamp))
        mvreg::keepValue(k.hive, k.id, folded, stamp, *got);
    return got->rc;
}

LONG newHandle(uint32_t hive, int64_t id, REGSAM access, PHKEY result) {
    // link is left null here. The remote callers set it once the handle exists, and the handle
    // then owns one reference on that link.
    HKEY h = new (std::nothrow) MvRegKey{kKeyMagic, hive, id, access};
    if (h == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *result = h;
    return ERROR_SUCCESS;
}

// Writes a name into a caller's buffer of *length characters.
LONG putName(std::string_view name, LPSTR buffer, LPDWORD length) {
    // On entry *length counts the terminator; on success it comes back without it. For "abc" with
    // *length 3, 4 > 3 gives ERROR_MORE_DATA and *length 4; with 4, four bytes are written and
    // *length becomes 3.
    if (name.size() + 1 > *length) {
        *length = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!name.empty())
        std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// A name column (the text's bytes as stored).
std::string_view columnName(sqlite3_stmt* s, int column) {
    // The view points into SQLite's memory for the current row and dies when the statement moves
    // on, so callers copy it before that.
    const char* text = reinterpret_cast<const char*>(sqlite3_column_blob(s, column));
    return {text, static_cast<size_t>(sqlite3_column_bytes(s, column))};
}

// RegCreateKeyEx() does not store a class, so queries answer an empty one. The terminator is
// written only when the stated length leaves room for it.
void noClass(LPSTR keyClass, LPDWORD classLength) {
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0)
        keyClass[0] = '\0';
    if (classLength != nullptr)
        *classLength = 0;
}

// The pointer is untyped, so the caller's buffer must have room for 8 bytes.
void noTime(void* lastWriteTime) {
    if (lastWriteTime != nullptr)
        std::memset(lastWriteTime, 0, 8); // not kept
}

bool isLocalMachine(LPCSTR machine) {
    if (machine == nullptr)
        return true;
    std::string_view name(machine);
    // All leading backslashes are dropped, so "\\HOST" and "HOST" mean the same machine, and a
    // name of nothing but backslashes means this one.
    while (!name.empty() && name.front() == '\\')
        name.remove_prefix(1);
    if (name.empty())
        return true;
    // Host names compare without regard to case, folded as key names are.
    std::string asked = mvreg::fold(name);
    if (asked == "LOCALHOST")
        return true;
    // The buffer starts zeroed and its last byte is held back, so host stays terminated even when
    // gethostname() cuts a long name without adding the terminator.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return false;
    if (asked == mvreg::fold(host))
        return true;
    // A name without a dot cannot be a fully qualified one, so the resolver is not asked for it.
    if (asked.find('.') == std::string::npos)
        return false;
    // The fully qualified names the resolver gives for the host name, looked
    // up once (a resolver call can be slow).
    static std::mutex lock;
    static std::string lookedUpFor;
    static std::vector<std::string> canonical;
    // Held through the lookup, so threads that arrive together wait for one resolver call instead
    // of each starting their own. It also guards the two statics read in the final loop.
    std::lock_guard<std::mutex> guard(lock);
    // The list belongs to one host name. If the machine is renamed while the process runs, the
    // names differ and the list is built afresh.
    if (lookedUpFor != host) {
        lookedUpFor = host;
        canonical.clear();
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* info = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &info) == 0) {
            // The canonical name is filled in for the first entry, and the others carry null,
            // hence the test on each.
            for (addrinfo* a = info; a != nullptr; a = a->ai_next)
                if (a->ai_canonname != nullptr)
                    canonical.push_back(mvreg::fold(a->ai_canonname));
            freeaddrinfo(info);
        }
    }
    for (const std::string& name : canonical)
        if (asked == name)
            return true;
    return false;
}

} // namespace

bool MvIsLocalMachine(const char* machine) {
    return isLocalMachine(machine);
}

extern "C" LONG RegConnectRegistry(LPCSTR machine, HKEY predefined, PHKEY result) {
    return guard([&]() -> LONG {
        if (result == nullptr)
            return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        if (!isPredefined(predefined))
            return ERROR_INVALID_HANDLE;
        if (!isLocalMachine(machine)) {
            std::string_view name(machine);
            while (!name.empty() && name.front() == '\\')
                name.remove_prefix(1);
            mvremote::Link* link = nullptr;
            LONG rc = mvremote::connect(name, &link);
            if (rc != ERROR_SUCCESS)
                return rc;
            // The serving side's roots have fixed handle numbers, so no open call is needed. The
            // hive number 0 is not used for a remote key, as every call on one branches off before
            // resolve().
            uint32_t root = predefined == HKEY_CURRENT_USER ? mvwire::kRootCurrentUser
                                                            : mvwire::kRootLocalMachine;
            rc = newHandle(0, root, KEY_ALL_ACCESS, result);
            if (rc != ERROR_SUCCESS) {
                // connect() left this call with a reference on the link. Without a handle to carry
                // it until RegCloseKey(), it has to be dropped here.
                mvremote::release(link);
                return rc;
            }
            (*result)->link = link;
            return ERROR_SUCCESS;
        }
        Key k;
        // The answer can be ignored: predefined was checked above, and resolve() succeeds for both
        // such keys.
        resolve(predefined, &k);
        return newHandle(k.hive, k.id, KEY_ALL_ACCESS, result);
    });
}

namespace {
// Makes the keys of a path that are missing below a key; *created says
// whether the last one is new.
LONG createPath(const Key& k, const Names& names, int64_t* id, bool* created) {
    return mvreg::write(*k.c, [&]() -> LONG {
        *created = false;
        // The path is looked up again inside the write because the search in openPath() ran
        // outside it: meanwhile the starting key may have been deleted, or another process may
        // have made some of the names.
        if (!keyExists(*k.c, k.id))
            return ERROR_KEY_DELETED;
        int64_t at = k.id;
        for (std::string_view name : names) {
            int64_t next = findKey(*k.c, at, name);
            if (next == 0) {
                run(*k.c, mvreg::kAddKey, at, name, mvreg::fold(name));
                // Must be read right after the insert: the number is kept per connection, and the
                // next insert on it would replace it.
                next = sqlite3_last_insert_rowid(k.c->db());
                *created = true;
                // A failed purge fails the whole create, so no key is handed out whose runtime
                // rows were not dealt with.
                LONG purged = mvreg::purgeRuntime(*k.c, next);
                if (purged != ERROR_SUCCESS)
                    return purged;
            } else {
                *created = false;
            }
            // Each key becomes the parent of the next name. For "a\b\c" with only "a" present, "b"
            // is added under "a" and "c" under "b"; *id is then the row of "c" and *created is
            // true.
            at = next;
        }
        *id = at;
        return ERROR_SUCCESS;
    });
}

// Opens the key at a path below a handle; with create, makes what is missing
// and tells which it did through disposition.
LONG openPath(HKEY parent, LPCSTR subKey, REGSAM access, PHKEY result, bool create,
              LPDWORD disposition) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (mvremote::Link* link = remoteOf(parent))
        return guard([&]() -> LONG {
            // The names are not used afterwards. Splitting only refuses a bad path here, with the
            // error a local call would give, before anything is sent.
            Names names;
            LONG rc = splitPath(subKey, &names);
            uint32_t handle = 0;
            DWORD created = 0;
            if (rc == ERROR_SUCCESS)
                rc = mvremote::open(link, remoteId(parent), subKey != nullptr ? subKey : "", create,
                                    access, &handle, &created);
            if (rc != ERROR_SUCCESS)
                return rc;
            rc = newHandle(0, handle, access, result);
            if (rc != ERROR_SUCCESS) {
                // The serving side has already opened this handle. Without a local handle to hold
                // its number nobody could close it later, so it is closed at once.
                mvremote::close(link, handle);
                return rc;
            }
            // Every remote handle holds a reference of its own on the shared link, so the parent
            // can be closed first while this key stays usable.
            mvremote::retain(link);
            (*result)->link = link;
            if (disposition != nullptr)
                *disposition = created;
            return ERROR_SUCCESS;
        });
    return pathCall(parent, subKey, [&](const Key& k, const Names& names) {
        int64_t id = 0;
        bool created = false;
        // Most creates find the key: try that without taking the write lock.
        LONG rc = cachedWalk(k, names, &id);
        // Only a missing name leads to a create. ERROR_KEY_DELETED for the starting key is passed
        // on, since nothing can be made below a key that is gone.
        if (rc == ERROR_FILE_NOT_FOUND && create)
            rc = createPath(k, names, &id, &created);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (disposition != nullptr)
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return newHandle(k.hive, id, access, result);
    });
}
} // namespace

extern "C" LONG RegOpenKeyEx(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access,
                             PHKEY result) {
    return openPath(parent, subKey, access, result, false, nullptr);
}

extern "C" LONG RegCreateKeyEx(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                               DWORD options, REGSAM access, void* security, PHKEY result,
                               LPDWORD disposition) {
    // reserved, keyClass, options and security have no effect. An existing key is opened as it is,
    // and disposition tells the two cases apart.
    return openPath(parent, subKey, access, result, true, disposition);
}

extern "C" LONG RegCloseKey(HKEY key) {
    // Predefined handles do not come from newHandle(), so there is nothing to free, and this test
    // has to come before any field is read.
    if (isPredefined(key))
        return ERROR_SUCCESS;
    if (!isLive(key))
        return ERROR_INVALID_HANDLE;
    // Cleared first, so the handle no longer counts as live while the remote close below is still
    // under way.
    key->magic = 0;
    // Handle numbers up to kRootCurrentUser are the serving side's fixed roots, which no open call
    // made, so only higher ones are closed there.
    if (mvremote::Link* link = key->link) {
        // The key is gone here whatever the other side answers.
        if (remoteId(key) > mvwire::kRootCurrentUser)
            guard([&] { return mvremote::close(link, remoteId(key)); });
        // Released after the remote close, which still needs the link, and released even when that
        // close failed.
        mvremote::release(link);
    }
    delete key;
    return ERROR_SUCCESS;
}

namespace {
// Writes bytes fetched from another machine by the buffer-and-length protocol.
LONG putBytes(DWORD t, const std::string& bytes, LPDWORD type, LPBYTE data, LPDWORD size) {
    // Local values and enumeration rows are answered through here too, so both kinds of key follow
    // one buffer protocol.
    if (type != nullptr)
        *type = t;
    // Callers refuse a data pointer without a size, so nothing but the type can have been asked
    // for here.
    if (size == nullptr)
        return ERROR_SUCCESS;
    LONG rc = ERROR_SUCCESS;
    if (data != nullptr) {
        // A buffer that is too small is left untouched. With *size 4 and a 10-byte value the
        // answer is ERROR_MORE_DATA and *size 10; with data null it is ERROR_SUCCESS and the same
        // 10.
        if (*size < bytes.size())
            rc = ERROR_MORE_DATA;
        else if (!bytes.empty())
            std::memcpy(data, bytes.data(), bytes.size());
    }
    *size = static_cast<DWORD>(bytes.size());
    return rc;
}

std::string_view nameOf(LPCSTR name) {
    return name != nullptr ? std::string_view(name) : std::string_view();
}
} // namespace

extern "C" LONG RegFlushKey(HKEY key) {
    if (remoteOf(key) != nullptr)
        return ERROR_SUCCESS; // the other side's writes are durable when answered
    // Resolved only for the verdict on the handle, so that a bad one still fails.
    Key k;
    return resolve(key, &k); // every write is durable when its call returns
}

extern "C" LONG RegQueryValueEx(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD size) {
    if (data != nullptr && size == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            std::string_view vname;
            LONG rc = valueName(name, &vname);
            DWORD t = 0;
            // The whole value is fetched even when only its size is wanted; the caller's buffer is
            // dealt with on this side.
            std::string bytes;
            if (rc == ERROR_SUCCESS)
                rc = mvremote::query(link, remoteId(key), vname, &t, &bytes);
            return rc != ERROR_SUCCESS ? rc : putBytes(t, bytes, type, data, size);
        });
    return valueCall(key, name, [&](const Key& k, std::string_view, const std::string& folded) {
        mvreg::CachedValue got;
        LONG rc = ERROR_SUCCESS;
        // A deleted key's rows may linger in the runtime file, so the key is confirmed in the hive
        // before the value is read there. Otherwise a dead handle could still answer old values.
        if (routed(folded)) {
            Key r;
            rc = liveRuntimeKey(k, &r);
            if (rc == ERROR_SUCCESS)
                rc = queryValue(r, folded, true, &got);
        } else {
            rc = queryValue(k, folded, false, &got);
        }
        return rc != ERROR_SUCCESS ? rc : putBytes(got.type, got.bytes, type, data, size);
    });
}

extern "C" LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size) {
    if (data == nullptr && size > 0)
        return ERROR_INVALID_PARAMETER;
    // SQLite takes the length of a blob as an int, so a larger size could not be passed on
    // unchanged.
    if (size > static_cast<DWORD>(INT32_MAX))
        return ERROR_INVALID_PARAMETER;
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            std::string_view vname;
            LONG rc = valueName(name, &vname);
            std::string_view bytes(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
            return rc != ERROR_SUCCESS ? rc
                                       : mvremote::set(link, remoteId(key), vname, type, bytes);
        });
    return valueCall(
        key, name, [&](const Key& k, std::string_view vname, const std::string& folded) {
            if (routed(folded)) {
                Key r;
                LONG rc = liveRuntimeKey(k, &r);
                if (rc != ERROR_SUCCESS)
                    return rc;
                return mvreg::write(
                    *r.c,
                    [&]() -> LONG {
                        Use s(*r.c, mvreg::kRuntimeSet);
                        bindAll(s, r.id, vname, folded, type);
                        // bindAll() filled ?1 to ?4, so the bytes go to ?5. A non-null pointer
                        // with length 0 stores an empty blob, whereas a null pointer would store
                        // NULL.
                        sqlite3_bind_blob(s, 5,
                                          data != nullptr ? static_cast<const void*>(data) : "",
                                          static_cast<int>(size), SQLITE_STATIC);
                        step(s);
                        // No change count is tested here, because liveRuntimeKey() has already
                        // confirmed the key in the hive.
                        return ERROR_SUCCESS;
                    },
                    mvreg::Scope{false, r.id, &folded});
            }
            return mvreg::write(
                *k.c,
                [&]() -> LONG {
                    Use s(*k.c, mvreg::kSetValue);
                    bindAll(s, k.id, vname, folded, type);
                    sqlite3_bind_blob(s, 5, data != nullptr ? static_cast<const void*>(data) : "",
                                      static_cast<int>(size), SQLITE_STATIC);
                    step(s);
                    // No changed row means the statement found no key row to put the value under:
                    // the key was deleted while this handle was open.
                    return sqlite3_changes(k.c->db()) > 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED;
                },
                mvreg::Scope{false, k.id, &folded});
        });
}

extern "C" LONG RegDeleteValue(HKEY key, LPCSTR name) {
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            std::string_view vname;
            LONG rc = valueName(name, &vname);
            return rc != ERROR_SUCCESS ? rc : mvremote::deleteValue(link, remoteId(key), vname);
        });
    return valueCall(key, name, [&](const Key& k, std::string_view, const std::string& folded) {
        if (routed(folded)) {
            Key r;
            LONG rc = liveRuntimeKey(k, &r);
            if (rc != ERROR_SUCCESS)
                return rc;
            return mvreg::write(
                *r.c,
                [&]() -> LONG {
                    run(*r.c, mvreg::kDeleteValue, r.id, folded);
                    // The key was confirmed above, so a delete that hits no row simply means there
                    // was no such value.
                    return sqlite3_changes(r.c->db()) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
                },
                mvreg::Scope{false, r.id, &folded});
        }
        return mvreg::write(
            *k.c,
            [&]() -> LONG {
                run(*k.c, mvreg::kDeleteValue, k.id, folded);
                // When no row was deleted, missing() tells an absent value from an absent key
                // within the same write.
                if (sqlite3_changes(k.c->db()) > 0)
                    return ERROR_SUCCESS;
                return missing(*k.c, k.id, ERROR_FILE_NOT_FOUND);
            },
            mvreg::Scope{false, k.id, &folded});
    });
}

namespace {
// Deletes the key at a path below a handle: the key alone (only when it has
// no subkeys) or its whole subtree.
LONG deleteKey(HKEY parent, LPCSTR subKey, bool tree) {
    if (mvremote::Link* link = remoteOf(parent))
        return guard([&]() -> LONG {
            Names names;
            LONG rc = splitPath(subKey, &names);
            return rc != ERROR_SUCCESS
                       ? rc
                       : mvremote::deleteKey(link, remoteId(parent), nameOf(subKey), tree);
        });
    return pathCall(parent, subKey, [&](const Key& k, const Names& names) {
        return mvreg::write(*k.c, [&]() -> LONG {
            int64_t id = 0;
            // Uses walk() and not the cache: the path is followed inside the write, so the row
            // deleted is the one the path names at that moment.
            LONG r = walk(*k.c, k.id, names, &id);
            if (r != ERROR_SUCCESS)
                return r;
            // An empty path leads to the handle's own key, so a call with "" on a predefined
            // handle ends up here.
            if (id == mvreg::kRootKeyId)
                return ERROR_ACCESS_DENIED; // a hive's root stays
            if (!tree) {
                // Only subkeys stand in the way. The key's own values do not, and they are deleted
                // together with it.
                Use s(*k.c, mvreg::kCountSubKeys);
                bindAll(s, id);
                if (step(s) && sqlite3_column_int(s, 0) != 0)
                    return ERROR_ACCESS_DENIED;
            }
            // The values go first, while the key rows that lead to them still exist. Rows in the
            // runtime file are left alone; keyLive() keeps value lookups away from them.
            for (mvreg::Stmt which : {mvreg::kDeleteTreeVals, mvreg::kDeleteTreeKeys})
                run(*k.c, which, id);
            return ERROR_SUCCESS;
        });
    });
}
} // namespace

extern "C" LONG RegDeleteKey(HKEY parent, LPCSTR subKey) {
    // A null path is refused, while an empty one is accepted and means the handle's own key.
    if (subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    return deleteKey(parent, subKey, false);
}

extern "C" LONG RegDeleteTree(HKEY key, LPCSTR subKey) {
    // With a path the named key goes too. Without one the key itself stays and only its contents
    // are removed, so a hive's root may be emptied this way.
    if (subKey != nullptr && *subKey != '\0')
        return deleteKey(key, subKey, true);
    // Everything below the key: its subkeys and its values.
    if (mvremote::Link* link = remoteOf(key))
        return guard([&] { return mvremote::deleteKey(link, remoteId(key), "", true); });
    return keyCall(key, [&](const Key& k) {
        return mvreg::write(*k.c, [&]() -> LONG {
            // The deletes below would find nothing to do under a missing key and look like a
            // success, so the key is checked first.
            if (!keyExists(*k.c, k.id))
                return ERROR_KEY_DELETED;
            for (mvreg::Stmt which :
                 {mvreg::kDeleteBelowVals, mvreg::kDeleteBelowKeys, mvreg::kDeleteOwnVals})
                run(*k.c, which, k.id);
            // The key lives on under the same row id, so its runtime values have to go as well;
            // otherwise they would still be found through it.
            return mvreg::purgeRuntime(*k.c, k.id);
        });
    });
}

namespace {
// Reads row `index` of an enumeration under a key. Asked for the index after
// the one this connection read last, with nothing in the hive changed since,
// it seeks past that row through the index instead of skipping `index` rows
// again: walking n entries costs n steps, not n*n/2.
template <class Row>
LONG readEnumRow(const Key& k, Connection::EnumCursor& cursor, bool keys, DWORD index, Row&& row,
                 bool runtime) {
    return mvreg::read(*k.c, [&]() -> LONG {
        int64_t version = -1;
        {
            Use v(*k.c, mvreg::kDataVersion);
            if (step(v))
                version = sqlite3_column_int64(v, 0);
        }
        // This counter covers only rows changed through this connection. Commits from elsewhere
        // have to show in the data version, so a seek needs both to be unchanged.
        const int64_t changes = sqlite3_total_changes64(k.c->db());
        // After row 4 of a key, only index 5 on that key seeks; asking for 4 again, for 6 or for 0
        // takes the slower statement that counts from the start.
        const bool seek = index > 0 && cursor.key == k.id && cursor.index + 1 == index &&
                          version >= 0 && cursor.version == version && cursor.changes == changes;
        // Cleared until a row has really been read, so an error or the end of the list cannot
        // leave a position behind for a later call to seek from.
        cursor.key = 0;
        {
            Use s(*k.c, keys ? (seek ? mvreg::kEnumKeyAfter : mvreg::kEnumKey)
                             : (seek ? mvreg::kEnumValueAfter : mvreg::kEnumValue));
            if (!seek)
                bindAll(s, k.id, static_cast<int64_t>(index));
            else if (keys)
                bindAll(s, k.id, std::string_view(cursor.afterName));
            else
                bindAll(s, k.id, cursor.afterId);
            if (step(s)) {
                LONG r = row(static_cast<sqlite3_stmt*>(s));
                // Remembers what the seeking statement continues after: column 1 of a key row,
                // column 3 of a value row. It is copied while the row is still current.
                if (keys)
                    cursor.afterName.assign(columnName(s, 1));
                else
                    cursor.afterId = sqlite3_column_int64(s, 3);
                cursor.key = k.id;
                cursor.index = index;
                cursor.version = version;
                cursor.changes = changes;
                return r;
            }
        }
        // In the hive, the end of the list and a deleted key both give no row, so missing()
        // decides. The runtime file cannot tell, and RegEnumValue() has been through the hive's
        // list before it asks there.
        return runtime ? ERROR_NO_MORE_ITEMS : missing(*k.c, k.id, ERROR_NO_MORE_ITEMS);
    });
}

// readEnumRow() through the process's cache of enumeration rows: a row is
// taken whole (name, type, bytes), so a caller's too-small buffer is answered
// from memory too.
LONG cachedEnumRow(const Key& k, bool keys, DWORD index, mvreg::CachedRow* got,
                   bool runtime = false) {
    mvreg::Stamp stamp = mvreg::stampOf(*k.c, keys ? 0 : mvreg::valueListArea(k.id));
    if (!mvreg::findRow(k.hive, k.id, keys, index, stamp, got)) {
        auto row = [&](sqlite3_stmt* s) {
            got->name.assign(columnName(s, 0));
            if (!keys) {
                got->type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
                const void* bytes = sqlite3_column_blob(s, 2);
                got->bytes.assign(static_cast<const char*>(bytes),
                                  bytes != nullptr ? static_cast<size_t>(sqlite3_column_bytes(s, 2))
                                                   : 0);
            }
            return ERROR_SUCCESS;
        };
        // Keys and values have separate cursors, so a caller may enumerate both in turn on one
        // connection without either walk losing its place.
        got->rc =
            readEnumRow(k, keys ? k.c->keysCursor : k.c->valuesCursor, keys, index, row, runtime);
        // The end of the list is kept as well, so the closing call of a repeated walk is also
        // answered from memory.
        bool known = got->rc == ERROR_SUCCESS || got->rc == ERROR_NO_MORE_ITEMS ||
                     got->rc == ERROR_KEY_DELETED;
        if (known && mayKeep(*k.c, stamp))
            mvreg::keepRow(k.hive, k.id, keys, index, stamp, *got);
    }
    return got->rc;
}

} // namespace

extern "C" LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPSTR keyClass, LPDWORD classLength,
                             void* lastWriteTime) {
    if (name == nullptr || nameLength == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            std::string found;
            LONG rc = mvremote::enumKey(link, remoteId(key), index, &found);
            if (rc != ERROR_SUCCESS)
                return rc;
            noClass(keyClass, classLength);
            noTime(lastWriteTime);
            return putName(found, name, nameLength);
        });
    return keyCall(key, [&](const Key& k) {
        mvreg::CachedRow got;
        LONG rc = cachedEnumRow(k, true, index, &got);
        if (rc != ERROR_SUCCESS)
            return rc;
        noClass(keyClass, classLength);
        noTime(lastWriteTime);
        return putName(got.name, name, nameLength);
    });
}

extern "C" LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    if (name == nullptr || nameLength == nullptr || (data != nullptr && size == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            std::string found;
            std::string bytes;
            DWORD t = 0;
            LONG rc = mvremote::enumValue(link, remoteId(key), index, &found, &t, &bytes);
            if (rc != ERROR_SUCCESS)
                return rc;
            // Both buffers are handled even when the name does not fit, so one call reports both
            // sizes; if both are too small, the name's error is the one returned.
            LONG nameRc = putName(found, name, nameLength);
            LONG dataRc = putBytes(t, bytes, type, data, size);
            return nameRc != ERROR_SUCCESS ? nameRc : dataRc;
        });
    return keyCall(key, [&](const Key& k) {
        mvreg::CachedRow got;
        LONG rc = cachedEnumRow(k, false, index, &got);
        // The two files are shown as one list. With 3 values in the hive, index 4 misses there,
        // count becomes 3, and row 1 of the runtime file is read.
        if (rc == ERROR_NO_MORE_ITEMS) {
            // The runtime file's values follow the hive's.
            DWORD count = 0;
            Key r;
            rc = mvreg::read(*k.c, [&]() -> LONG {
                readNumbers(*k.c, mvreg::kValueInfo, k.id, &count, 1);
                return ERROR_SUCCESS;
            });
            // A count above index means the hive gained values after the miss, and the walk ends
            // there. Without this test index - count would wrap: 2 - 3 gives 4294967295.
            if (rc == ERROR_SUCCESS)
                rc = index >= count ? runtimeKey(k, &r) : ERROR_NO_MORE_ITEMS;
            if (rc == ERROR_SUCCESS)
                rc = cachedEnumRow(r, false, index - count, &got, true);
        }
        if (rc != ERROR_SUCCESS)
            return rc;
        LONG nameRc = putName(got.name, name, nameLength);
        LONG dataRc = putBytes(got.type, got.bytes, type, data, size);
        return nameRc != ERROR_SUCCESS ? nameRc : dataRc;
    });
}

extern "C" LONG RegQueryInfoKey(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                LPDWORD securityDescriptor, void* lastWriteTime) {
    // Local and remote branches share this order: number of subkeys, longest subkey name, number
    // of values, longest value name, longest value. Nothing is written to the caller's variables
    // unless the counts were read.
    auto answer = [&](const DWORD counts[5]) {
        noClass(keyClass, classLength);
        for (auto [out, v] :
             {std::pair{subKeys, counts[0]}, std::pair{maxSubKeyLength, counts[1]},
              std::pair{values, counts[2]}, std::pair{maxValueNameLength, counts[3]},
              std::pair{maxValueLength, counts[4]}, std::pair{maxClassLength, 0u},
              std::pair{securityDescriptor, 0u}})
            if (out != nullptr)
                *out = v;
        noTime(lastWriteTime);
        return ERROR_SUCCESS;
    };
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            DWORD counts[5] = {};
            LONG rc = mvremote::info(link, remoteId(key), counts);
            return rc != ERROR_SUCCESS ? rc : answer(counts);
        });
    return keyCall(key, [&](const Key& k) -> LONG {
        DWORD counts[5] = {};
        LONG rc = mvreg::read(*k.c, [&]() -> LONG {
            if (!keyExists(*k.c, k.id))
                return ERROR_KEY_DELETED;
            // The key statement fills counts[0] and counts[1], the value statement counts[2] to
            // counts[4]; both run in one read so that they describe the same state.
            readNumbers(*k.c, mvreg::kKeyInfo, k.id, counts, 2);
            readNumbers(*k.c, mvreg::kValueInfo, k.id, counts + 2, 3);
            return ERROR_SUCCESS;
        });
        Key r;
        DWORD runtime[3] = {};
        if (rc == ERROR_SUCCESS)
            rc = runtimeKey(k, &r);
        if (rc == ERROR_SUCCESS)
            rc = mvreg::read(*r.c, [&]() -> LONG {
                readNumbers(*r.c, mvreg::kValueInfo, r.id, runtime, 3);
                return ERROR_SUCCESS;
            });
        if (rc != ERROR_SUCCESS)
            return rc;
        // Numbers of values add up, while lengths take the larger one: 3 values in the hive and 2
        // in the runtime file give 5, the length of the list RegEnumValue() walks.
        counts[2] += runtime[0];
        counts[3] = std::max(counts[3], runtime[1]);
        counts[4] = std::max(counts[4], runtime[2]);
        return answer(counts);
    });
}

extern "C" BOOL MvRegIsRemoteKey(HKEY key) {
    return remoteOf(key) != nullptr;
}

extern "C" LONG MvRegSealSecret(HKEY key, BOOL sealing, LPCSTR in, LPSTR out, LPDWORD outSize) {
    if (in == nullptr || out == nullptr || outSize == nullptr)
        return ERROR_INVALID_PARAMETER;
    mvremote::Link* link = remoteOf(key);
    // Only another machine's key will do: a local, predefined or dead handle has no link. The
    // handle merely picks the link, and its key number is not sent.
    if (link == nullptr)
        return ERROR_INVALID_HANDLE;
    return guard([&]() -> LONG {
        std::string result;
        LONG rc = mvremote::seal(link, sealing != FALSE, in, &result);
        if (rc == ERROR_SUCCESS)
            rc = putName(result, out, outSize);
        std::fill(result.begin(), result.end(), '\0');
        return rc;
    });
}

LONG MvRemoteMachineFacts(HKEY key, MvRemoteFacts* facts) {
    if (facts == nullptr)
        return ERROR_INVALID_PARAMETER;
    mvremote::Link* link = remoteOf(key);
    if (link == nullptr)
        return ERROR_INVALID_HANDLE;
    return guard([&]() -> LONG {
        std::string answer[4];
        LONG rc = mvremote::machineFacts(link, answer);
        // The caller's structure is filled only on success, in the order the four answers arrive;
        // on an error it is left as it was.
        if (rc == ERROR_SUCCESS)
            *facts = {answer[0], answer[1], answer[2], answer[3]};
        return rc;
    });
}

LONG MvRemoteDestroyMailboxAside(HKEY key, bool check, const char* domain, const char* name,
                                 DWORD reason) {
    if (domain == nullptr || name == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The key serves only to find the machine. Which mailbox is meant comes from domain and name,
    // not from where the handle points.
    mvremote::Link* link = remoteOf(key);
    if (link == nullptr)
        return ERROR_INVALID_HANDLE;
    return guard(
        [&]() -> LONG { return mvremote::destroyMailboxAside(link, check, domain, name, reason); });
}

extern "C" LONG MvRegQueryKeyName(HKEY key, LPSTR name, LPDWORD nameLength) {
    if (name == nullptr || nameLength == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (mvremote::Link* link = remoteOf(key))
        return guard([&]() -> LONG {
            std::string found;
            LONG rc = mvremote::keyName(link, remoteId(key), &found);
            return rc != ERROR_SUCCESS ? rc : putName(found, name, nameLength);
        });
    return keyCall(key, [&](const Key& k) {
        // The root has no name, and its row needs no check because deleteKey() refuses to remove
        // it.
        if (k.id == mvreg::kRootKeyId)
            return putName({}, name, nameLength);
        mvreg::Stamp stamp = mvreg::stampOf(*k.c);
        std::string found;
        if (!mvreg::findName(k.hive, k.id, stamp, &found)) {
            // The statement looks for the key's own row, so having no row can only mean that the
            // key is gone.
            LONG rc = readRow(k, mvreg::kKeyName, ERROR_KEY_DELETED, [&](sqlite3_stmt* s) {
                found.assign(columnName(s, 0));
                return ERROR_SUCCESS;
            });
            if (rc != ERROR_SUCCESS)
                return rc;
            if (mayKeep(*k.c, stamp))
                mvreg::keepName(k.hive, k.id, stamp, found);
        }
        return putName(found, name, nameLength);
    });
}

extern "C" LONG MvRegQueryChangeToken(HKEY key, MvRegChangeToken* token) {
    if (token == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The token is built from counters read through this machine's own connections, so a remote
    // key has none to offer.
    if (remoteOf(key) != nullptr)
        return ERROR_NOT_SUPPORTED;
    return keyCall(key, [&](const Key& k) -> LONG {
        // The runtime file's changes count too: both words only rise, so
        // their sum moves whenever either does.
        Key r;
        LONG rc = runtimeKey(k, &r);
        if (rc != ERROR_SUCCESS)
            return rc;
        mvreg::Stamp stamp = mvreg::stampOf(*k.c);
        mvreg::Stamp runtime = mvreg::stampOf(*r.c);
        // The token must stand for settled data. If a change is in progress or a read group lags
        // behind the counters, the caller gets ERROR_BUSY and can ask again.
        if (!mayKeep(*k.c, stamp) || !mayKeep(*r.c, runtime))
            return ERROR_BUSY;
        // The upper half holds the cache generation and the lower half the hive number: generation
        // 2 with hive 1 gives 0x200000001. A new generation thus makes older tokens differ.
        token->Hive = (mvreg::cacheGeneration() << 32) | k.hive;
        token->Key = k.id;
        token->Stamp = stamp.all + runtime.all;
        return ERROR_SUCCESS;
    });
}

extern "C" LONG RegBeginTransaction(HKEY key) {
    if (mvremote::Link* link = remoteOf(key))
        return guard([&] { return mvremote::transaction(link, remoteId(key), mvwire::kBegin); });
    // The transaction belongs to this thread's connection to the hive, not to the key, so the same
    // thread must end it, through any key of that hive. Runtime values are written through another
    // connection and are not part of it.
    return keyCall(key, [](const Key& k) { return mvreg::begin(*k.c); });
}

extern "C" LONG RegCommitTransaction(HKEY key) {
    if (mvremote::Link* link = remoteOf(key))
        return guard([&] { return mvremote::transaction(link, remoteId(key), mvwire::kCommit); });
    return keyCall(key, [](const Key& k) { return mvreg::commit(*k.c); });
}

extern "C" LONG RegRollbackTransaction(HKEY key) {
    if (mvremote::Link* link = remoteOf(key))
        return guard([&] { return mvremote::transaction(link, remoteId(key), mvwire::kRollback); });
    return keyCall(key, [](const Key& k) { return mvreg::rollback(*k.c); });
}

extern "C" BOOL MvRegIsRuntimeValue(LPCSTR name) {
    // Folded first because isRuntimeName() expects the stored form; the answer therefore does not
    // depend on the case of the name.
    return name != nullptr && mvreg::isRuntimeName(mvreg::fold(name)) ? TRUE : FALSE;
}

namespace {
// The connection a mark of a key's hive lives in.
LONG markFile(const Key& k, BOOL runtime, Key* out) {
    // A mark belongs to a file and not to a key: the handle only chooses the hive, so two keys of
    // one hive see the same mark under a name.
    if (!runtime) {
        *out = k;
        return ERROR_SUCCESS;
    }
    return runtimeKey(k, out);
}
} // namespace

extern "C" LONG MvRegReadMark(HKEY key, LPCSTR name, BOOL runtime, ULONGLONG* value) {
    if (name == nullptr || value == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (remoteOf(key) != nullptr)
        return ERROR_NOT_SUPPORTED;
    return keyCall(key, [&](const Key& k) -> LONG {
        Key f;
        LONG rc = markFile(k, runtime, &f);
        // Starts at 0 so that *value gets a definite number even when the file could not be
        // reached.
        uint64_t got = 0;
        if (rc == ERROR_SUCCESS)
            rc = mvreg::readMark(*f.c, mvreg::fold(name), &got);
        *value = got;
        return rc;
    });
}

extern "C" LONG MvRegRaiseMark(HKEY key, LPCSTR name, BOOL runtime, ULONGLONG value,
                               ULONGLONG* before) {
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (remoteOf(key) != nullptr)
        return ERROR_NOT_SUPPORTED;
    return keyCall(key, [&](const Key& k) -> LONG {
        Key f;
        LONG rc = markFile(k, runtime, &f);
        uint64_t was = 0;
        if (rc == ERROR_SUCCESS)
            rc = mvreg::raiseMark(*f.c, mvreg::fold(name), value, &was);
        // before is optional. It is written on failure too, and is 0 when the runtime file could
        // not be opened.
        if (before != nullptr)
            *before = was;
        return rc;
    });
}

namespace {
// Runs a step on the runtime file of a key's hive (given the key, in its hive).
template <class F> LONG runtimeCall(HKEY key, F&& step) noexcept {
    if (remoteOf(key) != nullptr)
        return ERROR_NOT_SUPPORTED;
    return keyCall(key, [&](const Key& k) -> LONG {
        Key r;
        // Unlike liveRuntimeKey(), this does not check the key in the hive, so a step that depends
        // on the key's existence has to find out for itself.
        LONG rc = runtimeKey(k, &r);
        return rc != ERROR_SUCCESS ? rc : step(k, *r.c);
    });
}
} // namespace

extern "C" LONG MvRegKeyOlderThanRuntime(HKEY key, BOOL* older) {
    if (older == nullptr)
        return ERROR_INVALID_PARAMETER;
    *older = FALSE;
    return runtimeCall(key, [&](const Key& k, Connection& runtime) {
        bool found = false;
        LONG rc = mvreg::keyOlderThanRuntime(runtime, k.id, &found);
        *older = found ? TRUE : FALSE;
        return rc;
    });
}

extern "C" LONG MvRegForgetRuntimeValues(HKEY key, const LPCSTR* names, DWORD count) {
    if (names == nullptr && count != 0)
        return ERROR_INVALID_PARAMETER;
    std::vector<std::string> unames;
    // This part runs outside guard(), so it catches its own allocation failure. All names are
    // checked and folded before the file is touched, so one bad name means that nothing is
    // forgotten.
    try {
        for (DWORD i = 0; i < count; ++i) {
            if (names[i] == nullptr || !mvreg::isRuntimeValue(names[i]))
                return ERROR_INVALID_PARAMETER;
            unames.push_back(mvreg::fold(names[i]));
        }
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return runtimeCall(key, [&](const Key&, Connection& runtime) {
        return mvreg::forgetRuntimeValues(runtime, unames);
    });
}

extern "C" LONG MvRegBeginRuntimeTransaction(HKEY key) {
    // Works on the runtime file's connection, independently of RegBeginTransaction(): committing
    // or rolling back one leaves the other as it is.
    return runtimeCall(key, [](const Key&, Connection& c) { return mvreg::begin(c); });
}

extern "C" LONG MvRegCommitRuntimeTransaction(HKEY key) {
    return runtimeCall(key, [](const Key&, Connection& c) { return mvreg::commit(c); });
}

extern "C" LONG MvRegRollbackRuntimeTransaction(HKEY key) {
    return runtimeCall(key, [](const Key&, Connection& c) { return mvreg::rollback(c); });
}

extern "C" void MvRegDeferSync(void) {
    mvreg::deferSync();
}

extern "C" LONG MvRegSyncDeferred(void) {
    return guard([] { return mvreg::syncDeferred(); });
}

extern "C" LONG MvRegSyncNow(void) {
    return guard([] { return mvreg::syncNow(); });
}

extern "C" LONG MvRegEndDeferralUnsynced(void) {
    return mvreg::endDeferralUnsynced();
}

extern "C" void MvRegBeginReadGroup(void) {
    // Reads in a group share a snapshot that may be older than the current counters, which is why
    // mayKeep() also compares the group's stamp before anything is cached.
    mvreg::beginReadGroup();
}

extern "C" void MvRegEndReadGroup(void) {
    // The call has no result to carry an error, and an exception must not travel into a C caller,
    // so it stops here.
    try {
        mvreg::endReadGroup();
    } catch (...) {
    }
}

extern "C" void MvRegRefreshReadGroup(void) {
    try {
        mvreg::refreshReadGroup();
    } catch (...) {
    }
}

extern "C" void MvRegCloseHives(void) {
    try {
        mvreg::closeAll();
    } catch (...) {
    }
}

extern "C" LONG MvRegCheckHiveLocks(void) {
    return guard([] {
        // Checks the HKEY_LOCAL_MACHINE hive and then its runtime file. A failure of the first is
        // answered at once and the second is not looked at.
        uint32_t hive = mvreg::predefinedHive(false);
        LONG rc = mvreg::checkLocks(hive);
        return rc != ERROR_SUCCESS ? rc : mvreg::checkLocks(mvreg::runtimeHive(hive));
    });
}
