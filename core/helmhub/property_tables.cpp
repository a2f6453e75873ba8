// property_tables.cpp - the server, logging and service property tables with their defaults.
#include "helmhub_internal.h"

#include "basekit.h"
#include "platform/ascii.h"
#include "platform/remote_machine.h"
#include "platform/root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace helmhub {
namespace {

// ---- Default callbacks --------------------------------------------------

std::mutex mailnameLock;
// Read and written only under mailnameLock, since HelmhubSetMailnameFile may replace it while
// another thread works out a default.
std::string mailnameFile = "/etc/mailname";

// Returns a copy, so the lock is not held while the file is opened and read.
std::string currentMailnameFile() {
    std::lock_guard<std::mutex> lock(mailnameLock);
    return mailnameFile;
}

// A mail-name line trimmed and bounded.
std::string trimmedMailname(std::string text) {
    // Only the first line counts, also for a remote MailName that carries several:
    // "example.org\r\nother" becomes "example.org".
    if (size_t end = text.find_first_of("\r\n"); end != std::string::npos)
        text.resize(end);
    // The same limit that readMailname's line buffer sets, applied before trimming, so a remote
    // name with long leading blanks is cut just as a local one is.
    if (text.size() > MV_DOMAIN_NAME_SIZE + 1)
        text.resize(MV_DOMAIN_NAME_SIZE + 1);
    // Takes unsigned char because std::isspace is undefined for negative values, which bytes above
    // 127 are where plain char is signed.
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), notSpace));
    // base() of the reverse iterator points just past the last non-blank character, so only the
    // tail goes. A line of blanks is already empty after the erase before this one.
    text.erase(std::find_if(text.rbegin(), text.rend(), notSpace).base(), text.end());
    // The final limit leaves room for the terminator in a buffer of MV_DOMAIN_NAME_SIZE bytes.
    if (text.size() > MV_DOMAIN_NAME_SIZE - 1)
        text.resize(MV_DOMAIN_NAME_SIZE - 1);
    return text;
}

// The first line of the mail-name file, trimmed; empty when there is none.
std::string readMailname() {
    // A missing or unreadable file is no error: the empty result sends defaultDomainName on to the
    // host name.
    std::string path = currentMailnameFile();
    // The "e" opens the file close-on-exec, so a child process started meanwhile does not inherit
    // it.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return {};
    // Two bytes above the name limit, so fgets can take in MV_DOMAIN_NAME_SIZE + 1 characters
    // before trimming shortens them.
    char line[MV_DOMAIN_NAME_SIZE + 2] = {};
    // fgets returns NULL for an empty file and for a read error; both count as having no mail
    // name.
    if (std::fgets(line, sizeof line, file) == nullptr)
        line[0] = '\0';
    std::fclose(file);
    return trimmedMailname(line);
}

// Another machine's facts, asked of it: a file or path of this machine would
// answer for the wrong one. FALSE with the error (ERROR_NOT_SUPPORTED when
// that machine's server cannot tell).
BOOL remoteFacts(ServerHandle* server, MvRemoteFacts& facts) {
    // The query goes through the handle's ProductKey. The code comes back as a return value and is
    // copied to the last error, where callers of the default callbacks look.
    LONG rc = MvRemoteMachineFacts(server->ProductKey, &facts);
    if (rc == ERROR_SUCCESS)
        return TRUE;
    SetLastError(static_cast<DWORD>(rc));
    return FALSE;
}

