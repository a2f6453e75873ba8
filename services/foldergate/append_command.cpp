// APPEND: a literal message stored durably into a folder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <time.h>
#include <unistd.h>

#include "postkit_quota.h"
#include "services/foldergate/message_commands.h"
#include "services/foldergate/quota_charges.h"
#include "services/foldergate/selected_folder.h"
#include "services/foldergate/store/folder_rights.h"
#include "services/framework/svc_io.h"
#include "platform/disk_full.h"

namespace foldergate {

namespace {

size_t skipBlanks(const std::string& text, size_t at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
    return at;
}

// "{n}" or "{n+}" at at, then CR LF: the count and where the data begins.
bool literalAt(const std::string& text, size_t at, size_t* data, uint64_t* count) {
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
    *data = begin;
    *count = n;
    return true;
}

// Bytes as the quota counters hold them: whole KB, rounded up.
uint64_t kbOf(uint64_t bytes) {
    return bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
}

uint64_t nowFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFromUnixNs(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec);
}

} // namespace

// One APPEND between its checks and its reply: the target, what goes into
// the entry, and the ".TMP" file the message is written to as it arrives.
struct AppendStream final : LiteralSink {
    std::string Name;
    TemporaryFolder Target;
    uint16_t Flags = 0;
    uint64_t Keywords = 0;
    uint64_t InternalDate = 0;
    uint64_t Announced = 0; // the literal's size, charged first when quotas are enforced
    bool Charged = false;
    QtaInFlight* InFlight = nullptr; // the charge, until the message is in the folder
    int Fd = -1;
    std::string TmpName;
    std::unique_ptr<StuffedWriter> Writer;
    DWORD Failure = 0;    // the first write failure; later bytes are dropped
    bool Written = false; // the file is whole and synced
    uint64_t Stored = 0;

    void LiteralBytes(const char* data, size_t length) override {
        if (Failure != 0 || Writer == nullptr)
            return;
        SvcBlockingCall();
        if (!Writer->Write(data, length))
            Failure = Writer->Error();
    }
};

