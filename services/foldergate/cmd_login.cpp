// LOGIN: a user name and password checked by the mailbox manager.
#include <cstring>
#include <string>

#include "postkit_spool.h"
#include "realmhub.h"
#include "services/foldergate/imap_login.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/mailbox_logon.h"
#include "services/foldergate/messages.h"

namespace foldergate {

namespace {

// Checks a user name and password against the mailbox store and, on success, binds the session to
// the mailbox that was opened. HandleLogin parses both arguments, passes the logon penalty,
// resolves the name to mailbox and domain, then opens, verifies and admits the mailbox, noting the
// outcome in a Refusal that picks the reply. A penalty wait leaves without replying and the whole
// handler runs again later, so the steps before it must bear repeating. The thread's last error
// travels beside the Refusal and separates a wrong password from a store that could not be read.
enum class Refusal { None, Suspended, Denied, Failed };

// The command line as logged: the user name, then stars for the password.
void logLogin(ImapSession* session, const char* user) {
    // Received-data logging decides the flags when it is switched on; with it at 0 the line is
    // logged under the protocol flags.
    const LoggingFlags& logging = session->Connection->Logging;
    DWORD flags = logging.OperationReceivedData != 0 ? logging.OperationReceivedData
                                                     : logging.OperationProtocol;
    // The stars are a fixed eight, so the log does not give away the password's length: "anna" is
    // logged as "anna ********", 13 characters, and passed on with a size of 45.
    std::string shown = std::string(user) + " ********";
    LogEntry(session, flags, kMsgImapCommandReceived,
             {user, session->Request.Tag.c_str(), "LOGIN", shown.c_str()},
             static_cast<DWORD>(shown.size() + 32));
}

} // namespace

BOOL HandleLogin(ImapSession* session) {
    uint64_t arrived = GetTickCount64();
    EnterResponseState(session);
    const std::string& tag = session->Request.Tag;
    const char* error = nullptr;
    size_t userLength = 0;
    const char* user = NextArgument(session, &error, &userLength);
    session->FirstArgument = user != nullptr ? user : "";
    if (!session->PenaltyWaiting) // logged at its first run
        logLogin(session, session->FirstArgument.c_str());
    size_t passwordLength = 0;
    const char* password =
        user != nullptr ? NextArgument(session, &error, &passwordLength) : nullptr;
    session->ProtocolState = AfterGreeting;
    if (user == nullptr || password == nullptr) {
        // NextArgument leaves a reply fragment such as "BAD ..." in error when it has one; without
        // one the argument was simply absent.
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s %s for LOGIN\r\n", tag.c_str(),
                             error != nullptr ? error : "BAD too few arguments");
        return SendResponse(session);
    }
    // Built from pointer and length, because a literal may hold a NUL at which a plain C string
    // copy would stop.
    std::string secret(password, passwordLength);
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD LOGIN too many arguments\r\n", tag.c_str());
        return SendResponse(session);
    }
    switch (WaitLogonPenalty(session)) {
    case PenaltyStep::Check:
        break;
    case PenaltyStep::Wait:
        // The copy is wiped before leaving; the next run parses the password afresh from the
        // request.
        std::fill(secret.begin(), secret.end(), '\0');
        return TRUE; // the command runs again after the wait
    case PenaltyStep::Refused:
        std::fill(secret.begin(), secret.end(), '\0');
        AppendResponseFormat(session->Response, kBusyLogon, tag.c_str(), "LOGIN");
        return SendResponse(session);
    }

    ServerHandle* server = session->Server;
    session->MailboxName[0] = session->DomainName[0] = '\0';
    session->SelectedName.clear();
    // Cleared so that a refusal made without a failing system call is not judged by an error left
    // over from earlier work.
    SetLastError(0);
    Refusal refusal = Refusal::Failed;
    char served[65] = "";
    // A literal name or password holding a NUL goes on past what a C string
    // shows: refused as a wrong one.
    bool whole = IsLogonTextValid(user, static_cast<DWORD>(userLength)) &&
                 IsLogonTextValid(secret.data(), static_cast<DWORD>(secret.size()));
    if (whole && UserIdToMailboxAndDomain(server, user, session->MailboxName,
                                          sizeof session->MailboxName, session->DomainName,
                                          sizeof session->DomainName, session->LocalDomain)) {
        // Tested before the mailbox is opened, so the password has no part in this answer.
        if (IsDomainSuspended(server, session->DomainName, TRUE)) {
            refusal = Refusal::Suspended;
        } else if (MailboxHandle* mailbox = OpenMailboxFollowingReal(
                       server, session->MailboxName,
                       session->DomainName[0] != '\0' ? session->DomainName : nullptr,
                       secret.c_str(), served, sizeof served)) {
            if (!ValidMailboxPassword(mailbox, secret.c_str()))
                refusal = Refusal::Failed;
            else if (!AdmitMailbox(server, mailbox, AccessKeyImap4))
                refusal = Refusal::Denied;
            else
                refusal = Refusal::None;
            // Closing the mailbox may change the last error, which the refusal below still needs,
            // so it is carried across the close.
            DWORD code = GetLastError();
            CloseMailbox(mailbox);
            SetLastError(code);
        }
    } else {
        session->MailboxName[0] = session->DomainName[0] = '\0';
    }
    std::fill(secret.begin(), secret.end(), '\0');
    const std::string shown = Printable(user);
    if (refusal != Refusal::None) {
        DWORD code = GetLastError();
        // Only a Failed outcome can be temporary. It is answered as an unavailable store instead
        // of a wrong password, and the log call is told so through its last argument.
        bool temporary = refusal == Refusal::Failed && IsMailboxStoreFailure(code);
        LogAuthenticationFailure(session, session->MailboxName, session->DomainName, code, arrived,
                                 !temporary);
        if (temporary)
            AppendResponseFormat(session->Response, kStoreUnavailable, tag.c_str(), "LOGIN");
        else if (refusal == Refusal::Suspended)
            AppendResponseFormat(session->Response, "%s NO LOGIN domain %s is suspended\r\n",
                                 tag.c_str(), session->DomainName);
        else if (refusal == Refusal::Denied)
            AppendResponseFormat(session->Response,
                                 "%s NO LOGIN mailbox %s IMAP4 access denied\r\n", tag.c_str(),
                                 shown.c_str());
        else
            AppendResponseFormat(session->Response,
                                 "%s NO LOGIN %s username/password incorrect\r\n", tag.c_str(),
                                 shown.c_str());
        return SendResponse(session);
    }
    LogonPenaltySucceeded(session->Connection);
    // The typed name stays in replies and logs; the store is the real mailbox's.
    session->Store.Mailbox = served;
    CompleteLogin(session, tag, "%s OK LOGIN completed\r\n",
                  "%s NO LOGIN unable to access mailbox directory (error=%d)\r\n");
    return SendResponse(session);
}

} // namespace foldergate
