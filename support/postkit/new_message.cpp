// Complete new mail messages with their recipient files, written through the
// spool writer (spool_writer.cpp) under the directory lock: the message file,
// then "<id>.RCO" (".RCW" with OwnRecovery, ".RCN" with OwnNotice), both synced, the rename to the recipient extension
// without replacing anything, and the folder synced. A reader that holds the lock sees either no
// recipient file or a complete one whose message file is complete and on disk. Any failure removes
// exactly the files this call created.
#include "postkit_spool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "basekit.h"
#include "platform/ascii.h"
#include "platform/names.h"
#include "postkit_crash.h"
#include "rosterhub.h"
#include "spool_internal.h"

namespace postkit {

void foldHeader(std::string& out, std::string_view name, std::string_view type,
                std::string_view value, size_t width) {
    size_t lineStart = out.size();
    out += name;
    if (!type.empty()) {
        out += ' ';
        out += type;
        out += ';';
    }
    // A line break in the value would start a header of its own: each run of
    // CR and LF becomes one blank. Nothing else of the text changes.
    std::string text;
    text.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\r' && value[i] != '\n') {
            text += value[i];
            continue;
        }
        text += ' ';
        while (i + 1 < value.size() && (value[i + 1] == '\r' || value[i + 1] == '\n'))
            ++i;
    }
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    // Words and the blanks before them; a line is broken only in front of
    // those blanks, so unfolding (taking the CRLFs out) gives the text back.
    std::string_view blanks = " "; // the one after the name
    size_t i = begin;
    while (i < end) {
        size_t wordEnd = i;
        while (wordEnd < end && !isBlank(text[wordEnd]))
            ++wordEnd;
        std::string_view word(text.data() + i, wordEnd - i);
        if (out.size() - lineStart + blanks.size() + word.size() > width &&
            out.size() - lineStart > 0) {
            out += "\r\n";
            lineStart = out.size();
        }
        out += blanks;
        out += word;
        size_t next = wordEnd;
        while (next < end && isBlank(text[next]))
            ++next;
        blanks = std::string_view(text.data() + wordEnd, next - wordEnd);
        i = next;
    }
    out += "\r\n";
}

} // namespace postkit

