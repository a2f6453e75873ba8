// The dial-up manager: the dialling schedule, the dial-up thread that keeps
// the line while there is work, and hang-up requests.
//
// States (DialupStatus): Idle 1 -> Dialling 2 when a pass starts the thread;
// Dialling -> Idle (no mail for a plain entry, or a failed dial) or ->
// InitialWait 5 -> Connected 3, or straight to Connected; Connected ->
// HangingUp 4 (maximum time used, hang-up accepted, link lost) -> Idle. Only
// the dial-up thread leaves Idle's successors; at most one runs. The state
// lock and the schedule lock are never held together, and neither is held
// while the domain queue's lock is taken.
#include "services/outbearer/remote/dialup.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/service.h"
#include "services/outbearer/spool_files.h"
#include "services/outbearer/shell_command.h"
#include "services/outbearer/queue/router.h"
#include "services/outbearer/queue/domain_queue.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "basekit.h"
#include "postkit_log.h"
#include "postkit_requests.h"
#include "services/framework/perf_counters.h"
#include "services/framework/service_config.h"

namespace outbearer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDialWaitTicks = 60;
constexpr int kHangUpPolls = 10;
constexpr size_t kActiveConnectionsOffset = 12;
constexpr size_t kHistoryLimit = 64;
// A trigger still running after this long is ended with its process group:
// on the queue thread it would hold up all mail, on the dial-up thread the
// line it was run for.
constexpr int64_t kTriggerTimeoutMs = 10 * 60 * 1000;

DialupHooks hooks;

std::mutex stateLock;
std::condition_variable stateChanged;
DWORD state = DialupIdle;
bool initialised = false;
bool stopping = false; // the service stops: hang up at once, start nothing
bool threadRunning = false;
bool hangUpSignalled = false; // the hang-up event (manual reset)
bool linkLoaded = false;
std::vector<DWORD> history;

// Readable from the stop on (an eventfd, drained by the start): ends a
// trigger still running, so no command of the service outlives it.
int triggerStop = -1;

std::mutex scheduleLock;
int64_t nextTime = kDialupNever;
bool nextUnconditional = false;

int64_t now() {
    return hooks.Now != nullptr ? hooks.Now() : static_cast<int64_t>(::time(nullptr));
}

int tickMs() {
    return hooks.TickMs > 0 ? hooks.TickMs : 1000;
}

DWORD dword(ServerHandle* server, const char* name, DWORD fallback) {
    DWORD value = fallback;
    if (!GetDwordProperty(server, nullptr, name, &value))
        value = fallback;
    return value;
}

std::string text(ServerHandle* server, const char* name) {
    char* value = GetAllocatedStringProperty(server, nullptr, name);
    if (value == nullptr)
        return "";
    std::string out = value;
    GlobalFree(value);
    return out;
}

void setState(ServerHandle* server, DWORD value) {
    {
        std::lock_guard guard(stateLock);
        state = value;
        if (history.size() >= kHistoryLimit)
            history.erase(history.begin());
        history.push_back(value);
    }
    stateChanged.notify_all();
    SetMailServerProperty(server, nullptr, REG_DWORD, "DialupStatus", &value, sizeof value);
}

bool isStopping() {
    std::lock_guard guard(stateLock);
    return stopping;
}

// Waits up to ms for the hang-up event; true when it was set (and resets it).
bool waitForHangUp(int ms) {
    std::unique_lock lock(stateLock);
    bool set = stateChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                     [] { return hangUpSignalled || stopping; });
    if (set)
        hangUpSignalled = false;
    return set;
}

// Sleeps ms unless the service stops meanwhile; false when it stops.
bool sleepUnlessStopping(int64_t ms) {
    std::unique_lock lock(stateLock);
    return !stateChanged.wait_for(lock, std::chrono::milliseconds(ms), [] { return stopping; });
}

