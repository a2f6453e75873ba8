// A mailbox's quota state: reading and writing it under the quota mutex, the fit rule and
// evaluation.
#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>

#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "platform/registry_marks.h"
#include "platform/root.h"
#include "mailshelf.h"
#include "postkit_log.h"
#include "realmhub.h"
#include "support/postkit/messages.h"
#include "support/postkit/quota_internal.h"

namespace postkit::quota {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr DWORD kSlackKb = 5; // one message may take a mailbox this far past its limit

std::atomic<uint64_t> g_testClock{0};

// A DWORD level as the signed number it stands for.
int64_t signedLevel(DWORD value) {
    return static_cast<int32_t>(value);
}

bool isLevelSet(int64_t level) {
    return level > 0;
}

} // namespace

void resolveLevels(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state) {
    DWORD limit = state.StoredLimit;
    DWORD trigger = state.StoredTrigger;
    if (limit == 0xFFFFFFFFu || trigger == 0xFFFFFFFFu) {
        // One open of the domain serves both defaults; an unreadable one leaves -1.
        std::string domainName;
        DomainHandle* domain = nullptr;
        if (mailboxText(mailbox, "MailboxDomain", domainName))
            domain = OpenDomain(server, domainName.c_str());
        auto domainDefault = [domain](const char* property) {
            DWORD value = 0;
            DWORD size = sizeof value;
            if (domain != nullptr && GetDomainProperty(domain, property, &value, &size, nullptr))
                return value;
            return 0xFFFFFFFFu;
        };
        if (limit == 0xFFFFFFFFu)
            limit = domainDefault("QuotaDefaultLimit");
        if (trigger == 0xFFFFFFFFu)
            trigger = domainDefault("QuotaDefaultTrigger");
        if (domain != nullptr)
            CloseDomain(domain);
    }
    state.Limit = signedLevel(limit);
    state.Warning = signedLevel(trigger);
}

void addInFlight(QuotaState& state, const InFlight& flying) {
    if (flying.Kb != 0 || flying.Messages != 0)
        addUsage(state, flying.Kb, flying.Messages);
}

void addUsage(QuotaState& state, int64_t kb, int64_t messages) {
    auto clamp = [](int64_t value) -> DWORD {
        if (value < 0)
            return 0;
        return value > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(value);
    };
    state.MsgSize = clamp(static_cast<int64_t>(state.MsgSize) + kb);
    state.TotSize = clamp(static_cast<int64_t>(state.TotSize) + kb);
    state.NoMsgs = clamp(static_cast<int64_t>(state.NoMsgs) + messages);
    state.Changed = true;
}

