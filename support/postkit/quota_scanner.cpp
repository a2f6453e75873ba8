// QtaScanner and QtaScanTerminate: the day-long pass over every mailbox (deletions, expiry,
// recount, totals).
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mailshelf.h"
#include "platform/named_event.h"
#include "realmhub.h"
#include "support/postkit/quota_internal.h"
#include "support/postkit/messages.h"

using namespace postkit::quota;

namespace {

// The pause per mailbox in the first pass, before there is a count of mailboxes for nextPause to
// work from.
constexpr DWORD kFirstPauseMs = 5000;
constexpr int64_t kWrappedScanMs = 86400000; // a longer scan is taken as a clock jump: 0
constexpr uint64_t kSecondsPerDay = 86400;
constexpr const char* kSourceName = "Outbearer";

std::mutex g_stopLock;   // guards the stop event's handle
HANDLE g_stop = nullptr; // process-local, manual reset; lives while the scanner runs
// Changed under g_stopLock but read without it, so the loops can look at it between mailboxes at
// no cost.
std::atomic<bool> g_running{false};
std::atomic<DWORD> g_firstPause{kFirstPauseMs};

// Taken from the steady clock, so setting the system's time does not disturb the pacing of the
// scan.
int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for the given time or until the scanner is told to stop, whichever comes first. The event
// is manual reset, so once it is set later calls return at once too.
void pause(DWORD milliseconds) {
    HANDLE stop = nullptr;
    {
        // The lock covers only the copying of the handle. Waiting under it would keep
        // QtaScanTerminate from setting the event. The handle stays open meanwhile, since only the
        // scanner's own thread closes it, after its last pause.
        std::lock_guard<std::mutex> guard(g_stopLock);
        stop = g_stop;
    }
    if (stop != nullptr && g_running)
        WaitForSingleObject(stop, milliseconds);
}

// The names an enumeration gives, in the reverse of its order.
template <class Next> std::vector<std::string> reversedNames(Next next) {
    // All names are collected before one is used, so the enumeration can be closed before
    // mailboxes are opened or destroyed. Names given as a, b, c come back as c, b, a.
    std::vector<std::string> names;
    char name[MV_PATH_SIZE] = "";
    for (;;) {
        // Set again for each name, since the call may leave the length of the last one there.
        DWORD length = sizeof name;
        if (!next(name, &length))
            break;
        names.emplace_back(name, strnlen(name, sizeof name));
    }
    return {names.rbegin(), names.rend()};
}

std::vector<std::string> domainNames(ServerHandle* server) {
    DomainEnumeration* e = StartDomainEnumeration(server, TRUE);
    // An enumeration that cannot start gives an empty list, so the pass goes over no domain.
    if (e == nullptr)
        return {};
    auto names = reversedNames(
        [&](char* name, DWORD* length) { return FindNextDomain(e, name, length) != FALSE; });
    CloseDomainEnumeration(e);
    return names;
}

std::vector<std::string> mailboxNames(ServerHandle* server, const std::string& domain) {
    MailboxEnumeration* e = StartMailboxEnumeration(server, domain.c_str());
    if (e == nullptr)
        return {};
    auto names = reversedNames([&](char* name, DWORD* length) {
        LONG plugin = 0;
        return FindNextMailbox(e, name, length, &plugin) != FALSE;
    });
    CloseMailboxEnumeration(e);
    return names;
}

// The fallback also stands in when the domain cannot be opened, so the caller cannot tell that
// from a property that is not set.
DWORD domainDword(ServerHandle* server, const std::string& domain, const char* name,
                  DWORD fallback) {
    DomainHandle* handle = OpenDomain(server, domain.c_str());
    if (handle == nullptr)
        return fallback;
    DWORD value = 0;
    DWORD size = sizeof value;
    BOOL ok = GetDomainProperty(handle, name, &value, &size, nullptr);
    CloseDomain(handle);
    return ok ? value : fallback;
}

// A lifetime: the mailbox's own, else the domain default, else the server's.
DWORD lifetime(ServerHandle* server, MailboxHandle* mailbox, const std::string& domain,
               const char* own, const char* domainDefault, const char* serverDefault) {
    // 0xFFFFFFFF stands for not set and passes the question on; 0 is an answer and ends it. With 0
    // on the mailbox and 30 on its domain the result is 0 and nothing expires. At the server a
    // missing value reads as 0 too.
    DWORD value = mailboxDword(mailbox, own, 0xFFFFFFFFu);
    if (value == 0xFFFFFFFFu)
        value = domainDword(server, domain, domainDefault, 0xFFFFFFFFu);
    if (value == 0xFFFFFFFFu)
        value = serverDword(server, serverDefault, 0);
    return value;
}

void appendText(LogRecord* record, DWORD destinations, const std::string& text) {
    const char* inserts[1] = {text.c_str()};
    XLogAppendToRecordArray(LOG_TYPE_EXP, record, destinations, postkit::kMsgText, 1, inserts);
}

// One of the mailbox store's folders of the mailbox; "" when it has none.
std::string shelfDirectory(MailboxHandle* mailbox, BOOL (*get)(MailboxHandle*, char*, DWORD*)) {
    char buffer[MAILSHELF_PATH_SIZE];
    DWORD size = sizeof buffer;
    // A folder that cannot be had is an ordinary case here, so the thread's last error is left as
    // it was.
    DWORD saved = GetLastError();
    std::string folder = get(mailbox, buffer, &size) ? buffer : "";
    SetLastError(saved);
    return folder;
}

void setDword(MailboxHandle* mailbox, const char* name, DWORD value) {
    SetMailboxProperty(mailbox, REG_DWORD, name, &value, sizeof value);
}

// Takes bytes and holds the result at the largest DWORD: 2^42 bytes are 2^32 KB, one too many, and
// are stored as 0xFFFFFFFF rather than as 0.
DWORD clampKb(uint64_t bytes) {
    uint64_t kb = kbOf(bytes);
    return kb > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(kb);
}

DWORD clampCount(uint64_t count) {
    return count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(count);
}

// Sums over the mailboxes of one domain in bytes, rounded to KB only when stored. The 64-bit
// fields keep large domains from wrapping.
struct DomainTotals {
    uint64_t MessageBytes = 0;
    uint64_t AllBytes = 0;
    uint64_t Messages = 0;
    uint64_t Expired = 0;
    uint64_t ExpiredBytes = 0;
};

// Sums over the domains in KB, each domain rounded up before it is added, so the site's figure
// follows the figures stored for the domains.
struct SiteTotals {
    uint64_t MessageKb = 0;
    uint64_t AllKb = 0;
    uint64_t Messages = 0;
};

// Runs passes over the site: pass() goes through the domains and their mailboxes, and
// scanMailbox() converts, deletes, expires and recounts one mailbox and adds its sizes to the
// domain's totals. One object serves all passes of a QtaScanner call, so updated_ carries over
// from pass to pass.
class Scanner {
  public:
    Scanner(ServerHandle* server, DWORD updated) : server_(server), updated_(updated) {}
    // One pass; false when it was stopped before its end.
    bool pass(DWORD pauseMs, uint64_t& counted);

