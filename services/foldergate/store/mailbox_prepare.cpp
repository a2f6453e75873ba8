// Preparing a mailbox directory at login: INBOX, aged deliveries, the INBOX index.
#include "services/foldergate/store/mailbox_prepare.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/framework/service_config.h"

namespace foldergate {

namespace {
constexpr DWORD kDefaultRenameAge = 600; // seconds
}

void EnsureInboxIndex(const MailboxContext& user) {
    ResolvedFolder inbox;
    DWORD error = 0;
    if (!ResolveMailbox(user, "INBOX", kRightRead, &inbox, &error))
        return;
    struct stat st {};
    if (fstatat(inbox.DirectoryFd, "folder.imp", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_size == 0) {
        bool created = false;
        CreateFolderIndexAt(inbox.DirectoryFd, inbox.Path, &error, &created);
    }
    CloseResolvedFolder(&inbox);
}

BOOL PrepareMailboxAtLogin(MailboxContext& user, DWORD* error) {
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
    BOOL found = GetMailboxDirectory(mailbox, directory, sizeof directory);
    DWORD code = GetLastError();
    CloseMailbox(mailbox);
    if (!found || directory[0] == '\0')
        return failWith(code != 0 ? code : ERROR_PATH_NOT_FOUND);
    user.MailboxDirectory = directory;
    std::string inbox = user.MailboxDirectory + "/INBOX";
    struct stat st {};
    if (lstat(inbox.c_str(), &st) != 0 && !CreateDirectoryPath(inbox.c_str()))
        return failWith(GetLastError());
    if (lstat(inbox.c_str(), &st) != 0)
        return failWith(Win32FromErrno(errno));
    if (!S_ISDIR(st.st_mode))
        return failWith(ERROR_DIRECTORY);
    DWORD age = kDefaultRenameAge;
    DWORD size = sizeof age;
    if (GetMailServerProperty(user.Server, nullptr, "RenameAge", &age, &size, nullptr))
        RenameAgedFiles(user.Server, inbox.c_str(), "MSF", "MSG", age);
    EnsureInboxIndex(user);
    *error = 0;
    return TRUE;
}

} // namespace foldergate
