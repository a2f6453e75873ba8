// spool_internal.h - helpers shared by Postkit's spool sources (internal to
// Postkit): the directory lock's mutex name, header folding, whole-buffer
// writes, file-name extensions and exclusive creation, and the test hooks of
// the shared folder sync. Nothing here sets the last error unless it says
// so.
#ifndef MERVANE_POSTKIT_SPOOL_INTERNAL_H
#define MERVANE_POSTKIT_SPOOL_INTERNAL_H

#include <string>
#include <string_view>

#include "platform/fd_io.h"

namespace postkit {

// The mutex name that LockDir uses for a directory path.
std::string directoryLockName(const char* directory);

// Appends one folded header line to out: the name, then " <type>;" when type
// is not empty, then a blank and the value with its leading and trailing
// blanks taken off and each run of CR and LF made one blank; the line is
// broken (CRLF) in front of a run of blanks of the value where it would grow
// past width, so that unfolding gives the value back unchanged. Ends with
// CRLF; a continuation line begins with the blanks that stood there.
void foldHeader(std::string& out, std::string_view name, std::string_view type,
                std::string_view value, size_t width);

// How long a new message's writer waits for the id counter's mutex.
constexpr DWORD kNewIdWaitMs = 10000;

// An extension as used in a file name: "" stays empty, a missing "." is
// added; NULL is fallback.
std::string extensionOf(const char* extension, const char* fallback);
// ".EXT" where EXT could name a file of its own, or "".
bool validExtension(const std::string& ext);
// directory, "/" unless it ends with one, and name.
std::string joinPath(const char* directory, const std::string& name);
// Creates the file new (O_EXCL, mode 0600), never opening or replacing one
// that exists (then ERROR_FILE_EXISTS); -1 with the last error set.
int createNewFile(const std::string& path);

// Writes all of data, going on after short writes and EINTR. False with the
// last error set when a write fails.
inline bool writeAll(int fd, std::string_view data) {
    return MvWriteAll(fd, data.data(), data.size()) != FALSE;
}

// Test hooks of SpoolSyncDirectory. The hook, when set, does a round's sync
// in place of fsync: the thread leading the round calls it with the folder's
// path and open descriptor, and it returns 0 for a sync that went well, else
// the errno that fails the round. Set it while no sync runs; null removes it.
using FolderSyncHook = int (*)(const char* path, int fd);
void setFolderSyncHook(FolderSyncHook hook);
// How many callers are in SpoolSyncDirectory for the folder right now.
int folderSyncCallers(const char* directory);

} // namespace postkit

#endif
