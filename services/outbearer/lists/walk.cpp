// The list server's walk over the list and request directories of the spool.
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/shell_command.h"
#include "services/outbearer/queue/records.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "postkit_spool.h"
#include "services/framework/command_template.h"

namespace outbearer {

namespace {

constexpr int kDirectoryLockMs = 500;

using mv::ctype::lowerCase;

// Loads the context at the first file; false when it cannot be had or the
// list is disabled (its files then wait).
bool ensureContext(ListContext*& context, ServerHandle* server, const std::string& name,
                   const std::string& domain) {
    // The context is passed by reference, so one load serves all files of a directory, and a
    // directory without files needs none. For a disabled list this returns false with the context
    // loaded, so callers free it on that path too.
    if (context == nullptr)
        context = LoadListContext(server, name.c_str(), domain.c_str());
    return context != nullptr && context->Disable == 0;
}

// New files: the list's command line runs on each, then it becomes ".MSG".
void publishNewFiles(const std::string& directory, ListContext*& context, ServerHandle* server,
                     const std::string& name, const std::string& domain, bool request) {
    bool renamed = false;
    for (const std::string& file : ListRegularFiles(directory, "MSF")) {
        if (!ensureContext(context, server, name, domain))
            return;
        std::string path = directory + "/" + file;
        if (IsListCopyHeld(path))
            continue; // its recipient file is not finished yet
        const char* setting = request ? "RequestCommandLine" : "CommandLine";
        const std::string& command = request ? context->RequestCommandLine : context->CommandLine;
        if (!command.empty()) {
            std::string refusal;
            std::string line = ExpandListCommand(command.c_str(), context, path, &refusal);
            // A refused or failed command is only logged. The file is still published below, so a
            // bad command line does not hold up the list's mail.
            if (!line.empty())
                RunListCommand(server, line);
            else
                LogError(server, "ErrorGeneral", kMsgCommandFailed,
                         {command, TemplateRefusalText(setting, refusal)});
        }
        if (!FileExists(path))
            continue; // the command took the file itself
        std::string target = WithExtension(path, "MSG");
        if (SpoolPublishFile(path.c_str(), target.c_str())) {
            renamed = true;
        } else {
            // If the ".MSG" name is already taken, the ".MSF" file is dropped, but only after
            // checking that the target really exists. After other errors it stays and the next
            // walk tries again.
            DWORD error = GetLastError();
            if ((error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) && FileExists(target))
                ::unlink(path.c_str());
        }
    }
    // One sync after the loop covers all renames in the directory.
    if (renamed)
        SpoolSyncDirectory(directory.c_str());
}

} // namespace

std::vector<std::string> ListRegularFiles(const std::string& directory, const char* ext) {
    std::vector<std::string> names;
    for (const std::string& name : ListFiles(directory, ext)) {
        // lstat looks at the entry itself, so a link named like a message is left out, as is a
        // file that vanished since the listing.
        struct stat st {};
        if (::lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    return names;
}

// Returns the expanded line, or an empty one with the reason in refusal. A list without a
// moderator passes "-", so %m never becomes an empty argument.
std::string ExpandListCommand(const char* command, const ListContext* context,
                              const std::string& file, std::string* refusal) {
    return ExpandCommandTemplate(command,
                                 {{'f', file},
                                  {'n', context->Name},
                                  {'d', context->Domain},
                                  {'m', context->Moderator.empty() ? "-" : context->Moderator}},
                                 refusal);
}

BOOL RunListCommand(ServerHandle* server, const std::string& command) {
    std::string reason;
    if (RunCommandLineToEnd(command, &reason))
        return TRUE;
    // Logged here with the reason, which lets publishNewFiles ignore the result.
    LogError(server, "ErrorGeneral", kMsgCommandFailed, {command, reason});
    return FALSE;
}

void ProcessListDirectory(ServerHandle* server, const std::string& parent, const std::string& dir,
                          const std::string& domain) {
    // The lowercase name is for looking up the list; the path keeps the spelling found on disk.
    std::string name = lowerCase(dir);
    std::string directory = parent + "/" + dir;
    ListContext* context = nullptr;
    // A digest can fall due with no new mail, so this branch loads the context even for an empty
    // directory.
    if (EndsWithSuffix(name.c_str(), "-digest")) {
        if (!ensureContext(context, server, name, domain)) {
            FreeListContext(context);
            return;
        }
        if (IsDigestDue(context))
            CreateDigestMessage(context);
    }
    // Runs before the ".MSG" listing, so files renamed here are handled in the same walk.
    publishNewFiles(directory, context, server, name, domain, false);
    for (const std::string& file : ListRegularFiles(directory, "MSG")) {
        if (!ensureContext(context, server, name, domain))
            break;
        std::string path = directory + "/" + file;
        // A marked file is not expanded; only its deletion is attempted, so it sends nothing to
        // the members.
        if (IsMarkedUndeletable(path)) {
            DeleteSpoolFile(server, path);
            continue;
        }
        // Bit 2 asks for the digest and bit 1 for deletion. With a result of 3 the message is
        // appended first, while its file still exists; with 0 it stays for the next walk.
        DWORD result = ExpandMessage(server, context, path);
        if ((result & 2) != 0)
            AppendToDigest(context, path);
        if ((result & 1) != 0)
            DeleteSpoolFile(server, path);
    }
    FreeListContext(context);
}

void ProcessRequestDirectory(ServerHandle* server, const std::string& parent,
                             const std::string& dir, const std::string& domain) {
    std::string lowered = lowerCase(dir);
    // Cuts at the last dash, so "my-list-request" belongs to "my-list". A name with no dash, or
    // only a leading one, gives an empty list name and is skipped.
    size_t dash = lowered.rfind('-');
    std::string name = dash == std::string::npos ? "" : lowered.substr(0, dash);
    if (name.empty())
        return;
    std::string directory = parent + "/" + dir;
    ListContext* context = nullptr;
    publishNewFiles(directory, context, server, name, domain, true);
    for (const std::string& file : ListRegularFiles(directory, "MSG")) {
        if (!ensureContext(context, server, name, domain))
            break;
        std::string path = directory + "/" + file;
        // The file is deleted only after the request is handled, so a kill in between repeats the
        // request instead of losing it. Zero keeps the file for the next walk.
        if (ProcessListRequestMessage(server, path, context) != 0)
            DeleteSpoolFile(server, path);
    }
    FreeListContext(context);
}

void ProcessLists(ServerHandle* server, const std::string& directory, const std::string& domain) {
    for (const std::string& name : ListSubdirectories(directory)) {
        std::string path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue; // a link never leads the walk out of the spool
        // A directory "~d.test" holds the lists of domain "d.test" and is walked with that domain.
        // Once a domain is set, a leading '~' has no special meaning, so domains do not nest.
        if (name[0] == '~' && domain.empty()) {
            ProcessLists(server, path, name.substr(1));
            continue;
        }
        HANDLE lock = nullptr;
        // A directory whose lock is not obtained is passed over until the next walk, so one busy
        // list does not stop the others. The lock is held until all its files are done.
        if (!LockDir(path.c_str(), kDirectoryLockMs, &lock))
            continue;
        if (EndsWithSuffix(name.c_str(), "-request"))
            ProcessRequestDirectory(server, directory, name, domain);
        else
            ProcessListDirectory(server, directory, name, domain);
        UnlockDir(path.c_str(), lock);
    }
}

} // namespace outbearer
