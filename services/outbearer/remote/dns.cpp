// The delivery agent's DNS client on c-ares: the server table, the MX query
// and the walk of its raw answer, and address lookups of mail hosts.
//
// One c-ares channel per resolution, on the calling delivery thread. The MX
// query carries a random id from the system's generator (c-ares keeps the id
// of a query it is handed) and c-ares drops answers whose id, question name
// (any case) or type differ; a lost datagram is sent again after a few
// seconds, each try to the next server in the configured order, and the
// whole resolution is cut off at a fixed bound so that a silent server
// defers the domain instead of holding a delivery thread. A truncated answer
// is repeated over TCP and read whole. Every RCODE reaches the agent
// (response checks off), which walks the answer itself.
#include "services/outbearer/remote/dns.h"
#include "services/outbearer/messages.h"
#include "services/outbearer/queue/domain_queue.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netdb.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "basekit.h"
#include "postkit_log.h"
#include "services/framework/ares_turn.h"
#include "services/framework/service_config.h"

#ifndef ERROR_INCORRECT_ADDRESS
// LoadDnsServers sets this as the last error, so it needs a value even where the headers do not
// define it.
#define ERROR_INCORRECT_ADDRESS 1241L
#endif

namespace outbearer {

namespace {

// Each Resolution reads the table and the two time-outs below without a lock, which holds only as
// long as SetDnsServerTable is not called once lookups run.
std::vector<DnsServer> serverTable; // written at start only
DWORD tryTimeoutMs = kDnsTryTimeoutMs;
DWORD lookupTimeoutMs = kDnsLookupTimeoutMs;

// Longer names are clipped to this length by ReadDnsName, not refused.
constexpr size_t kMaxNameLength = 256;
// Compression pointers may be followed 19 deep and the twentieth fails the name, which also ends a
// pointer that leads back to itself.
constexpr int kMaxPointerDepth = 19;

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Does nothing without a log, a record or a destination for this kind, so callers need not check.
// The pointers in texts refer to the caller's strings, which live until the call is over.
void logOpr(DnsLogContext* log, DWORD id, std::initializer_list<std::string> inserts) {
    if (log == nullptr || log->Record == nullptr || log->Operation == 0)
        return;
    std::vector<const char*> texts;
    for (const std::string& s : inserts)
        texts.push_back(s.c_str());
    XLogAppendToRecordArray(LOG_TYPE_OPR, log->Record, log->Operation, id,
                            static_cast<DWORD>(texts.size()), texts.data());
}

void logErr(DnsLogContext* log, DWORD id, std::initializer_list<std::string> inserts) {
    if (log == nullptr || log->Record == nullptr || log->Error == 0)
        return;
    std::vector<const char*> texts;
    for (const std::string& s : inserts)
        texts.push_back(s.c_str());
    XLogAppendToRecordArray(LOG_TYPE_ERR, log->Record, log->Error, id,
                            static_cast<DWORD>(texts.size()), texts.data());
}

// The packet as hex lines in the OPR text log, when that log is on.
void dump(DnsLogContext* log, const uint8_t* packet, size_t length) {
    if (log == nullptr || log->Record == nullptr || (log->Operation & LOG_DEST_FILE) == 0)
        return;
    char line[BK_HEX_DUMP_LINE_SIZE];
    for (size_t at = 0; at < length; at += 16) {
        FormatHexDumpLine(packet + at, static_cast<DWORD>(std::min<size_t>(16, length - at)), line);
        // The line is passed as an insert and not as the format, so that a percent sign in its
        // text column is not taken for a placeholder.
        XLogAppendToRecord(LOG_TYPE_OPR, log->Record, LOG_DEST_FILE, 0, 2, "%1", line);
    }
    XLogAppendToRecord(LOG_TYPE_OPR, log->Record, LOG_DEST_FILE, 0, 1, "\r\n");
}

// Reads the first two bytes, so the caller must have checked that the packet holds at least its
// header.
std::string idText(const uint8_t* packet) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%2.2X%2.2X", packet[0], packet[1]);
    return text;
}

void initLibrary() {
    // The c-ares library initialisation is not meant to run on several threads at once, and
    // resolutions start on any delivery thread.
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One resolution: a channel whose sockets report to the DNS log.
class Resolution {
  public:
    // Any failure here leaves channel_ null instead of throwing. Callers must ask usable() before
    // query or addresses, which use the channel unchecked.
    explicit Resolution(DnsLogContext* log) : log_(log) {
        initLibrary();
        ares_options options{};
        // NOCHECKRESP hands over server failures and refusals as answers, where c-ares would
        // otherwise move on to the next server by itself. NOSEARCH keeps it from appending local
        // domains to a name.
        options.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_NOSEARCH;
        // c-ares doubles the time-out after each round over the servers.
        options.timeout = static_cast<int>(tryTimeoutMs);
        options.tries = kDnsTries;
        // "f" is the hosts file and "b" the name servers, tried in that order by addresses().
        // c-ares copies the string, so a local array is enough.
        char lookups[] = "fb";
        options.lookups = lookups;
        options.ndomains = 0;
        // An option counts only when its bit is in the mask. The domain bit with ndomains 0 asks
        // for an empty search list, and NOROTATE keeps the servers in their configured order.
        int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
                   ARES_OPT_DOMAINS | ARES_OPT_NOROTATE;
        if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
            channel_ = nullptr;
            return;
        }
        // Sized once before the loop, because each node points at its successor inside the vector
        // and growth would leave those pointers dangling.
        std::vector<ares_addr_port_node> nodes(serverTable.size());
        for (size_t i = 0; i < serverTable.size(); ++i) {
            nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            nodes[i].family = AF_INET;
            // The address is already in network byte order, while c-ares expects the ports here in
            // host order.
            nodes[i].addr.addr4.s_addr = serverTable[i].Address;
            nodes[i].udp_port = serverTable[i].Port;
            nodes[i].tcp_port = serverTable[i].Port;
        }
        // Without a server of our own c-ares would keep those of the system's configuration, so an
        // empty table makes the resolution unusable instead.
        if (nodes.empty() || ares_set_servers_ports(channel_, nodes.data()) != ARES_SUCCESS) {
            ares_destroy(channel_);
            // Cleared so that the destructor does not destroy the channel a second time.
            channel_ = nullptr;
            return;
        }
        // Static because the channel keeps using the table after the constructor returns; `this`
        // reaches each callback as its last argument.
        static const ares_socket_functions functions{openSocket, closeSocket, connectSocket,
                                                     receive, sendVector};
        ares_set_socket_functions(channel_, &functions, this);
    }
    // Destroying the channel closes its sockets through closeSocket, which still needs sockets_;
    // the members outlive this body, so the order holds.
    ~Resolution() {
        if (channel_ != nullptr)
            ares_destroy(channel_);
    }
    // The channel holds the address of this object, and a copy would also destroy the same channel
    // twice.
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;

    bool usable() const { return channel_ != nullptr; }

    // Sends the query and waits for its end: c-ares's status, and the answer.
    int query(const std::vector<uint8_t>& packet, const std::string& domain,
              std::vector<uint8_t>& answer, bool& overTcp) {
        // These three belong to one query and are reset before sending, since ares_send may
        // already call sendVector.
        domain_ = domain;
        idLogged_ = false;
        tcpAnswer_ = false;
        Outcome outcome;
        // onAnswer may run before ares_send returns, for instance when sending fails at once; done
        // is then true already and run() does not wait.
        ares_send(channel_, packet.data(), static_cast<int>(packet.size()), onAnswer, &outcome);
        run(outcome.done);
        answer = std::move(outcome.answer);
        overTcp = tcpAnswer_;
        // UDP datagrams were logged as they came in, but TCP data arrives in pieces, so the whole
        // answer is logged here once.
        if (overTcp && !answer.empty()) {
            logOpr(log_, kMsgDnsResponseReceived, {dotted(tcpPeer_)});
            dump(log_, answer.data(), answer.size());
        }
        return outcome.status;
    }

    // The IPv4 addresses of a name: the hosts file, then the servers.
    int addresses(const std::string& name, std::vector<uint32_t>& out) {
        // Results are appended to the caller's vector, and the size limit in onHost counts what it
        // already held.
        HostOutcome outcome;
        outcome.addresses = &out;
        ares_gethostbyname(channel_, name.c_str(), AF_INET, onHost, &outcome);
        run(outcome.done);
        return outcome.status;
    }

  private:
    struct Outcome {
        bool done = false;
        int status = ARES_ETIMEOUT;
        std::vector<uint8_t> answer;
    };
    // Lives on the stack of addresses(), as Outcome does in query(). Neither function may return
    // while c-ares could still call back, which run() ensures.
    struct HostOutcome {
        bool done = false;
        int status = ARES_ETIMEOUT;
        std::vector<uint32_t>* addresses = nullptr;
    };
    struct Socket {
        int type = 0;
        uint32_t peer = 0;
    };

    // The answer buffer belongs to c-ares and is valid only during the callback, so its bytes are
    // copied.
    static void onAnswer(void* arg, int status, int, unsigned char* answer, int length) {
        auto* outcome = static_cast<Outcome*>(arg);
        outcome->done = true;
        outcome->status = status;
        if (status == ARES_SUCCESS && answer != nullptr && length > 0)
            outcome->answer.assign(answer, answer + length);
    }
    static void onHost(void* arg, int status, int, hostent* host) {
        auto* outcome = static_cast<HostOutcome*>(arg);
        outcome->done = true;
        outcome->status = status;
        if (status != ARES_SUCCESS || host == nullptr || host->h_addrtype != AF_INET)
            return;
        for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
            // Addresses beyond the limit are dropped without an error.
            if (outcome->addresses->size() >= kMaxMxAddresses)
                break;
            uint32_t address = 0;
            // The list holds raw bytes with no promise of alignment for a 32-bit read. The family
            // check above guarantees four of them, kept in network order.
            std::memcpy(&address, *a, 4);
            outcome->addresses->push_back(address);
        }
        // A success without an address becomes "no data", which LookupHostAddresses reports as not
        // found.
        if (outcome->addresses->empty())
            outcome->status = ARES_ENODATA;
    }