std::string localTimeText(ServerHandle* server) {
    char format[64] = "";
    if (!GetLoggingStringProperty(server, "LogTimeFormat", format, sizeof format) ||
        format[0] == '\0')
        CopyStringBounded(format, "%c", sizeof format);
    time_t t = static_cast<time_t>(now());
    struct tm local {};
    char out[128] = "";
    if (::localtime_r(&t, &local) != nullptr)
        ::strftime(out, sizeof out, format, &local);
    return out;
}

struct Logging {
    LogRecord* Record = nullptr;
    DWORD Error = 0;
    DWORD Operation = 0;
};

void logError(const Logging& log, DWORD id, const std::vector<std::string>& inserts) {
    if (log.Error == 0)
        return;
    // Walked, not indexed: GCC's -O3 bounds check misreads inserts[1] of a
    // one-element list inlined here.
    const char* a = nullptr;
    const char* b = nullptr;
    for (const std::string& insert : inserts) {
        if (a == nullptr)
            a = insert.c_str();
        else if (b == nullptr)
            b = insert.c_str();
    }
    XLogAppendToRecord(LOG_TYPE_ERR, log.Record, log.Error, id, static_cast<DWORD>(inserts.size()),
                       a, b);
}

void logOperation(const Logging& log, DWORD id, const std::string& entry, const std::string& at) {
    if (log.Operation != 0)
        XLogAppendToRecord(LOG_TYPE_OPR, log.Record, log.Operation, id, 2, entry.c_str(),
                           at.c_str());
}

// Parses one schedule: entries of up to four digits, "u" right after one
// makes it unconditional; anything else separates.
struct ScheduleEntry {
    std::string Digits;
    bool Unconditional = false;
};
std::vector<ScheduleEntry> parseSchedule(const std::string& text) {
    std::vector<ScheduleEntry> entries;
    for (size_t i = 0; i < text.size();) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        ScheduleEntry entry;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            if (entry.Digits.size() < 4)
                entry.Digits += text[i];
            ++i;
        }
        if (i < text.size() && (text[i] == 'u' || text[i] == 'U')) {
            entry.Unconditional = true;
            ++i;
        }
        entries.push_back(entry);
    }
    return entries;
}

// The wall-clock reading of an instant, as seconds of a calendar without
// time zones (so readings compare and normalise like times).
int64_t wallClock(time_t instant) {
    struct tm local {};
    if (::localtime_r(&instant, &local) == nullptr)
        return 0;
    return static_cast<int64_t>(::timegm(&local));
}

// The instant of a local time of the calendar: where it occurs twice (the
// clock put back) the first, so an entry runs once; where it is skipped (the
// clock put forward) the first moment after the gap, so it still runs.
int64_t localInstant(struct tm wanted) {
    wanted.tm_isdst = 0;
    const int64_t wall = static_cast<int64_t>(::timegm(&wanted)); // also normalises
    int64_t found = -1;
    int64_t low = -1;
    int64_t high = -1;
    for (int dst : {0, 1}) {
        struct tm t = wanted;
        t.tm_isdst = dst;
        time_t at = ::mktime(&t);
        if (at == static_cast<time_t>(-1))
            continue;
        if (wallClock(at) == wall && (found < 0 || at < found))
            found = at;
        low = low < 0 || at < low ? at : low;
        high = at > high ? at : high;
    }
    if (found >= 0 || low < 0)
        return found;
    // In a gap: the first instant whose reading is past the wanted one.
    while (low < high) {
        int64_t middle = low + (high - low) / 2;
        if (wallClock(static_cast<time_t>(middle)) >= wall)
            high = middle;
        else
            low = middle + 1;
    }
    return high;
}

int64_t entryTime(const struct tm& day, int addDays, const std::string& digits) {
    struct tm t = day;
    t.tm_mday += addDays;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 0;
    if (digits.size() >= 2) {
        int hour = (digits[0] - '0') * 10 + (digits[1] - '0');
        // Hours up to 59 stay and run into the next day.
        t.tm_hour = hour >= 60 ? 23 : hour;
    }
    if (digits.size() >= 4) {
        int minute = (digits[2] - '0') * 10 + (digits[3] - '0');
        t.tm_min = minute >= 60 ? 59 : minute;
    }
    return localInstant(t);
}

