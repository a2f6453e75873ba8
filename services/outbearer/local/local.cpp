// Local delivery: the $local$ queue into mailbox INBOX folders, with the
// postmaster and catchall fall-backs, instances and mailbox agents.
#include "services/outbearer/local/local.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/shell_command.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/local/autoreply.h"
#include "services/outbearer/local/side_effects.h"
#include "services/outbearer/local/spare_files.h"
#include "services/outbearer/schedule_time.h"
#include "services/outbearer/lists/lists.h"
#include "platform/error_text.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "mailshelf.h"
#include "platform/disk_full.h"
#include "platform/registry.h"
#include "postkit_log.h"
#include "postkit_quota.h"
#include "postkit_spool.h"
#include "rosterhub.h"
#include "services/framework/command_template.h"
#include "services/framework/service_config.h"
#include "platform/side_by_side.h"

namespace outbearer {

namespace {

constexpr DWORD kMaxDeferredTries = 20;
// A deferral counts a try only when the last counted one is this old (s).
constexpr time_t kCountGap = 60;
constexpr size_t kLocalDeliveryThreads = 8;
constexpr size_t kLocalBatch = 256;
constexpr int kMaxRealMailboxHops = 4;

// Messages whose copies found no space, by id: when each is due again, and
// the schedule's largest step that bounds it (a clock put right since).
struct SpaceWait {
    time_t Due = 0;
    int64_t Bound = 0;
};
std::mutex spaceWaitLock;
std::map<std::string, SpaceWait> spaceWaits;

std::string waitKey(const char* id) {
    return std::string(id, std::strcspn(id, "@"));
}

// The minutes of the schedule's step for the tries made, its last step once
// they are used up; largest: the schedule's largest step in seconds.
DWORD retryMinutes(ServerHandle* server, DWORD tries, int64_t* largest) {
    DWORD minutes = kLocalRetryMinutes;
    *largest = static_cast<int64_t>(kLocalRetryMinutes) * 60;
    RetryScheduleEntry* schedule = ParseRetrySchedule(server);
    if (schedule != nullptr) {
        DWORD n = 0;
        while (schedule[n].Minutes != 0 && n < tries)
            ++n;
        if (schedule[n].Minutes == 0 && n > 0)
            --n;
        if (schedule[n].Minutes > 0)
            minutes = static_cast<DWORD>(schedule[n].Minutes);
        *largest = std::max(*largest, LargestStepSeconds(schedule));
        GlobalFree(schedule);
    }
    return minutes;
}

void waitForSpace(ServerHandle* server, const QueuedMessage* message, time_t now) {
    int64_t largest = 0;
    time_t due =
        now + static_cast<time_t>(retryMinutes(server, message->Message.TryNumber, &largest)) * 60;
    std::lock_guard guard(spaceWaitLock);
    std::erase_if(spaceWaits, [now](const auto& wait) { return wait.second.Due <= now; });
    spaceWaits[waitKey(message->Message.MessageId)] = {due, largest};
}

bool waitsForSpace(const QueuedMessage* message, time_t now) {
    std::lock_guard guard(spaceWaitLock);
    auto found = spaceWaits.find(waitKey(message->Message.MessageId));
    if (found == spaceWaits.end())
        return false;
    SpaceWait& wait = found->second;
    wait.Due = static_cast<time_t>(BoundFutureTime(wait.Due, now, wait.Bound));
    return now < wait.Due;
}

std::mutex agentLock;
std::condition_variable agentsChanged;
int agentThreads = 0;

// What a batch adds to each mailbox's quota counters (by domain and name).
struct Usage {
    uint64_t Kb = 0;
    DWORD Messages = 0;
};
using UsageMap = std::map<std::pair<std::string, std::string>, Usage>;
using PathMap = std::map<std::pair<std::string, std::string>, std::string>;

} // namespace

// The folders a batch's copies went to, each held by a descriptor of its
// own: the sync reaches the folder written even when its path names another
// one by then (a mailbox destroyed meanwhile, a folder its user swapped).
class HeldFolders {
  public:
    HeldFolders() = default;
    HeldFolders(const HeldFolders&) = delete;
    HeldFolders& operator=(const HeldFolders&) = delete;
    ~HeldFolders() { clear(); }
    // Keeps the folder (once); false when it cannot be held.
    bool add(int folder) {
        struct stat st {};
        if (::fstat(folder, &st) != 0)
            return false;
        auto key = std::make_pair(st.st_dev, st.st_ino);
        if (folders_.count(key) != 0)
            return true;
        int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
        if (kept < 0)
            return false;
        folders_.emplace(key, kept);
        return true;
    }
    void merge(HeldFolders& other) {
        for (auto& [key, fd] : other.folders_)
            if (!folders_.emplace(key, fd).second)
                ::close(fd);
        other.folders_.clear();
    }
    // Syncs each folder; the first failure's error, else ERROR_SUCCESS.
    DWORD sync() const {
        DWORD error = ERROR_SUCCESS;
        for (const auto& [key, fd] : folders_)
            if (!SpoolSyncFolder(fd) && error == ERROR_SUCCESS)
                error = GetLastError();
        return error;
    }
    void clear() {
        for (const auto& [key, fd] : folders_)
            ::close(fd);
        folders_.clear();
    }