    // c-ares ends a query once every try timed out; the bound ends it
    // sooner with ARES_ECANCELLED (a temporary failure for the callers).
    void run(const bool& done) {
        const uint64_t deadline = GetTickCount64() + lookupTimeoutMs;
        while (!done) {
            if (GetTickCount64() >= deadline) {
                // Cancelling calls the pending callback before it returns. The outcome thus
                // receives its final status, and c-ares keeps no pointer to the caller's local
                // variable.
                ares_cancel(channel_);
                break;
            }
            RunAresTurn(channel_);
        }
    }

    static ares_socket_t openSocket(int family, int type, int protocol, void* self) {
        // Non-blocking, so that one silent server cannot hold the thread past the deadline in
        // run(); close-on-exec keeps the socket out of commands started meanwhile.
        int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd >= 0)
            static_cast<Resolution*>(self)->sockets_[fd] = Socket{type, 0};
        return fd;
    }
    static int closeSocket(ares_socket_t fd, void* self) {
        // Descriptor numbers are reused, so the entry has to go along with the socket.
        static_cast<Resolution*>(self)->sockets_.erase(fd);
        return ::close(fd);
    }
    static int connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t length,
                             void* arg) {
        auto* self = static_cast<Resolution*>(arg);
        Socket& socket = self->sockets_[fd];
        // The peer is remembered here because later log lines know only the descriptor.
        if (to->sa_family == AF_INET)
            socket.peer = reinterpret_cast<const sockaddr_in*>(to)->sin_addr.s_addr;
        // The MX query starts over UDP, so a stream socket means that the question is being
        // repeated over TCP.
        if (socket.type == SOCK_STREAM)
            logOpr(self->log_, kMsgDnsRetryOverTcp, {dotted(socket.peer)});
        return ::connect(fd, to, length);
    }
    static ares_ssize_t receive(ares_socket_t fd, void* buffer, size_t size, int flags,
                                sockaddr* from, ares_socklen_t* fromLength, void* arg) {
        auto* self = static_cast<Resolution*>(arg);
        ssize_t n = ::recvfrom(fd, buffer, size, flags, from, fromLength);
        const Socket& socket = self->sockets_[fd];
        // A single read may hold just part of a TCP answer or its length prefix. Only the fact and
        // the peer are noted, and query() logs the rest.
        if (n > 0 && socket.type == SOCK_STREAM) {
            self->tcpAnswer_ = true; // logged whole when the answer is complete
            self->tcpPeer_ = socket.peer;
        } else if (n > 0) {
            logOpr(self->log_, kMsgDnsResponseReceived, {dotted(socket.peer)});
            dump(self->log_, static_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
        }
        return n;
    }
    static ares_ssize_t sendVector(ares_socket_t fd, const iovec* vector, int count, void* arg) {
        auto* self = static_cast<Resolution*>(arg);
        const Socket& socket = self->sockets_[fd];
        // The pieces are joined only for the log; the original vector is what gets written below.
        std::vector<uint8_t> data;
        for (int i = 0; i < count; ++i) {
            const auto* base = static_cast<const uint8_t*>(vector[i].iov_base);
            data.insert(data.end(), base, base + vector[i].iov_len);
        }
        // A TCP query travels behind its two length bytes.
        size_t skip = socket.type == SOCK_STREAM ? 2 : 0;
        // Shorter data has no complete DNS header and is sent without being logged, since idText
        // and the dump would have nothing sound to show.
        if (data.size() >= skip + 12) {
            // One line for each query however often it is sent again. The domain is empty for
            // address lookups, which therefore log none.
            if (!self->idLogged_ && !self->domain_.empty()) {
                logOpr(self->log_, kMsgDnsLookingUp, {self->domain_, idText(data.data() + skip)});
                self->idLogged_ = true;
            }
            logOpr(self->log_, kMsgDnsRequestSent, {dotted(socket.peer)});
            dump(self->log_, data.data() + skip, data.size() - skip);
        }
        return ::writev(fd, vector, count);
    }

    DnsLogContext* log_;
    ares_channel channel_ = nullptr;
    std::map<int, Socket> sockets_;
    std::string domain_;
    bool idLogged_ = false;
    bool tcpAnswer_ = false;
    uint32_t tcpPeer_ = 0;
};

