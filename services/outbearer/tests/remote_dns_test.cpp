// The DNS client and MX resolution against a python name server on a free
// loopback port (UDP and TCP): truncation, large TCP answers, forged ids and
// questions, CNAME chains, error codes, hostile packets, silence, a lost
// query, random ids, this host among the MX hosts, and manual routes.
#include "services/outbearer/tests/remote_fixture.h"

#include <set>

#include "basekit.h"
#include "services/framework/local_host.h"

using namespace outbearer;

namespace {

// Answers by name; every query is logged as "name type id transport".
constexpr const char* kStub = R"(
import socket, struct, sys, threading
from dnslib import DNSRecord, DNSLabel, RR, QTYPE, A, MX, CNAME, RCODE
local, logpath = sys.argv[1], sys.argv[2]
lock = threading.Lock()
dropped = set()

def log(*words):
    with lock, open(logpath, 'a') as f:
        f.write(' '.join(str(w) for w in words) + '\n')

def rawmx(data, exchange, cut=0, pointer_loop=False):
    question = data[12:]
    header = struct.pack('>HHHHHH', struct.unpack('>H', data[:2])[0], 0x8180, 1, 1, 0, 0)
    if pointer_loop:
        offset = 12 + len(question) + 2 + 10 + 2
        exchange = struct.pack('>H', 0xC000 | offset)
    rdata = struct.pack('>H', 10) + exchange
    rr = b'\xc0\x0c' + struct.pack('>HHIH', 15, 1, 300, len(rdata)) + rdata
    packet = header + question + rr
    return packet[:len(packet) - cut] if cut else packet

def answer(data, tcp):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).lower().rstrip('.')
    kind = QTYPE[q.q.qtype]
    log(name, kind, '0x%04X' % q.header.id, 'tcp' if tcp else 'udp')
    r = q.reply()
    def mx(pref, host):
        r.add_answer(RR(name, QTYPE.MX, rdata=MX(host, pref), ttl=300))
    def extra(host, ip):
        r.add_ar(RR(host, QTYPE.A, rdata=A(ip), ttl=300))
    def a(ip):
        r.add_answer(RR(name, QTYPE.A, rdata=A(ip), ttl=300))
    if name == 'silent.test':
        return []
    # The first datagram of the name is lost on the way.
    if name == 'drop1.test' and not tcp and name not in dropped:
        dropped.add(name)
        return []
    if name == 'loop.test':
        return [rawmx(data, b'', pointer_loop=True)]
    if name == 'cut.test':
        return [rawmx(data, b'\x02mx\x03cut\x04test\x00', cut=6)]
    if name == 'ctl.test':
        return [rawmx(data, b'\x04ba\nd\x04test\x00')]
    if name == 'forged.test':
        forged = q.reply()
        forged.header.id = (q.header.id + 1) & 0xFFFF
        forged.add_answer(RR(name, QTYPE.MX, rdata=MX('evil.test', 1), ttl=300))
        mx(10, 'good.forged.test')
        return [forged.pack(), r.pack()]
    if name == 'wrongq.test':
        # The right id for another question, then the answer.
        forged = DNSRecord.question('evil.test', 'MX')
        forged.header.id = q.header.id
        forged = forged.reply()
        forged.add_answer(RR('evil.test', QTYPE.MX, rdata=MX('evil.test', 1), ttl=300))
        mx(10, 'good.wrongq.test')
        return [forged.pack(), r.pack()]
    if name == 'caseq.test':
        # A server may echo the question in another case.
        r.q.qname = DNSLabel('CaseQ.TEST')
        mx(10, 'mx.caseq.test')
        return [r.pack()]
    if name == 'mx.test' and kind == 'MX':
        mx(10, 'mx1.mx.test'); mx(20, 'mx2.mx.test'); mx(20, 'mx3.mx.test')
        extra('mx1.mx.test', '127.0.0.2'); extra('MX1.mx.test', '127.0.0.3')
    elif name in ('tc.test', 'big.test') and not tcp:
        r.header.tc = 1
    elif name == 'tc.test':
        mx(10, 'mx.tc.test')
    elif name == 'drop1.test':
        mx(10, 'mx.drop1.test')
    elif name == 'nodata.test' and kind == 'A':
        a('127.0.0.6')
    elif name == 'nodata.test':
        pass
    elif name == 'big.test':
        for i in range(40):
            mx(i, 'host-%02d-%s.big.test' % (i, 'x' * 40))
    elif name == 'cname1.test':
        r.add_answer(RR(name, QTYPE.CNAME, rdata=CNAME('target.test'), ttl=300))
    elif name == 'cname2.test':
        r.add_answer(RR(name, QTYPE.CNAME, rdata=CNAME('cname1.test'), ttl=300))
    elif name == 'target.test':
        if kind == 'MX': mx(5, 'mx.target.test')
        else: a('127.0.0.9')
    elif name == 'nxa.test' and kind == 'A':
        a('127.0.0.7')
    elif name in ('nx.test', 'nxa.test'):
        r.header.rcode = RCODE.NXDOMAIN
    elif name == 'servfaila.test' and kind == 'A':
        a('127.0.0.8')
    elif name in ('servfail.test', 'servfaila.test'):
        r.header.rcode = RCODE.SERVFAIL
    elif name == 'refuseda.test' and kind == 'A':
        a('127.0.0.8')
    elif name in ('refused.test', 'refuseda.test'):
        r.header.rcode = RCODE.REFUSED
    elif name == 'local10.test':
        mx(10, local); mx(20, 'other.test')
    elif name == 'local20.test':
        mx(10, 'other.test'); mx(20, local)
    else:
        r.header.rcode = RCODE.NXDOMAIN
    return [r.pack()]

