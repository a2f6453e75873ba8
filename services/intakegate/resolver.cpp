// The receiver's asynchronous DNS lookups on c-ares, run by one DNS thread.
#include "services/intakegate/resolver.h"

#include "services/framework/ares_turn.h"
#include "services/framework/service_config.h"
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include <algorithm>
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace intakegate {

enum class LookupKind { Reverse, Name, Mx };

// One owner's handle for lookups, used for one lookup at a time and reusable after each
// completion. It lives until the owner has closed it, no lookup is running and no c-ares callback
// is due, because those callbacks still hold its address.
struct AsyncDnsRequest {
    // These three are set when the request is opened and handed back with each completion; the DNS
    // thread only reads them.
    HANDLE port = nullptr;
    ClientConnection* connection = nullptr;
    OVERLAPPED* overlapped = nullptr;
    // The DNS thread's alone from here on.
    char* result = nullptr;
    bool running = false; // a lookup started and its completion not yet posted
    bool closed = false;  // the owner is done with the request
    int inflight = 0;     // c-ares queries whose callback has not run
    // Raised whenever a lookup ends. A callback that carries an older value belongs to a lookup
    // already answered, for example by the deadline.
    uint64_t generation = 0;
    uint64_t deadline = 0; // monotonic ms
    // The client's address of a reverse lookup, kept for the comparison in confirmCallback.
    in_addr address{};
};

namespace {

// What the calling threads hand to the DNS thread. With close set only request is read. The name
// is copied, so the caller's text need not outlive the call.
struct Operation {
    AsyncDnsRequest* request;
    bool close;
    LookupKind kind;
    std::string name;
    in_addr address;
    // The caller's buffer of kDnsResultSize bytes. The DNS thread writes to it until the
    // completion is posted, so it must stay valid until then.
    char* result;
};

// The argument of one c-ares callback: the request and the generation it had when the query was
// sent. Made by pending and deleted by takePending.
struct Pending {
    AsyncDnsRequest* request;
    uint64_t generation;
    LookupKind kind;
};

// Guards the queue only. The requests' working fields, live and the channel need no lock, as they
// belong to the DNS thread while it runs.
std::mutex queueLock;
std::deque<Operation> queue;
std::thread dnsThread;
std::atomic<bool> running{false};
bool enabled = false;
int wakeFd = -1;
ares_channel channel = nullptr;
uint64_t timeoutMs = 180000;
std::vector<AsyncDnsRequest*> live; // requests that started a lookup (DNS thread only)

// The steady clock does not move when the system time is set, so deadlines neither fire early nor
// hang.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Adds one to the eventfd's counter. Several calls before the DNS thread reads it merge into one
// wake-up, which is enough because the thread takes the whole queue each time.
void wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;
}

// The layout that DnsResultCode and DnsResultName read: four bytes of code, then the name with its
// terminator, cut to the space left. Without a name an empty text is written, so the name part can
// be read in either case.
void setResult(AsyncDnsRequest* request, DWORD code, const char* name) {
    std::memcpy(request->result, &code, 4);
    std::snprintf(request->result + 4, kDnsResultSize - 4, "%s", name != nullptr ? name : "");
}

void finish(AsyncDnsRequest* request, DWORD code, const char* name) {
    // Gives each started lookup exactly one completion: whoever comes second, be it callback,
    // deadline or shutdown, finds running cleared and does nothing.
    if (!request->running)
        return;
    // The result has to be complete before the post, since another thread may read the buffer as
    // soon as the completion is queued.
    setResult(request, code, name);
    request->running = false;
    ++request->generation; // later callbacks of this lookup change nothing
    SvcPostQueuedCompletionStatus(
        request->port, 16, reinterpret_cast<ULONG_PTR>(request->connection), request->overlapped);
}

void freeIfDone(AsyncDnsRequest* request) {
    // Called wherever one of these conditions may have changed. The request may be gone
    // afterwards, so callers must not touch it again. One that never started a lookup is not in
    // live and is simply deleted.
    if (!request->closed || request->running || request->inflight > 0)
        return;
    for (auto it = live.begin(); it != live.end(); ++it)
        if (*it == request) {
            live.erase(it);
            break;
        }
    delete request;
}

// Turns c-ares statuses into the codes callers compare. Statuses not listed, such as the
// ARES_EBADRESP set in reverseCallback, come out as 11003.
DWORD statusCode(int status) {
    switch (status) {
    case ARES_SUCCESS:
        return 0;
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
        return 11001;
    case ARES_ENODATA:
        return 11004;
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
        return 11002;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
        return 10060;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
        return ERROR_CANCELLED;
    default:
        return 11003;
    }
}

// A name a reverse lookup may give: it has a dot and only name characters.
bool validHostName(const char* name) {
    // "localhost" fails for lack of a dot, "mail.example.org" passes. The caller has already taken
    // off a trailing dot, which would otherwise satisfy this test for a single label.
    if (std::strchr(name, '.') == nullptr)
        return false;
    // The cast matters: isalnum is undefined for the negative values that bytes above 127 have
    // where char is signed.
    for (const char* p = name; *p != '\0'; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-' && *p != '_' && *p != '.')
            return false;
    return true;
}

Pending* pending(AsyncDnsRequest* request, LookupKind kind) {
    // Counted before the query is handed over, as c-ares may run the callback before its own call
    // returns. Each result must go to exactly one query, or inflight never returns to zero and the
    // request is never freed.
    ++request->inflight;
    return new Pending{request, request->generation, kind};
}

// Takes the callback's Pending; the request when its lookup is still the one
// the callback belongs to, else NULL.
AsyncDnsRequest* takePending(void* arg) {
    auto* p = static_cast<Pending*>(arg);
    AsyncDnsRequest* request = p->request;
    // Compared before the Pending is deleted. The request itself is still there, since this
    // callback is counted in inflight until the line below.
    bool current = p->generation == request->generation && request->running;
    delete p;
    --request->inflight;
    if (!current) {
        // A late callback may have been the last thing that kept a closed request alive. For a
        // current one the caller has to call freeIfDone itself once it has finished.
        freeIfDone(request);
        return nullptr;
    }
    return request;
}

void confirmCallback(void* arg, int status, int, hostent* host) {
    AsyncDnsRequest* request = takePending(arg);
    if (request == nullptr)
        return;
    // The name counts only when it leads back to the client's address.
    bool confirmed = false;
    // One matching address among those returned is enough, so a host with several addresses is
    // confirmed by whichever the client used.
    if (status == ARES_SUCCESS && host != nullptr && host->h_addrtype == AF_INET)
        for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a)
            confirmed = confirmed || std::memcmp(*a, &request->address, 4) == 0;
    if (confirmed) {
        // The name that reverseCallback left in the result buffer before it asked for the forward
        // lookup.
        std::string name = request->result + 4; // setResult may not read its own output
        finish(request, 0, name.c_str());
    } else
        finish(request, 11001, nullptr);
    freeIfDone(request);
}

void reverseCallback(void* arg, int status, int, unsigned char* answer, int length) {
    AsyncDnsRequest* request = takePending(arg);
    if (request == nullptr)
        return;
    hostent* host = nullptr;
    // An answer that cannot be parsed becomes ARES_EBADRESP and is reported as 11003. A parsed one
    // without a name is treated as ARES_ENODATA below and gives 11004.
    if (status == ARES_SUCCESS &&
        ares_parse_ptr_reply(answer, length, &request->address, 4, AF_INET, &host) != ARES_SUCCESS)
        status = ARES_EBADRESP;
    if (status != ARES_SUCCESS || host == nullptr || host->h_name == nullptr) {
        finish(request, statusCode(status == ARES_SUCCESS ? ARES_ENODATA : status), nullptr);
    } else {
        // A copy, so that the trailing dot can be cut off and the hostent freed below.
        std::string name = host->h_name;
        if (!name.empty() && name.back() == '.')
            name.pop_back();
        if (!validHostName(name.c_str())) {
            finish(request, 11001, nullptr);
        } else {
            // Parks the name in the caller's buffer without finishing: running stays true and
            // nothing is posted until confirmCallback has checked it. It has to be there before
            // the call, whose callback may run at once. The deadline set in startLookup covers
            // both queries.
            setResult(request, 0, name.c_str());
            ares_gethostbyname(channel, name.c_str(), AF_INET, confirmCallback,
                               pending(request, LookupKind::Reverse));
        }
    }
    if (host != nullptr)
        ares_free_hostent(host);
    freeIfDone(request);
}

void nameCallback(void* arg, int status, int, hostent* host) {
    AsyncDnsRequest* request = takePending(arg);
    if (request == nullptr)
        return;
    // The caller gets the host's name from the answer, not its address.
    if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr)
        finish(request, 0, host->h_name);
    else
        finish(request, statusCode(status == ARES_SUCCESS ? ARES_ENODATA : status), nullptr);
    freeIfDone(request);
}

