// Logging records: collecting entries per kind, the system and database log, and the Sqljournal
// binding.
#include "support/postkit/log_internal.h"

#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <new>
#include <sys/stat.h>

#include "platform/root.h"

// Collects log entries and delivers them to three places: daily files, the system log and a
// database log library loaded from the plug-in folder. Opening a record binds that library on the
// first open of the process, finds a server handle and asks the library for a record of its own.
// The append functions all end in appendEntry, which masks secrets before a destination sees the
// inserts. System and database entries leave at once, while file text waits in the chains until
// close writes it. The binding is shared under g_bindLock; a record has no lock of its own.
struct LogRecord {
    static constexpr DWORD kMagic = 0x4C4F4752; // cleared at close
    DWORD magic = kMagic;
    std::string source;
    // Indexed by the entry's type, so the append functions must refuse types above LOG_TYPE_EXP
    // before appendEntry runs.
    std::string chains[4]; // the text of each kind, entry after entry
    ServerHandle* server = nullptr;
    // True only when open made the handle itself; close then closes it, while a caller's handle is
    // left open.
    bool ownsServer = false;
    // Stays null when no library was bound at open or its open gave nothing; appendEntry then
    // skips the database.
    DbLogRecord* database = nullptr;
    postkit::log::SecretFilter secrets;
};

namespace postkit::log {
namespace {

constexpr size_t kMaxSourceName = 31;

// The database log library's entries, bound at the first open of the process.
struct Sqljournal {
    SqljournalOpenRecordFn open = nullptr;
    SqljournalAppendToRecordVaFn append = nullptr;
    SqljournalCloseRecordFn close = nullptr;
    SqljournalShutdownFn shutdown = nullptr;

    // Testing one entry is enough because bindDatabaseLog stores all four or none.
    bool bound() const { return open != nullptr; }
};

// Guards the three variables below.
std::mutex g_bindLock;
bool g_bindAttempted = false;
void* g_library = nullptr;
Sqljournal g_sqljournal;

// The caller must hold g_bindLock, which is not recursive. With nothing loaded this only resets
// the table.
void unbind() {
    g_sqljournal = Sqljournal{};
    if (g_library != nullptr)
        dlclose(g_library);
    g_library = nullptr;
}

// When Postkit leaves the process the entries are cleared and the library freed.
struct UnbindAtUnload {
    ~UnbindAtUnload() {
        std::lock_guard<std::mutex> guard(g_bindLock);
        unbind();
    }
} g_unbindAtUnload;

// stat follows links, so a link to a regular file counts, but a directory does not.
bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// By absolute path from the plug-in folder only; all four entries or none.
void bindDatabaseLog() {
    std::lock_guard<std::mutex> guard(g_bindLock);
    if (g_bindAttempted)
        return;
    // Set before the first step that can fail, so a missing or unusable library is looked for once
    // and not at every open.
    g_bindAttempted = true;
    const char* folder = MvGetPluginDir();
    // An empty or relative folder is refused, since dlopen would resolve a relative path against
    // the current directory.
    if (folder == nullptr || folder[0] != '/')
        return;
    std::string path;
    // The first name wins when both files exist, and the second is not tried if loading the first
    // fails.
    for (const char* file : {"/Sqljournal.so", "/libSqljournal.so"}) {
        if (fileExists(std::string(folder) + file)) {
            path = std::string(folder) + file;
            break;
        }
    }
    if (path.empty())
        return;
    // RTLD_NOW makes a library with unresolved functions fail here instead of in the middle of a
    // later log call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return;
    // Filled locally and published only once complete, so database() cannot hand out a partial
    // table.
    Sqljournal bound;
    bound.open = reinterpret_cast<SqljournalOpenRecordFn>(dlsym(library, "SqljournalOpenRecord"));
    bound.close =
        reinterpret_cast<SqljournalCloseRecordFn>(dlsym(library, "SqljournalCloseRecord"));
    bound.append = reinterpret_cast<SqljournalAppendToRecordVaFn>(
        dlsym(library, "SqljournalAppendToRecordVa"));
    bound.shutdown = reinterpret_cast<SqljournalShutdownFn>(dlsym(library, "SqljournalShutdown"));
    if (bound.open == nullptr || bound.close == nullptr || bound.append == nullptr ||
        bound.shutdown == nullptr) {
        dlclose(library);
        return;
    }
    g_library = library;
    g_sqljournal = bound;
}

// Returns a copy so that library functions run without g_bindLock; one that opened another record
// would otherwise deadlock.
Sqljournal database() {
    std::lock_guard<std::mutex> guard(g_bindLock);
    Sqljournal copy = g_sqljournal;
    return copy;
}

bool validRecord(const LogRecord* record) {
    return record != nullptr && record->magic == LogRecord::kMagic;
}

// Takes the inserts by value because the filter rewrites them in place.
void appendEntry(DWORD type, LogRecord* record, DWORD destinations, DWORD messageId,
                 std::vector<std::string> inserts) {
    // Runs before the destinations are looked at, since the filter carries state between entries:
    // one that skipped it could lose its place in a SASL exchange.
    record->secrets.apply(messageId, inserts);
    if (destinations & LOG_DEST_FILE) {
        std::string text;
        std::vector<const char*> pointers;
        for (const std::string& insert : inserts)
            pointers.push_back(insert.c_str());
        // An id without a table entry leaves the text empty and adds nothing to the chain; the
        // other destinations still get the entry.
        if (messageId != 0) {
            if (const char* entry = messageText(messageId))
                text = formatTemplate(entry, pointers);
        } else if (!pointers.empty()) {
            // With id 0 the first insert is the template and the rest fill it: "%1 of %2", "3",
            // "5" becomes "3 of 5".
            text = formatTemplate(pointers[0], std::span(pointers).subspan(1));
        }
        if (!text.empty()) {
            // Every entry is whole lines: a template without its own line
            // end would run into the next entry or heading.
            if (text.back() != '\n')
                text += "\r\n";
            record->chains[type] += text;
        }
    }
    // Free text with id 0 does not go to the system log, but the database below does receive it.
    if ((destinations & LOG_DEST_EVENTLOG) && messageId != 0)
        reportEvent(record->source, messageId, type, inserts);
    if ((destinations & LOG_DEST_DATABASE) && record->database != nullptr) {
        Sqljournal db = database();
        if (db.bound()) {
            std::vector<const char*> pointers;
            for (const std::string& insert : inserts)
                pointers.push_back(insert.c_str());
            db.append(type, record->database, messageId, static_cast<DWORD>(pointers.size()),
                      pointers.data());
        }
    }
}

} // namespace

void resetDatabaseBindingForTests() {
    std::lock_guard<std::mutex> guard(g_bindLock);
    unbind();
    g_bindAttempted = false;
}

} // namespace postkit::log

