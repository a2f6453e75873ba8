// LIST and LSUB of the personal namespace: from the owner's fldsum.imp when
// it keeps one, else by walking the INBOX directory.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "services/foldergate/folder_commands.h"
#include "platform/tree.h"
#include "services/foldergate/store/folder_files.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/string_list.h"

namespace foldergate {

namespace {

constexpr size_t kFullPatternMax = 515;

struct Listing {
    ImapSession* Session;
    const char* Kind; // "LIST" or "LSUB"
    bool Subscribed;  // LSUB
    std::string Reference;
    std::string Pattern; // reference followed by the pattern
    std::string Marker;  // "subscrib.imp." + the user
};

bool exists(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// One folder's line, when its rights and the kind allow it.
void listFolder(Listing& listing, int folderFd, const std::string& entry) {
    if (listing.Subscribed && !exists(folderFd, listing.Marker.c_str()) &&
        !exists(folderFd, "subscrib.imp"))
        return;
    ImapSession* session = listing.Session;
    DWORD rights =
        EvaluateFolderRights(session->Server, session->Store.Mailbox.c_str(), folderFd, kRightsAll,
                             session->Store.Mailbox.c_str(), session->Store.Domain.c_str());
    if ((rights & kRightLookup) == 0)
        return;
    bool selectable = (rights & kRightRead) != 0 && exists(folderFd, "folder.imp");
    ResponseBuffer& response = session->Response;
    AppendResponseFormat(response, "* %s %s\"/\" ", listing.Kind,
                         selectable ? "(\\Select) " : "(\\Noselect) ");
    // The reference as the client wrote it, then the rest of the name.
    std::string name = listing.Reference;
    name += entry.size() > listing.Reference.size() ? entry.substr(listing.Reference.size()) : "";
    AppendAtomOrString(response, name, '\0');
    AppendResponseText(response, "\r\n");
}

// The folders below dirFd, deeper ones before their parents.
void listByScan(Listing& listing, int dirFd, const std::string& prefix, size_t depth) {
    DIR* dir = MvOpenFolderListing(dirFd);
    if (dir == nullptr)
        return;
    std::vector<std::string> names;
    while (dirent* item = readdir(dir))
        if (item->d_type == DT_DIR || item->d_type == DT_UNKNOWN)
            if (ValidFolderLevel(item->d_name) && ValidFolderNameText(item->d_name))
                names.emplace_back(item->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& level : names) {
        std::string entry = prefix.empty() ? level : prefix + "/" + level;
        // The folder path bound bounds the depth too.
        if (entry.size() + 7 > kFolderPathMax)
            continue;
        int fd = openat(dirFd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        listByScan(listing, fd, entry, depth + 1);
        if (MatchFolderPattern(entry, listing.Pattern, '/'))
            listFolder(listing, fd, entry);
        close(fd);
    }
}

// From the summary; FALSE when it cannot be read.
bool listFromSummary(Listing& listing, int inboxFd, const std::string& summaryPath) {
    StringListFile* list = LoadStringListFile(summaryPath.c_str(), 0);
    if (list == nullptr)
        return false;
    for (const char* text = FirstString(list); *text != '\0'; text = NextString(list)) {
        std::string entry = text;
        if (!MatchFolderPattern(entry, listing.Pattern, '/'))
            continue;
        MappedName mapped;
        if (!MapMailboxName(listing.Session->Store, entry.c_str(), &mapped) || mapped.IsInbox)
            continue;
        int fd = dup(inboxFd);
        for (size_t i = 1; fd >= 0 && i < mapped.Levels.size(); ++i) {
            int next = openat(fd, mapped.Levels[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        if (fd < 0)
            continue;
        listFolder(listing, fd, entry);
        close(fd);
    }
    FreeStringListFile(&list);
    return true;
}

BOOL listFolders(ImapSession* session, bool subscribed) {
    EnterResponseState(session);
    const char* kind = subscribed ? "LSUB" : "LIST";
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* error = nullptr;
    const char* reference = NextArgument(session, &error);
    const char* pattern = reference != nullptr ? NextArgument(session, &error) : nullptr;
    if (reference == nullptr || pattern == nullptr) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s %s for %s\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments", kind);
        return SendResponse(session);
    }
    Listing listing{session,
                    kind,
                    subscribed,
                    reference,
                    std::string(reference) + pattern,
                    "subscrib.imp." + session->Store.Mailbox};
    if (session->Request.Cursor != ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s BAD too many arguments for %s\r\n", tag, kind);
        return SendResponse(session);
    }
    if (listing.Reference.find_first_of("*%") != std::string::npos) {
        AppendResponseFormat(response, "%s NO a reference cannot contain wild chars %s\r\n", tag,
                             kind);
        return SendResponse(session);
    }
    // The shared namespace comes with shared folders; no other "#" namespace
    // exists, so such a pattern lists nothing.
    if (listing.Pattern.empty() || listing.Pattern[0] == '#' ||
        listing.Pattern.size() > kFullPatternMax) {
        if (listing.Pattern.empty() && !subscribed)
            AppendResponseFormat(response, "* %s (\\Noselect) \"/\" \"\"\r\n", kind);
        AppendResponseFormat(response, "%s OK %s completed\r\n", tag, kind);
        return SendResponse(session);
    }
    const std::string& directory = session->Store.MailboxDirectory;
    int mailboxFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int inboxFd = mailboxFd < 0
                      ? -1
                      : openat(mailboxFd, "INBOX", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (mailboxFd >= 0)
        close(mailboxFd);
    if (inboxFd < 0) {
        AppendResponseFormat(response, "%s NO cannot open mailbox %s in domain %s\r\n", tag,
                             session->Store.Mailbox.c_str(), session->Store.Domain.c_str());
        return SendResponse(session);
    }
    if (MatchFolderPattern("INBOX", listing.Pattern, '/') &&
        (!subscribed || exists(inboxFd, listing.Marker.c_str()) || exists(inboxFd, "subscrib.imp")))
        AppendResponseFormat(response, "* %s (\\Select \\Noinferiors) \"/\" INBOX\r\n", kind);
    if (!listFromSummary(listing, inboxFd, directory + "/fldsum.imp"))
        listByScan(listing, inboxFd, "", 0);
    close(inboxFd);
    AppendResponseFormat(response, "%s OK %s completed\r\n", tag, kind);
    return SendResponse(session);
}

} // namespace

BOOL HandleList(ImapSession* session) {
    return listFolders(session, false);
}

BOOL HandleLsub(ImapSession* session) {
    return listFolders(session, true);
}

} // namespace foldergate