def udp(s):
    while True:
        data, peer = s.recvfrom(4096)
        try:
            for packet in answer(data, False):
                s.sendto(packet, peer)
        except Exception as e:
            log('error', e)

def serve_tcp(c):
    with c:
        try:
            length = struct.unpack('>H', c.recv(2, socket.MSG_WAITALL))[0]
            data = c.recv(length, socket.MSG_WAITALL)
            for packet in answer(data, True):
                c.sendall(struct.pack('>H', len(packet)) + packet)
        except Exception as e:
            log('error', e)

t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    t.bind(('127.0.0.1', 0))
    port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(('127.0.0.1', port))
        break
    except OSError:
        t.close(); u.close()
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.listen(16)
threading.Thread(target=udp, args=(u,), daemon=True).start()
print('ready', port, flush=True)
while True:
    c, _ = t.accept()
    threading.Thread(target=serve_tcp, args=(c,), daemon=True).start()
)";

// Runs each test against the python stub as the only DNS server, so every answer is known
// beforehand. The stub writes each query it parses to a log before it decides on an answer, so
// even a query it leaves unanswered can be counted. Tests compare three views of a resolution: the
// returned host list, the stub's query log and the server's own logs.
class Dns : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        // AnswersTable reads its evidence from both the operation log and the error log, so both
        // kinds of DNS logging are switched on before the server is opened.
        for (const char* flag : {"OperationDNSTransaction", "ErrorDNS"})
            mvtest::setDword(mvtest::productKey("Logging"), flag, 1);
        openServer();
        ASSERT_TRUE(LoadLocalHostList(Server));
        // The stub needs this host's real name to hand it out as an MX host for local10.test and
        // local20.test. An empty name would make those answers meaningless, so the setup stops
        // there.
        char name[257] = "";
        GetLocalHostName(name, sizeof name);
        local_ = name;
        ASSERT_FALSE(local_.empty());
        std::string why;
        // The stub picks a free port itself and reports it once it listens on both UDP and TCP. It
        // must therefore be started before its port can go into the DNS server table.
        ASSERT_TRUE(stub_.start(root_->path(), "dns", kStub, {local_, queryLog()}, &why)) << why;
        // The first try waits 500 ms and the whole resolution is bounded at 2000 ms. That leaves
        // room for a second try when a datagram is lost, while silent.test costs the suite little
        // time.
        SetDnsServerTable({{obtest::ipv4("127.0.0.1"), static_cast<WORD>(stub_.port())}}, 500,
                          2000);
    }
    // The stub appends to a log under the root folder, so it is stopped before the base class
    // tears down. The manual route map is freed here for all tests, so that routes loaded by one
    // cannot steer the lookups of the next.
    void TearDown() override {
        stub_.stop();
        FreeLocalHostList();
        FreeManualRouteMap();
        OutbearerTest::TearDown();
    }
    // The path is also the stub's second argument, so both sides must use this one function. Lines
    // are only appended: a search sees every query the test has made so far, and a string read
    // earlier does not grow with later queries.
    std::string queryLog() const { return root_->path() + "/queries.log"; }
    std::string oprLogs() const {
        return mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
    }
    // Starts from a fresh state holding nothing but the domain, so no hosts or failure flag carry
    // over from an earlier lookup. The outcome is judged by the returned state alone: its Hosts
    // and its DnsFailure.
    DomainStateInfo resolve(const std::string& domain) {
        DomainStateInfo state;
        state.Domain = domain;
        ResolveMxList(Server, &state);
        return state;
    }
    obtest::Helper stub_;
    // Known only at run time, which is why the table of expected answers writes LOCAL in its
    // place.
    std::string local_;
};

