/*
 * acl_file.h - a folder's access list as the ACL commands read and write it:
 * the rights' letters, the written form of a line, and the whole file read
 * and replaced under the folder's lock.
 *
 * Who includes it: the ACL commands and tests; any worker thread.
 *
 * Written form: the identifier, then for each right held, in the order read,
 * write, lookup, insert, post, create, administer, delete, rename, a blank
 * and the word (" none" when nothing is held), then CR LF.
 *
 * Durability and races: a new list goes to a temporary file, is flushed and
 * renamed over acl.imp, and the folder is flushed before the command is
 * answered, so a failure leaves the old list whole. A change reads, edits and
 * writes while holding the folder's lock (AclFolderLock), so two changes at
 * once both land.
 */
#ifndef MERVANE_FOLDERGATE_ACL_FILE_H
#define MERVANE_FOLDERGATE_ACL_FILE_H

#include <mutex>
#include <string>
#include <string_view>

#include "services/foldergate/imap_session.h"

namespace foldergate {

// r, w d s (for write), l, i, p, c, a, 0 (delete), 1 (rename); "" for none.
std::string FormatRightsLetters(DWORD rights);
// One line in the written form appended to out.
void FormatAclLine(std::string& out, std::string_view identifier, DWORD rights);

// The lock of one folder's access list (by its directory path) in this process.
std::mutex& AclFolderLock(const std::string& folderPath);

// The folder named by name resolved with the administer right and its list
// read whole ("" without a file). FALSE when the folder cannot be resolved,
// the right is missing or the file cannot be read; *folder is then closed.
BOOL ReadFolderAcl(ImapSession* session, const std::string& name, ResolvedFolder* folder,
                   std::string* text);
// Replaces the resolved folder's list by text, then brings the owner's
// shared-folder summary in step. FALSE when the file cannot be written.
BOOL WriteFolderAcl(ImapSession* session, const ResolvedFolder& folder, const std::string& text);

} // namespace foldergate

#endif