  private:
    // Scans one mailbox; true when it counts.
    bool scanMailbox(const std::string& domain, const std::string& name, DomainTotals& totals);
    void convertSuspension(const std::string& domain, const std::string& name);
    void destroyTagged(const std::string& domain, const std::string& name,
                       const std::string& directory);
    bool expireMailbox(MailboxHandle* mailbox, const std::string& domain, const std::string& name,
                       const std::string& directory, DWORD life, LogRecord* record);
    void storeDomainTotals(const std::string& domain, const DomainTotals& totals);

    ServerHandle* server_;
    // The stage of the suspension conversion: at 0 both steps of convertSuspension run, at 1 the
    // second alone, from 2 on neither. A complete pass raises it to 2.
    DWORD updated_;
};

void Scanner::convertSuspension(const std::string& domain, const std::string& name) {
    if (updated_ == 0) {
        DWORD suspended = 0;
        if (GetOldMailboxStatus(server_, domain.c_str(), name.c_str(), "Suspended", &suspended) &&
            (suspended == 1 || suspended == 2)) {
            // The tags already there are read first and the new one added to them, so the
            // conversion removes none. An old status of 1 adds the client tag, 2 the tag for all.
            DWORD tags = 0;
            GetMailboxAccessKeys(server_, domain.c_str(), name.c_str(), &tags);
            tags |= suspended == 1 ? SuspendTagClient : SuspendTagAll;
            // The tag is stored before the old status is cleared. If the process ends between the
            // two, the next pass finds the status again, and adding the same tag twice changes
            // nothing.
            SetMailboxAccessKeys(server_, domain.c_str(), name.c_str(), tags);
            SetOldMailboxStatus(server_, domain.c_str(), name.c_str(), "Suspended", 0);
        }
    }
    if (updated_ < 2)
        SuspendTagsToAccessKeys(server_, name.c_str(), domain.c_str());
}

// Works from names alone, as the caller has closed the mailbox or could not open it. The directory
// was asked for while it was open.
void Scanner::destroyTagged(const std::string& domain, const std::string& name,
                            const std::string& directory) {
    LogRecord* record = XLogOpenRecord(server_, kSourceName);
    // Without a known directory the mailbox is destroyed with FALSE in place of TRUE, and the log
    // line goes to the file whatever destinations MbxDel has.
    if (!directory.empty()) {
        DestroyMailbox(server_, name.c_str(), domain.c_str(), TRUE, DeletionReasonNone);
        appendText(record, logDestinations(server_, "MbxDel"),
                   "(Tagged Deletion) Mailbox : " + directory + "\r\n");
    } else {
        DestroyMailbox(server_, name.c_str(), domain.c_str(), FALSE, DeletionReasonNone);
        appendText(record, LOG_DEST_FILE,
                   "(Tagged Deletion) Mailbox : " + name + " !!COULD NOT DELETE DIRECTORY!!\r\n");
    }
    XLogCloseRecord(record);
}

// Deletes the mailbox when its last client access, or its creation if it was never accessed, lies
// at least `life` days back. When it answers true the handle is closed, and the caller must not
// use or close it again.
bool Scanner::expireMailbox(MailboxHandle* mailbox, const std::string& domain,
                            const std::string& name, const std::string& directory, DWORD life,
                            LogRecord* record) {
    const DWORD created = mailboxDword(mailbox, "MbxCreationDate", 0);
    const DWORD accessed = mailboxDword(mailbox, "MbxLastAccClient", 0);
    const uint64_t since = accessed != 0 ? accessed : created;
    const uint64_t current = now();
    // Whole days count: with a life of 30, 29 days and 23 hours give 29 and the mailbox stays; at
    // 30 days it goes. It also stays when neither date is known, or when the date lies in the
    // future, where the unsigned difference would wrap to a huge age.
    if (since == 0 || since > current || (current - since) / kSecondsPerDay < life)
        return false;
    CloseMailbox(mailbox);
    DestroyMailbox(server_, name.c_str(), domain.c_str(), TRUE, DeletionReasonNone);
    // The first 24 characters hold the whole date as timeText writes it, "Sun Sep 16 01:03:52
    // 1973"; the cut drops whatever might follow.
    appendText(record, logDestinations(server_, "MbxDel"),
               "MAILBOX DELETED (EXPIRY) Creation: (" + timeText(created).substr(0, 24) +
                   ")  Last access: (" +
                   (accessed != 0 ? timeText(accessed).substr(0, 24) : std::string("none")) +
                   ")  Mailbox: " + directory + "\r\n");
    return true;
}

// The order matters: suspension and tagged deletion come first, as they work by name even for a
// mailbox that does not open; then mailbox expiry, so a mailbox about to go is not walked; then
// the walk, the new counts and the notices. True only when the mailbox was walked and added to the
// totals.
bool Scanner::scanMailbox(const std::string& domain, const std::string& name,
                          DomainTotals& totals) {
    MailboxHandle* mailbox = OpenMailbox(server_, name.c_str(), domain.c_str());
    std::string directory;
    if (mailbox != nullptr) {
        setDword(mailbox, "QuotaScan", 1);
        directory = shelfDirectory(mailbox, ShelfGetMailboxDirectory);
    }
    convertSuspension(domain, name);
    // Starts at 0, so a status that cannot be read leaves the mailbox in place.
    DWORD deleted = 0;
    GetOldMailboxStatus(server_, domain.c_str(), name.c_str(), "Deleted", &deleted);
    if (deleted != 0) {
        if (mailbox != nullptr)
            CloseMailbox(mailbox);
        destroyTagged(domain, name, directory);
        return false;
    }
    if (mailbox == nullptr)
        return false;
    // A mailbox without a creation date gets the current time, so its age for expiry runs from
    // this scan unless a client access is on record.
    if (mailboxDword(mailbox, "MbxCreationDate", 0) == 0)
        setDword(mailbox, "MbxCreationDate", static_cast<DWORD>(now()));
    bool counted = false;
    if (!directory.empty()) {
        LogRecord* record = XLogOpenRecord(server_, kSourceName);
        // Both lives stay 0 when expiry is off, and 0 means that nothing expires: the walk below
        // then only counts.
        DWORD messageLife = 0;
        DWORD mailboxLife = 0;
        if (serverDword(server_, "ExpiryEnabled", 0) != 0) {
            messageLife = lifetime(server_, mailbox, domain, "MessageLife", "DomainDefaultMsgLife",
                                   "ExpiryMsgLife");
            mailboxLife = lifetime(server_, mailbox, domain, "MailboxLife", "DomainDefaultMbxLife",
                                   "ExpiryMbxLife");
        }
        if (mailboxLife != 0 &&
            expireMailbox(mailbox, domain, name, directory, mailboxLife, record)) {
            XLogCloseRecord(record);
            return false; // the mailbox is closed and gone
        }
        ExpiryContext context;
        // Taken once, so the messages of all instances are aged against the same moment.
        context.Now = now();
        context.MessageLife = messageLife;
        context.Record = record;
        context.Destinations = logDestinations(server_, "ExpiryMailbox");
        context.Prefix = directory + "/";
        WalkTotals walked;
        // A missing NbInstances reads 0: one instance, as local delivery counts it.
        DWORD instances = mailboxDword(mailbox, "NbInstances", 0);
        if (instances == 0)
            instances = 1;
        // Each INBOX is asked for after CurInstance is set to its number, and the walks add up in
        // the same totals. With a single instance the property is left alone.
        for (DWORD i = 0; i < instances; ++i) {
            if (instances != 1)
                setDword(mailbox, "CurInstance", i);
            std::string inbox = shelfDirectory(mailbox, ShelfGetInboxDirectory);
            if (!inbox.empty())
                walkFolder(inbox, context, walked);
        }
        QuotaState state;
        readQuotaState(server_, mailbox, state);
        // These replace the stored counters rather than adding to them. Each message is rounded up
        // by itself: 100 and 1500 bytes make 1 + 2 = 3 KB.
        countsOfWalk(walked, state.MsgSize, state.NoMsgs, state.TotSize);
        // What is in flight now was charged and may not be in the folder
        // yet: a count without it would take the charge back.
        if (instances == 1) {
            std::string inbox = shelfDirectory(mailbox, ShelfGetInboxDirectory);
            if (!inbox.empty())
                addInFlight(state, inFlightOf(ledgerKey(inbox)));
        }
        // The counters were set directly and not through addUsage, which would have marked the
        // change; without this line nothing would be written.
        state.Changed = true;
        // Evaluates the new counts, releases the quota mutex and only then sends the notices, so a
        // level crossed by expiry is announced here.
        commitQuotaState(server_, mailbox, state);
        if (walked.Expired != 0) {
            const std::string count = std::to_string(walked.Expired);
            const std::string kb = std::to_string(kbOf(walked.ExpiredBytes));
            const char* inserts[3] = {context.Prefix.c_str(), count.c_str(), kb.c_str()};
            XLogAppendToRecordArray(LOG_TYPE_EXP, record,
                                    logDestinations(server_, "ExpiryMailboxSum"),
                                    postkit::kMsgMailboxExpired, 3, inserts);
            totals.Expired += walked.Expired;
            totals.ExpiredBytes += walked.ExpiredBytes;
        }
        XLogCloseRecord(record);
        // The domain gets what the walk found in the folders, without the charges in flight that
        // the mailbox's own counters include.
        totals.MessageBytes += walked.MessageBytes;
        totals.AllBytes += walked.AllBytes;
        totals.Messages += walked.Messages;
        counted = true;
    }
    CloseMailbox(mailbox);
    return counted;
}

void Scanner::storeDomainTotals(const std::string& domain, const DomainTotals& totals) {
    DomainHandle* handle = OpenDomain(server_, domain.c_str());
    if (handle == nullptr)
        return;
    // Values and names are paired by position. The sizes are still in bytes and go through
    // clampKb; the message count is only capped.
    const DWORD values[4] = {clampKb(totals.MessageBytes), clampCount(totals.Messages),
                             clampKb(totals.AllBytes), static_cast<DWORD>(now())};
    const char* names[4] = {"QuotaMsgSize", "QuotaNoMsgs", "QuotaTotSize", "QuotaLastChecked"};
    for (int i = 0; i < 4; ++i)
        SetDomainProperty(handle, REG_DWORD, names[i], &values[i], sizeof values[i]);
    CloseDomain(handle);
}

bool Scanner::pass(DWORD pauseMs, uint64_t& counted) {
    counted = 0;
    SiteTotals site;
    // The names of all domains are read before the first is scanned; those of a domain's mailboxes
    // when its turn comes.
    for (const std::string& domain : domainNames(server_)) {
        if (!g_running)
            break;
        DomainTotals totals;
        for (const std::string& name : mailboxNames(server_, domain)) {
            if (!g_running)
                break;
            const int64_t start = monotonicMs();
            if (scanMailbox(domain, name, totals))
                ++counted;
            int64_t took = monotonicMs() - start;
            // A measurement that makes no sense counts as no time at all, so the full pause
            // follows.
            if (took < 0 || took > kWrappedScanMs)
                took = 0;
            // The pause fills each mailbox's share of time instead of being added to it: with 5000
            // ms and a scan of 1200 the wait is 3800, and after a scan of 6000 there is none.
            if (took < static_cast<int64_t>(pauseMs))
                pause(static_cast<DWORD>(pauseMs - took));
        }
        // A domain cut short by a stop has partial sums; they are dropped and the figures of the
        // last full scan stay.
        if (g_running) {
            storeDomainTotals(domain, totals);
            site.MessageKb += kbOf(totals.MessageBytes);
            site.AllKb += kbOf(totals.AllBytes);
            site.Messages += totals.Messages;
        }
        // Logged even after a stop, because these messages are already deleted.
        if (totals.Expired != 0) {
            LogRecord* record = XLogOpenRecord(server_, kSourceName);
            const std::string count = std::to_string(totals.Expired);
            const std::string kb = std::to_string(kbOf(totals.ExpiredBytes));
            const char* inserts[3] = {count.c_str(), kb.c_str(), domain.c_str()};
            XLogAppendToRecordArray(LOG_TYPE_EXP, record, logDestinations(server_, "ExpiryDomain"),
                                    postkit::kMsgDomainExpired, 3, inserts);
            XLogCloseRecord(record);
        }
    }
    if (!g_running)
        return false;
    // The site's sums are already in KB, so they are only capped; clampKb would divide them by
    // 1024 again.
    const DWORD values[4] = {clampCount(site.MessageKb), clampCount(site.Messages),
                             clampCount(site.AllKb), static_cast<DWORD>(now())};
    const char* names[4] = {"QuotaSiteMsgSize", "QuotaSiteNoMsgs", "QuotaSiteTotSize",
                            "QuotaSiteLastChecked"};
    for (int i = 0; i < 4; ++i)
        SetMailServerProperty(server_, nullptr, REG_DWORD, names[i], &values[i], sizeof values[i]);
    // Reached only when every listed mailbox was visited. The stage moves on only if the server
    // stored it; otherwise the next pass converts again and tries once more to store it.
    if (updated_ < 2) {
        const DWORD two = 2;
        if (SetMailServerProperty(server_, nullptr, REG_DWORD, "Updated", &two, sizeof two))
            updated_ = 2;
    }
    return true;
}

} // namespace