// The MX query of the domain; empty when the name cannot be put in one. Its
// id is unpredictable: with the source port it is all that stands between a
// forged answer and the domain's mail.
std::vector<uint8_t> buildQuery(const std::string& domain) {
    // A header with recursion desired (0x01 in the third byte) and one question; the two leading
    // zero bytes are overwritten by the id.
    std::vector<uint8_t> packet = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    arc4random_buf(packet.data(), 2);
    size_t start = 0;
    while (start < domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string::npos)
            end = domain.size();
        size_t length = end - start;
        // A label is 1 to 63 bytes long, so a doubled or leading dot refuses the name. One
        // trailing dot passes: after it, start equals the size and the loop ends.
        if (length == 0 || length > 63)
            return {};
        // Labels go out behind their length: "mail.example" becomes 4, "mail", 7, "example", which
        // is 13 bytes before the closing zero.
        packet.push_back(static_cast<uint8_t>(length));
        packet.insert(packet.end(), domain.begin() + static_cast<long>(start),
                      domain.begin() + static_cast<long>(end));
        start = end + 1;
    }
    // A name may take 255 bytes in a packet, its closing zero included, which leaves 254 for the
    // labels. A size of exactly 12 means that there was no label at all.
    if (packet.size() == 12 || packet.size() - 12 > 254)
        return {};
    packet.push_back(0);
    // Type 15 (MX) and class 1 (Internet), each as two bytes with the high one first.
    for (uint8_t b : {0, 15, 0, 1})
        packet.push_back(b);
    return packet;
}

