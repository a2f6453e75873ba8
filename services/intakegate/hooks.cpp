// The SMTP hook libraries: loading from the SmtpHooks key, and reporting a
// connection's events to them.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "platform/plugins.h"
#include "services/framework/service_config.h"
#include "smtp_hook.h"

#include <cstring>
#include <dlfcn.h>
#include <new>
#include <string>

namespace intakegate {

namespace {

// Loads up to ten hook libraries named in the SmtpHooks key and passes each connection's events to
// them in load order. HookOpenConnection collects one handle per library in an array where slot i
// belongs to hooks[i]; the event calls take that array and HookCloseConnection frees it. A zero
// handle leaves that library out for the connection, and a library that returns 0 to an event
// keeps the later ones from seeing it. Since slots are matched by index, the table must not change
// while a connection holds such an array.
constexpr int kMaxHooks = 10;

// One loaded library's entry points. Init and Term may be null and are tested before use; a
// library lacking one of the other five is not kept, so those are called without a test.
struct SmtpHookEntry {
    HMODULE Module;
    SmtpHookOpenConnectionFn OpenConnection;
    SmtpHookConnectionEventFn ConnectionEvent;
    SmtpHookDataReceivedFn DataReceived;
    SmtpHookMessageReceivedFn MessageReceived;
    SmtpHookCloseConnectionFn CloseConnection;
    SmtpHookInitFn Init;
    SmtpHookTermFn Term;
};

// Written by the start routine only, read by every worker afterwards.
SmtpHookEntry hooks[kMaxHooks + 1];
// Entries below this index are filled. Both loading loops stop at kMaxHooks, which is what keeps
// the append in loadHook inside the array.
int hookCount = 0;

template <typename Fn> Fn entry(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(dlsym(module, name));
}

// A value names a file of the plug-in folder: no folders, no hidden files.
bool safeName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find("..") == std::string::npos;
}

// The file name is the value's text up to the first comma, trimmed of blanks and tabs: " a.so , x"
// gives "a.so". An empty name is passed over without a log entry.
void loadHook(ServerHandle* server, const char* value) {
    std::string name = value;
    size_t comma = name.find(',');
    if (comma != std::string::npos)
        name.resize(comma);
    size_t start = name.find_first_not_of(" \t");
    name = start == std::string::npos ? "" : name.substr(start);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    if (name.empty())
        return;
    if (!safeName(name)) {
        // No load was tried, so there is no system error to report and a fixed code stands in its
        // place.
        LogServiceError(server, kMsgLibraryNotLoaded, name.c_str(),
                        std::to_string(static_cast<long>(ERROR_INVALID_PARAMETER)).c_str());
        return;
    }
    HMODULE module = MvLoadPlugin(name.c_str());
    if (module == nullptr) {
        LogServiceError(server, kMsgLibraryNotLoaded, name.c_str(),
                        std::to_string(static_cast<long>(GetLastError())).c_str());
        return;
    }
    SmtpHookEntry hook{module,
                       entry<SmtpHookOpenConnectionFn>(module, "SmtpHookOpenConnection"),
                       entry<SmtpHookConnectionEventFn>(module, "SmtpHookConnectionEvent"),
                       entry<SmtpHookDataReceivedFn>(module, "SmtpHookDataReceived"),
                       entry<SmtpHookMessageReceivedFn>(module, "SmtpHookMessageReceived"),
                       entry<SmtpHookCloseConnectionFn>(module, "SmtpHookCloseConnection"),
                       entry<SmtpHookInitFn>(module, "SmtpHookInit"),
                       entry<SmtpHookTermFn>(module, "SmtpHookTerm")};
    // Init is called last, only for a library that has the five required functions; its 0 means
    // the library declines and is unmapped. Having no Init counts as consent.
    if (hook.OpenConnection == nullptr || hook.ConnectionEvent == nullptr ||
        hook.DataReceived == nullptr || hook.MessageReceived == nullptr ||
        hook.CloseConnection == nullptr || (hook.Init != nullptr && hook.Init(server, 1) == 0)) {
        dlclose(module);
        return;
    }
    hooks[hookCount++] = hook;
}

// Answers false for a value that is missing, is not REG_SZ or does not fit. One byte of the buffer
// is held back, because registry text may come without its terminating null.
bool readText(HKEY key, const char* name, char* buffer, DWORD size) {
    DWORD type = 0;
    DWORD length = size - 1;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &length) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    buffer[length < size ? length : size - 1] = '\0';
    return true;
}

} // namespace

