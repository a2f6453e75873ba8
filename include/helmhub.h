/*
 * helmhub.h - the configuration store of one installation: the server handle,
 * typed server, service and logging properties with their defaults, the change
 * counters, the alias table and the manual routes.
 *
 * Who includes it: every manager, plug-in, service, tool and dialog that reads
 * or writes the configuration (plain C, exported by Helmhub). Everything lives
 * in the registry hive (platform/registry.h) under the product key
 * MV_PRODUCT_KEY and each service's "<MV_SERVICES_KEY>\<name>\Parameters" key.
 *
 * A caller opens a ServerHandle with OpenMailServer (NULL for this machine;
 * another machine's name fails with ERROR_BAD_NETPATH), uses it, and closes it
 * with CloseMailServer, which publishes the handle's pending changes by raising
 * the matching change counters. Readers poll the counters through the New...
 * functions so that a running service rereads only what changed.
 *
 * Threads: the property get/set functions may share one handle between threads;
 * the Indicate/New functions, the alias and route functions and the handle's
 * open/close are for one thread at a time per handle. The only process-wide
 * state is the running handle number.
 *
 * Errors: BOOL functions answer nonzero on success and FALSE with the reason in
 * the thread's last-error code (Win32 numbering). A wrong or closed handle is
 * ERROR_INVALID_PARAMETER. Variable results use the buffer-and-length protocol:
 * the size is in-out in bytes; on success it becomes the bytes written (NUL
 * included); a short buffer fails with ERROR_MORE_DATA and the needed size.
 *
 * Ownership: the handle belongs to the caller until CloseMailServer. Lists from
 * the Load functions are GlobalAlloc'ed nodes owned by the caller and freed with
 * the matching Free function. Keys returned by the key getters belong to the
 * handle: never close them. The service list and property tables are static.
 */
#ifndef MERVANE_HELMHUB_H
#define MERVANE_HELMHUB_H

#include "mervane.h"
#include "platform/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records ---------------------------------------------------------- */

/* The handle's magic word while open; cleared at close. */
#define SERVER_HANDLE_MAGIC 0xAD1E2468u

typedef struct ServerHandle ServerHandle; /* opaque */

/* Property flags of a table row (PropertyDef.PropertyFlags). A write of a row
 * marks one counter, tested in this order: Critical, LoggingConfig,
 * RuntimeState (no counter); a row with none marks the general counter. */
enum PropertyFlagBits {
    PropertyReadOnly = 1,      /* writes are refused with ERROR_CANTWRITE */
    PropertyCritical = 2,      /* product key CriticalConfigVersion */
    PropertyLoggingConfig = 4, /* Logging\ConfigVersion */
    PropertyRuntimeState = 8   /* no counter: state the services keep themselves */
};

struct PropertyDef;

/* Computes a row's default when the value is not stored; buffer-and-length
 * protocol on buffer/size. */
typedef BOOL (*PropertyDefaultCallback)(ServerHandle* server, const struct PropertyDef* row,
                                        void* buffer, DWORD* size);

/* The default of a row: Number for REG_DWORD rows, Text (a multi-string for
 * REG_MULTI_SZ, NULL for none) for the string types. */
typedef union PropertyDefault {
    DWORD Number;
    const char* Text;
} PropertyDefault;

/* One row of a property table; a row with a NULL Name ends the table. */
typedef struct PropertyDef {
    const char* Name;                        /* registry value name, matched with case */
    DWORD PropertyType;                      /* REG_SZ, REG_DWORD or REG_MULTI_SZ */
    PropertyDefaultCallback DefaultCallback; /* or NULL */
    PropertyDefault DefaultValue;
    DWORD PropertyFlags; /* PropertyFlagBits */
} PropertyDef;

/* One row of the static service list, in the order Outbearer, Intakegate,
 * Fetchgate, Foldergate, Postwarden. */
typedef struct ServiceRecord {
    const char* Name;        /* service name and name of its key */
    const char* DisplayName; /* shown to administrators */
    DWORD DefaultPort;       /* TCP port, 0 for none */
    DWORD MinFormatVersion;  /* lowest RegistryFormatVersion offering it */
    const PropertyDef* PropertyTable;
} ServiceRecord;