  private:
    std::map<std::pair<dev_t, ino_t>, int> folders_;
};

// What one delivering thread of a batch gathers, made durable or written
// once for the whole batch by its Commit.
struct LocalBatch::Thread {
    // The folders its copies went to, synced once before any recipient file
    // of the batch is finished.
    HeldFolders Folders;
    // While quotas are not enforced nothing waits on the counters, so the
    // copies are counted once per mailbox instead of one by one under the
    // quota mutex.
    UsageMap Usage;
    // The held message each mailbox got last, its CurrentMessagePath written
    // once per mailbox. A hive commit per message would cost a write lock and
    // make every process read its settings afresh, for a value nothing in the
    // batch reads back; a mailbox with an agent or several instances, which
    // may read it while it runs, still gets it at once.
    PathMap Paths;
    // Copies put into list folders, held from the walk until the recipient
    // files that asked for them are finished.
    std::vector<std::string> ListCopies;
};

namespace {

// Set while a thread delivers in a batch; unset, a copy's folder is synced
// at once and its usage and path written at once.
thread_local LocalBatch::Thread* t_batch = nullptr;

std::string systemErrorText(DWORD error) {
    const char* words = MvErrorText(error);
    std::string text = "Could not deliver message - system error:\n";
    text += words != nullptr ? words : "error " + std::to_string(error);
    if (text.size() > 258)
        text.resize(258);
    return text + "\r\n";
}

// A mailbox's INBOX held open for one delivery. Its user may own the folder
// and swap it for a link at any moment: its files are reached only from the
// folder opened once (Fd), by name, while logs and the mailbox agent get
// its real path.
struct HeldInbox {
    std::string Path;
    int Fd = -1;
    HeldInbox() = default;
    HeldInbox(const HeldInbox&) = delete;
    HeldInbox& operator=(const HeldInbox&) = delete;
    ~HeldInbox() {
        if (Fd >= 0)
            ::close(Fd);
    }
    // The real path of a file of the folder.
    std::string real(const std::string& name) const { return Path + "/" + name; }
};

// Whether the held folder has a file or folder of the name (never followed).
bool existsIn(int folder, const std::string& name) {
    struct stat st {};
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The size of a file of the held folder; -1 when it cannot be had.
int64_t sizeIn(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// The INBOX held open; a mailbox destroyed meanwhile is no user any more.
DWORD getInboxDirectory(MailboxHandle* mailbox, HeldInbox& inbox) {
    char path[MAILSHELF_PATH_SIZE];
    DWORD size = sizeof path;
    // An INBOX the disk has no room to make waits for space, as a copy does.
    if (!ShelfGetInboxDirectory(mailbox, path, &size) || !ShelfMakeInbox(path))
        return NoRoomResult(GetLastError(), NoMailboxDirectory);
    inbox.Path = path;
    inbox.Fd = ShelfOpenFolder(path);
    if (inbox.Fd < 0)
        return NoRoomResult(GetLastError(), NoMailboxDirectory);
    // Held open before the look: a destroy that moves the folder now takes
    // this copy with it, and one that went before leaves no folder here.
    if (!ShelfMailboxLives(mailbox)) {
        ::close(inbox.Fd);
        inbox.Fd = -1;
        ShelfForgetInbox(path);
        return UserNotKnown;
    }
    return DeliveryOk;
}

// The name (no folder) of a copy of the message at a stage of its writing.
std::string copyName(const std::string& inbox, const char* id, int n, ShelfFileKind kind) {
    char path[MAILSHELF_PATH_SIZE];
    DWORD size = sizeof path;
    if (!ShelfCopyPath(inbox.c_str(), id, static_cast<DWORD>(n), kind, path, &size))
        return "";
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The line a mailbox copy starts with ("" for a message without a sender).
std::string returnPathLine(const char* returnPath) {
    return returnPath[0] != '\0' ? std::string("Return-path: <") + returnPath + ">\r\n" : "";
}

// Writes the copy under a private name in the held INBOX, syncs it and
// publishes it without replacing anything; the folder is synced (or held for
// the batch's sync) before the copy counts.
bool writeMailboxCopy(const std::string& source, const std::string& temporary,
                      const std::string& target, const std::string& head, const HeldInbox& inbox) {
    DWORD flags = t_batch != nullptr ? 0 : SPOOL_COPY_SYNC_FOLDER;
    SpareCopy spare = CopyOverSpare(source, inbox.Fd, target, head, flags);
    if (spare == SpareFailed ||
        (spare == SpareUnused &&
         !SpoolCopyFileAt(source.c_str(), inbox.Fd, temporary.c_str(), inbox.Fd, target.c_str(),
                          head.data(), head.size(), flags)))
        return false;
    // The folder written, not its path: the sync must reach this one.
    if (t_batch != nullptr && !t_batch->Folders.add(inbox.Fd) && !SpoolSyncFolder(inbox.Fd))
        return false;
    return true;
}

// name: the copy in the held INBOX folder; shown: its real path, for the log.
BOOL publishMailboxMessage(int folder, const std::string& name, const std::string& shown,
                           LogRecord* record, DWORD flags) {
    std::string target = WithExtension(name, "MSG");
    if (!SpoolPublishFileAt(folder, name.c_str(), folder, target.c_str())) {
        DWORD error = GetLastError();
        if (record != nullptr)
            XLogAppendToRecord(LOG_TYPE_ERR, record, flags, kMsgRenameFailed, 3, shown.c_str(),
                               WithExtension(shown, "MSG").c_str(), std::to_string(error).c_str());
        SetLastError(error);
        return FALSE;
    }
    SpoolSyncFolder(folder);
    return TRUE;
}

// folder: the INBOX held for the agent's thread, which closes it; shown: the
// copy's real path.
void runMailboxAgent(ServerHandle* server, std::string command, int folder, std::string name,
                     std::string shown, QtaInFlight* inFlight) {
    DWORD general = 0, fileFlag = 0;
    GetLoggingFlag(server, "ErrorGeneral", &general);
    GetLoggingFlag(server, "ErrorFile", &fileFlag);
    LogRecord* record =
        general != 0 || fileFlag != 0 ? XLogOpenRecord(server, kServiceName) : nullptr;
    std::string reason;
    if (!RunCommandLineToEnd(command, &reason))
        XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandFailed, 2, command.c_str(),
                           reason.c_str());
    if (existsIn(folder, name))
        publishMailboxMessage(folder, name, shown, record, fileFlag);
    QtaSettle(inFlight);
    ::close(folder);
    XLogCloseRecord(record);
    std::lock_guard guard(agentLock);
    --agentThreads;
    agentsChanged.notify_all();
}

DWORD resultOfError(DWORD error, const std::string& held, const char* id, DWORD fileFlag,
                    LogRecord* record) {
    if (ClassifyDiskError(error) != MV_DISK_OTHER)
        return NoRoomResult(error, SystemError);
    switch (error) {
    case 0:
        return DeliveryOk;
    case ERROR_FILE_NOT_FOUND:
        XLogAppendToRecord(LOG_TYPE_ERR, record, fileFlag, kMsgMessageFileNotOpened, 2,
                           held.c_str(), id);
        return MessageFileMissing;
    case ERROR_ACCESS_DENIED:
    case 82:
        return MailboxDirectoryNotAccessible;
    case 80:
    case ERROR_ALREADY_EXISTS:
        return TooManyCopies;
    default:
        return SystemError;
    }
}

DWORD deliverToUserMailbox(ServerHandle* server, const char* name, const char* domain,
                           MailboxHandle* mailbox, QueuedMessage* message, const HeldInbox& inbox,
                           DWORD* error) {
    DWORD general = 0, fileFlag = 0;
    GetLoggingFlag(server, "ErrorGeneral", &general);
    GetLoggingFlag(server, "ErrorFile", &fileFlag);
    LogRecord* record =
        general != 0 || fileFlag != 0 ? XLogOpenRecord(server, kServiceName) : nullptr;
    const char* id = message->Message.MessageId;
    std::string held = BuildMessagePath(SpoolPaths.Holding, id, 0);
    int64_t heldSize = FileSize(held);
    const std::string head = returnPathLine(message->Message.ReturnPath);
    // Charged as the copy the mailbox gets (its Return-Path line first), so
    // its removal gives back what was charged.
    int64_t charged = heldSize < 0 ? 0 : heldSize + static_cast<int64_t>(head.size());
    DWORD size = charged > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(charged);
    DWORD enabled = 0;
    GetDwordProperty(server, nullptr, "QuotasEnabled", &enabled);
    const bool counted = enabled == 0 && t_batch != nullptr; // at the batch's end
    // The charge stays in flight until the copy is in the folder (or its
    // charge is given back): a count of the folder meanwhile keeps it.
    QtaInFlight* inFlight = nullptr;
    if (!counted) {
        DWORD accepted = enabled == 0 ? 1 : 0;
        QtaIncrementInFlight(server, domain, name, size, 1, &accepted, record, &inFlight);
        if (accepted == 0) {
            XLogCloseRecord(record);
            return MailboxQuotaExceeded;
        }
    }
    std::string command;
    mailboxString(mailbox, "CommandLine", command);
    int64_t copySize = heldSize + static_cast<int64_t>(head.size());
    DWORD code = 80;
    bool copied = false;
    std::string published;
    if (heldSize < 0) {
        code = ERROR_FILE_NOT_FOUND;
    } else {
        for (int n = 0; n < MAILSHELF_MAX_COPIES; ++n) {
            std::string msf = copyName(inbox.Path, id, n, ShelfPendingFile);
            std::string msg = copyName(inbox.Path, id, n, ShelfMessageFile);
            std::string tmp = copyName(inbox.Path, id, n, ShelfPartialFile);
            if (msf.empty() || msg.empty() || tmp.empty()) {
                code = ERROR_FILENAME_EXCED_RANGE;
                break;
            }
            ::unlinkat(inbox.Fd, tmp.c_str(), 0); // a copy cut by a crash
            if (!existsIn(inbox.Fd, msf) && !existsIn(inbox.Fd, msg)) {
                std::string target = command.empty() ? msg : msf;
                if (!writeMailboxCopy(held, tmp, target, head, inbox)) {
                    code = GetLastError();
                    break;
                }
                code = 0;
                copied = true;
                published = target;
                break;
            }
            if ((sizeIn(inbox.Fd, msf) == copySize && IsCopyOf(inbox.Fd, msf, held, head)) ||
                (sizeIn(inbox.Fd, msg) == copySize && IsCopyOf(inbox.Fd, msg, held, head))) {
                code = 0; // already there: nothing copied, nothing counted
                break;
            }
        }
    }
    if (copied) {
        if (!command.empty()) {
            std::string refusal;
            std::string expanded =
                ExpandAgentCommand(command.c_str(), name, domain, inbox.Path.c_str(),
                                   inbox.real(published).c_str(), &refusal);
            bool started = false;
            int folder = expanded.empty() ? -1 : ::fcntl(inbox.Fd, F_DUPFD_CLOEXEC, 0);
            if (folder >= 0) {
                try {
                    std::lock_guard guard(agentLock);
                    std::thread(runMailboxAgent, server, expanded, folder, published,
                                inbox.real(published), inFlight)
                        .detach();
                    inFlight = nullptr; // the agent's thread lets go once it is published
                    ++agentThreads;
                    started = true;
                } catch (...) {
                    ::close(folder);
                    XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgThreadFailed, 2,
                                       "RunMailboxAgent", "8");
                }
            } else if (expanded.empty()) {
                std::string why = TemplateRefusalText("CommandLine", refusal);
                XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgCommandFailed, 2,
                                   command.c_str(), why.c_str());
            } else {
                XLogAppendToRecord(LOG_TYPE_ERR, record, general, kMsgApiFailed, 2, "malloc", "8");
            }
            if (!started && !publishMailboxMessage(inbox.Fd, published, inbox.real(published),
                                                   record, fileFlag))
                code = GetLastError();
        }
        CountLocalDelivery();
    }
    // A name the held folder cannot find while the held message is there:
    // the folder went from under the copy (removed, or the file system
    // answers no more): tried again later, never bounced.
    bool folderLost = (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) &&
                      heldSize >= 0 && FileExists(held);
    DWORD result = folderLost ? InboxNotReached : resultOfError(code, held, id, fileFlag, record);
    *error = code;
    if (counted && result == DeliveryOk) {
        Usage& usage = t_batch->Usage[{domain != nullptr ? domain : "", name}];
        usage.Kb += (static_cast<uint64_t>(size) + 1023) / 1024;
        ++usage.Messages;
    } else if (!counted && result != DeliveryOk) {
        ShelfChargeQuota(server, domain, name, -static_cast<LONGLONG>(size), -1);
    }
    QtaSettle(inFlight);
    XLogCloseRecord(record);
    return result;
}

bool isPostmasterAddress(ServerHandle* server, const char* address) {
    if (strcasecmp(address, "postmaster") == 0)
        return true;
    char postmaster[RCP_ADDRESS_SIZE] = "";
    GetDomainPostmaster(server, nullptr, postmaster, sizeof postmaster);
    return postmaster[0] != '\0' && strcasecmp(address, postmaster) == 0;
}

std::string makeAddress(const char* local, const char* domain) {
    char quoted[RCP_ADDRESS_SIZE * 2] = "";
    QuoteLocalPart(local, quoted, sizeof quoted);
    std::string address = quoted;
    if (domain != nullptr && domain[0] != '\0')
        address += std::string("@") + domain;
    return address;
}

void takeOriginal(RecipientInfo* r) {
    if (r->OriginalAddress[0] == '\0')
        CopyStringBounded(r->OriginalAddress, r->Recipient, sizeof r->OriginalAddress);
    SetDsnOriginalRecipient(r);
}

// Follows RealMailbox so mail lands where its owner reads; a loop is no user.
MailboxHandle* followRealMailbox(ServerHandle* server, MailboxHandle* handle, std::string& name,
                                 const char* domain) {
    for (int hop = 0; hop <= kMaxRealMailboxHops; ++hop) {
        std::string real;
        if (!mailboxString(handle, "RealMailbox", real) || real.empty() ||
            strcasecmp(real.c_str(), name.c_str()) == 0)
            return handle;
        CloseMailbox(handle);
        if (hop == kMaxRealMailboxHops)
            break;
        name = real;
        handle = OpenMailbox(server, name.c_str(), domain);
        if (handle == nullptr)
            return nullptr;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

// One instance of a mailbox: its auto-reply and forward, then its copy. What
// was done beside the copy is recorded before the copy is tried, so a copy
// deferred (a full disk) and retried, or a kill in between, repeats neither;
// so is each finished instance of several, whose agent may have taken its copy.
DWORD deliverInstance(ServerHandle* server, QueuedMessage* message, QueuedRecipient* qr,
                      MailboxHandle* mailbox, const std::string& name, const char* domain,
                      DWORD instance, DWORD instances, const HeldInbox& inbox, DWORD* error) {
    const char* id = message->Message.MessageId;
    const std::string key = SideEffectKey(name, domain, instance);
    SideEffects done = ReadSideEffects(id, key);
    if (done.Delivered)
        return DeliveryOk;
    SideEffects now;
    if (!done.Replied)
        now.Replied =
            ProcessAutoReply(server, message, qr, inbox.Fd, mailbox, domain, name.c_str());
    // A forward that fails or is not allowed keeps the message here.
    bool forwarded = done.ForwardOk;
    std::string heldForward; // made, left unpublished until recorded
    if (!done.Forwarded) {
        char keys[MAILBOX_ACCESS_KEYS_SIZE] = "";
        bool allowed = GetMailboxAccessKeys2(server, mailbox, keys, sizeof keys) &&
                       keys[AccessKeyForward] == '1';
        ForwardOutcome outcome = allowed ? ApplyForwardTo(server, message, qr, mailbox, domain,
                                                          &heldForward)
                                         : NothingToForward;
        // A loop (or an address that cannot be used) fails for good; a
        // forward that found no space is tried again with the copy.
        bool settled = outcome == Forwarded ||
                       (outcome == ForwardFailed && GetLastError() == ERROR_INVALID_PARAMETER);
        forwarded = allowed && outcome != ForwardFailed;
        now.Forwarded = settled;
        now.ForwardOk = outcome == Forwarded;
        if (outcome == Forwarded)
            now.ForwardId = HeldForwardId(heldForward);
    }
    if (now.any() && !RecordSideEffects(id, key, now))
        LogError(server, "ErrorFile", kMsgApiFailed,
                 {"RecordSideEffects(" + std::string(id) + ")", std::to_string(GetLastError())});
    // Published once recorded: a kill between the two leaves the forward to
    // the start, which publishes it as recorded (never a second one).
    if (!heldForward.empty() && !PublishHeldForward(heldForward))
        LogError(server, "ErrorFile", kMsgApiFailed,
                 {"PublishHeldForward(" + heldForward + ")", std::to_string(GetLastError())});
    DWORD result;
    DWORD dontDeliver = 0;
    if (forwarded && mailboxDword(mailbox, "DontDeliver", &dontDeliver) && dontDeliver != 0)
        result = DeliveryOk;
    else
        result = deliverToUserMailbox(server, name.c_str(), domain, mailbox, message, inbox, error);
    DWORD override = 0;
    if (result == DeliveryOk && mailboxDword(mailbox, "DeliveryResult", &override))
        result = override;
    if (result == DeliveryOk && instances > 1) {
        SideEffects finished;
        finished.Delivered = true;
        RecordSideEffects(id, key, finished);
    }
    return result;
}

void deliverToLocalUser(ServerHandle* server, QueuedMessage* message, QueuedRecipient* qr,
                        const char* localPart, const char* domainIn) {
    RecipientInfo* r = &qr->Recipient;
    std::string domainText = domainIn != nullptr ? domainIn : "";
    const char* domain = domainText.empty() ? nullptr : domainText.c_str();
    std::string name = localPart;
    MailboxHandle* mailbox = CreateOpenMailbox(server, name.c_str(), domain, nullptr);
    if (mailbox == nullptr && domain != nullptr && strcasecmp(localPart, "postmaster") == 0) {
        takeOriginal(r);
        GetDomainPostmaster(server, nullptr, r->Recipient, sizeof r->Recipient);
        domain = nullptr;
        name = "postmaster";
        mailbox = CreateOpenMailbox(server, "postmaster", nullptr, nullptr);
    }
    if (mailbox == nullptr && strcasecmp(localPart, "catchall") != 0 &&
        GetLastError() == ERROR_FILE_NOT_FOUND) {
        mailbox = OpenMailbox(server, "catchall", domain);
        if (mailbox == nullptr && domain != nullptr) {
            mailbox = OpenMailbox(server, "catchall", nullptr);
            if (mailbox != nullptr)
                domain = nullptr;
        }
        if (mailbox != nullptr) {
            takeOriginal(r);
            CopyStringBounded(r->Recipient, makeAddress("catchall", domain).c_str(),
                              sizeof r->Recipient);
            name = "catchall";
        }
    }
    if (mailbox != nullptr)
        mailbox = followRealMailbox(server, mailbox, name, domain);
    DWORD result = DeliveryOk;
    DWORD error = 0;
    if (mailbox != nullptr) {
        DWORD instances = 1;
        if (!mailboxDword(mailbox, "NbInstances", &instances)) {
            DWORD size = sizeof instances;
            instances = 0;
            if (!GetMailboxProperty(mailbox, "NbInstances", &instances, &size, nullptr))
                instances = 1;
        }
        std::string held = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
        std::string agent;
        if (t_batch != nullptr && instances <= 1 &&
            !(mailboxString(mailbox, "CommandLine", agent) && !agent.empty()))
            t_batch->Paths[{domain != nullptr ? domain : "", name}] = held;
        else
            SetMailboxProperty(mailbox, REG_SZ, "CurrentMessagePath", held.c_str(),
                               static_cast<DWORD>(held.size() + 1));
        for (DWORD instance = 0;; ++instance) {
            // Each write is a durable hive commit: an unchanged value is left.
            DWORD stored = 0;
            if (instances != 1 &&
                (!mailboxDword(mailbox, "CurInstance", &stored) || stored != instance))
                SetMailboxProperty(mailbox, REG_DWORD, "CurInstance", &instance, sizeof instance);
            HeldInbox inbox;
            result = getInboxDirectory(mailbox, inbox);
            if (result == DeliveryOk)
                result = deliverInstance(server, message, qr, mailbox, name, domain, instance,
                                         instances, inbox, &error);
            if (result != DeliveryOk || instances == 1 || instance + 1 >= instances)
                break;
        }
        CloseMailbox(mailbox);
    } else {
        DWORD last = GetLastError();
        error = last;
        if (last == MailboxLimitReached || last == ERROR_FILE_NOT_FOUND ||
            last == ERROR_INVALID_PARAMETER || last == ERROR_INVALID_NAME)
            result = UserNotKnown;
        else if (last == ERROR_NO_SUCH_DOMAIN)
            result = DomainNotKnown;
        else
            result = NoRoomResult(last, SystemError); // a mailbox with no room to be made yet
    }
    if (result != DeliveryOk && message->Message.ReturnPath[0] == '\0' &&
        isPostmasterAddress(server, r->Recipient)) {
        std::string held = BuildMessagePath(SpoolPaths.Holding, message->Message.MessageId, 0);
        if (!WriteDeadLetter(held, "Cannot deliver to postmaster", server, nullptr)) {
            DWORD why = GetLastError();
            return ApplyDeliveryResult(qr, NoRoomResult(why, MailSystemFull), why);
        }
        qr->State = StatePending;
        qr->Done = true;
        return;
    }
    ApplyDeliveryResult(qr, result, error);
}

// Adds a batch's copies to the mailboxes' quota counters, one charge each.
// Not synced: the counters are charged here only while quotas are not
// enforced, so nothing is refused on them, and the quota scanner recounts
// what a machine crash may lose; a kill of the process loses nothing
// committed.
void countUsage(ServerHandle* server, const UsageMap& usage) {
    if (usage.empty())
        return;
    MvRegDeferSync();
    for (const auto& [mailbox, added] : usage) {
        const char* domain = mailbox.first.empty() ? nullptr : mailbox.first.c_str();
        ShelfChargeQuota(server, domain, mailbox.second.c_str(),
                         static_cast<LONGLONG>(added.Kb * 1024), static_cast<LONG>(added.Messages));
    }
    MvRegEndDeferralUnsynced();
}

// Writes a batch's CurrentMessagePath values in one commit of the hive's
// runtime values, which never waits for a configuration writer. The
// mailboxes are opened before its lock is taken (opening one may wait on
// another process that waits for it). Not synced: the value only says which
// message a mailbox got last, and the next sync takes it along.
void writeMessagePaths(ServerHandle* server, const PathMap& paths) {
    std::vector<std::pair<MailboxHandle*, const std::string*>> open;
    for (const auto& [mailbox, held] : paths) {
        const char* domain = mailbox.first.empty() ? nullptr : mailbox.first.c_str();
        if (MailboxHandle* handle = OpenMailbox(server, mailbox.second.c_str(), domain))
            open.emplace_back(handle, &held);
    }
    if (open.empty())
        return;
    MvRegDeferSync();
    bool grouped = MvRegBeginRuntimeTransaction(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS;
    for (const auto& [handle, held] : open) {
        SetMailboxProperty(handle, REG_SZ, "CurrentMessagePath", held->c_str(),
                           static_cast<DWORD>(held->size() + 1));
        CloseMailbox(handle);
    }
    if (grouped)
        MvRegCommitRuntimeTransaction(HKEY_LOCAL_MACHINE);
    MvRegEndDeferralUnsynced();
}

// Delivers names[from, to) side by side, each message by one thread: the
// copies' syncs overlap. The batch's commit makes what it wrote durable at
// once before any of its recipient files is finished.
void deliverBatch(ServerHandle* server, const std::string& path,
                  const std::vector<std::string>& names, size_t from, size_t to) {
    const time_t now = ::time(nullptr);
    std::vector<QueuedMessage*> taken(to - from, nullptr);
    LocalBatch batch(server);
    std::atomic<size_t> next{from};
    auto work = [&] {
        batch.Enter();
        for (size_t i = next++; i < to; i = next++) {
            QueuedMessage* message = TakeQueueFile(server, path + "/" + names[i]);
            if (message != nullptr && waitsForSpace(message, now)) {
                FreeQueuedMessage(message); // left as it is until its time
                continue;
            }
            taken[i - from] = message;
            if (message != nullptr)
                DeliverLocalRecipients(message, nullptr, server);
        }
        batch.Leave();
    };
    RunSideBySide(std::min(kLocalDeliveryThreads, to - from), work);
    // Copies not known to be on disk: the recipient files stay as they were,
    // and the next try delivers onto the copies it recognises.
    bool committed = batch.Commit();
    if (!committed)
        LogError(server, "ErrorFile", kMsgApiFailed,
                 {"SpoolSyncDirectory(INBOX)", std::to_string(GetLastError())});
    // Deleting a file waits on the disk (a discard on some mounts): side by side.
    ForEachSideBySide(kLocalDeliveryThreads, to - from, [&](size_t i) {
        if (taken[i] == nullptr)
            return;
        if (committed)
            FinishQueueFile(server, path + "/" + names[from + i], taken[i]);
        else
            FreeQueuedMessage(taken[i]);
    });
    // Not committed, the copies stay held: the next try finds them.
    if (committed)
        batch.ReleaseListCopies(path.c_str());
}

} // namespace

LocalBatch::LocalBatch(ServerHandle* server) : server_(server), gathered_(new Thread()) {}

LocalBatch::~LocalBatch() = default;

void LocalBatch::Enter() {
    t_batch = new Thread();
    SetListCopyCollector(&t_batch->ListCopies);
    MvRegDeferSync();
}

void LocalBatch::Leave() {
    MvRegSyncDeferred();
    SetListCopyCollector(nullptr);
    std::unique_ptr<Thread> mine(t_batch);
    t_batch = nullptr;
    std::lock_guard guard(lock_);
    gathered_->Folders.merge(mine->Folders);
    for (auto& [mailbox, held] : mine->Paths)
        gathered_->Paths[mailbox] = std::move(held);
    gathered_->ListCopies.insert(gathered_->ListCopies.end(), mine->ListCopies.begin(),
                                 mine->ListCopies.end());
    for (const auto& [mailbox, added] : mine->Usage) {
        Usage& sum = gathered_->Usage[mailbox];
        sum.Kb += added.Kb;
        sum.Messages += added.Messages;
    }
}

bool LocalBatch::Commit() {
    Thread& all = *gathered_;
    DWORD error = all.Folders.sync();
    // Counted once the copies are on disk, just before their recipient files
    // go: a crash in between counts the batch again at its redelivery. Counted
    // even when a sync failed: the redelivery finds the copies and counts
    // nothing.
    countUsage(server_, all.Usage);
    writeMessagePaths(server_, all.Paths);
    all.Folders.clear();
    all.Usage.clear();
    all.Paths.clear();
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

MailboxHandle* FollowRealMailbox(ServerHandle* server, MailboxHandle* handle, std::string& name,
                                 const char* domain) {
    return followRealMailbox(server, handle, name, domain);
}

void LocalBatch::ReleaseListCopies(const char* folder,
                                   const std::function<bool(const std::string&)>& stays) {
    std::lock_guard guard(lock_);
    std::vector<std::string>& copies = gathered_->ListCopies;
    if (stays)
        copies.erase(std::remove_if(copies.begin(), copies.end(), stays), copies.end());
    if (copies.empty())
        return;
    // A failed sync is logged by the spool; the copies go on all the same,
    // as nothing would deliver their recipient files again in this run.
    SpoolSyncDirectory(folder);
    outbearer::ReleaseListCopies(gathered_->ListCopies);
    gathered_->ListCopies.clear();
}

bool mailboxString(MailboxHandle* mailbox, const char* name, std::string& out) {
    std::vector<char> buffer(1024);
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetMailboxProperty(mailbox, name, buffer.data(), &size, nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA || size == 0)
            return false;
        buffer.resize(size);
        if (!GetMailboxProperty(mailbox, name, buffer.data(), &size, nullptr))
            return false;
    }
    buffer.push_back('\0');
    out = buffer.data();
    return true;
}

bool mailboxDword(MailboxHandle* mailbox, const char* name, DWORD* value) {
    DWORD size = sizeof *value;
    DWORD type = 0;
    *value = 0;
    return GetMailboxProperty(mailbox, name, value, &size, &type) && type == REG_DWORD;
}

void WaitForMailboxAgents() {
    std::unique_lock lock(agentLock);
    agentsChanged.wait_for(lock, std::chrono::seconds(5), [] { return agentThreads == 0; });
}

std::string ExpandAgentCommand(const char* command, const char* mailbox, const char* domain,
                               const char* inbox, const char* file, std::string* refusal) {
    return ExpandCommandTemplate(
        command,
        {{'f', file}, {'u', mailbox}, {'h', inbox}, {'d', domain != nullptr ? domain : ""}},
        refusal);
}

DWORD NoRoomResult(DWORD error, DWORD otherwise) {
    switch (ClassifyDiskError(error)) {
    case MV_DISK_FULL:
        return MailSystemFull;
    case MV_DISK_QUOTA:
        return DiskQuotaExceeded;
    case MV_DISK_FILE_TOO_LARGE:
        return MessageTooLargeForDisk;
    default:
        return otherwise;
    }
}

void ApplyDeliveryResult(QueuedRecipient* r, DWORD result, DWORD error) {
    struct Row {
        DWORD State;
        DeliveryStatus Status;
        const char* Text;
    };
    static const Row rows[] = {
        {StateDelivered, {2, 1, 5}, nullptr},
        {StateFailed, {5, 1, 1}, "User not known\r\n"},
        {StateFailed, {5, 3, 0}, "User does not have a mailbox directory\r\n"},
        {StateFailed,
         {5, 3, 0},
         "User's mailbox directory is not accessible to the mail server\r\n"},
        {StateDeferred, {4, 3, 1}, "Mail system is full\r\n"},
        {StateFailed,
         {5, 3, 0},
         "There are too many copies of this message in the user's mailbox\r\n"},
        {StateFailed, {4, 3, 0}, "Message file missing\r\n"},
        {StateFailed, {5, 1, 2}, "Domain not known\r\n"},
        {StateFailed, {4, 2, 2}, "User's mailbox quota exceeded\r\n"},
    };
    if (result == InboxNotReached) {
        r->State = StateDeferred;
        r->Status = {4, 3, 0};
        r->Text = "User's mailbox directory could not be reached\r\n";
    } else if (result == DiskQuotaExceeded) {
        // Not 4.3.1: that one alone waits past the try limit.
        r->State = StateDeferred;
        r->Status = {4, 2, 2};
        r->Text = "Mail system disk quota exceeded\r\n";
    } else if (result == MessageTooLargeForDisk) {
        r->State = StateFailed;
        r->Status = {5, 3, 4};
        r->Text = "Message too large for the mailbox's file system\r\n";
    } else if (result < std::size(rows)) {
        r->State = rows[result].State;
        r->Status = rows[result].Status;
        r->Text = rows[result].Text != nullptr ? rows[result].Text : "";
    } else {
        r->State = StateFailed;
        r->Status = {4, 3, 0};
        r->Text = systemErrorText(error);
    }
}

DWORD DeliverLocalRecipients(QueuedMessage* message, void*, ServerHandle* server) {
    std::string common;
    bool first = true;
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        char local[128] = "";
        char domain[MV_DOMAIN_NAME_SIZE] = "";
        SplitAddress(r->Recipient.Recipient, local, sizeof local, domain, sizeof domain);
        for (char* c = local; *c != '\0'; ++c)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
        if (first)
            common = domain;
        else if (strcasecmp(common.c_str(), domain) != 0)
            common.clear();
        first = false;
        r->State = StatePending;
        r->Text.clear();
        // One registry snapshot for each recipient's lookups (a write of
        // its own ends it; later reads see the newest state).
        MvRegReadGroup reads;
        SubmitToList(message, r, local, domain);
        if (r->State == StatePending)
            deliverToLocalUser(server, message, r, local, domain);
    }
    // A deferral counts a try only when the last counted one is a minute old.
    time_t now = ::time(nullptr);
    DWORD tries = message->Message.TryNumber;
    bool deferred = false;
    bool noSpace = false;
    std::string subject;
    bool wanted = false;
    auto event = [&](const char* text) {
        wanted = true;
        if (subject.empty())
            subject = text;
        else if (subject != text)
            subject = "Delivery status";
    };
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (r->Done)
            continue;
        DWORD notify = r->Recipient.DsnNotify;
        bool onFailure = notify == 0 || (notify & DSN_NOTIFY_FAILURE) != 0;
        bool onSuccess = (notify & DSN_NOTIFY_SUCCESS) != 0;
        // Outcomes nobody asked to hear of are done at once, outside the report.
        switch (r->State) {
        case StateDelivered:
            if (onSuccess)
                event("Message delivered");
            else
                r->Done = true;
            break;
        case StateDeferred: {
            // A full disk is the system's want, never the message's fault: it
            // waits for space however many tries that takes.
            const bool full =
                r->Status.Class == 4 && r->Status.Subject == 3 && r->Status.Detail == 1;
            if (tries < kMaxDeferredTries || full) {
                noSpace = noSpace || full;
                r->State = StatePending;
                deferred = true;
                break;
            }
            r->State = StateFailed;
            if (onFailure)
                event("Delivery failure");
            else
                r->Done = true;
            break;
        }
        case StateFailed:
            if (onFailure)
                event("Delivery failure");
            else
                r->Done = true;
            break;
        case StateExpanded:
            if (onSuccess)
                event("Message expanded");
            else
                r->Done = true;
            break;
        default:
            r->State = StatePending;
            break;
        }
    }
    bool made = true;
    if (wanted) {
        made = BuildDeliveryReport(message, 0, common.c_str(), subject.c_str(), nullptr, nullptr) !=
               FALSE;
        // The report is on disk before the recipients it tells of leave.
        if (made)
            SpoolSyncDirectory(SpoolPaths.Incoming);
    }
    for (QueuedRecipient* r = message->Recipients; r != nullptr; r = r->Next) {
        if (r->Done)
            continue;
        if (made ? r->State != StatePending : r->State == StateDelivered)
            r->Done = true;
        r->Text.clear();
    }
    // A last try ahead of now is a wrong clock's: brought back to now, so
    // the count goes on a minute later instead of stopping until that time.
    time_t last = message->Message.LastTried;
    if (last != 0)
        last = static_cast<time_t>(BoundFutureTime(last + kCountGap, now, kCountGap) - kCountGap);
    if (deferred && (last == 0 || now - last >= kCountGap)) {
        message->Message.TryNumber = tries + 1;
        message->Message.LastTried = static_cast<DWORD>(now);
    } else if (deferred) {
        message->Message.LastTried = static_cast<DWORD>(last);
    }
    if (noSpace)
        waitForSpace(server, message, now);
    return message->Message.TryNumber;
}

void RedriveLocalQueue() {
    std::lock_guard guard(spaceWaitLock);
    spaceWaits.clear();
}

void DeliverLocalQueue(ServerHandle* server) {
    std::string path = BuildDomainQueuePath(nullptr, 0);
    if (!IsDirectory(path))
        return;
    std::vector<std::string> names = ListFiles(path, "RCP");
    for (size_t from = 0; from < names.size(); from += kLocalBatch)
        deliverBatch(server, path, names, from, std::min(names.size(), from + kLocalBatch));
}

} // namespace outbearer
