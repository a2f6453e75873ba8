// The spool tree and the incoming router: new messages are moved to holding
// and their recipients filed into one queue directory per destination.
#include "services/outbearer/queue/router.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/queue/records.h"
#include "services/outbearer/local/local.h"
#include "services/outbearer/local/side_effects.h"
#include "services/outbearer/local/spare_files.h"
#include "services/outbearer/lists/lists.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/disk_full.h"
#include "platform/registry.h"
#include "postkit_requests.h"
#include "postkit_smtp.h"
#include "postkit_spool.h"
#include "services/framework/service_config.h"
#include "platform/side_by_side.h"

namespace outbearer {

namespace {

constexpr size_t kRoutingThreads = 8;
// A sweep's messages are routed and delivered by this many threads at most:
// each waits on its copy's (or queue file's) sync, and syncs that wait
// together overlap on the disk (a journal commits them at once), so a
// sweep waits about as many times as each thread has messages.
constexpr size_t kSweepThreads = 32;
// Held under a sweep's moves into holding and under the orphan clean-up,
// which would take a message moved after its look at the queue folders for
// an orphan (or remove a queue folder a sweep is about to write to).
std::mutex spoolMoves;
constexpr size_t kSweepSize = 256;
// Listings of incoming in one pass: the first finds the backlog, later ones
// what arrived while it was routed.
constexpr int kMaxListings = 16;
// How long the start waits for incoming's lock (a receiver's recovery holds
// it while it publishes).
constexpr DWORD kIncomingLockMs = 30000;

std::string errorText(DWORD error) {
    return std::to_string(static_cast<long>(error));
}

// The queue files one message got in this sweep: cut back or removed when the
// message cannot leave incoming, so a later route duplicates nothing.
struct QueueFile {
    std::string Path;
    int Fd = -1;
    off_t OldLength = -1; // -1: made for this message
};

// A message all of whose recipients are local, delivered by the sweep itself
// from holding: its incoming recipient file goes once the copies are on
// disk. Its records are those a local queue file would hold, kept in memory;
// a queue file is written (synced) only for recipients left to try later.
struct Direct {
    std::string RecipientFile; // in incoming
    std::string QueueFile;     // the ".RCO" of recipients left, not made yet
    QueuedMessage* Message = nullptr;
};

// What a sweep's messages leave to be synced and removed at its end; its
// messages are routed side by side, so the notes are taken under Lock.
struct Sweep {
    std::mutex Lock;
    std::set<std::string> Directories;    // queue directories written to
    std::set<std::string> NewDirectories; // made by this sweep
    std::vector<std::string> RoutedRecipientFiles;
    std::vector<std::string> QueueFiles; // the ".RCO" files of routed messages
    std::vector<Direct> Delivered;       // delivered, not yet committed
};

// Queue files of routed messages whose incoming recipient files are gone but
// not yet known to be gone on disk (a sync of incoming/ failed): published
// only after a later sync of incoming/ succeeds. Under spoolMoves.
std::vector<std::string> unpublished;
// Queue folders made whose names are not yet synced into domains/: those of
// direct deliveries keep no file until a later sweep queues one. Under
// spoolMoves.
std::set<std::string> unsyncedFolders;
// Incoming recipient files of sweeps whose folder syncs failed: under
// spoolMoves, and a sweep's Lock while its messages are routed.
std::set<std::string> unfinished;

// The held messages no queue file names but those of sweeps cut short (and
// empty queue folders removed); under spoolMoves.
std::vector<std::string> findOrphanMessages();

QueueFile* findFile(std::vector<QueueFile>& files, const std::string& path) {
    for (QueueFile& f : files)
        if (f.Path == path)
            return &f;
    return nullptr;
}

void dropFile(QueueFile& file) {
    if (file.Fd >= 0)
        ::close(file.Fd);
    file.Fd = -1;
    if (file.OldLength < 0)
        ::unlink(file.Path.c_str());
    else
        ::truncate(file.Path.c_str(), file.OldLength);
}

// Counts "*.RC?" files of a directory.
size_t countQueueFiles(const std::string& directory) {
    return ListFiles(directory, "RC?").size();
}

// One recipient of the message being routed, with its domain.
struct Destination {
    RecipientInfo Recipient{};
    char Domain[MV_DOMAIN_NAME_SIZE] = "";
    bool Local = false;
};

void findDomain(ServerHandle* server, Destination& to) {
    char local[RCP_ADDRESS_SIZE] = "";
    SplitAddress(to.Recipient.Recipient, local, sizeof local, to.Domain, sizeof to.Domain);
    char normal[MV_DOMAIN_NAME_SIZE] = "";
    to.Local = NormaliseDomainName(server, to.Domain, nullptr, normal, sizeof normal) != FALSE;
}

// Appends one recipient to its queue directory; 1 on success. On failure the
// file is as it was before the call.
BOOL appendToDomainQueue(DWORD domainLimit, DWORD msgLimit, const MessageInfo* message,
                         const Destination& to, std::vector<QueueFile>& files, Sweep& sweep) {
    const RecipientInfo* recipient = &to.Recipient;
    const char* domain = to.Domain;
    bool isLocal = to.Local;
    if (!isLocal && !IsSafeComponent(domain)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string id = BaseName(BuildQueueFilePath("", "", message->MessageId, 0));
    std::string chosen;
    int count = static_cast<int>(domainLimit == 0 ? 1 : domainLimit);
    size_t fewest = SIZE_MAX;
    std::string fewestPath;
    for (int i = 0; i < count; ++i) {
        std::string path = BuildDomainQueuePath(isLocal ? nullptr : domain, i);
        if (isLocal || msgLimit == 0 || !IsDirectory(path) ||
            FileExists(path + "/" + id + ".RCO")) {
            chosen = path;
            break;
        }
        size_t n = countQueueFiles(path);
        if (n < msgLimit) {
            chosen = path;
            break;
        }
        if (n < fewest) {
            fewest = n;
            fewestPath = path;
        }
    }
    if (chosen.empty())
        chosen = fewestPath;
    std::string path = chosen + "/" + id + ".RCO";
    QueueFile* file = findFile(files, path);
    // The folder is made with the message's first file in it, not again for
    // each of a list's members.
    if (file == nullptr) {
        if (::mkdir(chosen.c_str(), 0700) == 0) {
            std::lock_guard guard(sweep.Lock);
            sweep.NewDirectories.insert(chosen);
        } else if (errno != EEXIST) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        QueueFile made;
        made.Path = path;
        // A delivery thread removes the folder it emptied without the
        // sweep's lock: one gone since the mkdir is made again, never taken
        // for a failure (which would bounce the recipient).
        for (int tries = 0;; ++tries) {
            made.Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (made.Fd >= 0 || errno != ENOENT || tries == 3)
                break;
            if (::mkdir(chosen.c_str(), 0700) == 0) {
                std::lock_guard guard(sweep.Lock);
                sweep.NewDirectories.insert(chosen);
            }
        }
        if (made.Fd < 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        struct stat st {};
        ::fstat(made.Fd, &st);
        // A file left by an earlier message of this id is appended to as the
        // Part says; one made now is removed again on failure.
        made.OldLength = st.st_size > 0 ? st.st_size : -1;
        files.push_back(made);
        file = &files.back();
    }
    struct stat st {};
    ::fstat(file->Fd, &st);
    off_t before = st.st_size;
    ::lseek(file->Fd, 0, SEEK_END);
    bool ok = (before > 0 || RcpWriteMessageInfo(file->Fd, message)) &&
              RcpWriteRecipientInfo(file->Fd, recipient);
    if (!ok) {
        DWORD error = GetLastError();
        if (before == 0 && file->OldLength < 0) {
            ::close(file->Fd);
            ::unlink(path.c_str());
            files.erase(files.begin() + (file - files.data()));
        } else if (::ftruncate(file->Fd, before) != 0) {
            // Cannot cut it back: the file would read as a cut recipient.
            dropFile(*file);
            files.erase(files.begin() + (file - files.data()));
        }
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

void resolveRecipient(ServerHandle* server, RecipientInfo* recipient) {
    char resolved[RCP_ADDRESS_SIZE] = "";
    if (!ResolveAddressAlias(server, recipient->Recipient, resolved, sizeof resolved))
        return;
    if (recipient->OriginalAddress[0] == '\0')
        CopyStringBounded(recipient->OriginalAddress, recipient->Recipient,
                          sizeof recipient->OriginalAddress);
    SetDsnOriginalRecipient(recipient);
    CopyStringBounded(recipient->Recipient, resolved, sizeof recipient->Recipient);
}

std::string archiveDirectory(ServerHandle* server) {
    char dir[MV_PATH_SIZE] = "";
    GetStringProperty(server, nullptr, "ArchiveDir", dir, sizeof dir);
    if (dir[0] == '\0')
        return "";
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    time_t now = ::time(nullptr);
    struct tm local {};
    char day[48] = "00000000";
    if (localtime_r(&now, &local) != nullptr)
        std::snprintf(day, sizeof day, "%4.4d%2.2d%2.2d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday);
    path += day;
    if (!IsDirectory(path) && !CreateDirectoryPath(path.c_str()))
        return "";
    return path;
}

// Sends bad input to dead with its reason, and takes it out of incoming.
void killIncoming(ServerHandle* server, const std::string& rcp, const std::string& msg,
                  const char* reason) {
    // A name already in dead gets a "-n" suffix: an earlier dead letter of
    // the same name is never replaced, and this one is never dropped.
    std::string dead = SpoolPaths.Dead;
    std::string base = BaseName(rcp);
    base.resize(base.rfind('.'));
    std::string target = dead + "/" + base;
    for (int n = 1; n < 1000 && (FileExists(target + ".RCP") || FileExists(target + ".MSG") ||
                                 FileExists(target + ".TXT"));
         ++n)
        target = dead + "/" + base + "-" + std::to_string(n);
    bool kept = CopyFileNew(rcp, target + ".RCP") &&
                (!FileExists(msg) || CopyFileNew(msg, target + ".MSG"));
    // The copy is in dead already: this only adds the reason beside it.
    WriteDeadLetter(target + ".RCP", reason, nullptr, nullptr);
    LogError(server, "ErrorGeneral", kMsgMessageDead, {rcp, reason});
    SpoolSyncDirectory(SpoolPaths.Dead);
    if (!kept)
        return; // stays in incoming, logged again on the next pass
    ::unlink(msg.c_str());
    ::unlink(rcp.c_str());
    (void)server;
}

// A message whose sweep could not sync its folders still has its recipient
// file in incoming, its message file in holding and its ".RCO" files in the
// queues: those are removed and the message file brought back, so it is
// routed afresh (once) as RecoverSpool would after a restart.
void dropUnpublishedQueueFiles(const std::string& rcp) {
    std::string base = BaseName(rcp);
    base.resize(base.rfind('.'));
    std::string domains = SpoolPaths.Domains;
    for (const std::string& dir : ListSubdirectories(domains))
        ::unlink((domains + "/" + dir + "/" + base + ".RCO").c_str());
}

bool takeBackHeld(const std::string& rcp, const std::string& msg, const std::string& held) {
    dropUnpublishedQueueFiles(rcp);
    return SpoolPublishFile(held.c_str(), msg.c_str()) != FALSE;
}

// A held message's id must not be given to a new one: its move into holding
// would be refused. The counter is moved past holding's names, so ids taken
// from then on are free there.
void skipIdsTakenInHolding() {
    int fd = ::open(SpoolPaths.Holding, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DWORD largest = 0;
    SkipTakenMsgIds(fd, 10000, &largest);
    ::close(fd);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool readWhole(const std::string& path, std::string* text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text->append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// The recipient file's text with its Message-ID lines (those of the first
// block, before any recipient) naming fresh instead of id.
std::string withMessageId(const std::string& text, const std::string& id,
                          const std::string& fresh) {
    std::string out;
    size_t at = 0;
    bool header = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '\r' ||
            strncasecmp(line.c_str() + start, "Recipient:", 10) == 0)
            header = false;
        if (header && strncasecmp(line.c_str() + start, "Message-ID:", 11) == 0) {
            size_t found = line.find(id, start + 11);
            if (found != std::string::npos)
                line.replace(found, id.size(), fresh);
        }
        out += line;
    }
    return out;
}

// A new message whose id names a message in holding (the counter was once
// behind it) is given a fresh id before it is routed: its files could not
// go to holding, and its queue files would be added to the held one's. The
// steps are ordered so that a crash leaves it under one name or the other:
// the fresh message file is a second link, the recipient file is rewritten
// in place and then renamed; a recipient file naming the fresh id beside
// its link is a renaming cut short, which finishRenaming completes.
// true when the message now has the fresh id (routed on the next listing).
bool giveFreshId(ServerHandle* server, const std::string& rcp, const std::string& msg,
                 const std::string& id) {
    std::string incoming = SpoolPaths.Incoming;
    std::string holding = SpoolPaths.Holding;
    std::string text;
    int fd = ::open(rcp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    bool read = RcpReadMessageInfo(fd, &message) != FALSE;
    ::close(fd);
    std::string messageId = read ? message.MessageId : "";
    if (read)
        RcpFreeMessageInfo(&message);
    // A recipient file whose Message-ID is not its name is sent to dead by
    // the router as it is.
    if (messageId.substr(0, messageId.find('@')) != id || !readWhole(rcp, &text))
        return false;
    skipIdsTakenInHolding();
    std::string fresh;
    for (int attempt = 0; attempt < 4 && fresh.empty(); ++attempt) {
        char next[UNIQUE_MSG_ID_SIZE];
        if (!CreateUniqueMsgId(next, sizeof next, 10000))
            return false;
        std::string base = incoming + "/" + next;
        if (!FileExists(base + ".RCP") && !FileExists(base + ".MSG") &&
            !FileExists(base + ".RCO") && !FileExists(base + ".RCT") &&
            !FileExists(base + SPOOL_OWN_HELD_EXTENSION) &&
            !FileExists(holding + "/" + next + ".MSG"))
            fresh = next;
    }
    if (fresh.empty())
        return false;
    std::string freshMsg = incoming + "/" + fresh + ".MSG";
    std::string freshRcp = incoming + "/" + fresh + ".RCP";
    std::string temporary = incoming + "/" + fresh + ".RCT";
    std::string rewritten = withMessageId(text, id, fresh);
    bool ok = ::link(msg.c_str(), freshMsg.c_str()) == 0;
    if (!ok)
        SetLastErrorFromErrno();
    else {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = fd >= 0 &&
             ::write(fd, rewritten.data(), rewritten.size()) ==
                 static_cast<ssize_t>(rewritten.size()) &&
             ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        ok = ok && SpoolSyncDirectory(incoming.c_str());
        if (!ok) {
            SetLastErrorFromErrno();
            ::unlink(temporary.c_str());
            ::unlink(freshMsg.c_str());
        }
    }
    // From here the recipient file names the fresh id, under its old name
    // and then its own.
    if (ok && ::rename(temporary.c_str(), rcp.c_str()) != 0) {
        SetLastErrorFromErrno();
        ::unlink(temporary.c_str());
        ::unlink(freshMsg.c_str());
        ok = false;
    }
    ok = ok && SpoolSyncDirectory(incoming.c_str()) &&
         SpoolPublishFile(rcp.c_str(), freshRcp.c_str()) && SpoolSyncDirectory(incoming.c_str());
    if (!ok) {
        LogError(server, "ErrorFile", kMsgMoveFailed, {rcp, freshRcp, errorText(GetLastError())});
        return false;
    }
    ::unlink(msg.c_str());
    return true;
}

// Completes a renaming to a fresh id cut short after the recipient file was
// rewritten: it names the fresh id, whose message file is a link to its own,
// and no recipient file of that id exists yet.
bool finishRenaming(const std::string& rcp, const std::string& msg, const std::string& fresh) {
    std::string incoming = SpoolPaths.Incoming;
    std::string freshRcp = incoming + "/" + fresh + ".RCP";
    if (!IsSafeComponent(fresh) || !sameFile(msg, incoming + "/" + fresh + ".MSG") ||
        FileExists(freshRcp) || !SpoolPublishFile(rcp.c_str(), freshRcp.c_str()) ||
        !SpoolSyncDirectory(incoming.c_str()))
        return false;
    ::unlink(msg.c_str());
    return true;
}

// Whether a text reads back from a recipient file as it is: a line's value,
// trimmed, and absent when empty.
bool readsBackAsIs(const char* text, bool pointer) {
    if (text == nullptr)
        return true;
    size_t n = std::strlen(text);
    if (n == 0)
        return !pointer;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return std::strpbrk(text, "\r\n") == nullptr && !blank(text[0]) && !blank(text[n - 1]);
}

// Whether a routed message can be delivered by the sweep from memory: it has
// recipients, all local, whose records are exactly what a new local queue
// file of them would read back as; else it is filed the usual way. A queue
// file (or a failed deletion's marker) already there for its id is appended
// to the usual way too.
bool deliverableFromMemory(const std::vector<Destination>& routed, const std::string& queueFile) {
    if (routed.empty())
        return false;
    for (const Destination& to : routed)
        if (!to.Local || !readsBackAsIs(to.Recipient.Recipient, false) ||
            !readsBackAsIs(to.Recipient.OriginalAddress, false) ||
            !readsBackAsIs(to.Recipient.DsnOriginalRecipient, true))
            return false;
    return !FileExists(queueFile) && !IsMarkedUndeletable(queueFile);
}

// The queued message a local queue file of these records reads back as (its
// recipients in reverse order); the records' texts move into it.
QueuedMessage* takeQueuedMessage(ServerHandle* server, MessageInfo& message,
                                 std::vector<Destination>& routed) {
    auto* queued = new QueuedMessage;
    queued->Server = server;
    queued->Message = message;
    message.DsnEnvelopeId = nullptr;
    message.ReceivedFromMta = nullptr;
    for (Destination& to : routed) {
        auto* recipient = new QueuedRecipient;
        recipient->Recipient = to.Recipient;
        to.Recipient.DsnOriginalRecipient = nullptr;
        recipient->Next = queued->Recipients;
        queued->Recipients = recipient;
    }
    return queued;
}

// Routes one incoming recipient file; 1 when the message was moved to holding.
// With direct given, a message for local recipients only is not queued but
// left in *direct to be delivered by the sweep.
bool routeMessage(ServerHandle* server, const std::string& name, DWORD domainLimit, DWORD msgLimit,
                  const std::string& archive, Sweep& sweep, Direct* direct) {
    std::string incoming = SpoolPaths.Incoming;
    std::string rcp = incoming + "/" + name;
    std::string msg = WithExtension(rcp, "MSG");
    bool unrouted = false;
    {
        std::lock_guard guard(sweep.Lock);
        unrouted = unfinished.erase(rcp) != 0;
    }
    std::string held = std::string(SpoolPaths.Holding) + "/" + BaseName(msg);
    if (!FileExists(msg) && unrouted && FileExists(held) && !takeBackHeld(rcp, msg, held)) {
        LogError(server, "ErrorFile", kMsgMoveFailed, {held, msg, errorText(GetLastError())});
        std::lock_guard guard(sweep.Lock);
        unfinished.insert(rcp);
        return false;
    }
    if (!FileExists(msg)) {
        LogError(server, "ErrorFile", kMsgIncomingFileMissing, {msg, "unknown"});
        ::unlink(rcp.c_str());
        return false;
    }
    if (FileExists(held)) {
        std::string id = name.substr(0, name.rfind('.'));
        // The same file under both names is a move into or out of holding
        // whose link was made without a rename (a crash between its steps):
        // the message is still in incoming, so the held name goes.
        if (sameFile(msg, held)) {
            if (unrouted)
                dropUnpublishedQueueFiles(rcp);
            ::unlink(held.c_str());
        } else {
            giveFreshId(server, rcp, msg, id);
            return false;
        }
    }
    if (!archive.empty()) {
        if (CopyFileNew(rcp, archive + "/" + name) || GetLastError() == ERROR_FILE_EXISTS ||
            GetLastError() == ERROR_ALREADY_EXISTS)
            CopyFileNew(msg, archive + "/" + BaseName(msg));
    }
    int fd = ::open(rcp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    MessageInfo message{};
    message.Size = MESSAGE_INFO_SIZE;
    if (!RcpReadMessageInfo(fd, &message)) {
        ::close(fd);
        return false;
    }
    // The id names files in every queue: it must be this file's own name.
    std::string base = name.substr(0, name.rfind('.'));
    std::string id = message.MessageId;
    std::string unique = id.substr(0, id.find('@'));
    if (id.empty() || unique != base || !IsSafeComponent(unique)) {
        ::close(fd);
        RcpFreeMessageInfo(&message);
        if (!id.empty() && finishRenaming(rcp, msg, unique))
            return false;
        killIncoming(server, rcp, msg,
                     id.empty() ? "Recipient file has no Message-ID"
                                : "Message-ID does not name the recipient file");
        return false;
    }
    // The recipients are routed in memory first: a message for local ones
    // only that the sweep delivers needs no queue file.
    std::vector<Destination> routed;
    DWORD error = 0;
    // A recipient that gets neither a queue file nor its failure notice
    // (a full disk) keeps the whole message in incoming for the next pass.
    bool kept = false;
    // Refused recipients, told of once the message's queue files are written:
    // a message kept for want of space tells nobody anything yet.
    std::vector<std::pair<Destination, const char*>> refused;
    for (;;) {
        Destination to;
        RecipientInfo& recipient = to.Recipient;
        recipient.Size = RECIPIENT_INFO_SIZE;
        if (!RcpReadRecipientInfo(fd, &recipient)) {
            error = GetLastError();
            break;
        }
        if (recipient.Recipient[0] == '\0') {
            LogError(server, "ErrorFile", kMsgRecipientFileError, {rcp, "empty recipient skipped"});
            RcpFreeRecipientInfo(&recipient);
            continue;
        }
        resolveRecipient(server, &recipient);
        // Cut to a buffer, an address too long would name another mailbox
        // or domain: it is refused as a whole, as the receiver refuses it.
        if (!IsAddressWithinLimits(recipient.Recipient,
                                   static_cast<DWORD>(std::strlen(recipient.Recipient)))) {
            LogError(server, "ErrorFile", kMsgRecipientFileError,
                     {rcp, "recipient address refused"});
            refused.emplace_back(to, "Invalid recipient address");
            continue;
        }
        findDomain(server, to);
        routed.push_back(to);
    }
    ::close(fd);
    std::string localFile = BuildDomainQueuePath(nullptr, 0) + "/" + base + ".RCO";
    bool fromMemory =
        error == ERROR_HANDLE_EOF && direct != nullptr && deliverableFromMemory(routed, localFile);
    std::vector<QueueFile> files;
    std::vector<const Destination*> unqueued;
    for (size_t i = 0; !fromMemory && !kept && i < routed.size(); ++i) {
        const Destination& to = routed[i];
        if (!appendToDomainQueue(domainLimit, msgLimit, &message, to, files, sweep)) {
            DWORD why = GetLastError();
            LogError(server, "ErrorFile", kMsgFileNotWritten,
                     {to.Recipient.Recipient, message.ReturnPath});
            // No room in the spool (full, or its quota used up) is no reason
            // to give up: the message waits whole. Routing counts no tries.
            MvDiskErrorKind kind = ClassifyDiskError(why);
            if (kind == MV_DISK_FULL || kind == MV_DISK_QUOTA)
                kept = true;
            else
                unqueued.push_back(&to);
        }
    }
    // A file that could not be read whole is read again later: told of then.
    for (size_t i = 0; error == ERROR_HANDLE_EOF && !kept && i < refused.size() + unqueued.size();
         ++i) {
        const RecipientInfo* recipient = i < refused.size()
                                             ? &refused[i].first.Recipient
                                             : &unqueued[i - refused.size()]->Recipient;
        const char* reason = i < refused.size()
                                 ? refused[i].second
                                 : "Error encountered when creating or writing to recipient file";
        if (!SendRouteFailure(server, &message, recipient, reason, msg) &&
            message.ReturnPath[0] != '\0') {
            LogError(server, "ErrorFile", kMsgFileNotWritten,
                     {recipient->Recipient, message.ReturnPath});
            kept = true;
        }
    }
    bool moved = false;
    if (kept) {
        // Its queue files are cut back below; routed again whole later.
    } else if (fromMemory) {
        // Nothing of the spool is written for it: the incoming recipient
        // file stays until the copies are on disk, and a crash before then
        // leaves a cut sweep, which RecoverSpool takes back.
        if (SpoolPublishFile(msg.c_str(), held.c_str())) {
            moved = true;
            direct->Message = takeQueuedMessage(server, message, routed);
            direct->RecipientFile = rcp;
            direct->QueueFile = localFile;
        } else {
            LogError(server, "ErrorFile", kMsgMoveFailed, {msg, held, errorText(GetLastError())});
        }
    } else if (error == ERROR_HANDLE_EOF) {
        bool synced = true;
        for (QueueFile& f : files)
            if (::fsync(f.Fd) != 0)
                synced = false;
        if (synced && SpoolPublishFile(msg.c_str(), held.c_str())) {
            moved = true;
            std::lock_guard guard(sweep.Lock);
            sweep.RoutedRecipientFiles.push_back(rcp);
            for (const QueueFile& f : files) {
                sweep.QueueFiles.push_back(f.Path);
                sweep.Directories.insert(f.Path.substr(0, f.Path.rfind('/')));
            }
        } else {
            if (synced)
                LogError(server, "ErrorFile", kMsgMoveFailed,
                         {msg, held, errorText(GetLastError())});
        }
    } else {
        LogError(server, "ErrorFile", kMsgRecipientFileError, {rcp, errorText(error)});
    }
    for (QueueFile& f : files) {
        if (moved) {
            if (f.Fd >= 0)
                ::close(f.Fd);
            f.Fd = -1;
        } else {
            dropFile(f);
        }
    }
    for (Destination& to : routed)
        RcpFreeRecipientInfo(&to.Recipient);
    for (auto& [to, reason] : refused)
        RcpFreeRecipientInfo(&to.Recipient);
    RcpFreeMessageInfo(&message);
    return moved;
}

void logSyncFailure(ServerHandle* server, const std::string& folder, DWORD error) {
    LogError(server, "ErrorFile", kMsgApiFailed,
             {"SpoolSyncDirectory(" + folder + ")", errorText(error)});
}

// Ends the sweep's direct deliveries once the batch is committed (copies and
// INBOX folders on disk). A message whose recipients are all done leaves
// incoming at once: its copies are all that is left of it, and a machine
// crash that takes the removal back delivers it again onto copies it
// recognises (as one that takes back a local queue file's removal does). One
// with recipients left (deferred, or a report that could not be made) gets a
// queue file of them, written whole and synced, and joins the sweep's routed
// messages. A failed commit or write leaves the message as a cut sweep for
// the next pass (takeBackHeld), whose deliveries find the copies there.
// False when the batch's commit failed.
bool finishDirect(ServerHandle* server, LocalBatch& batch, Sweep& sweep) {
    bool committed = batch.Commit();
    if (!committed)
        logSyncFailure(server, "INBOX", GetLastError());
    std::vector<std::string> leaving;
    for (Direct& d : sweep.Delivered) {
        if (!committed) {
            FreeQueuedMessage(d.Message);
            unfinished.insert(d.RecipientFile);
            continue;
        }
        bool allDone = true;
        for (const QueuedRecipient* r = d.Message->Recipients; r != nullptr; r = r->Next)
            allDone = allDone && r->Done;
        if (allDone) {
            FreeQueuedMessage(d.Message);
            leaving.push_back(d.RecipientFile);
            continue;
        }
        // The local queue folder may be gone (emptied by a delivery): made
        // again, its name synced with the sweep's folders.
        std::string folder = d.QueueFile.substr(0, d.QueueFile.rfind('/'));
        if (::mkdir(folder.c_str(), 0700) == 0)
            sweep.NewDirectories.insert(folder);
        if (FinishQueueFile(server, d.QueueFile, d.Message)) {
            leaving.push_back(d.RecipientFile);
        } else if (FileExists(d.QueueFile)) {
            sweep.RoutedRecipientFiles.push_back(d.RecipientFile);
            sweep.QueueFiles.push_back(d.QueueFile);
            sweep.Directories.insert(d.QueueFile.substr(0, d.QueueFile.rfind('/')));
        } else {
            unfinished.insert(d.RecipientFile); // the write failed and was logged
        }
    }
    sweep.Delivered.clear();
    ForEachSideBySide(kRoutingThreads, leaving.size(),
                      [&](size_t i) { ::unlink(leaving[i].c_str()); });
    return committed;
}

// Publishes the waiting queue files once incoming/ is synced: before that, a
// crash could leave a message both queued and in incoming (routed twice).
// Not synced: a queue file whose rename is lost is still ".RCO" with no
// incoming recipient file beside it, which RecoverSpool publishes.
bool publishQueueFiles(ServerHandle* server) {
    if (unpublished.empty())
        return true;
    if (!SpoolSyncDirectory(SpoolPaths.Incoming)) {
        logSyncFailure(server, SpoolPaths.Incoming, GetLastError());
        return false;
    }
    for (const std::string& file : unpublished)
        SpoolPublishFile(file.c_str(), WithExtension(file, "RCP").c_str());
    unpublished.clear();
    return true;
}

} // namespace

BOOL CreateSpoolDirectories(ServerHandle* server) {
    std::string root = SpoolPaths.Root;
    if (!CreateDirectoryPath(root.c_str())) {
        LogServiceError(server, kMsgCreateDirectoryFailed, root.c_str(),
                        errorText(GetLastError()).c_str());
        return FALSE;
    }
    for (const char* dir : {SpoolPaths.Incoming, SpoolPaths.Holding, SpoolPaths.Domains,
                            SpoolPaths.Dead, SpoolPaths.Lists}) {
        if (::mkdir(dir, 0700) != 0 && errno != EEXIST) {
            DWORD error = SetLastErrorFromErrno();
            LogServiceError(server, kMsgCreateDirectoryFailed, dir, errorText(error).c_str());
            return FALSE;
        }
    }
    return TRUE;
}

std::string BuildDomainQueuePath(const char* domain, int index) {
    std::string path = std::string(SpoolPaths.Domains) + "/";
    if (domain == nullptr) {
        path += "$local$";
    } else {
        std::string lower = domain;
        for (char& c : lower)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        static const char* const reserved[] = {"COM", "AUX", "NUL", "PRN", "CON", "LPT"};
        for (const char* r : reserved)
            if (lower.size() >= 3 && strncasecmp(lower.c_str(), r, 3) == 0) {
                path += "~";
                break;
            }
        path += lower;
    }
    if (index > 0)
        path += "$" + std::to_string(index);
    return path;
}

std::string DomainOfDirectory(const std::string& path) {
    std::string name = BaseName(path);
    if (!name.empty() && name[0] == '~')
        name.erase(0, 1);
    size_t dollar = name.find('$');
    if (dollar != std::string::npos)
        name.resize(dollar);
    return name;
}

BOOL ResolveAddressAlias(ServerHandle* server, const char* address, char* out, DWORD size) {
    char local[RCP_ADDRESS_SIZE] = "";
    char domain[MV_DOMAIN_NAME_SIZE] = "";
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    char normal[MV_DOMAIN_NAME_SIZE] = "";
    if (!NormaliseDomainName(server, domain, nullptr, normal, sizeof normal))
        CopyStringBounded(normal, domain, sizeof normal);
    char target[MV_ALIAS_SIZE] = "";
    std::string result;
    if (GetAliasFor(server, AliasMap, local, normal, target, sizeof target)) {
        char targetLocal[RCP_ADDRESS_SIZE] = "";
        char targetDomain[MV_DOMAIN_NAME_SIZE] = "";
        SplitAddress(target, targetLocal, sizeof targetLocal, targetDomain, sizeof targetDomain);
        char defaultDomain[MV_DOMAIN_NAME_SIZE] = "";
        GetStringProperty(server, nullptr, "DefaultDomainName", defaultDomain,
                          sizeof defaultDomain);
        if (targetDomain[0] != '\0' && strcasecmp(targetDomain, defaultDomain) == 0) {
            char quoted[RCP_ADDRESS_SIZE * 2] = "";
            QuoteLocalPart(targetLocal, quoted, sizeof quoted);
            result = quoted;
        } else {
            result = target;
        }
    } else {
        char quoted[RCP_ADDRESS_SIZE * 2] = "";
        QuoteLocalPart(local, quoted, sizeof quoted);
        result = quoted;
        if (normal[0] != '\0')
            result += std::string("@") + normal;
    }
    CopyStringBounded(out, result.c_str(), size);
    return std::strcmp(out, address) != 0 ? TRUE : FALSE;
}

BOOL SendRouteFailure(ServerHandle* server, const MessageInfo* message,
                      const RecipientInfo* recipient, const char* reason,
                      const std::string& messagePath) {
    if (message->ReturnPath[0] == '\0')
        return FALSE;
    char postmaster[RCP_ADDRESS_SIZE] = "";
    GetDomainPostmaster(server, nullptr, postmaster, sizeof postmaster);
    const char* shown =
        recipient->OriginalAddress[0] != '\0' ? recipient->OriginalAddress : recipient->Recipient;
    std::string subject = std::string("Delivery failure (") + shown + ")";
    std::string text = std::string("Failed to deliver to: ") + recipient->Recipient + "\r\n" +
                       recipient->OriginalAddress + "\r\n\r\n" + reason + "\r\n";
    std::string envelope;
    if (message->DsnEnvelopeId != nullptr) {
        std::vector<char> decoded(std::strlen(message->DsnEnvelopeId) * 2 + 1);
        DecodeXtext(message->DsnEnvelopeId, decoded.data(), static_cast<DWORD>(decoded.size()));
        envelope = decoded.data();
    }
    DsnRecipientInfo recipients[2] = {};
    recipients[0].FinalRecipient = shown;
    recipients[0].Action = DsnActionFailed;
    recipients[0].Status = {5, 3, 0};
    int fd = ::open(messagePath.c_str(), O_RDONLY | O_CLOEXEC);
    DsnInfo info{};
    info.Size = DSN_INFO_SIZE;
    info.Server = server;
    int64_t size = FileSize(messagePath);
    if (size > 4096 || message->DsnReturnContent == DSN_RETURN_HDRS)
        info.Flags = DSN_RETURN_HEADERS_ONLY;
    info.Flags |= DSN_OWN_NOTICE; // the agent's start publishes what a kill left
    info.To = message->ReturnPath;
    info.From = postmaster;
    info.Subject = subject.c_str();
    info.HumanReadableText = text.c_str();
    info.OriginalEnvelopeId = message->DsnEnvelopeId != nullptr ? envelope.c_str() : nullptr;
    info.ReceivedFromMta = message->ReceivedFromMta;
    info.ArrivalDate = message->ArrivalDate;
    info.Recipients = recipients;
    info.OriginalMessage = fd;
    BOOL ok = CreateDsn(&info);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void RecoverSpool(ServerHandle* server) {
    RemoveSpareFiles();
    std::string incoming = SpoolPaths.Incoming;
    std::string holding = SpoolPaths.Holding;
    std::set<std::string> pending; // ids of incoming recipient files
    bool movedBack = false;
    for (const std::string& name : ListFiles(incoming, "RCP")) {
        std::string base = name.substr(0, name.rfind('.'));
        pending.insert(base);
        std::string msg = incoming + "/" + base + ".MSG";
        std::string held = holding + "/" + base + ".MSG";
        if (!FileExists(msg) && FileExists(held) && SpoolPublishFile(held.c_str(), msg.c_str()))
            movedBack = true;
    }
    if (movedBack) {
        SpoolSyncDirectory(incoming.c_str());
        SpoolSyncDirectory(holding.c_str());
    }
    // The messages this program left unpublished in incoming are its own to
    // recover, at once (the receiver's start never touches them): a list's
    // expansion or a forward not yet recorded is made again from what asked
    // for it, so the old one goes; a forward recorded as made, and a notice
    // (a delivery report, a list's answer, an auto-reply), is published when
    // whole.
    std::set<std::string> forwards = RecordedForwardIds();
    auto recorded = [](void* context, const char* id) -> BOOL {
        return static_cast<std::set<std::string>*>(context)->count(id) != 0;
    };
    if (!SpoolRecoverOwnFiles(incoming.c_str(), kIncomingLockMs, recorded, nullptr, &forwards))
        LogError(server, "ErrorFile", kMsgLockFailed, {incoming, errorText(GetLastError())});
    std::string domains = SpoolPaths.Domains;
    for (const std::string& dir : ListSubdirectories(domains)) {
        std::string path = domains + "/" + dir;
        bool changed = false;
        for (const std::string& name : ListFiles(path, "RCO")) {
            std::string file = path + "/" + name;
            std::string base = name.substr(0, name.rfind('.'));
            if (pending.count(base) != 0)
                ::unlink(file.c_str());
            else
                SpoolPublishFile(file.c_str(), WithExtension(file, "RCP").c_str());
            changed = true;
        }
        // A rewrite cut by a crash left its temporary file; the old one is whole.
        for (const std::string& name : ListFiles(path, "RCT")) {
            ::unlink((path + "/" + name).c_str());
            changed = true;
        }
        if (changed)
            SpoolSyncDirectory(path.c_str());
    }
    RemoveStraySideEffects();
    skipIdsTakenInHolding();
}

namespace {

// The list copies of the sweep's direct deliveries whose recipient files it
// finished go to the walk, whatever the sweep's end (a failed sync or
// commit included). Those of recipient files left in incoming for another
// route stay held: that route finds each copy and lets it go. Copies are
// named by their message's id (and a "-n"), as the recipient files are.
// Under spoolMoves.
void releaseFinishedCopies(LocalBatch& batch) {
    std::set<std::string> left;
    for (const std::string& rcp : unfinished) {
        std::string base = BaseName(rcp);
        left.insert(base.substr(0, base.rfind('.')));
    }
    batch.ReleaseListCopies(SpoolPaths.Incoming, [&](const std::string& copy) {
        std::string base = BaseName(copy);
        return left.count(base.substr(0, base.find_first_of("-."))) != 0;
    });
}

// Routes one sweep's names (at most kSweepSize, sorted); false when the pass
// must end (a failed sync or commit: the next pass tries again).
bool routeSweep(ServerHandle* server, const std::vector<std::string>& names, DWORD domainLimit,
                DWORD msgLimit, const std::function<void()>& routed, bool deliverLocal) {
    std::lock_guard moving(spoolMoves);
    std::string archive = archiveDirectory(server);
    // Messages are routed side by side, each by one thread: the syncs of
    // their queue files overlap instead of queueing behind one another.
    Sweep sweep;
    LocalBatch batch(server);
    std::atomic<size_t> next{0};
    auto work = [&] {
        if (deliverLocal)
            batch.Enter();
        for (size_t i = next++; i < names.size(); i = next++) {
            Direct direct;
            {
                // One registry snapshot for each message's routing.
                MvRegReadGroup reads;
                routeMessage(server, names[i], domainLimit, msgLimit, archive, sweep,
                             deliverLocal ? &direct : nullptr);
            }
            if (direct.Message != nullptr) {
                DeliverLocalRecipients(direct.Message, nullptr, server);
                std::lock_guard guard(sweep.Lock);
                sweep.Delivered.push_back(std::move(direct));
            }
        }
        if (deliverLocal)
            batch.Leave();
    };
    RunSideBySide(std::min(kSweepThreads, names.size()), work);
    // A failed commit ends the pass once the sweep's other messages are
    // done, as a failed folder sync does: the next pass tries again.
    bool committed = !deliverLocal || finishDirect(server, batch, sweep);
    // Queue files, their folders and holding are on disk before any
    // incoming recipient file goes; one sync per folder per sweep.
    // incoming/ itself is synced once, after the recipient files went:
    // until then a held message whose move out of it is lost is found
    // through its recipient file and moved back by RecoverSpool.
    std::vector<std::string> folders(sweep.Directories.begin(), sweep.Directories.end());
    // A queue folder's name is synced once a file is kept in it.
    unsyncedFolders.merge(sweep.NewDirectories);
    bool named = true;
    for (const std::string& dir : sweep.Directories)
        named = named && unsyncedFolders.count(dir) == 0;
    if (!named)
        folders.push_back(SpoolPaths.Domains);
    if (!sweep.RoutedRecipientFiles.empty())
        folders.push_back(SpoolPaths.Holding);
    std::vector<DWORD> errors(folders.size(), ERROR_SUCCESS);
    ForEachSideBySide(kRoutingThreads, folders.size(), [&](size_t i) {
        if (!SpoolSyncDirectory(folders[i].c_str()))
            errors[i] = GetLastError();
    });
    bool failed = false;
    for (size_t i = 0; i < folders.size(); ++i)
        if (errors[i] != ERROR_SUCCESS) {
            logSyncFailure(server, folders[i], errors[i]);
            failed = true;
        }
    // What is not known to be on disk must not be taken for done: the
    // sweep's recipient files and ".RCO" files stay, and the next pass
    // (or RecoverSpool) routes its messages again (takeBackHeld).
    if (failed) {
        unfinished.insert(sweep.RoutedRecipientFiles.begin(), sweep.RoutedRecipientFiles.end());
        releaseFinishedCopies(batch);
        return false;
    }
    if (!named)
        unsyncedFolders.clear();
    const std::vector<std::string>& leaving = sweep.RoutedRecipientFiles;
    ForEachSideBySide(kRoutingThreads, leaving.size(),
                      [&](size_t i) { ::unlink(leaving[i].c_str()); });
    unpublished.insert(unpublished.end(), sweep.QueueFiles.begin(), sweep.QueueFiles.end());
    releaseFinishedCopies(batch);
    if (!publishQueueFiles(server))
        return false;
    if (routed)
        routed();
    return committed;
}

} // namespace

bool RouteIncoming(ServerHandle* server, const std::function<void()>& routed, bool deliverLocal) {
    DWORD domainLimit = 0, msgLimit = 0;
    GetDwordProperty(server, kServiceName, "DomainLimit1", &domainLimit);
    GetDwordProperty(server, kServiceName, "MsgLimit1", &msgLimit);
    std::string incoming = SpoolPaths.Incoming;
    // Every name a listing finds is routed in this pass, however long the
    // backlog: a message that sorts last waits one pass, not one per few
    // thousand before it. What arrives meanwhile (notices of this pass
    // among it) is listed again; a name tried once waits for the next pass.
    std::set<std::string> tried;
    for (int listing = 0; listing < kMaxListings; ++listing) {
        HANDLE lock = nullptr;
        if (!LockDir(incoming.c_str(), 3000, &lock)) {
            LogError(server, "ErrorFile", kMsgLockFailed, {incoming, errorText(GetLastError())});
            return false;
        }
        std::vector<std::string> names = ListFiles(incoming, "RCP");
        UnlockDir(incoming.c_str(), lock);
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [&](const std::string& name) { return tried.count(name) != 0; }),
                    names.end());
        if (names.empty()) {
            std::lock_guard moving(spoolMoves);
            publishQueueFiles(server);
            break;
        }
        // Oldest first (ids count up); sweeps are short, so one sweep's local
        // messages are delivered while the next is routed.
        std::sort(names.begin(), names.end());
        tried.insert(names.begin(), names.end());
        for (size_t from = 0; from < names.size(); from += kSweepSize) {
            size_t to = std::min(names.size(), from + kSweepSize);
            std::vector<std::string> sweep(names.begin() + static_cast<std::ptrdiff_t>(from),
                                           names.begin() + static_cast<std::ptrdiff_t>(to));
            if (!routeSweep(server, sweep, domainLimit, msgLimit, routed, deliverLocal))
                return false;
        }
    }
    // Every recipient file a killed run left is routed again by now: the
    // list copies it made may go (a pass cut short keeps them all held, as
    // those of its files not yet routed would be made a second time).
    HoldAllListCopies(false);
    return true;
}

void RemoveOrphanMessages() {
    std::vector<std::string> orphans;
    {
        std::lock_guard guard(spoolMoves);
        orphans = findOrphanMessages();
    }
    // Each removal (a deletion waits on the disk, a spare is kept by a
    // rename) runs side by side, and outside the lock, so the next sweep is
    // routed meanwhile. What was found an orphan while no sweep ran stays
    // one: no later sweep files a message of the same id.
    ForEachSideBySide(kRoutingThreads, orphans.size(),
                      [&](size_t i) { RetireHeldMessage(orphans[i]); });
}

namespace {

std::vector<std::string> findOrphanMessages() {
    std::set<std::string> referenced;
    std::string domains = SpoolPaths.Domains;
    for (const std::string& dir : ListSubdirectories(domains)) {
        std::string path = domains + "/" + dir;
        std::vector<std::string> files = ListFiles(path, "RC?");
        if (files.empty()) {
            ::rmdir(path.c_str());
            continue;
        }
        for (const std::string& name : files) {
            std::string base = name.substr(0, name.rfind('.'));
            for (char& c : base)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            referenced.insert(base);
        }
    }
    // The held messages of sweeps cut short by a failed sync, which the next
    // pass brings back (those of direct deliveries have no queue file).
    for (const std::string& rcp : unfinished) {
        std::string base = BaseName(rcp);
        base.resize(base.rfind('.'));
        for (char& c : base)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        referenced.insert(base);
    }
    std::string holding = SpoolPaths.Holding;
    std::vector<std::string> orphans;
    for (const std::string& name : ListFiles(holding, "MSG")) {
        std::string base = name.substr(0, name.rfind('.'));
        for (char& c : base)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (referenced.count(base) == 0)
            orphans.push_back(holding + "/" + name);
    }
    return orphans;
}

} // namespace

} // namespace outbearer