// Resolves each name once and compares the complete host list, order included: hosts run from the
// highest preference number down to the lowest. The log checks at the end rely on the queries made
// by the table, so removing a row can break them.
TEST_F(Dns, AnswersTable) {
    struct Case {
        const char* domain;
        // A line is the preference, the host name and then any addresses already known. Preference
        // 0 marks a domain that is used as its own mail host through its address record, as with
        // nxa.test.
        std::vector<std::string> hosts; // as hostLines writes them; "LOCAL" is this host
        // Separates "ask again later" from a definite answer when the host list is empty: nx.test
        // has no hosts and false, servfail.test has no hosts and true.
        bool dnsFailure;
    } cases[] = {
        // Equal preferences come in the reverse of the answer's order; an
        // additional record goes to the first host of its name, any case.
        {"mx.test",
         {"20 mx3.mx.test", "20 mx2.mx.test", "10 mx1.mx.test 127.0.0.2 127.0.0.3"},
         false},
        {"tc.test", {"10 mx.tc.test"}, false},
        {"forged.test", {"10 good.forged.test"}, false},
        {"cname1.test", {"5 mx.target.test"}, false},
        // Two CNAME steps reach the limit: the last name's address record.
        {"cname2.test", {"0 target.test 127.0.0.9"}, false},
        {"nx.test", {}, false},
        {"nxa.test", {"0 nxa.test 127.0.0.7"}, false},
        // A server failure or refusal is temporary, address record or not;
        // an answer without MX records sends the mail to the address.
        {"servfail.test", {}, true},
        {"servfaila.test", {}, true},
        {"refused.test", {}, true},
        {"refuseda.test", {}, true},
        {"nodata.test", {"0 nodata.test 127.0.0.6"}, false},
        // Only the answer to the question asked counts, its name in any case.
        {"wrongq.test", {"10 good.wrongq.test"}, false},
        {"caseq.test", {"10 mx.caseq.test"}, false},
        {"loop.test", {}, true},
        {"cut.test", {}, true},
        {"ctl.test", {}, true},
        {"silent.test", {}, true},
        // This host at 10 drops the host at 20; at 20 it stays behind the 10.
        {"local10.test", {"10 LOCAL"}, false},
        {"local20.test", {"20 LOCAL", "10 other.test"}, false},
        {"[127.0.0.5]", {"0 [127.0.0.5] 127.0.0.5"}, false},
    };
    for (const Case& c : cases) {
        DomainStateInfo state = resolve(c.domain);
        std::vector<std::string> expected;
        // The line is taken by value because the placeholder is replaced in it; the table itself
        // stays as written. The search is case-sensitive, so "10 LOCAL" becomes "10 " and this
        // host's name, while lower-case names are left alone.
        for (std::string line : c.hosts) {
            size_t at = line.find("LOCAL");
            if (at != std::string::npos)
                line.replace(at, 5, local_);
            expected.push_back(line);
        }
        EXPECT_EQ(expected, obtest::hostLines(state)) << c.domain;
        EXPECT_EQ(c.dnsFailure, state.DnsFailure) << c.domain;
    }
    // Being among the MX hosts is not enough: this host must hold the lowest preference number. In
    // local20.test it stands at 20 behind other.test at 10, so the result is false.
    for (auto [domain, local] : {std::pair{"local10.test", true}, std::pair{"local20.test", false},
                                 std::pair{"mx.test", false}}) {
        DomainStateInfo state = resolve(domain);
        EXPECT_EQ(local, BestMxIsLocal(Server, &state) != FALSE) << domain;
    }

    // A large answer over TCP is taken whole.
    DomainStateInfo big = resolve("big.test");
    // The stub's UDP reply for this name carries only the truncation flag and no records, so all
    // 40 hosts must come from TCP. The first label of each is 48 characters long, which makes over
    // 1900 bytes of names and exceeds the classic 512-byte datagram.
    EXPECT_EQ(40u, big.Hosts.size());
    EXPECT_FALSE(big.DnsFailure);
    std::string queries = mvtest::readFile(queryLog());
    EXPECT_NE(std::string::npos, queries.find("big.test MX")) << queries;
    EXPECT_NE(std::string::npos, queries.find(" tcp\n")) << queries;
    // The stub writes an "error" line when parsing a query or sending an answer throws. A test
    // domain with that word in its name would trip this check.
    EXPECT_EQ(std::string::npos, queries.find("error")) << queries;

    // The id in the log is the one the server saw.
    std::string opr = oprLogs();
    size_t at = queries.find("mx.test MX 0x");
    // Must stop the test on failure: npos + 11 wraps round to 10, and the next line would cut an
    // unrelated piece of the log.
    ASSERT_NE(std::string::npos, at);
    // "mx.test MX " is 11 characters, so the cut starts at the 0x and takes six, for example
    // 0x1A2B. The stub prints four upper-case hex digits with leading zeros, and the server's log
    // has to use the same form to match.
    std::string id = queries.substr(at + 11, 6);
    EXPECT_NE(std::string::npos, opr.find("Looking up mx.test with DNS request ID " + id)) << opr;
    EXPECT_NE(std::string::npos, opr.find("Send the DNS request to 127.0.0.1")) << opr;
    EXPECT_NE(std::string::npos, opr.find("    MX Record: Preference 10, Name mx1.mx.test"));
    EXPECT_NE(std::string::npos, opr.find("Response truncated. Sending DNS query to 127.0.0.1"));
    std::string err = errorLogs();
    EXPECT_NE(std::string::npos, err.find("Failed to parse the DNS response.")) << err;
    EXPECT_NE(std::string::npos, err.find("No response from any DNS server when searching for "
                                          "silent.test"))
        << err;
    // cname2.test leads to cname1.test and that to target.test, so the limit is reached at
    // target.test, the name in the message. cname1.test is one step shorter and still gets the MX
    // record of target.test.
    EXPECT_NE(std::string::npos,
              err.find("Reached the maximum recursion limit. Failed to look up target.test"));
}

