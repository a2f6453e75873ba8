/*
 * pop3_session.h - the POP3 server's per-connection session and the
 * operations its engine, login and transaction files share.
 *
 * Who includes it: the sources of Fetchgate and its unit tests only.
 *
 * Threads: a connection has at most one socket operation (or one delayed
 * reply) outstanding, and only the worker that took its completion (or the
 * timer thread that fires its delayed reply) touches the session, so the
 * session needs no lock of its own. What other sessions read (the mailbox a
 * session holds in the transaction state) is claimed and read under the
 * connection-list lock.
 *
 * Ownership: the session belongs to its ClientConnection (pProtocolInfo) and
 * is freed by CloseClient, with everything it holds: the mailbox handle, the
 * INBOX lock, the open file, the SASL exchange and the log record.
 *
 * Errors: replies are built here; system failures carry the Win32 code.
 */
#ifndef MERVANE_FETCHGATE_POP3_SESSION_H
#define MERVANE_FETCHGATE_POP3_SESSION_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cofferhub.h"
#include "mailshelf.h"
#include "postkit_log.h"
#include "services/framework/sasl_loader.h"
#include "services/framework/server.h"

namespace fetchgate {

constexpr DWORD kLineMax = 1023;     // bytes of a command line kept
constexpr DWORD kReplyMax = 1024;    // characters of a reply, CR LF included
constexpr DWORD kTimeoutFloor = 600; // seconds
constexpr ULONGLONG kLogonFailureDelayMs = 2000;

// IoPenalty: a log-on command waits out its address's log-on penalty, then
// runs again on a worker with the line it had.
enum IoStates : DWORD { IoNone = 0, IoRead = 1, IoWrite = 2, IoDelayed = 3, IoPenalty = 4 };

// The protocol state: the state the session's next line is read in. A
// handler sets the state that follows its reply (leaving it when it stays);
// once the reply is written the next line is read in it, or, in Closing, the
// connection closes. The command table (pop3_commands.cpp) says which verbs
// each state takes.
//   Authorization -> Password (USER), SaslAnswer (AUTH's challenge),
//                    Transaction (APOP), Closing (QUIT)
//   Password      -> Transaction (PASS), Authorization (PASS refused, any
//                    other word), Closing (QUIT)
//   SaslAnswer    -> SaslAnswer (another challenge), Transaction (the
//                    exchange accepted), Authorization (refused, cancelled)
//   Transaction   -> Closing (QUIT)
// A login that fails to open its INBOX goes back to Authorization.
enum class Pop3State : uint8_t { Authorization, Password, SaslAnswer, Transaction, Closing };

struct Pop3MessageEntry {
    uint64_t Size; // bytes as stored, at login
    DWORD Number;
    bool Deleted;
    std::string FileName; // within the INBOX, extension included
};

struct Pop3ClientSession {
    std::atomic<DWORD> IoState{IoNone};
    Pop3State State = Pop3State::Authorization;
    // The received bytes: a line, then whatever the client sent after it,
    // kept for the next command.
    DWORD ReadCount = 0;
    DWORD LineLength = 0;    // bytes of the current line, its line feed included
    bool Prefetched = false; // the pending "read" is a line already held
    bool Discarding = false; // a cut line's tail is being skipped
    bool LineHasNul = false; // the current line holds a NUL before its end
    char ReadBuffer[kLineMax + 1] = {};
    char LoggedLine[kLineMax + 1] = {};
    char Reply[kReplyMax + 1] = {};
    DWORD ReplyLength = 0;
    // The reply refuses a command the server does not know (a client's
    // probe such as CAPA): it goes with the dialogue, not the error log.
    bool ReplyToUnknown = false;
    char* Command = nullptr;
    char* Argument1 = nullptr;
    char* Argument2 = nullptr;
    DWORD ArgumentCount = 0;
    char Mailbox[65] = {};
    char Domain[257] = {};
    char ConnectionDomain[257] = {};
    char UserName[322] = {};     // as given to USER
    bool UserNameCut = false;    // USER's line held a NUL: no mailbox has that name
    char ServedMailbox[65] = {}; // the mailbox whose INBOX is served (RealMailbox)
    char ApopTimeStamp[512] = {};
    std::string InboxPath;
    int InboxFd = -1; // the INBOX as opened at login: its files are reached only from here
    bool InboxLocked = false;
    DWORD HighestAccessed = 0;
    DWORD UndeletedCount = 0;
    DWORD MessageCount = 0;
    uint64_t UndeletedOctets = 0;
    std::vector<Pop3MessageEntry> Messages;
    std::string WorkName; // the message file in the INBOX that RETR or TOP sends
    int OpenFile = -1;
    bool RetrInFlight = false;              // the write in flight answers RETR
    bool MarkAfterSend = false;             // ... and sends WorkName, to be marked once sent
    MailboxHandle* OpenedMailbox = nullptr; // the open mailbox, from login to close
    ShelfPin* InboxPin = nullptr;           // the INBOX served, as found at login
    LogRecord* Log = nullptr;
    AuthPluginEntry* AuthPlugin = nullptr;
    AuthSession* SaslSession = nullptr;
    BOOL AddStatus = FALSE;
    ULONGLONG CommandArrived = 0; // monotonic ms, for the logon-failure delay
    // The log-on command waiting out the penalty, and whether it has.
    void (*PenaltyCommand)(ClientConnection*) = nullptr;
    bool PenaltyServed = false;
    TRANSMIT_FILE_BUFFERS Transmit{};
    char Tail[8] = {};
};

extern DWORD g_idleTimeout; // seconds

// The bits that mark an error number as one of the mailbox manager's, whose
// text the manager can give.
inline constexpr DWORD kManagerErrorBits = 0xE1200000;

inline Pop3ClientSession* sessionOf(ClientConnection* connection) {
    return static_cast<Pop3ClientSession*>(connection->pProtocolInfo);
}

// ---- Replies ---------------------------------------------------------------
// The reply text without its line end: cut to leave room for CR LF, which is
// always appended.
void SetReply(Pop3ClientSession* session, const std::string& text);
void AppendReply(Pop3ClientSession* session, const std::string& text);
void SetErrorReply(Pop3ClientSession* session, const std::string& text, DWORD error);
void FormatErrorText(DWORD error, char* buffer, DWORD size);
BOOL CheckArgCount(Pop3ClientSession* session, DWORD minimum, DWORD maximum, const char* name);
// Logs one entry in the session's record when the flag word is nonzero.
void LogEntry(ClientConnection* connection, DWORD type, DWORD flags, DWORD messageId,
              std::initializer_list<const char*> inserts);

// ---- Engine ----------------------------------------------------------------
BOOL PostRead(ClientConnection* connection, BOOL reset);
BOOL SendReply(ClientConnection* connection);
// A reply counted as a logon failure: sent no sooner than the fixed delay
// after its command arrived, through the timer queue.
void SendDelayedReply(ClientConnection* connection);
// Before a log-on command checks a password: TRUE to check now; FALSE when
// the command waits out its address's log-on penalty (it runs again later,
// with the same line) or its refusal was sent.
BOOL PenaltyAllowsCheck(ClientConnection* connection, void (*command)(ClientConnection*));
void CloseClient(ClientConnection* connection, BOOL graceful, BOOL fromIdleScan);
// A reply (or file) written: the next line is read, or the session closes.
void ReplySent(ClientConnection* connection);
// True when the buffer holds a whole line (or one cut at kLineMax bytes),
// which is then NUL-terminated in place; skips a cut line's tail first.
bool ExtractLine(Pop3ClientSession* session);
// Drops the line just handled and moves what followed it to the front.
void KeepRestOfInput(Pop3ClientSession* session);

// ---- Dispatch (pop3_commands.cpp) ----------------------------------------------
// The whole line in ReadBuffer through the command table in the session's
// state: logged with its secrets masked (PASS's argument, what follows the
// first word of USER, APOP and AUTH, every SASL answer, and before login any
// line that names no command), split, and run or refused.
void DispatchPop3(ClientConnection* connection);
void SplitCommand(Pop3ClientSession* session);
void SplitPassCommand(Pop3ClientSession* session);

// The connection list, each with the second (since 1970) at which it began
// to wait for its current command: a command line must be whole within
// g_idleTimeout of it, however its bytes arrive (a deadline per command, not
// per read, so a client sending a byte now and then is still closed).
BOOL Pop3ConnectionList(ClientConnection* connection, BOOL add, uint64_t now);
// Called as a read for a new command is posted.
void StartCommandClock(ClientConnection* connection, uint64_t now);
// Closes the sessions waiting for a command past their deadline (a full pass
// at most once a second); answers whether connection is listed with a session.
BOOL ScanIdleConnections(ClientConnection* connection, uint64_t now);
// Claims the session's mailbox for the transaction state unless another
// session holds it; FALSE when in use.
BOOL ClaimMailbox(const Pop3ClientSession* session);
void ReleaseClaim(const Pop3ClientSession* session);
void InitConnectionList();

// ---- Commands ----------------------------------------------------------------
void CmdUser(ClientConnection* connection);
void CmdPass(ClientConnection* connection);
void CmdApop(ClientConnection* connection);
void CmdAuth(ClientConnection* connection);
void CmdAuthContinue(ClientConnection* connection);
void CmdQuit(ClientConnection* connection);
void CmdStat(ClientConnection* connection);
void CmdList(ClientConnection* connection);
void CmdUidl(ClientConnection* connection);
void CmdRetr(ClientConnection* connection);
void CmdDele(ClientConnection* connection);
void CmdLast(ClientConnection* connection);
void CmdTop(ClientConnection* connection);
void CmdRset(ClientConnection* connection);

// Reads the INBOX of the open mailbox: lock, aged files, the message list.
BOOL OpenInbox(ClientConnection* connection);
// Releases the INBOX lock and the mailbox (the claim stays); safe to call twice.
void ReleaseMailbox(Pop3ClientSession* session);
// The message files of the held INBOX (ShelfListMessagesIn), numbered in arrival order.
BOOL ListMessages(int inbox, std::vector<Pop3MessageEntry>& out);

// ---- Files -------------------------------------------------------------------
// A file step that failed for command: the log entry; ReplyFileError also
// sends the error reply (text and code).
void LogFileError(ClientConnection* connection, DWORD messageId, const char* command, DWORD error);
void ReplyFileError(ClientConnection* connection, const std::string& text, DWORD messageId,
                    const char* command, DWORD error);
struct TailChoice {
    uint64_t Count; // bytes of the range to send
    const char* Tail;
};
// The range starts at a line start: the bytes before it count as a line feed.
TailChoice ChooseTail(const char* last, size_t k, uint64_t count);
BOOL StartSendingFile(ClientConnection* connection, uint64_t count, const char* tail,
                      const char* command);
// The whole text of an open message file: mapped when only this service can
// change it (ShelfIsOwnFile), else read, for a file its user can truncate
// under a mapping would stop the server (SIGBUS). Load answers FALSE with the
// last error set.
class MessageText {
  public:
    MessageText() = default;
    MessageText(const MessageText&) = delete;
    MessageText& operator=(const MessageText&) = delete;
    ~MessageText();
    BOOL Load(int fd, uint64_t size);
    std::string_view Text;

  private:
    void* view_ = nullptr;
    size_t mapped_ = 0;
    std::string copy_;
};
// Marks the message name in the held INBOX folder as retrieved.
void MarkRetrievedMessage(int inbox, const std::string& name);
// The path with its extension (after the last "/") replaced.
std::string ReplaceExtension(const std::string& path, const char* extension);
// A numeric argument: an optional "-" and decimal digits, the whole text
// (clamped far above any message count). FALSE, with 0, for anything else:
// "1x", "+1", "", NULL.
bool ParseNumber(const char* text, int64_t* out);

// Removes the marked files; answers the files and bytes removed and whether
// every one went.
struct UpdateResult {
    DWORD Removed;
    uint64_t Bytes;
    bool AllRemoved;
};
UpdateResult RemoveMarkedMessages(Pop3ClientSession* session);

} // namespace fetchgate

#endif
