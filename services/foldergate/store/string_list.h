/*
 * string_list.h - the folder store's files of names (access-list summaries,
 * subscriptions): strings one after the other, each ended by NUL, the list
 * ended by an empty string; an empty list is one NUL byte.
 *
 * Who includes it: Foldergate's sources and tests. A StringListFile belongs
 * to its caller (one thread at a time) and is freed by FreeStringListFile.
 *
 * A loaded list always ends in two NUL bytes in memory, even when the file
 * lacks its closing NULs. Saving writes a temporary file in the same folder,
 * flushes it and renames it over the old one, so a reader (or a crash) sees
 * the old or the new list, never half of one (unless the caller asks for no
 * flush: then only a running reader is promised that).
 *
 * Errors: NULL or 0 with the Win32 code as the last error where the
 * functions say so.
 */
#ifndef MERVANE_FOLDERGATE_STORE_STRING_LIST_H
#define MERVANE_FOLDERGATE_STORE_STRING_LIST_H

#include "platform/win32.h"
#include "services/foldergate/store/store_files.h"

namespace foldergate {

struct StringListFile {
    char* Data;     // the on-disk form; NULL for a list that never held a string
    DWORD Capacity; // bytes allocated for Data
    char* Cursor;   // current string of NextString; NULL before the first call
};

StringListFile* NewStringListFile();
// The whole file read from an open descriptor, with extra bytes of room.
StringListFile* ReadStringListHandle(int fd, DWORD extra);
// NULL when the file cannot be opened (ERROR_FILE_NOT_FOUND when missing).
StringListFile* LoadStringListFile(const char* path, DWORD extra);
// By temporary file and rename, flushing what sync says (store_files.h).
BOOL SaveStringListFile(const StringListFile* list, const char* path,
                        PublishSync sync = PublishSync::FileAndFolder);
void FreeStringListFile(StringListFile** list);

const char* FirstString(StringListFile* list);
const char* NextString(StringListFile* list);
const char* FindString(const StringListFile* list, const char* name, BOOL caseSensitive);
BOOL AppendString(StringListFile* list, const char* text);
BOOL RemoveString(StringListFile* list, const char* name, BOOL caseSensitive);
BOOL RemoveCurrentString(StringListFile* list);
// Adds text unless a string equal to it without regard to case is there.
BOOL AddStringToFile(const char* path, const char* text);
// A copy the caller frees with free(); "" for NULL.
char* CopyString(const char* text);

} // namespace foldergate

#endif
