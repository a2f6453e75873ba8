/*
 * outbearer.h - the delivery agent's insides, shared by its sources and its
 * tests: the service state, the spool router, queued-message records, the
 * domain queue, local delivery and delivery reports.
 *
 * Who includes it: the sources of services/outbearer and its tests only.
 *
 * Threads: the router and the orphan clean-up run on the queue thread; the
 * local queue and the lists run on it in RunPass, and in QueueThread on a
 * worker thread beside it, each local batch with a few helpers (one
 * recipient file at a time each, finished together); delivery threads work
 * one domain directory each; the counter
 * and domain-queue state have their own locks (below). Housekeeping threads
 * only call Postkit and Cofferhub.
 *
 * Errors: BOOL routines answer 0 with the Win32 code in the last error. Bad
 * spool input is logged with its path and routed, bounced or moved to
 * "dead"; it never stops the agent.
 *
 * Ownership: a QueuedMessage owns its records; FreeQueuedMessage frees all.
 */
#ifndef MERVANE_OUTBEARER_H
#define MERVANE_OUTBEARER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cofferhub.h"
#include "helmhub.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "services/framework/command_template.h"
#include "services/framework/service_config.h"
#include "services/framework/side_by_side.h"
#include "services/outbearer/crlf_writer.h"

namespace outbearer {

inline constexpr const char* kServiceName = "Outbearer";

/* The server handle every thread of the agent uses (set by the start). */
extern ServerHandle* Server;

/* ---- Counters (counters.cpp) ------------------------------------------- */
void CountMessageSent();
void CountLocalDelivery();
void AddBytesSent(uint64_t bytes);
void AdjustActiveConnections(int delta);
/* The block as last written, for tests: sent, local, bytes, connections. */
void CounterValues(uint32_t* sent, uint32_t* local, uint64_t* bytes, uint32_t* active);

/* ---- Spool helpers (spool_files.cpp) ----------------------------------- */
/* One safe file-name component: not empty, ".", "..", no "/", "\\", control
 * characters, no leading ".". */
bool IsSafeComponent(const std::string& name);
/* Names in directory whose extension matches ext ("RCP", any case). */
std::vector<std::string> ListFiles(const std::string& directory, const char* ext);
std::vector<std::string> ListSubdirectories(const std::string& directory);
bool FileExists(const std::string& path);
bool IsDirectory(const std::string& path);
/* -1 when the file cannot be read. */
int64_t FileSize(const std::string& path);
/* Replaces the extension of the last component ("x/B1.RCP" + "MSG"). */
std::string WithExtension(const std::string& path, const char* ext);
std::string BaseName(const std::string& path);
/* Copies a file, never replacing a target (O_EXCL); synced. */
bool CopyFileNew(const std::string& from, const std::string& to);
/* Logs message id with inserts in the ERR log when the logging flag is set. */
void LogError(const char* flag, DWORD messageId, const std::vector<std::string>& inserts);

/* ---- Text files (text_file.cpp; CrlfWriter in crlf_writer.h) ----------------
 * Every text the agent composes goes through CrlfWriter. TextReader reads a
 * descriptor as text: CR LF comes back as one line feed. */
class TextReader {
  public:
    explicit TextReader(int fd) : fd_(fd) {}
    /* The next character, or -1 at the end or on a read error. */
    int get();
    int peek();
    /* A piece of at most limit characters, up to and with its line feed;
     * false at the end (or on a read error: error() is then nonzero). */
    bool readLine(std::string& line, size_t limit);
    DWORD error() const { return error_; }

