// A mailbox's quota state: reading and writing it under the quota mutex, the fit rule and
// evaluation.
#include <atomic>
#include <cstring>
#include <ctime>

#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "realmhub.h"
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

// The calling thread's writes to the machine hive (where the registry store
// keeps mailboxes) as one transaction. Another store is not slowed: the group
// then commits nothing. Without a group the writes land one by one.
class HiveGroup {
  public:
    HiveGroup() : open_(RegBeginTransaction(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS) {}
    ~HiveGroup() {
        if (open_)
            RegRollbackTransaction(HKEY_LOCAL_MACHINE);
    }
    HiveGroup(const HiveGroup&) = delete;
    HiveGroup& operator=(const HiveGroup&) = delete;
    DWORD commit() {
        if (!open_)
            return ERROR_SUCCESS;
        open_ = false;
        return static_cast<DWORD>(RegCommitTransaction(HKEY_LOCAL_MACHINE));
    }

  private:
    bool open_;
};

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

} // namespace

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

void readQuotaState(ServerHandle* server, MailboxHandle* mailbox, QuotaState& state) {
    state.Mutex = CreateMutex(nullptr, FALSE, QUOTA_MUTEX_NAME);
    if (state.Mutex != nullptr) {
        DWORD wait = WaitForSingleObject(state.Mutex, INFINITE);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
            CloseHandle(state.Mutex); // go on unguarded, as without a mutex
            state.Mutex = nullptr;
        }
    }
    state.StoredLimit = mailboxDword(mailbox, "QuotaLimit", 0xFFFFFFFFu);
    state.StoredTrigger = mailboxDword(mailbox, "QuotaTrigger", 0xFFFFFFFFu);
    resolveLevels(server, mailbox, state);
    state.MsgSize = mailboxDword(mailbox, "QuotaMsgSize", 0);
    state.NoMsgs = mailboxDword(mailbox, "QuotaNoMsgs", 0);
    state.TotSize = mailboxDword(mailbox, "QuotaTotSize", 0);
    state.LimitTime = mailboxDword(mailbox, "QuotaLimitTime", 0);
    state.TriggerTime = mailboxDword(mailbox, "QuotaTriggerTime", 0);
    state.LastChecked = mailboxDword(mailbox, "QuotaLastChecked", 0);
    state.WasOverWarning = isLevelSet(state.Warning) && state.Warning < state.MsgSize;
    state.WasOverLimit = isLevelSet(state.Limit) && state.Limit < state.MsgSize;
}

QuotaState::~QuotaState() {
    releaseQuotaState(*this);
}

void releaseQuotaState(QuotaState& state) {
    if (state.Mutex != nullptr) {
        ReleaseMutex(state.Mutex);
        CloseHandle(state.Mutex);
        state.Mutex = nullptr;
    }
}

bool writeQuotaState(MailboxHandle* mailbox, QuotaState& state) {
    DWORD error = ERROR_SUCCESS;
    if (state.Changed) {
        // One commit for the eight: the counters land together, and a
        // delivery pays for one sync instead of eight.
        HiveGroup group;
        // Every one is tried: a failure of one must not leave the rest stale.
        writeDword(mailbox, "QuotaLimit", state.StoredLimit, error);
        writeDword(mailbox, "QuotaTrigger", state.StoredTrigger, error);
        writeDword(mailbox, "QuotaMsgSize", state.MsgSize, error);
        writeDword(mailbox, "QuotaNoMsgs", state.NoMsgs, error);
        writeDword(mailbox, "QuotaTotSize", state.TotSize, error);
        writeDword(mailbox, "QuotaLimitTime", state.LimitTime, error);
        writeDword(mailbox, "QuotaTriggerTime", state.TriggerTime, error);
        writeDword(mailbox, "QuotaLastChecked", state.LastChecked, error);
        DWORD committed = group.commit();
        if (error == ERROR_SUCCESS)
            error = committed;
    }
    releaseQuotaState(state);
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
