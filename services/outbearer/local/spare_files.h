/*
 * spare_files.h - delivered held message files kept to become mailbox copies.
 *
 * Why: on ext4 without a journal, making a file scans past every inode of its
 * block group freed in the last minutes, and freeing one (with discard) waits
 * on the disk; the agent freed a held message and made a mailbox copy for
 * every delivered message, a fifth of its time. A held message no queue file
 * names any more is instead renamed to a spare name in holding ("*.SPR"), and
 * a later mailbox copy is written over a spare (SPOOL_COPY_REUSE) and renamed
 * into the INBOX: the inode and its blocks go round. A copy keeps its spare's
 * birth time, which the IMAP server's message date reads: only a spare born
 * within the last second is used, others are removed. A spare holds only
 * what was delivered already; those a run leaves are removed at the next
 * start.
 * Where holding and a mailbox are on different file systems, spares are given
 * up for the process's life.
 *
 * Who uses it: the orphan clean-up of the router, the mailbox copy of local
 * delivery. Threads: any.
 */
#ifndef MERVANE_OUTBEARER_LOCAL_SPARE_FILES_H
#define MERVANE_OUTBEARER_LOCAL_SPARE_FILES_H

#include <string>

namespace outbearer {

/* Removes a held message nothing names any more, or keeps it as a spare. */
void RetireHeldMessage(const std::string& held);
/* Writes source (after head) over a spare and publishes it at target (a name
 * in the held folder) without replacing anything, synced as SpoolCopyFileAt
 * with flags does. SpareUnused:
 * no spare, or none that could be used (nothing is at target; the caller
 * makes a new file); SpareFailed: published but its folder's sync failed
 * (last error set). */
enum SpareCopy { SpareCopied, SpareUnused, SpareFailed };
SpareCopy CopyOverSpare(const std::string& source, int folder, const std::string& target,
                        const std::string& head, unsigned flags);
/* Removes the spares a previous run left (at start, before any delivery). */
void RemoveSpareFiles();

} // namespace outbearer

#endif