// Each MX query has an id of its own that an outsider cannot guess; a lost
// datagram is sent again at once after its try's time-out, and a server
// that never answers costs the resolution's bound, not more.
TEST_F(Dns, RandomIdsRetransmissionAndBound) {
    // The stub answers these names with NXDOMAIN. Each name is used once, so its query can be
    // found in the log by name.
    for (int i = 0; i < 20; ++i)
        resolve("id" + std::to_string(i) + ".test");
    std::string queries = mvtest::readFile(queryLog());
    // A set keeps equal ids once, so its size is the number of different ids. Twenty draws form
    // 190 pairs, each alike with a chance of 1 in 65536, so even one repeat turns up in only about
    // 0.3% of runs.
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // The ".test" directly after the number keeps id1 from matching id11. Here the head
        // includes the 0x, so the four characters after it are the bare hex digits.
        std::string head = "id" + std::to_string(i) + ".test MX 0x";
        size_t at = queries.find(head);
        ASSERT_NE(std::string::npos, at) << queries;
        ids.insert(queries.substr(at + head.size(), 4));
    }
    // Twenty draws of 16 bits: two alike now and then, never a fixed id.
    EXPECT_GE(ids.size(), 18u) << queries;

    // The stub ignores the first datagram for this name and answers the next one. The host can
    // only appear if the query is repeated within the bound.
    DomainStateInfo dropped = resolve("drop1.test");
    EXPECT_EQ(std::vector<std::string>{"10 mx.drop1.test"}, obtest::hostLines(dropped));
    EXPECT_FALSE(dropped.DnsFailure);

    // 1 s, then 2, 4 and 8 s tries would take 15 s: the bound cuts them.
    SetDnsServerTable({{obtest::ipv4("127.0.0.1"), static_cast<WORD>(stub_.port())}}, 1000, 1500);
    // The clock covers both the MX resolution and the address lookup below, and the two together
    // must stay under the 15 s that a single unbounded series of tries would take.
    ULONGLONG start = GetTickCount64();
    DomainStateInfo silent = resolve("silent.test");
    EXPECT_TRUE(silent.DnsFailure);
    MxHost host;
    // Silence must be reported as temporary by the address lookup too, not as a name without
    // addresses.
    EXPECT_EQ(HostLookup::Temporary, LookupHostAddresses("silent.test", &host, nullptr));
    EXPECT_LT(GetTickCount64() - start, 12000u);
    queries = mvtest::readFile(queryLog());
    size_t tries = 0;
    // Counts MX queries only; the address queries for the same name are logged with type A and do
    // not match. With a first try of 1 s and a bound of 1.5 s, a second one still has to be sent.
    for (size_t at = queries.find("silent.test MX"); at != std::string::npos;
         at = queries.find("silent.test MX", at + 1))
        ++tries;
    EXPECT_GE(tries, 2u) << queries;
}