// The mail domain of this machine: /etc/mailname, else the domain part of the
// fully qualified host name, else that name itself.
BOOL defaultDomainName(ServerHandle* server, const PropertyDef* row, void* buffer, DWORD* size) {
    // facts is filled only for a remote handle, and each later use of it is behind the same remote
    // test.
    MvRemoteFacts facts;
    const bool remote = !IsLocalMachine(server);
    if (remote && !remoteFacts(server, facts))
        return FALSE;
    // Both sources pass through trimmedMailname, so the same text gives the same domain on either
    // machine. A name found here is used whole; only a host name loses its first label.
    std::string name = remote ? trimmedMailname(facts.MailName) : readMailname();
    if (name.empty()) {
        char host[MV_DOMAIN_NAME_SIZE] = {};
        DWORD length = sizeof host;
        if (remote)
            name = facts.HostName;
        else if (!GetTcpipDomainName(server->LocalMachineKey, host, &length))
            return FALSE;
        else
            name = host;
        // With neither a mail name nor a host name the call fails, so an empty domain is never
        // returned or recorded.
        if (name.empty()) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
        // Cuts at the first dot: "mx1.mail.example.org" gives "mail.example.org". A name without a
        // dot, such as "localhost", or with its first dot at the very end stays whole, so the
        // result cannot become empty.
        std::string::size_type dot = name.find('.');
        if (dot != std::string::npos && dot + 1 < name.size())
            name = name.substr(dot + 1);
    }
    // Lowered before both the copy and the store, so the caller and the registry get the same
    // spelling.
    name = mv::ctype::lowerCase(name);
    // A short buffer leaves here, before the store, so a call that only asks for the size records
    // nothing.
    if (!copyWithSize(name.c_str(), false, buffer, size))
        return FALSE;
    // Recorded once so that later host renames leave the mail domain alone;
    // a failed store still answers the derived name.
    if (!name.empty())
        RegSetValueEx(server->ProductKey, "DefaultDomainName", 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(name.c_str()),
                      static_cast<DWORD>(name.size() + 1));
    return TRUE;
}

// <root>/MAILBOXES, <root>/SPOOL or <root>/LOGS by the row's name, below the
// root of the handle's machine.
BOOL serverDirectory(ServerHandle* server, const PropertyDef* row, void* buffer, DWORD* size) {
    // One callback serves three rows and tells them apart by name; a row with a different name
    // would get LOGS as well.
    const char* leaf = "LOGS";
    if (strcasecmp(row->Name, "MailInBoxDir") == 0)
        leaf = "MAILBOXES";
    else if (strcasecmp(row->Name, "MailSpoolDir") == 0)
        leaf = "SPOOL";
    MvRemoteFacts facts;
    if (!IsLocalMachine(server) && !remoteFacts(server, facts))
        return FALSE;
    std::string path = IsLocalMachine(server) ? std::string(MvGetRoot()) : facts.Root;
    // Without a root the path would come out as a bare "LOGS", relative to the working directory,
    // so the call fails instead.
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // Adds a slash only where one is missing: "/srv/mail" gives "/srv/mail/LOGS" and "/" gives
    // "/LOGS".
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += leaf;
    // Unlike defaultDomainName, nothing is recorded, so the default follows the root if that
    // moves.
    return copyWithSize(path.c_str(), false, buffer, size);
}

// The default depends on the format the registry was written in: "*" from RegistryFormatVersion 3
// on, an empty text below that. The empty text is still a success and needs 1 byte.
BOOL noDialupDomainMask(ServerHandle* server, const PropertyDef*, void* buffer, DWORD* size) {
    DWORD format = ReadRegistryDword(server->ProductKey, "RegistryFormatVersion");
    return copyWithSize(format >= 3 ? "*" : "", false, buffer, size);
}

// The local list is written straight into the caller's buffer by GetDnsServerList; the remote one
// arrives as a string and goes through copyWithSize.
BOOL domainNameServer(ServerHandle* server, const PropertyDef*, void* buffer, DWORD* size) {
    if (!IsLocalMachine(server)) {
        MvRemoteFacts facts;
        return remoteFacts(server, facts) &&
               copyWithSize(facts.NameServers.c_str(), false, buffer, size);
    }
    // Its result is passed on as it is; no error is set or changed here.
    return GetDnsServerList(server->LocalMachineKey, static_cast<char*>(buffer), size);
}

// ---- Row builders -------------------------------------------------------