const char* rcodeText(unsigned rcode) {
    switch (rcode) {
    case 0:
        return " (success)";
    case 1:
        return " (query format error)";
    case 2:
        return " (name server failure)";
    case 3:
        return " (name does not exist)";
    case 4:
        return " (not implemented by name server)";
    case 5:
        return " (operation refused)";
    default:
        return " (unknown code)";
    }
}

// Reads an answer: bounds-checked, a cut record fails the walk.
class Walker {
  public:
    Walker(const std::vector<uint8_t>& packet) : p_(packet.data()), n_(packet.size()) {}
    bool u16(unsigned& value) {
        if (at_ + 2 > n_)
            return false;
        value = (unsigned{p_[at_]} << 8) | p_[at_ + 1];
        at_ += 2;
        return true;
    }
    bool u32(uint32_t& value) {
        unsigned high = 0, low = 0;
        if (!u16(high) || !u16(low))
            return false;
        value = (high << 16) | low;
        return true;
    }
    // A null out checks and passes over the name without storing it.
    bool name(std::string* out) { return ReadDnsName(p_, at_, n_, out, 0); }
    bool skip(size_t count) {
        if (at_ + count > n_)
            return false;
        at_ += count;
        return true;
    }
    size_t at() const { return at_; }
    void seek(size_t at) { at_ = at; }
    const uint8_t* data() const { return p_; }

