// APPEND: a literal message stored durably into a folder.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "services/foldergate/message_commands.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/framework/svc_io.h"

namespace foldergate {

namespace {

size_t skipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    return at;
}

// "{n}" or "{n+}", CR LF, then n bytes at at: their offset and count.
bool literalAt(const std::string& text, size_t at, size_t* data, size_t* count) {
    size_t close = text.find('}', at);
    if (close == std::string::npos || close == at + 1)
        return false;
    size_t digitsEnd = text[close - 1] == '+' ? close - 1 : close;
    uint64_t n = 0;
    for (size_t i = at + 1; i < digitsEnd; ++i) {
        if (text[i] < '0' || text[i] > '9' || n > (UINT64_MAX - 9) / 10)
            return false;
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    size_t begin = close + 1;
    if (text.compare(begin, 2, "\r\n") == 0)
        begin += 2;
    else if (begin < text.size() && text[begin] == '\n')
        begin += 1;
    else
        return false;
    if (n > text.size() - begin)
        return false;
    *data = begin;
    *count = static_cast<size_t>(n);
    return true;
}

uint64_t nowFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFromUnixNs(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

} // namespace

BOOL HandleAppend(ImapSession* session) {
    EnterResponseState(session);
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const std::string& text = session->Request.Text;
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    if (argument == nullptr || session->Request.Cursor == ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s %s for APPEND\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        return SendResponse(session);
    }
    std::string name = argument;
    size_t at = session->Request.Cursor;
    SkipArguments(session);

    MappedName mapped;
    TemporaryFolder target;
    DWORD code = 0;
    if (!MapMailboxName(session->Store, name.c_str(), &mapped) ||
        !OpenTemporaryFolder(session, name.c_str(), kRightInsert, &target, &code)) {
        if (code == ERROR_ACCESS_DENIED)
            AppendResponseFormat(response, "%s NO APPEND unable to open mailbox %s\r\n", tag,
                                 Printable(name).c_str());
        else
            AppendResponseFormat(response, "%s NO [TRYCREATE] APPEND unable to open mailbox %s\r\n",
                                 tag, Printable(name).c_str());
        return SendResponse(session);
    }
    auto finish = [&] {
        CloseTemporaryFolder(session, &target);
        return SendResponse(session);
    };
    if (target.Name.NoWrite) {
        AppendResponseFormat(
            response, "%s NO [ALERT] APPEND you have only read access to the mailbox\r\n", tag);
        return finish();
    }
    OpenFolder* folder = target.Folder;
    FolderView* view = session->View;
    bool same = view != nullptr && view->Folder == folder;
    LockTwoFolders(session, folder);

    FlagList flags;
    uint64_t keywords = 0;
    at = skipBlanks(text, at);
    if (at < text.size() && text[at] == '(') {
        std::string bad;
        if (ParseFlagList(text, &at, false, &flags, &bad) != FlagListError::None ||
            !KeywordBits(folder, flags.Keywords, true, &keywords, &bad)) {
            AppendResponseFormat(response, "%s NO APPEND invalid flag list\r\n", tag);
            return finish();
        }
        at = skipBlanks(text, at);
    }
    uint64_t internalDate = nowFileTime();
    if (at < text.size() && text[at] == '"') {
        session->Request.Cursor = at;
        size_t length = 0;
        const char* date = NextArgument(session, &error, &length);
        if (date == nullptr) {
            AppendResponseFormat(response, "%s %s for APPEND\r\n", tag,
                                 error != nullptr ? error : "BAD too few arguments");
            return finish();
        }
        if (!ParseAppendDateTime(std::string_view(date, length), &internalDate)) {
            AppendResponseFormat(response, "%s NO APPEND invalid date_time in APPEND\r\n", tag);
            return finish();
        }
        at = session->Request.Cursor == ImapRequest::npos
                 ? text.size()
                 : skipBlanks(text, session->Request.Cursor);
        SkipArguments(session);
    }
    size_t data = 0;
    size_t count = 0;
    if (at >= text.size() || text[at] != '{') {
        AppendResponseFormat(response, "%s NO APPEND message contents missing for APPEND\r\n", tag);
        return finish();
    }
    if (!literalAt(text, at, &data, &count)) {
        AppendResponseFormat(response, "%s BAD illegal literal string for APPEND\r\n", tag);
        return finish();
    }

    // The ".TMP" file, whole and synced, before anything is published.
    SvcBlockingCall();
    int dirFd = target.Name.DirectoryFd;
    std::string tmp;
    DWORD failure = 0;
    int fd = CreateTemporaryMessageFile(dirFd, &tmp, &failure);
    uint64_t stored = 0;
    if (fd >= 0) {
        StuffedWriter writer(fd);
        if (!writer.Write(text.data() + data, count) || !writer.Finish())
            failure = writer.Error();
        stored = writer.Stored();
        close(fd);
        if (failure != 0)
            unlinkat(dirFd, tmp.c_str(), 0);
    }
    if (failure == 0 && !CheckQuotaForMessage(session, target.Name.Owner, stored)) {
        failure = ERROR_NOT_ENOUGH_QUOTA;
        unlinkat(dirFd, tmp.c_str(), 0);
    }
    int32_t before = 0;
    int32_t after = 0;
    bool charged = failure == 0;
    if (failure == 0) {
        bool locked = WithDirLock(folder, target.Name.LockPath, [&] {
            std::string published;
            failure = PublishMessageFile(dirFd, tmp, &published);
            if (failure != 0) {
                unlinkat(dirFd, tmp.c_str(), 0);
                return;
            }
            before = IndexMessageCount(folder);
            int32_t n = AddIndexEntry(folder, published.c_str(), internalDate);
            if (n == 0) {
                failure = GetLastError() != 0 ? GetLastError() : ERROR_FILE_INVALID;
                unlinkat(dirFd, published.c_str(), 0);
                return;
            }
            FolderIndexEntry* entry = EntryBySequence(IndexHeader(folder), n);
            __atomic_fetch_or(&entry->Flags, flags.Flags, __ATOMIC_ACQ_REL);
            std::memcpy(entry->Keywords, &keywords, sizeof keywords);
            NoteMappedWrite(folder);
            after = IndexMessageCount(folder);
        });
        if (!locked) {
            unlinkat(dirFd, tmp.c_str(), 0);
            GiveQuotaBack(session, target.Name.Owner, stored, 1);
            CloseTemporaryFolder(session, &target);
            if (RetryCommandLater(session))
                return TRUE;
            AppendResponseFormat(response, "%s NO [ALERT] APPEND mailbox %s in use\r\n", tag,
                                 Printable(name).c_str());
            return SendResponse(session);
        }
    }
    if (failure == 0)
        failure = SyncDirectory(dirFd);
    if (after > 0) {
        QueueExistsUpdate(folder, same ? view : nullptr, before, after);
        if (same)
            TellOwnExists(session, before, after, true);
    } else if (charged) {
        GiveQuotaBack(session, target.Name.Owner, stored, 1);
    }
    if (failure == 0)
        AppendResponseFormat(response, "%s OK APPEND completed\r\n", tag);
    else if (failure == ERROR_DISK_FULL || failure == ERROR_HANDLE_DISK_FULL)
        AppendResponseFormat(
            response, "%s NO [ALERT] APPEND failed as there is insufficient disk space\r\n", tag);
    else if (failure == ERROR_NOT_ENOUGH_QUOTA)
        AppendResponseFormat(
            response,
            "%s NO [ALERT] APPEND failed as your quota limit would have been exceeded\r\n", tag);
    else
        AppendResponseFormat(response, "%s NO [ALERT] APPEND failed with error code of %lu\r\n",
                             tag, static_cast<unsigned long>(failure));
    return finish();
}

} // namespace foldergate