// Only the answer's header counts: truncated or RCODE 0 is found, 3 is not
// found, anything else is unusable.
DWORD answerCode(const unsigned char* answer, int length) {
    // A DNS header has 12 bytes; the tests below need bytes 2 and 3 of it.
    if (length < 12)
        return 11003;
    if (answer[2] & 0x02)
        return 0;
    // The low four bits are the RCODE, the rest of the byte is masked off: 0x83 gives 3 and so
    // 11001. An answer with RCODE 0 counts as found even if it holds no MX record.
    switch (answer[3] & 0x0F) {
    case 0:
        return 0;
    case 3:
        return 11001;
    default:
        return 11003;
    }
}

void mxCallback(void* arg, int status, int, unsigned char* answer, int length) {
    AsyncDnsRequest* request = takePending(arg);
    if (request == nullptr)
        return;
    // The answer goes before the status, because c-ares can report an error and still pass the
    // reply that caused it. A reply with RCODE 2 thus gives 11003 by its header, where
    // ARES_ESERVFAIL alone would give 11002.
    if (answer != nullptr && length >= 12)
        finish(request, answerCode(answer, length), nullptr);
    else
        finish(request, statusCode(status), nullptr);
    freeIfDone(request);
}

void startLookup(Operation& op) {
    AsyncDnsRequest* request = op.request;
    // A lookup asked for while another runs on the same request is dropped and gets no completion
    // of its own, so callers wait for the first to complete.
    if (request->running)
        return;
    // A request used again is already listed; a second entry would be left dangling, as freeIfDone
    // removes only one.
    if (std::find(live.begin(), live.end(), request) == live.end())
        live.push_back(request);
    request->result = op.result;
    // Set before the query starts: a callback that runs at once would otherwise be taken for an
    // outdated one.
    request->running = true;
    request->deadline = nowMs() + timeoutMs;
    switch (op.kind) {
    case LookupKind::Reverse: {
        request->address = op.address;
        // The address is in network order, so b[0] is its first number. a.b.c.d is asked for as
        // d.c.b.a.in-addr.arpa, which is 28 characters at most.
        const auto* b = reinterpret_cast<const unsigned char*>(&op.address);
        char name[64];
        std::snprintf(name, sizeof name, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
        ares_query(channel, name, C_IN, T_PTR, reverseCallback,
                   pending(request, LookupKind::Reverse));
        break;
    }
    case LookupKind::Name:
        ares_gethostbyname(channel, op.name.c_str(), AF_INET, nameCallback,
                           pending(request, LookupKind::Name));
        break;
    case LookupKind::Mx:
        ares_query(channel, op.name.c_str(), C_IN, T_MX, mxCallback,
                   pending(request, LookupKind::Mx));
        break;
    }
}

// One turn takes the queued operations, ends overdue lookups and then lets c-ares work, so
// callbacks run on this thread between batches.
void threadMain() {
    while (running) {
        std::deque<Operation> work;
        {
            std::lock_guard guard(queueLock);
            // Swapping empties the queue in one step, so callers are not held up while lookups are
            // started.
            work.swap(queue);
        }
        for (Operation& op : work) {
            if (op.close) {
                // Closing does not cancel. If a lookup is still running, the request stays until
                // that has completed and its callbacks have run.
                op.request->closed = true;
                freeIfDone(op.request);
            } else {
                startLookup(op);
            }
        }
        // Every lookup ends in time, whatever the servers do.
        uint64_t now = nowMs();
        // Collected first, because freeIfDone erases from live and would upset a loop over it.
        std::vector<AsyncDnsRequest*> due;
        for (AsyncDnsRequest* request : live)
            if (request->running && request->deadline <= now)
                due.push_back(request);
        for (AsyncDnsRequest* request : due) {
            // The c-ares query may still be open. Its callback later finds a newer generation,
            // releases its Pending and changes nothing.
            finish(request, 10060, nullptr);
            freeIfDone(request);
        }
        pollfd wake{wakeFd, POLLIN, 0};
        RunAresTurn(channel, &wake);
        if (wake.revents & POLLIN) {
            // Reading sets the eventfd's counter back to zero; left unread it would stay readable
            // and each following poll would return at once.
            uint64_t count;
            ssize_t ignored = ::read(wakeFd, &count, sizeof count);
            (void)ignored;
        }
    }
}

bool enqueue(Operation op) {
    if (!enabled || !running)
        return false;
    {
        std::lock_guard guard(queueLock);
        queue.push_back(std::move(op));
    }
    // After the lock is released, so the thread does not wake only to wait for it.
    wake();
    return true;
}

// "a.b.c.d" texts of the setting, at most five, port 53.
std::string serverList(const char* text) {
    std::string list;
    int count = 0;
    std::string token;
    for (const char* p = text;; ++p) {
        // The terminating zero counts as a separator too, so the last token is added before the
        // loop ends. Tokens that are not IPv4 addresses are passed over without using up one of
        // the five places.
        if (*p == '\0' || *p == ' ' || *p == ',' || *p == '\t' || *p == '\r' || *p == '\n') {
            in_addr parsed{};
            if (!token.empty() && count < 5 && inet_pton(AF_INET, token.c_str(), &parsed) == 1) {
                list += (list.empty() ? "" : ",") + token + ":53";
                ++count;
            }
            token.clear();
            if (*p == '\0')
                break;
        } else {
            token += *p;
        }
    }
    return list;
}

} // namespace

