// Configuration and logging access of the services: property wrappers, logging, spool, tables.
#include "services/framework/service_config.h"
#include "services/framework/messages.h"

#include "basekit.h"
#include "postkit_log.h"
#include "services/framework/service_hooks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

// Turns server properties into typed values, and builds the spool paths, alias and route tables
// and retry schedule from them. The number and text getters go through two helpers that put 0 or
// an empty string in the output when a read fails, so callers may use it without testing the
// result. Error entries pass through one helper that asks the "ErrorGeneral" property where to
// write. The three globals below are the shared state: a load fills them, a reload acts only when
// the server reports a change, and replacing a table frees its old nodes. The aged-file renaming
// works relative to an open folder descriptor.
SpoolPathSet SpoolPaths;
AliasMappingNode* AliasMap = nullptr;
ManualRouteMask* ManualRouteMap = nullptr;

namespace {

// Callers pass their own initialised local as out, which must not be NULL. The result says whether
// the read succeeded, apart from the value, so a stored 0 can be told from an unreadable property.
BOOL readDword(ServerHandle* server, const char* section, const char* name, DWORD* out) {
    DWORD value = 0, size = sizeof value, type = 0;
    BOOL ok = GetMailServerProperty(server, section, name, &value, &size, &type);
    *out = ok ? value : 0;
    return ok;
}

// With logging set, section is ignored and the logging properties are read instead. A NULL or
// zero-sized buffer is refused before anything is written, since both outcomes below store at
// least one byte.
BOOL readText(ServerHandle* server, const char* section, const char* name, char* buffer, DWORD size,
              bool logging) {
    if (buffer == nullptr || size == 0)
        return FALSE;
    DWORD got = size, type = 0;
    BOOL ok = logging ? GetMailServerLoggingProperty(server, name, buffer, &got, &type)
                      : GetMailServerProperty(server, section, name, buffer, &got, &type);
    // The buffer ends up terminated either way: emptied after a failure, so no partial text is
    // seen, and cut at its last byte after a success.
    if (!ok)
        buffer[0] = '\0';
    else
        buffer[size - 1] = '\0';
    return ok;
}

// Appends one entry to the error log in a record of this service.
void logError(ServerHandle* server, DWORD messageId, DWORD count, const char* const* inserts) {
    // Remembers only a handle opened here, so that the end of the function closes that one and
    // never the caller's.
    ServerHandle* opened = nullptr;
    if (server == nullptr) {
        opened = OpenMailServer(nullptr);
        if (opened == nullptr)
            return;
        server = opened;
    }
    // A failed read leaves this at 0, which means no destination, so an unreadable setting
    // silences the entry instead of failing the caller.
    DWORD destinations = 0;
    GetLoggingFlag(server, "ErrorGeneral", &destinations);
    if (destinations != 0) {
        if (LogRecord* record = XLogOpenRecord(server, GetServiceName())) {
            XLogAppendToRecordArray(LOG_TYPE_ERR, record, destinations, messageId, count, inserts);
            XLogCloseRecord(record);
        }
    }
    if (opened != nullptr)
        CloseMailServer(opened);
}

// Publishes a file under a new name without replacing one that exists.
int renameNoReplace(int folder, const char* from, const char* to) {
    // RENAME_NOREPLACE makes the existence check and the rename one atomic step; testing for the
    // name first would leave a gap in which another process could create it.
    if (renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0)
        return 0;
    // These two codes mean that the kernel or file system lacks the flag. Other errors, such as
    // EEXIST for a taken name, are final and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A hard link also fails with EEXIST when the new name is taken, so the fallback keeps the
    // no-replace rule. The file briefly has both names until the old one is removed.
    if (linkat(folder, from, folder, to, 0) != 0)
        return errno;
    unlinkat(folder, from, 0);
    return 0;
}

} // namespace

// Any nonzero number counts as TRUE. The return value reports the read, not the setting: a stored
// 0 returns TRUE and sets *out to FALSE.
BOOL GetBoolProperty(ServerHandle* server, const char* section, const char* name, BOOL* out) {
    DWORD value = 0;
    BOOL ok = readDword(server, section, name, &value);
    if (out)
        *out = value != 0 ? TRUE : FALSE;
    return ok;
}

