// String-list files: load, walk, change and save lists of names.
#include "services/foldergate/store/string_list.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "services/foldergate/store/store_files.h"

namespace foldergate {

namespace {

// Keeps a list of names in memory as the very bytes of its file: strings packed one after another,
// with an empty string as the end mark. Loading reads the file into one zeroed buffer, the append
// and remove functions edit that buffer, and saving publishes the bytes up to the end mark. Cursor
// points into the buffer and carries the walk from one NextString call to the next, so code that
// moves the buffer or its bytes must also settle where Cursor points. AddStringToFile joins the
// steps: load, search, append, save.
bool equal(const char* a, const char* b, BOOL caseSensitive) {
    return caseSensitive ? std::strcmp(a, b) == 0 : mv::ascii::equalsNoCase(a, b);
}

// Offset of the closing empty string.
size_t endOffset(const StringListFile* list) {
    if (list->Data == nullptr)
        return 0;
    const char* p = list->Data;
    // For "ab", "cd" and the end mark, p stops at 0, 3 and 6; the result is 6 and the whole list
    // takes 7 bytes.
    while (*p != '\0')
        p += std::strlen(p) + 1;
    return static_cast<size_t>(p - list->Data);
}

} // namespace

StringListFile* NewStringListFile() {
    auto* list = static_cast<StringListFile*>(std::calloc(1, sizeof(StringListFile)));
    if (list == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return list;
}

StringListFile* ReadStringListHandle(int fd, DWORD extra) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFF0 - extra) {
        SetLastError(errno != 0 ? Win32FromErrno(errno) : ERROR_INVALID_DATA);
        return nullptr;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // Two NULs past the content: the list ends even when the file lacks them.
    size_t capacity = size + extra + 2;
    StringListFile* list = NewStringListFile();
    if (list == nullptr)
        return nullptr;
    // calloc supplies the closing NULs: a file holding just the two bytes "ab", with extra 0, gets
    // 4 bytes and reads as one string and the end mark.
    list->Data = static_cast<char*>(std::calloc(capacity, 1));
    if (list->Data == nullptr) {
        std::free(list);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    list->Capacity = static_cast<DWORD>(capacity);
    size_t done = 0;
    while (done < size) {
        // pread takes its offset from done, so the descriptor's own position neither matters nor
        // moves. A result of 0 here means the file got shorter after fstat; the load then fails
        // rather than return part of a list.
        ssize_t n = pread(fd, list->Data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            SetLastError(n < 0 ? Win32FromErrno(errno) : ERROR_HANDLE_EOF);
            FreeStringListFile(&list);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    return list;
}

StringListFile* LoadStringListFile(const char* path, DWORD extra) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(Win32FromErrno(errno));
        return nullptr;
    }
    StringListFile* list = ReadStringListHandle(fd, extra);
    DWORD error = GetLastError();
    close(fd);
    SetLastError(error);
    return list;
}

BOOL SaveStringListFile(const StringListFile* list, const char* path, PublishSync sync) {
    if (list == nullptr || path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string full = path;
    size_t slash = full.rfind('/');
    // The folder part keeps its slash, so "/list" opens "/" and not an empty path; a path without
    // a slash is taken in the current directory.
    std::string folder = slash == std::string::npos ? "." : full.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        SetLastError(Win32FromErrno(errno));
        return FALSE;
    }
    static const char empty = '\0';
    const char* data = list->Data != nullptr ? list->Data : &empty;
    // The + 1 writes the end mark too, while spare room past it stays out of the file. A list
    // without Data is saved as one NUL.
    size_t size = list->Data != nullptr ? std::min<size_t>(endOffset(list) + 1, list->Capacity) : 1;
    BOOL ok = PublishFileAt(dirFd, name.c_str(), data, size, true, nullptr, sync);
    DWORD error = GetLastError();
    close(dirFd);
    SetLastError(error);
    return ok;
}

void FreeStringListFile(StringListFile** list) {
    if (list == nullptr || *list == nullptr)
        return;
    std::free((*list)->Data);
    std::free(*list);
    *list = nullptr;
}

const char* FirstString(StringListFile* list) {
    static const char empty[1] = "";
    if (list->Data == nullptr) {
        list->Cursor = nullptr;
        return empty;
    }
    list->Cursor = list->Data;
    return list->Cursor;
}

// A null Cursor starts the walk, so a first call gives the first string, but a call after
// FirstString gives the second. At the end Cursor stays on the empty string, which further calls
// return again.
const char* NextString(StringListFile* list) {
    if (list->Cursor == nullptr)
        return FirstString(list);
    if (*list->Cursor != '\0')
        list->Cursor += std::strlen(list->Cursor) + 1;
    return list->Cursor;
}

// The result points into Data, so a later append or removal can make it stale. An empty name is
// not found, because the walk stops at the end mark before comparing.
const char* FindString(const StringListFile* list, const char* name, BOOL caseSensitive) {
    if (list == nullptr || list->Data == nullptr || name == nullptr)
        return nullptr;
    for (const char* p = list->Data; *p != '\0'; p += std::strlen(p) + 1)
        if (equal(p, name, caseSensitive))
            return p;
    return nullptr;
}

BOOL AppendString(StringListFile* list, const char* text) {
    if (list == nullptr || text == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size_t length = std::strlen(text);
    size_t end = endOffset(list);
    // Room for text, its NUL and the end mark: adding "bob" to a list with no Data needs 0 + 3 + 2
    // = 5 bytes.
    size_t needed = end + length + 2;
    if (list->Data == nullptr || needed > list->Capacity) {
        // realloc may move the block, so Cursor is carried over as an offset.
        size_t cursor =
            list->Cursor != nullptr ? static_cast<size_t>(list->Cursor - list->Data) : 0;
        size_t capacity = list->Capacity + length + 2;
        auto* data = static_cast<char*>(std::realloc(list->Data, capacity));
        if (data == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        std::memset(data + list->Capacity, 0, capacity - list->Capacity);
        if (list->Cursor != nullptr)
            list->Cursor = data + cursor;
        list->Data = data;
        list->Capacity = static_cast<DWORD>(capacity);
    }
    std::memcpy(list->Data + end, text, length + 1);
    list->Data[end + length + 1] = '\0';
    return TRUE;
}

BOOL RemoveString(StringListFile* list, const char* name, BOOL caseSensitive) {
    char* found = const_cast<char*>(FindString(list, name, caseSensitive));
    if (found == nullptr)
        return FALSE;
    size_t end = endOffset(list);
    size_t length = std::strlen(found) + 1;
    char* after = found + length;
    // The end mark moves along with the later strings. Removing "ab" from "ab", "cd" has end 6 and
    // length 3, so 6 + 1 - 3 = 4 bytes move down.
    std::memmove(found, after, list->Data + end + 1 - after);
    // The bytes under Cursor may have shifted, which could leave it inside a name, so the walk
    // goes back to the first string.
    list->Cursor = list->Data;
    return TRUE;
}

// Cursor keeps its place and so names the string that followed the removed one. With a, b, c and
// Cursor on b it ends up on c; calling NextString then would step past c.
BOOL RemoveCurrentString(StringListFile* list) {
    if (list == nullptr || list->Cursor == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (*list->Cursor == '\0')
        return TRUE;
    size_t end = endOffset(list);
    size_t length = std::strlen(list->Cursor) + 1;
    char* after = list->Cursor + length;
    std::memmove(list->Cursor, after, list->Data + end + 1 - after);
    return TRUE;
}

BOOL AddStringToFile(const char* path, const char* text) {
    // The extra room lets AppendString add text without growing the buffer.
    StringListFile* list = LoadStringListFile(path, static_cast<DWORD>(std::strlen(text) + 2));
    if (list == nullptr) {
        // Just a missing file or folder starts a new list. After another error the existing file
        // is left alone, since saving would replace it with a list of one name.
        if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
            return FALSE;
        list = NewStringListFile();
        if (list == nullptr)
            return FALSE;
    }
    if (FindString(list, text, FALSE) != nullptr) {
        FreeStringListFile(&list);
        return TRUE;
    }
    BOOL ok = AppendString(list, text) && SaveStringListFile(list, path);
    DWORD error = GetLastError();
    FreeStringListFile(&list);
    SetLastError(error);
    return ok;
}

char* CopyString(const char* text) {
    char* copy = strdup(text != nullptr ? text : "");
    if (copy == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return copy;
}

} // namespace foldergate