#define MV_SERVICE_COUNT 5
#define MV_ROUTE_HOST_SIZE 257 /* ManualRoute.Route and ManualRouteMask.Domain */

/* One entry of the alias table; MappedTo is empty when the entry maps to
 * nothing. Allocated zero-filled with GlobalAlloc. */
typedef struct AliasMappingNode {
    struct AliasMappingNode* Next;
    char Alias[MV_ALIAS_SIZE];
    char MappedTo[MV_ALIAS_SIZE];
} AliasMappingNode;

/* Pref of a ManualRouteMask: how the routes are used. */
#define MANUAL_ROUTE_ADDITIONAL 0
#define MANUAL_ROUTE_FORCE 1
#define MANUAL_ROUTE_DEFAULT 2

typedef struct ManualRoute {
    struct ManualRoute* Next;
    char Route[MV_ROUTE_HOST_SIZE]; /* relay host */
    WORD Port;                      /* stored as a DWORD, cut to 16 bits on load */
    DWORD PreferenceLevel;
} ManualRoute;

typedef struct ManualRouteMask {
    struct ManualRouteMask* Next;
    char Domain[MV_ROUTE_HOST_SIZE]; /* domain mask */
    DWORD Pref;                      /* MANUAL_ROUTE_... */
    ManualRoute* Routes;             /* first route; a mask without routes is not saved */
} ManualRouteMask;

/* ---- Server handle ---------------------------------------------------- */

/* Always TRUE; nothing to set up. */
BOOL InitMailServerManager(void);
void TermMailServerManager(void);

/* machine: NULL, "" or this machine's name (any case, leading backslashes
 * allowed). Fails with ERROR_SERVICE_DOES_NOT_EXIST when the product key or
 * the delivery agent's (Outbearer) service key is missing, ERROR_BAD_NETPATH
 * for another machine, or the registry's error. */
ServerHandle* OpenMailServer(const char* machine);
/* Publishes pending changes (raises the dirty counters), then frees the handle. */
BOOL CloseMailServer(ServerHandle* server);
/* A process-wide running number, 1 for the first handle; 0 for a bad handle. */
DWORD GetUniqueMailServerHandleId(ServerHandle* server);

/* section: NULL or "" for the server properties, "Logging", or a service name
 * (both without regard to case). A value that is not stored is answered from
 * the section's table with *type 0: a row's default, or zeros over the whole
 * buffer (size unchanged) when there is no row or no default. */
BOOL GetMailServerProperty(ServerHandle* server, const char* section, const char* name,
                           void* buffer, DWORD* size, DWORD* type);
/* Writes a value (an empty REG_SZ deletes it) and marks the row's counter for
 * the next Indicate... call or CloseMailServer. Fails with ERROR_CANTWRITE for
 * a read-only row, ERROR_INVALID_DATATYPE when the type differs from the
 * row's, ERROR_INVALID_HANDLE for an unknown or absent section. */
BOOL SetMailServerProperty(ServerHandle* server, const char* section, DWORD type, const char* name,
                           const void* data, DWORD dataSize);
BOOL GetMailServerLoggingProperty(ServerHandle* server, const char* name, void* buffer, DWORD* size,
                                  DWORD* type);
BOOL SetMailServerLoggingProperty(ServerHandle* server, DWORD type, const char* name,
                                  const void* data, DWORD dataSize);

/* New...: TRUE once per change of the counter since this handle last saw it.
 * Indicate...: raises the counter when this handle has pending changes of
 * that kind (and remembers the new value as seen); TRUE for a valid handle. */
BOOL NewMailServerPropertiesAvailable(ServerHandle* server);
BOOL IndicateNewMailServerProperties(ServerHandle* server);
BOOL NewMailServerCriticalPropertiesAvailable(ServerHandle* server);
BOOL IndicateNewMailServerCriticalProperties(ServerHandle* server);
BOOL NewMailServerLoggingPropertiesAvailable(ServerHandle* server);
BOOL IndicateNewMailServerLoggingProperties(ServerHandle* server);

/* "MachineName" (empty for this machine) or "HostName" (the fully qualified
 * host name), names compared without regard to case. */