namespace {

// The stored fields and the state's members they fill, in reading order.
struct Field {
    const char* Name;
    DWORD QuotaState::*Member;
};
constexpr Field kFields[kQuotaFields] = {
    {"QuotaLimit", &QuotaState::StoredLimit},       {"QuotaTrigger", &QuotaState::StoredTrigger},
    {"QuotaMsgSize", &QuotaState::MsgSize},         {"QuotaNoMsgs", &QuotaState::NoMsgs},
    {"QuotaTotSize", &QuotaState::TotSize},         {"QuotaLimitTime", &QuotaState::LimitTime},
    {"QuotaTriggerTime", &QuotaState::TriggerTime}, {"QuotaLastChecked", &QuotaState::LastChecked},
};
constexpr int kFirstCounter = 2; // the fields before are the stored levels
constexpr int kCounts = 3;       // from kFirstCounter: what a folder's count gives

void readField(MailboxHandle* mailbox, QuotaState& state, int index, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = REG_DWORD;
    DWORD saved = GetLastError();
    state.Present[index] =
        GetMailboxProperty(mailbox, kFields[index].Name, &value, &size, &type) != FALSE;
    SetLastError(saved);
    // A count the store does not hold is answered as 0 of no type.
    state.Defaulted[index] = state.Present[index] && type == REG_NONE && value == 0;
    state.Read[index] = state.Present[index] ? value : fallback;
    state.*kFields[index].Member = state.Read[index];
}

bool writeDword(MailboxHandle* mailbox, const char* name, DWORD value, DWORD& error) {
    if (SetMailboxProperty(mailbox, REG_DWORD, name, &value, sizeof value))
        return true;
    if (error == ERROR_SUCCESS)
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_CANTWRITE;
    return false;
}

// Whole days from `then` to `now`; negative when `then` lies ahead.
int64_t daysSince(uint64_t now, DWORD then) {
    return (static_cast<int64_t>(now) - static_cast<int64_t>(then)) / kSecondsPerDay;
}

// Takes the mutex. With `update`, the thread's hive syncs are deferred and
// its writes of the counters (runtime values of the machine hive, where the
// registry store keeps mailboxes) grouped into one runtime transaction,
// opened here so the counters are read in it; it never waits for a
// configuration writer. Another store is not slowed: the group then commits
// nothing. Without a group the writes land one by one.
void takeMutex(QuotaState& state, bool update) {
    state.Mutex = quotaMutex();
    if (state.Mutex != nullptr) {
        DWORD wait = WaitForSingleObject(state.Mutex, INFINITE);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
            state.Mutex = nullptr; // go on unguarded, as without a mutex
    }
    if (!update) {
        // The reads share one snapshot, taken now: a read group of the
        // caller's may be older than the counts another holder wrote.
        MvRegBeginReadGroup();
        MvRegRefreshReadGroup();
        state.ReadGroup = true;
        return;
    }
    MvRegDeferSync();
    state.Deferred = true;
    state.Grouped = MvRegBeginRuntimeTransaction(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS;
}

// Mailboxes (by INBOX folder) whose counts a failed write left behind their
// mail: counted from their folders at their next use in this process.
std::mutex g_recountLock;
auto* g_recount = new std::set<std::string>;

std::string inboxOf(MailboxHandle* mailbox) {
    return inboxDirectory(mailbox);
}

bool flaggedForRecount(MailboxHandle* mailbox) {
    {
        std::lock_guard guard(g_recountLock);
        if (g_recount->empty())
            return false;
    }
    std::string inbox = inboxOf(mailbox);
    std::lock_guard guard(g_recountLock);
    return !inbox.empty() && g_recount->count(inbox) != 0;
}

// Tells the error log that a store call failed, and what follows from it.
void reportApiFailure(const std::string& what, DWORD error) {
    std::string code = std::to_string(error);
    const char* inserts[2] = {what.c_str(), code.c_str()};
    XLogReportEvent("Postkit", postkit::kMsgApiFailed, 2, inserts);
}

// Notes whether the mailbox's counts were written: one that could not be is
// counted again at its next use, and the failure logged once.
void noteCountsWritten(MailboxHandle* mailbox, DWORD error) {
    if (error == ERROR_SUCCESS) {
        {
            std::lock_guard guard(g_recountLock);
            if (g_recount->empty())
                return;
        }
        std::string inbox = inboxOf(mailbox);
        std::lock_guard guard(g_recountLock);
        g_recount->erase(inbox);
        return;
    }
    std::string inbox = inboxOf(mailbox);
    if (inbox.empty())
        return;
    bool first = false;
    {
        std::lock_guard guard(g_recountLock);
        first = g_recount->insert(inbox).second;
    }
    if (first) {
        reportApiFailure("SetMailboxProperty (the quota counts of " + inbox +
                             "; counted again from the folder at its next use)",
                         error);
    }
}

// The mail in a mailbox's folder counted as the quota scan counts it, with
// what is in flight (one instance; a mailbox of several is left to the
// scan). Under the quota mutex: no change enters the ledger meanwhile. False
// when not counted.
bool recount(MailboxHandle* mailbox, QuotaState& state) {
    if (mailboxDword(mailbox, "NbInstances", 0) > 1)
        return false;
    std::string inbox = inboxOf(mailbox);
    if (inbox.empty())
        return false;
    // Read before the walk: an entry let go since has its change in the
    // folder already, where the walk finds it.
    const InFlight flying = inFlightOf(ledgerKey(inbox));
    ExpiryContext context;
    WalkTotals walked;
    walkFolder(inbox, context, walked);
    countsOfWalk(walked, state.MsgSize, state.NoMsgs, state.TotSize);
    addInFlight(state, flying);
    state.Changed = true;
    return true;
}

// Whether counts the store does not hold may have been lost with the
// runtime file that kept them (the mail stayed), or were never written: a
// mailbox made since the file took over has had no mail counted yet, and
// its writer may already have put the file it is about to charge.
bool countsLost(MailboxHandle* mailbox, const QuotaState& state) {
    bool defaulted = state.Defaulted[2] && state.Defaulted[3] && state.Defaulted[4];
    return defaulted && MvMailboxValueMayBeLost(mailbox, kFields[2].Name);
}

void readCounters(MailboxHandle* mailbox, QuotaState& state) {
    for (int i = kFirstCounter; i < kQuotaFields; ++i)
        readField(mailbox, state, i, 0);
    // A mailbox without counts (made by a restore or an import, whose mail
    // they told of may be gone), whose counts were lost or could not be
    // written is counted from its folder.
    bool none = !state.Present[2] && !state.Present[3] && !state.Present[4];
    if (none || countsLost(mailbox, state) || flaggedForRecount(mailbox))
        state.Recounted = recount(mailbox, state);
    state.WasOverWarning = isLevelSet(state.Warning) && state.Warning < state.MsgSize;
    state.WasOverLimit = isLevelSet(state.Limit) && state.Limit < state.MsgSize;
}

// Ends the transaction, gives the mutex back, then syncs what the thread
// committed; the sync's error, if any. A transaction still open wrote
// nothing: it is committed, as a rollback would also abandon a group of the
// caller's that it nests in.
DWORD giveBack(QuotaState& state) {
    if (state.ReadGroup) {
        state.ReadGroup = false;
        MvRegEndReadGroup();
    }
    if (state.Grouped) {
        MvRegCommitRuntimeTransaction(HKEY_LOCAL_MACHINE);
        state.Grouped = false;
    }
    if (state.Mutex != nullptr) {
        ReleaseMutex(state.Mutex);
        state.Mutex = nullptr;
    }
    if (!state.Deferred)
        return ERROR_SUCCESS;
    state.Deferred = false;
    return static_cast<DWORD>(MvRegSyncDeferred());
}

} // namespace

} // namespace postkit::quota

