/*
 * sweeper.h - the shared-folder sweeper: one low-priority thread that
 * rebuilds every mailbox's summaries (aclsum.imp, fldsum.imp) and the sharer
 * lists (aclsum2.imp) mailbox by mailbox, paced so that a pass takes about a
 * day: 86,400,000 ms divided by the mailboxes of the last pass, bounded to
 * 1 s .. 600 s a mailbox; the first pass after the start goes at its first
 * pace (1 s a mailbox).
 *
 * Who includes it: the service's start and stop, and tests.
 *
 * The thread runs at nice 19 and waits on a condition between mailboxes:
 * StopSharedFolderSweeper ends it at once (at most the mailbox being swept
 * is finished) and joins it.
 *
 * Races: a summary a session wrote after the sweep of its mailbox began is
 * left as the session wrote it. Only directories are walked, never through
 * a link, at most kSweepDepth levels below INBOX.
 */
#ifndef MERVANE_FOLDERGATE_SWEEPER_H
#define MERVANE_FOLDERGATE_SWEEPER_H

#include <cstddef>

#include "helmhub.h"

namespace foldergate {

constexpr size_t kSweepDepth = 64;
// For tests: "off" starts no sweeper, a number is the first pass's pace in ms.
constexpr const char* kSweepTestVariable = "MERVANE_FOLDERGATE_SWEEP";

// firstPaceMs: milliseconds between mailboxes on the first pass.
void StartSharedFolderSweeper(ServerHandle* server, DWORD firstPaceMs = 1000);
void StopSharedFolderSweeper();

// The pace after a pass that saw count mailboxes.
DWORD SweepPace(size_t count);
// One mailbox's summaries rebuilt and its own sharer list pruned.
void SweepMailbox(ServerHandle* server, const char* domain, const char* mailbox);
// One whole pass over every domain (tests): the mailboxes seen.
size_t SweepAllDomains(ServerHandle* server);

} // namespace foldergate

#endif
