// The access-list commands: GETACL, SETACL, DELETEACL, MYRIGHTS, LISTRIGHTS.
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "services/foldergate/acl_file.h"
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/folder_summaries.h"

namespace foldergate {

namespace {

// Filled by takeArguments in request order, with the mailbox first. Keyword keeps its trailing
// space so that untaggedStart can print it directly before the mailbox, or print nothing when it
// is empty.
struct AclArguments {
    std::vector<std::string> Values;
    std::string Keyword; // "MAILBOX " when the keyword form was used
};

// Takes exactly count arguments (after the optional word "mailbox" where the
// command has the keyword form); FALSE once the BAD reply is written.
bool takeArguments(ImapSession* session, const char* command, size_t count, bool keywordForm,
                   AclArguments* out) {
    const char* tag = session->Request.Tag.c_str();
    const char* error = nullptr;
    // One argument more than needed is read where the keyword form exists, since only the count
    // tells whether a leading "mailbox" is the keyword. GETACL mailbox INBOX has two values, so
    // the first is dropped; GETACL mailbox has one and names a folder called mailbox.
    size_t limit = count + (keywordForm ? 1 : 0);
    while (session->Request.Cursor != ImapRequest::npos && out->Values.size() < limit) {
        size_t length = 0;
        const char* argument = NextArgument(session, &error, &length);
        if (argument == nullptr)
            break;
        out->Values.emplace_back(argument, length);
    }
    if (error == nullptr && keywordForm && out->Values.size() > count &&
        mv::ascii::equalsNoCase(out->Values[0], "mailbox")) {
        out->Keyword = "MAILBOX ";
        out->Values.erase(out->Values.begin());
    }
    // An error from NextArgument is printed right after the tag, so its text has to bring its own
    // status word, as the fallback here does. The rest of the command is skipped before the reply
    // is written.
    if (error != nullptr || out->Values.size() < count) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s %s for %s\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments", command);
        return false;
    }
    // Two ways to have too many: the extra slot was filled by something other than the keyword, or
    // the request still has text after the limit was reached.
    if (out->Values.size() > count || session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(session->Response, "%s BAD too many arguments for %s\r\n", tag,
                             command);
        return false;
    }
    return true;
}

// The resolve error code is not passed on, so a client gets the same text whether the folder could
// not be resolved or its list could not be read.
void cannotAccess(ImapSession* session, const char* command, const std::string& mailbox) {
    AppendResponseFormat(session->Response, "%s NO %s cannot access mailbox %s\r\n",
                         session->Request.Tag.c_str(), command, Printable(mailbox).c_str());
}

// "* <what> [MAILBOX ]<mailbox>" and `after` as the untagged responses begin.
void untaggedStart(ImapSession* session, const char* what, const AclArguments& arguments,
                   char after = ' ') {
    AppendResponseFormat(session->Response, "* %s %s", what, arguments.Keyword.c_str());
    AppendAtomOrString(session->Response, arguments.Values[0], after);
}

void appendLetters(ImapSession* session, DWORD rights) {
    // Rights without letters are written as an empty quoted string, because the response needs a
    // token in that place.
    std::string letters = FormatRightsLetters(rights);
    AppendResponseText(session->Response, letters.empty() ? "\"\"" : letters);
}

// Calls visit(identifier, rights) for each line of an access list that has one.
template <typename Visit> void eachAclLine(const std::string& text, Visit visit) {
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        size_t stop = lf == std::string::npos ? text.size() : lf;
        // A copy, because ParseAclLine takes a writable buffer; the identifier it returns is
        // copied in turn before the visit.
        std::string line = text.substr(start, stop - start);
        start = stop + 1;
        char* identifier = nullptr;
        DWORD rights = 0;
        if (ParseAclLine(line.data(), line.size(), &identifier, &rights))
            visit(std::string(identifier), rights);
    }
}

bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Chosen by the first character of the rights text: '+' adds, '-' removes, and anything else
// replaces the entry's rights.
enum class RightsMode { Replace, Add, Remove };