BOOL StartAsyncDns(ServerHandle* server) {
    DWORD seconds = 180;
    // A missing setting and a 0 both give 180 seconds; a timeout of 0 would make each lookup
    // overdue in the turn that starts it.
    if (!GetDwordProperty(server, kServiceName, "AsyncDnsTimeout1", &seconds) || seconds == 0)
        seconds = 180;
    timeoutMs = static_cast<uint64_t>(seconds) * 1000;
    char text[512] = {};
    GetStringProperty(server, nullptr, "DomainNameServer", text, sizeof text);
    std::string servers = serverList(text);
    if (servers.empty()) {
        // Running without a DNS server is logged but is no failure: the service starts, and
        // AsyncDnsAccessOpen returns null because enabled stays false.
        LogServiceError(server, kMsgNoDnsServer, nullptr, nullptr);
        enabled = false;
        return TRUE;
    }
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        LogApiError(server, "ares_library_init", ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ares_options options{};
    // Raw answers for the MX test; DNS only, no search list, random ids and ports.
    options.flags = ARES_FLAG_IGNTC | ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH;
    // Milliseconds for a first try, and the tries per server. timeoutMs limits the whole lookup on
    // top of this.
    options.timeout = 3000;
    options.tries = 2;
    char lookups[] = "b";
    options.lookups = lookups;
    // Zero domains together with ARES_OPT_DOMAINS in the mask sets an empty search list; without
    // the mask bit c-ares would take the system's.
    options.ndomains = 0;
    int mask =
        ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS ||
        ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
        LogApiError(server, "ares_init_options", ERROR_INVALID_PARAMETER);
        // The channel exists when only the server list was rejected, and then has to be destroyed
        // here.
        if (channel != nullptr)
            ares_destroy(channel);
        channel = nullptr;
        return FALSE;
    }
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Must be true before the thread starts, or threadMain could leave its loop at once. It is
    // taken back if the thread cannot be created.
    running = true;
    try {
        dnsThread = std::thread(threadMain);
    } catch (...) {
        running = false;
        LogApiError(server, "_beginthread", ERROR_NOT_ENOUGH_MEMORY);
        ares_destroy(channel);
        channel = nullptr;
        return FALSE;
    }
    enabled = true;
    return TRUE;
}

