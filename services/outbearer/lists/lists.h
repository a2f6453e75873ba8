/*
 * lists.h - the delivery agent's list server: the walk over the list and
 * request directories of the spool, the opened-list context the other list
 * steps share, list submission with its checks, and the request commands
 * (JOIN, LEAVE, HELP, REVIEW, STOP, CONFIRM) with their Journal replies.
 *
 * Who includes it: the sources of services/outbearer/lists and their tests;
 * the agent's core calls SubmitToList (local delivery) and ProcessLists
 * (the queue pass).
 *
 * Threads: everything runs on the agent's queue thread. A list or request
 * directory is held under its LockDir mutex while it is walked or a copy is
 * put into it; that lock is re-entrant for its thread.
 *
 * Errors: a step that cannot finish leaves its file for the next pass; bad
 * mail gets the reply texts below, never a crash. BOOL answers carry the
 * Win32 reason in the last error.
 *
 * Ownership: LoadListContext allocates, FreeListContext closes the list and
 * frees; texts returned as std::string are the caller's.
 */
#ifndef MERVANE_OUTBEARER_LISTS_H
#define MERVANE_OUTBEARER_LISTS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cofferhub.h"
#include "rosterhub.h"
#include "services/outbearer/crlf_writer.h"
#include "services/outbearer/queue/records.h"

