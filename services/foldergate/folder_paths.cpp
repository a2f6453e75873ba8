// Steps the folder commands share: pattern matching, folder path creation,
// the folder summary's upkeep, error texts and the in-use check.
#include "services/foldergate/folder_commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/ascii.h"
#include "platform/error_text.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/folder_summaries.h"

namespace foldergate {

namespace {

// Folds ASCII letters alone, whatever the locale; bytes outside A-Z pass unchanged, so non-ASCII
// letters match just when their bytes are equal.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The owner's mailbox directory: the session's own, or another mailbox's of
// the session's domain. "" when it cannot be had.
std::string ownerDirectory(ImapSession* session, const MappedName& mapped) {
    if (mapped.OwnerIsUser)
        return session->Store.MailboxDirectory;
    const std::string& domain = session->Store.Domain;
    // The handle is needed only for the directory lookup and is closed below whether or not that
    // lookup succeeds.
    MailboxHandle* owner = OpenMailbox(session->Server, mapped.Owner.c_str(),
                                       domain.empty() ? nullptr : domain.c_str());
    char directory[kFolderPathMax + 1] = "";
    bool found = owner != nullptr && GetMailboxDirectory(owner, directory, sizeof directory);
    if (owner != nullptr)
        CloseMailbox(owner);
    return found ? directory : "";
}

} // namespace

// Builds one row per pattern character instead of backtracking, so many wildcards cannot blow up
// the work. For the name "a/b" the row starts as 1000; "%" turns it into 1100, whose last cell is
// 0, so there is no match, while "*" gives 1111 and matches.
bool MatchFolderPattern(std::string_view name, std::string_view pattern, char delimiter) {
    // matched[j]: the pattern so far matches the first j characters of name.
    std::vector<char> matched(name.size() + 1, 0);
    std::vector<char> next(name.size() + 1, 0);
    // Before any pattern character only the empty prefix matches, so an empty pattern matches an
    // empty name alone.
    matched[0] = 1;
    for (char p : pattern) {
        if (p == '*') {
            char any = 0;
            for (size_t j = 0; j <= name.size(); ++j)
                next[j] = any = static_cast<char>(any | matched[j]);
        } else if (p == '%') {
            char run = 0;
            for (size_t j = 0; j <= name.size(); ++j) {
                // A run begins at any prefix already matched and goes on until it would take in a
                // delimiter. With "a/%" on "a/b" the run begins after the slash, where "a/" has
                // matched, and then covers "b".
                run = static_cast<char>(matched[j] | (j > 0 && run && name[j - 1] != delimiter));
                next[j] = run;
            }
        } else {
            // A literal uses up one character, so it can't match the empty prefix. The cell must
            // be cleared by hand because the row still holds values from an earlier round.
            next[0] = 0;
            for (size_t j = 1; j <= name.size(); ++j)
                next[j] = static_cast<char>(matched[j - 1] && lower(name[j - 1]) == lower(p));
        }
        matched.swap(next);
    }
    return matched[name.size()] != 0;
}

std::string FolderPath::Directory() const {
    std::string path = MailboxDirectory;
    for (const std::string& level : Levels)
        path += "/" + level;
    return path;
}

std::string SummaryName(const std::vector<std::string>& levels) {
    std::string name;
    // Starts at 1 to leave out the leading "INBOX": {"INBOX", "a", "b"} gives "a/b".
    for (size_t i = 1; i < levels.size(); ++i)
        name += (i > 1 ? "/" : "") + levels[i];
    return name;
}

// Checks the name, maps it to an owner and levels, then walks down from the owner's INBOX.
// Failures after the mapping leave *out partly filled, so it is meaningful on success only. For
// INBOX itself the descriptor returned is INBOX's own, not its parent's.
int CreateFolderPath(ImapSession* session, const std::string& name, bool makeLast, FolderPath* out,
                     const char** reason) {
    *reason = "";
    std::string_view text = name;
    if (!text.empty() && text[0] == '#') {
        size_t slash = text.find('/');
        if (slash == std::string_view::npos) {
            *reason = "cannot create name spaces";
            return -1;
        }
        if (!mv::ascii::equalsNoCase(text.substr(0, slash), "#shared")) {
            *reason = "namespace not recognised";
            return -1;
        }
        size_t ownerEnd = text.find('/', slash + 1);
        if (ownerEnd == std::string_view::npos) {
            *reason = "cannot create users";
            return -1;
        }
        // "#shared/bob/x" has its owner slash at 11 and length 13, so it passes; "#shared/bob/"
        // has length 12 and is refused as naming no folder.
        if (ownerEnd + 1 >= text.size()) {
            *reason = "no folder name specified";
            return -1;
        }
    } else {
        // One leading slash is dropped, so "/a" and "a" name the same folder and "/" alone counts
        // as empty.
        if (!text.empty() && text[0] == '/')
            text.remove_prefix(1);
        if (text.empty()) {
            *reason = "no folder name specified";
            return -1;
        }
    }
    MappedName mapped;
    if (!MapMailboxName(session->Store, std::string(text).c_str(), &mapped))
        return -1;
    out->Owner = mapped.Owner;
    out->OwnerIsUser = mapped.OwnerIsUser;
    out->Levels = mapped.Levels;
    out->MailboxDirectory = ownerDirectory(session, mapped);
    if (out->MailboxDirectory.empty()) {
        *reason = "user or mailbox does not exist";
        return -1;
    }
    if (out->Levels.size() > 2 && out->Levels[1] == "INBOX") {
        *reason = "cannot create sub-folders in inbox";
        return -1;
    }
    // One character is kept in reserve: a path of exactly kFolderPathMax characters is already
    // refused, with *reason left "".
    if (out->Directory().size() + 1 > kFolderPathMax)
        return -1;
    int fd = open(out->MailboxDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // INBOX is opened but never made here; a missing one is reported as a missing mailbox.
    int next = fd < 0 ? -1 : openat(fd, "INBOX", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    if (next < 0) {
        *reason = "user or mailbox does not exist";
        return -1;
    }
    fd = next;
    const std::string& domain = session->Store.Domain;
    // On refusal this sets *reason and closes the descriptor it was given, so callers return at
    // once and must not close it again. On success the descriptor stays open.
    auto mayCreateIn = [&](int parentFd) {
        DWORD rights =
            EvaluateFolderRights(session->Server, session->Store.Mailbox.c_str(), parentFd,
                                 out->OwnerIsUser ? kRightsAll : 0, out->Owner.c_str(),
                                 domain.c_str(), out->MailboxDirectory.c_str());
        if ((rights & kRightCreate) != 0)
            return true;
        *reason = "you do not have the necessary rights";
        close(parentFd);
        return false;
    };
    size_t last = out->Levels.size() - 1;
    for (size_t i = 1; i < out->Levels.size(); ++i) {
        // The last level's parent is asked first, whether the folder exists
        // or not: without the right nobody learns what the owner has there.
        if (i == last && !mayCreateIn(fd))
            return -1;
        // The caller receives the parent directory without learning whether the last level exists.
        // Missing levels above it have been made by now.
        if (i == last && !makeLast)
            return fd;
        const char* level = out->Levels[i].c_str();
        next = openat(fd, level, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Only a missing entry leads to creation. A link or a plain file under that name fails
        // with another error and ends in the failure below.
        if (next < 0 && errno == ENOENT) {
            // The last level's parent was already checked at the top of the loop; levels above it
            // need the right only when they are missing.
            if (i != last && !mayCreateIn(fd))
                return -1;
            // EEXIST means someone else made the entry after the openat above. It is accepted, and
            // the directory is synced here too, since the other maker may not have done so yet.
            // The second openat still refuses anything but a real directory.
            if (mkdirat(fd, level, 0700) == 0 || errno == EEXIST) {
                SyncDirectory(fd);
                next = openat(fd, level, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        // Levels made earlier in the walk are not removed when a later one fails.
        if (next < 0) {
            *reason = "cannot create intermediate folder";
            close(fd);
            return -1;
        }
        // A folder that was already there succeeds just like a new one, and the caller is not told
        // which it was.
        if (i == last) {
            close(next);
            return fd;
        }
        close(fd);
        fd = next;
    }
    return fd; // INBOX itself: its parent is not handed out
}

void SystemErrorText(DWORD code, char* buffer, size_t size) {
    const char* text = MvErrorText(code);
    if (text != nullptr)
        std::snprintf(buffer, size, "%s", text);
    else
        std::snprintf(buffer, size, "res=%d", static_cast<int>(code));
}

namespace {

std::string summaryPath(const std::string& mailboxDirectory) {
    return mailboxDirectory + "/" + kFolderSummaryName;
}

} // namespace

// The edit callback returns whether it changed the list. INBOX, whose summary name is "", has no
// entry to keep.
void NoteFolderInSummary(const std::string& mailboxDirectory, const std::string& name, bool added) {
    if (name.empty())
        return;
    // Only the sweeper makes the file: a missing one stays missing.
    EditFolderSummary(summaryPath(mailboxDirectory), [&](std::vector<std::string>& entries) {
        auto same = [&](const std::string& entry) { return mv::ascii::equalsNoCase(entry, name); };
        if (added) {
            if (std::any_of(entries.begin(), entries.end(), same))
                return false;
            entries.push_back(name);
            return true;
        }
        // Removes this name in any case spelling but leaves the entries below it: dropping "a"
        // keeps "a/b".
        size_t before = entries.size();
        entries.erase(std::remove_if(entries.begin(), entries.end(), same), entries.end());
        return entries.size() != before;
    });
}

void NoteFolderPathInSummary(const std::string& mailboxDirectory, const std::string& name) {
    if (name.empty())
        return;
    EditFolderSummary(summaryPath(mailboxDirectory), [&](std::vector<std::string>& entries) {
        // For "a/b/c" the loop handles "a", "a/b" and then, with slash at npos, the whole name.
        // The exit test must come before the step, which would otherwise add 1 to npos.
        bool changed = false;
        // The levels above first, as the walk that builds the file has them.
        for (size_t slash = name.find('/');; slash = name.find('/', slash + 1)) {
            std::string level = name.substr(0, slash);
            auto same = [&](const std::string& entry) {
                return mv::ascii::equalsNoCase(entry, level);
            };
            if (std::none_of(entries.begin(), entries.end(), same)) {
                entries.push_back(level);
                changed = true;
            }
            if (slash == std::string::npos)
                return changed;
        }
    });
}

// Takes the folder out of the old owner's list while collecting the tails below it, then adds
// those tails under the new name. The first edit must run before the last, which reads what it
// gathered.
void MoveBetweenFolderSummaries(const std::string& fromDirectory, const std::string& oldName,
                                const std::string& toDirectory, const std::string& newName) {
    if (oldName.empty() || newName.empty())
        return;
    // What lay below the folder (its own name as "").
    std::vector<std::string> below{""};
    EditFolderSummary(summaryPath(fromDirectory), [&](std::vector<std::string>& entries) {
        size_t before = entries.size();
        entries.erase(std::remove_if(
                          entries.begin(), entries.end(),
                          [&](const std::string& entry) {
                              // remove_if calls this once per entry, so each tail is collected
                              // once. The length test guards the index after it, and the slash
                              // keeps siblings out: for "a/b", "a/b/c" yields the tail "/c" while
                              // "a/bc" stays.
                              std::string_view text = entry;
                              if (text.size() <= oldName.size() || text[oldName.size()] != '/' ||
                                  !mv::ascii::equalsNoCase(text.substr(0, oldName.size()), oldName))
                                  return mv::ascii::equalsNoCase(text, oldName);
                              below.emplace_back(text.substr(oldName.size()));
                              return true;
                          }),
                      entries.end());
        return entries.size() != before;
    });
    // Run before the tails are added, so that the new name and the levels above it come ahead of
    // its subfolders.
    NoteFolderPathInSummary(toDirectory, newName);
    EditFolderSummary(summaryPath(toDirectory), [&](std::vector<std::string>& entries) {
        bool changed = false;
        for (const std::string& rest : below) {
            std::string name = newName + rest;
            auto same = [&](const std::string& entry) {
                return mv::ascii::equalsNoCase(entry, name);
            };
            if (std::none_of(entries.begin(), entries.end(), same)) {
                entries.push_back(name);
                changed = true;
            }
        }
        return changed;
    });
}

// Rewrites existing entries only: it does not add levels above newName, and nothing is added when
// oldName has no entry. A rename that changes only letter case leaves the list as it is, because
// entries are compared without case.
void RenameInFolderSummary(const std::string& mailboxDirectory, const std::string& oldName,
                           const std::string& newName) {
    if (oldName.empty() || newName.empty() || mv::ascii::equalsNoCase(oldName, newName))
        return;
    EditFolderSummary(summaryPath(mailboxDirectory), [&](std::vector<std::string>& entries) {
        // The renamed names go after the others, the folder before its subfolders.
        std::vector<std::string> kept, renamed;
        for (const std::string& entry : entries) {
            std::string_view text = entry;
            // Renaming "a" to "x" turns "a" into "x" and "a/b" into "x/b", while "ab" is kept.
            if (mv::ascii::equalsNoCase(text, oldName))
                renamed.push_back(newName);
            else if (text.size() > oldName.size() && text[oldName.size()] == '/' &&
                     mv::ascii::equalsNoCase(text.substr(0, oldName.size()), oldName))
                renamed.push_back(newName + std::string(text.substr(oldName.size())));
            else
                kept.push_back(entry);
        }
        if (renamed.empty())
            return false;
        kept.insert(kept.end(), renamed.begin(), renamed.end());
        entries.swap(kept);
        return true;
    });
}

// Callers should test the directory, not the name, for failure: an empty name also stands for
// INBOX, and the name can be set while the directory stays empty.
void SummaryPlace(const ImapSession* session, const ResolvedFolder& folder,
                  std::string* mailboxDirectory, std::string* name) {
    MappedName mapped;
    name->clear();
    mailboxDirectory->clear();
    if (!MapMailboxName(session->Store, folder.SelectedName.c_str(), &mapped))
        return;
    *name = SummaryName(mapped.Levels);
    // LockPath is the owner's directory followed by "/INBOX" and the levels.
    size_t tail = std::string("/INBOX").size() + (name->empty() ? 0 : name->size() + 1);
    // For "/m/bob/INBOX/a/b" and the name "a/b" the tail is 6 + 4 = 10 of 16 characters, leaving
    // "/m/bob". A path no longer than the tail leaves the directory empty and avoids an unsigned
    // wrap.
    if (folder.LockPath.size() > tail)
        *mailboxDirectory = folder.LockPath.substr(0, folder.LockPath.size() - tail);
}

} // namespace foldergate
