/*
 * local.h - the delivery agent's local delivery: each local recipient's copy
 * written into its mailbox (or handed to its mailbox agent), quotas and
 * results, with auto-reply, forwarding and list submission on the way.
 *
 * Who includes it: the queue pass, remote delivery (a domain whose best mail
 * host is this server), the start and their tests.
 *
 * Threads: a local batch runs on the queue thread's worker with a few
 * helpers, one recipient file at a time each; mailbox agents run on threads
 * of their own (WaitForMailboxAgents).
 */
#ifndef MERVANE_OUTBEARER_LOCAL_H
#define MERVANE_OUTBEARER_LOCAL_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cofferhub.h"
#include "helmhub.h"
#include "services/outbearer/queue/records.h"

namespace outbearer {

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
    SystemError = 9,
    // The held INBOX lost under a copy: deferred (4.3.0), the message stays.
    InboxNotReached = 10,
    // The disk quota of the mail files used up: deferred (4.2.2) within the
    // counted tries, like any other temporary failure.
    DiskQuotaExceeded = 11,
    // The copy would pass the file system's size limit: failed (5.3.4).
    MessageTooLargeForDisk = 12
};
/* The result a want of room on the disk (platform/disk_full.h) gives, or
 * otherwise when the error is none. */
DWORD NoRoomResult(DWORD error, DWORD otherwise);
/* A message whose copies found no space (4.3.1: a mailbox or a list folder
 * on a full disk) waits in the local queue, as remote mail does, for the
 * step of the RetrySchedule its Try-number reached (kLocalRetryMinutes
 * without one), or a Redrive: mail arriving meanwhile never has it retried
 * in a tight loop. Other deferrals are tried at the next pass. The waits
 * are kept in memory: a restart tries such messages at once. */
inline constexpr DWORD kLocalRetryMinutes = 10;
void DeliverLocalQueue(ServerHandle* server);
/* Makes the deferred files of the local queue due at the next pass. */
void RedriveLocalQueue();
/* Local deliveries made side by side (a batch of the local queue, or a sweep's
 * messages delivered straight from holding). Each delivering thread enters
 * the batch around its DeliverLocalRecipients calls; Commit, once they all
 * left, syncs each INBOX folder the copies went to once and counts the quota
 * usage and CurrentMessagePath values once per mailbox. A delivered message's
 * recipient file may go only after Commit; false (last error set) when a
 * folder sync failed, and the copies are not known to be on disk. */
class LocalBatch {
  public:
    struct Thread;
    explicit LocalBatch(ServerHandle* server);
    ~LocalBatch();
    LocalBatch(const LocalBatch&) = delete;
    LocalBatch& operator=(const LocalBatch&) = delete;
    void Enter();
    void Leave();
    bool Commit();
    /* Lets the walk publish the list copies the batch's deliveries made
     * (SetListCopyCollector): called once their recipient files, in folder,
     * are finished. The folder is synced first when there are any, so not
     * even a machine crash brings back a recipient file whose posting was
     * sent on. Copies stays answers true for (their recipient files are
     * left for another try) stay held: the try that finds one holds it in
     * its own batch and lets it go. */
    void ReleaseListCopies(const char* folder,
                           const std::function<bool(const std::string&)>& stays = {});

  private:
    ServerHandle* server_;
    std::mutex lock_;
    std::unique_ptr<Thread> gathered_;
};
DWORD DeliverLocalRecipients(QueuedMessage* message, void* unused, ServerHandle* server);
/* Sets a recipient's state, status and text from a delivery result. */
void ApplyDeliveryResult(QueuedRecipient* recipient, DWORD result, DWORD error);
/* The mailbox agent's CommandLine with %f %u %h %d put in; "" when refused,
 * with why in *refusal when given. */
std::string ExpandAgentCommand(const char* command, const char* mailbox, const char* domain,
                               const char* inbox, const char* file, std::string* refusal = nullptr);
/* The mailbox delivery puts mail for handle's mailbox into: its RealMailbox
 * followed a few hops in the same domain (name becomes that mailbox's; handle
 * is closed when another is opened); nullptr when one cannot be opened. */
MailboxHandle* FollowRealMailbox(ServerHandle* server, MailboxHandle* handle, std::string& name,
                                 const char* domain);
/* A mailbox's string property (any length); false when it cannot be read. */
bool mailboxString(MailboxHandle* mailbox, const char* name, std::string& out);
/* A REG_DWORD mailbox property; false (value 0) when missing or another type. */
bool mailboxDword(MailboxHandle* mailbox, const char* name, DWORD* value);
/* Waits (at most 5 s) until no mailbox agent thread runs. */
void WaitForMailboxAgents();

} // namespace outbearer

#endif