constexpr PropertyDef dword(const char* name, DWORD value, DWORD flags = 0) {
    // Each builder sets the union member that fits its type: Number for REG_DWORD, Text for the
    // string types. Being constexpr, they let the compiler build the tables, so code that runs
    // during static initialisation can already read them.
    return PropertyDef{name, REG_DWORD, nullptr, {.Number = value}, flags};
}
// Without a value, the default is a NULL pointer, not an empty string, so code that reads Text
// must allow for NULL.
constexpr PropertyDef text(const char* name, const char* value = nullptr, DWORD flags = 0) {
    return PropertyDef{name, REG_SZ, nullptr, {.Text = value}, flags};
}
// A value given here would need an empty string at its end, as REG_MULTI_SZ requires; the
// literal's own NUL supplies just the last byte. It takes no flags.
constexpr PropertyDef multi(const char* name, const char* value = nullptr) {
    return PropertyDef{name, REG_MULTI_SZ, nullptr, {.Text = value}, 0};
}
// A row whose default is worked out on request. Text stays NULL, so a reader of the row has to
// look at the callback first.
constexpr PropertyDef computed(const char* name, PropertyDefaultCallback callback,
                               DWORD flags = 0) {
    return PropertyDef{name, REG_SZ, callback, {.Text = nullptr}, flags};
}
// Closes each table below. findRow stops at its NULL name and would run past the array without it.
constexpr PropertyDef kEnd{nullptr, 0, nullptr, {.Number = 0}, 0};

// The pieces are joined by the compiler into one comma-separated list, so each but the last must
// end in a comma, or two entries would merge.
constexpr const char* kRetrySchedule =
    "10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,100:F,10:F,10:F,"
    "100:F,10:F,10:T,220:F,10:F,10:F,220:F,10:F,10:F,220:F,10:F,10:F,220:F,10:F,10:F,220:F,10:F,"
    "10:F,220:F,10:F,10:T,460:F,10:F,10:F,460:F,10:F,10:F,460:F,10:F,10:T,1420:F,10:F,10:F,1420:F,"
    "10:F,10:F";

// CURRENT_TIMESTAMP is standard SQL: SQLite and PostgreSQL, the databases
// the log is written to, both have it.
constexpr const char* kSqlTemplate =
    "INSERT INTO MailLog (Tlog, Service, Category, Event, Severity, ConnId, P1, P2, P3, P4, P5, "
    "P6, P7, P8) VALUES (CURRENT_TIMESTAMP, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, "
    "%13)";

// Short names for the flags in the rows. Those tables give a row at most one of them; a row
// without flags has 0.
constexpr DWORD kCritical = PropertyCritical;
constexpr DWORD kLogging = PropertyLoggingConfig;
constexpr DWORD kRuntime = PropertyRuntimeState;

} // namespace

// ---- Server table (product key) -----------------------------------------

