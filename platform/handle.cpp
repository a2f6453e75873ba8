// The table of live platform handles and the wait and close calls shared by every kind.
#include "platform/handle.h"

#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

// Keeps a set of live entries whose addresses are the handles given out, so a lookup compares
// pointers before it reads an entry. Users of an object take a reference under the table lock,
// work with the lock released, then give the reference back. CloseHandle takes the entry out of
// the set at once, but the kind's close function waits until no reference is left.
struct Entry {
    const MvHandleOps* ops;
    void* object;
    unsigned refs; // callers inside a wait or a kind-specific call
    bool closed;   // CloseHandle came while refs > 0; the last unref frees it
};

std::mutex g_tableLock;
std::unordered_set<Entry*>* g_table; // never destroyed: handles may outlive static destructors

// Call with g_tableLock held: it guards both the creation on first use and the set itself.
std::unordered_set<Entry*>& table() {
    if (g_table == nullptr)
        g_table = new std::unordered_set<Entry*>;
    return *g_table;
}

Entry* refEntry(HANDLE handle, const MvHandleOps* ops) {
    std::lock_guard<std::mutex> guard(g_tableLock);
    auto& live = table();
    auto it = live.find(static_cast<Entry*>(handle));
    // Null ops accept a handle of any kind, as WaitForSingleObject needs; otherwise the kind is
    // matched by the address of its ops table.
    if (handle == nullptr || it == live.end() || (ops != nullptr && (*it)->ops != ops))
        return nullptr;
    ++(*it)->refs;
    return *it;
}

void unrefEntry(Entry* entry) {
    bool finish = false;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        // Count and flag are read in one locked step, so just one caller sees the last reference
        // go on a closed entry.
        finish = --entry->refs == 0 && entry->closed;
    }
    if (finish) {
        entry->ops->close(entry->object);
        delete entry;
    }
}

} // namespace

extern "C" HANDLE MvHandleNew(void* object, const MvHandleOps* ops) {
    if (ops == nullptr || ops->wait == nullptr || ops->close == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        // Until release() the pointer owns the entry, so a failed insert frees it and leaves the
        // object with the caller.
        auto entry = std::make_unique<Entry>(Entry{ops, object, 0, false});
        std::lock_guard<std::mutex> guard(g_tableLock);
        table().insert(entry.get());
        return entry.release();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

extern "C" void* MvHandleRef(HANDLE handle, const MvHandleOps* ops) {
    Entry* entry = refEntry(handle, ops);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return entry->object;
}

// The handle is not looked up, since CloseHandle may have removed it meanwhile; pass only one that
// MvHandleRef accepted, once per reference.
extern "C" void MvHandleUnref(HANDLE handle) {
    if (handle != nullptr)
        unrefEntry(static_cast<Entry*>(handle));
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Entry* entry = refEntry(handle, nullptr);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Runs without the table lock, so a long wait does not hold up calls on other handles.
    DWORD result = entry->ops->wait(entry->object, milliseconds);
    unrefEntry(entry);
    return result;
}

extern "C" BOOL CloseHandle(HANDLE handle) {
    Entry* entry = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        auto& live = table();
        auto it = live.find(static_cast<Entry*>(handle));
        if (handle == nullptr || it == live.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        entry = *it;
        live.erase(it);
        if (entry->refs > 0) {
            // With one waiter inside, refs is 1: the close is only noted here, and that waiter's
            // unref reaches 0 and frees the object.
            entry->closed = true; // the last caller still inside finishes the close
            return TRUE;
        }
    }
    BOOL ok = entry->ops->close(entry->object);
    delete entry;
    return ok;
}