namespace postkit::quota {

void setFirstPauseForTests(DWORD milliseconds) {
    // Read once, when QtaScanner starts its first pass, so a test sets it beforehand.
    g_firstPause = milliseconds != 0 ? milliseconds : kFirstPauseMs;
}

} // namespace postkit::quota

// Runs in the caller's thread and returns only after QtaScanTerminate or an exception. Answers 0
// then, or 3 at once when the stop event cannot be made.
extern "C" DWORD QtaScanner(ServerHandle* server, const char* directory) {
    setScannerDirectory(directory);
    {
        std::lock_guard<std::mutex> guard(g_stopLock);
        // Manual reset and not yet set. Handle and flag change under one lock, so QtaScanTerminate
        // sees both or neither.
        g_stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        if (g_stop == nullptr)
            return 3;
        g_running = true;
    }
    try {
        Scanner scanner(server, serverDword(server, "Updated", 0));
        DWORD pauseMs = g_firstPause;
        while (g_running) {
            uint64_t counted = 0;
            scanner.pass(pauseMs, counted);
            // The next pass is paced by the number of mailboxes this one counted.
            pauseMs = nextPause(counted);
            deleteOldLogs(server, now());
            // A pass over an empty site has made no pause of its own, and without this one the
            // loop would spin.
            if (counted == 0)
                pause(pauseMs);
        }
    } catch (...) {
        // nothing escapes into the caller's thread; the scanner simply ends
    }
    // Held while the handle is closed and cleared, so QtaScanTerminate cannot set an event that is
    // already gone. The flag is cleared here as well, since after an exception it is still true.
    std::lock_guard<std::mutex> guard(g_stopLock);
    g_running = false;
    CloseHandle(g_stop);
    g_stop = nullptr;
    return 0;
}

// Asks the scanner to stop and returns without waiting for it; a mailbox being scanned is finished
// first. With no scanner running the handle is null and nothing is signalled.
extern "C" void QtaScanTerminate(void) {
    std::lock_guard<std::mutex> guard(g_stopLock);
    // Cleared before the event is set, so a pause that wakes up finds the flag already false and
    // the loops end.
    g_running = false;
    if (g_stop != nullptr)
        SetEvent(g_stop);
}
