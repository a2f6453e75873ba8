// GETQUOTA, SETQUOTA and GETQUOTAROOT over the mailbox quotas (RFC 2087):
// STORAGE is the mailbox's limit, TRIGGER its warning level, both in KB.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "postkit_quota.h"
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_rights.h"

namespace foldergate {

namespace {

// Reads and sets mailbox quotas, with the mailbox name serving as the quota root. The handlers
// first turn away sessions without quotas, then parse, check rights and queue the untagged lines
// ahead of the tagged one. sendQuotaResponse is shared by all three, and reads the store anew each
// time, so SETQUOTA reports what was kept, not what was typed. SETQUOTA gathers its whole list in
// local variables and writes once at the end, so a syntax error halfway changes nothing.
constexpr unsigned long long kLevelMax = 0x7FFFFFFF; // KB, the store's range

// An empty domain is passed to the quota calls as nullptr, not as an empty string.
const char* domainOf(const ImapSession* session) {
    return session->Store.Domain.empty() ? nullptr : session->Store.Domain.c_str();
}

// "* QUOTA root (...)": a resource without a limit (0 or -1 kept) is left out.
BOOL sendQuotaResponse(ImapSession* session, const std::string& root) {
    LONG warning = 0, limit = 0;
    DWORD used = 0, messages = 0, total = 0;
    // Read before anything is appended, so a FALSE return leaves no half-written line and the
    // caller can still choose its own reply.
    if (!QtaGetQuotas(session->Server, domainOf(session), root.c_str(), &warning, &limit, &used,
                      &messages, &total))
        return FALSE;
    ResponseBuffer& response = session->Response;
    AppendResponseText(response, "* QUOTA ");
    AppendAtomOrString(response, root, ' ');
    AppendResponseText(response, "(");
    // With 120 KB used, limit 5000 and warning 4000 the list reads "(STORAGE 120 5000 TRIGGER 0
    // 4000)"; with limit 0 it is "(TRIGGER 0 4000)", without the leading space, and with neither
    // it is "()".
    if (limit > 0)
        AppendResponseFormat(response, "STORAGE %lu %ld", static_cast<unsigned long>(used),
                             static_cast<long>(limit));
    if (warning > 0)
        AppendResponseFormat(response, "%sTRIGGER 0 %ld", limit > 0 ? " " : "",
                             static_cast<long>(warning));
    AppendResponseText(response, ")\r\n");
    return TRUE;
}

// Quota commands exist only while quotas are enabled.
bool unrecognised(ImapSession* session) {
    if (session->QuotasEnabled)
        return false;
    // The callers return TRUE straight after this, without entering the response state or sending
    // anything themselves.
    HandleUnknownCommand(session);
    return true;
}

// The one argument GETQUOTA and GETQUOTAROOT take, anything after it
// skipped; nullptr once the BAD reply is queued.
const char* onlyArgument(ImapSession* session, const char* command) {
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    // Skipped on success too, so extra arguments are ignored here, where SETQUOTA refuses them.
    SkipArguments(session);
    if (argument == nullptr)
        AppendResponseFormat(session->Response, "%s %s for %s\r\n", session->Request.Tag.c_str(),
                             error != nullptr ? error : "BAD too few arguments", command);
    return argument;
}

} // namespace

BOOL HandleGetQuota(ImapSession* session) {
    if (unrecognised(session))
        return TRUE;
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* argument = onlyArgument(session, "GETQUOTA");
    if (argument == nullptr)
        return SendResponse(session);
    std::string root = argument;
    std::string shown = Printable(root);
    // Names are compared without regard to case. The refusal comes before the quota lookup, so an
    // unprivileged user gets the same answer for another's mailbox whether or not it exists.
    if (!session->Privileged && strcasecmp(root.c_str(), session->Store.Mailbox.c_str()) != 0) {
        AppendResponseFormat(response, "%s NO GETQUOTA refused as %s is not owned by you\r\n", tag,
                             shown.c_str());
        return SendResponse(session);
    }
    if (sendQuotaResponse(session, root))
        AppendResponseFormat(response, "%s OK GETQUOTA completed\r\n", tag);
    else
        AppendResponseFormat(response, "%s NO GETQUOTA refused as %s does not exist\r\n", tag,
                             shown.c_str());
    return SendResponse(session);
}

BOOL HandleSetQuota(ImapSession* session) {
    if (unrecognised(session))
        return TRUE;
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* error = nullptr;
    // Ends the command early with one reply. Each format must take exactly two strings, the tag
    // and text; a message with nothing to insert ends in a spare %s filled with "".
    auto reply = [&](const char* format, const char* text) {
        SkipArguments(session);
        AppendResponseFormat(response, format, tag, text);
        return SendResponse(session);
    };
    const char* argument = NextArgument(session, &error);
    if (argument == nullptr)
        return reply("%s %s for SETQUOTA\r\n", error != nullptr ? error : "BAD too few arguments");
    std::string root = argument;
    std::string shown = Printable(root);
    if (!session->Privileged)
        return reply("%s NO SETQUOTA refused as you do not have the necessary rights%s\r\n", "");
    // The present levels are the starting values, so a resource not named in the list keeps its
    // own: "(STORAGE 5000)" over a warning of 4000 writes 4000 and 5000. This lookup also proves
    // that the mailbox exists.
    LONG warning = 0, limit = 0;
    DWORD used = 0, messages = 0, total = 0;
    if (!QtaGetQuotas(session->Server, domainOf(session), root.c_str(), &warning, &limit, &used,
                      &messages, &total))
        return reply("%s NO SETQUOTA refused as %s does not exist\r\n", shown.c_str());
    const std::string& text = session->Request.Text;
    size_t at = session->Request.Cursor;
    if (at == ImapRequest::npos)
        return reply("%s %s for SETQUOTA\r\n", "BAD missing opening bracket");
    // Looks ahead in the raw text without moving the cursor, so that a missing bracket is reported
    // as a syntax error before any word is consumed.
    while (at < text.size() && text[at] == ' ')
        ++at;
    if (at >= text.size() || text[at] != '(')
        return reply("%s BAD syntax error for SETQUOTA%s\r\n", "");
    NextArgument(session, &error); // the "("
    for (;;) {
        // The cursor is tested first because npos means that the line is used up; a list that
        // stops before its ")" then ends in the missing bracket reply.
        const char* word =
            session->Request.Cursor != ImapRequest::npos ? NextArgument(session, &error) : nullptr;
        if (word == nullptr)
            return reply("%s %s for SETQUOTA\r\n",
                         error != nullptr ? error : "BAD missing closing bracket");
        if (std::strcmp(word, ")") == 0)
            break;
        // A resource named twice keeps the last number, as both write to the same variable.
        LONG* target = strcasecmp(word, "STORAGE") == 0   ? &limit
                       : strcasecmp(word, "TRIGGER") == 0 ? &warning
                                                          : nullptr;
        if (target == nullptr)
            return reply("%s NO SETQUOTA cannot set the %s resource limit \r\n",
                         Printable(word).c_str());
        const char* number =
            session->Request.Cursor != ImapRequest::npos ? NextArgument(session, &error) : nullptr;
        // Digits only, since strtoull would also take a sign and turn "-1" into a huge value. The
        // test of the first character catches an empty argument, for which the strspn comparison
        // alone would hold (0 equals 0).
        if (number == nullptr || number[0] < '0' || number[0] > '9' ||
            std::strspn(number, "0123456789") != std::strlen(number))
            return reply("%s BAD missing number for SETQUOTA%s\r\n", "");
        // strtoull reports overflow through errno but does not clear it on success.
        errno = 0;
        unsigned long long value = std::strtoull(number, nullptr, 10);
        // 2147483647 is accepted and 2147483648 refused, which keeps the cast to LONG within
        // range.
        if (errno == ERANGE || value > kLevelMax)
            return reply("%s BAD SETQUOTA number out of range%s\r\n", "");
        *target = static_cast<LONG>(value);
    }
    // Text after the closing bracket is refused before the write below, so the old levels stay.
    if (session->Request.Cursor != ImapRequest::npos) {
        const char* extra = NextArgument(session, &error);
        return reply("%s BAD syntax error for SETQUOTA - %s not expected\r\n",
                     Printable(extra != nullptr ? extra : "").c_str());
    }
    if (!QtaSetQuotas(session->Server, domainOf(session), root.c_str(), warning, limit)) {
        AppendResponseFormat(response, "%s NO failed to set the quota on %s,err=%d\r\n", tag,
                             shown.c_str(), static_cast<int>(GetLastError()));
        return SendResponse(session);
    }
    sendQuotaResponse(session, root);
    AppendResponseFormat(response, "%s OK SETQUOTA completed\r\n", tag);
    return SendResponse(session);
}

BOOL HandleGetQuotaRoot(ImapSession* session) {
    if (unrecognised(session))
        return TRUE;
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* argument = onlyArgument(session, "GETQUOTAROOT");
    if (argument == nullptr)
        return SendResponse(session);
    std::string name = argument;
    TemporaryFolder folder;
    DWORD code = 0;
    // Asks only for the read right, and serves to find whose mailbox holds the folder; the quota
    // belongs to that owner, not to the folder.
    if (!OpenTemporaryFolder(session, name.c_str(), kRightRead, &folder, &code)) {
        AppendResponseFormat(response, "%s NO GETQUOTAROOT cannot access mailbox %s\r\n", tag,
                             Printable(name).c_str());
        return SendResponse(session);
    }
    // Copied out before the folder is closed, because both lines below need it.
    std::string owner = folder.Name.Owner;
    CloseTemporaryFolder(session, &folder);
    AppendResponseText(response, "* QUOTAROOT ");
    AppendAtomOrString(response, name, ' ');
    AppendAtomOrString(response, owner, '\0');
    AppendResponseText(response, "\r\n");
    // The result is not looked at: if the owner's quotas cannot be read, the QUOTAROOT line and
    // the OK go out without a QUOTA line.
    sendQuotaResponse(session, owner);
    AppendResponseFormat(response, "%s OK GETQUOTAROOT completed\r\n", tag);
    return SendResponse(session);
}

} // namespace foldergate
