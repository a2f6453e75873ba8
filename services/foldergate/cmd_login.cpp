// LOGIN: a user name and password checked by the mailbox manager.
#include <cstring>
#include <string>

#include "postkit_spool.h"
#include "realmhub.h"
#include "services/foldergate/imap_login.h"
#include "services/framework/mailbox_logon.h"
#include "services/foldergate/messages.h"

namespace foldergate {

namespace {

enum class Refusal { None, Suspended, Denied, Failed };

// The command line as logged: the user name, then stars for the password.
void logLogin(ImapSession* session, const char* user) {
    const LoggingFlags& logging = session->Connection->Logging;
    DWORD flags = logging.OperationReceivedData != 0 ? logging.OperationReceivedData
                                                     : logging.OperationProtocol;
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
    logLogin(session, session->FirstArgument.c_str());
    const char* password = user != nullptr ? NextArgument(session, &error) : nullptr;
    session->ProtocolState = AfterGreeting;
    if (user == nullptr || password == nullptr) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s %s for LOGIN\r\n", tag.c_str(),
                             error != nullptr ? error : "BAD too few arguments");
        return SendResponse(session);
    }
    std::string secret = password;
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD LOGIN too many arguments\r\n", tag.c_str());
        return SendResponse(session);
    }

    ServerHandle* server = session->Server;
    session->MailboxName[0] = session->DomainName[0] = '\0';
    session->SelectedName.clear();
    SetLastError(0);
    Refusal refusal = Refusal::Failed;
    char served[65] = "";
    // A literal name holding a NUL goes on past what a C string shows: no
    // mailbox has that name.
    bool whole = std::strlen(user) == userLength;
    if (!whole)
        SetLastError(ERROR_NO_SUCH_USER);
    if (whole && UserIdToMailboxAndDomain(server, user, session->MailboxName,
                                          sizeof session->MailboxName, session->DomainName,
                                          sizeof session->DomainName, session->LocalDomain)) {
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
        LogAuthenticationFailure(session, session->MailboxName, session->DomainName, GetLastError(),
                                 arrived);
        if (refusal == Refusal::Suspended)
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
    // The typed name stays in replies and logs; the store is the real mailbox's.
    session->Store.Mailbox = served;
    CompleteLogin(session, tag, "%s OK LOGIN completed\r\n",
                  "%s NO LOGIN unable to access mailbox directory (error=%d)\r\n");
    return SendResponse(session);
}

} // namespace foldergate