  private:
    const uint8_t* p_;
    size_t n_;
    // Starts behind the 12-byte header; LookupMx seeks back to 4 to read the counts and arrives
    // here again after the fourth.
    size_t at_ = 12;
};

struct RecordHead {
    std::string name;
    unsigned type = 0, klass = 0, length = 0;
    uint32_t ttl = 0;
};

// On success the walker stands at the record's data. The length is only read, so callers must
// check it against the packet before using it.
bool readHead(Walker& w, RecordHead& r) {
    r.name.clear();
    return w.name(&r.name) && w.u16(r.type) && w.u16(r.klass) && w.u32(r.ttl) && w.u16(r.length);
}

std::string recordText(const RecordHead& r) {
    return "Type " + std::to_string(r.type) + ", Class " + std::to_string(r.klass) + ", TTL " +
           std::to_string(static_cast<int32_t>(r.ttl));
}

// Sets the failure flag but leaves the hosts collected so far, so callers can still return success
// with them.
void cannotParse(DomainStateInfo* state, DnsLogContext* log) {
    logErr(log, kMsgDnsParseFailed, {});
    state->DnsFailure = true;
}

} // namespace

// Reads one name, following compression pointers by recursion, and leaves position just behind it
// in the record. The root name gives an empty string. On failure out is untouched, but position
// may already have moved.
bool ReadDnsName(const uint8_t* packet, size_t& position, size_t length, std::string* out,
                 int depth) {
    if (depth > kMaxPointerDepth)
        return false;
    std::string name;
    for (;;) {
        if (position >= length)
            return false;
        unsigned byte = packet[position];
        if (byte == 0) {
            ++position;
            break;
        }
        // The top two bits mark a pointer and the other 14 are an offset from the start of the
        // packet: C0 0C gives (0 << 8) | 12, the first byte after the header.
        if (byte >= 192) {
            if (position + 1 >= length)
                return false;
            // A variable of its own, so that the recursion advances it and not position, which has
            // to move past just the two pointer bytes.
            size_t offset = ((byte & 0x3F) << 8) | packet[position + 1];
            std::string rest;
            if (!ReadDnsName(packet, offset, length, &rest, depth + 1))
                return false;
            // The dot is added only between two non-empty parts: "mail" with a pointer to
            // "example" gives "mail.example", and a pointer to the root adds nothing.
            if (!name.empty() && !rest.empty())
                name += '.';
            name += rest;
            position += 2;
            break;
        }
        // The whole label must lie inside the packet before its bytes are looked at.
        if (position + 1 + byte > length)
            return false;
        // A host name never holds control characters; such a name would
        // reach log lines and the domain state file.
        for (size_t i = 0; i < byte; ++i) {
            uint8_t c = packet[position + 1 + i];
            if (c < 0x20 || c == 0x7F)
                return false;
        }
        if (!name.empty())
            name += '.';
        name.append(reinterpret_cast<const char*>(packet + position + 1), byte);
        position += 1 + byte;
    }
    if (out != nullptr)
        *out = name.substr(0, kMaxNameLength);
    return true;
}

// A zero time selects the default, and servers beyond the limit are cut off. The table is empty
// until this is called, and no Resolution is usable before that.
void SetDnsServerTable(const std::vector<DnsServer>& servers, DWORD tryMs, DWORD lookupMs) {
    serverTable = servers;
    if (serverTable.size() > kMaxDnsServers)
        serverTable.resize(kMaxDnsServers);
    tryTimeoutMs = tryMs != 0 ? tryMs : kDnsTryTimeoutMs;
    lookupTimeoutMs = lookupMs != 0 ? lookupMs : kDnsLookupTimeoutMs;
}

// Splits at blanks, commas and line ends. Tokens that are not dotted IPv4 addresses, the all-zero
// address and entries beyond the limit are skipped silently, so one bad entry does not cost the
// others. The text must not be null.
std::vector<DnsServer> ParseDnsServerList(const char* text) {
    std::vector<DnsServer> servers;
    std::string token;
    for (const char* p = text;; ++p) {
        // The terminator takes the same branch as a separator, so the last token is handled before
        // the loop ends.
        if (*p == '\0' || std::strchr(" ,\t\r\n", *p) != nullptr) {
            in_addr address{};
            if (!token.empty() && servers.size() < kMaxDnsServers &&
                inet_pton(AF_INET, token.c_str(), &address) == 1 && address.s_addr != 0)
                servers.push_back({address.s_addr, 53});
            token.clear();
            if (*p == '\0')
                break;
        } else {
            token += *p;
        }
    }
    return servers;
}

