// Bounded copies and appends, trims, duplicates, multi-strings and string lists.
#include <cstdio>
#include <cstring>

#include "basekit_internal.h"

namespace basekit {

// Bounded copies and appends, in-place trims, heap duplicates, multi-strings and singly linked
// lists, all over NUL-terminated bytes. The bounded writers take the size of the whole buffer and
// return a pointer to the end of the text, so number appends build on string appends and those on
// the plain copy. Duplicates go through this allocator and list nodes come from GlobalAlloc too,
// so a duplicate is released with GlobalFree and a list with FreeStringList. The trims only ever
// shorten text, so they need no buffer size.
char* globalCopy(std::string_view text) {
    auto* out = static_cast<char*>(GlobalAlloc(GMEM_FIXED, text.size() + 1));
    if (out == nullptr)
        return nullptr;
    if (!text.empty())
        std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

} // namespace basekit

using basekit::isSpace;

extern "C" {

char* CopyStringBounded(char* buffer, const char* text, DWORD size) {
    if (buffer == nullptr || size == 0)
        return buffer;
    char* out = buffer;
    // The last byte is kept for the NUL: with size 4, "plain" becomes "pla", and with size 1 the
    // loop never runs. Null text leaves an empty string.
    char* last = buffer + size - 1;
    if (text != nullptr) {
        // One pass: stop at the source's NUL or the buffer's last byte.
        while (out < last && *text != '\0')
            *out++ = *text++;
    }
    *out = '\0';
    return out;
}

char* AppendStringBounded(char* buffer, const char* text, DWORD size) {
    if (buffer == nullptr || size == 0)
        return buffer;
    // The scan is bounded, so a buffer with no NUL inside its size is not read past its end.
    size_t used = strnlen(buffer, size);
    if (used >= size - 1)
        return buffer + (used < size ? used : size - 1); // full: left untouched
    // The remaining size counts the old NUL's byte, which the copy overwrites. With size 8 and
    // "abc" present, 5 bytes remain: four characters and the new NUL.
    return CopyStringBounded(buffer + used, text, static_cast<DWORD>(size - used));
}

char* AppendNumberBounded(char* buffer, int32_t number, DWORD size) {
    // The longest value, -2147483648, takes 11 characters and a NUL.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", static_cast<int>(number));
    return AppendStringBounded(buffer, digits, size);
}

char* SkipWhiteSpace(const char* text) {
    if (text == nullptr)
        return nullptr;
    while (isSpace(static_cast<unsigned char>(*text)))
        ++text;
    return const_cast<char*>(text);
}

void TrimLeadingWhiteSpace(char* text) {
    if (text == nullptr)
        return;
    char* start = SkipWhiteSpace(text);
    // The ranges overlap, hence memmove; the extra byte carries the NUL along.
    if (start != text)
        std::memmove(text, start, std::strlen(start) + 1);
}

void TrimTrailingWhiteSpace(char* text) {
    if (text == nullptr)
        return;
    size_t n = std::strlen(text);
    // Checking n first lets a string of nothing but white space shrink to empty without reading
    // before its start.
    while (n > 0 && isSpace(static_cast<unsigned char>(text[n - 1])))
        --n;
    text[n] = '\0';
}

void TrimTrailingChars(char* text, const char* set) {
    if (text == nullptr || set == nullptr || *set == '\0')
        return;
    size_t n = std::strlen(text);
    while (n > 0 && std::strchr(set, text[n - 1]) != nullptr)
        --n;
    text[n] = '\0';
}

void StripSuffix(char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr)
        return;
    size_t n = std::strlen(text);
    size_t k = std::strlen(suffix);
    // The length test keeps the pointer from falling before the text. Case is ignored and one
    // suffix goes per call: "a.txt.txt" less ".TXT" is "a.txt".
    if (k <= n && strcasecmp(text + n - k, suffix) == 0)
        text[n - k] = '\0';
}

BOOL RemoveSubstring(char* text, const char* substring) {
    if (text == nullptr || substring == nullptr || *text == '\0' || *substring == '\0')
        return FALSE;
    size_t k = std::strlen(substring);
    BOOL removed = FALSE;
    char* p = text;
    while (*p != '\0') {
        // The comparison ends at the NUL, so a tail shorter than the substring cannot match and p
        // + k stays inside the string.
        if (strncasecmp(p, substring, k) == 0) {
            // Search again from the same place: the text closing up may form
            // a new occurrence there.
            std::memmove(p, p + k, std::strlen(p + k) + 1);
            removed = TRUE;
            continue;
        }
        ++p;
    }
    return removed;
}

char* DuplicateString(const char* text) {
    if (text == nullptr)
        return nullptr;
    return basekit::globalCopy(text);
}

char* DuplicateSubstring(const char* text, DWORD count) {
    if (text == nullptr)
        return nullptr;
    // At most count bytes are examined, so the text needs no NUL within them.
    return basekit::globalCopy(std::string_view(text, strnlen(text, count)));
}

DWORD CountChar(const char* text, int c) {
    if (text == nullptr)
        return 0;
    DWORD n = 0;
    for (; *text != '\0'; ++text)
        if (*text == static_cast<char>(c))
            ++n;
    return n;
}

DWORD GetMultiStringLength(const char* multiString) {
    if (multiString == nullptr)
        return 0;
    const char* p = multiString;
    // Each step passes one string and its NUL; an empty string ends the walk. "a\0bc\0\0" gives 2
    // + 3 = 5, the closing NUL not counted.
    while (*p != '\0')
        p += std::strlen(p) + 1;
    return static_cast<DWORD>(p - multiString);
}

void CopyMultiString(char* out, const char* multiString) {
    if (out == nullptr)
        return;
    if (multiString == nullptr) {
        out[0] = '\0';
        return;
    }
    // The added byte is that closing NUL. No size is passed, so the caller must provide the length
    // plus one.
    std::memcpy(out, multiString, GetMultiStringLength(multiString) + 1);
}

BOOL PushStringToList(StringListNode** link, const char* text) {
    if (text == nullptr)
        return TRUE;
    if (link == nullptr)
        return FALSE;
    size_t n = std::strlen(text);
    // Node and text share one block, sized from where Text begins, so a single GlobalFree releases
    // both.
    auto* node = static_cast<StringListNode*>(
        GlobalAlloc(GMEM_FIXED, offsetof(StringListNode, Text) + n + 1));
    if (node == nullptr)
        return FALSE;
    std::memcpy(node->Text, text, n + 1);
    node->Next = *link;
    *link = node;
    return TRUE;
}

BOOL AppendStringToList(StringListNode** head, const char* text) {
    if (head == nullptr)
        return FALSE;
    // Following the links rather than the nodes makes an empty list no special case: the new node
    // goes into whichever link holds null.
    StringListNode** link = head;
    while (*link != nullptr)
        link = &(*link)->Next;
    return PushStringToList(link, text);
}

void FreeStringList(StringListNode** head) {
    if (head == nullptr)
        return;
    StringListNode* node = *head;
    while (node != nullptr) {
        // Next must be read before the node holding it is freed.
        StringListNode* next = node->Next;
        GlobalFree(node);
        node = next;
    }
    *head = nullptr;
}

} // extern "C"