// Higher bits are dropped, not clamped: a stored 0x12345 arrives as 0x2345.
BOOL GetWordProperty(ServerHandle* server, const char* section, const char* name, WORD* out) {
    DWORD value = 0;
    BOOL ok = readDword(server, section, name, &value);
    if (out)
        *out = static_cast<WORD>(value & 0xFFFF);
    return ok;
}

BOOL GetDwordProperty(ServerHandle* server, const char* section, const char* name, DWORD* out) {
    DWORD value = 0;
    BOOL ok = readDword(server, section, name, &value);
    if (out)
        *out = value;
    return ok;
}

BOOL GetStringProperty(ServerHandle* server, const char* section, const char* name, char* buffer,
                       DWORD size) {
    return readText(server, section, name, buffer, size, false);
}

// Reads twice: a one-byte probe learns the needed size, then a block of that size takes the text.
// NULL covers an unreadable property as well as a failed allocation, while an empty text gives a
// real one-byte block that the caller must free too.
char* GetAllocatedStringProperty(ServerHandle* server, const char* section, const char* name) {
    char probe[1] = {0};
    DWORD size = 1, type = 0;
    if (GetMailServerProperty(server, section, name, probe, &size, &type)) {
        // Only an empty text fits one byte.
        char* out = static_cast<char*>(GlobalAlloc(GPTR, 1));
        // GPTR zeroes the block, so it already holds the empty string.
        return out;
    }
    // Only this error means that the text exists but is too long for the probe, with size now
    // telling the room it needs.
    if (GetLastError() != ERROR_MORE_DATA)
        return nullptr;
    // The slack lets the text grow a little between the two reads. With a reported size of 20 the
    // block has 30 bytes and the second read is offered 29, which keeps the last byte for the
    // terminator.
    DWORD room = size + 10;
    char* out = static_cast<char*>(GlobalAlloc(GPTR, room));
    if (out == nullptr)
        return nullptr;
    size = room - 1;
    if (!GetMailServerProperty(server, section, name, out, &size, &type)) {
        GlobalFree(out);
        return nullptr;
    }
    out[room - 1] = '\0';
    return out;
}

BOOL GetLoggingFlag(ServerHandle* server, const char* name, DWORD* out) {
    DWORD value = 0, size = sizeof value, type = 0;
    BOOL ok = GetMailServerLoggingProperty(server, name, &value, &size, &type);
    if (out)
        *out = ok ? value : 0;
    return ok;
}

BOOL GetLoggingStringProperty(ServerHandle* server, const char* name, char* buffer, DWORD size) {
    return readText(server, nullptr, name, buffer, size, true);
}

// localtime_r fills a local struct, so threads logging at once do not share the static buffer of
// localtime. A time that cannot be converted gives an empty string.
std::string LogTimeText(const char* format) {
    char text[128] = "";
    time_t now = ::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) != nullptr)
        ::strftime(text, sizeof text, format != nullptr && format[0] != '\0' ? format : "%c",
                   &local);
    return text;
}

void LoadLoggingFlags(ServerHandle* server, LoggingFlags* flags) {
    if (flags == nullptr)
        return;
    GetLoggingStringProperty(server, "LogTimeFormat", flags->LogTimeFormat,
                             sizeof flags->LogTimeFormat);
    // Pairs each property name with the field it fills. A new flag needs a row here as well as a
    // field, or the loop leaves that field untouched.
    const std::pair<const char*, DWORD*> masks[] = {
        {"ServerStartStop", &flags->ServerStartStop},
        {"ServerRetryAll", &flags->ServerRetryAll},
        {"ServerChangeConfiguration", &flags->ServerChangeConfiguration},
        {"OperationProtocol", &flags->OperationProtocol},
        {"OperationReceivedData", &flags->OperationReceivedData},
        {"OperationTransmittedData", &flags->OperationTransmittedData},
        {"OperationReceivedSummary", &flags->OperationReceivedSummary},
        {"OperationTransmittedSummary", &flags->OperationTransmittedSummary},
        {"OperationNetworkConnection", &flags->OperationNetworkConnection},
        {"OperationDNSTransaction", &flags->OperationDNSTransaction},
        {"OperationDialup", &flags->OperationDialup},
        {"ErrorGeneral", &flags->ErrorGeneral},
        {"ErrorFailure", &flags->ErrorFailure},
        {"ErrorAuthentication", &flags->ErrorAuthentication},
        {"ErrorNetwork", &flags->ErrorNetwork},
        {"ErrorFile", &flags->ErrorFile},
        {"ErrorDNS", &flags->ErrorDNS},
        {"ErrorDialup", &flags->ErrorDialup},
    };
    for (const auto& [name, out] : masks)
        GetLoggingFlag(server, name, out);
}