using namespace postkit::log;

// Returns null with the last error set when no server opens or memory runs out. A missing database
// log does not fail the open.
extern "C" LogRecord* XLogOpenRecord(ServerHandle* server, const char* sourceName) {
    try {
        bindDatabaseLog();
        auto* record = new LogRecord;
        // A name of 32 characters or more is not cut; the record's source stays empty.
        if (sourceName != nullptr && std::strlen(sourceName) <= kMaxSourceName)
            record->source = sourceName;
        record->server = server;
        if (server == nullptr) {
            record->server = OpenMailServer(nullptr);
            if (record->server == nullptr) {
                // Saved first because freeing the record may change the last error.
                DWORD error = GetLastError();
                delete record;
                SetLastError(error);
                return nullptr;
            }
            record->ownsServer = true;
        }
        Sqljournal db = database();
        if (db.bound())
            record->database = db.open(record->server, record->source.c_str(), record);
        return record;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// A refused call does nothing and reports nothing. A null array means no inserts whatever
// insertCount says, and a null element becomes empty text.
extern "C" void XLogAppendToRecordArray(DWORD type, LogRecord* record, DWORD destinations,
                                        DWORD messageId, DWORD insertCount,
                                        const char* const* inserts) {
    if (type > LOG_TYPE_EXP || !validRecord(record) || destinations == 0)
        return;
    try {
        std::vector<std::string> texts;
        if (inserts != nullptr)
            for (DWORD i = 0; i < insertCount; ++i)
                texts.emplace_back(inserts[i] != nullptr ? inserts[i] : "");
        appendEntry(type, record, destinations, messageId, std::move(texts));
    } catch (...) {
        // Out of memory while collecting: the entry is dropped; the record stays usable.
    }
}

extern "C" void XLogAppendToRecordVa(DWORD type, LogRecord* record, DWORD destinations,
                                     DWORD messageId, DWORD insertCount, va_list* inserts) {
    // Checked here as well as in the array form, so that a refused call does not read the argument
    // list.
    if (type > LOG_TYPE_EXP || !validRecord(record) || destinations == 0)
        return;
    std::vector<const char*> pointers;
    try {
        if (inserts != nullptr) {
            va_list copy;
            va_copy(copy, *inserts); // the caller's list is left as it was found
            for (DWORD i = 0; i < insertCount; ++i)
                pointers.push_back(va_arg(copy, const char*));
            va_end(copy);
        }
    } catch (...) {
        return;
    }
    XLogAppendToRecordArray(type, record, destinations, messageId,
                            static_cast<DWORD>(pointers.size()), pointers.data());
}

extern "C" void XLogAppendToRecord(DWORD type, LogRecord* record, DWORD destinations,
                                   DWORD messageId, DWORD insertCount, ...) {
    va_list inserts;
    va_start(inserts, insertCount);
    XLogAppendToRecordVa(type, record, destinations, messageId, insertCount, &inserts);
    va_end(inserts);
}

extern "C" void XLogCloseRecord(LogRecord* record) {
    if (!validRecord(record))
        return;
    // Cleared first, so a call that comes back with this record during the steps below is ignored.
    record->magic = 0;
    if (record->database != nullptr) {
        Sqljournal db = database();
        if (db.bound())
            db.close(record->database);
    }
    bool hasText = false;
    for (const std::string& chain : record->chains)
        hasText |= !chain.empty();
    // A record without file text does not call writeDailyFiles at all.
    if (hasText) {
        try {
            writeDailyFiles(record->server, record->source, record->chains);
        } catch (...) {
            // The text is lost; the record is still freed.
        }
    }
    // Must follow writeDailyFiles, which is given this handle.
    if (record->ownsServer)
        CloseMailServer(record->server);
    delete record;
}

extern "C" HMODULE XLogGetMessageModule(void) {
    // Worked out once: dladdr finds the file this function was loaded from, and RTLD_NOLOAD
    // returns its handle without loading anything. A null result is kept too.
    static HMODULE module = [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&XLogGetMessageModule), &info) == 0 ||
            info.dli_fname == nullptr)
            return static_cast<HMODULE>(nullptr);
        return static_cast<HMODULE>(dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD));
    }();
    return module;
}

// Calls the library's own shutdown but leaves it bound; it is unloaded when Postkit leaves the
// process.
extern "C" void XLogShutdown(void) {
    Sqljournal db = database();
    if (db.bound())
        db.shutdown();
}
