// A mailbox's folders: its directory from the mailbox property, the INBOX below it.
#include "mailshelf.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "platform/registry.h"
#include "support/mailshelf/shelf_internal.h"

namespace {

// MailboxDirectory as the store answers it, of any length.
bool readDirectory(MailboxHandle* mailbox, std::string& out) {
    std::vector<char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    // The first try offers 1024 bytes. ERROR_MORE_DATA leaves the needed size in size, and the
    // buffer grows to it for one second try.
    if (!GetMailboxProperty(mailbox, "MailboxDirectory", buffer.data(), &size, nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA || size == 0)
            return false;
        buffer.resize(size);
        if (!GetMailboxProperty(mailbox, "MailboxDirectory", buffer.data(), &size, nullptr))
            return false;
    }
    // The added NUL ends the text even when the answer fills the buffer; out then stops at the
    // first NUL.
    buffer.push_back('\0');
    out = buffer.data();
    return true;
}

// The directory without its trailing separators; ERROR_PATH_NOT_FOUND for none.
bool mailboxDirectory(MailboxHandle* mailbox, std::string& out) {
    if (mailbox == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!readDirectory(mailbox, out))
        return false;
    // One character is left standing, so "/" stays the root, while "/m/alice//\" becomes
    // "/m/alice".
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\'))
        out.pop_back();
    if (out.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

} // namespace

extern "C" BOOL ShelfGetMailboxDirectory(MailboxHandle* mailbox, char* buffer, DWORD* size) {
    return mv::guard(FALSE, [&] {
        std::string directory;
        if (!mailboxDirectory(mailbox, directory))
            return FALSE;
        return mailshelf::answerText(directory, buffer, size);
    });
}

extern "C" BOOL ShelfGetInboxDirectory(MailboxHandle* mailbox, char* buffer, DWORD* size) {
    return mv::guard(FALSE, [&] {
        std::string directory;
        if (!mailboxDirectory(mailbox, directory))
            return FALSE;
        // The root directory "/" therefore answers "//INBOX".
        return mailshelf::answerText(directory + "/INBOX", buffer, size);
    });
}

extern "C" BOOL ShelfInboxOfDirectory(const char* mailboxDirectory, char* buffer, DWORD* size) {
    if (mailboxDirectory == nullptr || mailboxDirectory[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    return mv::guard(FALSE, [&] {
        return mailshelf::answerText(std::string(mailboxDirectory) + "/INBOX", buffer, size);
    });
}

extern "C" BOOL ShelfMakeInbox(const char* inbox) {
    if (inbox == nullptr || inbox[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    struct stat st {};
    // lstat looks at the name itself, so a link is refused below even when it leads to a folder.
    if (lstat(inbox, &st) != 0) {
        // The error is kept before the second lstat can change it. That lstat decides, so a folder
        // that someone else made in the meantime counts as success.
        DWORD made = CreateDirectoryPath(inbox) ? 0 : GetLastError();
        if (lstat(inbox, &st) != 0)
            return mv::fail(made != 0 ? made : Win32FromErrno(errno));
    }
    return S_ISDIR(st.st_mode) ? TRUE : mv::fail(ERROR_DIRECTORY);
}

extern "C" BOOL ShelfMailboxLives(MailboxHandle* mailbox) {
    if (mailbox == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    // A snapshot older than the destroy would still show the mailbox.
    MvRegRefreshReadGroup();
    DWORD created = 0;
    DWORD size = sizeof created;
    if (GetMailboxProperty(mailbox, "MbxCreationDate", &created, &size, nullptr))
        return TRUE;
    // Only a deleted key means the mailbox is gone; other failures to read the date leave it
    // counted as living.
    return GetLastError() == ERROR_KEY_DELETED ? mv::fail(ERROR_FILE_NOT_FOUND) : TRUE;
}

extern "C" void ShelfForgetInbox(const char* inbox) {
    if (inbox == nullptr || inbox[0] == '\0')
        return;
    std::string path = inbox;
    // Only empty folders go: what was written there before stays.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) {
        // An INBOX that is already missing still lets its parent go: after "/m/alice/INBOX",
        // "/m/alice" is tried. With the only slash in front, as in "/INBOX", the root is not
        // tried.
        size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0)
            ::rmdir(path.substr(0, slash).c_str());
    }
}