namespace {

void dropStream(ImapSession* session, AppendStream* stream) {
    if (stream == nullptr)
        return;
    if (stream->Fd >= 0)
        close(stream->Fd);
    if (!stream->TmpName.empty() && stream->Target.Name.DirectoryFd >= 0)
        unlinkat(stream->Target.Name.DirectoryFd, stream->TmpName.c_str(), 0);
    if (stream->Charged)
        GiveQuotaBack(session, stream->Target.Name.Owner, stream->Announced, 1);
    QtaSettle(stream->InFlight); // after the give-back: a count never lacks the charge
    CloseTemporaryFolder(session, &stream->Target);
    delete stream;
}

// The APPEND's arguments up to its literal: target, rights, flags and date
// checked, quota for the announced size taken, the ".TMP" file created.
// nullptr with the reply in Response.
AppendStream* prepareAppend(ImapSession* session, bool streamed, size_t* data) {
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    const std::string& text = session->Request.Text;
    const char* error = nullptr;
    const char* argument = NextArgument(session, &error);
    if (argument == nullptr || session->Request.Cursor == ImapRequest::npos) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s %s for APPEND\r\n", tag,
                             error != nullptr ? error : "BAD too few arguments");
        return nullptr;
    }
    auto* fresh = new (std::nothrow) AppendStream;
    if (fresh == nullptr) {
        SkipArguments(session);
        AppendResponseFormat(response, "%s NO [ALERT] APPEND failed with error code of %lu\r\n",
                             tag, static_cast<unsigned long>(ERROR_NOT_ENOUGH_MEMORY));
        return nullptr;
    }
    fresh->Name = argument;
    auto fail = [&](AppendStream* s) {
        dropStream(session, s);
        return nullptr;
    };
    const std::string& name = fresh->Name;
    size_t at = session->Request.Cursor;
    SkipArguments(session);

    MappedName mapped;
    DWORD code = 0;
    if (!MapMailboxName(session->Store, name.c_str(), &mapped) ||
        !OpenTemporaryFolder(session, name.c_str(), kRightInsert, &fresh->Target, &code)) {
        if (code == ERROR_ACCESS_DENIED)
            AppendResponseFormat(response, "%s NO APPEND unable to open mailbox %s\r\n", tag,
                                 Printable(name).c_str());
        else
            AppendResponseFormat(response, "%s NO [TRYCREATE] APPEND unable to open mailbox %s\r\n",
                                 tag, Printable(name).c_str());
        return fail(fresh);
    }
    if (fresh->Target.Name.NoWrite) {
        AppendResponseFormat(
            response, "%s NO [ALERT] APPEND you have only read access to the mailbox\r\n", tag);
        return fail(fresh);
    }
    OpenFolder* folder = fresh->Target.Folder;
    LockTwoFolders(session, folder);

    at = skipBlanks(text, at);
    if (at < text.size() && text[at] == '(') {
        FlagList flags;
        std::string bad;
        if (ParseFlagList(text, &at, false, &flags, &bad) != FlagListError::None ||
            KeywordBits(folder, flags.Keywords, true, &fresh->Keywords, &bad) !=
                KeywordError::None) {
            AppendResponseFormat(response, "%s NO APPEND invalid flag list\r\n", tag);
            return fail(fresh);
        }
        fresh->Flags = flags.Flags;
        at = skipBlanks(text, at);
    }
    fresh->InternalDate = nowFileTime();
    if (at < text.size() && text[at] == '"') {
        session->Request.Cursor = at;
        size_t length = 0;
        const char* date = NextArgument(session, &error, &length);
        if (date == nullptr) {
            AppendResponseFormat(response, "%s %s for APPEND\r\n", tag,
                                 error != nullptr ? error : "BAD too few arguments");
            return fail(fresh);
        }
        if (!ParseAppendDateTime(std::string_view(date, length), &fresh->InternalDate)) {
            AppendResponseFormat(response, "%s NO APPEND invalid date_time in APPEND\r\n", tag);
            return fail(fresh);
        }
        at = session->Request.Cursor == ImapRequest::npos
                 ? text.size()
                 : skipBlanks(text, session->Request.Cursor);
        SkipArguments(session);
    }
    if (at >= text.size() || text[at] != '{') {
        AppendResponseFormat(response, "%s NO APPEND message contents missing for APPEND\r\n", tag);
        return fail(fresh);
    }
    uint64_t count = 0;
    if (!literalAt(text, at, data, &count) || (!streamed && count > text.size() - *data)) {
        AppendResponseFormat(response, "%s BAD illegal literal string for APPEND\r\n", tag);
        return fail(fresh);
    }
    // An empty literal is no message: stored, it would read back as a
    // blank line.
    if (count == 0) {
        AppendResponseFormat(response, "%s NO APPEND message contents missing for APPEND\r\n", tag);
        return fail(fresh);
    }
    fresh->Announced = count;
    // Enforced quotas are charged for the announced size before the "+";
    // otherwise nothing waits on the counters: the stored size is queued
    // once the message is in (quota_charges.h).
    if (session->QuotasEnabled) {
        if (!CheckQuotaForMessage(session, fresh->Target.Name.Owner, count, 1, &fresh->InFlight)) {
            AppendResponseFormat(
                response,
                "%s NO [ALERT] APPEND failed as your quota limit would have been exceeded\r\n",
                tag);
            return fail(fresh);
        }
        fresh->Charged = true;
    }
    SvcBlockingCall();
    DWORD failure = 0;
    fresh->Fd =
        CreateTemporaryMessageFile(fresh->Target.Name.DirectoryFd, &fresh->TmpName, &failure);
    if (fresh->Fd >= 0)
        fresh->Writer.reset(new (std::nothrow) StuffedWriter(fresh->Fd));
    if (fresh->Writer == nullptr) {
        if (failure == 0)
            failure = ERROR_NOT_ENOUGH_MEMORY;
        AppendResponseFormat(response, "%s NO [ALERT] APPEND failed with error code of %lu\r\n",
                             tag, static_cast<unsigned long>(failure));
        return fail(fresh);
    }
    return fresh;
}