// The error is printed as a signed number and in hex: 5 gives "5 (0x00000005)", and 0xFFFFFFFF
// gives "-1 (0xFFFFFFFF)".
void LogApiError(ServerHandle* server, const char* apiName, DWORD error) {
    char code[32];
    std::snprintf(code, sizeof code, "%d (0x%8.8X)", static_cast<int>(error), error);
    const char* inserts[] = {apiName ? apiName : "", code};
    logError(server, kMsgApiFailed, 2, inserts);
}

void LogServiceError(ServerHandle* server, DWORD messageId, const char* insert1,
                     const char* insert2) {
    const char* inserts[] = {insert1, insert2};
    // The inserts count from the front, so insert2 is ignored when insert1 is NULL.
    DWORD count = insert1 == nullptr ? 0 : insert2 == nullptr ? 1 : 2;
    logError(server, messageId, count, inserts);
}

void LoadSpoolPaths(ServerHandle* server) {
    GetStringProperty(server, nullptr, "MailSpoolDir", SpoolPaths.Root, sizeof SpoolPaths.Root);
    const std::pair<char*, const char*> folders[] = {{SpoolPaths.Holding, "holding"},
                                                     {SpoolPaths.Domains, "domains"},
                                                     {SpoolPaths.Lists, "lists"},
                                                     {SpoolPaths.Dead, "dead"},
                                                     {SpoolPaths.Incoming, "incoming"}};
    size_t rootLength = std::strlen(SpoolPaths.Root);
    bool slash = rootLength > 0 && SpoolPaths.Root[rootLength - 1] == '/';
    // A root of "/var/spool" or "/var/spool/" gives "/var/spool/holding" in both cases. The size
    // comes from Root because path is a plain pointer here; this relies on the folder fields being
    // as large as Root.
    for (const auto& [path, name] : folders) {
        CopyStringBounded(path, SpoolPaths.Root, sizeof SpoolPaths.Root);
        if (!slash)
            AppendStringBounded(path, "/", sizeof SpoolPaths.Root);
        AppendStringBounded(path, name, sizeof SpoolPaths.Root);
    }
}

// TRUE says that a change was reported and the paths were rebuilt in place.
BOOL ReloadSpoolPathsIfChanged(ServerHandle* server) {
    if (!NewMailServerCriticalPropertiesAvailable(server))
        return FALSE;
    LoadSpoolPaths(server);
    return TRUE;
}

// Frees the old table before reading, so a failed load leaves no table at all; the reload below
// reads first and can keep the old one.
AliasMappingNode* LoadAliasMap(ServerHandle* server) {
    FreeAliasMap();
    AliasMap = LoadAliasMapping(server);
    return AliasMap;
}

// A table that cannot be read now (the hive busy with a restore) leaves the
// one in use in place; the changed counter brings the reload back next time.
BOOL ReloadAliasMapIfChanged(ServerHandle* server) {
    if (!NewAliasConfigAvailable(server))
        return FALSE;
    // A NULL table can mean either empty or unreadable, and only the last error tells them apart.
    // Without this reset, an error left by an earlier call would make an empty table look like a
    // failure.
    SetLastError(ERROR_SUCCESS);
    AliasMappingNode* table = LoadAliasMapping(server);
    if (table == nullptr && GetLastError() != ERROR_SUCCESS)
        return FALSE;
    // The old table goes only once the new one is in hand. Pointers into the old nodes are invalid
    // from here on.
    FreeAliasMap();
    AliasMap = table;
    return TRUE;
}