// The order matters: the thread is stopped and joined first, and only then are live and the
// channel touched from here.
void StopAsyncDns() {
    if (!running)
        return;
    running = false;
    // The thread may be waiting in its turn; without this it would notice the change only when
    // that wait ends.
    wake();
    if (dnsThread.joinable())
        dnsThread.join();
    enabled = false;
    // Lookups still open complete as cancelled.
    for (AsyncDnsRequest* request : std::vector<AsyncDnsRequest*>(live))
        finish(request, ERROR_CANCELLED, nullptr);
    ares_destroy(channel); // callbacks see a changed generation and free
    channel = nullptr;
    // What is left was never closed by its owner. The owner's pointer is dead from here on, and
    // AsyncDnsAccessClose no longer follows it once the resolver has stopped.
    for (AsyncDnsRequest* request : live)
        delete request;
    live.clear();
    ::close(wakeFd);
    wakeFd = -1;
    ares_library_cleanup();
}

AsyncDnsRequest* AsyncDnsAccessOpen(HANDLE port, ClientConnection* connection,
                                    OVERLAPPED* overlapped) {
    if (!enabled || !running)
        return nullptr;
    // Nothing is registered yet; the DNS thread learns of the request with its first operation.
    auto* request = new (std::nothrow) AsyncDnsRequest();
    if (request == nullptr)
        return nullptr;
    request->port = port;
    request->connection = connection;
    request->overlapped = overlapped;
    return request;
}

