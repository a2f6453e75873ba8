// List submission: mail to a list or its request address is checked and
// copied into the list, request or pending directory.
#include "services/outbearer/lists/lists.h"
#include "services/outbearer/message_text.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/queue/router.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <mutex>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "basekit.h"
#include "platform/ascii.h"
#include "platform/disk_full.h"
#include "platform/fd_io.h"
#include "postkit_masks.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

constexpr int kDirectoryLockMs = 500;

void setOutcome(QueuedRecipient* r, DWORD state, DeliveryStatus status, std::string text) {
    r->State = state;
    r->Status = status;
    r->Text = std::move(text);
}

void fail(QueuedRecipient* r, DeliveryStatus status, const char* text) {
    setOutcome(r, StateFailed, status, text);
}

const char* kStoreError = "The mailing list settings cannot be read\r\n";

// A string property whose read failed is a store error; a missing one is "".
bool readListString(MailingListHandle* list, const char* name, std::string* out) {
    std::vector<char> buffer(1024, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    if (!GetMailingListProperty(list, name, buffer.data(), &size, &type)) {
        if (GetLastError() != ERROR_MORE_DATA || size == 0)
            return false;
        buffer.assign(size + 1, '\0');
        if (!GetMailingListProperty(list, name, buffer.data(), &size, &type))
            return false;
    }
    if (type != REG_SZ && type != 0 && type != REG_EXPAND_SZ)
        return false;
    out->assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

// Copies the held message to "<target>.TMP", syncs it and publishes it
// under the .MSF name without replacing anything; 0 or the Win32 error.
DWORD copyIn(const std::string& held, const std::string& temporary, const std::string& target,
             int* errnoOut) {
    *errnoOut = 0;
    ::unlink(temporary.c_str()); // a copy cut by a crash
    if (SpoolCopyFile(held.c_str(), temporary.c_str(), target.c_str(), nullptr, 0, 0))
        return 0;
    *errnoOut = errno;
    return GetLastError();
}

// Whether the list folder's file is the copy an earlier delivery of the same
// recipient file made; the size, compared first, settles most.
bool isCopy(const std::string& path, const std::string& held) {
    int64_t size = FileSize(path);
    return size >= 0 && size == FileSize(held) && IsCopyOf(AT_FDCWD, path, held);
}

std::mutex heldLock;
std::unordered_set<std::string> heldCopies;
std::atomic<bool> holdingAll{false};
thread_local std::vector<std::string>* collector = nullptr;

// Holds a copy about to be made at path when this thread's deliveries
// collect them; false, holding nothing, when they do not.
bool holdInBatch(const std::string& path) {
    if (collector == nullptr)
        return false;
    HoldListCopy(path);
    collector->push_back(path);
    return true;
}

std::string systemText(DWORD error, int err) {
    std::string text = "Could not deliver message - system error:\r\n";
    char buffer[256] = "";
    // GNU strerror_r answers its text, in the buffer or a static one.
    text += err != 0 ? std::string(strerror_r(err, buffer, sizeof buffer))
                     : "error " + std::to_string(error);
    if (text.size() > 258)
        text.resize(258);
    return text + "\r\n";
}

// What makes the posting a response the list keeps out, or nullptr; *sender
// is who sent it (the From address, else the reverse path).
const char* responseKind(const std::string& held, const char* returnPath, std::string* sender) {
    std::vector<HeaderField> fields;
    ReadMessageHeader(held, &fields); // unreadable: the copy below tells why
    const std::string* from = FindHeaderField(fields, "From");
    *sender = from != nullptr ? FirstAddress(*from) : "";
    if (sender->empty())
        *sender = returnPath[0] != '\0' ? returnPath : "<>";
    const std::string* type = FindHeaderField(fields, "Content-Type");
    if (returnPath[0] == '\0' && type != nullptr &&
        mv::ascii::equalsNoCase(std::string_view(*type).substr(0, 16), "multipart/report"))
        return "a delivery or read report to a null reverse path";
    if (const std::string* v = FindHeaderField(fields, "Auto-Submitted")) {
        std::string_view word = *v;
        if (mv::ascii::equalsNoCase(word.substr(0, word.find_first_of(" \t;(")), "auto-replied"))
            return "an automatic reply (Auto-Submitted: auto-replied)";
    }
    return nullptr;
}

} // namespace

// Copies are known by file name, the message's id: the list folder's path
// as the list's ListDir names it need not be spelt as the walk reaches it.
void HoldListCopy(const std::string& path) {
    std::lock_guard guard(heldLock);
    heldCopies.insert(BaseName(path));
}

void ReleaseListCopies(const std::vector<std::string>& paths) {
    std::lock_guard guard(heldLock);
    for (const std::string& path : paths)
        heldCopies.erase(BaseName(path));
}

bool IsListCopyHeld(const std::string& path) {
    if (holdingAll.load())
        return true;
    std::lock_guard guard(heldLock);
    return heldCopies.count(BaseName(path)) != 0;
}

void HoldAllListCopies(bool hold) {
    holdingAll.store(hold);
}

void SetListCopyCollector(std::vector<std::string>* copies) {
    collector = copies;
}

bool IsModerator(const std::string& moderators, const char* address) {
    if (moderators.empty() || address == nullptr || address[0] == '\0')
        return false;
    AddressRecord* list = ParseAddressList(moderators.c_str());
    bool found = false;
    for (AddressRecord* a = list; a != nullptr && !found; a = a->Next) {
        if (a->LocalPart == nullptr)
            continue;
        found = strcasecmp(MakeAddress(a->LocalPart, a->Domain).c_str(), address) == 0;
    }
    FreeAddressList(list);
    return found;
}

bool CheckListSender(ServerHandle* server, const char* returnPath, const char* localPart,
                     const char* domain, const std::string& heldPath, DeliveryStatus* status,
                     std::string* text, bool* deferred) {
    *deferred = false;
    auto refuse = [&](DeliveryStatus s, const char* t) {
        *status = s;
        *text = t;
        return false;
    };
    std::vector<HeaderField> fields;
    ReadMessageHeader(heldPath, &fields);
    auto first = [&](const char* name) {
        const std::string* v = FindHeaderField(fields, name);
        return v != nullptr ? FirstAddress(*v) : std::string();
    };
    std::string from = first("From"), sender = first("Sender");
    bool request = EndsWithSuffix(localPart, "-request");
    std::string name = localPart;
    if (request)
        name.resize(name.size() - 8);
    MailingListHandle* list = OpenMailingList(server, name.c_str(), domain);
    if (list == nullptr)
        return refuse({5, 3, 0}, "Could not re-open mail list\r\n");
    struct Closer {
        MailingListHandle* List;
        ~Closer() { CloseMailingList(List); }
    } closer{list};
    if (from.empty())
        return refuse({5, 1, 7}, "The message contains no valid From: header\r\n");
    std::string ignore;
    if (!readListString(list, request ? "IgnoreCommandsFrom" : "IgnoreMessagesFrom", &ignore)) {
        *deferred = true;
        return refuse({4, 3, 0}, kStoreError);
    }
    if (!ignore.empty()) {
        const char* tested = !sender.empty()         ? sender.c_str()
                             : !from.empty()         ? from.c_str()
                             : returnPath != nullptr ? returnPath
                                                     : "";
        if (MatchAddressMaskList(tested, ignore.c_str(), TRUE) ||
            (returnPath != nullptr && returnPath[0] != '\0' &&
             MatchAddressMaskList(returnPath, ignore.c_str(), TRUE)))
            return refuse({5, 7, 2}, "The message is from a prohibited address\r\n");
    }
    if (request)
        return true;
    DWORD whoCanSend = 0;
    if (!GetListDword(list, "WhoCanSend", &whoCanSend)) {
        *deferred = true;
        return refuse({4, 3, 0}, kStoreError);
    }
    if (whoCanSend == 2)
        return true;
    std::string moderators;
    if (!readListString(list, "Moderator", &moderators)) {
        *deferred = true;
        return refuse({4, 3, 0}, kStoreError);
    }
    if (IsModerator(moderators, from.c_str()))
        return true;
    if (whoCanSend == 3)
        return refuse({5, 7, 2}, "Only moderators may post to this mail list\r\n");
    // A member check the store cannot answer defers; it never refuses.
    auto isMember = [&](MailingListHandle* l, bool* storeError) {
        if (IsMailingListMember(l, from.c_str()))
            return true;
        if (GetLastError() == ERROR_SHARING_VIOLATION) {
            *storeError = true;
            return false;
        }
        char alias[RCP_ADDRESS_SIZE] = "";
        if (ResolveAddressAlias(server, from.c_str(), alias, sizeof alias)) {
            if (IsMailingListMember(l, alias))
                return true;
            if (GetLastError() == ERROR_SHARING_VIOLATION)
                *storeError = true;
        }
        return false;
    };
    bool storeError = false;
    if (isMember(list, &storeError))
        return true;
    if (storeError) {
        *deferred = true;
        return refuse({4, 3, 0}, "The mailing list members cannot be read\r\n");
    }
    if (whoCanSend == 4) {
        MailingListHandle* digest = OpenMailingList(server, (name + "-digest").c_str(), domain);
        if (digest != nullptr) {
            bool member = isMember(digest, &storeError);
            CloseMailingList(digest);
            if (member)
                return true;
            if (storeError) {
                *deferred = true;
                return refuse({4, 3, 0}, "The mailing list members cannot be read\r\n");
            }
            return refuse({5, 7, 2},
                          "The message originator is not a list member or digest list member\r\n");
        }
    }
    return refuse({5, 7, 2}, "The message originator is not a list member\r\n");
}

void SubmitToList(QueuedMessage* message, QueuedRecipient* recipient, const char* localPart,
                  const char* domain) {
    ServerHandle* server = message->Server;
    bool request = EndsWithSuffix(localPart, "-request");
    std::string name = localPart;
    if (request)
        name.resize(name.size() - 8);
    MailingListHandle* list = OpenMailingList(server, name.c_str(), domain);
    if (list == nullptr)
        return; // no list: a mailbox address
    DWORD maxSize = 0;
    bool storeError = !GetListDword(list, "MaxMessageSize", &maxSize);
    char listDir[MV_PATH_SIZE] = "";
    DWORD size = 261;
    if (!GetMailingListProperty(list, "ListDir", listDir, &size, nullptr)) {
        CloseMailingList(list);
        return;
    }
    std::string target = listDir;
    // A moderated list's copy waits in pending; the one a moderator
    // accepted waits in the list folder under the same name.
    std::string accepted;
    if (request) {
        target += "-request";
    } else {
        DWORD moderated = 0;
        if (!GetListDword(list, "ModeratorControlContent", &moderated))
            storeError = true;
        if (moderated != 0) {
            accepted = target;
            target += "/pending";
        }
    }
    CloseMailingList(list);
    if (storeError) {
        setOutcome(recipient, StateDeferred, {4, 3, 0}, kStoreError);
        return;
    }
    if (!FileExists(target)) {
        if (!CreateDirectoryPath(target.c_str())) {
            MvDiskErrorKind kind = ClassifyDiskError(GetLastError());
            if (kind == MV_DISK_FULL)
                return setOutcome(recipient, StateDeferred, {4, 3, 1},
                                  "Insufficient space in mail list directory\r\n");
            if (kind == MV_DISK_QUOTA)
                return setOutcome(recipient, StateDeferred, {4, 2, 2},
                                  "Mail system disk quota exceeded\r\n");
        }
        if (!IsDirectory(target))
            return fail(recipient, {5, 3, 0}, "Could not create directory for this mail list\r\n");
    } else if (!IsDirectory(target)) {
        return fail(recipient, {5, 3, 0}, "The mail list \"directory\" is actually a file\r\n");
    }
    if (EndsWithSuffix(localPart, "-digest"))
        return fail(recipient, {5, 2, 4},
                    "You cannot submit messages to a -digest mailing list\r\n");
    const char* id = message->Message.MessageId;
    std::string held = BuildMessagePath(SpoolPaths.Holding, id, 0);
    int64_t heldSize = FileSize(held);
    if (maxSize != 0 && heldSize > static_cast<int64_t>(maxSize))
        return fail(recipient, {5, 2, 3}, "Message too large for this mailing list\r\n");
    // Nothing automatic answers a bounce: a null sender's commands are dropped.
    if (request && message->Message.ReturnPath[0] == '\0') {
        LogError(server, "ErrorGeneral", 0,
                 {"Message %1 to %2 has a null sender; its commands are not read.\r\n", id,
                  recipient->Recipient.Recipient});
        return setOutcome(recipient, StateDelivered, {2, 1, 5}, "");
    }
    // A response is never a posting: a delivery or read report to a null
    // reverse path, or an automatic reply, sent on to the members would be
    // answered again, without end. Other automatic mail (a tracker's
    // notices, a gateway's marked copies) goes by the list's own rules.
    if (!request) {
        std::string sender;
        if (const char* kind = responseKind(held, message->Message.ReturnPath, &sender)) {
            char listDomain[MV_DOMAIN_NAME_SIZE] = "";
            if (domain == nullptr || domain[0] == '\0')
                GetDefaultDomainName(server, listDomain, sizeof listDomain);
            std::string why = "Not distributed to the mail list " +
                              MakeAddress(localPart, listDomain[0] != '\0' ? listDomain : domain) +
                              ": the posting from " + sender + " is " + kind;
            if (!WriteDeadLetter(held, why.c_str(), server, nullptr) &&
                IsDiskFullError(GetLastError()))
                return setOutcome(recipient, StateDeferred, {4, 3, 1},
                                  "Insufficient space in mail list directory\r\n");
            return setOutcome(recipient, StateDelivered, {2, 1, 5}, "");
        }
    }
    DeliveryStatus status{};
    std::string text;
    bool deferred = false;
    if (!CheckListSender(server, message->Message.ReturnPath, localPart, domain, held, &status,
                         &text, &deferred))
        return setOutcome(recipient, deferred ? StateDeferred : StateFailed, status, text);
    HANDLE lock = nullptr;
    if (!LockDir(target.c_str(), kDirectoryLockMs, &lock))
        return setOutcome(recipient, StateDeferred, {4, 3, 0},
                          "Cannot lock mailing list directory\r\n");
    // A copy an earlier delivery of this recipient file made (cut by a crash
    // before the file was finished) counts, in pending or accepted by a
    // moderator since, or decided by one (recorded with the list before the
    // copy went: looked at after the files, so a decision made meanwhile is
    // seen): a second would reach every member twice, or come back for a
    // decision made. It is held from the walk before it can appear, until the
    // recipient file is finished (inside a batch).
    DWORD error = ERROR_FILE_EXISTS;
    int err = 0;
    bool made = false;
    bool decisionsUnread = false;
    for (int n = 0; n < 10; ++n) {
        std::string msf = BuildQueueFilePath(".MSF", target, id, n);
        std::vector<std::string> names = {msf, WithExtension(msf, "MSG")};
        if (!accepted.empty()) {
            std::string taken = BuildQueueFilePath(".MSF", accepted, id, n);
            names.push_back(taken);
            names.push_back(WithExtension(taken, "MSG"));
        }
        bool batched = holdInBatch(msf);
        bool none = std::none_of(names.begin(), names.end(), FileExists);
        if (none && !accepted.empty() && ListPostingDecided(target.c_str(), BaseName(msf).c_str())) {
            error = 0;
        } else if (none && !accepted.empty() && GetLastError() != ERROR_FILE_NOT_FOUND) {
            error = GetLastError();
            decisionsUnread = true;
        } else if (none) {
            error = copyIn(held, WithExtension(msf, "TMP"), msf, &err);
            made = error == 0;
        } else if (std::any_of(names.begin(), names.end(),
                               [&](const std::string& name) { return isCopy(name, held); })) {
            error = 0;
        } else {
            error = ERROR_FILE_EXISTS;
        }
        if (error != 0 && batched)
            ReleaseListCopies({msf});
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            break;
    }
    if (made)
        SpoolSyncDirectory(target.c_str());
    UnlockDir(target.c_str(), lock);
    // A record of decisions that cannot be read waits: a copy made now might
    // bring back a posting a moderator decided.
    if (decisionsUnread) {
        LogError(server, "ErrorFile", kMsgApiFailed,
                 {"ListPostingDecided(" + target + ")", std::to_string(error)});
        return setOutcome(recipient, StateDeferred, {4, 3, 0},
                          "The mailing list's moderation record cannot be read\r\n");
    }
    // A full disk waits (4.3.1); a used-up quota counts its tries; a copy past
    // the file system's size limit never fits.
    switch (ClassifyDiskError(error)) {
    case MV_DISK_FULL:
        return setOutcome(recipient, StateDeferred, {4, 3, 1},
                          "Insufficient space in mail list directory\r\n");
    case MV_DISK_QUOTA:
        return setOutcome(recipient, StateDeferred, {4, 2, 2},
                          "Mail system disk quota exceeded\r\n");
    case MV_DISK_FILE_TOO_LARGE:
        return fail(recipient, {5, 3, 4},
                    "Message too large for the mail list directory's file system\r\n");
    default:
        break;
    }
    switch (error) {
    case 0:
        return setOutcome(recipient, StateDelivered, {2, 1, 5}, "");
    case ERROR_FILE_NOT_FOUND:
        LogError(server, "ErrorFile", kMsgMessageFileNotOpened, {held, id});
        return fail(recipient, {5, 3, 0}, "The message file could not be opened\r\n");
    case ERROR_ACCESS_DENIED:
    case 82:
        return fail(recipient, {4, 3, 5},
                    "Mail list directory is not accessible to the mail server\r\n");
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return fail(recipient, {5, 3, 0},
                    "There are too many copies of this message in the list directory\r\n");
    default:
        return setOutcome(recipient, StateFailed, {4, 3, 0}, systemText(error, err));
    }
}

} // namespace outbearer
