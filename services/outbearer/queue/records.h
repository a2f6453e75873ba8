/*
 * records.h - the delivery agent's queued messages: a recipient file read
 * into records, handled and deleted or written back durably, the queue-file
 * names, dead letters, and the delivery reports built from the records.
 *
 * Who includes it: every part of services/outbearer that handles a queued
 * message (local and remote delivery, the router, the list server) and their
 * tests: it is the queue's header the list server sees.
 *
 * Threads: files of one directory may be scanned at once from several
 * threads; one message's records belong to one thread.
 *
 * Errors: BOOL routines answer 0 with the Win32 code in the last error. Bad
 * spool input is logged with its path and moved to "dead"; it never stops
 * the agent.
 *
 * Ownership: a QueuedMessage owns its records; FreeQueuedMessage frees all.
 */
#ifndef MERVANE_OUTBEARER_QUEUE_RECORDS_H
#define MERVANE_OUTBEARER_QUEUE_RECORDS_H

#include <string>

#include "helmhub.h"
#include "postkit_log.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"

namespace outbearer {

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
/* Copies path into dead (never over a file there) with its reason beside it.
 * FALSE only when the spool had no room for them, full or its quota used
 * up (the last error says so):
 * the caller keeps the work and tries again later. Any other failure is
 * ignored, as a dead letter is only a record. */
BOOL WriteDeadLetter(const std::string& path, const char* reason, ServerHandle* server,
                     LogRecord* record);
/* directory + "/" + id up to "@" + ("-n") + extension (".MSG"). */
std::string BuildQueueFilePath(const char* extension, const std::string& directory, const char* id,
                               int n);
std::string BuildMessagePath(const std::string& directory, const char* id, int n);
BOOL GetDomainPostmaster(ServerHandle* server, const char* domain, char* out, DWORD size);
BOOL SetDsnOriginalRecipient(RecipientInfo* recipient);

/* ---- Reports (report.cpp) ------------------------------------------------- */
BOOL BuildDeliveryReport(QueuedMessage* message, DWORD unused, const char* domain,
                         const char* subject, const char* extra1, const char* extra2);
std::string BuildReportText(QueuedMessage* message, const char* extra1, const char* extra2);
DWORD CommonRecipientState(const QueuedRecipient* list);

} // namespace outbearer

#endif