const PropertyDef kServerTable[] = {
    computed("DefaultDomainName", defaultDomainName),
    computed("MailInBoxDir", serverDirectory, kCritical),
    computed("MailSpoolDir", serverDirectory, kCritical),
    computed("MailLogDir", serverDirectory, kLogging),
    // Only the machine itself relays without authentication on a fresh
    // installation; "*" would make it an open relay.
    text("AcceptForRelayFrom", "127.0.0.1"),
    text("RblDomain", "zen.spamhaus.org"),
    multi("DomainNamesAreLocal"),
    text("PostMaster", "administrator"),
    dword("MaxDeliveryThreads", 50),
    dword("RetryNow", 0, kRuntime),
    text("RetrySchedule", kRetrySchedule),
    dword("RemoveMbxDir", 1),
    dword("DialupNow", 0, kRuntime),
    dword("DialupTime", 0x80000000u, kRuntime),
    dword("DialupUnconditionally", 0, kRuntime),
    dword("DialupStatus", 0, kRuntime),
    computed("NoDialupDomainMask", noDialupDomainMask),
    text("WeekdaySchedule", "0000,0400,0800u,1200u,1600u,2000"),
    text("WeekendSchedule", "0000,0400,0800,1200,1600,2000"),
    dword("DialupRetryLimit", 20),
    dword("DialupTimeMin", 120),
    dword("DialupTimeMax", 1800),
    dword("QuotaSiteMsgSize", 0, kRuntime),
    dword("QuotaSiteNoMsgs", 0, kRuntime),
    dword("QuotaSiteTotSize", 0, kRuntime),
    dword("QuotaSiteLastChecked", 0, kRuntime),
    dword("QuotaMinWarningMsgGap", 1),
    dword("MailboxPluginsLoaded", 0x3F),
    dword("RosterPluginsLoaded", 0x3F),
    dword("RenameAge", 600),
    computed("DomainNameServer", domainNameServer),
    text("DefServerMbxAccessKeys", "11111110"),

    text("RejectAllMailFromAddresses"),
    text("RejectAllMailFrom"),
    text("AcceptForRelayTo"),
    text("IncomingMailCmd"),
    text("PhonebookEntryName"),
    text("DialupUserName"),
    text("DialupPassword"),
    text("DialupDomain"),
    text("DeliveryTriggerCommand"),
    text("QuotaWarningMsgTemplate"),
    text("QuotaWarningMsgSubject"),
    text("QuotaLimitMsgTemplate"),
    text("QuotaLimitMsgSubject"),
    text("QuotaNotWarningMsgTemplate"),
    text("QuotaNotWarningMsgSubject"),
    text("QuotaNotLimitMsgTemplate"),
    text("QuotaNotLimitMsgSubject"),
    text("ArchiveDir"),
    text("DomSecPluginAllowed"),
    text("DomSecMlstPluginAllowed"),

    dword("RegistryFormatVersion", 0),
    dword("LookupIncomingCalls", 0),
    dword("SmtpAuthEnabled", 0),
    dword("RblEnabled", 0),
    dword("VrfyMode", 0),
    dword("Pop3AddStatus", 0),
    dword("AutoDelMailboxes", 0),
    dword("DialupEnabled", 0),
    dword("DeliveryTriggerEnabled", 0),
    dword("DialupInitialWait", 0),
    dword("QuotasEnabled", 0),
    dword("ExpiryEnabled", 0),
    dword("ExpiryMsgLife", 0),
    dword("ExpiryMbxLife", 0),
    dword("Updated", 0),
    dword("QuotaCopyPostmaster", 0),
    dword("ScramSeed", 0),
    dword("MaxSmtpRecipients", 0),
    dword("AcceptUnknownSmtpHosts", 0),
    dword("AuthIpOpenForRelay", 0),
    dword("NoUnauthenticatedEtrn", 0),
    dword("NoThirdParyRelay", 0), // spelt so in every installation's registry
    dword("LookupReturnPath", 0),
    dword("LookupReturnPathMx1", 0),
    dword("PullpostMaxMessageSize", 0), // bytes; 0: the receiver's MaxMessageSize, else 100 MB
    dword("PullpostMaxRunTime", 3600),  // seconds
    dword("ServerMajorVersion", 0),
    dword("DomSecAllowSetIPAddress", 0),
    dword("DomSecAllowSetMbxQuotas", 0),
    dword("DomSecAllowSetMbxWarning", 0),
    dword("DomSecAllowSetMbxLifeTime", 0),
    dword("DomSecAllowSetMsgLifeTime", 0),
    dword("DomSecAllowSetMaxMailboxes", 0),
    dword("DomSecAllowSetMaxRosters", 0),
    dword("DomSecAllowNewDomainUsr", 0),
    dword("DomSecAllowSetSynonyms", 0),
    dword("DomSecAllowCreateRoster", 0),
    dword("DomSecAllowSetMbxQuotasExpiry", 0),
    dword("DomSecDomUsrSetFullName", 0),
    dword("DomSecDomUsrSetPass", 0),
    dword("DomSecDomUsrSetQuotaL", 0),
    dword("DomSecDomUsrSetQuotaW", 0),
    dword("DomSecDomUsrSetMsgLife", 0),
    dword("DomSecDomUsrSetMbxLife", 0),
    dword("DomSecDomUsrSetForward", 0),
    dword("DomSecDomUsrSetAutoReply", 0),
    dword("DomSecNoPrivUsrSetFullName", 0),
    dword("DomSecNoPrivUsrSetPass", 0),
    dword("DomSecNoPrivUsrSetForward", 0),
    dword("DomSecNoPrivUsrSetAutoReply", 0),
    dword("SlowdownNbValidRcpt", 0),
    dword("SlowdownNbInvalidRcpt", 0),
    dword("DelayInSeconds", 0),
    kEnd,
};

// ---- Logging table (product key's Logging subkey) -------------------------

