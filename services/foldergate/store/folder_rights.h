/*
 * folder_rights.h - folder access lists ("acl.imp") and a user's rights on
 * a folder.
 *
 * Who includes it: Foldergate's sources and tests; any thread. Rights are
 * read from the file at each use; nothing is cached.
 *
 * acl.imp: lines ending in LF (a CR before it is dropped; a last line
 * without LF counts). After leading spaces, an empty line or one starting
 * ";" is a comment; otherwise the identifier runs to the first space and the
 * words after it (read, write, insert, delete, lookup, post, create,
 * administer or admin, rename, none, full; any case) add their bits; unknown
 * words are ignored and a word starting ";" ends the line.
 *
 * EvaluateFolderRights: the owner of a folder has every right unless the list
 * holds a line for the owner; everybody else has what the lines for them and
 * for "anybody" grant, in order, a line granting nothing ("none") taking away
 * what came before it and ending the reading. A missing or unreadable file is
 * an empty list.
 */
#ifndef MERVANE_FOLDERGATE_STORE_FOLDER_RIGHTS_H
#define MERVANE_FOLDERGATE_STORE_FOLDER_RIGHTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "helmhub.h"

namespace foldergate {

constexpr DWORD kRightRead = 0x1;
constexpr DWORD kRightWrite = 0x2;
constexpr DWORD kRightInsert = 0x4;
constexpr DWORD kRightDelete = 0x8;
constexpr DWORD kRightLookup = 0x10;
constexpr DWORD kRightPost = 0x20;
constexpr DWORD kRightCreate = 0x40;
constexpr DWORD kRightAdminister = 0x80;
constexpr DWORD kRightRename = 0x100;
constexpr DWORD kRightsAll = 0xFFFFFFFFu;

// One line, changed in place (the identifier is NUL-terminated inside it).
// FALSE for a comment or blank line (identifier NULL, rights 0).
BOOL ParseAclLine(char* line, size_t length, char** identifier, DWORD* rights);

// The rights of user (a mailbox name) on the folder open as folderFd.
// defaultRights: kRightsAll when the folder is the user's own, else 0. A
// non-empty list read is merged into the owner's shared-folder summary
// (folder_summaries.h); ownerDirectory, when the caller knows it, spares
// looking the owner's mailbox up.
DWORD EvaluateFolderRights(ServerHandle* server, const char* user, int folderFd,
                           DWORD defaultRights, const char* owner, const char* domain,
                           const char* ownerDirectory = nullptr);

// The folder's acl.imp whole (never through a link): TRUE with the text
// ("" for no file), FALSE when it exists but cannot be read. *writeTimeNs
// (may be null): its last-write time, -1 without a file.
BOOL ReadAclFile(int folderFd, std::string* text, int64_t* writeTimeNs);

} // namespace foldergate

#endif
