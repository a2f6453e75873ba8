// STATUS: a folder's counts through a temporary open, without selecting it.
#include <cstring>
#include <strings.h>

#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_rights.h"

namespace foldergate {

namespace {

// In the order the reply lists them.
const char* const kItems[] = {"MESSAGES", "RECENT", "UIDNEXT", "UIDVALIDITY", "UNSEEN"};

int itemOf(const char* word) {
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(word, kItems[i]) == 0)
            return i;
    return -1;
}

} // namespace

BOOL HandleStatus(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    if (argument == nullptr || session->Request.Cursor == ImapRequest::npos) {
        AppendResponseFormat(response, "%s %s for STATUS\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        SkipArguments(session);
        return SendResponse(session);
    }
    std::string name = argument;
    const std::string& text = session->Request.Text;
    size_t at = session->Request.Cursor;
    while (at < text.size() && text[at] == ' ')
        ++at;
    if (at >= text.size() || text[at] != '(') {
        AppendResponseFormat(response, "%s BAD syntax error for STATUS\r\n", tag);
        SkipArguments(session);
        return SendResponse(session);
    }
    NextArgument(session, &error); // the "("
    unsigned items = 0;
    bool closed = false;
    while (session->Request.Cursor != ImapRequest::npos) {
        const char* word = NextArgument(session, &error);
        if (word == nullptr) {
            AppendResponseFormat(response, "%s %s for STATUS\r\n", tag,
                                 error != nullptr ? error : "BAD missing closing bracket");
            SkipArguments(session);
            return SendResponse(session);
        }
        if (std::strcmp(word, ")") == 0) {
            closed = true;
            break;
        }
        int item = itemOf(word);
        if (item < 0) {
            AppendResponseFormat(response, "%s BAD STATUS unrecognised status item %s\r\n", tag,
                                 Printable(word).c_str());
            SkipArguments(session);
            return SendResponse(session);
        }
        items |= 1u << item;
    }
    if (!closed) {
        AppendResponseFormat(response, "%s BAD missing closing bracket for STATUS\r\n", tag);
        return SendResponse(session);
    }
    if (session->Request.Cursor != ImapRequest::npos) {
        const char* extra = NextArgument(session, &error);
        AppendResponseFormat(response, "%s BAD syntax error for STATUS - %s not expected\r\n", tag,
                             Printable(extra != nullptr ? extra : "").c_str());
        SkipArguments(session);
        return SendResponse(session);
    }
    if (items == 0) {
        AppendResponseFormat(response, "%s BAD no status items\r\n", tag);
        return SendResponse(session);
    }
    TemporaryFolder folder;
    DWORD code = 0;
    if (!OpenTemporaryFolder(session, name.c_str(), kRightRead, &folder, &code)) {
        AppendResponseFormat(response, "%s NO STATUS cannot access mailbox %s\r\n", tag,
                             Printable(name).c_str());
        return SendResponse(session);
    }
    LockTwoFolders(session, folder.Folder);
    // \Recent stays: STATUS only counts the entries no session has claimed.
    DirStep step = ScanFolder(folder.Folder, folder.Name.LockPath, nullptr, ScanMode{}, &code);
    if (step == DirStep::Busy) {
        CloseTemporaryFolder(session, &folder);
        if (RetryCommandLater(session))
            return TRUE;
        // Waited long enough: the counts as the index has them.
        OpenTemporaryFolder(session, name.c_str(), kRightRead, &folder, &code);
        if (folder.Folder != nullptr)
            LockTwoFolders(session, folder.Folder);
    }
    if (folder.Folder == nullptr) {
        AppendResponseFormat(response, "%s NO STATUS cannot access mailbox %s\r\n", tag,
                             Printable(name).c_str());
        return SendResponse(session);
    }
    const FolderIndexHeader* header = IndexHeader(folder.Folder);
    int32_t count = IndexMessageCount(folder.Folder);
    int32_t recent = 0;
    int32_t unseen = 0;
    for (int32_t n = 1; n <= count; ++n) {
        uint16_t flags = __atomic_load_n(&EntryBySequence(header, n)->Flags, __ATOMIC_ACQUIRE);
        recent += (flags & kFlagRecent) != 0 ? 1 : 0;
        unseen += (flags & kFlagSeen) == 0 ? 1 : 0;
    }
    long long values[] = {count, recent, static_cast<long long>(header->NextUid),
                          static_cast<long long>(header->UidValidity), unseen};
    CloseTemporaryFolder(session, &folder);
    AppendResponseText(response, "* STATUS ");
    AppendAtomOrString(response, name, ' ');
    AppendResponseText(response, "(");
    bool first = true;
    for (int i = 0; i < 5; ++i)
        if ((items & (1u << i)) != 0) {
            AppendResponseFormat(response, "%s%s %lld", first ? "" : " ", kItems[i], values[i]);
            first = false;
        }
    AppendResponseFormat(response, ")\r\n%s OK STATUS completed\r\n", tag);
    SkipArguments(session);
    return SendResponse(session);
}

} // namespace foldergate