// The SETACL rights text; FALSE with the offending character.
bool parseRights(const std::string& text, RightsMode* mode, DWORD* rights, char* bad) {
    *mode = RightsMode::Replace;
    *rights = 0;
    size_t i = 0;
    // A sign counts only in first place. In "l+r" the plus reaches the default case below and is
    // reported as the offending character.
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        *mode = text[0] == '+' ? RightsMode::Add : RightsMode::Remove;
        i = 1;
    }
    for (; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case 'r':
            *rights |= kRightRead;
            break;
        // Three letters share one bit, so "-s" takes away what "w" and "d" gave as well. "+lrs"
        // yields Add with lookup, read and write.
        case 'w':
        case 'd':
        case 's':
            *rights |= kRightWrite;
            break;
        case 'i':
            *rights |= kRightInsert;
            break;
        case 'l':
            *rights |= kRightLookup;
            break;
        case 'p':
            *rights |= kRightPost;
            break;
        case 'c':
            *rights |= kRightCreate;
            break;
        case 'a':
            *rights |= kRightAdminister;
            break;
        case '0':
            *rights |= kRightDelete;
            break;
        case '1':
            *rights |= kRightRename;
            break;
        default:
            // Unknown letters and digits are passed over without effect, so "rx" means just "r",
            // while "r*" fails on '*'. After a failure the rights gathered so far remain in the
            // output, so the caller must test the result first.
            if (!isAsciiLetterOrDigit(c)) {
                *bad = c;
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Answers with one untagged ACL line per entry, not one line holding all pairs. Each line repeats
// the mailbox, and the keyword if the client used it.
BOOL HandleGetAcl(ImapSession* session) {
    EnterResponseState(session);
    AclArguments arguments;
    if (!takeArguments(session, "GETACL", 1, true, &arguments))
        return SendResponse(session);
    const std::string& mailbox = arguments.Values[0];
    ResolvedFolder folder;
    std::string text;
    if (!ReadFolderAcl(session, mailbox, &folder, &text)) {
        cannotAccess(session, "GETACL", mailbox);
        return SendResponse(session);
    }
    // Only the text is needed from here on, so the folder is released before the reply is built.
    CloseResolvedFolder(&folder);
    bool any = false;
    eachAclLine(text, [&](const std::string& identifier, DWORD rights) {
        untaggedStart(session, "ACL", arguments);
        AppendAtomOrString(session->Response, identifier, ' ');
        appendLetters(session, rights);
        AppendResponseText(session->Response, "\r\n");
        any = true;
    });
    // A list without entries is still answered: the folder and no pair.
    if (!any) {
        untaggedStart(session, "ACL", arguments, '\0');
        AppendResponseText(session->Response, "\r\n");
    }
    AppendResponseFormat(session->Response, "%s OK GETACL completed\r\n",
                         session->Request.Tag.c_str());
    return SendResponse(session);
}

// Changes one identifier's entry by reading the whole list, building a new one in memory and
// writing that back. Rights and identifier are checked before the folder is resolved, so those
// refusals have nothing to close.
BOOL HandleSetAcl(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    AclArguments arguments;
    if (!takeArguments(session, "SETACL", 3, true, &arguments))
        return SendResponse(session);
    const std::string& mailbox = arguments.Values[0];
    const std::string& target = arguments.Values[1];
    RightsMode mode;
    DWORD given = 0;
    char bad = 0;
    if (!parseRights(arguments.Values[2], &mode, &given, &bad)) {
        std::string shown = Printable(std::string(1, bad));
        AppendResponseFormat(session->Response, "%s NO SETACL invalid character(%s) in rights\r\n",
                             tag, shown.c_str());
        return SendResponse(session);
    }
    // A blank, line end or path in an identifier would forge lines or
    // reach outside the mailbox tree through the summaries.
    if (!ValidAclIdentifier(target)) {
        AppendResponseFormat(session->Response, "%s BAD SETACL invalid identifier\r\n", tag);
        return SendResponse(session);
    }
    ResolvedFolder folder;
    DWORD error = 0;
    if (!ResolveMailbox(session->Store, mailbox.c_str(), kRightAdminister, &folder, &error)) {
        cannotAccess(session, "SETACL", mailbox);
        return SendResponse(session);
    }
    bool written = false;
    {
        // Held from the read to the write: without it, two sessions changing the same folder could
        // both start from the old list, and the later write would undo the earlier one.
        std::lock_guard<std::mutex> guard(AclFolderLock(folder.LockPath));
        std::string old;
        if (!ReadAclFile(folder.DirectoryFd, &old, nullptr)) {
            CloseResolvedFolder(&folder);
            cannotAccess(session, "SETACL", mailbox);
            return SendResponse(session);
        }
        std::string text;
        bool found = false;
        eachAclLine(old, [&](const std::string& identifier, DWORD rights) {
            // Identifiers match without regard to case, and the entry keeps its stored spelling
            // and its place in the list. From an entry with l and r, "+i" gives l, r and i, "-r"
            // leaves l, and "i" alone leaves just i.
            if (mv::ascii::equalsNoCase(identifier, target)) {
                found = true;
                rights = mode == RightsMode::Replace ? given
                         : mode == RightsMode::Add   ? rights | given
                                                     : rights & ~given;
            }
            FormatAclLine(text, identifier, rights);
        });
        // An identifier not yet listed is appended, with add and replace meaning the same for it.
        // Removing rights from one that is not there adds no line, though the list is still
        // written back.
        if (!found && mode != RightsMode::Remove)
            FormatAclLine(text, target, given);
        written = WriteFolderAcl(session, folder, text) != FALSE;
    }
    CloseResolvedFolder(&folder);
    AppendResponseFormat(session->Response,
                         written ? "%s OK SETACL completed\r\n"
                                 : "%s NO SETACL failed since unable to update the acl list\r\n",
                         tag);
    return SendResponse(session);
}

// Rebuilds the list without the target's lines, under the same folder lock as SETACL. Naming an
// identifier that is not listed is no error: the same entries are written back and the reply is
// OK. The target is only compared here and never goes into the list.
BOOL HandleDeleteAcl(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    AclArguments arguments;
    if (!takeArguments(session, "DELETEACL", 2, false, &arguments))
        return SendResponse(session);
    const std::string& mailbox = arguments.Values[0];
    const std::string& target = arguments.Values[1];
    ResolvedFolder folder;
    DWORD error = 0;
    if (!ResolveMailbox(session->Store, mailbox.c_str(), kRightAdminister, &folder, &error)) {
        cannotAccess(session, "DELETEACL", mailbox);
        return SendResponse(session);
    }
    bool written = false;
    bool droppedLookup = false;
    {
        std::lock_guard<std::mutex> guard(AclFolderLock(folder.LockPath));
        std::string old;
        if (!ReadAclFile(folder.DirectoryFd, &old, nullptr)) {
            CloseResolvedFolder(&folder);
            cannotAccess(session, "DELETEACL", mailbox);
            return SendResponse(session);
        }
        std::string text;
        eachAclLine(old, [&](const std::string& identifier, DWORD rights) {
            if (!mv::ascii::equalsNoCase(identifier, target))
                FormatAclLine(text, identifier, rights);
            else if ((rights & kRightLookup) != 0)
                droppedLookup = true;
        });
        written = WriteFolderAcl(session, folder, text) != FALSE;
    }
    // The summary is rebuilt without the identifier (by LIST or the sweeper).
    if (written && droppedLookup) {
        std::string ownerDirectory, summaryName;
        SummaryPlace(session, folder, &ownerDirectory, &summaryName);
        if (!ownerDirectory.empty())
            DropAclSummary(ownerDirectory);
    }
    CloseResolvedFolder(&folder);
    AppendResponseFormat(session->Response,
                         written ? "%s OK DELETEACL completed\r\n"
                                 : "%s NO DELETEACL failed since unable to update the acl list\r\n",
                         tag);
    return SendResponse(session);
}

BOOL HandleMyRights(ImapSession* session) {
    EnterResponseState(session);
    AclArguments arguments;
    if (!takeArguments(session, "MYRIGHTS", 1, true, &arguments))
        return SendResponse(session);
    const std::string& mailbox = arguments.Values[0];
    ResolvedFolder folder;
    DWORD error = 0;
    // No right is asked, but one without any right learns nothing of the folder.
    if (!ResolveMailbox(session->Store, mailbox.c_str(), 0, &folder, &error) ||
        folder.Rights == 0) {
        // Also reached when the folder did resolve but grants no right, so it has to be closed on
        // this path too.
        CloseResolvedFolder(&folder);
        cannotAccess(session, "MYRIGHTS", mailbox);
        return SendResponse(session);
    }
    // Copied out because the folder is closed before the reply is written.
    DWORD rights = folder.Rights;
    CloseResolvedFolder(&folder);
    untaggedStart(session, "MYRIGHTS", arguments);
    appendLetters(session, rights);
    // The leading line end finishes the untagged line that appendLetters left open.
    AppendResponseFormat(session->Response, "\r\n%s OK MYRIGHTS completed\r\n",
                         session->Request.Tag.c_str());
    return SendResponse(session);
}

// The answer is the same for each identifier: it is echoed without being looked up. The empty
// string says that no right is granted unasked, and the letters after it stand apart as rights
// that may be given one by one.
BOOL HandleListRights(ImapSession* session) {
    EnterResponseState(session);
    AclArguments arguments;
    if (!takeArguments(session, "LISTRIGHTS", 2, false, &arguments))
        return SendResponse(session);
    const std::string& mailbox = arguments.Values[0];
    ResolvedFolder folder;
    DWORD error = 0;
    // The caller's administer, as for GETACL: the list's owner asks this.
    if (!ResolveMailbox(session->Store, mailbox.c_str(), kRightAdminister, &folder, &error)) {
        cannotAccess(session, "LISTRIGHTS", mailbox);
        return SendResponse(session);
    }
    // The folder was resolved only to check the caller's right; nothing is read from it.
    CloseResolvedFolder(&folder);
    untaggedStart(session, "LISTRIGHTS", arguments);
    AppendAtomOrString(session->Response, arguments.Values[1], ' ');
    AppendResponseFormat(session->Response,
                         "\"\" l r w i d s p c a 0 1\r\n%s OK LISTRIGHTS completed\r\n",
                         session->Request.Tag.c_str());
    return SendResponse(session);
}

} // namespace foldergate