BOOL LoadDnsServers(ServerHandle* server) {
    // Stays an empty string if the property cannot be read, which then counts as having no server.
    char text[512] = "";
    GetStringProperty(server, nullptr, "DomainNameServer", text, sizeof text);
    std::vector<DnsServer> servers = ParseDnsServerList(text);
    if (servers.empty()) {
        LogServiceError(server, kMsgNoDnsServer, nullptr, nullptr);
        SetLastError(ERROR_INCORRECT_ADDRESS);
        return FALSE;
    }
    SetDnsServerTable(servers, 0, 0);
    return TRUE;
}

// Sorts the c-ares result into found, certainly absent and try later. The host is written only
// when found; wsaError may be null and is set in each case.
HostLookup LookupHostAddresses(const std::string& name, MxHost* host, DWORD* wsaError) {
    DWORD ignored = 0;
    DWORD& error = wsaError != nullptr ? *wsaError : ignored;
    std::vector<uint32_t> addresses;
    // An empty name keeps this status and is reported as not found without opening a channel.
    int status = ARES_ENOTFOUND;
    if (!name.empty()) {
        Resolution resolution(nullptr);
        // A channel that could not be set up lands in the temporary branch below, so a local fault
        // does not make the host look nonexistent.
        status = resolution.usable() ? resolution.addresses(name, addresses) : ARES_ENOMEM;
    }
    switch (status) {
    case ARES_SUCCESS:
        *host = MakeMxHost(0, name, 0, addresses);
        error = 0;
        return HostLookup::Found;
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
        error = WSAHOST_NOT_FOUND;
        return HostLookup::NotFound;
    case ARES_ENODATA:
        error = WSANO_DATA;
        return HostLookup::NotFound;
    default: // time-out, refusal, server failure, no memory: try later
        error = WSATRY_AGAIN;
        return HostLookup::Temporary;
    }
}

