// AUTHENTICATE: a SASL exchange with a mechanism plug-in, step by step.
#include <cstdio>
#include <cstring>
#include <string>

#include "services/foldergate/imap_login.h"
#include "services/framework/logon_penalty.h"
#include "services/framework/mailbox_logon.h"
#include "services/framework/session_counters.h"
#include "services/foldergate/messages.h"

namespace foldergate {

namespace {

// Closes the plug-in's session if one is open and clears the pointer, so a second call does
// nothing. SaslPlugin stays set, which is why callers can still print the plug-in's Mechanism
// afterwards.
void endExchange(ImapSession* session) {
    if (session->SaslSession != nullptr && session->SaslPlugin != nullptr)
        session->SaslPlugin->AuthClose(session->SaslSession);
    session->SaslSession = nullptr;
}

// Adds the plug-in's bytes unchanged, with no "+" prefix or line end of its own. A null or empty
// challenge adds nothing.
void appendChallenge(ImapSession* session, const char* challenge, DWORD length) {
    if (challenge != nullptr && length > 0)
        AppendResponse(session->Response, challenge, length);
}

} // namespace

// Takes exactly one argument, the mechanism name, finds its plug-in, passes the logon penalty and
// opens the plug-in's session with AuthInit. What it leaves in SaslPlugin, SaslSession and SaslTag
// is the state HandleChallengeResponse continues from.
BOOL StartAuthenticate(ImapSession* session) {
    uint64_t arrived = GetTickCount64();
    const std::string& tag = session->Request.Tag;
    const char* error = nullptr;
    const char* mechanism = NextArgument(session, &error);
    if (mechanism == nullptr) {
        EnterResponseState(session);
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s %s for %s\r\n", tag.c_str(),
                             error != nullptr ? error : "BAD too few arguments", "AUTHENTICATE");
        return SendResponse(session);
    }
    std::string name = mechanism;
    // A cursor other than npos means text is left after the mechanism name.
    if (session->Request.Cursor != ImapRequest::npos) {
        EnterResponseState(session);
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD too many arguments for %s\r\n", tag.c_str(),
                             "AUTHENTICATE");
        return SendResponse(session);
    }
    EnterResponseState(session);
    session->FirstArgument = name;
    // Kept apart from Request because the final tagged reply is written while a later client line
    // is being handled.
    session->SaslTag = tag;
    // The resting state for every exit below; only a successful AuthInit moves on to
    // AwaitingChallengeCompletion.
    session->ProtocolState = AfterGreeting;
    // A leftover session must be closed before SaslPlugin is replaced, or it would be handed to
    // the AuthClose of a different plug-in.
    endExchange(session);
    session->SaslPlugin = FindAuthPlugin(name.c_str());
    if (session->SaslPlugin == nullptr) {
        AppendResponseFormat(session->Response,
                             "%s NO AUTHENTICATE %s authentication not supported\r\n", tag.c_str(),
                             Printable(name).c_str());
        return SendResponse(session);
    }
    switch (WaitLogonPenalty(session)) {
    case PenaltyStep::Check:
        break;
    case PenaltyStep::Wait:
        return TRUE; // the command runs again after the wait
    case PenaltyStep::Refused:
        AppendResponseFormat(session->Response, kBusyLogon, tag.c_str(), "AUTHENTICATE");
        return SendResponse(session);
    }
    const char* challenge = nullptr;
    DWORD length = 0;
    AuthPluginEntry* plugin = session->SaslPlugin;
    LONG result = plugin->AuthInit(session->Server, plugin->Context, session->LocalDomain,
                                   &session->SaslSession, &challenge, &length, FALSE);
    if (result != 0) {
        // Dropped without AuthClose, so that a later endExchange does not close a session that
        // failed to start.
        session->SaslSession = nullptr;
        AppendResponseFormat(session->Response, "%s NO AUTHENTICATE %s authentication refused\r\n",
                             tag.c_str(), plugin->Mechanism);
        LogAuthenticationFailure(session, "(unknown)", "(unknown)", static_cast<DWORD>(result),
                                 arrived);
        return SendResponse(session);
    }
    appendChallenge(session, challenge, length);
    session->ProtocolState = AwaitingChallengeCompletion;
    return SendResponse(session);
}

