// STATUS: a folder's counts through a temporary open, without selecting it.
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_rights.h"

namespace foldergate {

namespace {

// In the order the reply lists them.
const char* const kItems[] = {"MESSAGES", "RECENT", "UIDNEXT", "UIDVALIDITY", "UNSEEN"};

// The index returned serves both as the bit number in the items mask and as the place in the
// values array, so kItems and countFolder must keep the same order. UNSEEN gives 4 and an unknown
// word -1, which must be caught before it is used as a shift.
int itemOf(const char* word) {
    for (int i = 0; i < 5; ++i)
        if (strcasecmp(word, kItems[i]) == 0)
            return i;
    return -1;
}

// MESSAGES, RECENT, UIDNEXT, UIDVALIDITY, UNSEEN from the folder's index.
void countFolder(OpenFolder* folder, long long values[5]) {
    const FolderIndexHeader* header = IndexHeader(folder);
    int32_t count = IndexMessageCount(folder);
    int32_t recent = 0;
    int32_t unseen = 0;
    for (int32_t n = 1; n <= count; ++n) {
        // One atomic load per entry, used for both tests below, so an entry whose flags change
        // during the count is still judged from a single state. A message with kFlagRecent and
        // without kFlagSeen adds to both totals.
        uint16_t flags = __atomic_load_n(&EntryBySequence(header, n)->Flags, __ATOMIC_ACQUIRE);
        recent += (flags & kFlagRecent) != 0 ? 1 : 0;
        unseen += (flags & kFlagSeen) == 0 ? 1 : 0;
    }
    values[0] = count;
    values[1] = recent;
    // Widened to a signed 64-bit value, so an identifier above 2147483647 still prints as a
    // positive number with %lld.
    values[2] = static_cast<long long>(header->NextUid);
    values[3] = static_cast<long long>(header->UidValidity);
    values[4] = unseen;
}

// Writes the untagged STATUS line and the tagged OK, then sends. The order is that of kItems, not
// of the request: (UNSEEN MESSAGES) arrives as the mask 16 | 1 = 17 and is answered with MESSAGES
// first.
BOOL answerStatus(ImapSession* session, const std::string& name, unsigned items,
                  const long long values[5]) {
    ResponseBuffer& response = session->Response;
    AppendResponseText(response, "* STATUS ");
    AppendAtomOrString(response, name, ' ');
    AppendResponseText(response, "(");
    bool first = true;
    for (int i = 0; i < 5; ++i)
        if ((items & (1u << i)) != 0) {
            AppendResponseFormat(response, "%s%s %lld", first ? "" : " ", kItems[i], values[i]);
            first = false;
        }
    AppendResponseText(response, ")\r\n");
    AppendTaggedLine(response, session->Request.Tag, "OK STATUS completed\r\n");
    SkipArguments(session);
    return SendResponse(session);
}

// The selected folder, when the name is the one it was selected by (as
// mapped) and still leads to the same directory with the read right: its
// open state answers without a second open of the folder and its index.
OpenFolder* selectedFolderNamed(ImapSession* session, const std::string& name) {
    FolderView* view = session->View;
    // Null makes the caller fall back to a temporary open, so each doubt in this function costs
    // time but never the answer.
    if (view == nullptr || view->Folder == nullptr || view->Folder->DeletePending.load())
        return nullptr;
    // The mapped forms are compared rather than the text, so different spellings that map to the
    // same owner and levels still match.
    MappedName asked, selected;
    if (!MapMailboxName(session->Store, name.c_str(), &asked) ||
        !MapMailboxName(session->Store, view->Name.SelectedName.c_str(), &selected) ||
        asked.Owner != selected.Owner || asked.OwnerIsUser != selected.OwnerIsUser ||
        asked.Levels != selected.Levels)
        return nullptr;
    struct stat there {
    }, open{};
    // The open descriptor keeps leading to the old directory after a rename or a delete and
    // re-create, while the path may lead to a new one. Device and inode must both agree. A
    // symbolic link at the path is looked at itself, not followed.
    if (fstatat(AT_FDCWD, view->Name.LockPath.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(view->Name.DirectoryFd, &open) != 0 || there.st_dev != open.st_dev ||
        there.st_ino != open.st_ino)
        return nullptr;
    // The rights as they are now, as a fresh resolve would see them.
    const MailboxContext& user = session->Store;
    // Each level takes its own length plus one slash at the end of the path. For the levels Work
    // and 2024 that is 5 + 5 = 10, so a path of 40 characters keeps its first 30 as the owner's
    // directory. The std::min below keeps the subtraction from wrapping round.
    size_t levels = 0;
    for (const std::string& level : selected.Levels)
        levels += 1 + level.size();
    const std::string& path = view->Name.LockPath;
    std::string ownerDirectory = path.substr(0, path.size() - std::min(levels, path.size()));
    DWORD rights =
        EvaluateFolderRights(user.Server, user.Mailbox.c_str(), view->Name.DirectoryFd,
                             selected.OwnerIsUser ? kRightsAll : 0, selected.Owner.c_str(),
                             user.Domain.c_str(), ownerDirectory.c_str());
    // The view was opened earlier, so a read right withdrawn since then must count against this
    // shortcut too.
    return (rights & kRightRead) != 0 ? view->Folder : nullptr;
}

} // namespace

// Parses the whole request before it touches a folder. The selected folder is used if it is the
// one named; otherwise a temporary one is opened, scanned, counted and closed.
BOOL HandleStatus(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    // A cursor at npos right after the name means that no item list follows.
    if (argument == nullptr || session->Request.Cursor == ImapRequest::npos) {
        AppendResponseFormat(response, "%s %s for STATUS\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        SkipArguments(session);
        return SendResponse(session);
    }
    // Copied, because more calls of NextArgument follow and the name is needed until the reply.
    std::string name = argument;
    const std::string& text = session->Request.Text;
    size_t at = session->Request.Cursor;
    // Looks ahead in the text without moving the cursor, so a missing bracket is refused before an
    // argument is consumed.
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
    // Leaves by the break at the closing bracket, or when the text runs out. In the second case
    // closed is still false and the request is refused below.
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
        // An item named twice sets the same bit again and is answered once. RECENT, item 1, sets
        // the value 2.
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
    // An empty pair of brackets gets this far: it is closed properly but sets no bit.
    if (items == 0) {
        AppendResponseFormat(response, "%s BAD no status items\r\n", tag);
        return SendResponse(session);
    }
    DWORD code = 0;
    if (OpenFolder* selected = selectedFolderNamed(session, name)) {
        LockTwoFolders(session, selected);
        // \Recent stays: STATUS only counts the entries no session has claimed.
        DirStep step =
            ScanFolder(selected, session->View->Name.LockPath, nullptr, ScanMode{}, &code);
        // If no retry is granted, the counts come from the index as it stands.
        if (step == DirStep::Busy && RetryCommandLater(session))
            return TRUE;
        long long values[5];
        countFolder(selected, values);
        return answerStatus(session, name, items, values);
    }
    TemporaryFolder folder;
    if (!OpenTemporaryFolder(session, name.c_str(), kRightRead, &folder, &code)) {
        AppendResponseFormat(response, "%s NO STATUS cannot access mailbox %s\r\n", tag,
                             Printable(name).c_str());
        return SendResponse(session);
    }
    LockTwoFolders(session, folder.Folder);
    // \Recent stays: STATUS only counts the entries no session has claimed.
    DirStep step = ScanFolder(folder.Folder, folder.Name.LockPath, nullptr, ScanMode{}, &code);
    if (step == DirStep::Busy) {
        // Closed before the retry is asked for, because a repeated command starts from the
        // beginning and opens its own temporary folder.
        CloseTemporaryFolder(session, &folder);
        if (RetryCommandLater(session))
            return TRUE;
        // Waited long enough: the counts as the index has them.
        OpenTemporaryFolder(session, name.c_str(), kRightRead, &folder, &code);
        if (folder.Folder != nullptr)
            LockTwoFolders(session, folder.Folder);
    }
    // The reopen after a busy scan is judged here, by its folder pointer, since its return value
    // is not looked at.
    if (folder.Folder == nullptr) {
        AppendResponseFormat(response, "%s NO STATUS cannot access mailbox %s\r\n", tag,
                             Printable(name).c_str());
        return SendResponse(session);
    }
    long long values[5];
    countFolder(folder.Folder, values);
    // The numbers are in the local array by now, so the folder need not stay open while the reply
    // is built and sent.
    CloseTemporaryFolder(session, &folder);
    return answerStatus(session, name, items, values);
}

} // namespace foldergate
