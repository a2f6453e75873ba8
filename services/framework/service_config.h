/*
 * service_config.h - how a service reads its configuration and logs its
 * errors: property wrappers that never fail, the per-connection logging
 * flags, the spool paths, the cached alias table and manual routes, the retry
 * schedule, and the renaming of spool files by extension and age.
 *
 * Who includes it: the service framework and the service programs.
 *
 * Property wrappers: section NULL or "" is the server's own properties, a
 * service name its Parameters. A property that cannot be read gives 0, "" or
 * NULL; the wrappers answer TRUE when the read succeeded, and none of them
 * logs.
 *
 * Logging: LogApiError and LogServiceError write to the error log in a
 * record named after the service (GetServiceName), to the destinations of the
 * logging property "ErrorGeneral"; when that is 0 nothing is written.
 *
 * Threads: the wrappers keep no state and may be called from any thread. The
 * spool paths, alias table and route table are process globals without a lock
 * of their own: a service that reloads one while other threads read it guards
 * it itself.
 *
 * Memory: GetAllocatedStringProperty and ParseRetrySchedule answer GlobalAlloc
 * blocks that the caller frees with GlobalFree. The alias and route tables
 * belong to this module until freed here.
 */
#ifndef MERVANE_FRAMEWORK_SERVICE_CONFIG_H
#define MERVANE_FRAMEWORK_SERVICE_CONFIG_H

#include <string>

#include "helmhub.h"

/* Read once per connection at accept; a property that cannot be read is 0. */
struct LoggingFlags {
    char LogTimeFormat[64];
    DWORD ServerStartStop;
    DWORD ServerRetryAll;
    DWORD ServerChangeConfiguration;
    DWORD OperationProtocol;
    DWORD OperationReceivedData;
    DWORD OperationTransmittedData;
    DWORD OperationReceivedSummary;
    DWORD OperationTransmittedSummary;
    DWORD OperationNetworkConnection;
    DWORD OperationDNSTransaction;
    DWORD OperationDialup;
    DWORD ErrorGeneral;
    DWORD ErrorFailure;
    DWORD ErrorAuthentication;
    DWORD ErrorNetwork;
    DWORD ErrorFile;
    DWORD ErrorDNS;
    DWORD ErrorDialup;
};

/* The spool root ("MailSpoolDir") and the folders below it. */
struct SpoolPathSet {
    char Root[MAX_PATH + 1];
    char Holding[MAX_PATH + 1];
    char Domains[MAX_PATH + 1];
    char Lists[MAX_PATH + 1];
    char Dead[MAX_PATH + 1];
    char Incoming[MAX_PATH + 1];
};
extern SpoolPathSet SpoolPaths;

/* The cached tables; NULL when not loaded or empty. */
extern AliasMappingNode* AliasMap;
extern ManualRouteMask* ManualRouteMap;

struct RetryScheduleEntry {
    LONG Minutes;
    DWORD SendDelayNotice; /* 0 or 1 */
};

/* ---- Property wrappers ------------------------------------------------ */
BOOL GetBoolProperty(ServerHandle* server, const char* section, const char* name, BOOL* out);
/* The low 16 bits of the 32-bit property. */
BOOL GetWordProperty(ServerHandle* server, const char* section, const char* name, WORD* out);
BOOL GetDwordProperty(ServerHandle* server, const char* section, const char* name, DWORD* out);
/* "" also when the text does not fit. */
BOOL GetStringProperty(ServerHandle* server, const char* section, const char* name, char* buffer,
                       DWORD size);
char* GetAllocatedStringProperty(ServerHandle* server, const char* section, const char* name);
BOOL GetLoggingFlag(ServerHandle* server, const char* name, DWORD* out);
BOOL GetLoggingStringProperty(ServerHandle* server, const char* name, char* buffer, DWORD size);
void LoadLoggingFlags(ServerHandle* server, LoggingFlags* flags);
/* The current local time as the log lines show it: in format (a
 * LogTimeFormat), "%c" when that is NULL or empty. */
std::string LogTimeText(const char* format);

/* ---- Logging ----------------------------------------------------------- */
/* Message 0xE1400300 with apiName and "<error> (0x<error as 8 hex digits>)".
 * A NULL server opens the local server for the call. */
void LogApiError(ServerHandle* server, const char* apiName, DWORD error);
/* messageId with no insert, insert1 alone, or both. */
void LogServiceError(ServerHandle* server, DWORD messageId, const char* insert1,
                     const char* insert2);

/* ---- Spool paths, aliases and routes ------------------------------------ */
void LoadSpoolPaths(ServerHandle* server);
/* 1 when the critical properties changed and the paths were reloaded. */
BOOL ReloadSpoolPathsIfChanged(ServerHandle* server);
AliasMappingNode* LoadAliasMap(ServerHandle* server);
BOOL ReloadAliasMapIfChanged(ServerHandle* server);
void FreeAliasMap(void);
ManualRouteMask* LoadManualRouteMap(ServerHandle* server);
BOOL ReloadManualRouteMapIfChanged(ServerHandle* server);
void FreeManualRouteMap(void);

/* ---- Retry schedule and aged files -------------------------------------- */
/* The server's "RetrySchedule": {1,0}, one entry per listed step, {0,0}. */
RetryScheduleEntry* ParseRetrySchedule(ServerHandle* server);
/* The same for a given text ("5,30:T,120"); NULL when memory is short. */
RetryScheduleEntry* ParseRetryScheduleText(const char* text);
/* Gives the files of directory whose extension is fromExtension (any case,
 * with or without its ".") the extension toExtension, when ageSeconds is 0 or
 * they were last written more than ageSeconds ago; 0xFFFFFFFF renames
 * nothing. An existing file of the new name is never replaced. Answers the
 * number renamed; failures are logged. */
DWORD RenameAgedFiles(ServerHandle* server, const char* directory, const char* fromExtension,
                      const char* toExtension, DWORD ageSeconds);
/* The same in a folder held open (a mailbox's INBOX, which its user may swap
 * for a link): the files are named from the descriptor; directory is its
 * path, for the limits and the log. */
DWORD RenameAgedFilesIn(ServerHandle* server, int folder, const char* directory,
                        const char* fromExtension, const char* toExtension, DWORD ageSeconds);

#endif
