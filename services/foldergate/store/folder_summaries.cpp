// The shared-folder summaries: merges after access-list reads and writes,
// the sharer lists, and the whole-list writes of the sweeper.
#include "services/foldergate/store/folder_summaries.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cofferhub.h"
#include "mailshelf.h"
#include "platform/ascii.h"
#include "platform/lock_stripes.h"
#include "platform/names.h"
#include "realmhub.h"
#include "services/foldergate/store/folder_names.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/string_list.h"

namespace foldergate {

namespace {

// Every read-modify-write of one summary file in this process, one at a
// time: a lock per file (in stripes by path), so that edits of different
// mailboxes' summaries, each a write and a rename, do not queue behind one
// another.
mvplatform::LockStripes<> g_summaryLocks;

// Different paths can share a stripe, and std::mutex is not recursive, so a thread holding one
// summary's lock must not ask for another. The functions below release theirs before they call one
// that locks.
std::mutex& summaryLock(const std::string& path) {
    return g_summaryLocks.forKey(path);
}

std::string inDirectory(const std::string& directory, const char* name) {
    return directory + "/" + name;
}

bool holds(const std::vector<std::string>& names, std::string_view name) {
    for (const std::string& known : names)
        if (mv::ascii::equalsNoCase(known, name))
            return true;
    return false;
}

// *exists is false whenever the list could not be loaded, which lets callers tell that from an
// empty list. An empty string marks the end of the entries.
std::vector<std::string> loadEntries(const std::string& path, bool* exists) {
    std::vector<std::string> entries;
    StringListFile* list = LoadStringListFile(path.c_str(), 0);
    *exists = list != nullptr;
    if (list == nullptr)
        return entries;
    for (const char* text = FirstString(list); *text != '\0'; text = NextString(list))
        entries.emplace_back(text);
    FreeStringListFile(&list);
    return entries;
}

// Call with the file's lock held. After the first failed append the rest are skipped and nothing
// is saved; the unlink then also removes the previous list at path.
BOOL saveEntries(const std::string& path, const std::vector<std::string>& entries,
                 PublishSync sync = PublishSync::FileAndFolder) {
    StringListFile* list = NewStringListFile();
    if (list == nullptr)
        return FALSE;
    BOOL ok = TRUE;
    for (const std::string& entry : entries)
        ok = ok && AppendString(list, entry.c_str());
    ok = ok && SaveStringListFile(list, path.c_str(), sync);
    FreeStringListFile(&list);
    if (!ok)
        unlink(path.c_str()); // no half list: LIST falls back to the folders
    return ok;
}

// "/a//" becomes "/a", but a lone "/" stays, so the root does not turn into "", which callers take
// as no directory.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

} // namespace

bool ValidAclIdentifier(std::string_view identifier) {
    if (mv::ascii::equalsNoCase(identifier, kAnybody))
        return true;
    if (identifier.empty() || identifier.size() > kMailboxNameMax || identifier[0] == ';')
        return false;
    for (char c : identifier) {
        // Where char is signed, a byte from 0x80 up would be negative and slip past the upper
        // bound without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            return false;
    }
    return MvIsSafeComponent(std::string(identifier).c_str()) != FALSE;
}

// Each line is judged alone: a later "none" does not remove a name collected earlier, unlike in
// EvaluateFolderRights. The result feeds summaries, which are only hints.
std::vector<std::string> LookupIdentifiers(std::string_view aclText) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < aclText.size()) {
        size_t lf = aclText.find('\n', start);
        size_t stop = lf == std::string_view::npos ? aclText.size() : lf;
        // A copy, because ParseAclLine writes terminators into its line and aclText is a read-only
        // view.
        std::string line(aclText.substr(start, stop - start));
        start = stop + 1;
        char* identifier = nullptr;
        DWORD rights = 0;
        if (ParseAclLine(line.data(), line.size(), &identifier, &rights) &&
            (rights & kRightLookup) != 0 && !holds(names, identifier))
            names.emplace_back(identifier);
    }
    return names;
}

std::string MailboxDirectoryByName(ServerHandle* server, const char* mailbox, const char* domain,
                                   bool* missing) {
    if (missing != nullptr)
        *missing = false;
    // "anybody" is a valid identifier but stands for no single mailbox. A name refused here leaves
    // *missing false, so PruneSharerList tests validity for itself.
    if (mailbox == nullptr || !ValidAclIdentifier(mailbox) ||
        mv::ascii::equalsNoCase(mailbox, kAnybody))
        return "";
    MailboxHandle* handle =
        OpenMailbox(server, mailbox, domain != nullptr && *domain != '\0' ? domain : nullptr);
    if (handle == nullptr) {
        // Only "not found" counts as missing. Any other failure to open may pass, and
        // PruneSharerList must not drop an owner because of it.
        if (missing != nullptr)
            *missing = GetLastError() == ERROR_FILE_NOT_FOUND;
        return "";
    }
    char directory[kFolderPathMax + 1] = "";
    bool found = GetMailboxDirectory(handle, directory, sizeof directory);
    CloseMailbox(handle);
    return found ? withoutTrailingSlash(directory) : "";
}

