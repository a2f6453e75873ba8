/*
 * folder_summaries.h - the shared-folder summaries LIST reads to find what
 * other users share, kept as string-list files (string_list.h):
 *   <MailboxDirectory>/aclsum.imp   identifiers holding lookup on at least one
 *                                   of the mailbox's folders ("anybody" stops
 *                                   further names being merged in)
 *   <MailboxDirectory>/fldsum.imp   the mailbox's folder paths below INBOX
 *   <MailboxDirectory>/aclsum2.imp  owners sharing a folder with this user
 *   <MailInBoxDir>/aclsum2.imp      owners sharing a folder with "anybody"
 *
 * Who includes it: Foldergate's sources and tests; any thread. Summaries are
 * hints: every folder shown is checked against its own acl.imp.
 *
 * Every change is a read-modify-write saved by temporary file and rename, so
 * a reader sees the old or the new list. Changes this process makes to one
 * file are serialised, so two sessions merging at once lose nothing; a
 * failure to update a summary is silent (the sweeper rebuilds them).
 *
 * fldsum.imp is changed by the folder commands without a sync: a process
 * that dies leaves its writes in the page cache, and only a restart of the
 * machine can lose them. So a folder summary last written before the
 * machine started is not trusted (LIST walks the folders and edits leave it
 * alone) until the sweeper writes it again, synced.
 *
 * Another mailbox's files are found only through the mailbox store (its own
 * MailboxDirectory); a name that is no mailbox of the domain is passed over.
 */
#ifndef MERVANE_FOLDERGATE_STORE_FOLDER_SUMMARIES_H
#define MERVANE_FOLDERGATE_STORE_FOLDER_SUMMARIES_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helmhub.h"

namespace foldergate {

constexpr const char* kAclSummaryName = "aclsum.imp";
constexpr const char* kFolderSummaryName = "fldsum.imp";
constexpr const char* kSharerListName = "aclsum2.imp";
constexpr const char* kAnybody = "anybody";

// "anybody", or a name that can be a mailbox: at most 64 bytes, one safe path
// component, printable 7-bit ASCII without blanks, not starting ";".
bool ValidAclIdentifier(std::string_view identifier);

// The identifiers of an acl.imp text that hold lookup, each once (any case).
std::vector<std::string> LookupIdentifiers(std::string_view aclText);

// The mailbox's MailboxDirectory without a trailing "/"; "" when it cannot be
// opened or has none. *missing (may be null): the mailbox does not exist.
std::string MailboxDirectoryByName(ServerHandle* server, const char* mailbox, const char* domain,
                                   bool* missing = nullptr);
// The domain's MailInBoxDir without a trailing "/"; "" when it has none.
std::string DomainMailRoot(ServerHandle* server, const char* domain);

// Adds the lookup identifiers of aclText to the summary at summaryPath when
// it exists and, with aclTimeNs, was last written before that time. TRUE
// when names were added and saved.
BOOL MergeAclSummary(const std::string& summaryPath, const int64_t* aclTimeNs,
                     std::string_view aclText);
// Adds owner to the sharer list of every identifier the owner's summary names.
void RecordSharingOwner(ServerHandle* server, const std::string& ownerDirectory, const char* owner,
                        const char* domain);
// After an access list was read (its text and last-write time): the merge
// above into the owner's summary and, when it added names, the record.
void NoteAclRead(ServerHandle* server, const std::string& ownerDirectory, const char* owner,
                 const char* domain, int64_t aclTimeNs, std::string_view aclText);
// Makes an empty summary when the owner has none, then merges the folder's
// access list into it (and records the owner when names were added).
void EnsureAclSummary(ServerHandle* server, const std::string& ownerDirectory, const char* owner,
                      const char* domain, int folderFd);
void DropAclSummary(const std::string& ownerDirectory);
bool AclSummaryExists(const std::string& ownerDirectory);
// Whether the owner's summary names "anybody" or name; *exists: it could be read.
bool AclSummaryNames(const std::string& ownerDirectory, const char* name, bool* exists);

// Writes a whole list (the sweeper's rebuild), synced; an unreadable or
// unwritable result leaves no half list behind. With keepIfWrittenAfterNs, a
// list written after that time is kept as it is (FALSE).
BOOL WriteSummaryList(const std::string& path, const std::vector<std::string>& entries,
                      const int64_t* keepIfWrittenAfterNs = nullptr);

// Whether the folder summary at path exists and was written since the
// machine started (see above).
bool FolderSummaryCurrent(const std::string& path);
// Under the summaries' lock: edit changes the entries of the folder summary
// at path and answers whether it did; the result is saved without a sync.
// Nothing when the summary is missing or not current.
void EditFolderSummary(const std::string& path,
                       const std::function<bool(std::vector<std::string>&)>& edit);
// Adds text to the list at path unless there (any case), under the same
// serialisation as the merges.
BOOL AddToSummaryList(const std::string& path, const char* text);
// Drops the owners that no longer share with name ("" for the domain's
// list: with anybody): an owner stays while its summary names "anybody" or
// name, or is missing; owners that are no mailbox any more are dropped.
void PruneSharerList(ServerHandle* server, const char* name, const char* domain,
                     const std::string& listPath);

// The last-write time of the file in nanoseconds since 1970; -1 when it
// cannot be read.
int64_t FileWriteTimeNs(const std::string& path);

} // namespace foldergate

#endif