// Under the schedule lock.
void computeNextLocked(ServerHandle* server, int64_t when) {
    char* weekdayText = GetAllocatedStringProperty(server, nullptr, "WeekdaySchedule");
    char* weekendText = GetAllocatedStringProperty(server, nullptr, "WeekendSchedule");
    if (weekdayText == nullptr || weekendText == nullptr) {
        if (weekdayText != nullptr)
            GlobalFree(weekdayText);
        if (weekendText != nullptr)
            GlobalFree(weekendText);
        return;
    }
    std::vector<ScheduleEntry> weekday = parseSchedule(weekdayText);
    std::vector<ScheduleEntry> weekend = parseSchedule(weekendText);
    GlobalFree(weekdayText);
    GlobalFree(weekendText);
    int64_t next = kDialupNever;
    bool unconditional = false;
    time_t t = static_cast<time_t>(when == 0 ? now() : when);
    struct tm local {};
    if (::localtime_r(&t, &local) != nullptr) {
        local.tm_sec = 0;
        char current[8];
        std::snprintf(current, sizeof current, "%02d%02d", local.tm_hour, local.tm_min);
        int day = local.tm_wday; // 0 Sunday
        bool weekendDay = day == 0 || day == 6;
        const auto& today = weekendDay ? weekend : weekday;
        const auto& tomorrow = day == 5 || day == 6 ? weekend : weekday;
        const ScheduleEntry* chosen = nullptr;
        int addDays = 0;
        // An entry whose time today is not ahead of the instant already ran:
        // in the hour the clock is put back, its reading comes round again.
        for (const ScheduleEntry& e : today)
            if (e.Digits > std::string(current) && entryTime(local, 0, e.Digits) > t) {
                chosen = &e;
                break;
            }
        if (chosen == nullptr && !tomorrow.empty()) {
            chosen = &tomorrow.front();
            addDays = 1;
        }
        if (chosen == nullptr) {
            if (day == 5 || day == 6) {
                if (!weekday.empty()) {
                    chosen = &weekday.front();
                    addDays = day == 5 ? 3 : 2;
                }
            } else if (!weekend.empty()) {
                chosen = &weekend.front();
                addDays = 6 - day;
            }
        }
        if (chosen != nullptr) {
            next = entryTime(local, addDays, chosen->Digits);
            unconditional = chosen->Unconditional;
        }
    }
    nextTime = next;
    nextUnconditional = unconditional;
    // Every write is a durable commit and passes recompute often: only
    // changed values are written.
    // Unsigned: a time after 2038 is still a time; the mark stays the mark.
    DWORD stored = static_cast<DWORD>(
        IsNeverTime(next) || next < 0 || next > 0xFFFFFFFFLL ? kDialupNever : next);
    DWORD flag = unconditional ? 1 : 0;
    auto store = [&](const char* name, DWORD value) {
        DWORD old = 0;
        if (!GetDwordProperty(server, nullptr, name, &old) || old != value)
            SetMailServerProperty(server, nullptr, REG_DWORD, name, &value, sizeof value);
    };
    store("DialupTime", stored);
    store("DialupUnconditionally", flag);
    store("DialupNow", 0);
}

// Mail waits for a dial-up domain: a domain folder holding a recipient file.
bool isMailWaiting(ServerHandle* server) {
    std::string domains = SpoolPaths.Domains;
    for (const std::string& name : ListSubdirectories(domains)) {
        if (name == "$local$")
            continue;
        std::string path = domains + "/" + name;
        if (IsDialupDomain(server, DomainOfDirectory(path).c_str()) &&
            !ListFiles(path, "RCP").empty())
            return true;
    }
    return false;
}

