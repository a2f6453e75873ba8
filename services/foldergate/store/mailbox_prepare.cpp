// Preparing a mailbox directory at login: INBOX, aged deliveries, the INBOX index.
#include "services/foldergate/store/mailbox_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "mailshelf.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/framework/service_config.h"

namespace foldergate {

namespace {
constexpr DWORD kDefaultRenameAge = 600; // seconds
}

// Reports nothing: a failure to resolve the INBOX or to create the index is dropped, so callers
// cannot tell.
void EnsureInboxIndex(const MailboxContext& user) {
    ResolvedFolder inbox;
    DWORD error = 0;
    if (!ResolveMailbox(user, "INBOX", kRightRead, &inbox, &error))
        return;
    struct stat st {};
    // An empty folder.imp counts as missing. A link is examined itself, not its target.
    if (fstatat(inbox.DirectoryFd, "folder.imp", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_size == 0) {
        bool created = false;
        CreateFolderIndexAt(inbox.DirectoryFd, inbox.Path, &error, &created);
    }
    CloseResolvedFolder(&inbox);
}

BOOL PrepareMailboxAtLogin(MailboxContext& user, DWORD* error) {
    // Sets both *error and the last error, so the two agree on every failure path.
    auto failWith = [&](DWORD code) {
        *error = code;
        SetLastError(code);
        return FALSE;
    };
    MailboxHandle* mailbox = OpenMailbox(user.Server, user.Mailbox.c_str(),
                                         user.Domain.empty() ? nullptr : user.Domain.c_str());
    if (mailbox == nullptr)
        return failWith(GetLastError());
    char directory[kFolderPathMax + 1] = "";
    DWORD length = sizeof directory;
    BOOL found = ShelfGetMailboxDirectory(mailbox, directory, &length);
    // Saved before CloseMailbox, which could change the last error.
    DWORD code = GetLastError();
    CloseMailbox(mailbox);
    if (!found)
        return failWith(code != 0 ? code : ERROR_PATH_NOT_FOUND);
    // Stays filled in even if a later step fails.
    user.MailboxDirectory = directory;
    char inbox[kFolderPathMax + 8] = "";
    // length is in and out, so it is set again for the larger buffer.
    length = sizeof inbox;
    if (!ShelfInboxOfDirectory(directory, inbox, &length) || !ShelfMakeInbox(inbox))
        return failWith(GetLastError());
    DWORD age = kDefaultRenameAge;
    DWORD size = sizeof age;
    // If the property cannot be read, no delivery is renamed at this login.
    if (GetMailServerProperty(user.Server, nullptr, "RenameAge", &age, &size, nullptr)) {
        // Through the folder opened once: its user may swap it for a link.
        int folder = ShelfOpenFolder(inbox);
        // A folder that does not open skips the renaming without failing the login.
        if (folder >= 0) {
            RenameAgedFilesIn(user.Server, folder, inbox, "MSF", "MSG", age);
            close(folder);
        }
    }
    // Has no result to check, so the login succeeds with or without an index.
    EnsureInboxIndex(user);
    *error = 0;
    return TRUE;
}

} // namespace foldergate