// The message is in; the ".TMP" file is finished, published under a fresh
// ".MSG" name, entered into the index, and the directory synced before OK.
BOOL finishAppend(ImapSession* session) {
    const char* tag = session->Request.Tag.c_str();
    ResponseBuffer& response = session->Response;
    AppendStream* stream = session->Append;
    OpenFolder* folder = stream->Target.Folder;
    int dirFd = stream->Target.Name.DirectoryFd;
    const std::string& owner = stream->Target.Name.Owner;
    FolderView* view = session->View;
    bool same = view != nullptr && view->Folder == folder;
    LockTwoFolders(session, folder);

    SvcBlockingCall();
    DWORD failure = stream->Failure;
    if (failure == 0 && !stream->Written) {
        if (!stream->Writer->Finish())
            failure = stream->Writer->Error();
        stream->Stored = stream->Writer->Stored();
        close(stream->Fd);
        stream->Fd = -1;
        stream->Written = failure == 0;
    }
    int32_t before = 0;
    int32_t after = 0;
    if (failure == 0) {
        bool locked = WithDirLock(folder, stream->Target.Name.LockPath, [&] {
            std::string published;
            failure = PublishMessageFile(dirFd, stream->TmpName, &published);
            if (failure != 0)
                return;
            stream->TmpName.clear(); // it is the ".MSG" file now
            before = IndexMessageCount(folder);
            int32_t n = AddIndexEntry(folder, published.c_str(), stream->InternalDate);
            if (n == 0) {
                failure = GetLastError() != 0 ? GetLastError() : ERROR_FILE_INVALID;
                unlinkat(dirFd, published.c_str(), 0);
                return;
            }
            FolderIndexEntry* entry = EntryBySequence(IndexHeader(folder), n);
            __atomic_fetch_or(&entry->Flags, stream->Flags, __ATOMIC_ACQ_REL);
            std::memcpy(entry->Keywords, &stream->Keywords, sizeof stream->Keywords);
            NoteMappedWrite(folder);
            after = IndexMessageCount(folder);
        });
        if (!locked) {
            // The stream stays, its file whole: the command runs again.
            if (RetryCommandLater(session))
                return TRUE;
            AppendResponseFormat(response, "%s NO [ALERT] APPEND mailbox %s in use\r\n", tag,
                                 Printable(stream->Name).c_str());
            session->Append = nullptr;
            dropStream(session, stream);
            return SendResponse(session);
        }
    }
    if (failure == 0)
        failure = SyncDirectory(dirFd);
    if (after > 0) {
        if (stream->Charged) {
            // The counters hold whole KB: moved by the KB between what was
            // announced and what is stored (most often none: no hive write).
            int64_t change = static_cast<int64_t>(kbOf(stream->Stored)) -
                             static_cast<int64_t>(kbOf(stream->Announced));
            change =
                std::max<int64_t>(std::min<int64_t>(change, 0x7FFFFFFF / 1024), -0x7FFFFFFF / 1024);
            if (change != 0)
                QtaUpdate(session->Server,
                          session->Store.Domain.empty() ? nullptr : session->Store.Domain.c_str(),
                          owner.c_str(), static_cast<LONG>(change * 1024), 0);
        } else {
            QueueQuotaCharge(session->Server, session->Store.Domain, owner, kbOf(stream->Stored),
                             1);
        }
        stream->Charged = false;
        QtaSettle(stream->InFlight); // the message is in the folder
        stream->InFlight = nullptr;
        QueueExistsUpdate(folder, same ? view : nullptr, before, after);
        if (same)
            TellOwnExists(session, before, after, true);
    }
    if (failure == 0)
        AppendResponseFormat(response, "%s OK APPEND completed\r\n", tag);
    else if (folder->DeletePending.load())
        AppendResponseFormat(response, "%s NO [TRYCREATE] APPEND unable to open mailbox %s\r\n",
                             tag, Printable(stream->Name).c_str());
    else if (ClassifyDiskError(failure) != MV_DISK_OTHER)
        AppendResponseFormat(
            response, "%s NO [ALERT] APPEND failed as there is insufficient disk space\r\n", tag);
    else
        AppendResponseFormat(response, "%s NO [ALERT] APPEND failed with error code of %lu\r\n",
                             tag, static_cast<unsigned long>(failure));
    session->Append = nullptr;
    dropStream(session, stream);
    return SendResponse(session);
}

} // namespace

bool OfferAppendLiteral(ImapSession* session) {
    bool commands = session->ProtocolState == AwaitingAuthCmds ||
                    session->ProtocolState == AwaitingSelectedCmds;
    std::string reply;
    if (commands && !session->IdleActive && session->Append == nullptr) {
        session->Request.Reset(session->Reader.Partial());
        commands = SplitTagAndCommand(session->Request, reply);
    } else {
        commands = false;
    }
    if (!commands) {
        // Not a request that will read the message now: a line that ends
        // IDLE, a bad tag, a second message after the first. The literal's
        // bytes are dropped as they arrive, and the request runs (and is
        // answered) without them.
        session->Reader.AcceptLiteral(nullptr);
        ClearResponse(session->Response);
        AppendResponseText(session->Response, kContinuation);
        return true;
    }
    LockFolderWait(session);
    ClearResponse(session->Response);
    size_t data = 0;
    AppendStream* stream = prepareAppend(session, true, &data);
    UnlockFolders(session);
    if (stream == nullptr) {
        std::string refusal = session->Response.Text;
        session->Reader.DeclineLiteral();
        session->Request.Reset(session->Request.Text);
        ParseTagAndCommand(session); // logs the request
        ClearResponse(session->Response);
        AppendResponseText(session->Response, refusal);
        session->CountAfterWrite = true;
        EnterResponseState(session);
        SendResponse(session);
        return false;
    }
    session->Append = stream;
    session->Reader.AcceptLiteral(stream);
    ClearResponse(session->Response);
    AppendResponseText(session->Response, kContinuation);
    return true;
}

void AbandonAppend(ImapSession* session) {
    AppendStream* stream = session->Append;
    session->Append = nullptr;
    dropStream(session, stream);
}

BOOL HandleAppend(ImapSession* session) {
    EnterResponseState(session);
    if (session->Append != nullptr) {
        // The literal has streamed into the ".TMP" file; what followed it
        // on the line is not looked at.
        SkipArguments(session);
        return finishAppend(session);
    }
    size_t data = 0;
    AppendStream* stream = prepareAppend(session, false, &data);
    if (stream == nullptr)
        return SendResponse(session);
    stream->LiteralBytes(session->Request.Text.data() + data, stream->Announced);
    session->Append = stream;
    return finishAppend(session);
}

} // namespace foldergate
