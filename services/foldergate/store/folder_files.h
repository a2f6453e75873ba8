/*
 * folder_files.h - a folder's files: reading its entries, and removing a
 * deleted folder's files and directory.
 *
 * Who includes it: Foldergate's sources and tests; any thread.
 *
 * Only regular files directly in the folder are deleted: links, devices and
 * subdirectories are left alone, no link is followed and nothing outside the
 * folder is touched. Patterns are "*"-wildcard names matched without regard
 * to case ("*.msg" also takes "X.MSG").
 */
#ifndef MERVANE_FOLDERGATE_STORE_FOLDER_FILES_H
#define MERVANE_FOLDERGATE_STORE_FOLDER_FILES_H

#include <dirent.h>

#include "platform/win32.h"

namespace foldergate {

// Deletes the folder's regular files matching pattern; answers how many.
DWORD DeleteFilesByPattern(int dirFd, const char* pattern);

// Under the folder's LockDir (30 s; goes on without it): the message files,
// the parse caches ("*.stc") and the extra files; then folder.imp,
// keyword.imp and acl.imp; then the directory itself, which stays when
// anything else is left in it. 0 when the directory went, -1 otherwise.
int RemoveFolderDirectory(const char* folderPath, const char* messagePattern,
                          const char* extraPattern);

} // namespace foldergate

#endif
