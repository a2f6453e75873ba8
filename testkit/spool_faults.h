/*
 * spool_faults.h - disk faults made on demand in the spool's writes, with no
 * hook in shipped code (tests only).
 *
 * spool_faults.cpp defines SpoolCopyFile, SpoolCopyFileAt, SpoolSyncDirectory,
 * SpoolSyncFolder, SpoolPublishFile, RcpWriteMessageInfo and RcpWriteRecipientInfo itself. Linked
 * into a test program (it is once the program calls one of the functions below), the program's own
 * code binds to these in front of Postkit's, and every call not meant to fail goes on to Postkit's
 * through dlsym(RTLD_NEXT).
 *
 * Threads: the calls may come from several threads; each fault is taken by
 * one of them.
 */
#ifndef MERVANE_TESTKIT_SPOOL_FAULTS_H
#define MERVANE_TESTKIT_SPOOL_FAULTS_H

#include "platform/win32.h"

#include <functional>

namespace mvtest {

/* The next count copies whose target (without one, temporary) path contains
 * where fail with error as the last error, writing nothing. A name in a held
 * folder (SpoolCopyFileAt) matches as the folder's path and the name, and a
 * held folder's sync (SpoolSyncFolder) as the folder's path. */
void FailSpoolCopies(DWORD error, int count, const char* where);

/* The next count folder syncs of a folder whose path contains where fail
 * with error as the last error, syncing nothing. */
void FailFolderSyncs(DWORD error, int count, const char* where);

/* Runs step once, just before the next copy starts (a race made certain:
 * what another process does while a copy is under way). */
void BeforeNextSpoolCopy(std::function<void()> step);

/* Runs step once with the paths, just before the next publication
 * (SpoolPublishFile) whose source path contains where; the publication
 * then goes on. The moment a kill would leave the writer's files as they
 * are, made certain. */
void BeforeNextSpoolPublish(const char* where,
                            std::function<void(const char* from, const char* to)> step);

/* The n-th recipient-file block written from now (RcpWriteMessageInfo or
 * RcpWriteRecipientInfo) fails with ERROR_DISK_FULL, writing nothing; 0
 * fails none. */
void FailRecipientWriteAt(int n);

} // namespace mvtest

#endif