void LoadSmtpHooks(ServerHandle* server) {
    std::memset(hooks, 0, sizeof hooks);
    hookCount = 0;
    HKEY key = nullptr;
    // Without the key the receiver simply runs with no hooks.
    if (RegOpenKeyEx(GetMainProductKey(server), "SmtpHooks", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    char order[1024] = {};
    char value[1024] = {};
    // LoadOrder lists value names, not files: "B, A" loads the library named by value B, then that
    // of A. When it is present, values it does not list are not loaded.
    if (readText(key, "LoadOrder", order, sizeof order)) {
        std::string list = order;
        size_t at = 0;
        while (at <= list.size() && hookCount < kMaxHooks) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            std::string name = list.substr(at, comma - at);
            // Moved on before the checks, so that continue cannot repeat a name. After the last
            // name it becomes the size plus one, which ends the loop.
            at = comma + 1;
            size_t first = name.find_first_not_of(" \t");
            if (first == std::string::npos)
                continue;
            name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
            if (readText(key, name.c_str(), value, sizeof value))
                loadHook(server, value);
        }
    } else {
        // Without a readable LoadOrder, the values are taken in the order the registry enumerates
        // them. Both lengths are set afresh on each pass because the call overwrites them.
        for (DWORD index = 0; hookCount < kMaxHooks; ++index) {
            char name[1024];
            DWORD nameLength = sizeof name;
            DWORD type = 0;
            DWORD length = sizeof value - 1;
            if (RegEnumValue(key, index, name, &nameLength, nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &length) != ERROR_SUCCESS)
                break;
            if (type != REG_SZ)
                continue;
            value[length < sizeof value ? length : sizeof value - 1] = '\0';
            loadHook(server, value);
        }
    }
    RegCloseKey(key);
}

void UnloadSmtpHooks() {
    for (int i = 0; i < hookCount; ++i)
        if (hooks[i].Term != nullptr)
            hooks[i].Term();
    // The libraries stay mapped until the process ends: a late call stays safe.
}

uintptr_t* HookOpenConnection(ServerHandle* server, const char* local, const char* client) {
    if (hookCount == 0)
        return nullptr;
    // The parentheses zero the array, so unused slots read as "no handle". A null result, from no
    // hooks or no memory, is accepted by the other calls, which then do nothing.
    auto* handles = new (std::nothrow) uintptr_t[kMaxHooks + 1]();
    if (handles == nullptr)
        return nullptr;
    // Every library is asked, whatever the earlier ones returned; a 0 here affects only the
    // library that gave it.
    for (int i = 0; i < hookCount; ++i)
        handles[i] = hooks[i].OpenConnection(0, server, 0, local, client);
    return handles;
}

// Libraries may rewrite reply in place, and each sees what the one before left. With null handles
// the reply is returned untouched. The size must be at least 3.
void HookConnectionEvent(uintptr_t* handles, DWORD code, const char* text, char* reply,
                         DWORD size) {
    if (handles == nullptr)
        return;
    for (int i = 0; i < hookCount; ++i)
        if (handles[i] != 0 && hooks[i].ConnectionEvent(handles[i], code, text, reply, size) == 0)
            break;
    // What a library left is sent as a whole line.
    reply[size - 3] = '\0';
    size_t length = std::strlen(reply);
    // An empty reply stays empty. The length test comes first because a one-character reply would
    // make the comparison start before the buffer.
    if (length > 0 && (length < 2 || std::strcmp(reply + length - 2, "\r\n") != 0))
        std::strcat(reply, "\r\n");
}

void HookDataReceived(uintptr_t* handles, const char* data, DWORD count) {
    if (handles == nullptr)
        return;
    for (int i = 0; i < hookCount; ++i)
        if (handles[i] != 0 && hooks[i].DataReceived(handles[i], data, count) == 0)
            break;
}

void HookMessageReceived(uintptr_t* handles, MessageInfo* message, RecipientNode* recipients,
                         DataBlock* data) {
    if (handles == nullptr)
        return;
    for (int i = 0; i < hookCount; ++i)
        if (handles[i] != 0 && hooks[i].MessageReceived(handles[i], message, recipients, data) == 0)
            break;
}

void HookCloseConnection(uintptr_t* handles) {
    if (handles == nullptr)
        return;
    // Unlike the events, closing does not stop early: each library that gave a handle gets it
    // back. The array is freed after that, so the caller must not use it again.
    for (int i = 0; i < hookCount; ++i)
        if (handles[i] != 0)
            hooks[i].CloseConnection(handles[i]);
    delete[] handles;
}

} // namespace intakegate