bool dialConnection(ServerHandle* server, const std::string& entry, const Logging& log) {
    std::string user = text(server, "DialupUserName");
    std::string stored = text(server, "DialupPassword");
    char password[256] = "";
    if (!stored.empty())
        UnscramblePassword(stored.c_str(), password, sizeof password);
    std::string errorText;
    DWORD error = DialLink(server, entry, user, password, &errorText);
    explicit_bzero(password, sizeof password);
    if (error == ERROR_FILE_NOT_FOUND) {
        // No dialler: as without the library, dialling is off from now on.
        std::string name;
        IsDialCommandAvailable(server, &name);
        {
            std::lock_guard guard(stateLock);
            linkLoaded = false;
        }
        LogServiceError(server, kMsgDialupNotLoaded, name.c_str(), nullptr);
        return false;
    }
    if (error == 0) {
        // The command only starts the link; it counts once the status is up.
        for (int tick = 0; tick < kDialWaitTicks && !isStopping(); ++tick) {
            DWORD link = 0;
            std::string statusText;
            if (GetLinkStatus(server, entry, &link, &statusText) == 0 && link == kLinkUp) {
                logOperation(log, kMsgDialupEstablished, entry, localTimeText(server));
                return true;
            }
            if (!sleepUnlessStopping(tickMs()))
                break;
        }
        if (errorText.empty())
            errorText = "The link did not come up.";
        std::string ignored;
        HangUpLink(server, entry, &ignored);
    }
    logError(log, kMsgDialupDialFailed, {entry, errorText});
    return false;
}

void hangUpConnection(ServerHandle* server, const std::string& entry, const Logging& log) {
    std::string errorText;
    DWORD error = HangUpLink(server, entry, &errorText);
    if (error != 0) {
        logError(log, kMsgDialupHangUpFailed, {entry, errorText});
        return;
    }
    DWORD last = 0;
    for (int poll = 0; poll < kHangUpPolls; ++poll) {
        DWORD link = 0;
        last = GetLinkStatus(server, entry, &link, &errorText);
        if (last == kLinkGone) {
            logOperation(log, kMsgDialupHungUp, entry, localTimeText(server));
            return;
        }
        sleepUnlessStopping(tickMs() / 2);
    }
    if (errorText.empty())
        errorText = "Error code: " + std::to_string(last) + "\r\n";
    logError(log, kMsgDialupHangUpStatus, {entry, errorText});
}

// Holds the line until the maximum time, an accepted hang-up or a lost link.
void holdLine(ServerHandle* server, const std::string& entry, const Logging& log) {
    DWORD timeMin = dword(server, "DialupTimeMin", 120);
    DWORD timeMax = dword(server, "DialupTimeMax", 1800);
    // A signal raised while the trigger ran is kept: a forced hang-up asked
    // for meanwhile must not be lost, and an ordinary one is only checked.
    for (int64_t remaining = timeMax; remaining > 0;) {
        if (waitForHangUp(tickMs())) {
            if (isStopping() || remaining < static_cast<int64_t>(timeMax) - timeMin ||
                dword(server, "DialupNow", 0) == DIALUP_ACTION_HANG_UP)
                return;
        }
        DWORD link = 0;
        std::string errorText;
        DWORD error = GetLinkStatus(server, entry, &link, &errorText);
        if (error == kLinkGone || (error == 0 && link == kLinkDown)) {
            logError(log, kMsgDialupLinkLost, {});
            return;
        }
        if (error != 0) {
            logError(log, kMsgDialupLinkError,
                     {errorText.empty() ? std::to_string(error) : errorText});
            return;
        }
        if (link != kLinkUp) {
            logError(log, kMsgDialupUnexpectedState, {std::to_string(link)});
            return;
        }
        --remaining;
    }
}

