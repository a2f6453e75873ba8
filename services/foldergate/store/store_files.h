/*
 * store_files.h - file steps the folder store shares: publishing a whole
 * file by temporary file, fsync and rename; a message file's times; the
 * mapped keyword file.
 *
 * Who includes it: the folder store's sources and tests only. Any thread.
 *
 * Every name is opened relative to a folder directory descriptor, never
 * following a link. Errors: FALSE (or nullopt) with the Win32 code as the
 * last error.
 */
#ifndef MERVANE_FOLDERGATE_STORE_STORE_FILES_H
#define MERVANE_FOLDERGATE_STORE_STORE_FILES_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/win32.h"

namespace foldergate {

// Writes data to a temporary file in the folder, flushes it and renames it to
// name (replacing only when asked: without replace an existing name fails
// with ERROR_ALREADY_EXISTS), then flushes the folder unless syncFolder is
// false (for files whose older version is as good after a crash). keptFd:
// when given, an open read-write descriptor of the published file.
BOOL PublishFileAt(int dirFd, const char* name, const void* data, size_t size, bool replace,
                   int* keptFd, bool syncFolder = true);

// The file's birth time (else its last-write time) or its last-write time,
// as a FILETIME; nullopt when it is no regular file or cannot be read.
std::optional<uint64_t> MessageFileTimeAt(int dirFd, const char* name, bool birth);

// keyword.imp mapped read-write (made zero-filled when missing, extended to
// its size when short; every slot's last byte is kept NUL).
BOOL OpenKeywordFile(int dirFd, int* fd, char** names);
void CloseKeywordFile(int fd, char* names);

uint64_t FileTimeNow();

} // namespace foldergate

#endif