// Handles one client line of the exchange. A negative AuthResponse result asks for another line, a
// positive one ends in refusal and zero goes on to open the mailbox. Each outcome but the negative
// one closes the plug-in's session.
void HandleChallengeResponse(ImapSession* session) {
    uint64_t arrived = GetTickCount64();
    const std::string tag = session->SaslTag;
    ClearResponse(session->Response);
    // Set first so that each exit leaves the exchange; only the branch that needs another line
    // sets the waiting state again.
    session->ProtocolState = AfterGreeting;
    if (session->SaslSession == nullptr || session->SaslPlugin == nullptr) {
        AppendResponseText(session->Response, "* BAD no authentication exchange in progress\r\n");
        SendResponse(session);
        return;
    }
    AuthPluginEntry* plugin = session->SaslPlugin;
    std::string& line = session->Request.Text;
    // RFC 3501: a lone "*" cancels the exchange; it is no failed logon.
    if (line == "*") {
        endExchange(session);
        AppendResponseFormat(session->Response, "%s BAD AUTHENTICATE cancelled\r\n", tag.c_str());
        SendResponse(session);
        return;
    }
    const char* challenge = nullptr;
    DWORD length = 0;
    AuthResult result = plugin->AuthResponse(session->SaslSession, line.data(),
                                             static_cast<DWORD>(line.size()), &challenge, &length);
    // The line may carry credentials, so it is overwritten as soon as the plug-in has read it,
    // before any of the exits below.
    std::fill(line.begin(), line.end(), '\0');
    if (result < 0) {
        appendChallenge(session, challenge, length);
        session->ProtocolState = AwaitingChallengeCompletion;
        SendResponse(session);
        return;
    }
    if (result == AuthResultServerProblem) {
        // The store could not answer: no guess, nothing added to the penalty.
        endExchange(session);
        AppendResponseFormat(session->Response, kStoreUnavailable, tag.c_str(), "AUTHENTICATE");
        LogAuthenticationFailure(session, "(unknown)", session->LocalDomain,
                                 static_cast<DWORD>(result), arrived, false);
        SendResponse(session);
        return;
    }
    if (result > 0) {
        // The identifier has to be read while the session is open, so this comes before
        // endExchange. A failed call or an empty name is logged as "(unknown)".
        char identity[513] = "";
        DWORD size = sizeof identity;
        if (!plugin->AuthGetIdentifier(session->SaslSession, identity, &size) ||
            identity[0] == '\0')
            std::snprintf(identity, sizeof identity, "(unknown)");
        // Becomes the third log insert: result 3 from a plug-in named PLAIN gives "3 from
        // AuthResponse in PLAIN".
        char text[100];
        std::snprintf(text, sizeof text, "%d from AuthResponse in %s", static_cast<int>(result),
                      plugin->Mechanism);
        endExchange(session);
        AppendResponseFormat(session->Response, "%s NO %s authentication refused\r\n", tag.c_str(),
                             plugin->Mechanism);
        DWORD flags = session->Connection->Logging.ErrorAuthentication;
        if (flags != 0 && session->Log != nullptr) {
            const char* inserts[] = {identity, session->LocalDomain, text};
            XLogAppendToRecordArray(LOG_TYPE_ERR, session->Log, flags, kMsgAuthenticationFailed, 3,
                                    inserts);
        }
        CountLogonFailure();
        LogonPenaltyFailed(session->Connection);
        // Counted from arrival, not from now: if the line came at 10000 and the plug-in took 300
        // ms, the reply is still due at 10000 plus the delay.
        DelayResponse(session, arrived + kLogonFailureDelayMs);
        SendResponse(session);
        return;
    }

    // From here the result is zero: the plug-in accepted the client, but the mailbox can still
    // refuse the logon.
    const LoggingFlags& logging = session->Connection->Logging;
    DWORD flags = logging.OperationReceivedData != 0 ? logging.OperationReceivedData
                                                     : logging.OperationProtocol;
    LogEntry(session, flags, kMsgImapCommandReceived,
             {session->UserId, tag.c_str(), "AUTHENTICATE", session->UserId}, 64);
    // Emptied so that a failed lookup does not log names left from an earlier attempt.
    session->MailboxName[0] = session->DomainName[0] = '\0';
    DWORD mailboxSize = sizeof session->MailboxName;
    DWORD domainSize = sizeof session->DomainName;
    MailboxHandle* mailbox = plugin->AuthGetMailbox(session->SaslSession, session->MailboxName,
                                                    &mailboxSize, session->DomainName, &domainSize);
    char served[65] = "";
    bool denied = false;
    if (mailbox != nullptr) {
        // A RealMailbox login serves the real mailbox, as LOGIN does.
        CloseMailbox(mailbox);
        mailbox =
            OpenMailboxFollowingReal(session->Server, session->MailboxName,
                                     session->DomainName[0] != '\0' ? session->DomainName : nullptr,
                                     nullptr, served, sizeof served);
    }
    if (mailbox != nullptr) {
        // The error code is carried over CloseMailbox, which could change it, and read again
        // below. After the close, mailbox only serves as a non-null mark and must not be used as a
        // handle.
        denied = !AdmitMailbox(session->Server, mailbox, AccessKeyImap4);
        DWORD code = GetLastError();
        CloseMailbox(mailbox);
        SetLastError(code);
    }
    if (mailbox == nullptr || denied) {
        DWORD code = GetLastError();
        // A denial is never temporary, whatever the error code. Only a store failure gets the
        // unavailable reply and passes false to the failure log, as the server problem branch
        // does.
        bool temporary = !denied && IsMailboxStoreFailure(code);
        LogAuthenticationFailure(session, session->MailboxName, session->DomainName, code, arrived,
                                 !temporary);
        endExchange(session);
        if (temporary)
            AppendResponseFormat(session->Response, kStoreUnavailable, tag.c_str(), "AUTHENTICATE");
        else
            AppendResponseFormat(session->Response,
                                 denied ? "%s NO AUTHENTICATE %s IMAP4 access denied\r\n"
                                        : "%s NO AUTHENTICATE %s authentication refused\r\n",
                                 tag.c_str(), plugin->Mechanism);
        SendResponse(session);
        return;
    }
    LogonPenaltySucceeded(session->Connection);
    // Appended before endExchange, while the session that produced the challenge is still open.
    appendChallenge(session, challenge, length);
    endExchange(session);
    session->SelectedName.clear();
    // The name actually opened, which can differ from MailboxName when a real mailbox was
    // followed. It is set before CompleteLogin runs.
    session->Store.Mailbox = served;
    CompleteLogin(session, tag, "%s OK AUTHENTICATE completed ok\r\n",
                  "%s NO AUTHENTICATE unable to access mailbox directory (error=%d)\r\n");
    SendResponse(session);
}

// Ends the exchange under the tag saved by StartAuthenticate. It only fills the response; sending
// it is left to the caller.
void RefuseChallengeResponse(ImapSession* session) {
    endExchange(session);
    ClearResponse(session->Response);
    AppendResponseFormat(session->Response, "%s BAD AUTHENTICATE response too long\r\n",
                         session->SaslTag.c_str());
    session->ProtocolState = AfterGreeting;
}

} // namespace foldergate
