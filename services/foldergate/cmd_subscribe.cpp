// SUBSCRIBE and UNSUBSCRIBE: the user's marker file in the folder's directory.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "services/foldergate/folder_commands.h"
#include "services/foldergate/store/folder_rights.h"

namespace foldergate {

namespace {

// Records or removes the subscription; FALSE with the reason ("" when the
// name cannot be mapped at all).
bool setSubscription(ImapSession* session, const std::string& name, bool subscribe,
                     std::string* reason) {
    std::string shown = Printable(name);
    MappedName mapped;
    if (!MapMailboxName(session->Store, name.c_str(), &mapped))
        return false;
    // Another owner's folder is only seen with lookup: without it, it is
    // answered as missing, so that nothing tells whether it exists.
    ResolvedFolder folder;
    DWORD error = 0;
    if (!ResolveMailbox(session->Store, name.c_str(), mapped.OwnerIsUser ? 0 : kRightLookup,
                        &folder, &error)) {
        *reason = "mailbox " + shown + " does not exist";
        return false;
    }
    // One marker for each user: mailbox anna gets subscrib.imp.anna. Several users can so
    // subscribe to one shared folder without touching each other's state.
    std::string marker = "subscrib.imp." + session->Store.Mailbox;
    if (subscribe) {
        // Without O_EXCL a second SUBSCRIBE opens the existing marker and succeeds. O_NOFOLLOW
        // makes the open fail if a symbolic link stands under that name.
        int fd = openat(folder.DirectoryFd, marker.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            *reason = "unable to record subscription for " + shown;
        else
            close(fd);
        // Nothing is written into the marker; its presence is the subscription. So the directory
        // is synced, not the file.
        SyncDirectory(folder.DirectoryFd);
    } else if (unlinkat(folder.DirectoryFd, marker.c_str(), 0) != 0 &&
               (!mapped.OwnerIsUser || unlinkat(folder.DirectoryFd, "subscrib.imp", 0) != 0)) {
        *reason = "not subscribed to " + shown;
    } else if (!folder.IsInbox) {
        // A level that only carried the marker goes with it.
        int parentFd = openat(folder.DirectoryFd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The last component of the path, so /a/b/Work gives Work. This is the name to remove from
        // the parent directory opened above.
        std::string last = folder.LockPath.substr(folder.LockPath.rfind('/') + 1);
        if (parentFd >= 0) {
            // AT_REMOVEDIR removes only an empty directory. A folder that still holds anything
            // makes the call fail and stays, which is not an error here.
            if (unlinkat(parentFd, last.c_str(), AT_REMOVEDIR) == 0)
                SyncDirectory(parentFd);
            close(parentFd);
        }
    }
    CloseResolvedFolder(&folder);
    // An empty reason means success at this point, so a failure after the mapping has to set a
    // text or it would be answered with OK.
    return reason->empty();
}

// Serves both commands; the name passed in is used in the replies and also decides the direction.
BOOL handleSubscribe(ImapSession* session, const char* command) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    std::string name = argument != nullptr ? argument : "";
    if (argument != nullptr && session->Request.Cursor != ImapRequest::npos) {
        // With two arguments the first must be the word MAILBOX, in either case, and the second is
        // the name. With MAILBOX alone the cursor is already npos, so it is taken as the name of a
        // folder.
        if (strcasecmp(name.c_str(), "MAILBOX") != 0) {
            SkipArguments(session);
            AppendResponseFormat(response, "%s BAD too many arguments for %s\r\n", tag, command);
            return SendResponse(session);
        }
        argument = NextArgument(session, &error);
        name = argument != nullptr ? argument : "";
        if (argument != nullptr && session->Request.Cursor != ImapRequest::npos) {
            SkipArguments(session);
            AppendResponseFormat(response, "%s BAD too many arguments for %s\r\n", tag, command);
            return SendResponse(session);
        }
    }
    // A missing first argument and a failed read of the second one both end here, with the
    // parser's own message if it gave one.
    if (argument == nullptr) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s %s for %s\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments", command);
        return SendResponse(session);
    }
    std::string reason;
    // The first letter tells the commands apart: S for SUBSCRIBE records the marker, U for
    // UNSUBSCRIBE removes it.
    if (setSubscription(session, name, command[0] == 'S', &reason))
        AppendResponseFormat(response, "%s OK %s completed\r\n", tag, command);
    else if (reason.empty())
        AppendResponseFormat(response, "%s NO %s failed\r\n", tag, command);
    else
        AppendResponseFormat(response, "%s NO %s %s\r\n", tag, command, reason.c_str());
    return SendResponse(session);
}

} // namespace

BOOL HandleSubscribe(ImapSession* session) {
    return handleSubscribe(session, "SUBSCRIBE");
}

BOOL HandleUnsubscribe(ImapSession* session) {
    return handleSubscribe(session, "UNSUBSCRIBE");
}

} // namespace foldergate