void dialupThread(ServerHandle* server, bool unconditional) {
    Logging log;
    GetLoggingFlag(server, "ErrorDialup", &log.Error);
    GetLoggingFlag(server, "OperationDialup", &log.Operation);
    log.Record = XLogOpenRecord(server, kServiceName);
    std::string entry = text(server, "PhonebookEntryName");
    if ((unconditional || isMailWaiting(server)) && !isStopping() &&
        dialConnection(server, entry, log)) {
        DWORD wait = dword(server, "DialupInitialWait", 0);
        bool going = true;
        if (wait > 0) {
            setState(server, DialupInitialWait);
            going = sleepUnlessStopping(static_cast<int64_t>(wait) * 1000);
        }
        if (going) {
            MakeDialupDomainsDue(server);
            setState(server, DialupConnected);
            RunDeliveryTrigger(server, log.Record);
            holdLine(server, entry, log);
        }
        setState(server, DialupHangingUp);
        hangUpConnection(server, entry, log);
    }
    XLogCloseRecord(log.Record);
    ComputeNextDialup(server, 0);
    setState(server, DialupIdle);
    std::lock_guard guard(stateLock);
    threadRunning = false;
    stateChanged.notify_all();
}

bool loadLink(ServerHandle* server) {
    std::string name;
    bool available = IsDialCommandAvailable(server, &name);
    std::lock_guard guard(stateLock);
    linkLoaded = available;
    return available;
}

void signalHangUp() {
    std::lock_guard guard(stateLock);
    if (state == DialupIdle)
        return;
    hangUpSignalled = true;
    stateChanged.notify_all();
}

} // namespace

void SetDialupHooks(const DialupHooks& h) {
    hooks = h;
}

ShellRunner DialupCommandRunner() {
    return hooks.Run != nullptr ? hooks.Run : RunShellCommand;
}

DWORD GetDialupState() {
    std::lock_guard guard(stateLock);
    return state;
}

std::vector<DWORD> DialupStateHistory() {
    std::lock_guard guard(stateLock);
    return history;
}

int64_t NextDialupTime(bool* unconditional) {
    std::lock_guard guard(scheduleLock);
    if (unconditional != nullptr)
        *unconditional = nextUnconditional;
    return nextTime;
}

void ComputeNextDialup(ServerHandle* server, int64_t when) {
    std::lock_guard guard(scheduleLock);
    computeNextLocked(server, when);
}

bool IsDialupDue(ServerHandle* server, bool* unconditional) {
    if (dword(server, "DialupNow", 0) == DIALUP_ACTION_DIAL) {
        *unconditional = true;
        return true;
    }
    std::lock_guard guard(scheduleLock);
    int64_t current = now();
    if (IsNeverTime(nextTime) || current < nextTime) {
        computeNextLocked(server, current);
        return false;
    }
    *unconditional = nextUnconditional;
    return true;
}

DWORD GetReceiverActiveConnections() {
    // Read only and never created: an absent receiver has no connections.
    std::string name = SharedAreaObjectName("Intakegate_COUNTER_BLOCK");
    int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct stat st {};
    DWORD count = 0;
    // Only the receiver's own block counts: any user may make an object of that name.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size >= static_cast<off_t>(kActiveConnectionsOffset + 4)) {
        void* view = ::mmap(nullptr, kActiveConnectionsOffset + 4, PROT_READ, MAP_SHARED, fd, 0);
        if (view != MAP_FAILED) {
            count = __atomic_load_n(reinterpret_cast<const uint32_t*>(static_cast<char*>(view) +
                                                                      kActiveConnectionsOffset),
                                    __ATOMIC_RELAXED);
            ::munmap(view, kActiveConnectionsOffset + 4);
        }
    }
    ::close(fd);
    return count;
}

void RunDeliveryTrigger(ServerHandle* server, LogRecord* record) {
    if (dword(server, "DeliveryTriggerEnabled", 0) == 0)
        return;
    std::string command = text(server, "DeliveryTriggerCommand");
    if (command.empty())
        return;
    ShellResult result;
    // Its exit code is its own; one that does not end is ended at the bound
    // (or the stop) and logged as a failure.
    int64_t bound = hooks.TriggerTimeoutMs > 0 ? hooks.TriggerTimeoutMs : kTriggerTimeoutMs;
    bool ran = hooks.Run != nullptr
                   ? hooks.Run(command, nullptr, -1, bound, &result)
                   : RunShellCommandUntil(command, nullptr, -1, -1, bound, triggerStop, &result);
    if (ran && !result.TimedOut)
        return;
    DWORD flag = 0;
    GetLoggingFlag(server, "ErrorDialup", &flag);
    if (flag == 0)
        return;
    LogRecord* own = record != nullptr ? record : XLogOpenRecord(server, kServiceName);
    XLogAppendToRecord(LOG_TYPE_ERR, own, flag, kMsgDialupTriggerFailed, 1, command.c_str());
    if (own != record)
        XLogCloseRecord(own);
}

