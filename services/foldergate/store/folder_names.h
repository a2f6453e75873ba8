/*
 * folder_names.h - IMAP folder names to folder directories, with the checks
 * that keep every mapped path inside the tree its name designates.
 *
 * Who includes it: Foldergate's sources and tests; any thread.
 *
 * Layout: a mailbox's folders live in its MailboxDirectory: "INBOX" is the
 * directory "INBOX", every other folder a directory below it, one level per
 * "/"-separated name level ("Archive/2024" is INBOX/Archive/2024). "INBOX" in
 * any case names the INBOX; as the first level of a longer name it is spelt
 * "INBOX" too ("inbox/x" and "INBOX/x" are one folder, distinct from "x").
 * Other levels keep their bytes and case. "#shared/<owner>/<rest>" is the
 * folder <rest> of the mailbox <owner> of the user's domain, found in that
 * mailbox's own MailboxDirectory. One leading "/" is dropped.
 *
 * Safety: a name is printable 7-bit ASCII in which every "&" opens valid
 * modified UTF-7 (RFC 3501 5.1.3); each level is one safe path component
 * (platform/names.h) and no name the store keeps for itself (ending ".imp",
 * ".msg", ".msf", ".stc", ".drt" or ".tmp", or starting "subscrib.imp", in any
 * case); the path is at most 260 characters (never cut). Directories are
 * opened level by level from the mailbox directory without following links.
 * A name that fails any of this cannot be mapped: error 3.
 *
 * Errors (the folder store's codes): 3 name cannot be mapped, 5 rights
 * missing, else the system's (2 or 3 for a missing directory).
 */
#ifndef MERVANE_FOLDERGATE_STORE_FOLDER_NAMES_H
#define MERVANE_FOLDERGATE_STORE_FOLDER_NAMES_H

#include <string>
#include <string_view>
#include <vector>

#include "cofferhub.h"

namespace foldergate {

constexpr size_t kFolderPathMax = 260;
constexpr size_t kMailboxNameMax = 64;

// Whose folders a session works on: the logged-in mailbox (after a
// RealMailbox login the real one), its domain and its directory.
struct MailboxContext {
    ServerHandle* Server = nullptr;
    std::string Mailbox;
    std::string Domain;
    std::string MailboxDirectory; // without a trailing "/"
};

struct MappedName {
    std::string Owner; // the mailbox that holds the folder
    bool OwnerIsUser = true;
    bool IsInbox = false;
    bool NoWrite = false;            // a "#" name of another namespace
    std::vector<std::string> Levels; // below the owner's MailboxDirectory: "INBOX", ...
};

struct ResolvedFolder {
    std::string Path;     // the folder directory, ending "/"
    std::string LockPath; // the same without the "/", for LockDir
    std::string Owner;
    std::string SelectedName; // the name as the client gave it
    bool IsInbox = false;
    bool OwnerIsUser = true;
    bool NoWrite = false;
    DWORD Rights = 0;
    int DirectoryFd = -1; // owned by the caller: close it (CloseResolvedFolder)
};

// RFC 3501 5.1.3: "&-", or modified base64 ending "-" that decodes to
// UTF-16 other than printable ASCII, with surrogates paired.
bool ValidModifiedUtf7(std::string_view name);
// Printable ASCII, modified UTF-7 where "&" appears.
bool ValidFolderNameText(std::string_view name);
// One level of a folder name: a safe component and no reserved file name.
bool ValidFolderLevel(std::string_view level);

// The name's owner and levels (no file touched); FALSE with error 3.
BOOL MapMailboxName(const MailboxContext& user, const char* name, MappedName* out);

// Maps the name, opens its directory level by level and checks the rights:
// every bit of askedRights must be granted (none asked: any). out keeps the
// open directory on success. A user refused who lacks lookup gets error 3,
// as for a folder that does not exist; out->Rights holds the rights found.
BOOL ResolveMailbox(const MailboxContext& user, const char* name, DWORD askedRights,
                    ResolvedFolder* out, DWORD* error);
void CloseResolvedFolder(ResolvedFolder* folder);

// The mailbox's folder (ShelfGetMailboxDirectory) into a fixed buffer; ""
// and FALSE on failure.
BOOL GetMailboxDirectory(MailboxHandle* mailbox, char* buffer, DWORD size);

} // namespace foldergate

#endif
