// Access lists: parsing acl.imp and evaluating a user's rights on a folder.
#include "services/foldergate/store/folder_rights.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.h"
#include "services/foldergate/store/folder_summaries.h"

namespace foldergate {

namespace {

struct RightWord {
    const char* Word;
    DWORD Bits;
};
// Words are OR-ed together in ParseAclLine, so order on a line does not matter: "read lookup"
// gives 0x1 | 0x10 = 0x11. "none" adds no bits and does not cancel its neighbours.
constexpr RightWord kWords[] = {
    {"read", kRightRead},
    {"write", kRightWrite},
    {"insert", kRightInsert},
    {"delete", kRightDelete},
    {"lookup", kRightLookup},
    {"post", kRightPost},
    {"create", kRightCreate},
    {"administer", kRightAdminister},
    {"admin", kRightAdminister},
    {"rename", kRightRename},
    {"none", 0},
    {"full", kRightsAll},
};

// An unknown word yields 0, the same as "none", so a line holding only unknown words reads as one
// that grants nothing.
DWORD bitsOf(const char* word) {
    for (const RightWord& known : kWords)
        if (mv::ascii::equalsNoCase(word, known.Word))
            return known.Bits;
    return 0;
}

} // namespace

// The caller must own a writable byte at line[length], since the terminator goes there when no CR
// is dropped. In a std::string that byte is the LF or the string's own end.
BOOL ParseAclLine(char* line, size_t length, char** identifier, DWORD* rights) {
    *identifier = nullptr;
    *rights = 0;
    char* end = line + length;
    if (length > 0 && end[-1] == '\r')
        *--end = '\0';
    else
        *end = '\0';
    char* p = line;
    while (p < end && *p == ' ')
        ++p;
    if (p == end || *p == ';' || *p == '\0')
        return FALSE;
    *identifier = p;
    while (p < end && *p != ' ' && *p != '\0')
        ++p;
    // Looked at before the terminator overwrites the space. An identifier with no words after it
    // still returns TRUE with rights 0, which EvaluateFolderRights treats like "none".
    bool more = p < end && *p == ' ';
    *p = '\0';
    if (!more)
        return TRUE;
    ++p;
    while (p < end) {
        while (p < end && *p == ' ')
            ++p;
        if (p >= end || *p == ';' || *p == '\0')
            break;
        char* word = p;
        while (p < end && *p != ' ' && *p != '\0')
            ++p;
        // Within the line the word ends at a space or a NUL; at the line's end '\0' is assumed.
        // Only a space lets the loop go on to another word.
        char saved = p < end ? *p : '\0';
        *p = '\0';
        *rights |= bitsOf(word);
        if (saved == '\0')
            break;
        ++p;
    }
    return TRUE;
}

BOOL ReadAclFile(int folderFd, std::string* text, int64_t* writeTimeNs) {
    text->clear();
    if (writeTimeNs != nullptr)
        *writeTimeNs = -1;
    // A missing file is a success with empty text and time -1; any other failure to open, a link
    // included, returns FALSE.
    int fd = openat(folderFd, "acl.imp", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? TRUE : FALSE;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Taken before the text is read, so a write that lands during the read cannot make the
    // reported time newer than the text.
    if (ok && writeTimeNs != nullptr)
        *writeTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // One read for the whole list: a short read of a regular file is its end.
    size_t want = ok ? std::max<size_t>(4096, static_cast<size_t>(st.st_size) + 1) : 0;
    std::string chunk(want, '\0');
    while (ok) {
        ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        text->append(chunk.data(), static_cast<size_t>(n));
        if (static_cast<size_t>(n) < chunk.size())
            break;
    }
    close(fd);
    // A read that fails midway hands back no partial list, which could lack a later "none" line.
    if (!ok)
        text->clear();
    return ok ? TRUE : FALSE;
}

DWORD EvaluateFolderRights(ServerHandle* server, const char* user, int folderFd,
                           DWORD defaultRights, const char* owner, const char* domain,
                           const char* ownerDirectory) {
    DWORD rights = 0;
    bool ownLine = false;
    std::string text;
    int64_t writeTime = -1;
    if (ReadAclFile(folderFd, &text, &writeTime) && !text.empty()) {
        std::string directory = ownerDirectory != nullptr
                                    ? std::string(ownerDirectory)
                                    : MailboxDirectoryByName(server, owner, domain);
        // Must come before the loop below, which writes NULs into this same text. An owner without
        // a known directory only skips the merge; the rights are still evaluated.
        if (!directory.empty())
            NoteAclRead(server, directory, owner, domain, writeTime, text);
        size_t start = 0;
        while (start < text.size()) {
            size_t lf = text.find('\n', start);
            size_t stop = lf == std::string::npos ? text.size() : lf;
            // Parsed in place: the text is this call's own copy.
            char* line = text.data() + start;
            size_t length = stop - start;
            start = stop + 1;
            char* identifier = nullptr;
            DWORD granted = 0;
            if (!ParseAclLine(line, length, &identifier, &granted))
                continue;
            bool isUser = user != nullptr && mv::ascii::equalsNoCase(identifier, user);
            if (isUser)
                ownLine = true;
            if (!isUser && !mv::ascii::equalsNoCase(identifier, "anybody"))
                continue;
            // With "anybody lookup read" (0x11) and then "bob write" (0x2), bob holds 0x13. A
            // following "bob none" sets him to 0, and no later line is looked at.
            if (granted == 0) {
                rights = 0;
                break;
            }
            rights |= granted;
        }
    }
    // For an owner, whose default is every right, "anybody read" alone still ends in all bits,
    // while a line "alice read" for owner alice leaves just 0x1. The default is added even after
    // "anybody none", because that line does not name the owner.
    if (!ownLine)
        rights |= defaultRights;
    return rights;
}

} // namespace foldergate