// Collects the domain's MX hosts, with any addresses sent along, into the state. TRUE means that
// there are hosts, even if a later part of the answer was damaged. With FALSE, DnsFailure
// separates a lookup that failed from an answer that held no MX.
BOOL LookupMx(DomainStateInfo* state, DnsLogContext* log, int depth) {
    // The first call has depth 0, so two aliases are followed with queries at depths 1 and 2; a
    // third alias ends here.
    if (depth > 2) {
        logErr(log, kMsgDnsRecursionLimit, {state->Domain});
        return FALSE;
    }
    std::vector<uint8_t> query = buildQuery(state->Domain);
    if (query.empty())
        return FALSE; // no such name can exist: the address record decides
    Resolution resolution(log);
    if (!resolution.usable()) {
        logErr(log, kMsgDnsNoResponse, {state->Domain});
        state->DnsFailure = true;
        return FALSE;
    }
    std::vector<uint8_t> answer;
    bool overTcp = false;
    int status = resolution.query(query, state->Domain, answer, overTcp);
    // The length check covers the whole header, whose bytes are read directly below.
    if (status != ARES_SUCCESS || answer.size() < 12) {
        logErr(log, kMsgDnsNoResponse, {state->Domain});
        state->DnsFailure = true;
        return FALSE;
    }
    // The truncation bit. c-ares has already repeated a cut UDP answer over TCP, so an answer that
    // still carries it is not walked.
    if ((answer[2] & 0x02) != 0) {
        logErr(log, kMsgDnsTruncated, {state->Domain});
        return FALSE;
    }
    // The response code is the low four bits of the fourth byte; the upper bits are flags.
    unsigned rcode = answer[3] & 0x0F;
    std::string id = idText(answer.data());
    logOpr(log, kMsgDnsResponseCode, {std::to_string(rcode) + rcodeText(rcode), id});
    // The name does not exist: a definite answer, so DnsFailure is not raised.
    if (rcode == 3)
        return FALSE;
    // A server failure or refusal says nothing about the domain's mail
    // hosts: the address record stands in only for an answer without MX.
    if (rcode != 0) {
        // A server failure (2) shows only in the response code line above; other codes also go to
        // the error log.
        if (rcode != 2)
            logErr(log, kMsgDnsErrorCode, {std::to_string(rcode)});
        state->DnsFailure = true;
        return FALSE;
    }

    Walker w(answer);
    // Skips the id and the flags; the four counts fill bytes 4 to 11.
    w.seek(4);
    unsigned qd = 0, an = 0, ns = 0, ar = 0;
    if (!w.u16(qd) || !w.u16(an) || !w.u16(ns) || !w.u16(ar)) {
        cannotParse(state, log);
        return FALSE;
    }
    logOpr(log, kMsgDnsResponseContains,
           {"QDCOUNT " + std::to_string(qd) + ", ANCOUNT " + std::to_string(an) + ", NSCOUNT " +
            std::to_string(ns) + ", ARCOUNT " + std::to_string(ar)});
    // The questions are passed over unread: a name, then four bytes of type and class.
    for (unsigned i = 0; i < qd; ++i)
        if (!w.name(nullptr) || !w.skip(4)) {
            cannotParse(state, log);
            return !state->Hosts.empty();
        }
    int64_t now = static_cast<int64_t>(::time(nullptr));
    for (unsigned i = 0; i < an; ++i) {
        RecordHead r;
        if (!readHead(w, r) || w.at() + r.length > answer.size()) {
            cannotParse(state, log);
            return !state->Hosts.empty();
        }
        // The end of the record's data, taken from its length. The walk resumes there whatever the
        // branches below have read, so unknown record types are simply skipped.
        size_t next = w.at() + r.length;
        logOpr(log, kMsgDnsAnswerRecord, {r.name, recordText(r)});
        if (r.klass == 1 && r.type == 5) {
            std::string canonical;
            // A name that runs past the record's end means a wrong length. A compressed name
            // counts with its two pointer bytes here, not with its expanded size.
            if (!w.name(&canonical) || w.at() > next) {
                cannotParse(state, log);
                return !state->Hosts.empty();
            }
            // The alias target replaces the domain in the state, where the caller sees it too. The
            // remaining records of this answer are dropped and the target is asked for afresh.
            state->Domain = canonical;
            return LookupMx(state, log, depth + 1);
        }
        if (r.klass == 1 && r.type == 15) {
            MxHost host;
            unsigned preference = 0;
            if (!w.u16(preference) || !w.name(&host.Host) || w.at() > next) {
                cannotParse(state, log);
                return !state->Hosts.empty();
            }
            host.Preference = static_cast<WORD>(preference);
            // The time to live is added in 64 bits, so even the largest value cannot overflow.
            host.Expires = now + r.ttl;
            logOpr(log, kMsgDnsMxRecord, {std::to_string(preference), host.Host});
            // Inserting at the front leaves the hosts in reverse order of the answer; nothing is
            // sorted by preference here.
            state->Hosts.insert(state->Hosts.begin(), std::move(host));
        }
        w.seek(next);
    }
    // Authority records are not used, but they have to be passed to reach the additional section.
    for (unsigned i = 0; i < ns; ++i) {
        RecordHead r;
        if (!readHead(w, r) || !w.skip(r.length)) {
            cannotParse(state, log);
            return !state->Hosts.empty();
        }
    }
    for (unsigned i = 0; i < ar; ++i) {
        RecordHead r;
        if (!readHead(w, r) || w.at() + r.length > answer.size()) {
            cannotParse(state, log);
            return !state->Hosts.empty();
        }
        size_t next = w.at() + r.length;
        logOpr(log, kMsgDnsAdditionalRecord, {r.name, recordText(r)});
        // Only an IPv4 address record of exactly four bytes counts, which also bounds the copy
        // below.
        if (r.klass == 1 && r.type == 1 && r.length == 4) {
            uint32_t address = 0;
            std::memcpy(&address, w.data() + w.at(), 4);
            logOpr(log, kMsgDnsARecord, {dotted(address)});
            for (MxHost& host : state->Hosts)
                if (strcasecmp(host.Host.c_str(), r.name.c_str()) == 0) {
                    // The address goes to the first host of that name, compared without regard to
                    // case; beyond the limit it is dropped. Hosts that match no record keep an
                    // empty list.
                    if (host.Addresses.size() < kMaxMxAddresses)
                        host.Addresses.push_back(address);
                    break;
                }
        }
        w.seek(next);
    }
    // Reached only after the complete answer was walked, so a flag left by an earlier failed
    // attempt is cleared here.
    state->DnsFailure = false;
    return state->Hosts.empty() ? FALSE : TRUE;
}

} // namespace outbearer
