// The registry calls over the SQLite hive: handles, key paths and value semantics.
#include "platform/registry.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <new>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "platform/registry_store.h"

struct MvRegKey {
    uint32_t magic;
    uint32_t hive;
    int64_t id; // the key's row: ids are never reused, so a deleted key is noticed
    REGSAM access;
};

namespace {

using mvreg::Connection;
using mvreg::step;
using mvreg::Use;

constexpr uint32_t kKeyMagic = 0x4B52564Du; // "MVRK"

bool isPredefined(HKEY key) {
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER;
}

bool isLive(HKEY key) {
    return key != nullptr && key->magic == kKeyMagic;
}

// What a call works on: the key's hive and row, and (once prepared) the
// thread's connection to that hive.
struct Key {
    uint32_t hive = 0;
    int64_t id = 0;
    Connection* c = nullptr;
};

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
    k->c = mvreg::connection(k->hive, &rc);
    return k->c != nullptr ? ERROR_SUCCESS : rc;
}

// Runs an exported call's body; no C++ exception leaves the hive.
template <class F> LONG guard(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_GEN_FAILURE;
    }
}

// A key path's names ("a\b\c"); empty names (doubled or outer "\") are skipped.
LONG splitPath(LPCSTR path, std::vector<std::string_view>* names) {
    if (path == nullptr)
        return ERROR_SUCCESS;
    std::string_view rest(path);
    while (!rest.empty()) {
        size_t cut = rest.find('\\');
        std::string_view name = rest.substr(0, cut);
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

LONG valueName(LPCSTR name, std::string_view* out) {
    *out = name != nullptr ? std::string_view(name) : std::string_view();
    return out->size() > MV_REG_MAX_VALUE_NAME ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// A call on a key path below a handle: a bad path fails before the handle.
LONG preparePath(HKEY key, LPCSTR subKey, std::vector<std::string_view>* names, Key* k) {
    LONG rc = splitPath(subKey, names);
    return rc != ERROR_SUCCESS ? rc : prepare(key, k);
}

// A value's name as given and folded for lookup.
struct Value {
    std::string_view name;
    std::string folded;
};

// A call on a value of a key: a bad name fails before the handle.
LONG prepareValue(HKEY key, LPCSTR name, Key* k, Value* v) {
    LONG rc = valueName(name, &v->name);
    if (rc == ERROR_SUCCESS)
        rc = prepare(key, k);
    if (rc == ERROR_SUCCESS)
        v->folded = mvreg::fold(v->name);
    return rc;
}

void bindText(sqlite3_stmt* s, int index, std::string_view text) {
    sqlite3_bind_text(s, index, text.empty() ? "" : text.data(), static_cast<int>(text.size()),
                      SQLITE_STATIC);
}

bool keyExists(Connection& c, int64_t id) {
    Use s(c, mvreg::kKeyExists);
    sqlite3_bind_int64(s, 1, id);
    return step(s);
}

// The answer for "no such row" under a key: the key itself may be gone.
LONG missing(Connection& c, int64_t id, LONG otherwise) {
    return keyExists(c, id) ? otherwise : ERROR_KEY_DELETED;
}

// Finds one subkey by name; 0 when there is none.
int64_t findKey(Connection& c, int64_t parent, std::string_view name) {
    std::string folded = mvreg::fold(name);
    Use s(c, mvreg::kFindKey);
    sqlite3_bind_int64(s, 1, parent);
    bindText(s, 2, folded);
    return step(s) ? sqlite3_column_int64(s, 0) : 0;
}

// Follows a path below a key: ERROR_FILE_NOT_FOUND when a name is missing.
LONG walk(Connection& c, int64_t from, const std::vector<std::string_view>& names, int64_t* id) {
    int64_t at = from;
    for (std::string_view name : names) {
        int64_t next = findKey(c, at, name);
        if (next == 0)
            return at == from ? missing(c, from, ERROR_FILE_NOT_FOUND) : ERROR_FILE_NOT_FOUND;
        at = next;
    }
    if (names.empty() && !keyExists(c, from))
        return ERROR_KEY_DELETED;
    *id = at;
    return ERROR_SUCCESS;
}

LONG newHandle(uint32_t hive, int64_t id, REGSAM access, PHKEY result) {
    HKEY h = new (std::nothrow) MvRegKey{kKeyMagic, hive, id, access};
    if (h == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *result = h;
    return ERROR_SUCCESS;
}

// Writes a name into a caller's buffer of *length characters.
LONG putName(std::string_view name, LPSTR buffer, LPDWORD length) {
    if (name.size() + 1 > *length) {
        *length = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    if (!name.empty())
        std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Writes value data into a caller's buffer by the buffer-and-length protocol.
LONG putData(const void* bytes, DWORD n, LPBYTE data, LPDWORD size) {
    if (size == nullptr)
        return ERROR_SUCCESS;
    LONG rc = ERROR_SUCCESS;
    if (data != nullptr) {
        if (*size < n)
            rc = ERROR_MORE_DATA;
        else if (n > 0)
            std::memcpy(data, bytes, n);
    }
    *size = n;
    return rc;
}

void noClass(LPSTR keyClass, LPDWORD classLength) {
    if (keyClass != nullptr && classLength != nullptr && *classLength > 0)
        keyClass[0] = '\0';
    if (classLength != nullptr)
        *classLength = 0;
}

void noTime(void* lastWriteTime) {
    if (lastWriteTime != nullptr)
        std::memset(lastWriteTime, 0, 8); // not kept
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

bool isLocalMachine(LPCSTR machine) {
    if (machine == nullptr)
        return true;
    std::string_view name(machine);
    while (!name.empty() && name.front() == '\\')
        name.remove_prefix(1);
    if (name.empty())
        return true;
    std::string asked = lower(name);
    if (asked == "localhost")
        return true;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return false;
    if (asked == lower(host))
        return true;
    if (asked.find('.') == std::string::npos)
        return false;
    // The fully qualified names the resolver gives for the host name, looked
    // up once (a resolver call can be slow).
    static std::mutex lock;
    static std::string lookedUpFor;
    static std::vector<std::string> canonical;
    std::lock_guard<std::mutex> guard(lock);
    if (lookedUpFor != host) {
        lookedUpFor = host;
        canonical.clear();
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* info = nullptr;
        if (getaddrinfo(host, nullptr, &hints, &info) == 0) {
            for (addrinfo* a = info; a != nullptr; a = a->ai_next)
                if (a->ai_canonname != nullptr)
                    canonical.push_back(lower(a->ai_canonname));
            freeaddrinfo(info);
        }
    }
    for (const std::string& name : canonical)
        if (asked == name)
            return true;
    return false;
}

} // namespace

extern "C" LONG RegConnectRegistry(LPCSTR machine, HKEY predefined, PHKEY result) {
    return guard([&]() -> LONG {
        if (result == nullptr)
            return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        if (!isLocalMachine(machine))
            return ERROR_BAD_NETPATH;
        if (!isPredefined(predefined))
            return ERROR_INVALID_HANDLE;
        Key k;
        resolve(predefined, &k);
        return newHandle(k.hive, k.id, KEY_ALL_ACCESS, result);
    });
}

extern "C" LONG RegOpenKeyEx(HKEY parent, LPCSTR subKey, DWORD options, REGSAM access,
                             PHKEY result) {
    return guard([&]() -> LONG {
        if (result == nullptr)
            return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        std::vector<std::string_view> names;
        Key k;
        LONG rc = preparePath(parent, subKey, &names, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        int64_t id = 0;
        rc = mvreg::read(*k.c, [&] { return walk(*k.c, k.id, names, &id); });
        return rc == ERROR_SUCCESS ? newHandle(k.hive, id, access, result) : rc;
    });
}

extern "C" LONG RegCreateKeyEx(HKEY parent, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                               DWORD options, REGSAM access, void* security, PHKEY result,
                               LPDWORD disposition) {
    return guard([&]() -> LONG {
        if (result == nullptr)
            return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        std::vector<std::string_view> names;
        Key k;
        LONG rc = preparePath(parent, subKey, &names, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        int64_t id = 0;
        bool created = false;
        // Most calls find the key: try that without taking the write lock.
        rc = mvreg::read(*k.c, [&] { return walk(*k.c, k.id, names, &id); });
        if (rc == ERROR_FILE_NOT_FOUND) {
            rc = mvreg::write(*k.c, [&]() -> LONG {
                created = false;
                if (!keyExists(*k.c, k.id))
                    return ERROR_KEY_DELETED;
                int64_t at = k.id;
                for (std::string_view name : names) {
                    int64_t next = findKey(*k.c, at, name);
                    if (next == 0) {
                        std::string folded = mvreg::fold(name);
                        Use s(*k.c, mvreg::kAddKey);
                        sqlite3_bind_int64(s, 1, at);
                        bindText(s, 2, name);
                        bindText(s, 3, folded);
                        step(s);
                        next = sqlite3_last_insert_rowid(k.c->db());
                        created = true;
                    } else {
                        created = false;
                    }
                    at = next;
                }
                id = at;
                return ERROR_SUCCESS;
            });
        }
        if (rc != ERROR_SUCCESS)
            return rc;
        if (disposition != nullptr)
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return newHandle(k.hive, id, access, result);
    });
}

extern "C" LONG RegCloseKey(HKEY key) {
    if (isPredefined(key))
        return ERROR_SUCCESS;
    if (!isLive(key))
        return ERROR_INVALID_HANDLE;
    key->magic = 0;
    delete key;
    return ERROR_SUCCESS;
}

extern "C" LONG RegFlushKey(HKEY key) {
    Key k;
    return resolve(key, &k); // every write is durable when its call returns
}

extern "C" LONG RegQueryValueEx(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                LPDWORD size) {
    return guard([&]() -> LONG {
        if (data != nullptr && size == nullptr)
            return ERROR_INVALID_PARAMETER;
        Key k;
        Value v;
        LONG rc = prepareValue(key, name, &k, &v);
        if (rc != ERROR_SUCCESS)
            return rc;
        return mvreg::read(*k.c, [&]() -> LONG {
            {
                Use s(*k.c, mvreg::kGetValue);
                sqlite3_bind_int64(s, 1, k.id);
                bindText(s, 2, v.folded);
                if (step(s)) {
                    if (type != nullptr)
                        *type = static_cast<DWORD>(sqlite3_column_int64(s, 0));
                    const void* bytes = sqlite3_column_blob(s, 1);
                    DWORD n = static_cast<DWORD>(sqlite3_column_bytes(s, 1));
                    return putData(bytes, n, data, size);
                }
            }
            return missing(*k.c, k.id, ERROR_FILE_NOT_FOUND);
        });
    });
}

extern "C" LONG RegSetValueEx(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size) {
    return guard([&]() -> LONG {
        if (data == nullptr && size > 0)
            return ERROR_INVALID_PARAMETER;
        if (size > static_cast<DWORD>(INT32_MAX))
            return ERROR_INVALID_PARAMETER;
        Key k;
        Value v;
        LONG rc = prepareValue(key, name, &k, &v);
        if (rc != ERROR_SUCCESS)
            return rc;
        return mvreg::write(*k.c, [&]() -> LONG {
            Use s(*k.c, mvreg::kSetValue);
            sqlite3_bind_int64(s, 1, k.id);
            bindText(s, 2, v.name);
            bindText(s, 3, v.folded);
            sqlite3_bind_int64(s, 4, type);
            sqlite3_bind_blob(s, 5, data != nullptr ? static_cast<const void*>(data) : "",
                              static_cast<int>(size), SQLITE_STATIC);
            step(s);
            return sqlite3_changes(k.c->db()) > 0 ? ERROR_SUCCESS : ERROR_KEY_DELETED;
        });
    });
}

extern "C" LONG RegDeleteValue(HKEY key, LPCSTR name) {
    return guard([&]() -> LONG {
        Key k;
        Value v;
        LONG rc = prepareValue(key, name, &k, &v);
        if (rc != ERROR_SUCCESS)
            return rc;
        return mvreg::write(*k.c, [&]() -> LONG {
            {
                Use s(*k.c, mvreg::kDeleteValue);
                sqlite3_bind_int64(s, 1, k.id);
                bindText(s, 2, v.folded);
                step(s);
            }
            if (sqlite3_changes(k.c->db()) > 0)
                return ERROR_SUCCESS;
            return missing(*k.c, k.id, ERROR_FILE_NOT_FOUND);
        });
    });
}

namespace {
// Deletes the key at a path below a handle: the key alone (only when it has
// no subkeys) or its whole subtree.
LONG deleteKey(HKEY parent, LPCSTR subKey, bool tree) {
    std::vector<std::string_view> names;
    Key k;
    LONG rc = preparePath(parent, subKey, &names, &k);
    if (rc != ERROR_SUCCESS)
        return rc;
    return mvreg::write(*k.c, [&]() -> LONG {
        int64_t id = 0;
        LONG r = walk(*k.c, k.id, names, &id);
        if (r != ERROR_SUCCESS)
            return r;
        if (id == mvreg::kRootKeyId)
            return ERROR_ACCESS_DENIED; // a hive's root stays
        if (!tree) {
            Use s(*k.c, mvreg::kCountSubKeys);
            sqlite3_bind_int64(s, 1, id);
            if (step(s) && sqlite3_column_int(s, 0) != 0)
                return ERROR_ACCESS_DENIED;
        }
        for (mvreg::Stmt which : {mvreg::kDeleteTreeVals, mvreg::kDeleteTreeKeys}) {
            Use s(*k.c, which);
            sqlite3_bind_int64(s, 1, id);
            step(s);
        }
        return ERROR_SUCCESS;
    });
}
} // namespace

extern "C" LONG RegDeleteKey(HKEY parent, LPCSTR subKey) {
    return guard([&]() -> LONG {
        if (subKey == nullptr)
            return ERROR_INVALID_PARAMETER;
        return deleteKey(parent, subKey, false);
    });
}

extern "C" LONG RegDeleteTree(HKEY key, LPCSTR subKey) {
    return guard([&]() -> LONG {
        if (subKey != nullptr && *subKey != '\0')
            return deleteKey(key, subKey, true);
        // Everything below the key: its subkeys and its values.
        Key k;
        LONG rc = prepare(key, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        return mvreg::write(*k.c, [&]() -> LONG {
            if (!keyExists(*k.c, k.id))
                return ERROR_KEY_DELETED;
            for (mvreg::Stmt which :
                 {mvreg::kDeleteBelowVals, mvreg::kDeleteBelowKeys, mvreg::kDeleteOwnVals}) {
                Use s(*k.c, which);
                sqlite3_bind_int64(s, 1, k.id);
                step(s);
            }
            return ERROR_SUCCESS;
        });
    });
}

extern "C" LONG RegEnumKeyEx(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPSTR keyClass, LPDWORD classLength,
                             void* lastWriteTime) {
    return guard([&]() -> LONG {
        if (name == nullptr || nameLength == nullptr)
            return ERROR_INVALID_PARAMETER;
        Key k;
        LONG rc = prepare(key, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        return mvreg::read(*k.c, [&]() -> LONG {
            {
                Use s(*k.c, mvreg::kEnumKey);
                sqlite3_bind_int64(s, 1, k.id);
                sqlite3_bind_int64(s, 2, index);
                if (step(s)) {
                    std::string_view found(reinterpret_cast<const char*>(sqlite3_column_blob(s, 0)),
                                           static_cast<size_t>(sqlite3_column_bytes(s, 0)));
                    LONG r = putName(found, name, nameLength);
                    noClass(keyClass, classLength);
                    noTime(lastWriteTime);
                    return r;
                }
            }
            return missing(*k.c, k.id, ERROR_NO_MORE_ITEMS);
        });
    });
}

extern "C" LONG RegEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                             LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    return guard([&]() -> LONG {
        if (name == nullptr || nameLength == nullptr || (data != nullptr && size == nullptr))
            return ERROR_INVALID_PARAMETER;
        Key k;
        LONG rc = prepare(key, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        return mvreg::read(*k.c, [&]() -> LONG {
            {
                Use s(*k.c, mvreg::kEnumValue);
                sqlite3_bind_int64(s, 1, k.id);
                sqlite3_bind_int64(s, 2, index);
                if (step(s)) {
                    std::string_view found(reinterpret_cast<const char*>(sqlite3_column_blob(s, 0)),
                                           static_cast<size_t>(sqlite3_column_bytes(s, 0)));
                    LONG nameRc = putName(found, name, nameLength);
                    if (type != nullptr)
                        *type = static_cast<DWORD>(sqlite3_column_int64(s, 1));
                    const void* bytes = sqlite3_column_blob(s, 2);
                    DWORD n = static_cast<DWORD>(sqlite3_column_bytes(s, 2));
                    LONG dataRc = putData(bytes, n, data, size);
                    return nameRc != ERROR_SUCCESS ? nameRc : dataRc;
                }
            }
            return missing(*k.c, k.id, ERROR_NO_MORE_ITEMS);
        });
    });
}

extern "C" LONG RegQueryInfoKey(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                                LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                LPDWORD securityDescriptor, void* lastWriteTime) {
    return guard([&]() -> LONG {
        Key k;
        LONG rc = prepare(key, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        DWORD counts[5] = {};
        rc = mvreg::read(*k.c, [&]() -> LONG {
            if (!keyExists(*k.c, k.id))
                return ERROR_KEY_DELETED;
            {
                Use s(*k.c, mvreg::kKeyInfo);
                sqlite3_bind_int64(s, 1, k.id);
                if (step(s)) {
                    counts[0] = static_cast<DWORD>(sqlite3_column_int64(s, 0));
                    counts[1] = static_cast<DWORD>(sqlite3_column_int64(s, 1));
                }
            }
            Use s(*k.c, mvreg::kValueInfo);
            sqlite3_bind_int64(s, 1, k.id);
            if (step(s)) {
                counts[2] = static_cast<DWORD>(sqlite3_column_int64(s, 0));
                counts[3] = static_cast<DWORD>(sqlite3_column_int64(s, 1));
                counts[4] = static_cast<DWORD>(sqlite3_column_int64(s, 2));
            }
            return ERROR_SUCCESS;
        });
        if (rc != ERROR_SUCCESS)
            return rc;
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
    });
}

extern "C" LONG MvRegQueryKeyName(HKEY key, LPSTR name, LPDWORD nameLength) {
    return guard([&]() -> LONG {
        if (name == nullptr || nameLength == nullptr)
            return ERROR_INVALID_PARAMETER;
        Key k;
        LONG rc = prepare(key, &k);
        if (rc != ERROR_SUCCESS)
            return rc;
        if (k.id == mvreg::kRootKeyId)
            return putName({}, name, nameLength);
        return mvreg::read(*k.c, [&]() -> LONG {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(k.c->db(), "SELECT name FROM keys WHERE id = ?1", -1, &s,
                                   nullptr) != SQLITE_OK)
                mvreg::fail(sqlite3_errcode(k.c->db()));
            std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> hold(s, sqlite3_finalize);
            sqlite3_bind_int64(s, 1, k.id);
            if (!step(s))
                return ERROR_KEY_DELETED;
            std::string_view found(reinterpret_cast<const char*>(sqlite3_column_blob(s, 0)),
                                   static_cast<size_t>(sqlite3_column_bytes(s, 0)));
            return putName(found, name, nameLength);
        });
    });
}

namespace {
template <class F> LONG transaction(HKEY key, F&& step) {
    return guard([&]() -> LONG {
        Key k;
        LONG rc = prepare(key, &k);
        return rc != ERROR_SUCCESS ? rc : step(*k.c);
    });
}
} // namespace

extern "C" LONG RegBeginTransaction(HKEY key) {
    return transaction(key, [](Connection& c) { return mvreg::begin(c); });
}

extern "C" LONG RegCommitTransaction(HKEY key) {
    return transaction(key, [](Connection& c) { return mvreg::commit(c); });
}

extern "C" LONG RegRollbackTransaction(HKEY key) {
    return transaction(key, [](Connection& c) { return mvreg::rollback(c); });
}

extern "C" void MvRegCloseHives(void) {
    try {
        mvreg::closeAll();
    } catch (...) {
    }
}