  private:
    bool ensure(size_t count);
    int fd_;
    std::string data_;
    size_t at_ = 0;
    bool end_ = false;
    DWORD error_ = 0;
};

/* ---- Message texts (message_text.cpp) --------------------------------------- */
/* (header_lines.cpp) Calls visit with each logical header line from the
 * stream's position: a line and the lines after it that begin with a blank
 * or a tab, joined with their line feeds, carriage returns removed. Stops
 * after the empty line that ends the header (the stream is then at the first
 * body line) or at the end of the stream; false on a read error. */
bool ReadHeaderLines(FILE* stream, const std::function<void(std::string&)>& visit);
/* The fields of a message's header, each the text after the colon and its
 * blanks, line feed included; a later field of the same name wins; absent
 * fields stay unset. */
struct HeaderFields {
    std::optional<std::string> From, To, Cc, ReplyTo, Subject, Sender;
};
/* FALSE when the file cannot be opened or read. */
BOOL ReadMessageHeaderFields(const std::string& path, HeaderFields* fields);
/* Removes every c from text in place; answers its end. */
char* RemoveCharacter(char* text, char c);
/* The file's lines, each given its line feed and dot-stuffed, written to out.
 * FALSE when the file cannot be opened (or the open descriptor given to
 * CopyTextFdDotStuffed cannot be read). */
BOOL CopyTextDotStuffed(const std::string& path, CrlfWriter& out);
BOOL CopyTextFdDotStuffed(int fd, CrlfWriter& out);
/* Queues the dot-stuffed body in fd (rewound first) as a new message in
 * "incoming"; sender and extraHeaders (whole CRLF lines) may be NULL. */
BOOL QueueTempFileMessage(int fd, const char* to, const char* from, const char* subject,
                          const char* returnPath, const char* sender = nullptr,
                          const char* extraHeaders = nullptr);
/* The header line every automatic message of the agent carries. */
inline constexpr const char* kAutoRepliedHeader = "Auto-Submitted: auto-replied\r\n";
/* What marks a message as automatic or list mail (RFC 3834). */
struct AutomaticMarks {
    bool AutoSubmitted = false;  /* Auto-Submitted other than "no" */
    bool BulkPrecedence = false; /* Precedence bulk, junk or list */
    bool ListField = false;      /* List-Id or another List- field */
    bool Report = false;         /* Content-Type multipart/report */
};
/* FALSE when the file cannot be read. */
BOOL ReadAutomaticMarks(const std::string& path, AutomaticMarks* marks);
/* The field values that mark automatic mail, blanks around them ignored: an
 * Auto-Submitted other than "no" (comments or parameters may follow "no"), a
 * Precedence of bulk, junk or list. */
bool IsAutoSubmittedValue(std::string_view value);
bool IsBulkPrecedenceValue(std::string_view value);

/* ---- Shell commands (shell_command.cpp) -------------------------------------- */
/* Command lines are built with ExpandCommandTemplate and ShellQuote
 * (services/framework/command_template.h). */
/* Runs "/bin/sh -c command" in a process group of its own and waits at most
 * timeoutMs (then the group is killed; below 0: as long as it takes). Standard
 * input is input (through a pipe; /dev/null when NULL), standard output and
 * error go to outputFd (they are discarded when it is -1). Answers false when
 * the shell could not be started (error holds the errno). The command line is
 * the caller's: every value substituted into it must be ShellQuote'd. */
struct ShellResult {
    bool Started = false;
    bool TimedOut = false;
    int ExitStatus = -1; /* -1: ended by a signal or killed */
    int Error = 0;
};
bool RunShellCommand(const std::string& command, const std::string* input, int outputFd,
                     int64_t timeoutMs, ShellResult* result);
/* The same with standard error apart (errorFd; -1 discards it). */
bool RunShellCommandSplit(const std::string& command, const std::string* input, int outputFd,
                          int errorFd, int64_t timeoutMs, ShellResult* result);
/* A configured command line (a mailbox agent, a list's command line) run to
 * its end with the service's own output and error; false when the shell could
 * not be started, with the reason event 0xE1402309 gives in failure. */
bool RunCommandLineToEnd(const std::string& command, std::string* failure);

/* ---- Message directives (directives.cpp) -------------------------------------
 * %% %TIME %DATE %ADDRESS %INCLUDE(file) %EXECUTE(command), any case, expanded
 * into a dot-stuffed body. With a base directory (an untrusted owner) an
 * include names a plain file of that directory only and %EXECUTE is written as
 * it stands. Failures write placeholders; nothing here stops a message. Runs
 * on the queue thread; a command is killed after the execute time-out. */
void ExpandDirectives(const char* text, const char* address, const char* baseDirectory,
                      CrlfWriter& out);
/* cursor at a "%": true when a directive was handled (cursor then after it). */
bool ExpandDirective(const char** cursor, bool* lineStart, const char* address,
                     const char* baseDirectory, CrlfWriter& out);
/* The file name of an include (at most 260 characters; with a base directory
 * its backslashes are left out): the name within the base directory, or the
 * path as written when there is none. */
std::string ParseIncludeArgument(const char** cursor, const char* baseDirectory);
/* The command of an execute, at most 260 characters, %ADDRESS replaced by the
 * address without ";,<>&|" and shell-quoted. */
std::string ParseExecuteArgument(const char** cursor, const char* address);
/* Test hook: the execute time-out (0: the default, 60 s). */
void SetExecuteTimeout(int64_t ms);

/* ---- Records (records.cpp) ------------------------------------------------ */
enum RecipientState : DWORD {
    StatePending = 0,
    StateFailed = 1,
    StateDeferred = 2,
    StateDelivered = 3,
    StateRelayed = 4,
    StateExpanded = 5
};

struct QueuedRecipient {
    QueuedRecipient* Next = nullptr;
    RecipientInfo Recipient{};
    bool Done = false;
    DWORD State = StatePending;
    DeliveryStatus Status{};
    DWORD RetryUntil = 0;
    std::string Text; /* diagnostic text for the report */
};

struct QueuedMessage {
    QueuedMessage* Next = nullptr; /* deferred large messages */
    ServerHandle* Server = nullptr;
    MessageInfo Message{};
    QueuedRecipient* Recipients = nullptr; /* reverse file order */
    int64_t HeldSize = 0;
    std::string RemoteMta;
};

using QueueHandler = void (*)(QueuedMessage* message, void* context1, void* context2);

QueuedMessage* ReadQueuedMessage(ServerHandle* server, const std::string& path);
void FreeQueuedMessage(QueuedMessage* message);
/* Writes <id>.RCT, syncs it, renames it over path and syncs the folder; on
 * failure the old file stays whole. Done recipients are unlinked and freed. */
BOOL RewriteRecipientFile(const std::string& path, QueuedMessage* message);
/* One file of a scan: read, handled, then deleted or written back; FALSE
 * when recipients remain. Files of one directory may be scanned at once. */
BOOL ScanQueueFile(ServerHandle* server, const std::string& path, QueueHandler handler,
                   void* context1, void* context2);
/* ScanQueueFile in two steps, for a caller that makes what many handlers
 * wrote durable at once before any file is finished: TakeQueueFile answers
 * the message to handle (NULL: nothing to do, the file is dealt with);
 * FinishQueueFile deletes the file or writes it back, frees the message and
 * answers FALSE when recipients remain. */
QueuedMessage* TakeQueueFile(ServerHandle* server, const std::string& path);
BOOL FinishQueueFile(ServerHandle* server, const std::string& path, QueuedMessage* message);
BOOL ScanQueueDirectory(ServerHandle* server, const std::string& directory, QueueHandler handler,
                        void* context1, void* context2);
BOOL ProcessQueueDirectory(ServerHandle* server, const std::string& directory, QueueHandler handler,
                           void* context1, void* context2);
BOOL DeleteSpoolFile(ServerHandle* server, const std::string& path);
BOOL IsMarkedUndeletable(const std::string& path);
void WriteDeadLetter(const std::string& path, const char* reason, ServerHandle* server,
                     LogRecord* record);
/* directory + "/" + id up to "@" + ("-n") + extension (".MSG"). */
std::string BuildQueueFilePath(const char* extension, const std::string& directory, const char* id,
                               int n);
std::string BuildMessagePath(const std::string& directory, const char* id, int n);
BOOL GetDomainPostmaster(ServerHandle* server, const char* domain, char* out, DWORD size);
BOOL SetDsnOriginalRecipient(RecipientInfo* recipient);
/* Test hook: fail the n-th write of the rewrites from now (0: none). */
void FailRewriteWriteAt(int n);

/* ---- Router (router.cpp) -------------------------------------------------- */
BOOL CreateSpoolDirectories(ServerHandle* server);
/* Crash recovery before the first pass: held messages of incoming recipient
 * files go back, queue files of a cut sweep are dropped or published. */
void RecoverSpool(ServerHandle* server);
/* Routes what incoming holds, in up to three sweeps; routed (when given) is
 * called after each sweep's queue files are published. */
void RouteIncoming(ServerHandle* server, const std::function<void()>& routed = {});
/* Removes held messages no queue file names (and empty queue folders); never
 * at once with a routing sweep, so it may run beside the queue thread. */
void RemoveOrphanMessages();
std::string BuildDomainQueuePath(const char* domain, int index);
std::string DomainOfDirectory(const std::string& path);
BOOL ResolveAddressAlias(ServerHandle* server, const char* address, char* out, DWORD size);
BOOL SendRouteFailure(ServerHandle* server, const MessageInfo* message,
                      const RecipientInfo* recipient, const char* reason,
                      const std::string& messagePath);

/* ---- Domain queue (queue.cpp) --------------------------------------------- */
enum DomainNodeState : DWORD { NodeWaiting = 0, NodeActive = 1, NodeCompleted = 2 };
inline constexpr int64_t kNeverTry = 0x7FFFFFFF;

struct DomainNode {
    DomainNode* Next = nullptr;
    std::string Domain;
    std::string Path;
    int64_t NextTry = 0;
    bool Unscheduled = false;
    DWORD State = NodeWaiting;
};

/* One mail host of a domain. */
enum MxHostStatus : DWORD { MxUsable = 0, MxFailed = 1, MxExpired = 2 };
inline constexpr size_t kMaxMxAddresses = 10;
struct MxHost {
    WORD Preference = 0;
    DWORD Status = MxUsable;
    int64_t Expires = 0x7FFFFFFF; /* TTL end, seconds since 1970 */
    std::string Host;             /* at most 256 characters */
    WORD Port = 0;                /* 0: 25 */
    /* IPv4, network order, at most kMaxMxAddresses; empty: resolve the name. */
    std::vector<uint32_t> Addresses;
};

/* A domain's delivery state between attempts (DOMAIN.MRI): the try count and
 * time of the last counted try decide the schedule; the rest is the record
 * of the last attempt. */
struct DomainStateInfo {
    DWORD TryCount = 0;
    int64_t LastTry = 0;
    std::string Domain;      /* a CNAME answer replaces it */
    bool DnsFailure = false; /* no DNS answer could be used; not stored */
    std::string LastFailure;
    std::vector<MxHost> Hosts; /* in list order */
};

/* What remote delivery plugs in; until it does no delivery thread starts.
 * Tests inject their own attempt, state store and clock. */
struct DeliveryHooks {
    /* 0: recipients remain; nonzero: the directory is finished. */
    BOOL(*DeliverDomain)
    (ServerHandle* server, DomainNode* node, DomainStateInfo* state,
     const RetryScheduleEntry* schedule, DWORD limit) = nullptr;
    BOOL (*LoadState)(const std::string& directory, DomainStateInfo* state) = nullptr;
    BOOL (*WriteState)(const std::string& directory, const DomainStateInfo* state) = nullptr;
    void (*DeleteState)(const std::string& directory) = nullptr;
    int64_t (*Now)() = nullptr;
};
void SetDeliveryHooks(const DeliveryHooks& hooks);

std::mutex& DomainQueueLock();
DomainNode* DomainQueueHead(); /* under the lock */
int RunningDeliveryThreads();  /* under the lock */
void ScanDomainDirectories(ServerHandle* server);
void SetNextTry(DomainNode* node, const DomainStateInfo* state, const RetryScheduleEntry* schedule);
void MakeDue(DomainNode* node, bool scheduled);
void SetNever(DomainNode* node);
void StartDeliveryThreads(ServerHandle* server);
bool TakeNextDueDomain(DomainNode** node, DWORD release);
void RedriveDomainMask(ServerHandle* server, const char* mask);
void ProcessRedrives(ServerHandle* server);
bool TakeRetryNowFlag(ServerHandle* server);
void CheckConfigurationChanges(ServerHandle* server);
BOOL IsDialupDomain(ServerHandle* server, const char* domain);
BOOL IsDialupBusy();
/* Dial-up domains in state Waiting (waiting true) or Active. */
DWORD CountDialupDomains(ServerHandle* server, bool waiting);
/* Every Waiting dial-up domain due now; starts delivery threads for them. */
void MakeDialupDomainsDue(ServerHandle* server);
/* At stop: no delivery thread takes another domain or starts; waits at most
 * waitMs for the running ones to end (false when some still run, whose nodes
 * must then stay). */
bool StopDeliveryThreads(int waitMs);
/* Frees every node (at stop, after the queue and delivery threads ended). */
void ClearDomainQueue();
/* One whole pass, in the queue thread's order, done when it returns. */
void RunPass(ServerHandle* server);
/* The queue thread: passes until stopEvent (an eventfd) is readable; its
 * worker thread delivers each sweep's local recipients and runs the lists
 * while the next sweep is routed. */
void QueueThread(ServerHandle* server, int stopEvent);

/* ---- Dial-up manager (dialup.cpp, dialup_link.cpp) ----------------------------
 * The queue thread calls RunDialupStep once a pass; the dial-up thread it may
 * start dials, holds and hangs up the line. A pass never waits for a hang-up;
 * TermDialupManager (at the stop) drops the line at once and waits for the
 * thread. Link states of the status check: up, down (a pppd without its
 * interface), gone (no pppd: also the error code 6). */
enum DialupState : DWORD {
    DialupIdle = 1,
    DialupDialling = 2,
    DialupConnected = 3,
    DialupHangingUp = 4,
    DialupInitialWait = 5
};
inline constexpr int64_t kDialupNever = 0x7FFFFFFF;
inline constexpr DWORD kLinkUp = 0x2000;
inline constexpr DWORD kLinkDown = 0x2001;
inline constexpr DWORD kLinkGone = 6;

using ShellRunner = bool (*)(const std::string& command, const std::string* input, int outputFd,
                             int64_t timeoutMs, ShellResult* result);
/* Tests inject the wall clock (seconds), the length of the line's one-second
 * tick and the command runner. */
struct DialupHooks {
    int64_t (*Now)() = nullptr;
    int TickMs = 0;
    ShellRunner Run = nullptr;
};
void SetDialupHooks(const DialupHooks& hooks);
ShellRunner DialupCommandRunner();

BOOL InitDialupManager(ServerHandle* server);
/* Hangs up now and waits at most waitMs for the dial-up thread; false when
 * it still runs. */
bool TermDialupManager(ServerHandle* server, int waitMs);
void RunDialupStep(ServerHandle* server);
DWORD GetDialupState();
/* The last 64 states written since the start, for tests. */
std::vector<DWORD> DialupStateHistory();
/* From the schedules and when (0: now); stores DialupTime, DialupUnconditionally
 * and DialupNow 0. Missing schedule properties change nothing. */
void ComputeNextDialup(ServerHandle* server, int64_t when);
int64_t NextDialupTime(bool* unconditional);
bool IsDialupDue(ServerHandle* server, bool* unconditional);
/* The receiver's Active Connections counter; 0 when it does not run. */
DWORD GetReceiverActiveConnections();
void RunDeliveryTrigger(ServerHandle* server, LogRecord* record);

/* The link: DialupDialCommand ("pon %e"), DialupHangUpCommand ("poff %e") and
 * DialupStatusCommand (none: pppd's pid file) of the agent's section; %e is
 * the entry, %u the user name, both quoted. The password reaches the dial
 * command's standard input only. Errors: ERROR_FILE_NOT_FOUND when the dial
 * command is missing, kLinkGone, else a code with the command's last output
 * line in text. */
bool IsDialCommandAvailable(ServerHandle* server, std::string* name);
DWORD DialLink(ServerHandle* server, const std::string& entry, const std::string& user,
               const char* password, std::string* text);
DWORD GetLinkStatus(ServerHandle* server, const std::string& entry, DWORD* state,
                    std::string* text);
DWORD HangUpLink(ServerHandle* server, const std::string& entry, std::string* text);
/* Test hook: where pppd's pid files are looked for ("" for /run). */
void SetPppRunDirectory(const std::string& directory);

/* ---- Local delivery (local.cpp) --------------------------------------------- */
enum LocalDeliveryResult : DWORD {
    DeliveryOk = 0,
    UserNotKnown = 1,
    NoMailboxDirectory = 2,
    MailboxDirectoryNotAccessible = 3,
    MailSystemFull = 4,
    TooManyCopies = 5,
    MessageFileMissing = 6,
    DomainNotKnown = 7,
    MailboxQuotaExceeded = 8,
    SystemError = 9
};
void DeliverLocalQueue(ServerHandle* server);
DWORD DeliverLocalRecipients(QueuedMessage* message, void* unused, ServerHandle* server);
/* Sets a recipient's state, status and text from a delivery result. */
void ApplyDeliveryResult(QueuedRecipient* recipient, DWORD result, DWORD error);
std::string ExpandAgentCommand(const char* command, const char* mailbox, const char* domain,
                               const char* inbox, const char* file);
/* A mailbox's string property (any length); false when it cannot be read. */
bool mailboxString(MailboxHandle* mailbox, const char* name, std::string& out);
/* A REG_DWORD mailbox property; false (value 0) when missing or another type. */
bool mailboxDword(MailboxHandle* mailbox, const char* name, DWORD* value);
/* Test hook: the next count copies fail with error (a Win32 code). */
void InjectCopyFault(DWORD error, int count);
/* Waits (at most 5 s) until no mailbox agent thread runs. */
void WaitForMailboxAgents();

/* ---- Auto-reply and forwarding (autoreply.cpp) -------------------------------- */
/* The first address begins with "owner-" or its local part is longer than 8
 * characters and ends with "-request" (any case). */
bool IsListServerAddress(const char* text);
/* The first address's local part is MAILER-DAEMON (any case). */
bool IsMailerDaemonAddress(const char* text);
/* One address of the list, as local@domain, matches one of the patterns. */
bool AnyAddressMatches(const char* list, const std::vector<std::string>& patterns);
/* One address of the list is mailboxName at domain (none: the default). */
bool IsAddressedToMailbox(ServerHandle* server, const char* list, const char* domain,
                          const char* mailboxName);
/* REPLIED.TXT: one answered address a line. */
bool WasRepliedTo(const std::string& file, const std::string& address);
bool AppendRepliedAddress(const std::string& file, const std::string& address);
/* The held message up to its end line, still dot-stuffed. */
void CopyHeldMessageToFile(const QueuedMessage* message, CrlfWriter& out);
/* Queues the answer; true when queued or not to be sent. The reply carries
 * Auto-Submitted and goes back to the domain's postmaster when it fails. */
bool SendAutoReply(ServerHandle* server, const QueuedMessage* message, const std::string& reply,
                   const std::string& sender, const std::string& own, const char* subject,
                   const char* text, bool echo, const std::string& inbox, bool trusted,
                   const char* domain);
/* Answers the message for the mailbox when its settings and the message ask
 * for it; failures are logged and never touch the delivery. */
void ProcessAutoReply(ServerHandle* server, const QueuedMessage* message,
                      const QueuedRecipient* recipient, const std::string& inbox,
                      MailboxHandle* mailbox, const char* domain, const char* mailboxName);
/* Forwards the held message to the mailbox's ForwardTo under the mailbox's
 * own address; true when there is nothing to forward or the copy is queued.
 * A loop (the message already forwarded by this mailbox) goes to dead and
 * answers false, so the mailbox keeps the message. */
bool ApplyForwardTo(ServerHandle* server, const QueuedMessage* message,
                    const QueuedRecipient* recipient, MailboxHandle* mailbox, const char* domain);

/* ---- Reports (report.cpp) ------------------------------------------------- */
BOOL BuildDeliveryReport(QueuedMessage* message, DWORD unused, const char* domain,
                         const char* subject, const char* extra1, const char* extra2);
std::string BuildReportText(QueuedMessage* message, const char* extra1, const char* extra2);
DWORD CommonRecipientState(const QueuedRecipient* list);

/* ---- Domain state (domain_state.cpp) ---------------------------------------- */
/* DOMAIN.MRI of a queue directory. Read: only the try count, last try and
 * hosts (in the reverse of the file's order); unknown keys are skipped,
 * non-numbers read as 0; no file is a fresh state. Load: the domain from the
 * directory name, then the file; usable hosts expired more than 60 s ago get
 * MxExpired. Write: the whole file through DOMAIN.TMP, synced and renamed, so
 * a crash leaves the old or the new one. Delete: both names, failure ignored. */
BOOL ReadDomainState(DomainStateInfo* state, const std::string& directory);
BOOL LoadDomainState(const std::string& directory, DomainStateInfo* state);
BOOL WriteDomainState(const std::string& directory, const DomainStateInfo* state);
void DeleteDomainState(const std::string& directory);

/* ---- DNS client (dns.cpp) ---------------------------------------------------- */
/* One resolution at a time per calling thread, each on its own c-ares channel
 * over the server table (filled at start, read without a lock afterwards). */
inline constexpr size_t kMaxDnsServers = 5;
struct DnsServer {
    uint32_t Address; /* IPv4, network order */
    WORD Port;        /* host order; 53 from the setting */
};
/* The logging of one resolution: OperationDNSTransaction entries to the OPR
 * log (packet dumps when its text-log bit is set), ErrorDNS ones to ERR. */
struct DnsLogContext {
    LogRecord* Record = nullptr;
    DWORD Operation = 0;
    DWORD Error = 0;
};
enum class HostLookup { Found, NotFound, Temporary };

/* DomainNameServer: up to five dotted IPv4 addresses (blanks, commas, tabs
 * and line breaks between them; other words skipped), port 53. FALSE with
 * ERROR_INCORRECT_ADDRESS (logged 0xE1400322) when none is usable. */
BOOL LoadDnsServers(ServerHandle* server);
std::vector<DnsServer> ParseDnsServerList(const char* text);
/* Test hook: the servers (address and port) and the time-out per server in
 * ms (0: 300 s). */
void SetDnsServerTable(const std::vector<DnsServer>& servers, DWORD timeoutMs);
/* A possibly compressed name from position (left behind it); at most 20
 * nested pointers, never past length, no control characters; the name is
 * cut to 256 characters. out may be NULL. */
bool ReadDnsName(const uint8_t* packet, size_t& position, size_t length, std::string* out,
                 int depth);
/* The MX query for state->Domain and the walk of its answer into
 * state->Hosts (a CNAME replaces the domain and is followed once). Sets
 * DnsFailure when no answer could be used. TRUE when hosts were found. */
BOOL LookupMx(DomainStateInfo* state, DnsLogContext* log, int depth);
/* The name's IPv4 addresses (hosts file, then the servers) as a host of
 * preference 0. NotFound: no such name or no address; Temporary: a time-out,
 * refusal or server failure. wsaError: 0, 11001, 11004 or 11002. */
HostLookup LookupHostAddresses(const std::string& name, MxHost* host, DWORD* wsaError);

/* ---- Mail hosts of a domain (mx.cpp) ------------------------------------------ */
/* A "[a.b.c.d]" name is its own only address; else up to ten given ones. */
MxHost MakeMxHost(WORD preference, const std::string& name, WORD port,
                  const std::vector<uint32_t>& addresses);
/* The routes of the first ManualRouteMap mask matching the domain, and its
 * rule (MANUAL_ROUTE_*; ADDITIONAL when none matches). */
std::vector<MxHost> ManualRoutesFor(const DomainStateInfo* state, DWORD* rule);
/* Rebuilds state->Hosts: Force routes; a domain literal; the MX lookup
 * (pruned), with Additional routes in front and Default ones when it found
 * nothing; the domain's address record last. A temporary failure on the way
 * sets DnsFailure instead. */
void ResolveMxList(ServerHandle* server, DomainStateInfo* state);
/* Drops hosts less preferred than this server, and hosts with no name and
 * no address. */
void PruneMx(ServerHandle* server, DomainStateInfo* state);
BOOL BestMxIsLocal(ServerHandle* server, const DomainStateInfo* state);
/* On the default port, with a local host name or a first address of this
 * machine. */
bool IsThisServer(ServerHandle* server, const MxHost& host);
BOOL IsLocalAddress(ServerHandle* server, const char* address);

/* ---- Remote delivery (remote.cpp) ---------------------------------------------- */
/* One outgoing connection of an attempt (ConnectToMx / CloseMxConnection). */
struct MxConnection {
    LogRecord* Log = nullptr;
    SmtpClientConnection* Smtp = nullptr;
    bool Counted = false; /* in the active-connections gauge */
    LoggingFlags Logging{};
    const RetryScheduleEntry* Schedule = nullptr; /* none for a dial-up domain */
    DWORD DialupLimit = 0;
    std::string Host;
};
/* What a whole-directory handler gives every recipient not yet done. */
struct DeliveryOutcome {
    std::string Text;
    DWORD RetryUntil = 0;
    DeliveryStatus Status{};
    DWORD State = StatePending;
};
/* 0 keep trying, 1 notice step, 2 give up, for a message's Try-number. */
DWORD StepOutcome(DWORD tryNumber, const RetryScheduleEntry* schedule, DWORD dialupLimit);
/* One attempt for the node's directory (the DeliveryHooks entry): TRUE when
 * the directory is finished, FALSE when recipients remain; updates the
 * state's try count, last try, last failure and hosts. */
BOOL DeliverDomain(ServerHandle* server, DomainNode* node, DomainStateInfo* state,
                   const RetryScheduleEntry* schedule, DWORD dialupLimit);
/* The first usable host in order of preference that answers, or NULL with
 * the status (5.3.0 when every host failed for good, else 4.4.1) and the
 * last failure's text. */
MxConnection* ConnectToMx(ServerHandle* server, DomainStateInfo* state, bool countTry,
                          DeliveryStatus* status, std::string* text);
void CloseMxConnection(MxConnection* connection);
/* ProcessQueueDirectory handler: context1 the domain (char*), context2 the
 * MxConnection. */
void SendQueuedMessage(QueuedMessage* message, void* domain, void* connection);
/* ScanQueueDirectory handlers: context1 a DeliveryOutcome. */
void FailAllRecipients(QueuedMessage* message, void* outcome, void* unused);
void MarkDelayed(QueuedMessage* message, void* outcome, void* unused);
void SendDelayNotice(ServerHandle* server, DomainNode* node, const DomainStateInfo* state,
                     DeliveryStatus status, const RetryScheduleEntry* schedule,
                     const std::string& reason);

/* ---- Forwarding (forward.cpp) ----------------------------------------------- */
/* A new message in incoming for forwardTo alone (envelope only) that carries
 * the message <directory>/<id>.MSG whole under "Resent-To:", "Resent-From:",
 * "Resent-Sender:" (when given), "Resent-Message-Id:" and "Resent-Date:".
 * A message already holding a "Resent-From:" line that begins with resentFrom
 * is a loop: it goes to dead and the call fails. Addresses holding CR or LF
 * fail the call (logged). returnPath: the new envelope sender. 1 when the new
 * message was created; on failure no new file is left. */
BOOL ForwardMessage(ServerHandle* server, const std::string& directory, const char* messageId,
                    const char* forwardTo, const char* resentFrom, const char* resentSender,
                    const char* returnPath);

/* ---- Service (service.cpp, counters.cpp) ------------------------------------ */
BOOL LogMailboxDeletionReason(const char* directory, DWORD reason);
void DumpDomainTable();

} // namespace outbearer

#endif