namespace outbearer {

/* One opened list with the properties the list server uses. Strings that
 * the Part calls "none" are empty. */
struct ListContext {
    ServerHandle* Server = nullptr;
    MailingListHandle* List = nullptr;
    std::string Name;           /* lower case */
    std::string Domain;         /* never empty once loaded */
    std::string DomainArgument; /* as passed in: empty for the default domain */
    std::string BouncesTo;
    std::string DigestFrequency;
    std::string DigestSubject;
    DWORD DigestContents = 0, DigestMessageNo = 0, BounceAction = 0, ModeratorControlJoin = 0,
          ModeratorControlLeave = 0, ReplyToList = 0, Trusted = 0, MaxMessageSize = 0;
    std::string Moderator, MessageHeaderDirectives, MessageFooterDirectives,
        WelcomeMessageDirectives, GoodbyeMessageDirectives, HelpMessageDirectives,
        WelcomeMessageSubject, GoodbyeMessageSubject, HelpMessageSubject, HeaderScript, CommandLine,
        RequestCommandLine;
    DWORD LogRequestCommands = 0, NoMultipleCommands = 0, EnableReview = 0,
          EnableExtendedCommands = 0, NotifyOnNewMember = 0, NotifyOnMemberLeave = 0, Disable = 0;
};

/* ---- Context and addresses (context.cpp) --------------------------------- */
/* nullptr when the list cannot be opened. */
ListContext* LoadListContext(ServerHandle* server, const char* name, const char* domain);
void FreeListContext(ListContext* context);
/* Closes the list handle (the membership plug-in writes its changes then)
 * and opens it again (List is nullptr when that fails); FALSE with the
 * close's error when the changes could not be written. */
BOOL ReopenListContext(ListContext* context);
/* A string property, or "" when missing, empty or not a string. */
std::string GetListString(MailingListHandle* list, const char* name);
/* Reads a DWORD; FALSE when the store cannot answer (a missing value is
 * the manager's default and reads TRUE). */
BOOL GetListDword(MailingListHandle* list, const char* name, DWORD* value);

std::string MakeListAddress(const ListContext* context);
std::string MakeRequestAddress(const ListContext* context);
std::string MakeListReplyAddress(const ListContext* context);
/* local part (quoted where needed), "@" and domain when there is one. */
std::string MakeAddress(const char* localPart, const char* domain);

/* An address with its domain as delivery names it: a literal of one of
 * this machine's addresses becomes its domain's name, a local domain any
 * case the name of its domain, all lower-cased; the local part stays as
 * written. qualify: a bare local part gets the default domain. */
std::string NormaliseListAddress(ServerHandle* server, const std::string& address, bool qualify);
/* The key answers to an address are counted by: NormaliseListAddress,
 * qualified, the local part unquoted and lower-cased too. */
std::string ListAnswerKey(ServerHandle* server, const std::string& address);
/* The key the daily answers are counted by: the local mailbox the address
 * reaches as delivery resolves it (the alias table, domain synonyms, a real
 * mailbox) named "mailbox@domain"; an address that reaches no mailbox of
 * its own name (a catchall's among them) keeps the ListAnswerKey of what
 * the alias table makes of it. */
std::string ListAnswerCountKey(ServerHandle* server, const std::string& address);

bool EndsWithSuffix(const char* name, const char* suffix);
std::string BuildListDirectory(ServerHandle* server, const char* base, const char* domain,
                               const char* name);

/* ---- What the list server asks of local delivery ---------------------------
 * The message directives of headers, footers and the welcome, goodbye and
 * help texts are local delivery's (auto-replies expand them too). The list
 * server reaches them through this table, never through local delivery's
 * headers; the agent fills it where its parts are wired together
 * (services/outbearer/list_services.cpp). */
struct ListServices {
    void (*ExpandDirectives)(const char* text, const char* address, const char* baseDirectory,
                             CrlfWriter& out);
    /* The mailbox local delivery files mail for handle's mailbox in (its
     * RealMailbox followed); name becomes its name; nullptr when none opens. */
    MailboxHandle* (*FollowRealMailbox)(ServerHandle* server, MailboxHandle* handle,
                                        std::string& name, const char* domain);
};
extern const ListServices AgentListServices;

/* ---- What the agent's core calls ----------------------------------------- */
/* Offers a local recipient to the list server: a list or "-request" address
 * gets its state, status and text; any other stays Pending. */
void SubmitToList(QueuedMessage* message, QueuedRecipient* recipient, const char* localPart,
                  const char* domain);
/* One walk over the list directories (the pass's list step). */
void ProcessLists(ServerHandle* server, const std::string& directory, const std::string& domain);

/* ---- Copies whose submission is not final (submit.cpp) ---------------------
 * A copy SubmitToList puts into a list or request folder inside a local
 * batch stays held until the recipient file that asked for it is finished:
 * the walk leaves a held copy unpublished, so a crash before that finish
 * delivers the recipient file again onto the copy (recognised, no second
 * one) instead of onto a posting already sent to every member. From a
 * start until its first routing pass has ended every new copy is held (the
 * copies a killed run left may belong to recipient files not yet routed
 * again). */
void HoldListCopy(const std::string& path);
void ReleaseListCopies(const std::vector<std::string>& paths);
bool IsListCopyHeld(const std::string& path);
void HoldAllListCopies(bool hold);
/* Where SubmitToList notes the copies it holds on this thread (a local
 * batch's list, released by its owner); nullptr: copies are not held. */
void SetListCopyCollector(std::vector<std::string>* copies);

/* ---- The walk (walk.cpp) --------------------------------------------------- */
void ProcessListDirectory(ServerHandle* server, const std::string& parent, const std::string& name,
                          const std::string& domain);
void ProcessRequestDirectory(ServerHandle* server, const std::string& parent,
                             const std::string& name, const std::string& domain);
/* The command line with %f %n %d %m shell-quoted; "" when nothing is to run,
 * with why the template was refused in *refusal when given. */
std::string ExpandListCommand(const char* command, const ListContext* context,
                              const std::string& file, std::string* refusal = nullptr);
/* Runs a command line through /bin/sh -c and waits; FALSE (logged through
 * server) when not started. */
BOOL RunListCommand(ServerHandle* server, const std::string& command);
/* Regular files of directory whose extension is ext, any case. */
std::vector<std::string> ListRegularFiles(const std::string& directory, const char* ext);

/* ---- Distribution and digests (issue of its own; see distribute.cpp) ----- */
/* Bit set: 0 keep the posting, 1 delete it, 3 delete and add to the digest. */
DWORD ExpandMessage(ServerHandle* server, ListContext* context, const std::string& posting);
void AppendToDigest(ListContext* context, const std::string& posting);
bool IsDigestDue(ListContext* context);
void CreateDigestMessage(ListContext* context);

/* ---- Message headers (message_header.cpp) -------------------------------- */
struct HeaderField {
    std::string Name;  /* as written, without the colon */
    std::string Value; /* unfolded, leading and trailing white space removed */
};
/* The header block of a message file (CRLF or LF lines, continuation lines
 * joined); FALSE when it cannot be opened or read. topReceived, when given,
 * gets the first Received field as written, its lines ended by LF, without
 * the CRs ("" when there is none). */
BOOL ReadMessageHeader(const std::string& path, std::vector<HeaderField>* fields,
                       std::string* topReceived = nullptr);
/* The SMTP client a message came from, taken from the topmost Received
 * field when Intakegate wrote it: the address in brackets that ends its
 * first line's "from" part ("192.0.2.1"; an IPv6 client is named by its /64,
 * "2001:db8:1:2::/64"). "" for a field of another writer or none. */
std::string ReceivingClient(const std::string& topReceived);
/* The value of the last (or first) field of that name, any case; nullptr. */
const std::string* FindHeaderField(const std::vector<HeaderField>& fields, const char* name,
                                   bool last = true);
/* First address of a header value and its display name ("" when none). */
std::string FirstAddress(const std::string& value, std::string* displayName = nullptr);
/* One address mail can be sent to (a bare local part is one of the
 * default domain): within the limits of a mailbox address, nothing after
 * it. */
bool IsUsableAddress(const std::string& address);

/* ---- Submission (submit.cpp) ---------------------------------------------- */
/* true when the sender may submit; else status and text are set. A store
 * error sets the Deferred status 4.3.0 and *deferred. */
bool CheckListSender(ServerHandle* server, const char* returnPath, const char* localPart,
                     const char* domain, const std::string& heldPath, DeliveryStatus* status,
                     std::string* text, bool* deferred);
bool IsModerator(const std::string& moderators, const char* address);

/* ---- Mail the list server sends (list_mail.cpp) ---------------------------- */
/* Queues a message in incoming: body in CRLF dot-stuffed form, without the
 * "." end line; it carries Auto-Submitted: auto-replied. */
BOOL QueueListMail(ServerHandle* server, const char* to, const char* from, const char* subject,
                   const char* returnPath, const std::string& stuffedBody);
/* The welcome, goodbye and help messages: directives expanded (with the
 * base directory of an untrusted list) into a body and queued. FALSE
 * without doing anything for an empty to or from. */
BOOL SendInterpretedMessageDirectives(ServerHandle* server, const char* domain, const char* to,
                                      const char* from, const char* returnPath, const char* subject,
                                      const char* baseDirectory, const char* directives);
/* Appends text to body with LF line ends turned into CRLF and lines that
 * begin with "." stuffed. */
void AppendStuffed(std::string& body, std::string_view text);

/* ---- Request commands (requests.cpp) ------------------------------------- */
/* 1: the file is done (delete it); 0: keep it for the next pass. */
DWORD ProcessListRequestMessage(ServerHandle* server, const std::string& path,
                                ListContext* context);

/* ---- Answers of the request address (request_answers.cpp) ---------------
 * How often a list's request address mailed each address (a Journal, a help
 * message, a confirmation to confirm) on this UTC day of the confirmation
 * clock: at most kMaxRequestAnswersPerDay, whatever the requests. Kept in
 * the request folder's answers.dat, a line "day count address" appended per
 * answer without a sync (a kill -9 keeps it; a power cut may lose the
 * latest counts), started afresh by a new day's first answer. Read once per
 * process and file: later requests only look at its size. Addresses are
 * ListAnswerCountKey keys; one with a line break is never answered. */
inline constexpr unsigned kMaxRequestAnswersPerDay = 10;
class RequestAnswers {
  public:
    explicit RequestAnswers(const ListContext* context);
    unsigned Given(const std::string& key);
    bool Allows(const std::string& key);
    /* Counts one answer; false (nothing counted) when the day's are used. */
    bool Take(const std::string& key);