BOOL InitDialupManager(ServerHandle* server) {
    if (triggerStop < 0)
        triggerStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    uint64_t drained = 0;
    if (triggerStop >= 0 && ::read(triggerStop, &drained, sizeof drained) < 0)
        drained = 0; // nothing was signalled
    {
        std::lock_guard guard(stateLock);
        initialised = true;
        stopping = false;
        hangUpSignalled = false;
        threadRunning = false;
        history.clear();
    }
    if (dword(server, "DialupEnabled", 0) != 0 && !loadLink(server)) {
        std::string name;
        IsDialCommandAvailable(server, &name);
        LogServiceError(server, kMsgDialupNotLoaded, name.c_str(), nullptr);
    }
    if (dword(server, "DialupNow", 0) != DIALUP_ACTION_DIAL)
        ComputeNextDialup(server, 0);
    setState(server, DialupIdle);
    return TRUE;
}

bool TermDialupManager(ServerHandle* server, int waitMs) {
    if (triggerStop >= 0) {
        uint64_t one = 1;
        if (::write(triggerStop, &one, sizeof one) < 0)
            one = 0; // an eventfd's count cannot overflow from here
    }
    {
        std::lock_guard guard(stateLock);
        if (!initialised)
            return true;
        // The line is dropped at once, whatever the minimum time says.
        stopping = true;
        hangUpSignalled = state != DialupIdle;
    }
    stateChanged.notify_all();
    bool ended;
    {
        std::unique_lock lock(stateLock);
        ended = stateChanged.wait_for(lock, std::chrono::milliseconds(waitMs),
                                      [] { return !threadRunning; });
        if (ended)
            initialised = false;
    }
    if (!ended) {
        // The thread is held up (a trigger that does not end): the line is
        // dropped from here, since the process ends without waiting for it.
        std::string ignored;
        HangUpLink(server, text(server, "PhonebookEntryName"), &ignored);
    }
    return ended;
}

void RunDialupStep(ServerHandle* server) {
    DWORD current;
    {
        std::lock_guard guard(stateLock);
        if (!initialised || stopping)
            return;
        current = state;
    }
    if (current != DialupIdle) {
        // Only a signal: the thread decides, so the pass never waits here.
        if (dword(server, "DialupNow", 0) == DIALUP_ACTION_HANG_UP ||
            (CountDialupDomains(server, false) == 0 && GetReceiverActiveConnections() == 0))
            signalHangUp();
        return;
    }
    bool unconditional = false;
    if (!IsDialupDue(server, &unconditional))
        return;
    bool enabled = dword(server, "DialupEnabled", 0) != 0;
    if (enabled) {
        bool loaded;
        {
            std::lock_guard guard(stateLock);
            loaded = linkLoaded;
        }
        if (!loaded)
            enabled = loadLink(server);
    }
    if (!enabled) {
        MakeDialupDomainsDue(server);
        RunDeliveryTrigger(server, nullptr);
        ComputeNextDialup(server, 0);
        return;
    }
    {
        std::lock_guard guard(stateLock);
        threadRunning = true;
    }
    setState(server, DialupDialling);
    try {
        std::thread(dialupThread, server, unconditional).detach();
    } catch (...) {
        // The next time stays: the next pass tries again.
        setState(server, DialupIdle);
        std::lock_guard guard(stateLock);
        threadRunning = false;
        return;
    }
    // Delivery threads start once the line is up (or after 30 s).
    std::unique_lock lock(stateLock);
    stateChanged.wait_for(lock, std::chrono::seconds(30),
                          [] { return state != DialupDialling || stopping; });
}

} // namespace outbearer
