// Folder names: syntax, mapping to directories, and ResolveMailbox.
#include "services/foldergate/store/folder_names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "mailshelf.h"
#include "platform/ascii.h"
#include "platform/names.h"
#include "services/foldergate/store/folder_rights.h"

namespace foldergate {

namespace {

// Turns a mailbox name as a client gives it into an open folder directory with the user's rights
// on it. MapMailboxName works on text alone: it checks the characters, picks the owner and splits
// the rest into directory levels. ResolveMailbox then finds the owner's base directory, opens the
// levels one below the other and compares the rights found with those asked for. On success the
// caller owns the descriptor in the result until CloseResolvedFolder, or until the same result is
// resolved into again.
constexpr std::string_view kShared = "#shared/";
constexpr std::string_view kInbox = "INBOX";

bool endsWithNoCase(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           mv::ascii::equalsNoCase(text.substr(text.size() - tail.size()), tail);
}

bool isInbox(std::string_view text) {
    return mv::ascii::equalsNoCase(text, kInbox);
}

// Leaves out as filled so far, so that a NoWrite set before the refusal still reaches
// ResolveMailbox.
BOOL refuse(MappedName* out) {
    (void)out;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
}

// Splits rest into levels after "INBOX"; FALSE when a level is not allowed.
bool addLevels(std::string_view rest, MappedName* out) {
    // Folders lie below the INBOX directory: "Work/Old" gives INBOX, Work, Old. An empty level is
    // refused, so "Work//Old", "Work/" and an empty name all fail.
    out->Levels.assign(1, std::string(kInbox));
    if (isInbox(rest)) {
        out->IsInbox = true;
        return true;
    }
    size_t start = 0;
    for (;;) {
        size_t slash = rest.find('/', start);
        std::string_view level = rest.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!ValidFolderLevel(level))
            return false;
        // A first level INBOX is spelt as the INBOX directory is.
        out->Levels.emplace_back(start == 0 && isInbox(level) ? kInbox : level);
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace

// Decodes the runs between & and - into UTF-16 units, just to check them. In "&AOk-" three digits
// give 18 bits: the first 16 are 0x00E9, and the two left over are zero, so it passes. "&AGE-"
// decodes to 0x61, a plain "a", and is refused, which keeps one name from having two spellings.
bool ValidModifiedUtf7(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '&')
            continue;
        size_t dash = name.find('-', i + 1);
        if (dash == std::string_view::npos)
            return false;
        if (dash == i + 1) { // "&-" is "&"
            i = dash;
            continue;
        }
        uint32_t bits = 0;
        int count = 0;
        bool highPending = false;
        for (size_t j = i + 1; j < dash; ++j) {
            int value = mv::ascii::base64Digit(static_cast<unsigned char>(name[j]), ',');
            if (value < 0)
                return false;
            bits = (bits << 6) | static_cast<uint32_t>(value);
            count += 6;
            if (count < 16)
                continue;
            count -= 16;
            uint32_t unit = (bits >> count) & 0xFFFF;
            // Drops the bits already used, so that bits holds just the padding when the run ends.
            bits &= (1u << count) - 1;
            if (unit >= 0x20 && unit <= 0x7E)
                return false; // printable ASCII must stand as itself
            bool high = unit >= 0xD800 && unit <= 0xDBFF;
            bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            // Refuses both a high surrogate without a low one after it and a low one without a
            // high one before it.
            if (highPending != low)
                return false;
            highPending = high;
        }
        // Leftover bits are padding: fewer than six, all zero; no half pair.
        if (count >= 6 || bits != 0 || highPending)
            return false;
        i = dash;
    }
    return true;
}

bool ValidFolderNameText(std::string_view name) {
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            return false;
    }
    return ValidModifiedUtf7(name);
}

// A subfolder's directory lies in its parent's, beside files such as folder.imp, so the reserved
// endings are refused in either case of letters. The strlen comparison catches an embedded NUL,
// which would cut the name short in a path. Names that merely begin with subscrib.imp are refused
// too.
bool ValidFolderLevel(std::string_view level) {
    std::string text(level);
    if (text.empty() || text.size() != std::strlen(text.c_str()) ||
        !MvIsSafeComponent(text.c_str()))
        return false;
    for (std::string_view reserved : {".imp", ".msg", ".msf", ".stc", ".drt", ".tmp"})
        if (endsWithNoCase(level, reserved))
            return false;
    constexpr std::string_view kSubscriptions = "subscrib.imp";
    return !(level.size() >= kSubscriptions.size() &&
             mv::ascii::equalsNoCase(level.substr(0, kSubscriptions.size()), kSubscriptions));
}