namespace {

constexpr DWORD kLockWaitMs = 30000;
constexpr size_t kMaxAddress = RCP_ADDRESS_SIZE - 1;

char* localCopy(const std::string& text) {
    auto* copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Failure with a note for the trace hook; the last error is kept.
bool failStep(const char* note) {
    DWORD error = GetLastError();
    QorLog(note);
    SetLastError(error);
    return false;
}

// The addresses of one list text, each put in front of the list, so that the
// last address given comes first. False (ERROR_INVALID_PARAMETER) for a text
// holding CR or LF (the parser would drop the element it spoils, and the mail
// with it) and for an address that cannot be a recipient (too long).
bool collectAddresses(const char* text, std::vector<std::string>& recipients) {
    if (text == nullptr)
        return true;
    if (std::strpbrk(text, "\r\n") != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    AddressRecord* list = ParseAddressList(text);
    bool ok = true;
    for (AddressRecord* a = list; a != nullptr && ok; a = a->Next) {
        if (a->LocalPart == nullptr)
            continue;
        std::vector<char> quoted(2 * std::strlen(a->LocalPart) + 4);
        QuoteLocalPart(a->LocalPart, quoted.data(), static_cast<DWORD>(quoted.size()));
        std::string address = quoted.data();
        if (a->Domain != nullptr && *a->Domain != '\0')
            address += '@' + std::string(a->Domain);
        if (address.size() > kMaxAddress || address.find_first_of("\r\n") != std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            ok = false;
        } else {
            recipients.insert(recipients.begin(), std::move(address));
        }
    }
    FreeAddressList(list);
    return ok;
}

// A header name from the caller: NULL or "" is the default, the omit marker
// leaves the line out (empty result).
bool headerName(const char* given, const char* fallback, std::string& name) {
    if (given == NEW_MAIL_OMIT_HEADER) {
        name.clear();
        return true;
    }
    name = given != nullptr && *given != '\0' ? given : fallback;
    return name.find_first_of("\r\n") == std::string::npos;
}

bool writeRecipient(int fd, const char* address) {
    RecipientInfo info{};
    info.Size = RECIPIENT_INFO_SIZE;
    CopyStringBounded(info.Recipient, address, sizeof info.Recipient);
    return RcpWriteRecipientInfo(fd, &info) != FALSE;
}

// The addresses a recipient file already holds, as the suite compares mail
// addresses (whole, ignoring ASCII case): a second block for the same one
// would be a second RCPT, or a second copy, in the same transaction.
class DistinctAddresses {
  public:
    // True the first time the address is seen.
    bool add(std::string_view address) {
        return seen_.insert(mv::ascii::lowerCase(address)).second;
    }

  private:
    std::unordered_set<std::string> seen_;
};

// One recipient block per member of the list, in the list's order, each
// address once (a member file may name one twice). A list whose enumeration
// cannot start adds nobody. A member that cannot be a recipient (over 521
// characters, or holding a line break) is skipped: it could never be
// delivered, and it must not keep the others from their mail.
bool writeListMembers(int fd, MailingListHandle* list, DistinctAddresses& distinct,
                      size_t& written) {
    if (!StartMailingListMemberEnumeration(list))
        return true;
    std::vector<char> buffer(RCP_ADDRESS_SIZE);
    bool ok = true;
    for (;;) {
        DWORD length = static_cast<DWORD>(buffer.size());
        if (!FindNextMailingListMember(list, buffer.data(), &length)) {
            if (GetLastError() == ERROR_MORE_DATA && length > buffer.size()) {
                buffer.resize(length);
                continue;
            }
            break; // the end, or members that cannot be read
        }
        std::string_view member(buffer.data(), strnlen(buffer.data(), buffer.size()));
        if (member.empty() || member.size() > kMaxAddress ||
            member.find_first_of("\r\n") != std::string_view::npos)
            continue;
        if (!distinct.add(member))
            continue;
        if (!writeRecipient(fd, std::string(member).c_str())) {
            ok = false;
            break;
        }
        ++written;
    }
    DWORD error = GetLastError();
    CloseMailingListMemberEnumeration(list);
    SetLastError(error);
    return ok;
}

// The work of CreateNewMailMessage once the directory is locked.
class NewMessage {
  public:
    explicit NewMessage(NewMailMessageInfo& info) : info_(info) {}
    ~NewMessage() {
        // Not committed, the writer removes what it made (held: kept when done).
        SpoolEndMessage(message_, done_ ? FALSE : TRUE);
        if (!done_) {
            DWORD error = GetLastError();
            LocalFree(messageCopy_);
            LocalFree(recipientCopy_);
            SetLastError(error);
        }
    }
    NewMessage(const NewMessage&) = delete;
    NewMessage& operator=(const NewMessage&) = delete;

    bool run();

  private:
    bool prepare();
    bool writeMessage();
    bool writeBody();
    bool writeRecipients();

    NewMailMessageInfo& info_;
    std::string messageExt_;
    std::string recipientExt_;
    std::vector<std::string> recipients_;
    std::string dateName_;
    std::string idName_;
    std::string returnPath_;
    char messageId_[RCP_MESSAGE_ID_SIZE] = {};
    SpoolMessage* message_ = nullptr;
    char* messageCopy_ = nullptr;
    char* recipientCopy_ = nullptr;
    bool done_ = false;
};

// Everything that can be refused is refused here, before any file exists.
bool NewMessage::prepare() {
    messageExt_ = postkit::extensionOf(info_.MessageExtension, ".MSG");
    recipientExt_ = postkit::extensionOf(info_.RecipientExtension, ".RCP");
    if (!postkit::validExtension(messageExt_) || !postkit::validExtension(recipientExt_) ||
        !headerName(info_.DateHeaderName, "Date:", dateName_) ||
        !headerName(info_.MessageIdHeaderName, "Message-Id:", idName_)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!collectAddresses(info_.To, recipients_) || !collectAddresses(info_.Cc, recipients_) ||
        !collectAddresses(info_.Bcc, recipients_))
        return false;
    if (!(info_.Flags & NoRecipientFile)) {
        // A recipient file naming nobody would be taken as delivered mail.
        if (recipients_.empty() && info_.MailingList == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        returnPath_ = info_.ReturnPath != nullptr ? info_.ReturnPath : "";
        if (returnPath_.size() > kMaxAddress)
            returnPath_.resize(kMaxAddress);
        if (returnPath_.find_first_of("\r\n") != std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    return true;
}

bool NewMessage::writeBody() {
    const DWORD flags = info_.Flags;
    if (info_.BodyText != nullptr && *info_.BodyText != '\0') {
        std::string_view text(info_.BodyText);
        std::vector<char> converted;
        DWORD length = static_cast<DWORD>(text.size());
        const char* data = text.data();
        if ((flags & StuffedOutput) && !(flags & BodyTextStuffed)) {
            converted.resize(2 * text.size());
            DWORD outLength = static_cast<DWORD>(converted.size());
            BOOL lineStart = TRUE;
            if (!DotStuffBuffer(text.data(), length, converted.data(), &outLength, &lineStart))
                return failStep("CreateNewMailMessage failed to StuffBuffer");
            data = converted.data();
            length = outLength;
        } else if ((flags & BodyTextStuffed) && !(flags & StuffedOutput)) {
            converted.assign(text.begin(), text.end());
            BOOL lineStart = TRUE;
            DotUnstuffBuffer(converted.data(), &length, nullptr, 0, &lineStart);
            data = converted.data();
        }
        if (!SpoolAppendMessage(message_, data, length))
            return failStep("CreateNewMailMessage failed to write message body");
    }
    if (info_.BodyFile >= 0) {
        HANDLE source = BK_HANDLE_FROM_FD(info_.BodyFile);
        HANDLE target = BK_HANDLE_FROM_FD(SpoolMessageFile(message_));
        DWORD written = 0;
        if ((flags & StuffedOutput) && !(flags & BodyFileStuffed)) {
            if (!DotStuffStream(source, target, TRUE, &written))
                return failStep("CreateNewMailMessage failed to StuffHandle");
        } else if ((flags & BodyFileStuffed) && !(flags & StuffedOutput)) {
            if (!DotUnstuffStream(source, target, &written))
                return failStep("CreateNewMailMessage failed to UnstuffHandle");
        } else if (!SpoolAppendMessageFile(message_, info_.BodyFile, SPOOL_TO_END)) {
            return failStep("CreateNewMailMessage failed to CopyFileContents (2)");
        }
    }
    return true;
}

bool NewMessage::writeMessage() {
    const size_t width = info_.FoldWidth < 20 ? 80 : info_.FoldWidth;
    // FoldIndent is not used: blanks added at a fold would change the text.
    std::string head;
    if (info_.LeadingHeaders != nullptr)
        head += info_.LeadingHeaders;
    auto field = [&](const char* name, const char* value) {
        if (value != nullptr)
            postkit::foldHeader(head, name, {}, value, width);
    };
    field("To:", info_.To);
    field("Cc:", info_.Cc);
    field("Subject:", info_.Subject);
    field("From:", info_.From);
    field("Sender:", info_.Sender);
    if (!idName_.empty())
        field(idName_.c_str(), ("<" + std::string(messageId_) + ">").c_str());
    if (!dateName_.empty()) {
        char date[64];
        DWORD size = sizeof date;
        if (!CreateDateString(0, date, &size))
            return failStep("CreateNewMailMessage failed to CreateDateString");
        field(dateName_.c_str(), date);
    }
    if (info_.TrailingHeaders != nullptr)
        head += info_.TrailingHeaders;
    head += "\r\n";

    if (!SpoolAppendMessage(message_, head.data(), head.size()))
        return failStep("CreateNewMailMessage failed to WriteHeaders");
    if (!writeBody())
        return false;
    struct stat st {};
    if (::fstat(SpoolMessageFile(message_), &st) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    info_.BytesWritten = static_cast<DWORD>(st.st_size);
    return true;
}

bool NewMessage::writeRecipients() {
    if (!SpoolBeginRecipients(message_))
        return false;
    int fd = SpoolRecipientFile(message_);
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    CopyStringBounded(message.MessageId, messageId_, sizeof message.MessageId);
    CopyStringBounded(message.ReturnPath, returnPath_.c_str(), sizeof message.ReturnPath);
    if (!RcpWriteMessageInfo(fd, &message))
        return false;
    DistinctAddresses distinct;
    for (const std::string& address : recipients_)
        if (distinct.add(address) && !writeRecipient(fd, address.c_str()))
            return false;
    size_t members = 0;
    if (info_.MailingList != nullptr && !writeListMembers(fd, info_.MailingList, distinct, members))
        return false;
    if (recipients_.empty() && members == 0) {
        SetLastError(ERROR_INVALID_PARAMETER); // a list without members
        return false;
    }
    return true;
}

bool NewMessage::run() {
    if (!prepare())
        return false;
    bool withRecipients = !(info_.Flags & NoRecipientFile);
    message_ = SpoolBeginMessage(
        info_.Directory, messageExt_.c_str(), withRecipients ? recipientExt_.c_str() : nullptr,
        (info_.Flags & OwnRecovery)  ? SPOOL_OWN_RECOVERY
        : (info_.Flags & OwnNotice) ? SPOOL_OWN_NOTICE
                                    : 0,
        postkit::kNewIdWaitMs);
    if (message_ == nullptr)
        return failStep("CreateNewMailMessage failed to CreateEmptyMessageFile");
    if (!ConstructMessageId(SpoolMessageId(message_), nullptr, messageId_, sizeof messageId_))
        return failStep("CreateNewMailMessage failed to ConstructMessageId");
    if (!writeMessage())
        return false;
    if (withRecipients && !writeRecipients())
        return false;
    // Copies first: after publication nothing may fail but the final flush.
    if (info_.MessageFilePath != nullptr &&
        (messageCopy_ = localCopy(SpoolMessagePath(message_, SPOOL_PATH_MESSAGE))) == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (withRecipients && info_.RecipientFilePath != nullptr &&
        (recipientCopy_ = localCopy(SpoolMessagePath(message_, SPOOL_PATH_RECIPIENTS))) ==
            nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // The lock is this thread's already: the commit takes it again at once.
    if (!SpoolCommitMessages(&message_, 1,
                             (info_.Flags & HoldRecipientFile) ? SPOOL_COMMIT_HOLD : 0,
                             kLockWaitMs, nullptr))
        return false;
    if (info_.MessageFilePath != nullptr)
        *info_.MessageFilePath = messageCopy_;
    if (info_.RecipientFilePath != nullptr)
        *info_.RecipientFilePath = recipientCopy_;
    done_ = true;
    return true;
}

} // namespace

extern "C" BOOL CreateNewMailMessage(NewMailMessageInfo* info) {
    if (info == nullptr || info->Size != NEW_MAIL_MESSAGE_INFO_SIZE || info->Directory == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (info->MessageFilePath != nullptr)
        *info->MessageFilePath = nullptr;
    if (info->RecipientFilePath != nullptr)
        *info->RecipientFilePath = nullptr;
    info->BytesWritten = 0;
    HANDLE lock = nullptr;
    const bool takeLock = !(info->Flags & DirectoryLocked);
    if (takeLock && !LockDir(info->Directory, static_cast<int>(kLockWaitMs), &lock))
        return FALSE;
    BOOL ok = FALSE;
    try {
        NewMessage message(*info);
        ok = message.run() ? TRUE : FALSE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (takeLock) {
        DWORD error = GetLastError();
        UnlockDir(info->Directory, lock);
        SetLastError(error);
    }
    return ok;
}
