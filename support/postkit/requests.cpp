// Requests to the delivery agent: retry queues now, dial up or hang up, read the dial-up state.
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/named_event.h"
#include "platform/registry.h"
#include "postkit_requests.h"

namespace {

// Passes requests and state between callers and the delivery agent through registry values and
// server properties. A retry stores the queue names first, then sets RetryNow, and on the local
// machine signals an event; a dial or hang-up request stores DialupNow and takes the same path
// with an empty name list. Dial-up state is read back property by property, and the dial command's
// program is looked up in this process's own file system and PATH.
constexpr const char* kRedrivesKey = "Redrives";
constexpr size_t kMaxRedriveName = 255;

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

// A name that could match a queue: the names come from remote ETRN arguments.
extern "C" BOOL IsValidRetryName(const char* name) {
    if (name == nullptr)
        return FALSE;
    size_t length = std::strlen(name);
    if (length == 0 || length > kMaxRedriveName)
        return FALSE;
    // The bytes are read as unsigned: where plain char is signed, 0x80 and above would be negative
    // and fail the < 0x20 test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p == '\\' || *p < 0x20 || *p == 0x7F)
            return FALSE;
    return IsValidDomainMask(name) != FALSE ? TRUE : FALSE;
}

namespace {

bool readDword(ServerHandle* server, const char* name, DWORD& value) {
    DWORD size = sizeof value;
    return GetMailServerProperty(server, nullptr, name, &value, &size, nullptr) != FALSE;
}

// DialupTime - now in 64 bits, clamped so that no value reads as "none scheduled".
LONG secondsTo(DWORD when) {
    // This value is a marker, not a time, so it is tested before the subtraction. With a clock at
    // 1700000000 it would otherwise come out as 447483647 seconds.
    if (when == 0x7FFFFFFFu)
        return DIALUP_NONE_SCHEDULED;
    int64_t seconds = static_cast<int64_t>(when) - static_cast<int64_t>(time(nullptr));
    // An unsigned 32-bit time can lie further ahead than a LONG holds: 4000000000 with the clock
    // at 1700000000 gives 2300000000, which becomes 2147483647.
    if (seconds > 0x7FFFFFFF)
        seconds = 0x7FFFFFFF;
    if (seconds < -0x7FFFFFFF)
        seconds = -0x7FFFFFFF;
    return static_cast<LONG>(seconds);
}

} // namespace

// `names` must end with a null pointer. An empty list is valid and still sets RetryNow and wakes a
// local agent, which DialupAction relies on. Names that fail IsValidRetryName are skipped without
// failing the call.
extern "C" BOOL InitiateRetry(ServerHandle* server, const char* const* names) {
    if (server == nullptr || names == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    HKEY product = GetMainProductKey(server);
    if (product == nullptr)
        return FALSE;
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(product, kRedrivesKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(rc));
    const DWORD zero = 0;
    // The queue name is the value's name and the data is just zero, so a name given twice leaves
    // one entry. The names go in before RetryNow is set, so an agent that reacts to it finds them
    // there.
    for (const char* const* name = names; *name != nullptr; ++name)
        if (IsValidRetryName(*name))
            RegSetValueEx(key, *name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                          sizeof zero);
    RegCloseKey(key);
    const DWORD one = 1;
    SetMailServerProperty(server, nullptr, REG_DWORD, "RetryNow", &one, sizeof one);
    // A remote agent finds RetryNow on its next wake-up; here the event wakes it
    // at once. No event: no agent runs, and it will read the values at start.
    if (IsLocalMachine(server)) {
        HANDLE event = OpenEvent(EVENT_MODIFY_STATE, FALSE, RETRY_NOW_EVENT_NAME);
        if (event != nullptr) {
            SetEvent(event);
            CloseHandle(event);
        }
    }
    return TRUE;
}

extern "C" BOOL DialupAction(ServerHandle* server, DWORD action) {
    if (action != DIALUP_ACTION_DIAL && action != DIALUP_ACTION_HANG_UP)
        return fail(ERROR_INVALID_PARAMETER);
    if (!SetMailServerProperty(server, nullptr, REG_DWORD, "DialupNow", &action, sizeof action))
        return FALSE;
    static const char* const kNone[] = {nullptr};
    return InitiateRetry(server, kNone);
}

extern "C" BOOL GetDialupStatus(ServerHandle* server, DialupStatusInfo* info) {
    if (info == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // Defaults come first because any read below may fail. If DialupTime cannot be read, Status is
    // already filled in while SecondsToNext still says none scheduled.
    info->Status = 0;
    info->SecondsToNext = DIALUP_NONE_SCHEDULED;
    info->Unconditional = FALSE;
    info->Requested = 0;
    DWORD value = 0;
    if (!readDword(server, "DialupStatus", value))
        return FALSE;
    info->Status = value;
    if (!readDword(server, "DialupTime", value))
        return FALSE;
    info->SecondsToNext = secondsTo(value);
    if (!readDword(server, "DialupUnconditionally", value))
        return FALSE;
    info->Unconditional = value != 0 ? TRUE : FALSE;
    if (!readDword(server, "DialupNow", value))
        return FALSE;
    info->Requested = value;
    return TRUE;
}

namespace {

std::string dialCommandSetting(ServerHandle* server) {
    char probe[1] = {0};
    DWORD size = 1, type = 0;
    // The one-byte buffer probes the length. Success means the value has no room for more than a
    // terminator, so it counts as an empty command; ERROR_MORE_DATA means there is text to fetch,
    // and any other error selects the default.
    if (GetMailServerProperty(server, "Outbearer", "DialupDialCommand", probe, &size, &type))
        return "";
    if (GetLastError() != ERROR_MORE_DATA)
        return "pon %e";
    std::string text(size + 1, '\0');
    size = static_cast<DWORD>(text.size());
    if (!GetMailServerProperty(server, "Outbearer", "DialupDialCommand", text.data(), &size, &type))
        return "pon %e";
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool isExecutableFile(const std::string& path) {
    // The regular-file test matters because directories usually carry execute permission too.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool isDialCommandAvailable(const std::string& name) {
    if (name.empty())
        return false;
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name);
    const char* path = ::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // `<=` lets a trailing colon yield a last, empty entry, which stands for the current
    // directory: "/bin:" tries /bin, then ".".
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (isExecutableFile((dir.empty() ? "." : dir) + "/" + name))
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

// Only the program word is checked: "pon %e" gives "pon", and a shell operator ends the word as a
// blank does. `name` receives that word even when the answer is FALSE, so a caller can report what
// was not found.
extern "C" BOOL IsDialCommandAvailable(ServerHandle* server, char* name, DWORD size) {
    std::string command = dialCommandSetting(server);
    size_t start = command.find_first_not_of(" \t");
    std::string word;
    if (start != std::string::npos) {
        size_t end = command.find_first_of(" \t;|&<>", start);
        word = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    if (name != nullptr && size > 0)
        CopyStringBounded(name, word.c_str(), size);
    return isDialCommandAvailable(word) ? TRUE : FALSE;
}