BOOL GetMailServerConstant(ServerHandle* server, const char* name, char* buffer, DWORD* size);

/* Keys owned by the handle; NULL with ERROR_INVALID_PARAMETER on a bad handle. */
HKEY GetLocalMachineKey(ServerHandle* server);
/* Where the server's hive stands (MvRegQueryChangeToken on its machine key);
 * FALSE when nothing read now may be kept: a change under way, another
 * machine's server, a bad handle. */
BOOL GetLocalChangeToken(ServerHandle* server, MvRegChangeToken* token);
HKEY GetMainProductKey(ServerHandle* server);
/* The service's (or "Logging"'s) key; NULL when the service is not present. */
HKEY GetServiceParametersKey(ServerHandle* server, const char* service);
/* No handle checks: the handle must be valid. */
BOOL IsLocalMachine(ServerHandle* server);
BOOL IsWindows95MailServer(ServerHandle* server); /* always FALSE here */

/* The NULL-ended list of the MV_SERVICE_COUNT service records. */
const ServiceRecord* const* GetMailServiceList(void);

/* ---- Alias table and manual routes -------------------------------------- */

/* NULL for an empty table and on failure; only a failure sets the last error
 * (clear it first to tell them apart). Loading stops at the first missing
 * number; any other read error fails it (never part of a table). */
AliasMappingNode* LoadAliasMapping(ServerHandle* server);
/* Replaces the whole table in one hive transaction: on failure the previous
 * table stays. Raises the table's counter (also for an empty list). */
BOOL SaveAliasMapping(ServerHandle* server, const AliasMappingNode* first);
void FreeAliasMapping(AliasMappingNode* first);
/* One entry added at the table's end, or the first entry whose alias and
 * target both match (letter case ignored) removed, the later ones moving up a
 * number; each in one hive transaction that raises the counter, writing only
 * what changes instead of the whole table. Texts are cut to 521 characters.
 * Add fails with ERROR_ALREADY_EXISTS when an entry has the alias (case
 * ignored), Remove with ERROR_FILE_NOT_FOUND when no entry matches; both
 * with ERROR_INVALID_PARAMETER for a bad handle or a NULL or empty alias,
 * else with the hive's error, the table unchanged. */
BOOL AddAliasMapping(ServerHandle* server, const char* alias, const char* mappedTo);
BOOL RemoveAliasMapping(ServerHandle* server, const char* alias, const char* mappedTo);
/* TRUE while the table changed since this handle's last load or save. */
BOOL NewAliasConfigAvailable(ServerHandle* server);

ManualRouteMask* LoadManualRoutes(ServerHandle* server);
/* As SaveAliasMapping; masks without routes are left out. */
BOOL SaveManualRoutes(ServerHandle* server, const ManualRouteMask* first);
void FreeManualRoutes(ManualRouteMask* first);
BOOL NewManualRoutesAvailable(ServerHandle* server);

/* ---- Service control ---------------------------------------------------- */
/* The services of the list, on this machine, through the same run locks and
 * control sockets as the service programs' own command lines
 * (platform/service.h). Names compare without regard to case; a name not in
 * the list fails with ERROR_INVALID_PARAMETER. Start and stop block until the
 * service has reached its state, at most about fifteen seconds
 * (ERROR_SERVICE_REQUEST_TIMEOUT after that). */
BOOL StartMailService(ServerHandle* server, const char* service);
/* ERROR_SERVICE_NOT_ACTIVE when the service does not run. */
BOOL StopMailService(ServerHandle* server, const char* service);
/* *state: 4 running, 1 stopped. */
BOOL GetMailServiceStatus(ServerHandle* server, const char* service, DWORD* state);
/* TRUE for a name of the service list; else ERROR_SERVICE_DOES_NOT_EXIST. */
BOOL IsMailServiceInstalled(ServerHandle* server, const char* service);

