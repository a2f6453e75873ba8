// The end of every login: failures logged, counted and delayed; success completed.
#include "services/foldergate/imap_login.h"
#include "services/foldergate/messages.h"

#include <cstdio>
#include <string>

#include "mailshelf.h"
#include "postkit_quota.h"
#include "realmhub.h"
#include "services/foldergate/store/mailbox_prepare.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/session_counters.h"

namespace foldergate {

// Gates a log-on before the password check and settles it afterwards. WaitLogonPenalty runs first
// and may put the command off or refuse it; then a failed check goes to LogAuthenticationFailure
// and an admitted mailbox to CompleteLogin, which builds the user id itself. All of them work
// through the session's fields, and none calls SendResponse: they fill Response or set its
// earliest time, and sending is left to the caller.
void LogAuthenticationFailure(ImapSession* session, const char* mailbox, const char* domain,
                              DWORD error, uint64_t arrivedMs, bool guess) {
    char number[16];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(error));
    DWORD flags = session->Connection->Logging.ErrorAuthentication;
    // The flag word gates only the log entry; the count, penalty and delay below apply with
    // logging off too.
    if (flags != 0 && session->Log != nullptr) {
        char defaultDomain[257] = "";
        if (domain == nullptr || domain[0] == '\0') {
            GetDefaultDomainName(session->Server, defaultDomain, sizeof defaultDomain);
            domain = defaultDomain;
        }
        const char* inserts[] = {mailbox, domain, number};
        XLogAppendToRecordArray(LOG_TYPE_ERR, session->Log, flags, kMsgAuthenticationFailed, 3,
                                inserts);
    }
    CountLogonFailure();
    if (guess)
        LogonPenaltyFailed(session->Connection);
    // Counted from arrival, so time already spent is included: a check that took 300 ms leaves
    // 1700 ms to wait.
    DelayResponse(session, arrivedMs + kLogonFailureDelayMs);
}

PenaltyStep WaitLogonPenalty(ImapSession* session) {
    // Set by the run that scheduled this one. Clearing it makes the next log-on command ask for
    // the penalty again.
    if (session->PenaltyWaiting) {
        session->PenaltyWaiting = false; // waited: checked now
        return PenaltyStep::Check;
    }
    DWORD wait = LogonPenaltyWait(session->Connection);
    if (wait == 0)
        return PenaltyStep::Check;
    // The flag is set only once the rerun is scheduled; otherwise a later command would skip its
    // penalty.
    if (wait != kLogonPenaltyRefused && RunCommandAgainAfter(session, wait)) {
        session->PenaltyWaiting = true;
        return PenaltyStep::Wait;
    }
    // Refused, or the wait cannot be kept: no check, a failure delay.
    DelayResponse(session, GetTickCount64() + kLogonFailureDelayMs);
    return PenaltyStep::Refused;
}

void BuildUserId(ImapSession* session) {
    std::string domain = session->DomainName;
    if (domain.empty()) {
        char name[257] = "";
        GetDefaultDomainName(session->Server, name, sizeof name);
        domain = name;
    }
    // Cut to 127 characters: a 64-character mailbox leaves room for 62 of the domain.
    std::snprintf(session->UserId, sizeof session->UserId, "%s@%s", session->MailboxName,
                  domain.c_str());
}

void CompleteLogin(ImapSession* session, const std::string& tag, const char* okText,
                   const char* failText) {
    BuildUserId(session);
    session->Privileged = TRUE;
    // Without quotas everyone is privileged; with them, a failed lookup counts as unprivileged.
    if (session->QuotasEnabled) {
        DWORD privilege = 0;
        session->Privileged = QtaIsUserPrivileged(session->Server, session->DomainName,
                                                  session->Store.Mailbox.c_str(), &privilege) &&
                              privilege != 0;
    }
    // Must precede PrepareMailboxAtLogin, which works from Store.
    session->Store.Server = session->Server;
    session->Store.Domain = session->DomainName;
    DWORD error = 0;
    bool ready = PrepareMailboxAtLogin(session->Store, &error);
    if (ready) {
        // What later commands check their mailbox against (command_table.cpp).
        ShelfUnpinFolder(session->MailboxPin);
        session->MailboxPin = ShelfPinFolder(session->Store.MailboxDirectory.c_str());
        // A mailbox that was prepared but cannot be pinned still fails the login.
        ready = session->MailboxPin != nullptr;
        if (!ready)
            error = GetLastError();
    }
    if (ready) {
        AppendResponseFormat(session->Response, okText, tag.c_str());
        session->ProtocolState = AwaitingNonAuthResponseCompletion;
        return;
    }
    // failText must take the tag as a string, then the error as an int.
    AppendResponseFormat(session->Response, failText, tag.c_str(), static_cast<int>(error));
    session->ProtocolState = AfterGreeting;
}

} // namespace foldergate
