// A folder's access list for the ACL commands: letters, written form, read
// and replace.
#include "services/foldergate/acl_file.h"

#include <functional>

#include "platform/lock_stripes.h"
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/foldergate/store/folder_summaries.h"
#include "services/foldergate/store/store_files.h"

namespace foldergate {

namespace {

struct RightName {
    DWORD Bit;
    const char* Word;
    const char* Letters;
};
// The written order of the words; the letters go in their own order below.
constexpr RightName kWritten[] = {
    {kRightRead, "read", "r"},
    {kRightWrite, "write", "wds"},
    {kRightLookup, "lookup", "l"},
    {kRightInsert, "insert", "i"},
    {kRightPost, "post", "p"},
    {kRightCreate, "create", "c"},
    {kRightAdminister, "administer", "a"},
    {kRightDelete, "delete", "0"},
    {kRightRename, "rename", "1"},
};

// Enough stripes that unrelated folders rarely wait on each other.
mvplatform::LockStripes<> g_aclLocks;

} // namespace

std::string FormatRightsLetters(DWORD rights) {
    // r, wds, l, i, p, c, a, 0, 1: the written order with the same letters.
    std::string letters;
    for (const RightName& right : kWritten)
        if ((rights & right.Bit) != 0)
            letters += right.Letters;
    return letters;
}

void FormatAclLine(std::string& out, std::string_view identifier, DWORD rights) {
    out += identifier;
    bool any = false;
    for (const RightName& right : kWritten)
        if ((rights & right.Bit) != 0) {
            out += ' ';
            out += right.Word;
            any = true;
        }
    if (!any)
        out += " none";
    out += "\r\n";
}

std::mutex& AclFolderLock(const std::string& folderPath) {
    return g_aclLocks.forKey(folderPath);
}

BOOL ReadFolderAcl(ImapSession* session, const std::string& name, ResolvedFolder* folder,
                   std::string* text) {
    DWORD error = 0;
    if (!ResolveMailbox(session->Store, name.c_str(), kRightAdminister, folder, &error))
        return FALSE;
    // Reading the rights above merged this list into the owner's summary.
    if (!ReadAclFile(folder->DirectoryFd, text, nullptr)) {
        CloseResolvedFolder(folder);
        return FALSE;
    }
    return TRUE;
}

BOOL WriteFolderAcl(ImapSession* session, const ResolvedFolder& folder, const std::string& text) {
    if (!PublishFileAt(folder.DirectoryFd, "acl.imp", text.data(), text.size(), true, nullptr))
        return FALSE;
    std::string ownerDirectory, summaryName;
    SummaryPlace(session, folder, &ownerDirectory, &summaryName);
    // A first share makes the owner's summary, so that the users it names
    // find the owner before the next sweep.
    if (!ownerDirectory.empty())
        EnsureAclSummary(session->Server, ownerDirectory, folder.Owner.c_str(),
                         session->Store.Domain.c_str(), folder.DirectoryFd);
    return TRUE;
}

} // namespace foldergate
