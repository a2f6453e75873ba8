// LIST and LSUB of the personal and the shared namespace: a mailbox's folders
// from its owner's fldsum.imp when it keeps one, else by walking the INBOX
// directory; the owners that share with the user from the aclsum2.imp lists.
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "services/foldergate/folder_commands.h"
#include "platform/ascii.h"
#include "platform/tree.h"
#include "services/foldergate/store/folder_files.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/folder_summaries.h"
#include "services/foldergate/store/string_list.h"

namespace foldergate {

namespace {

constexpr size_t kFullPatternMax = 515;

struct Listing {
    ImapSession* Session = nullptr;
    const char* Kind = "LIST";
    bool Subscribed = false; // LSUB
    std::string Reference;
    std::string Pattern; // reference followed by the pattern
    std::string Marker;  // "subscrib.imp." + the user
    // The mailbox being listed: the user's own, or another's under "#shared/".
    std::string Owner;
    std::string OwnerDirectory; // its MailboxDirectory, without "/"
    bool OwnerIsUser = true;
    std::string Prefix; // printed before each name: "" or "#shared/<owner>/"
    DWORD DefaultRights = kRightsAll;
    bool Build = false; // the owner has no aclsum.imp: this listing makes it
    // LSUB: the folders listed, and the unlisted parents of subscribed
    // folders the pattern does not reach ("a/%" with a/b/c subscribed: a/b).
    std::vector<std::string> Listed;
    std::vector<std::string> Parents;
};

bool exists(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool subscribedHere(const Listing& listing, int folderFd) {
    return exists(folderFd, listing.Marker.c_str()) ||
           (listing.OwnerIsUser && exists(folderFd, "subscrib.imp"));
}

DWORD rightsHere(Listing& listing, int folderFd) {
    ImapSession* session = listing.Session;
    if (listing.Build)
        EnsureAclSummary(session->Server, listing.OwnerDirectory, listing.Owner.c_str(),
                         session->Store.Domain.c_str(), folderFd);
    return EvaluateFolderRights(session->Server, session->Store.Mailbox.c_str(), folderFd,
                                listing.DefaultRights, listing.Owner.c_str(),
                                session->Store.Domain.c_str(), listing.OwnerDirectory.c_str());
}

// The name a folder is shown by: the prefix, the reference as the client
// wrote it, then the rest of the name.
std::string shownName(const Listing& listing, const std::string& entry) {
    std::string name = listing.Prefix + listing.Reference;
    name += entry.size() > listing.Reference.size() ? entry.substr(listing.Reference.size()) : "";
    return name;
}

// One folder's line, when its rights and the kind allow it.
void listFolder(Listing& listing, int folderFd, const std::string& entry) {
    if (listing.Subscribed && !subscribedHere(listing, folderFd))
        return;
    DWORD rights = rightsHere(listing, folderFd);
    if ((rights & kRightLookup) == 0)
        return;
    bool selectable = (rights & kRightRead) != 0 && exists(folderFd, "folder.imp");
    ResponseBuffer& response = listing.Session->Response;
    AppendResponseFormat(response, "* %s %s\"/\" ", listing.Kind,
                         selectable ? "(\\Select) " : "(\\Noselect) ");
    AppendAtomOrString(response, shownName(listing, entry), '\0');
    AppendResponseText(response, "\r\n");
    if (listing.Subscribed)
        listing.Listed.push_back(entry);
}

// The parents of a folder that the pattern matches.
std::vector<std::string> matchingParents(const Listing& listing, const std::string& entry) {
    std::vector<std::string> matched;
    for (size_t slash = entry.find('/'); slash != std::string::npos;
         slash = entry.find('/', slash + 1))
        if (MatchFolderPattern(entry.substr(0, slash), listing.Pattern, '/'))
            matched.push_back(entry.substr(0, slash));
    return matched;
}

// LSUB of a subscribed folder the pattern does not match: its parents that
// the pattern matches are shown instead (as \Noselect, once each), so that a
// client walking the tree level by level finds the way down to it.
void noteSubscribedBelow(Listing& listing, int folderFd, const std::string& entry) {
    std::vector<std::string> matched = matchingParents(listing, entry);
    if (matched.empty() || !subscribedHere(listing, folderFd) ||
        (rightsHere(listing, folderFd) & kRightLookup) == 0)
        return;
    for (std::string& parent : matched)
        if (std::find(listing.Parents.begin(), listing.Parents.end(), parent) ==
            listing.Parents.end())
            listing.Parents.push_back(std::move(parent));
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
        else if (listing.Subscribed)
            noteSubscribedBelow(listing, fd, entry);
        close(fd);
    }
}

// The walk's order: a folder's levels compared one by one in byte order, and
// everything below a folder before the folder itself.
bool beforeInWalk(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (true) {
        size_t aEnd = std::min(a.find('/', i), a.size());
        size_t bEnd = std::min(b.find('/', i), b.size());
        int order = a.compare(i, aEnd - i, b, i, bEnd - i);
        if (order != 0)
            return order < 0;
        if (aEnd == a.size() || bEnd == b.size())
            return aEnd != a.size(); // a lies below b
        i = aEnd + 1;
    }
}

// The summary's names with the levels above each (a file written before
// it kept them may lack them), once each, in the walk's order: the answer
// is the walk's whether or not the summary exists.
std::vector<std::string> summaryEntries(StringListFile* list) {
    std::vector<std::string> entries;
    for (const char* text = FirstString(list); *text != '\0'; text = NextString(list)) {
        std::string entry = text;
        for (size_t slash = entry.find('/'); slash != std::string::npos;
             slash = entry.find('/', slash + 1))
            entries.push_back(entry.substr(0, slash));
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), beforeInWalk);
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

// From the owner's summary; FALSE when it cannot be read or may have lost
// names to a restart of the machine.
bool listFromSummary(Listing& listing, int inboxFd) {
    std::string summaryPath = listing.OwnerDirectory + "/" + kFolderSummaryName;
    if (!FolderSummaryCurrent(summaryPath))
        return false;
    StringListFile* list = LoadStringListFile(summaryPath.c_str(), 0);
    if (list == nullptr)
        return false;
    std::vector<std::string> entries;
    try {
        entries = summaryEntries(list);
    } catch (const std::bad_alloc&) {
        FreeStringListFile(&list);
        return false;
    }
    FreeStringListFile(&list);
    for (const std::string& entry : entries) {
        bool matches = MatchFolderPattern(entry, listing.Pattern, '/');
        if (!matches && !(listing.Subscribed && !matchingParents(listing, entry).empty()))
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
        if (matches)
            listFolder(listing, fd, entry);
        else
            noteSubscribedBelow(listing, fd, entry);
        close(fd);
    }
    return true;
}

int openInbox(const std::string& mailboxDirectory) {
    return open((mailboxDirectory + "/INBOX").c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void listMailboxFolders(Listing& listing, int inboxFd) {
    listing.Listed.clear();
    listing.Parents.clear();
    if (!listFromSummary(listing, inboxFd))
        listByScan(listing, inboxFd, "", 0);
    for (const std::string& parent : listing.Parents) {
        if (std::find(listing.Listed.begin(), listing.Listed.end(), parent) != listing.Listed.end())
            continue;
        AppendResponseFormat(listing.Session->Response, "* %s (\\Noselect) \"/\" ", listing.Kind);
        AppendAtomOrString(listing.Session->Response, shownName(listing, parent), '\0');
        AppendResponseText(listing.Session->Response, "\r\n");
    }
}

bool hasWildcard(std::string_view text) {
    return text.find_first_of("*%") != std::string_view::npos;
}

// One owner's mailbox under "#shared/": rest is the pattern below the owner.
void listSharedMailbox(Listing base, const std::string& owner, const std::string& rest,
                       bool restHasWildcard) {
    ImapSession* session = base.Session;
    const MailboxContext& user = session->Store;
    bool own = mv::ascii::equalsNoCase(owner, user.Mailbox);
    // The user's own mailbox only by its name, and never as an empty name.
    if (own && (restHasWildcard || rest.empty()))
        return;
    if (owner.size() > kMailboxNameMax || !ValidFolderLevel(owner))
        return;
    Listing listing = std::move(base);
    listing.Owner = own ? user.Mailbox : owner;
    listing.OwnerIsUser = own;
    listing.OwnerDirectory =
        own ? user.MailboxDirectory
            : MailboxDirectoryByName(session->Server, owner.c_str(), user.Domain.c_str());
    if (listing.OwnerDirectory.empty())
        return;
    listing.DefaultRights = own ? kRightsAll : 0;
    if (own) {
        listing.Build = !AclSummaryExists(listing.OwnerDirectory);
    } else {
        // Another owner shows only when it shares with the user or anybody.
        bool summary = false;
        if (!AclSummaryNames(listing.OwnerDirectory, user.Mailbox.c_str(), &summary))
            return;
        listing.Prefix = "#shared/" + owner;
        if (rest.empty()) {
            AppendResponseFormat(session->Response, "* %s (\\Noselect) \"/\" ", listing.Kind);
            AppendAtomOrString(session->Response, listing.Prefix, '\0');
            AppendResponseText(session->Response, "\r\n");
            return;
        }
        listing.Prefix += "/";
    }
    int inboxFd = openInbox(listing.OwnerDirectory);
    if (inboxFd < 0)
        return;
    if (MatchFolderPattern("INBOX", rest, '/') &&
        (!listing.Subscribed || subscribedHere(listing, inboxFd)) &&
        (rightsHere(listing, inboxFd) & kRightLookup) != 0) {
        AppendResponseFormat(session->Response, "* %s (\\Select \\Noinferiors) \"/\" ",
                             listing.Kind);
        AppendAtomOrString(session->Response, listing.Prefix + "INBOX", '\0');
        AppendResponseText(session->Response, "\r\n");
    }
    // The reference without the part the prefix already spells.
    size_t common = 0;
    while (common < listing.Reference.size() && common < listing.Prefix.size() &&
           mv::ascii::lower(listing.Reference[common]) == mv::ascii::lower(listing.Prefix[common]))
        ++common;
    listing.Reference.erase(0, common);
    listing.Pattern = rest;
    listMailboxFolders(listing, inboxFd);
    close(inboxFd);
}

void addOwners(const std::string& listPath, std::vector<std::string>& owners) {
    StringListFile* list = LoadStringListFile(listPath.c_str(), 0);
    if (list == nullptr)
        return;
    for (const char* text = FirstString(list); *text != '\0'; text = NextString(list)) {
        bool known = false;
        for (const std::string& owner : owners)
            known = known || mv::ascii::equalsNoCase(owner, text);
        if (!known)
            owners.emplace_back(text);
    }
    FreeStringListFile(&list);
}

// The shared namespace; FALSE when the pattern's first level is not it.
bool listSharedFolders(Listing& listing) {
    constexpr std::string_view kRoot = "#shared";
    const std::string& full = listing.Pattern;
    size_t slash = full.find('/');
    if (!MatchFolderPattern(kRoot, std::string_view(full).substr(0, slash), '/'))
        return false;
    ImapSession* session = listing.Session;
    std::string shared;
    if (slash != std::string::npos) {
        shared = std::string(kRoot) + full.substr(slash);
    } else if (size_t star = full.find('*'); star != std::string::npos) {
        shared = std::string(kRoot) + "/" + full.substr(star);
    } else {
        // The namespace's root itself, which holds no messages.
        if (!listing.Subscribed)
            AppendResponseFormat(session->Response, "* %s (\\Noselect) \"/\" \"#shared\"\r\n",
                                 listing.Kind);
        return true;
    }
    std::string after = shared.substr(kRoot.size() + 1);
    size_t ownerEnd = after.find('/');
    std::string ownerLevel = after.substr(0, ownerEnd);
    std::string rest = ownerEnd == std::string::npos ? "" : after.substr(ownerEnd + 1);
    if (!hasWildcard(ownerLevel)) {
        listSharedMailbox(listing, ownerLevel, rest, hasWildcard(rest));
        return true;
    }
    std::string mask = ownerLevel;
    std::replace(mask.begin(), mask.end(), '%', '*');
    if (ownerEnd == std::string::npos)
        rest = ownerLevel.back() == '*' ? "*" : "";
    const MailboxContext& user = session->Store;
    std::string root = DomainMailRoot(session->Server, user.Domain.c_str());
    if (root.empty() || user.MailboxDirectory.empty())
        return true;
    // Owners sharing with anybody first, then those sharing with the user.
    std::vector<std::string> owners;
    addOwners(root + "/" + kSharerListName, owners);
    addOwners(user.MailboxDirectory + "/" + kSharerListName, owners);
    for (const std::string& owner : owners)
        if (MatchFolderPattern(owner, mask, '/'))
            listSharedMailbox(listing, owner, rest, true);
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
    Listing listing;
    listing.Session = session;
    listing.Kind = kind;
    listing.Subscribed = subscribed;
    listing.Reference = reference;
    listing.Pattern = std::string(reference) + pattern;
    listing.Marker = "subscrib.imp." + session->Store.Mailbox;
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
    // No "#" namespace other than the shared one exists: such a pattern
    // lists nothing.
    if (listing.Pattern.empty() || listing.Pattern[0] == '#' ||
        listing.Pattern.size() > kFullPatternMax) {
        if (listing.Pattern.empty() && !subscribed)
            AppendResponseFormat(response, "* %s (\\Noselect) \"/\" \"\"\r\n", kind);
        else if (!listing.Pattern.empty() && listing.Pattern.size() <= kFullPatternMax)
            listSharedFolders(listing);
        AppendResponseFormat(response, "%s OK %s completed\r\n", tag, kind);
        return SendResponse(session);
    }
    const std::string& directory = session->Store.MailboxDirectory;
    int inboxFd = directory.empty() ? -1 : openInbox(directory);
    if (inboxFd < 0) {
        AppendResponseFormat(response, "%s NO cannot open mailbox %s in domain %s\r\n", tag,
                             session->Store.Mailbox.c_str(), session->Store.Domain.c_str());
        return SendResponse(session);
    }
    listing.Owner = session->Store.Mailbox;
    listing.OwnerDirectory = directory;
    listing.Build = !AclSummaryExists(directory);
    if (MatchFolderPattern("INBOX", listing.Pattern, '/')) {
        if (listing.Build)
            EnsureAclSummary(session->Server, directory, listing.Owner.c_str(),
                             session->Store.Domain.c_str(), inboxFd);
        if (!subscribed || subscribedHere(listing, inboxFd))
            AppendResponseFormat(response, "* %s (\\Select \\Noinferiors) \"/\" INBOX\r\n", kind);
    }
    listMailboxFolders(listing, inboxFd);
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
