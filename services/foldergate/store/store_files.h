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

// How much of a publication reaches the disk before PublishFileAt returns.
enum class PublishSync {
    FileAndFolder, // the file's data, then the folder's entry
    Nothing,       // a hint its readers check before trusting (fldsum.imp)
};

// Writes data to a temporary file in the folder and renames it to name
// (replacing only when asked: without replace an existing name fails with
// ERROR_ALREADY_EXISTS), flushing what sync says. keptFd: when given, an
// open read-write descriptor of the published file.
BOOL PublishFileAt(int dirFd, const char* name, const void* data, size_t size, bool replace,
                   int* keptFd, PublishSync sync = PublishSync::FileAndFolder);

// The file's birth time (else its last-write time) or its last-write time,
// as a FILETIME; nullopt when it is no regular file or cannot be read.
std::optional<uint64_t> MessageFileTimeAt(int dirFd, const char* name, bool birth);

// keyword.imp mapped read-write (made zero-filled when missing, extended to
// its size when short; every slot's last byte is kept NUL). A new file is
// not synced: lost in a crash it reads as the empty slots it was made with,
// so only the caller that names a slot syncs the folder first.
BOOL OpenKeywordFile(int dirFd, int* fd, char** names);
void CloseKeywordFile(int fd, char* names);

uint64_t FileTimeNow();

} // namespace foldergate

#endif