BOOL MapMailboxName(const MailboxContext& user, const char* name, MappedName* out) {
    *out = MappedName{};
    out->Owner = user.Mailbox;
    std::string_view text = name != nullptr ? name : "";
    if (!ValidFolderNameText(text))
        return refuse(out);
    if (!text.empty() && text[0] == '#') {
        // Another name starting with #, such as "#other/x", is refused with NoWrite set, which
        // tells it apart from an ordinary bad name.
        if (text.size() < kShared.size() ||
            !mv::ascii::equalsNoCase(text.substr(0, kShared.size()), kShared)) {
            out->NoWrite = true;
            return refuse(out);
        }
        std::string_view rest = text.substr(kShared.size());
        // "#shared/sales/Work" gives the owner "sales" and the levels INBOX, Work. Without a
        // second slash the whole rest is the owner, and the name is refused below for want of a
        // folder.
        size_t slash = rest.find('/');
        std::string_view owner = rest.substr(0, slash);
        if (owner.size() > kMailboxNameMax || !ValidFolderLevel(owner))
            return refuse(out);
        out->Owner = std::string(owner);
        out->OwnerIsUser = mv::ascii::equalsNoCase(owner, user.Mailbox);
        if (slash == std::string_view::npos || !addLevels(rest.substr(slash + 1), out))
            return refuse(out);
        return TRUE;
    }
    // One leading slash is dropped, so "/Work" means "Work"; a second one leaves an empty level
    // and is refused.
    if (!text.empty() && text[0] == '/')
        text.remove_prefix(1);
    if (!addLevels(text, out))
        return refuse(out);
    return TRUE;
}

BOOL GetMailboxDirectory(MailboxHandle* mailbox, char* buffer, DWORD size) {
    DWORD length = size;
    // Must come before the call: its failure path writes buffer[0], which a buffer of size 0 does
    // not have.
    if (size == 0)
        return FALSE;
    if (!ShelfGetMailboxDirectory(mailbox, buffer, &length)) {
        DWORD error = GetLastError();
        buffer[0] = '\0';
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

void CloseResolvedFolder(ResolvedFolder* folder) {
    if (folder->DirectoryFd >= 0)
        close(folder->DirectoryFd);
    folder->DirectoryFd = -1;
}

BOOL ResolveMailbox(const MailboxContext& user, const char* name, DWORD askedRights,
                    ResolvedFolder* out, DWORD* error) {
    // out may still hold a descriptor from an earlier call, which the assignment below would leak.
    // So its DirectoryFd must be -1 or one that out owns.
    CloseResolvedFolder(out);
    *out = ResolvedFolder{};
    auto failWith = [&](DWORD code) {
        if (out->DirectoryFd >= 0)
            CloseResolvedFolder(out);
        *error = code;
        SetLastError(code);
        return FALSE;
    };
    MappedName mapped;
    if (!MapMailboxName(user, name, &mapped)) {
        out->NoWrite = mapped.NoWrite;
        return failWith(ERROR_PATH_NOT_FOUND);
    }
    out->Owner = mapped.Owner;
    out->OwnerIsUser = mapped.OwnerIsUser;
    out->IsInbox = mapped.IsInbox;
    out->SelectedName = name;
    std::string base = user.MailboxDirectory;
    if (!mapped.OwnerIsUser) {
        // Another mailbox of the user's domain, in its own directory.
        MailboxHandle* owner = OpenMailbox(user.Server, mapped.Owner.c_str(),
                                           user.Domain.empty() ? nullptr : user.Domain.c_str());
        char directory[kFolderPathMax + 1] = "";
        bool found = owner != nullptr && GetMailboxDirectory(owner, directory, sizeof directory);
        if (owner != nullptr)
            CloseMailbox(owner);
        if (!found)
            return failWith(ERROR_PATH_NOT_FOUND);
        base = directory;
    }
    if (base.empty())
        return failWith(ERROR_PATH_NOT_FOUND);
    std::string path = base;
    for (const std::string& level : mapped.Levels)
        path += "/" + level;
    // The 1 counts the slash added to Path below.
    if (path.size() + 1 > kFolderPathMax)
        return failWith(ERROR_PATH_NOT_FOUND);
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failWith(Win32FromErrno(errno));
    // Going down one level at a time lets O_NOFOLLOW act on every level, where a single open would
    // check just the last. A linked level is thus refused with ERROR_PATH_NOT_FOUND. errno is
    // saved because close may change it.
    for (const std::string& level : mapped.Levels) {
        int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        close(fd);
        if (next < 0)
            return failWith(saved == ENOENT ? Win32FromErrno(saved) : ERROR_PATH_NOT_FOUND);
        fd = next;
    }
    out->DirectoryFd = fd;
    out->LockPath = path;
    out->Path = path + "/";
    // Rights are read through the open descriptor, so they belong to the directory handed back
    // even if its path is renamed meanwhile. The user's own mailbox passes kRightsAll here,
    // another's passes 0.
    out->Rights = EvaluateFolderRights(user.Server, user.Mailbox.c_str(), fd,
                                       mapped.OwnerIsUser ? kRightsAll : 0, mapped.Owner.c_str(),
                                       user.Domain.c_str(), base.c_str());
    // Without lookup the user may not even learn that the folder exists.
    if ((out->Rights & askedRights) != askedRights)
        return failWith((out->Rights & kRightLookup) != 0 ? ERROR_ACCESS_DENIED
                                                          : ERROR_PATH_NOT_FOUND);
    *error = 0;
    return TRUE;
}

} // namespace foldergate