// Resetting the global makes a repeated call harmless and keeps the next load from freeing the
// same table twice.
void FreeAliasMap(void) {
    if (AliasMap != nullptr)
        FreeAliasMapping(AliasMap);
    AliasMap = nullptr;
}

// Like the first alias load, this drops the current routes before reading, so NULL may mean no
// routes or a failed read.
ManualRouteMask* LoadManualRouteMap(ServerHandle* server) {
    FreeManualRouteMap();
    ManualRouteMap = LoadManualRoutes(server);
    return ManualRouteMap;
}

BOOL ReloadManualRouteMapIfChanged(ServerHandle* server) {
    if (!NewManualRoutesAvailable(server))
        return FALSE;
    // Same protocol as the alias reload: clear the error, read, and swap only if a NULL result
    // came without an error.
    SetLastError(ERROR_SUCCESS);
    ManualRouteMask* table = LoadManualRoutes(server);
    if (table == nullptr && GetLastError() != ERROR_SUCCESS)
        return FALSE;
    FreeManualRouteMap();
    ManualRouteMap = table;
    return TRUE;
}

void FreeManualRouteMap(void) {
    if (ManualRouteMap != nullptr)
        FreeManualRoutes(ManualRouteMap);
    ManualRouteMap = nullptr;
}

// The text "5,30:T,120" becomes {1,0}, {5,0}, {30,1}, {120,0}, {0,0}. NULL text is treated as
// empty and gives just the first and last entries.
RetryScheduleEntry* ParseRetryScheduleText(const char* text) {
    if (text == nullptr)
        text = "";
    DWORD commas = CountChar(text, ',');
    // Room for the fixed first entry, at most commas + 1 pieces and the end mark: two commas make
    // 5 entries.
    DWORD capacity = commas + 3;
    auto* entries =
        static_cast<RetryScheduleEntry*>(GlobalAlloc(GPTR, capacity * sizeof(RetryScheduleEntry)));
    if (entries == nullptr)
        return nullptr;
    entries[0] = {1, 0};
    DWORD next = 1;
    for (const char* piece = text; *piece != '\0' && next <= commas + 1;) {
        size_t length = std::strcspn(piece, ",");
        // Empty pieces add no entry, so "5,,30" has two steps and leaves part of the block unused.
        if (length > 0) {
            const char* p = piece;
            while (p < piece + length && (*p == ' ' || *p == '\t'))
                ++p;
            long long minutes = 0;
            // Stops taking digits once the value passes the LONG maximum, so the 64-bit sum cannot
            // overflow however long the number is; the entry below is then clamped to 0x7FFFFFFF.
            while (p < piece + length && *p >= '0' && *p <= '9' && minutes <= 0x7FFFFFFF)
                minutes = minutes * 10 + (*p++ - '0');
            // The search is limited to this piece, so a ":T" of a later step cannot set the notice
            // for this one. Only the letter directly after the first colon counts.
            const char* colon = static_cast<const char*>(std::memchr(piece, ':', length));
            bool notice = colon != nullptr && colon + 1 < piece + length &&
                          (colon[1] == 'T' || colon[1] == 't');
            entries[next++] = {static_cast<LONG>(minutes > 0x7FFFFFFF ? 0x7FFFFFFF : minutes),
                               notice ? 1u : 0u};
        }
        piece += length;
        if (*piece == ',')
            ++piece;
    }
    entries[next] = {0, 0};
    return entries;
}

// The property text is only needed during parsing and is freed here; the entries hold numbers and
// keep no pointer into it.
RetryScheduleEntry* ParseRetrySchedule(ServerHandle* server) {
    char* text = GetAllocatedStringProperty(server, nullptr, "RetrySchedule");
    if (text == nullptr)
        return nullptr;
    RetryScheduleEntry* entries = ParseRetryScheduleText(text);
    GlobalFree(text);
    return entries;
}