TEST_F(Dns, ServersAndManualRoutes) {
    std::vector<DnsServer> two = ParseDnsServerList("10.0.0.1,bad, 10.0.0.2\r\n0.0.0.0");
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(obtest::ipv4("10.0.0.2"), two[1].Address);
    EXPECT_EQ(53, two[1].Port);
    // Six valid addresses go in and five come out: the list is capped, and surplus entries are
    // left off without failing the parse.
    EXPECT_EQ(5u, ParseDnsServerList("1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.4 1.1.1.5 1.1.1.6").size());
    // A setting without one usable address must make loading fail and leave a message. The table
    // is then set to the stub again, so the lookups below do not depend on what the failed load
    // left behind.
    mvtest::setString(mvtest::productKey(), "DomainNameServer", "none here");
    EXPECT_FALSE(LoadDnsServers(Server));
    EXPECT_NE(std::string::npos, errorLogs().find("Could not determine DNS server address."));
    SetDnsServerTable({{obtest::ipv4("127.0.0.1"), static_cast<WORD>(stub_.port())}}, 500, 2000);

    // Force: only the routes, no query; Default: when DNS finds nothing;
    // Additional: in front of what DNS finds.
    ManualRouteMask masks[3] = {};
    ManualRoute routes[3] = {};
    // Each row is a domain mask, a route host and the preference mode: 1 forces the route, 2 is
    // the default when DNS finds nothing, and 0 adds the route to the DNS hosts.
    const char* specs[3][3] = {{"*.force.test", "192.0.2.5", "1"},
                               {"nx.test", "relay.test", "2"},
                               {"mx.test", "first.test", "0"}};
    for (int i = 0; i < 3; ++i) {
        CopyStringBounded(masks[i].Domain, specs[i][0], sizeof masks[i].Domain);
        masks[i].Pref = static_cast<DWORD>(std::atoi(specs[i][2]));
        masks[i].Routes = &routes[i];
        // The masks form a linked list in array order, ended by a null Next. Masks and routes are
        // local arrays, and each mask owns exactly one route.
        masks[i].Next = i < 2 ? &masks[i + 1] : nullptr;
        CopyStringBounded(routes[i].Route, specs[i][1], sizeof routes[i].Route);
        // Only the forced route names a port, and it shows up as ":2525" in its host line. With
        // port 0 the line carries no port at all.
        routes[i].Port = i == 0 ? 2525 : 0;
        // The stub gives none of these domains an MX preference of 7, so a 7 in a host line can
        // only come from a manual route.
        routes[i].PreferenceLevel = 7;
    }
    ASSERT_TRUE(SaveManualRoutes(Server, masks));
    LoadManualRouteMap(Server);
    // A route given as a literal address brings its address along, so the host line is complete
    // without any lookup.
    EXPECT_EQ(std::vector<std::string>{"7 192.0.2.5:2525 192.0.2.5"},
              obtest::hostLines(resolve("a.force.test")));
    // Searching for the bare domain covers every query type, so an address query for the name
    // would fail this as well as an MX query.
    EXPECT_EQ(std::string::npos, mvtest::readFile(queryLog()).find("force.test"));
    EXPECT_EQ(std::vector<std::string>{"7 relay.test"}, obtest::hostLines(resolve("nx.test")));
    std::vector<std::string> lines = obtest::hostLines(resolve("mx.test"));
    // The route and the three MX hosts of mx.test make four; the size is asserted before the first
    // element is read.
    ASSERT_EQ(4u, lines.size());
    // The route takes the first place whatever its number: sorted in with the hosts at 20, 20 and
    // 10, a 7 would come last.
    EXPECT_EQ("7 first.test", lines[0]);
}

} // namespace