// Only the event classes (and the server row MailLogDir) mark the logging
// counter; the other rows here mark the general one.
const PropertyDef kLoggingTable[] = {
    text("LogTimeFormat", "%H:%M:%S"),
    dword("ServerLogLifeTime", 0),
    dword("OperationLogLifeTime", 0),
    dword("ErrorLogLifeTime", 0),
    dword("ExpiryLogLifeTime", 0),
    dword("MaxSizeLog", 0),
    dword("DbEnabled", 0),
    text("DbDataSourceName", "Default"),
    text("DbDataSourceUser"),
    text("DbDataSourcePass"),
    text("DbSqlTemplate", kSqlTemplate),
    dword("DbLoginTimeout", 15),
    dword("DbQueryTimeout", 15),
    dword("DbSvcNmLength", 7),
    // DbParamLength<n-1> cuts the database log's insert n.
    dword("DbParamLength0", 30),
    dword("DbParamLength1", 30),
    dword("DbParamLength2", 30),
    dword("DbParamLength3", 30),
    dword("DbParamLength4", 30),
    dword("DbParamLength5", 30),
    dword("DbParamLength6", 30),
    dword("DbParamLength7", 30),

    dword("ServerStartStop", 0, kLogging),
    dword("ServerRetryAll", 0, kLogging),
    dword("ServerChangeConfiguration", 0, kLogging),
    dword("OperationProtocol", 0, kLogging),
    dword("OperationReceivedData", 0, kLogging),
    dword("OperationTransmittedData", 0, kLogging),
    dword("OperationReceivedSummary", 0, kLogging),
    dword("OperationTransmittedSummary", 0, kLogging),
    dword("OperationNetworkConnection", 0, kLogging),
    dword("OperationDNSTransaction", 0, kLogging),
    dword("OperationDialup", 0, kLogging),
    dword("ErrorGeneral", 0, kLogging),
    dword("ErrorFailure", 0, kLogging),
    dword("ExpiryDomain", 0, kLogging),
    dword("ExpiryMailbox", 0, kLogging),
    dword("ExpiryMailboxSum", 0, kLogging),
    dword("MbxDel", 0, kLogging),
    dword("ErrorAuthentication", 0, kLogging),
    dword("ErrorNetwork", 0, kLogging),
    dword("ErrorFile", 0, kLogging),
    dword("ErrorDNS", 0, kLogging),
    dword("ErrorDialup", 0, kLogging),
    kEnd,
};

// ---- Service tables (each service's Parameters key); no flags --------------

namespace {

// Each service has its own table, so a name may recur elsewhere with another default: Timeout is
// 120 here but 600 for Fetchgate. There is no PortNo row, which matches the 0 in this service's
// record.
const PropertyDef kOutbearerTable[] = {
    dword("SendTimeout0", 300),
    dword("ReceiveTimeout0", 300),
    dword("ReceiveTimeout1", 600),
    dword("Timeout", 120),
    dword("MsgLimit1", 0),
    dword("DomainLimit1", 1),
    kEnd,
};

// PullpostMaxMessageSize in the server table refers to the receiver's MaxMessageSize, so a change
// of that default reaches further than this service.
const PropertyDef kIntakegateTable[] = {
    text("MailQueueDir", "incoming"),
    dword("WorkerThreads", 0),
    dword("PortNo", 25),
    dword("NoKeepalives", 0),
    dword("MaxMessageSize", 0),
    dword("AddressRewriteMode", 0),
    dword("AsyncDnsTimeout1", 180),
    text("Greeting"),
    dword("StripReceivedHeaders", 0),
    dword("IdleTimeout", 600),
    // The connection gate (services/framework/connection_gate.h).
    dword("PreLoginTimeout", 60),
    dword("PreLoginLifetime", 300),
    dword("MaxConnectionsPerAddress", 1000),
    dword("MaxConnections", 10000),
    kEnd,
};

// Two rows share a line, and kEnd sits at the end of the last one. A row added after it would
// never be found.
const PropertyDef kFetchgateTable[] = {
    dword("WorkerThreads", 0),      dword("PortNo", 110),
    dword("Timeout", 600),          dword("PreLoginTimeout", 60),
    dword("PreLoginLifetime", 180), dword("MaxConnectionsPerAddress", 1000),
    dword("MaxConnections", 10000), kEnd,
};

// Differs from the Fetchgate table only in PortNo and in Timeout, 1800 against 600.
const PropertyDef kFoldergateTable[] = {
    dword("WorkerThreads", 0),      dword("PortNo", 143),
    dword("Timeout", 1800),         dword("PreLoginTimeout", 60),
    dword("PreLoginLifetime", 180), dword("MaxConnectionsPerAddress", 1000),
    dword("MaxConnections", 10000), kEnd,
};

// The management server's log-in window stays a minute.
const PropertyDef kPostwardenTable[] = {
    dword("WorkerThreads", 0),
    dword("PortNo", 106),
    dword("PreLoginTimeout", 60),
    dword("PreLoginLifetime", 60),
    dword("MaxConnectionsPerAddress", 1000),
    dword("MaxConnections", 10000),
    kEnd,
};

// The number after the display name repeats the PortNo default of the service's table, or is 0
// where the table has no such row. Change the two together.
const ServiceRecord kOutbearer{"Outbearer", "Mervane SMTP Delivery Agent", 0, 1, kOutbearerTable};
// 25 here and in the PortNo row of kIntakegateTable.
const ServiceRecord kIntakegate{"Intakegate", "Mervane SMTP Receiver", 25, 1, kIntakegateTable};
const ServiceRecord kFetchgate{"Fetchgate", "Mervane POP3 Server", 110, 1, kFetchgateTable};
const ServiceRecord kFoldergate{"Foldergate", "Mervane IMAP4 Server", 143, 2, kFoldergateTable};
// 106 here and in the PortNo row of kPostwardenTable.
const ServiceRecord kPostwarden{"Postwarden", "Mervane Mail Management Server", 106, 2,
                                kPostwardenTable};

// The order is a contract: a service's place here is its slot number in ServerHandle, so Outbearer
// is 0 and Postwarden 4. A new service also needs MV_SERVICE_COUNT raised, and the NULL must stay
// last for callers that walk the list.
const ServiceRecord* const kServiceList[MV_SERVICE_COUNT + 1] = {
    &kOutbearer, &kIntakegate, &kFetchgate, &kFoldergate, &kPostwarden, nullptr};

} // namespace

