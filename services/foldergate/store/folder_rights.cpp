// Access lists: parsing acl.imp and evaluating a user's rights on a folder.
#include "services/foldergate/store/folder_rights.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.h"

namespace foldergate {

namespace {

struct RightWord {
    const char* Word;
    DWORD Bits;
};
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

DWORD bitsOf(const char* word) {
    for (const RightWord& known : kWords)
        if (mv::ascii::equalsNoCase(word, known.Word))
            return known.Bits;
    return 0;
}

bool readAcl(int folderFd, std::string& out) {
    int fd = openat(folderFd, "acl.imp", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char chunk[4096];
    while (ok) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return ok && !out.empty();
}

} // namespace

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
        char saved = p < end ? *p : '\0';
        *p = '\0';
        *rights |= bitsOf(word);
        if (saved == '\0')
            break;
        ++p;
    }
    return TRUE;
}

DWORD EvaluateFolderRights(ServerHandle* server, const char* user, int folderFd,
                           DWORD defaultRights, const char* owner, const char* domain) {
    DWORD rights = 0;
    bool ownLine = false;
    std::string text;
    if (readAcl(folderFd, text)) {
        MergeAclSummary(server, owner, domain, folderFd);
        size_t start = 0;
        while (start < text.size()) {
            size_t lf = text.find('\n', start);
            size_t stop = lf == std::string::npos ? text.size() : lf;
            std::string line = text.substr(start, stop - start);
            start = stop + 1;
            char* identifier = nullptr;
            DWORD granted = 0;
            if (!ParseAclLine(line.data(), line.size(), &identifier, &granted))
                continue;
            bool isUser = user != nullptr && mv::ascii::equalsNoCase(identifier, user);
            if (isUser)
                ownLine = true;
            if (!isUser && !mv::ascii::equalsNoCase(identifier, "anybody"))
                continue;
            if (granted == 0) {
                rights = 0;
                break;
            }
            rights |= granted;
        }
    }
    if (!ownLine)
        rights |= defaultRights;
    return rights;
}

void MergeAclSummary(ServerHandle*, const char*, const char*, int) {}

} // namespace foldergate
