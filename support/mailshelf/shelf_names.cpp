// The names of a mailbox's files: delivery copies and the message-file rule.
#include "mailshelf.h"

#include <cstring>
#include <string>
#include <strings.h>

#include "support/mailshelf/shelf_internal.h"

// Builds the path of a delivery copy and tells by name which files count as messages. The kind
// picks the extension by its index, so the order of the table must match the values of
// ShelfFileKind.
extern "C" BOOL ShelfCopyPath(const char* inbox, const char* messageId, DWORD copy,
                              ShelfFileKind kind, char* buffer, DWORD* size) {
    static const char* const kExtensions[] = {".MSG", ".MSF", ".TMP"};
    if (inbox == nullptr || inbox[0] == '\0' || messageId == nullptr || messageId[0] == '\0' ||
        copy >= MAILSHELF_MAX_COPIES || static_cast<unsigned>(kind) >= std::size(kExtensions))
        return mv::fail(ERROR_INVALID_PARAMETER);
    return mv::guard(FALSE, [&] {
        std::string path = inbox;
        path += '/';
        // The id is cut at its first '@': "B1@host" with copy 3 and the second extension gives
        // "B1-3.MSF".
        path.append(messageId, std::strcspn(messageId, "@"));
        if (copy > 0)
            path += "-" + std::to_string(copy);
        path += kExtensions[kind];
        return mailshelf::answerText(path, buffer, size);
    });
}

extern "C" BOOL ShelfIsMessageName(const char* name) {
    if (name == nullptr || name[0] == '.')
        return FALSE;
    size_t length = std::strlen(name);
    // More than four characters also keeps the pointer inside the name.
    return length > 4 && strcasecmp(name + length - 4, ".MSG") == 0;
}