  private:
    std::string path_;
};

/* ---- Reply texts (reply_texts.cpp) ---------------------------------------- */
/* Formats text id (256-298) with its inserts; numbers are decimal text. */
std::string FormatListText(DWORD id, std::initializer_list<std::string> inserts);

/* ---- Confirmation tokens (confirm.cpp) ------------------------------------ */
enum class ConfirmAction : char { Join = 'J', Leave = 'L', ApproveJoin = 'j', ApproveLeave = 'l' };
struct ConfirmRequest {
    ConfirmAction Action = ConfirmAction::Join;
    std::string Address;
    std::string DisplayName;
    int64_t Expires = 0;
    std::string Nonce;     /* ties the token to its pending record */
    std::string Requester; /* who asked; "" or the address itself: its own */
    std::string Source;    /* the SMTP client it came from (ReceivingClient) or "" */
};
/* A list's pending confirmations, the request folder's confirm.dat: one
 * record per action and address, at most kMaxPendingConfirmations of them.
 * A full list makes room with, in this order, requests made for another
 * address, own JOINs (of the source holding most first: the SMTP client an
 * own JOIN came from, else its address's domain), own LEAVEs and approvals,
 * the oldest of each first; a new record that stands lowest of all is
 * refused (ERROR_BUSY). Read at the first question and written back
 * by Save only when changed, so a request costs one read and at most one
 * write whatever its commands. */
inline constexpr size_t kMaxPendingConfirmations = 2000;
class PendingConfirmations {
  public:
    explicit PendingConfirmations(const ListContext* context) : context_(context) {}
    /* A confirmation of this action and address was sent within the last
     * day. *answerDue is true the first time it is asked again (noted, so
     * the answer that it is pending goes out once per confirmation). */
    bool Repeated(ConfirmAction action, const std::string& address, bool* answerDue);
    /* A confirmation of this action and address, asked by the address
     * itself, is pending (a request for it by another must not replace it). */
    bool PendingOwn(ConfirmAction action, const std::string& address);
    /* Records the request as the pending one of its action and address (an
     * earlier one's token is spent, and so is the token of the record that
     * makes room when the list is full), fills its Nonce and Expires and
     * answers its token; "" when the key cannot be had or the list is full
     * of records that stand above it (ERROR_BUSY). */
    std::string MakeToken(ConfirmRequest& request);
    /* false for an altered, expired or another list's token, and for one
     * whose pending record is gone (used or replaced). */
    bool Check(const std::string& token, ConfirmRequest* request);
    /* Spends a checked or made token: its pending record is removed. */
    void Use(const ConfirmRequest& request);
    /* Writes the records when they changed (temporary file, sync, rename);
     * FALSE with the error when that fails. */
    BOOL Save();

    struct Record {
        char Action = 0;
        int64_t Made = 0, Expires = 0;
        std::string Nonce, Address;
        bool Answered = false;   /* the answer that it is pending went out */
        bool ForAnother = false; /* asked by another address: AskedBy */
        std::string AskedBy;
        std::string Source; /* of an own JOIN: the client it came from, or "" */
    };

  private:
    std::vector<Record>& records();
    const ListContext* context_;
    std::vector<Record> records_;
    bool loaded_ = false, changed_ = false;
};
/* One token made and saved at once (for callers outside a request). */
std::string MakeConfirmToken(const ListContext* context, ConfirmRequest request);
/* Test hook: the clock tokens are made and checked against, and answers
 * counted by (0: real). */
void SetConfirmClock(int64_t now);
/* That clock: seconds since 1970. */
int64_t ListRequestClock();
/* Test hook: the most pending confirmations a list keeps (0: the real
 * kMaxPendingConfirmations), so a flood that fills them stays small. */
void SetPendingConfirmationsBound(size_t records);

} // namespace outbearer

#endif