void postkit::forgetCountsOfACopy() {
    // Under the quota mutex: a count read before is written back before
    // the counts go, never after.
    quota::QuotaState held;
    quota::takeMutex(held, false);
    LPCSTR names[quota::kCounts] = {};
    for (size_t i = 0; i < std::size(names); ++i)
        names[i] = quota::kFields[quota::kFirstCounter + i].Name;
    DWORD saved = GetLastError();
    LONG rc = MvRegForgetRuntimeValues(HKEY_LOCAL_MACHINE, names, std::size(names));
    SetLastError(saved);
    quota::releaseQuotaState(held);
    if (rc != ERROR_SUCCESS)
        quota::reportApiFailure("MvRegForgetRuntimeValues (the quota counts of a runtime file "
                                "put back from a copy; counted again at the next quota scan)",
                                static_cast<DWORD>(rc));
}

namespace postkit::quota {

std::string inboxDirectory(MailboxHandle* mailbox) {
    char buffer[MV_PATH_SIZE * 2] = "";
    DWORD size = sizeof buffer - 1;
    DWORD saved = GetLastError();
    BOOL ok = ShelfGetInboxDirectory(mailbox, buffer, &size);
    SetLastError(saved);
    return ok ? std::string(buffer, strnlen(buffer, sizeof buffer)) : std::string();
}

HANDLE quotaMutex() {
    // Opening the named mutex looks the root over on disk under a lock of the
    // whole process: too dear for every count. One handle per root is kept
    // for the process's life.
    static std::mutex lock;
    static auto* handles = new std::map<std::string, HANDLE>;
    std::string root = MvGetRoot();
    std::lock_guard guard(lock);
    auto found = handles->find(root);
    if (found != handles->end())
        return found->second;
    HANDLE mutex = CreateMutex(nullptr, FALSE, QUOTA_MUTEX_NAME);
    if (mutex != nullptr)
        handles->emplace(root, mutex);
    return mutex;
}

DWORD serverDword(ServerHandle* server, const char* name, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD saved = GetLastError();
    BOOL ok = GetMailServerProperty(server, nullptr, name, &value, &size, nullptr);
    SetLastError(saved);
    return ok ? value : fallback;
}

DWORD mailboxDword(MailboxHandle* mailbox, const char* name, DWORD fallback) {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD saved = GetLastError();
    BOOL ok = GetMailboxProperty(mailbox, name, &value, &size, nullptr);
    SetLastError(saved);
    return ok ? value : fallback;
}

bool mailboxText(MailboxHandle* mailbox, const char* name, std::string& text) {
    char buffer[MV_PATH_SIZE * 2] = "";
    DWORD size = sizeof buffer - 1;
    DWORD saved = GetLastError();
    BOOL ok = GetMailboxProperty(mailbox, name, buffer, &size, nullptr);
    SetLastError(saved);
    if (!ok)
        return false;
    text.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

uint64_t now() {
    uint64_t clock = g_testClock.load();
    return clock != 0 ? clock : static_cast<uint64_t>(time(nullptr));
}

void setClockForTests(uint64_t seconds) {
    g_testClock = seconds;
}

void readLevels(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state) {
    readField(mailbox, state, 0, 0xFFFFFFFFu);
    readField(mailbox, state, 1, 0xFFFFFFFFu);
    resolveLevels(server, mailbox, state);
}

void lockCounters(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state, bool update) {
    const DWORD limit = state.StoredLimit;
    const DWORD trigger = state.StoredTrigger;
    takeMutex(state, update);
    // Read again under the mutex, where it costs little: what is written
    // back rests on the stored levels as they are now. Only a change since
    // (rare) resolves the effective ones again.
    readField(mailbox, state, 0, 0xFFFFFFFFu);
    readField(mailbox, state, 1, 0xFFFFFFFFu);
    if (state.StoredLimit != limit || state.StoredTrigger != trigger)
        resolveLevels(server, mailbox, state);
    readCounters(mailbox, state);
}

void readQuotaState(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state, bool update) {
    takeMutex(state, update);
    readLevels(server, mailbox, state);
    readCounters(mailbox, state);
}

QuotaState::~QuotaState() {
    releaseQuotaState(*this);
}

void releaseQuotaState(QuotaState& state) {
    giveBack(state);
}

bool writeQuotaState(MailboxHandle* mailbox, QuotaState& state) {
    DWORD error = ERROR_SUCCESS;
    if (state.Changed) {
        // One commit for all: the counters land together, and a delivery pays
        // for one commit instead of one per value. A value as it was read is
        // left: the levels, above all, may have been read before the mutex.
        // The levels are configuration, written (by an administrator's
        // change alone) outside the runtime group, which cannot hold them.
        bool levels = false;
        for (int i = 0; i < kFirstCounter; ++i)
            levels = levels || state.*kFields[i].Member != state.Read[i];
        if (levels && state.Grouped) {
            MvRegCommitRuntimeTransaction(HKEY_LOCAL_MACHINE);
            state.Grouped = false;
        }
        // Every one is tried: a failure of one must not leave the rest stale.
        for (int i = 0; i < kFirstCounter; ++i) {
            DWORD value = state.*kFields[i].Member;
            if (value != state.Read[i])
                writeDword(mailbox, kFields[i].Name, value, error);
        }
        if (!state.Grouped) {
            if (!state.Deferred) {
                MvRegDeferSync();
                state.Deferred = true;
            }
            state.Grouped = MvRegBeginRuntimeTransaction(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS;
        }
        for (int i = kFirstCounter; i < kQuotaFields; ++i) {
            DWORD value = state.*kFields[i].Member;
            if (!state.Present[i] || value != state.Read[i])
                writeDword(mailbox, kFields[i].Name, value, error);
        }
        if (state.Grouped) {
            state.Grouped = false;
            DWORD committed = static_cast<DWORD>(MvRegCommitRuntimeTransaction(HKEY_LOCAL_MACHINE));
            if (error == ERROR_SUCCESS)
                error = committed;
        }
        noteCountsWritten(mailbox, error);
    }
    DWORD synced = giveBack(state);
    if (error == ERROR_SUCCESS)
        error = synced;
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool commitQuotaState(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state) {
    const unsigned bits = evaluate(server, state, now());
    const NoticeFigures figures{state.NoMsgs, state.MsgSize, state.Limit};
    const bool written = writeQuotaState(mailbox, state);
    const DWORD error = GetLastError();
    sendNotices(server, mailbox, bits, figures);
    if (!written)
        SetLastError(error);
    return written;
}

namespace {
// The count and folder a refusal was last checked against, by INBOX folder.
struct RefusedOn {
    DWORD Count;
    time_t Seconds;
    long Nanoseconds;
    int64_t InFlightKb; // a change let go (or left by a process that ended) counts again
    bool operator==(const RefusedOn&) const = default;
};
auto* g_refusedOn = new std::map<std::string, RefusedOn>;
} // namespace

bool countBeforeRefusal(MailboxHandle* mailbox, QuotaState& state) {
    // Counts can disagree with the folder (put back older, say): a refusal
    // rests on the folder, counted once for each count and folder state
    // (its change time) refused on, so a full mailbox is not walked for
    // every message it refuses.
    std::string inbox = inboxOf(mailbox);
    struct stat st {};
    if (inbox.empty() || ::stat(inbox.c_str(), &st) != 0)
        return false;
    const RefusedOn on{state.MsgSize, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       inFlightOf(ledgerKey(inbox)).Kb};
    {
        std::lock_guard guard(g_recountLock);
        auto found = g_refusedOn->find(inbox);
        if (found != g_refusedOn->end() && found->second == on)
            return false;
    }
    if (!recount(mailbox, state))
        return false;
    state.Recounted = true;
    std::lock_guard guard(g_recountLock);
    (*g_refusedOn)[inbox] = RefusedOn{state.MsgSize, on.Seconds, on.Nanoseconds, on.InFlightKb};
    return true;
}

bool fits(const QuotaState& state, DWORD bytes) {
    // 0 and -1 both mean "no limit"; -1 is also what an unreadable default gives.
    if (!isLevelSet(state.Limit))
        return true;
    int64_t used = state.MsgSize;
    int64_t added = static_cast<int64_t>(kbOf(bytes));
    return used <= state.Limit && used + added <= state.Limit + kSlackKb;
}

unsigned evaluate(ServerHandle* server, QuotaState& state, uint64_t now) {
    // Read only above a level: most calls find the mailbox below both.
    auto gap = [server] { return int64_t{serverDword(server, "QuotaMinWarningMsgGap", 1)}; };
    const DWORD stamp = static_cast<DWORD>(now);
    const int64_t used = state.MsgSize;
    unsigned result = 0;
    if (isLevelSet(state.Limit) && state.Limit < used) {
        if (daysSince(now, state.LimitTime) >= gap()) {
            result = kAboveLimit;
            state.LimitTime = stamp;
            state.TriggerTime = stamp;
        }
    } else if (state.WasOverLimit) {
        result = kBelowLimit;
        state.LimitTime = 0;
    } else if (isLevelSet(state.Warning) && state.Warning < used) {
        if (daysSince(now, state.TriggerTime) >= gap()) {
            result = kAboveWarning;
            state.TriggerTime = stamp;
        }
    } else if (state.WasOverWarning) {
        result = kBelowWarning;
        state.LimitTime = 0;
        state.TriggerTime = 0;
    }
    if (result != 0)
        state.Changed = true;
    return result;
}

} // namespace postkit::quota
