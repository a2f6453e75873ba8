/*
 * fd_io.h - writing a whole buffer to a file descriptor, replacing a file
 * whole, syncing a folder, and giving a file to be mapped its blocks.
 *
 * Who includes it: any module that writes files itself (spool and mailbox
 * writers, key, state and list files). write(2) may take less than it is
 * given and may be interrupted; a file rewritten in place is cut by a crash;
 * a rename is lost by a crash until its folder is synced. Every writer needs
 * the same steps, so they live here once. Sockets keep their own path (send
 * with MSG_NOSIGNAL in the service layer).
 *
 * Errors: FALSE with the last-error code set from errno, ERROR_DISK_FULL when
 * the kernel took no bytes without saying why (no room), or ERROR_WRITE_FAULT
 * when a writer failed without a reason. Any thread may call these;
 * two writers replacing one file must agree on a lock or use private
 * temporaries (temporary NULL).
 */
#ifndef MERVANE_PLATFORM_FD_IO_H
#define MERVANE_PLATFORM_FD_IO_H

#include "platform/win32.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes all size bytes of data to fd, going on after EINTR; a write that
 * takes nothing is ERROR_DISK_FULL. */
BOOL MvWriteAll(int fd, const void* data, size_t size);
/* Copies what is left of from, up to its end, into to (MvWriteAll for each
 * piece). FALSE with the last error set on a failed read or write. */
BOOL MvCopyAll(int from, int to);

/* Syncs the folder at path (NULL or "": the current one) so that the names
 * made, renamed or removed in it survive a crash. A file system that cannot
 * sync a folder (EINVAL) counts as synced. */
BOOL MvSyncFolder(const char* path);
/* The sync of MvSyncFolder on an open folder: 0, or the errno that failed it. */
int MvSyncFolderFd(int fd);

/* Writes the new content into fd; FALSE (last error set) stops a replacement. */
typedef BOOL (*MvFileWriter)(int fd, void* context);

/* Replaces the file at path whole, so that a crash leaves the old content or
 * the new one, never a cut file. write fills a new file at temporary (a file
 * already of that name is removed first; NULL: a private name beside path),
 * which gets mode, is synced and renamed over path; then the folder is synced
 * (a failure there is not reported: the file is in place). On failure the
 * temporary is removed and path is left as it was. */
BOOL MvReplaceFileWith(const char* path, const char* temporary, unsigned mode, MvFileWriter write,
                       void* context);
/* The same with the new content in a buffer. */
BOOL MvReplaceFile(const char* path, const char* temporary, unsigned mode, const void* data,
                   size_t size);
/* MvReplaceFileWith inside an open folder: name and temporary are single
 * names in it, reached from the descriptor alone (a folder its owner may swap
 * for a link is never followed again). */
BOOL MvReplaceFileInWith(int folder, const char* name, const char* temporary, unsigned mode,
                         MvFileWriter write, void* context);

/* Appends data to the file at path (made with mode when missing, never
 * through a symbolic link) and syncs its data. *created (may be NULL) tells
 * whether the append made the file: its name is durable only once the caller
 * has synced the folder, which it does its own way (shared rounds, say). */
BOOL MvAppendSynced(const char* path, unsigned mode, const void* data, size_t size, BOOL* created);

/* Makes the file at path holding data, whole or not at all, unless a file of
 * that name is there already (then FALSE with ERROR_ALREADY_EXISTS, and that
 * file is left alone: two makers racing agree on the first one's content).
 * The data is written with mode and synced under a private name beside path,
 * linked into place, and the folder synced. */
BOOL MvCreateFileWhole(const char* path, unsigned mode, const void* data, size_t size);

/* Makes the first size bytes of fd (extending the file when it is shorter)
 * take up blocks on the disk, so that a shared mapping of them never faults
 * (SIGBUS) for want of space: a full disk is ERROR_DISK_FULL here instead. A
 * file whose blocks are all there already is left as it is. Every file that
 * is mapped for writing gets its size through this, never by ftruncate. */
BOOL MvAllocateFile(int fd, size_t size);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

/* The next line read from fd byte by byte (nothing past it is taken), without
 * its LF or CR LF: a secret given on standard input rather than in the
 * arguments every local user can read. Empty at the end or on an error. */
std::string MvReadLine(int fd);

/* The same for a secret: false, with *line empty, when the input ends (or
 * fails) before a whole line, so that a secret that did not come is never
 * taken for the empty one. */
bool MvReadWholeLine(int fd, std::string* line);

struct stat;
/* What stands at a path that is no regular file, in words for a log line
 * ("a directory", "a FIFO", "a symbolic link", "a socket", "a device"), or
 * otherwise for anything else. */
std::string MvFileKindText(const struct stat& st, const char* otherwise);

/* Everything left to read of fd, up to its end, appended to *out; false on a
 * read error (what was read before it stays in *out). */
bool MvReadRest(int fd, std::string* out);
#endif

#endif
