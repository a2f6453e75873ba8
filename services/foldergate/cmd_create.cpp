// CREATE: a new folder's directories and index, with its parent's access list.
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "postkit_quota.h"
#include "services/foldergate/folder_commands.h"
#include "services/foldergate/store/folder_index.h"
#include "services/foldergate/store/store_files.h"
#include "services/framework/svc_io.h"

namespace foldergate {

namespace {

constexpr size_t kAclCopyMax = 65536;

// The parent's acl.imp into the new folder, never over one it has.
void copyParentAcl(int parentFd, int folderFd) {
    int fd = openat(parentFd, "acl.imp", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string data(kAclCopyMax, '\0');
    ssize_t n = read(fd, data.data(), data.size());
    close(fd);
    if (n <= 0)
        return;
    data.resize(static_cast<size_t>(n));
    PublishFileAt(folderFd, "acl.imp", data.data(), data.size(), false, nullptr);
}

} // namespace

BOOL HandleCreate(ImapSession* session) {
    const char* argument = ReadSingleMailboxArgument(session, "CREATE");
    if (argument == nullptr)
        return SendResponse(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    std::string name = argument;
    // RFC 3501 lets a client make a parent level with a trailing delimiter.
    if (name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (strcasecmp(name.c_str(), "#news.") == 0) {
        AppendResponseFormat(response, "%s NO CREATE not allowed\r\n", tag);
        return SendResponse(session);
    }
    // A mailbox over its limit gets no new folder. The check reads the
    // counters only: a folder adds nothing to them.
    const std::string& domain = session->Store.Domain;
    if (session->QuotasEnabled &&
        !QtaCheck(session->Server, domain.empty() ? nullptr : domain.c_str(),
                  session->Store.Mailbox.c_str(), 0)) {
        AppendResponseFormat(response, "%s NO CREATE failed as the quota limit is exceeded\r\n",
                             tag);
        return SendResponse(session);
    }
    // Directory and index syncs follow: other sessions may run meanwhile.
    SvcBlockingCall();
    FolderPath path;
    const char* reason = "";
    int parentFd = CreateFolderPath(session, name, true, &path, &reason);
    if (parentFd < 0) {
        AppendResponseFormat(response, "%s NO CREATE %s\r\n", tag,
                             reason[0] != '\0' ? reason : "failed");
        return SendResponse(session);
    }
    ResolvedFolder folder;
    DWORD error = 0;
    if (!ResolveMailbox(session->Store, name.c_str(), 0, &folder, &error)) {
        close(parentFd);
        AppendResponseFormat(response, "%s NO CREATE failed - error code is %d\r\n", tag,
                             static_cast<int>(error));
        return SendResponse(session);
    }
    bool created = false;
    // The index is published by temporary file and a rename that replaces
    // nothing, then the folder is synced; the folder's own directory entry
    // was synced into its parent when it was made.
    if (!PublishNewFolderIndex(folder.DirectoryFd, &error, &created)) {
        AppendResponseFormat(response, "%s NO CREATE failed - error code is %d\r\n", tag,
                             static_cast<int>(error));
    } else if (!created) {
        AppendResponseFormat(response, "%s NO CREATE failed as folder already exists\r\n", tag);
    } else {
        copyParentAcl(parentFd, folder.DirectoryFd);
        AppendResponseFormat(response, "%s OK CREATE completed\r\n", tag);
        NoteFolderPathInSummary(path.MailboxDirectory, SummaryName(path.Levels));
    }
    CloseResolvedFolder(&folder);
    close(parentFd);
    return SendResponse(session);
}

} // namespace foldergate