void AsyncDnsAccessClose(AsyncDnsRequest* request) {
    if (request == nullptr)
        return;
    // Sent through the queue, so it takes effect after the lookups asked for earlier, and the DNS
    // thread does the freeing. The kind is only a filler here. The caller must not use the request
    // again, but a lookup still running will post its completion.
    if (!enqueue(Operation{request, true, LookupKind::Name, {}, {}, nullptr}))
        return; // the resolver stopped: StopAsyncDns frees it
}

// TRUE only means that the lookup was queued; its outcome, failures included, arrives at the port
// and is read from result. A stopped or disabled resolver is reported as ERROR_INVALID_PARAMETER
// as well.
BOOL AsyncDnsGetHostByAddress(AsyncDnsRequest* request, const in_addr* address, char* result) {
    if (request == nullptr || address == nullptr || result == nullptr ||
        !enqueue(Operation{request, false, LookupKind::Reverse, {}, *address, result})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL AsyncDnsGetHostByName(AsyncDnsRequest* request, const char* name, char* result) {
    if (request == nullptr || name == nullptr || *name == '\0' || result == nullptr ||
        !enqueue(Operation{request, false, LookupKind::Name, name, {}, result})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// Only the code in the result is of use here, as mxCallback stores no name.
BOOL AsyncDnsQueryMx(AsyncDnsRequest* request, const char* domain, char* result) {
    if (request == nullptr || domain == nullptr || *domain == '\0' || result == nullptr ||
        !enqueue(Operation{request, false, LookupKind::Mx, domain, {}, result})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

DWORD DnsResultCode(const char* result) {
    DWORD code = 0;
    // Copied bytewise, as a char buffer need not be aligned for a DWORD.
    std::memcpy(&code, result, 4);
    return code;
}

const char* DnsResultName(const char* result) {
    // Points into the caller's buffer and is valid only as long as that is.
    return result + 4;
}

} // namespace intakegate