std::string DomainMailRoot(ServerHandle* server, const char* domain) {
    DomainHandle* handle = OpenDomain(server, domain != nullptr ? domain : "");
    if (handle == nullptr)
        return "";
    char folder[kFolderPathMax + 1] = "";
    DWORD size = sizeof folder;
    DWORD type = 0;
    // A property that is absent, too long for the buffer or not a string counts as no mail root,
    // and the caller gets "".
    if (!GetDomainProperty(handle, "MailInBoxDir", folder, &size, &type) || type != REG_SZ)
        folder[0] = '\0';
    folder[sizeof folder - 1] = '\0';
    CloseDomain(handle);
    return withoutTrailingSlash(folder);
}

int64_t FileWriteTimeNs(const std::string& path) {
    struct stat st {};
    // lstat reports on a link itself rather than its target. The -1 for a missing file sorts
    // before every real time, so comparisons treat it as oldest.
    if (lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

BOOL MergeAclSummary(const std::string& summaryPath, const int64_t* aclTimeNs,
                     std::string_view aclText) {
    // Most reads find the summary missing or current: one stat, no lock.
    auto nothingToMerge = [&] {
        // A missing summary is not created here; EnsureAclSummary does that. Without aclTimeNs the
        // time test is dropped, and any existing summary is merged into.
        int64_t summaryTime = FileWriteTimeNs(summaryPath);
        return summaryTime < 0 || (aclTimeNs != nullptr && summaryTime >= *aclTimeNs);
    };
    if (nothingToMerge())
        return FALSE;
    std::vector<std::string> granted = LookupIdentifiers(aclText);
    if (granted.empty())
        return FALSE;
    std::lock_guard<std::mutex> guard(summaryLock(summaryPath));
    // Asked again because another session may have merged this list, or removed the summary, while
    // this one waited for the lock.
    if (nothingToMerge())
        return FALSE;
    bool exists = false;
    std::vector<std::string> names = loadEntries(summaryPath, &exists);
    if (!exists)
        return FALSE;
    bool added = false;
    for (const std::string& name : granted) {
        // Tested on each turn, as the name just added may itself be "anybody". Names {bob} with
        // granted {carol, anybody, dave} become {bob, carol, anybody}.
        if (holds(names, kAnybody))
            break;
        if (!holds(names, name)) {
            names.push_back(name);
            added = true;
        }
    }
    if (added)
        return saveEntries(summaryPath, names);
    // Already in the summary: moving its time up to the list's spares every
    // later read this parse and the lock.
    if (aclTimeNs != nullptr) {
        // 1700000000500000000 splits into 1700000000 s and 500000000 ns. The exact time matters:
        // nothingToMerge uses >=, so equal times count as current.
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(*aclTimeNs / 1000000000);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(*aclTimeNs % 1000000000);
        utimensat(AT_FDCWD, summaryPath.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    return FALSE;
}

// Runs after a merge has added names. Without a mail root for the domain nothing is recorded, not
// even for the named users.
void RecordSharingOwner(ServerHandle* server, const std::string& ownerDirectory, const char* owner,
                        const char* domain) {
    std::string root = DomainMailRoot(server, domain);
    if (root.empty())
        return;
    bool exists = false;
    std::vector<std::string> names;
    {
        std::string summary = inDirectory(ownerDirectory, kAclSummaryName);
        std::lock_guard<std::mutex> guard(summaryLock(summary));
        // The names are copied out so that the lock is free before AddToSummaryList locks the
        // sharer lists, which may fall in the same stripe.
        names = loadEntries(summary, &exists);
    }
    for (const std::string& name : names) {
        if (mv::ascii::equalsNoCase(name, kAnybody)) {
            AddToSummaryList(inDirectory(root, kSharerListName), owner);
            continue;
        }
        std::string directory = MailboxDirectoryByName(server, name.c_str(), domain);
        if (!directory.empty())
            AddToSummaryList(inDirectory(directory, kSharerListName), owner);
    }
}

// The sharer lists are touched only when the merge saved new names, so a read that finds the
// summary current costs one stat and opens no other mailbox.
void NoteAclRead(ServerHandle* server, const std::string& ownerDirectory, const char* owner,
                 const char* domain, int64_t aclTimeNs, std::string_view aclText) {
    if (MergeAclSummary(inDirectory(ownerDirectory, kAclSummaryName), &aclTimeNs, aclText))
        RecordSharingOwner(server, ownerDirectory, owner, domain);
}

void EnsureAclSummary(ServerHandle* server, const std::string& ownerDirectory, const char* owner,
                      const char* domain, int folderFd) {
    std::string path = inDirectory(ownerDirectory, kAclSummaryName);
    {
        std::lock_guard<std::mutex> guard(summaryLock(path));
        // MergeAclSummary ignores a missing summary, so an empty one has to exist first. An
        // existing one is kept with its names.
        if (FileWriteTimeNs(path) < 0 && !saveEntries(path, {}))
            return;
    }
    std::string text;
    // No time is passed: a summary created just above is newer than the access list, and a time
    // test would skip the merge.
    if (folderFd >= 0 && ReadAclFile(folderFd, &text, nullptr) && !text.empty() &&
        MergeAclSummary(path, nullptr, text))
        RecordSharingOwner(server, ownerDirectory, owner, domain);
}

// Once it is gone, access-list reads merge nothing for this mailbox until EnsureAclSummary or
// WriteSummaryList makes the file again.
void DropAclSummary(const std::string& ownerDirectory) {
    std::string path = inDirectory(ownerDirectory, kAclSummaryName);
    std::lock_guard<std::mutex> guard(summaryLock(path));
    unlink(path.c_str());
}

bool AclSummaryExists(const std::string& ownerDirectory) {
    return access(inDirectory(ownerDirectory, kAclSummaryName).c_str(), R_OK) == 0;
}

// A false answer means "not shared" only if *exists is true. With a null or empty name only
// "anybody" can match.
bool AclSummaryNames(const std::string& ownerDirectory, const char* name, bool* exists) {
    std::vector<std::string> names =
        loadEntries(inDirectory(ownerDirectory, kAclSummaryName), exists);
    return holds(names, kAnybody) || (name != nullptr && *name != '\0' && holds(names, name));
}

BOOL WriteSummaryList(const std::string& path, const std::vector<std::string>& entries,
                      const int64_t* keepIfWrittenAfterNs) {
    std::lock_guard<std::mutex> guard(summaryLock(path));
    // Guards against a rebuild overwriting changes made after the given time. A list written at
    // exactly that time is replaced, and FALSE may mean either kept or not saved.
    if (keepIfWrittenAfterNs != nullptr && FileWriteTimeNs(path) > *keepIfWrittenAfterNs)
        return FALSE;
    return saveEntries(path, entries);
}

bool FolderSummaryCurrent(const std::string& path) {
    // The wall clock when the machine started, as file times count it.
    static const int64_t bootNs = [] {
        // Wall clock minus time since start, worked out once per process. At 1000.2 s with 300.5 s
        // up it is 700 s plus -0.3 s, so 699.7 s; the nanosecond part may be negative.
        timespec now{}, up{};
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_BOOTTIME, &up);
        return (static_cast<int64_t>(now.tv_sec) - up.tv_sec) * 1000000000 +
               (now.tv_nsec - up.tv_nsec);
    }();
    return FileWriteTimeNs(path) >= bootNs;
}

// edit runs with the lock held, so it must not call anything that locks a summary.
void EditFolderSummary(const std::string& path,
                       const std::function<bool(std::vector<std::string>&)>& edit) {
    std::lock_guard<std::mutex> guard(summaryLock(path));
    // Saving a list from before the start would give it a fresh time, and it would then pass as
    // current though names may be lost from it.
    if (!FolderSummaryCurrent(path))
        return;
    bool exists = false;
    std::vector<std::string> entries = loadEntries(path, &exists);
    // Unsynced: see the header. A name lost with the page cache is found by
    // the walk LIST makes of a summary from before the machine started.
    if (exists && edit(entries))
        saveEntries(path, entries, PublishSync::Nothing);
}

BOOL AddToSummaryList(const std::string& path, const char* text) {
    std::lock_guard<std::mutex> guard(summaryLock(path));
    return AddStringToFile(path.c_str(), text);
}

// Works in three steps: copy the list under the lock, check each owner without it, then remove the
// rejected ones under the lock. The checks open other mailboxes and would hold up every user of
// the stripe.
void PruneSharerList(ServerHandle* server, const char* name, const char* domain,
                     const std::string& listPath) {
    bool exists = false;
    std::vector<std::string> owners;
    {
        std::lock_guard<std::mutex> guard(summaryLock(listPath));
        owners = loadEntries(listPath, &exists);
    }
    if (!exists)
        return;
    std::vector<std::string> gone;
    for (const std::string& owner : owners) {
        bool missing = false;
        std::string directory = MailboxDirectoryByName(server, owner.c_str(), domain, &missing);
        if (directory.empty()) {
            // An owner whose mailbox exists but cannot be opened now, or has no directory, stays
            // on the list.
            if (missing || !ValidAclIdentifier(owner))
                gone.push_back(owner);
            continue;
        }
        bool summaryExists = false;
        // A summary that could not be read proves nothing about sharing, so its owner stays.
        if (!AclSummaryNames(directory, name, &summaryExists) && summaryExists)
            gone.push_back(owner);
    }
    if (gone.empty())
        return;
    // Reloaded under the lock: entries added meanwhile stay.
    std::lock_guard<std::mutex> guard(summaryLock(listPath));
    // If {ann, bob} was checked, bob was rejected and carol was added meanwhile, the list read
    // here is {ann, bob, carol} and {ann, carol} is saved. With nothing left to remove the file is
    // not rewritten.
    std::vector<std::string> current = loadEntries(listPath, &exists);
    std::vector<std::string> kept;
    for (const std::string& owner : current)
        if (!holds(gone, owner))
            kept.push_back(owner);
    if (exists && kept.size() != current.size())
        saveEntries(listPath, kept);
}

} // namespace foldergate