/* ---- Operating-system accounts ---------------------------------------- */
/* The machine's user accounts and groups (NSS) and their logons and
 * passwords (PAM, service named by the REG_SZ value "PamService" of the key
 * "NtMailboxConfig" below the product key, "mervane" by default). A user
 * account is a passwd entry with a uid from UID_MIN to UID_MAX of
 * /etc/login.defs; a name is taken as given, else in lower case. There is no
 * NT domain: the domain functions answer for the local machine or end at
 * once. Names and passwords longer than 127 bytes fail with
 * ERROR_INSUFFICIENT_BUFFER.
 *
 * Enumerations: pass NULL to start and the returned iterator to go on; each
 * call empties the name buffer, writes the next name (cut to the buffer) and
 * returns the iterator; NULL at the end (the iterator is then freed) or on a
 * failure (last error set). An iteration abandoned early is freed with the
 * Close function of its kind. Each iteration reads a snapshot when started.
 *
 * Threads: any; an iterator belongs to one caller. */
typedef struct LanUserIterator LanUserIterator;
typedef struct LanMemberIterator LanMemberIterator;

/* Counts the module's users; TRUE. */
BOOL InitMsccLanModule(void);
/* The remaining count. */
DWORD TermMsccLanModule(void);

LanUserIterator* LocalUserEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                               DWORD size);
LanUserIterator* LocalGroupEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                                DWORD size);
/* The local user accounts. */
LanUserIterator* DomainUserEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                                DWORD size);
/* No domain groups: NULL at once. */
LanUserIterator* DomainGroupEnum(LanUserIterator* iterator, ServerHandle* server, char* name,
                                 DWORD size);
/* The group's user accounts: its member list, then the users whose primary
 * group it is, each once. */
LanMemberIterator* LocalGroupMemberEnum(LanMemberIterator* iterator, ServerHandle* server,
                                        const char* group, BOOL includeOtherDomains, char* name,
                                        DWORD size);
/* No domain groups: NULL at once. */
LanMemberIterator* DomainGroupMemberEnum(LanMemberIterator* iterator, ServerHandle* server,
                                         const char* group, char* name, DWORD size);
void CloseLocalUserEnum(LanUserIterator* iterator);
void CloseLocalGroupEnum(LanUserIterator* iterator);
void CloseDomainUserEnum(LanUserIterator* iterator);
void CloseDomainGroupEnum(LanUserIterator* iterator);
void CloseLocalGroupMemberEnum(LanMemberIterator* iterator);
void CloseDomainGroupMemberEnum(LanMemberIterator* iterator);

/* FALSE with NERR_UserNotInGroup (2237), NERR_GroupNotFound (2220) or
 * NERR_UserNotFound (2221). */
BOOL IsMemberOfLocalGroup(ServerHandle* server, const char* user, const char* group);
/* No domain groups: 2237 for a user account, 2221 for anything else. */
BOOL IsMemberOfDomainGroup(ServerHandle* server, const char* user, const char* group);
/* The first GECOS field; buffer-and-length (ERROR_MORE_DATA with the size). */
BOOL GetUserFullName(ServerHandle* server, const char* user, char* buffer, DWORD* size);
/* Through usermod: ERROR_INVALID_PARAMETER for ",", ":" or control characters. */
BOOL SetUserFullName(ServerHandle* server, const char* user, const char* fullName);
/* Equal passwords succeed at once; otherwise the old one must log on first. */
BOOL ChangeUserPassword(ServerHandle* server, const char* user, const char* oldPassword,
                        const char* newPassword);
/* An error code, 0 for success: only where PAM lets this process set a
 * password without the old one (root); else ERROR_ACCESS_DENIED. */
DWORD SetUserPassword(ServerHandle* server, const char* user, const char* newPassword);
/* The PAM logon of a user account (the stand-in for a network logon):
 * FALSE with ERROR_LOGON_FAILURE (1326) for a wrong or empty password,
 * ERROR_NO_SUCH_USER (1317) for no user account, ERROR_NONE_MAPPED (1332)
 * for no account, or PAM's other refusals. */
BOOL LogonAccountUser(ServerHandle* server, const char* user, const char* password);
/* Always an empty name (no domain); ERROR_INVALID_PARAMETER for a bad
 * handle, buffer or size 0. */
BOOL GetTheDomainControllerName(ServerHandle* server, char* buffer, DWORD size);
/* TRUE for a valid handle: a machine in no domain is its own controller. */
BOOL IsDomainController(ServerHandle* server);

#ifdef __cplusplus
}
#endif

#endif
