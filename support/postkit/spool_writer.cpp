// The spool writer: a message's files begun under a fresh id, appended,
// committed in the durable order and ended (see postkit_spool.h).
//
// Invariants:
//   1. A recipient file is published (renamed from ".RCO") only after both
//      files of its message were synced and closed, and only under the
//      folder's LockDir when that could be had.
//   2. A message file and a ".RCO" are made with O_EXCL: a writer never
//      opens or replaces a file it did not make, and removes only its own.
//   3. A message is acknowledged (committed or held) only after a sync of its
//      folder that began after its last name change; in a group commit,
//      after one that began after its files were made, the rename to its
//      recipient extension following (a whole ".RCO" is what recovery
//      publishes).
#include "postkit_spool.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/names.h"
#include "platform/side_by_side.h"
#include "spool_internal.h"

namespace {

constexpr DWORD kMagic = 0x53504D31;     // "SPM1"
constexpr DWORD kDeadMagic = 0x44454144; // "DEAD"
constexpr int kIdAttempts = 10;
constexpr DWORD kReservedBlock = 32;
constexpr const char* kHeldExtension = ".RCO";
constexpr const char* kOwnHeldExtension = SPOOL_OWN_HELD_EXTENSION;
constexpr const char* kOwnNoticeExtension = SPOOL_OWN_NOTICE_EXTENSION;
constexpr DWORD kOwnFlags = SPOOL_OWN_RECOVERY | SPOOL_OWN_NOTICE;

enum class State { Writing, Held, Committed };

} // namespace

struct SpoolMessage {
    DWORD magic = kMagic;
    State state = State::Writing;
    std::string directory;
    std::string id;
    std::string messagePath;
    std::string recipientPath; // empty: no recipient file
    std::string heldPath;
    int messageFd = -1;
    int recipientFd = -1;
    bool recipientsMade = false; // heldPath is ours
    bool recipientsBegun = false; // SpoolBeginRecipients called
    bool published = false;      // recipientPath is ours
    bool writebackStarted = false;
};

namespace postkit {

std::string extensionOf(const char* extension, const char* fallback) {
    std::string ext = extension != nullptr ? extension : fallback;
    if (!ext.empty() && ext.front() != '.')
        ext.insert(0, 1, '.');
    return ext;
}

bool validExtension(const std::string& ext) {
    return ext.empty() || (ext[0] == '.' && MvIsSafeComponent(ext.c_str() + 1));
}

std::string joinPath(const char* directory, const std::string& name) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + name;
}

int createNewFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            SetLastError(ERROR_FILE_EXISTS);
        else
            SetLastErrorFromErrno();
    }
    return fd;
}

} // namespace postkit

namespace {

using postkit::createNewFile;
using postkit::extensionOf;
using postkit::joinPath;
using postkit::validExtension;

bool valid(const SpoolMessage* message) {
    return message != nullptr && message->magic == kMagic;
}

// Keeps the last error and errno across clean-up steps.
class KeepError {
  public:
    KeepError() : error_(GetLastError()), errno_(errno) {}
    ~KeepError() {
        SetLastError(error_);
        errno = errno_;
    }
    KeepError(const KeepError&) = delete;
    KeepError& operator=(const KeepError&) = delete;

  private:
    DWORD error_;
    int errno_;
};

// Ids handed out from blocks the process reserves: one durable counter step
// serves many messages; the ids of a block not used are skipped.
class ReservedIds {
  public:
    bool take(char* id, size_t size, DWORD waitMs) {
        std::lock_guard guard(lock_);
        if (left_ == 0) {
            DWORD first = 0;
            if (!ReserveUniqueMsgIds(kReservedBlock, &first, waitMs))
                return false;
            next_ = first;
            left_ = kReservedBlock;
        }
        std::snprintf(id, size, "B%10.10u", static_cast<unsigned>(next_++));
        --left_;
        return true;
    }
    // Passes over the block's ids up to taken (a file holds it), all of
    // them when it is past the block.
    void passOver(DWORD taken) {
        std::lock_guard guard(lock_);
        if (left_ == 0 || taken < next_)
            return;
        DWORD skipped = taken - next_ + 1;
        left_ = skipped >= left_ ? 0 : left_ - skipped;
        next_ = taken + 1;
    }