// Walks the table from the top, so the first row wins if a name occurs twice. A NULL table simply
// finds nothing, but name must not be NULL because it goes straight to strcmp.
const PropertyDef* findRow(const PropertyDef* table, const char* name) {
    if (table == nullptr)
        return nullptr;
    for (const PropertyDef* row = table; row->Name != nullptr; ++row)
        if (std::strcmp(row->Name, name) == 0)
            return row;
    return nullptr;
}

// Compares addresses, not names: the row must be the one inside kServerTable, and a copy of it
// would not be recognised. The search runs once, on the first call, and its result is kept.
bool isSealedSecret(const PropertyDef* row) {
    static const PropertyDef* const dialupPassword = findRow(kServerTable, "DialupPassword");
    // The NULL test keeps a NULL row from matching if the search had found nothing.
    return row != nullptr && row == dialupPassword;
}

// text and size must not be NULL. For the text "*" 2 bytes are needed: *size 1 fails and becomes
// 2, while *size 10 copies and becomes 2. A plain text needs at least 1 byte, so *size 0 asks for
// the length and never touches buffer.
BOOL copyWithSize(const char* text, bool multi, void* buffer, DWORD* size) {
    // A multi-string has NULs inside it, where strlen would stop after the first entry, so its
    // length comes from GetMultiStringLength.
    DWORD needed =
        multi ? GetMultiStringLength(text) + 1 : static_cast<DWORD>(std::strlen(text) + 1);
    if (needed > *size) {
        *size = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // needed covers the terminator, so the copy is a complete string and no byte beyond it is
    // written.
    std::memcpy(buffer, text, needed);
    *size = needed;
    return TRUE;
}

} // namespace helmhub

// Returns the static list itself, valid for the life of the program and ended by NULL; the caller
// must not free it.
extern "C" const ServiceRecord* const* GetMailServiceList(void) {
    return helmhub::kServiceList;
}

// The path is copied, so the caller may free its own afterwards. It counts from the next reading
// of the file; a domain already recorded in the registry is not touched.
extern "C" void HelmhubSetMailnameFile(const char* path) {
    std::lock_guard<std::mutex> lock(helmhub::mailnameLock);
    // The default path is written out a second time here and must stay equal to the initial value
    // of mailnameFile.
    helmhub::mailnameFile = path != nullptr ? path : "/etc/mailname";
}