DWORD RenameAgedFiles(ServerHandle* server, const char* directory, const char* fromExtension,
                      const char* toExtension, DWORD ageSeconds) {
    if (directory == nullptr)
        return 0;
    // An empty directory means the current one. O_DIRECTORY makes the open fail on anything else
    // than a folder, and such a failure answers 0 without a log entry.
    int folder = open(*directory ? directory : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    DWORD count =
        RenameAgedFilesIn(server, folder, directory, fromExtension, toExtension, ageSeconds);
    close(folder);
    return count;
}

DWORD RenameAgedFilesIn(ServerHandle* server, int folder, const char* directory,
                        const char* fromExtension, const char* toExtension, DWORD ageSeconds) {
    if (ageSeconds == 0xFFFFFFFF || folder < 0 || directory == nullptr ||
        fromExtension == nullptr || toExtension == nullptr || std::strlen(directory) > MAX_PATH)
        return 0;
    // Taken once, so every file in the pass is measured against the same moment.
    time_t now = time(nullptr);
    DWORD errorGeneral = 0;
    GetLoggingFlag(server, "ErrorGeneral", &errorGeneral);
    if (*fromExtension == '.')
        ++fromExtension;
    // closedir also closes the descriptor given to fdopendir, so the listing gets a duplicate and
    // the caller's folder stays open.
    int listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        // A failed fdopendir does not take the descriptor over, so it is closed here.
        if (listed >= 0)
            close(listed);
        return 0;
    }
    DWORD count = 0;
    LogRecord* record = nullptr;
    while (dirent* entry = readdir(dir)) {
        const char* dot = std::strrchr(entry->d_name, '.');
        // Only the text after the last dot counts: "a.b.tmp" has the extension "tmp". A name whose
        // only dot comes first, such as ".tmp", has no extension here and is left alone.
        if (dot == nullptr || dot == entry->d_name || strcasecmp(dot + 1, fromExtension) != 0)
            continue;
        // Paths for the limits and the log; the files are named in the folder.
        std::string path = directory;
        if (!path.empty() && path.back() != '/')
            path += '/';
        // Kept so that its length can later strip the folder part from the new path, leaving the
        // bare name that the rename needs.
        std::string prefix = path;
        path += entry->d_name;
        // The new name: the old one with its extension replaced. A name longer
        // than the suite's paths is never cut: a cut name could be another file.
        std::vector<char> renamed(path.size() + std::strlen(toExtension) + 3);
        CopyStringBounded(renamed.data(), path.c_str(), static_cast<DWORD>(renamed.size()));
        ReplaceFileExtension(renamed.data(), static_cast<DWORD>(renamed.size()), toExtension);
        int err = 0;
        if (path.size() > MAX_PATH || std::strlen(renamed.data()) > MAX_PATH) {
            err = ENAMETOOLONG;
        } else {
            // One lstat per file: its time also decides the age (a time that
            // does not fit 32 bits counts as unknown, so the file stays).
            struct stat st {};
            // Links are not followed and only regular files go on. A file that vanished since it
            // was listed is skipped without being logged.
            if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            // The file must be strictly older than the limit: with now at 1000 and an age of 60, a
            // time of 940 stays and 939 is renamed. The sum is made in 64 bits so that a large age
            // cannot wrap round.
            if (ageSeconds != 0 &&
                (st.st_mtime < 0 || static_cast<uint64_t>(st.st_mtime) > 0xFFFFFFFFull ||
                 static_cast<long long>(st.st_mtime) + ageSeconds >= static_cast<long long>(now)))
                continue;
            // Both names are relative to the open folder, so swapping the directory's path for a
            // link during the pass cannot send the rename elsewhere.
            err = renameNoReplace(folder, entry->d_name, renamed.data() + prefix.size());
            if (err == 0) {
                ++count;
                continue;
            }
        }
        if (errorGeneral != 0) {
            // The record is opened at the first failure and shared by later ones, so a pass
            // without failures opens none. A failed file keeps its old name and the loop goes on.
            if (record == nullptr)
                record = XLogOpenRecord(server, GetServiceName());
            char code[16];
            std::snprintf(code, sizeof code, "%u", Win32FromErrno(err));
            const char* inserts[] = {path.c_str(), renamed.data(), code};
            XLogAppendToRecordArray(LOG_TYPE_ERR, record, errorGeneral, kMsgRenameFailed, 3,
                                    inserts);
        }
    }
    closedir(dir);
    if (record != nullptr)
        XLogCloseRecord(record);
    return count;
}