  private:
    std::mutex lock_;
    DWORD next_ = 0;
    DWORD left_ = 0;
};

ReservedIds& reservedIds() {
    static auto* ids = new ReservedIds(); // kept: writers may run while statics go
    return *ids;
}

// The LockDir mutexes of the folders messages are published in, opened once
// and kept for the process's life, so a commit does not create the named
// object again. Few folders are published in (the queue, a list's digest);
// past kKeptLocks the lock is taken LockDir's own way.
class FolderLocks {
  public:
    HANDLE kept(const std::string& directory) {
        std::lock_guard guard(lock_);
        auto found = opened_.find(directory);
        if (found != opened_.end())
            return found->second;
        if (opened_.size() >= kKeptLocks)
            return nullptr;
        HANDLE mutex = OpenDirLock(directory.c_str());
        if (mutex != nullptr)
            opened_.emplace(directory, mutex);
        return mutex;
    }

  private:
    static constexpr size_t kKeptLocks = 64;
    std::mutex lock_;
    std::unordered_map<std::string, HANDLE> opened_;
};

FolderLocks& folderLocks() {
    static auto* locks = new FolderLocks();
    return *locks;
}

bool closeFile(int& fd) {
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

// Syncs and closes fd; a file system that cannot sync it (EINVAL) counts as
// synced. fd is closed in any case.
bool syncAndClose(int& fd) {
    if (fd < 0)
        return true;
    if (::fsync(fd) != 0 && errno != EINVAL) {
        SetLastErrorFromErrno();
        KeepError keep;
        ::close(fd);
        fd = -1;
        return false;
    }
    return closeFile(fd);
}

bool takeId(DWORD flags, DWORD waitMs, char* id, size_t size) {
    if (flags & SPOOL_RESERVED_IDS)
        return reservedIds().take(id, size, waitMs);
    return CreateUniqueMsgId(id, static_cast<DWORD>(size), waitMs) != FALSE;
}

// A fresh id's name was taken: the counter is behind the folder, so it is
// moved past the folder's names rather than tried one id at a time.
void skipTakenIds(const std::string& directory, DWORD flags, DWORD waitMs) {
    KeepError keep;
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DWORD largest = 0;
    if (SkipTakenMsgIds(fd, waitMs, &largest) && (flags & SPOOL_RESERVED_IDS))
        reservedIds().passOver(largest);
    ::close(fd);
}

} // namespace

extern "C" SpoolMessage* SpoolBeginMessage(const char* directory, const char* messageExtension,
                                           const char* recipientExtension, DWORD flags,
                                           DWORD idWaitMs) {
    if (directory == nullptr || (flags & ~(SPOOL_RESERVED_IDS | kOwnFlags)) != 0 ||
        (flags & kOwnFlags) == kOwnFlags) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        std::string messageExt = extensionOf(messageExtension, ".MSG");
        bool withRecipients = recipientExtension != nullptr;
        std::string recipientExt = withRecipients ? extensionOf(recipientExtension, ".RCP") : "";
        if (!validExtension(messageExt) || !validExtension(recipientExt)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Each held name a kill left keeps its id from a new message.
        const char* extensions[] = {messageExt.c_str(), recipientExt.c_str(), kHeldExtension,
                                    kOwnHeldExtension, kOwnNoticeExtension};
        DWORD checked = withRecipients ? 5 : 1;
        const char* held = (flags & SPOOL_OWN_RECOVERY) ? kOwnHeldExtension
                           : (flags & SPOOL_OWN_NOTICE) ? kOwnNoticeExtension
                                                        : kHeldExtension;
        // A writer's own held file is made before the message file, so no
        // file of its message is ever named without it (a kill leaves both
        // to that writer's recovery, never a bare message file).
        bool early = withRecipients && (flags & kOwnFlags) != 0;
        DWORD error = ERROR_FILE_EXISTS;
        for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
            char id[UNIQUE_MSG_ID_SIZE] = {};
            if (!takeId(flags, idWaitMs, id, sizeof id)) {
                if (flags & SPOOL_RESERVED_IDS) {
                    error = GetLastError();
                    continue;
                }
                return nullptr;
            }
            // A file made outside the counter would refuse this message's
            // creation or publication: its id is passed over.
            if (SpoolIdHasFile(directory, id, extensions, checked)) {
                skipTakenIds(directory, flags, idWaitMs);
                continue;
            }
            std::string heldPath = withRecipients ? joinPath(directory, id + std::string(held)) : "";
            int heldFd = -1;
            if (early && (heldFd = createNewFile(heldPath)) < 0) {
                if (GetLastError() == ERROR_FILE_EXISTS) {
                    skipTakenIds(directory, flags, idWaitMs);
                    continue;
                }
                return nullptr;
            }
            std::string path = joinPath(directory, id + messageExt);
            int fd = createNewFile(path);
            if (fd < 0) {
                if (heldFd >= 0) {
                    KeepError keep;
                    ::close(heldFd);
                    ::unlink(heldPath.c_str());
                }
                if (GetLastError() == ERROR_FILE_EXISTS) {
                    skipTakenIds(directory, flags, idWaitMs);
                    continue;
                }
                return nullptr;
            }
            auto* message = new SpoolMessage();
            message->directory = directory;
            message->id = id;
            message->messagePath = std::move(path);
            message->messageFd = fd;
            if (withRecipients) {
                message->recipientPath = joinPath(directory, id + recipientExt);
                message->heldPath = std::move(heldPath);
                message->recipientFd = heldFd;
                message->recipientsMade = heldFd >= 0;
            }
            return message;
        }
        SetLastError(error);
        return nullptr;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

extern "C" const char* SpoolMessageId(const SpoolMessage* message) {
    return valid(message) ? message->id.c_str() : nullptr;
}

extern "C" const char* SpoolMessagePath(const SpoolMessage* message, DWORD which) {
    if (!valid(message))
        return nullptr;
    switch (which) {
    case SPOOL_PATH_MESSAGE:
        return message->messagePath.c_str();
    case SPOOL_PATH_RECIPIENTS:
        return message->recipientPath.c_str();
    case SPOOL_PATH_HELD:
        return message->heldPath.c_str();
    default:
        return nullptr;
    }
}

extern "C" int SpoolMessageFile(const SpoolMessage* message) {
    return valid(message) ? message->messageFd : -1;
}

extern "C" int SpoolRecipientFile(const SpoolMessage* message) {
    return valid(message) ? message->recipientFd : -1;
}

extern "C" BOOL SpoolAppendMessage(SpoolMessage* message, const void* data, size_t size) {
    if (!valid(message) || message->messageFd < 0 || (data == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return MvWriteAll(message->messageFd, data, size);
}

extern "C" BOOL SpoolAppendMessageFile(SpoolMessage* message, int source, ULONGLONG count) {
    if (!valid(message) || message->messageFd < 0 || source < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // On the heap: callers' threads may have small stacks.
    constexpr size_t kBlock = 64 * 1024;
    std::unique_ptr<char[]> block(new (std::nothrow) char[kBlock]);
    if (!block) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    while (count > 0) {
        size_t want = count < kBlock ? static_cast<size_t>(count) : kBlock;
        ssize_t n = ::read(source, block.get(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (n == 0) {
            if (count == SPOOL_TO_END)
                return TRUE;
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
        if (!MvWriteAll(message->messageFd, block.get(), static_cast<size_t>(n)))
            return FALSE;
        if (count != SPOOL_TO_END)
            count -= static_cast<ULONGLONG>(n);
    }
    return TRUE;
}

extern "C" BOOL SpoolBeginRecipients(SpoolMessage* message) {
    if (!valid(message)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (message->recipientPath.empty() || message->recipientsBegun ||
        message->state != State::Writing) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (!message->recipientsMade) { // made already when the writer's own
        int fd = createNewFile(message->heldPath);
        if (fd < 0)
            return FALSE;
        message->recipientFd = fd;
        message->recipientsMade = true;
    }
    message->recipientsBegun = true;
    return TRUE;
}

namespace {

// What a commit did with one message: step 0 when it was committed, else the
// step it failed in with that failure's error and errno.
struct Outcome {
    DWORD step = 0;
    DWORD error = 0;
    int system = 0;
    void fail(DWORD at) {
        if (step != 0)
            return;
        error = GetLastError();
        system = errno;
        step = at;
    }
};

// Starts the writeback of a writing message's files (without waiting), once.
void startWriteback(SpoolMessage* m) {
    if (m->state != State::Writing || m->writebackStarted)
        return;
    m->writebackStarted = true;
    for (int fd : {m->messageFd, m->recipientFd})
        if (fd >= 0)
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Step 1 of a commit, data on disk: syncs and closes the files of the
// writing messages, noting a failure in their outcomes. With startTogether
// every writeback starts before the first wait, so the files go to disk in
// one go instead of one after another; a lone message needs only its syncs.
void syncFiles(SpoolMessage* const* messages, size_t count, bool startTogether, Outcome* outcomes) {
    for (size_t i = 0; i < count; ++i) {
        SpoolMessage* m = messages[i];
        if (m->state != State::Writing)
            continue;
        if (!m->recipientPath.empty() && !m->recipientsBegun) {
            SetLastError(ERROR_INVALID_FUNCTION);
            errno = EINVAL;
            outcomes[i].fail(SPOOL_STEP_SYNC);
            continue;
        }
        if (startTogether)
            startWriteback(m);
    }
    for (size_t i = 0; i < count; ++i) {
        SpoolMessage* m = messages[i];
        if (m->state != State::Writing || outcomes[i].step != 0)
            continue;
        if (!syncAndClose(m->messageFd))
            outcomes[i].fail(SPOOL_STEP_SYNC);
        if (!syncAndClose(m->recipientFd))
            outcomes[i].fail(SPOOL_STEP_SYNC);
    }
}

// Syncs the folder for the good messages of a batch (with onlyMade, for
// those whose files this commit made): on failure they fail in
// SPOOL_STEP_FOLDER.
void syncFolder(SpoolMessage* const* messages, size_t count, Outcome* outcomes, bool onlyMade) {
    auto counts = [&](size_t i) {
        return outcomes[i].step == 0 && (!onlyMade || messages[i]->state == State::Writing);
    };
    bool any = false;
    for (size_t i = 0; i < count; ++i)
        any = any || counts(i);
    if (any && !SpoolSyncDirectory(messages[0]->directory.c_str()))
        for (size_t i = 0; i < count; ++i)
            if (counts(i))
                outcomes[i].fail(SPOOL_STEP_FOLDER);
}

// Renames the ".RCO" of each good message of the batch under the folder's
// lock; answers why the lock was not had (0 when it was).
DWORD publishFiles(SpoolMessage* const* messages, size_t count, DWORD lockWaitMs,
                   Outcome* outcomes) {
    const std::string& directory = messages[0]->directory;
    std::vector<size_t> publish;
    for (size_t i = 0; i < count; ++i)
        if (outcomes[i].step == 0 && !messages[i]->recipientPath.empty())
            publish.push_back(i);
    if (publish.empty())
        return 0;
    DWORD lockError = 0;
    HANDLE kept = folderLocks().kept(directory);
    HANDLE lock = nullptr;
    int waitMs = lockWaitMs > INT_MAX ? INT_MAX : static_cast<int>(lockWaitMs);
    bool locked = LockDirKept(kept, directory.c_str(), waitMs, &lock) != FALSE;
    if (!locked)
        lockError = GetLastError();
    for (size_t i : publish) {
        SpoolMessage* m = messages[i];
        if (SpoolPublishFile(m->heldPath.c_str(), m->recipientPath.c_str()))
            m->published = true;
        else
            outcomes[i].fail(SPOOL_STEP_PUBLISH);
    }
    if (locked) {
        KeepError keep;
        UnlockDirKept(kept, directory.c_str(), lock);
    }
    return lockError;
}

// The messages a commit took through every step: held or committed.
void settle(SpoolMessage* const* messages, size_t count, bool hold, const Outcome* outcomes) {
    for (size_t i = 0; i < count; ++i)
        if (outcomes[i].step == 0)
            messages[i]->state = hold ? State::Held : State::Committed;
}

// Steps 2 and 3 of a commit of messages of one folder whose files step 1
// synced (a message with a failed outcome is left out), in the durable
// order (see the header): each ".RCO" published, then one folder sync.
// Answers why the folder's lock was not had (0 when it was or was not
// needed).
DWORD publishBatch(SpoolMessage* const* messages, size_t count, bool hold, DWORD lockWaitMs,
                   Outcome* outcomes) {
    DWORD lockError = hold ? 0 : publishFiles(messages, count, lockWaitMs, outcomes);
    syncFolder(messages, count, outcomes, false);
    settle(messages, count, hold, outcomes);
    return lockError;
}

// Step 3 of a group commit, once the folder holds the names of its
// messages' files on disk: each ".RCO" published. The renames are not
// waited for: a kill leaves them done, and a machine crash that takes one
// back leaves a whole, synced ".RCO" that the folder's recovery publishes;
// the folder's next sync takes them to disk.
DWORD publishSynced(SpoolMessage* const* messages, size_t count, bool hold, DWORD lockWaitMs,
                    Outcome* outcomes) {
    DWORD lockError = hold ? 0 : publishFiles(messages, count, lockWaitMs, outcomes);
    settle(messages, count, hold, outcomes);
    return lockError;
}

// Steps 2 and 3 of a group commit: the folder synced first, for the names
// of the files its messages made (not for those committed held before,
// whose names are on disk), then each ".RCO" published.
DWORD publishGroupBatch(SpoolMessage* const* messages, size_t count, bool hold, DWORD lockWaitMs,
                        Outcome* outcomes) {
    syncFolder(messages, count, outcomes, true);
    return publishSynced(messages, count, hold, lockWaitMs, outcomes);
}

// Steps 1 and 2 of a group commit of one message that commits alone: its
// message file, its ".RCO" and its folder synced side by side. The folder
// sync may end before a file's: a kill or a crash then leaves names of files
// that are not whole, which the recovery removes (nothing was answered for
// them); the answer waits for all three.
void syncAlone(SpoolMessage* m, Outcome& outcome) {
    struct Sync {
        DWORD step;
        bool ok = true;
        DWORD error = 0;
        int system = 0;
    } syncs[] = {{SPOOL_STEP_SYNC}, {SPOOL_STEP_SYNC}, {SPOOL_STEP_FOLDER}};
    ForEachSideBySide(3, 3, [&](size_t i) {
        Sync& sync = syncs[i];
        sync.ok = i == 0   ? syncAndClose(m->messageFd)
                  : i == 1 ? syncAndClose(m->recipientFd) // true when there is none
                           : SpoolSyncDirectory(m->directory.c_str()) != FALSE;
        if (!sync.ok) {
            sync.error = GetLastError();
            sync.system = errno;
        }
    });
    for (const Sync& sync : syncs)
        if (!sync.ok) {
            SetLastError(sync.error);
            errno = sync.system;
            outcome.fail(sync.step);
        }
}

// A whole commit of messages of one folder on the calling thread.
DWORD commitBatch(SpoolMessage* const* messages, size_t count, bool hold, DWORD lockWaitMs,
                  Outcome* outcomes) {
    syncFiles(messages, count, count > 1, outcomes);
    return publishBatch(messages, count, hold, lockWaitMs, outcomes);
}

// The first failure of a call's outcomes (the earliest step) as its answer.
BOOL answer(const Outcome* outcomes, size_t count, DWORD lockError, SpoolCommitResult* result) {
    if (result != nullptr)
        result->LockError = lockError;
    const Outcome* first = nullptr;
    for (size_t i = 0; i < count; ++i)
        if (outcomes[i].step != 0 && (first == nullptr || outcomes[i].step < first->step))
            first = &outcomes[i];
    if (first == nullptr)
        return TRUE;
    if (result != nullptr)
        result->Step = first->step;
    SetLastError(first->error);
    errno = first->system;
    return FALSE;
}

// One call in a folder's commit group.
struct GroupCall {
    SpoolMessage* const* messages;
    size_t count;
    bool hold;
    DWORD lockWaitMs;
    std::vector<Outcome> outcomes;
    std::vector<Outcome> synced; // step 1's, on the caller's own thread
    DWORD lockError = 0;
    bool ended = false;
};

// Group commit: each caller syncs its own files on its own thread, so the
// syncs of sessions that finish at the same moment overlap their waits on
// the disk (a journal commits them together) and go on while a commit of
// the folder runs; the calls whose files are on disk then wait and are
// published together by one of them when that commit ends: one lock and one
// folder sync for all. A caller only returns once a commit that took its
// messages has ended: nothing is answered before it is on disk. The leader
// works on the other callers' messages while they sleep (a message is used
// by one thread at a time). A message that comes while nothing of its folder is under way is
// committed by its own caller at once, its files and its folder synced side
// by side (syncAlone): no other thread is woken to lead it, and its three
// syncs wait on the disk together instead of one after another.
class CommitGroup {
  public:
    void commit(GroupCall& call) {
        call.synced.assign(call.count, Outcome{});
        std::unique_lock<std::mutex> hold(lock_);
        if (call.count == 1 && !running_ && syncing_ == 0 && waiting_.empty() &&
            alone(call.messages[0])) {
            // Nobody to share a folder sync with: the call commits on its
            // own thread at once, its syncs side by side. Callers that come
            // meanwhile gather for the next commit, as behind any other.
            running_ = true;
            hold.unlock();
            try {
                syncAlone(call.messages[0], call.synced[0]);
                call.lockError =
                    publishSynced(call.messages, 1, call.hold, call.lockWaitMs, call.synced.data());
                call.outcomes = call.synced;
            } catch (...) {
                // The call keeps the failure it came with.
            }
            hold.lock();
            call.ended = true;
            running_ = false;
            ended_.notify_all();
            return;
        }
        // With others under way, the call's files go to disk in one go.
        bool together = call.count > 1 || running_ || syncing_ > 0 || !waiting_.empty();
        ++syncing_;
        hold.unlock();
        syncFiles(call.messages, call.count, together, call.synced.data());
        hold.lock();
        --syncing_;
        waiting_.push_back(&call);
        while (!call.ended) {
            if (!running_) {
                running_ = true;
                std::vector<GroupCall*> batch;
                batch.swap(waiting_);
                hold.unlock();
                try {
                    run(batch);
                } catch (...) {
                    // Calls not reached keep the failure they came with.
                }
                hold.lock();
                for (GroupCall* done : batch)
                    done->ended = true;
                running_ = false;
                ended_.notify_all();
                break;
            }
            ended_.wait(hold);
        }
    }

  private:
    // A message whose files this commit makes and may sync.
    static bool alone(const SpoolMessage* m) {
        return m->state == State::Writing && (m->recipientPath.empty() || m->recipientsBegun);
    }

    // Held and published messages differ in what is done: one commit each.
    static void run(const std::vector<GroupCall*>& batch) {
        for (bool hold : {false, true}) {
            std::vector<SpoolMessage*> messages;
            std::vector<Outcome> outcomes;
            DWORD waitMs = 0;
            for (GroupCall* call : batch)
                if (call->hold == hold) {
                    messages.insert(messages.end(), call->messages, call->messages + call->count);
                    outcomes.insert(outcomes.end(), call->synced.begin(), call->synced.end());
                    waitMs = std::max(waitMs, call->lockWaitMs);
                }
            if (messages.empty())
                continue;
            DWORD lockError =
                publishGroupBatch(messages.data(), messages.size(), hold, waitMs, outcomes.data());
            size_t at = 0;
            for (GroupCall* call : batch)
                if (call->hold == hold) {
                    call->outcomes.assign(outcomes.begin() + static_cast<std::ptrdiff_t>(at),
                                          outcomes.begin() +
                                              static_cast<std::ptrdiff_t>(at + call->count));
                    call->lockError = lockError;
                    at += call->count;
                }
        }
    }

    std::mutex lock_;
    std::condition_variable ended_;
    std::vector<GroupCall*> waiting_;
    int syncing_ = 0; // callers syncing their files
    bool running_ = false;
};

// The commit groups of the folders committed into with SPOOL_COMMIT_GROUP,
// kept for the process's life (few: a service's queue folders). Past
// kKeptGroups a folder commits on its own.
class CommitGroups {
  public:
    CommitGroup* of(const std::string& directory) {
        std::lock_guard guard(lock_);
        auto found = groups_.find(directory);
        if (found != groups_.end())
            return found->second.get();
        if (groups_.size() >= kKeptGroups)
            return nullptr;
        return groups_.emplace(directory, std::make_unique<CommitGroup>()).first->second.get();
    }

  private:
    static constexpr size_t kKeptGroups = 64;
    std::mutex lock_;
    std::unordered_map<std::string, std::unique_ptr<CommitGroup>> groups_;
};

CommitGroups& commitGroups() {
    static auto* groups = new CommitGroups(); // kept: writers may run while statics go
    return *groups;
}

} // namespace

extern "C" BOOL SpoolCommitMessages(SpoolMessage* const* messages, DWORD count, DWORD flags,
                                    DWORD lockWaitMs, SpoolCommitResult* result) {
    if (result != nullptr)
        *result = SpoolCommitResult{};
    bool usable = messages != nullptr && count > 0 &&
                  (flags & ~(SPOOL_COMMIT_HOLD | SPOOL_COMMIT_GROUP)) == 0;
    for (DWORD i = 0; usable && i < count; ++i)
        usable = valid(messages[i]) && messages[i]->state != State::Committed &&
                 messages[i]->directory == messages[0]->directory;
    if (!usable) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool hold = (flags & SPOOL_COMMIT_HOLD) != 0;
    try {
        CommitGroup* group =
            (flags & SPOOL_COMMIT_GROUP) != 0 ? commitGroups().of(messages[0]->directory) : nullptr;
        if (group != nullptr) {
            // Each message counts as failed until a commit has taken it.
            Outcome untouched{SPOOL_STEP_SYNC, ERROR_NOT_ENOUGH_MEMORY, ENOMEM};
            GroupCall call{messages, count, hold, lockWaitMs,
                           std::vector<Outcome>(count, untouched)};
            group->commit(call);
            return answer(call.outcomes.data(), call.outcomes.size(), call.lockError, result);
        }
        std::vector<Outcome> outcomes(count);
        DWORD lockError = commitBatch(messages, count, hold, lockWaitMs, outcomes.data());
        return answer(outcomes.data(), count, lockError, result);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" void SpoolEndMessage(SpoolMessage* message, BOOL discard) {
    if (!valid(message))
        return;
    KeepError keep;
    if (message->messageFd >= 0)
        ::close(message->messageFd);
    if (message->recipientFd >= 0)
        ::close(message->recipientFd);
    bool remove = message->state == State::Writing || (message->state == State::Held && discard);
    if (remove) {
        // The recipient file first: a message file is never left named by one.
        if (message->published)
            ::unlink(message->recipientPath.c_str());
        else if (message->recipientsMade)
            ::unlink(message->heldPath.c_str());
        ::unlink(message->messagePath.c_str());
    }
    message->magic = kDeadMagic;
    delete message;
}

extern "C" BOOL CreateEmptyMessageFile(const char* directory, const char* id, const char* extension,
                                       int* file, char* pathBuffer, DWORD pathSize) {
    if (file != nullptr)
        *file = -1;
    if (directory == nullptr || pathBuffer == nullptr || pathSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::string ext = extensionOf(extension, ".MSG");
        if ((id != nullptr && !MvIsSafeComponent(id)) || !validExtension(ext)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        char newId[UNIQUE_MSG_ID_SIZE];
        if (id == nullptr) {
            if (!CreateUniqueMsgId(newId, sizeof newId, postkit::kNewIdWaitMs))
                return FALSE;
            id = newId;
        }
        std::string path = joinPath(directory, id + ext);
        // A cut path would name another file.
        if (path.size() + 1 > pathSize) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return FALSE;
        }
        std::memcpy(pathBuffer, path.c_str(), path.size() + 1);
        int fd = createNewFile(path);
        if (fd < 0)
            return FALSE;
        if (file != nullptr)
            *file = fd;
        else
            ::close(fd);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" BOOL SpoolIdHasFile(const char* directory, const char* id, const char* const* extensions,
                               DWORD count) {
    try {
        for (DWORD i = 0; i < count; ++i) {
            struct stat st;
            if (::lstat(joinPath(directory, std::string(id) + extensions[i]).c_str(), &st) == 0)
                return TRUE;
        }
    } catch (...) {
    }
    return FALSE;
}
