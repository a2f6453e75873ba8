/*
 * autoreply.h - what local delivery does for a mailbox beside storing the
 * copy: the automatic answer (with its loop and repeat checks) and the
 * forwarding of the message under the mailbox's own address.
 *
 * Who includes it: local delivery and its tests. Threads: the caller's (a
 * local batch); the replied-to file is the mailbox's own.
 */
#ifndef MERVANE_OUTBEARER_LOCAL_AUTOREPLY_H
#define MERVANE_OUTBEARER_LOCAL_AUTOREPLY_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cofferhub.h"
#include "helmhub.h"
#include "services/outbearer/crlf_writer.h"
#include "services/outbearer/queue/records.h"

namespace outbearer {

/* ---- Auto-reply and forwarding (autoreply.cpp) -------------------------------- */
/* IsListServerAddress and IsMailerDaemonAddress: message_text.h. */
/* One address of the list, as local@domain, matches one of the patterns. */
bool AnyAddressMatches(const char* list, const std::vector<std::string>& patterns);
/* One address of the list is mailboxName at domain (none: the default). */
bool IsAddressedToMailbox(ServerHandle* server, const char* list, const char* domain,
                          const char* mailboxName);
/* REPLIED.TXT: one answered address a line. The files of these calls are
 * names in the mailbox's INBOX held open (folder). */
bool WasRepliedTo(int folder, const std::string& file, const std::string& address);
bool AppendRepliedAddress(int folder, const std::string& file, const std::string& address);
/* The held message up to its end line, still dot-stuffed and bounded
 * (CopyStoredMessage, message_text.h). */
void CopyHeldMessageToFile(const QueuedMessage* message, CrlfWriter& out);
/* The file in the INBOX naming who was answered lately while ReplyOnce is
 * off, "<seconds since 1970> <address>\n" a line, and how long an answer
 * there holds back the next one when the mailbox's ReplyPeriod (minutes, in
 * the AutoReply subkey) is missing or 0. */
inline constexpr const char* kRecentRepliesFile = "REPLIES.TXT";
inline constexpr DWORD kDefaultReplyPeriodMinutes = 24 * 60;
/* True when the address got no answer within the period before now: then
 * answer is called (it queues the answer) and only after it the answer is
 * noted at now, so a kill between the two gives a second answer at worst,
 * never none for the period. Entries past the period, or more than a period
 * ahead of now (a wrong clock's), are forgotten. The caller holds the file's
 * lock. */
bool TakeReplySlot(int folder, const std::string& file, const std::string& address, time_t now,
                   time_t period, const std::function<void()>& answer);
/* Queues the answer; true when queued or not to be sent. The reply carries
 * Auto-Submitted and a null return path (RFC 3834), so nothing answers it
 * back and a failure of it makes no notice. */
bool SendAutoReply(ServerHandle* server, const QueuedMessage* message, const std::string& reply,
                   const std::string& sender, const std::string& own, const char* subject,
                   const char* text, bool echo, int inbox, bool trusted);
/* Answers the message for the mailbox when its settings and the message ask
 * for it; failures are logged and never touch the delivery. True when an
 * answer was due (sent, or failed and logged): a retry must not repeat it. */
bool ProcessAutoReply(ServerHandle* server, const QueuedMessage* message,
                      const QueuedRecipient* recipient, int inbox, MailboxHandle* mailbox,
                      const char* domain, const char* mailboxName);
/* Forwards the held message to the mailbox's ForwardTo under the mailbox's
 * own address. A loop (the message already forwarded by this mailbox) goes
 * to dead and answers ForwardFailed, so the mailbox keeps the message; the
 * last error then tells a failure for good (ERROR_INVALID_PARAMETER: a loop,
 * an address with a line break) from one worth another try. */
enum ForwardOutcome { NothingToForward, Forwarded, ForwardFailed };
ForwardOutcome ApplyForwardTo(ServerHandle* server, const QueuedMessage* message,
                              const QueuedRecipient* recipient, MailboxHandle* mailbox,
                              const char* domain, std::string* held = nullptr);

/* ---- Forwarding (forward.cpp) ----------------------------------------------- */
/* A new message in incoming for forwardTo alone (envelope only) that carries
 * the message <directory>/<id>.MSG whole under "Resent-To:", "Resent-From:",
 * "Resent-Sender:" (when given), "Resent-Message-Id:" and "Resent-Date:".
 * A message already holding a "Resent-From:" line that names resentFrom (the
 * whole address, not one it begins) is a loop: it goes to dead and the call fails. Addresses
 * holding CR or LF fail the call (logged). returnPath: the new envelope sender. 1 when the new
 * message was created; on failure no new file is left. With held, the new
 * message is left on disk unpublished, its recipient file "<id>.RCW", whose
 * path goes to *held: the caller records it and then publishes it
 * (PublishHeldForward); a kill before the record leaves it to the start's
 * removal (the forward is made again), one after it to the start's
 * publication (ForwardIdRecorded). */
BOOL ForwardMessage(ServerHandle* server, const std::string& directory, const char* messageId,
                    const char* forwardTo, const char* resentFrom, const char* resentSender,
                    const char* returnPath, std::string* held = nullptr);
/* Publishes a forward ForwardMessage left held; false (last error) when the
 * rename failed: the start publishes it then, as recorded. */
bool PublishHeldForward(const std::string& held);
/* The id of a held forward's path ("<id>.RCW"). */
std::string HeldForwardId(const std::string& held);

} // namespace outbearer

#endif
