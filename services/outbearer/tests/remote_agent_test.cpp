// The Outbearer program delivering to remote domains in a private network
// namespace: a name server on 127.0.0.1:53, aiosmtpd and python peers on
// port 25 of 127.0.0.2-5. A message arrives byte-exact, refusals reach the
// sender as reports, a connection kept idle is closed in time, 4xx follows
// the schedule under retry requests, a peer dropping mid-DATA loses nothing,
// and kill -9 loses no message. Mail goes only where the MX answer says: a
// server failure defers, a lost query is sent again, a domain naming fifty
// hosts costs a few connections, and an MX that is this host bounces.
#include "services/outbearer/tests/remote_fixture.h"

#include <cstring>
#include <net/if.h>
#include <random>
#include <set>
#include <sys/ioctl.h>

#include "postkit_requests.h"
#include "services/framework/perf_counters.h"

namespace {

// Its mere presence in the environment marks a process that already runs inside the private
// namespace. inNamespace() looks only at whether it is set, so the value "1" carries no meaning.
constexpr const char* kNamespaceVariable = "MERVANE_OUTBEARER_NETNS";

// MX and address records of the test domains; mx.remote.test's address
// comes only from its own query.
constexpr const char* kNameServer = R"(
import socket, struct, threading
from dnslib import DNSRecord, RR, QTYPE, A, MX, RCODE
mx = {'remote.test': 'mx.remote.test', 'refuse.test': 'mx.refuse.test',
      'temp.test': 'mx.temp.test', 'drop.test': 'mx.drop.test'}
hosts = {'mx.remote.test': '127.0.0.2', 'mx.refuse.test': '127.0.0.3',
         'mx.temp.test': '127.0.0.4', 'mx.drop.test': '127.0.0.5'}
def answer(data):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).lower().rstrip('.')
    kind = QTYPE[q.q.qtype]
    r = q.reply()
    if kind == 'MX' and name in mx:
        r.add_answer(RR(name, QTYPE.MX, rdata=MX(mx[name], 10), ttl=300))
        if name != 'remote.test':
            r.add_ar(RR(mx[name], QTYPE.A, rdata=A(hosts[mx[name]]), ttl=300))
    elif kind == 'A' and name in hosts:
        r.add_answer(RR(name, QTYPE.A, rdata=A(hosts[name]), ttl=300))
    elif name not in mx and name not in hosts:
        r.header.rcode = RCODE.NXDOMAIN
    return r.pack()
def udp(s):
    while True:
        data, peer = s.recvfrom(4096)
        try:
            s.sendto(answer(data), peer)
        except Exception:
            pass
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(('127.0.0.1', 53))
threading.Thread(target=udp, args=(u,), daemon=True).start()
print('ready 53', flush=True)
threading.Event().wait()
)";

// The answers of the second test, each query logged as "name type". Hosts
// 1-50 of many.test are 127.0.1.<n>, known only from their own queries.
constexpr const char* kAnswerTable = R"(
import socket, struct, sys, threading
from dnslib import DNSRecord, RR, QTYPE, A, MX, RCODE
logpath = sys.argv[1]
lock = threading.Lock()
dropped = set()
mx = {'nodata.test': [], 'drop.test': [(10, 'mx.drop.test')],
      'loop.test': [(10, 'mx.loop.test')], 'self.test': [(10, 'localhost')],
      'many.test': [(n, 'host%02d.many.test' % n) for n in range(1, 51)]}
hosts = {'sfmx.test': '127.0.0.41', 'nodata.test': '127.0.0.42', 'mx.drop.test': '127.0.0.43',
         'mx.loop.test': '127.0.0.1'}
hosts.update({'host%02d.many.test' % n: '127.0.1.%d' % n for n in range(1, 51)})
def answer(data, tcp):
    q = DNSRecord.parse(data)
    name = str(q.q.qname).lower().rstrip('.')
    kind = QTYPE[q.q.qtype]
    with lock, open(logpath, 'a') as f:
        f.write('%s %s\n' % (name, kind))
    r = q.reply()
    if name == 'drop.test' and name not in dropped:
        dropped.add(name)
        return None
    if name == 'many.test' and not tcp:
        r.header.tc = 1
        return r.pack()
    if kind == 'MX' and name == 'sfmx.test':
        r.header.rcode = RCODE.SERVFAIL
    elif kind == 'MX' and name in mx:
        for pref, host in mx[name]:
            r.add_answer(RR(name, QTYPE.MX, rdata=MX(host, pref), ttl=300))
    elif kind == 'A' and name in hosts:
        r.add_answer(RR(name, QTYPE.A, rdata=A(hosts[name]), ttl=300))
    elif name not in mx and name not in hosts:
        r.header.rcode = RCODE.NXDOMAIN
    return r.pack()
def serve_tcp(t):
    while True:
        c, _ = t.accept()
        with c:
            try:
                length = struct.unpack('>H', c.recv(2, socket.MSG_WAITALL))[0]
                packet = answer(c.recv(length, socket.MSG_WAITALL), True)
                c.sendall(struct.pack('>H', len(packet)) + packet)
            except Exception:
                pass
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(('127.0.0.1', 53))
t.listen(8)
threading.Thread(target=serve_tcp, args=(t,), daemon=True).start()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(('127.0.0.1', 53))
print('ready 53', flush=True)
while True:
    data, peer = u.recvfrom(4096)
    try:
        packet = answer(data, False)
        if packet:
            u.sendto(packet, peer)
    except Exception:
        pass
)";

// Every TCP connection attempt to port 25 on loopback, as "SYN <address>",
// and a busy server (421) on 127.0.1.4-50 logging "CONNECT <address>".
constexpr const char* kWatch = R"(
import os, socket, struct, sys, threading
logpath = sys.argv[1]
lock = threading.Lock()
def log(line):
    with lock, open(logpath, 'a') as f:
        f.write(line + '\n')
def sniff(s):
    while True:
        frame, where = s.recvfrom(65535)
        if where[2] == socket.PACKET_OUTGOING or frame[12:14] != b'\x08\x00':
            continue
        ip = frame[14:]
        tcp = ip[(ip[0] & 0x0F) * 4:]
        if ip[9] == 6 and struct.unpack('>H', tcp[2:4])[0] == 25 and tcp[13] & 0x12 == 0x02:
            log('SYN ' + socket.inet_ntoa(ip[16:20]))
def busy(s):
    while True:
        c, _ = s.accept()
        log('CONNECT ' + c.getsockname()[0])
        c.sendall(b'421 4.3.2 busy\r\n')
        c.close()
raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))
raw.bind(('lo', 0))
threading.Thread(target=sniff, args=(raw,), daemon=True).start()
for n in range(4, 51):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.1.%d' % n, 25))
    s.listen(8)
    threading.Thread(target=busy, args=(s,), daemon=True).start()
print('ready 25', flush=True)
threading.Event().wait()
)";

// aiosmtpd accepting everything; each message's data to msg<n>.eml.
constexpr const char* kAiosmtpd = R"(
import os, sys, threading
from aiosmtpd.controller import Controller
folder = sys.argv[1]
count = [0]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        count[0] += 1
        # Whole or absent: the test reads the file once it exists.
        path = os.path.join(folder, 'msg%d.eml' % count[0])
        with open(path + '.tmp', 'wb') as f:
            f.write(envelope.original_content)
        os.rename(path + '.tmp', path)
        return '250 2.0.0 Message accepted'
controller = Controller(Handler(), hostname='127.0.0.2', port=25)
controller.start()
print('ready 25', flush=True)
threading.Event().wait()
)";

// A fresh network namespace starts with its loopback interface down, so no server or peer on
// 127.x.x.x could be reached before this has run. Changing the flags needs administrative rights
// over the namespace, which the test gets from unshare -r.
bool loopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first because SIOCSIFFLAGS replaces the whole set. IFF_UP is
    // added to what is there, and nothing is written back when the read failed.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// Fixture for tests that run in two processes. The outer one only launches the inner one and
// judges its result; the inner one, inside the namespace, starts the name server and peers, writes
// the settings, starts the agent and then watches files: the peers' folders and logs, the spool
// folders and carol's INBOX. Settings are written before startAgent(), and the listeners are up
// before any mail is submitted.
class RemoteAgent : public obtest::OutbearerTest {
  protected:
    // Outside the namespace: runs this very test again inside a fresh one and
    // answers false; inside: brings loopback up and answers true.
    bool inNamespace() {
        if (std::getenv(kNamespaceVariable) != nullptr)
            return loopbackUp();
        std::string out, err;
        // Running /bin/true first separates a machine that does not allow namespaces, which is a
        // reason to skip, from a test that fails inside one. Without the probe both would show up
        // as a failed inner run.
        if (mvtest::runProgramWithin({"/usr/bin/unshare", "-rn", "/bin/true"}, 20000, &out, &err) !=
            0) {
            skipped_ = "user and network namespaces are refused here: " + err;
            return false;
        }
        // readlink writes no terminating zero, so the path is built from the returned length n.
        // When the call fails, n is -1 and the path becomes empty, so the inner run cannot start
        // and the status check below reports it.
        char self[4096] = {};
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Limits the inner run to the current test, for example
        // --gtest_filter=RemoteAgent.GoesOnlyWhereTheAnswerSays. Each test thus gets a namespace,
        // and with it ports 25 and 53, of its own.
        std::string filter =
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        int status = mvtest::runProgramWithin(
            {"/usr/bin/env", std::string(kNamespaceVariable) + "=1", "/usr/bin/unshare", "-rn",
             std::string(self, n > 0 ? static_cast<size_t>(n) : 0), filter},
            300000, &out, &err);
        EXPECT_EQ(0, status) << out << err;
        // An exit status of 0 is not enough: a googletest program whose filter matches nothing
        // also ends with 0. The summary line shows that one test really ran and passed.
        EXPECT_NE(std::string::npos, out.find("[  PASSED  ] 1 test")) << out << err;
        // The outer process is done here: the inner run's outcome is already recorded by the two
        // expectations above. The caller sees false with skipped_ empty and returns without
        // touching the real network.
        return false;
    }
    void startPeers() {
        std::string why;
        ASSERT_TRUE(dns_.start(root_->path(), "dns", kNameServer, {}, &why)) << why;
        aioDir_ = root_->path() + "/aiosmtpd";
        ASSERT_EQ(0, mkdir(aioDir_.c_str(), 0700));
        ASSERT_TRUE(aio_.start(aioDir_, "aiopeer", kAiosmtpd, {aioDir_}, &why)) << why;
        const char* peers[3][2] = {
            {"127.0.0.3", "enhanced"}, {"127.0.0.4", "enhanced"}, {"127.0.0.5", "drop"}};
        for (int i = 0; i < 3; ++i) {
            peerDirs_[i] = root_->path() + "/peer" + std::to_string(i);
            ASSERT_EQ(0, mkdir(peerDirs_[i].c_str(), 0700));
            ASSERT_TRUE(peers_[i].start(peerDirs_[i], "peer", obtest::kSmtpPeer,
                                        {peers[i][0], "25", peers[i][1], peerDirs_[i]}, &why))
                << why;
        }
    }
    void configure() {
        mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
        // With "1:T" the second try is due one minute after the first. The first temporary failure
        // is only counted, the second brings the "Message delayed" notice and the third gives up.
        // The other test overwrites this value after configure() and before it starts the agent.
        mvtest::setString(mvtest::productKey(), "RetrySchedule", "1:T");
        mvtest::setDword(mvtest::productKey("Logging"), "OperationTransmittedSummary", 1);
        installAgent();
        openServer();
        ASSERT_TRUE(CreateMailbox(Server, "carol", 0, nullptr));
    }
    // A message from carol as the receiver writes it, with an id far from
    // those the agent takes for its reports.
    void submit(int number, const std::string& to, const std::string& body) {
        // Ten digits, padded with zeros: number 1 gives B0900000001, the id the first test looks
        // for in the OPR log. That is 11 characters plus the terminator, which fits the 16 bytes.
        char id[16];
        std::snprintf(id, sizeof id, "B%010d", 900000000 + number);
        // The order matters because the agent may be running. The message text is complete before
        // a recipient file refers to it, and that file is written as .RCO and then renamed, so a
        // file named .RCP appears whole or not at all.
        mvtest::writeFile(incoming() + "/" + id + ".MSG", body);
        mvtest::writeFile(incoming() + "/" + id + ".RCO",
                          rcpText(std::string(id) + "@h.test", "carol@d.test", {to}));
        ASSERT_EQ(0, rename((incoming() + "/" + id + ".RCO").c_str(),
                            (incoming() + "/" + id + ".RCP").c_str()));
    }
    std::string inbox() const { return root_->path() + "/MAILBOXES/carol/INBOX"; }
    // What is where, for failure messages.
    std::string spoolState() {
        std::string text;
        for (const std::string& dir : {incoming(), holding(), dead(), domains()}) {
            text += dir + ": " + ::testing::PrintToString(obtest::listDir(dir)) + "\n";
            // Goes one level down, which is enough to show the files inside each domain's folder.
            for (const std::string& name : obtest::listDir(dir))
                if (obtest::isDirectory(dir + "/" + name))
                    text += "  " + name + ": " +
                            ::testing::PrintToString(obtest::listDir(dir + "/" + name)) + "\n";
        }
        text += "peer: " + ::testing::PrintToString(obtest::listDir(aioDir_)) + "\n";
        std::vector<std::string> mail = obtest::listDir(inbox());
        text += "inbox: " + std::to_string(mail.size()) + "\n";
        // Only the last file listed is quoted, cut at 3000 characters, so that a failure message
        // stays readable when the INBOX holds many reports.
        if (!mail.empty())
            text += mvtest::readFile(inbox() + "/" + mail.back()).substr(0, 3000) + "\n";
        return text + errorLogs() + mvtest::readFile(logPath_);
    }
    // The raw text of carol's INBOX, joined (cheap to poll).
    std::string inboxText() {
        std::string all;
        for (const std::string& path : obtest::messageFiles(inbox()))
            all += mvtest::readFile(path);
        return all;
    }
    // The reports in carol's INBOX, as python reads them, joined.
    std::string inboxReports() {
        // Each report is parsed separately, which costs more than reading it. The tests therefore
        // poll with inboxText() until the mail has arrived and call this once afterwards. The
        // output also has another form: the raw "Status: 5.1.1" becomes "Status 5.1.1" here.
        std::string all;
        for (const std::string& path : obtest::messageFiles(inbox()))
            all += obtest::reportFields(path) + "\n";
        return all;
    }
    // Total Messages Sent (offset 4) and the bytes sent (offset 12).
    std::pair<uint32_t, uint64_t> sentCounters() {
        // The counters are read from outside the agent, through the shared memory object's file
        // under /dev/shm. The '<' in the formats means little-endian without padding, so the
        // 8-byte value at offset 12 ends at byte 20, within the 24 bytes read.
        std::string out, err;
        mvtest::runProgramWithin({"/usr/bin/python3", "-c", R"(
import struct, sys
with open('/dev/shm' + sys.argv[1], 'rb') as f:
    data = f.read(24)
print(struct.unpack_from('<I', data, 4)[0], struct.unpack_from('<Q', data, 12)[0])
)",
                                  SharedAreaObjectName("Outbearer_COUNTER_BLOCK")},
                                 30000, &out, &err);
        // The script prints both numbers on one line, for example "1 53". strtoul stops at the
        // blank and leaves end there, and strtoull skips the blank and reads the rest. With no
        // output both results are 0.
        char* end = nullptr;
        uint32_t sent = static_cast<uint32_t>(std::strtoul(out.c_str(), &end, 10));
        return {sent, std::strtoull(end, nullptr, 10)};
    }
    void retry(const char* domain) {
        // The list of domains ends with a null pointer, so a single name needs two entries.
        const char* names[] = {domain, nullptr};
        ASSERT_TRUE(InitiateRetry(Server, names));
    }

    // Set only when namespaces are refused. It lets a test tell a skip from the normal end of the
    // outer process, since inNamespace() answers false in both cases.
    std::string skipped_;
    obtest::Helper dns_, aio_, peers_[3], watch_;
    std::string aioDir_, peerDirs_[3];
};

TEST_F(RemoteAgent, DeliversRefusesDelaysAndKeepsWhatItCouldNotSend) {
    if (!inNamespace()) {
        if (!skipped_.empty())
            GTEST_SKIP() << skipped_;
        return;
    }
    startPeers();
    configure();
    startAgent();
    // This is the stored form: lines that begin with a dot have it doubled, and a line with a
    // single dot ends the message. The peer must receive "..dot" as ".dot" and no end line, so 49
    // of these 53 bytes arrive.
    const std::string stored = "Subject: hello\r\nFrom: carol@d.test\r\n\r\n..dot\r\nend\r\n.\r\n";
    submit(1, "u@remote.test", stored);
    submit(2, "bad@refuse.test", "Subject: two\r\n\r\nx\r\n.\r\n");
    submit(3, "tmp@temp.test", "Subject: three\r\n\r\nx\r\n.\r\n");
    submit(4, "x@drop.test", "Subject: four\r\n\r\nx\r\n.\r\n");

    // Accepted: byte-exact, the folder gone, the "sent" line, counted.
    ASSERT_TRUE(waitFor([&] { return obtest::exists(aioDir_ + "/msg1.eml"); }, 30000))
        << aio_.output() << mvtest::readFile(logPath_);
    EXPECT_EQ("Subject: hello\r\nFrom: carol@d.test\r\n\r\n.dot\r\nend\r\n",
              mvtest::readFile(aioDir_ + "/msg1.eml"));
    EXPECT_TRUE(waitFor([&] { return !obtest::exists(domains() + "/remote.test"); }, 20000));
    std::string opr;
    // The log line may be written after the peer already has the message, so the file is polled.
    // opr is captured by reference and keeps the last text read, which the next check searches for
    // the address and host name.
    EXPECT_TRUE(waitFor(
        [&] {
            opr = mvtest::readFilesStartingWith(root_->path() + "/LOGS", "OPR");
            return opr.find("Message B0900000001@h.test sent at ") != std::string::npos;
        },
        20000))
        << opr;
    EXPECT_NE(std::string::npos, opr.find(" to 127.0.0.2 (mx.remote.test).")) << opr;

    // Refused: a report python reads, in carol's INBOX.
    ASSERT_TRUE(
        waitFor([&] { return inboxText().find("Status: 5.1.1") != std::string::npos; }, 30000))
        << spoolState();
    std::string reports = inboxReports();
    EXPECT_NE(std::string::npos, reports.find("Status 5.1.1")) << reports;
    EXPECT_NE(std::string::npos, reports.find("Action failed")) << reports;
    EXPECT_NE(std::string::npos, reports.find("Diagnostic-Code smtp; 550 5.1.1")) << reports;
    // Its connection, kept idle for more mail, is closed when its time is up.
    EXPECT_TRUE(waitFor(
        [&] {
            return mvtest::readFile(peerDirs_[0] + "/peer.log").find("QUIT") != std::string::npos;
        },
        20000))
        << mvtest::readFile(peerDirs_[0] + "/peer.log");

    // 451: counted once, then retry requests bring the notice and the failure.
    std::string mri;
    // Waits until the first attempt is on disk as a counted try. A retry request sent before that
    // could not be told apart from the first attempt itself.
    ASSERT_TRUE(waitFor(
        [&] {
            mri = mvtest::readFile(domains() + "/temp.test/DOMAIN.MRI");
            return mri.find("Try-number: 1\r\n") != std::string::npos;
        },
        30000))
        << mri;
    EXPECT_NE(std::string::npos, mri.find("Mx-host: mx.temp.test\r\n")) << mri;
    // Asks for the second try now instead of a minute after the first. It fails with the same
    // temporary refusal and so reaches the schedule's notice step.
    retry("temp.test");
    ASSERT_TRUE(waitFor(
        [&] { return inboxText().find("Subject: Message delayed") != std::string::npos; }, 30000))
        << inboxText();
    // The third try uses up the schedule, and the message fails with 5.4.7. It is requested only
    // after the notice has been seen, so that the two requests lead to two separate attempts.
    retry("temp.test");
    ASSERT_TRUE(
        waitFor([&] { return inboxText().find("Status: 5.4.7") != std::string::npos; }, 30000))
        << inboxText();
    reports = inboxReports();
    EXPECT_NE(std::string::npos, reports.find("subject Message delayed (tmp@temp.test)"))
        << reports;
    EXPECT_NE(std::string::npos, reports.find("subject Delivery failure (tmp@temp.test)"))
        << reports;
    EXPECT_TRUE(waitFor([&] { return !obtest::exists(domains() + "/temp.test"); }, 20000));

    // Dropped mid-DATA: the recipient file stays, no report, not counted.
    EXPECT_TRUE(waitFor(
        [&] {
            return mvtest::readFile(peerDirs_[2] + "/peer.log").find("DROP") != std::string::npos;
        },
        20000));
    // The state file shows that the failed attempt has been written back. Only then do the checks
    // below mean something: the recipient file is still there because it was kept, not because the
    // agent had yet to deal with it.
    EXPECT_TRUE(
        waitFor([&] { return obtest::exists(domains() + "/drop.test/DOMAIN.MRI"); }, 20000));
    EXPECT_TRUE(obtest::exists(domains() + "/drop.test/B0900000004.RCP"));
    EXPECT_EQ(std::string::npos, inboxText().find("x@drop.test"));
    // Of the four messages only the first was accepted, so the count is 1. The bytes are those of
    // the stored form, 53, including the doubled dot and the end line, not the 49 the peer wrote
    // to its file.
    EXPECT_EQ((std::pair<uint32_t, uint64_t>{1, stored.size()}), sentCounters());

    // kill -9 while sending: every message arrives, at most twice.
    killAgent();
    // The messages are submitted while the agent is down, so all 60 are waiting when the first
    // round starts. Their numbers begin at 100 and cannot collide with the ids of the four
    // messages above.
    const int count = 60;
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += std::string(98, 'k') + "\r\n";
    for (int i = 0; i < count; ++i)
        submit(100 + i, "u@remote.test",
               "Subject: k" + std::to_string(i) + "\r\n\r\n" + lines + ".\r\n");
    // The fixed seed gives the same sequence of delays in every run. Each round lets the agent
    // work for 0.2 to just under 0.6 seconds before it is killed, so the kills fall at different
    // points of the work.
    std::mt19937 random(2718);
    for (int round = 0; round < 5; ++round) {
        startAgent();
        usleep(static_cast<useconds_t>(200000 + random() % 400000));
        killAgent();
    }
    startAgent();
    // Collects distinct subjects, not files. An agent killed after the peer's 250 but before it
    // has recorded the delivery sends that message again, and the set counts it once. The
    // "Subject: k" prefix leaves out the "hello" message, which lies in the same folder.
    auto subjects = [&] {
        std::set<std::string> seen;
        for (const std::string& name : obtest::listDir(aioDir_)) {
            std::string text = mvtest::readFile(aioDir_ + "/" + name);
            if (text.rfind("Subject: k", 0) == 0)
                seen.insert(text.substr(0, text.find("\r\n")));
        }
        return seen;
    };
    int polls = 0;
    bool all = waitFor(
        [&] {
            if (subjects().size() == static_cast<size_t>(count))
                return true;
            if (++polls % 100 == 0)
                retry("remote.test"); // a domain waiting for its next try
            return false;
        },
        90000);
    EXPECT_TRUE(all) << subjects().size() << spoolState();
    // Arrival alone does not show that the queue is finished. The folder disappears only when no
    // recipient file is left in it, so this also covers messages being sent a second time.
    EXPECT_TRUE(waitFor([&] { return !obtest::exists(domains() + "/remote.test"); }, 20000));
}

// One attempt per domain, each outcome as the MX answer calls for it.
TEST_F(RemoteAgent, GoesOnlyWhereTheAnswerSays) {
    if (!inNamespace()) {
        if (!skipped_.empty())
            GTEST_SKIP() << skipped_;
        return;
    }
    std::string why;
    // Written by the name server, one line for each query, and read at the end to count the
    // lookups. The watcher's log is kept apart because the two helpers write at the same time.
    const std::string queries = root_->path() + "/queries.log";
    const std::string watched = root_->path() + "/watch.log";
    ASSERT_TRUE(dns_.start(root_->path(), "dns", kAnswerTable, {queries}, &why)) << why;
    // Must be listening before the agent starts: the connection counts at the end are exact, and
    // an attempt made earlier would be missing from them.
    ASSERT_TRUE(watch_.start(root_->path(), "watch", kWatch, {watched}, &why)) << why;
    // Peer 0 sits on the address record of sfmx.test and is expected to stay unused. It is a
    // working server, so mail sent there by mistake would be accepted and show in its log. Peers 1
    // and 2 receive the mail for nodata.test and drop.test.
    const char* peerAddresses[3] = {"127.0.0.41", "127.0.0.42", "127.0.0.43"};
    for (int i = 0; i < 3; ++i) {
        peerDirs_[i] = root_->path() + "/peer" + std::to_string(i);
        ASSERT_EQ(0, mkdir(peerDirs_[i].c_str(), 0700));
        ASSERT_TRUE(peers_[i].start(peerDirs_[i], "peer", obtest::kSmtpPeer,
                                    {peerAddresses[i], "25", "enhanced", peerDirs_[i]}, &why))
            << why;
    }
    configure();
    // One attempt each while the test runs: the next comes an hour later.
    mvtest::setString(mvtest::productKey(), "RetrySchedule", "60:T");
    startAgent();

    enum Outcome { Delivered, Deferred, Bounced };
    struct Case {
        const char* domain;
        Outcome outcome;
        int peer;           // the peer that gets the mail (-1: none)
        const char* status; // of the bounce
        const char* text;   // in the bounce, or the domain's last failure
    } cases[] = {
        // SERVFAIL is no answer: the address record (.41) must not be used.
        {"sfmx.test", Deferred, -1, nullptr, "DNS server could not be contacted"},
        {"nodata.test", Delivered, 1, nullptr, nullptr},
        {"drop.test", Delivered, 2, nullptr, nullptr},
        {"nx.test", Bounced, -1, "5.4.4", "Cannot resolve nx.test"},
        {"many.test", Deferred, -1, nullptr, "SMTP greeting from host read"},
        {"loop.test", Bounced, -1, "5.4.6", "mail for loop.test loops back to myself"},
        {"self.test", Bounced, -1, "5.4.6", "mail for self.test loops back to myself"},
    };
    int number = 0;
    // All seven messages are queued before the first wait, so the domains are worked on while the
    // loop below waits for one of them. The subject names the domain, which later proves that a
    // peer received the right message.
    for (const Case& c : cases)
        submit(++number, std::string("u@") + c.domain,
               "Subject: to " + std::string(c.domain) + "\r\n\r\nx\r\n.\r\n");

    for (const Case& c : cases) {
        const std::string domain = c.domain;
        if (c.outcome == Delivered) {
            EXPECT_TRUE(
                waitFor([&] { return obtest::exists(peerDirs_[c.peer] + "/msg1.eml"); }, 20000))
                << domain << spoolState();
            EXPECT_NE(std::string::npos,
                      mvtest::readFile(peerDirs_[c.peer] + "/msg1.eml").find("to " + domain))
                << domain;
        } else if (c.outcome == Deferred) {
            std::string mri;
            // The try count marks the end of the attempt, and the same file holds the failure text
            // checked next. For many.test this wait also ensures that the connections and lookups
            // counted at the end are complete.
            EXPECT_TRUE(waitFor(
                [&] {
                    mri = mvtest::readFile(domains() + "/" + domain + "/DOMAIN.MRI");
                    return mri.find("Try-number: 1") != std::string::npos;
                },
                40000))
                << domain << spoolState();
            EXPECT_NE(std::string::npos, mri.find(c.text)) << domain << mri;
        } else {
            // Both conditions are needed: the report shows that the sender was told, and the
            // missing folder shows that the domain is not tried again.
            EXPECT_TRUE(waitFor(
                [&] {
                    return inboxText().find("u@" + domain) != std::string::npos &&
                           !obtest::exists(domains() + "/" + domain);
                },
                20000))
                << domain << spoolState();
        }
    }
    // Read once, after every bounce has been waited for. The texts and status codes are searched
    // in all reports together, so loop.test and self.test, which share 5.4.6, are told apart by
    // the domain name in their text.
    std::string reports = inboxReports();
    std::string mail = inboxText();
    for (const Case& c : cases) {
        if (c.outcome != Bounced)
            continue;
        EXPECT_NE(std::string::npos, mail.find(c.text)) << c.domain << mail;
        EXPECT_NE(std::string::npos, reports.find(std::string("Status ") + c.status)) << reports;
    }
    // 4.4.1 is reported for a domain whose hosts cannot be reached. The bounces here carry 5.4.4
    // or 5.4.6, and the deferred domains have had one try, which is only counted, so no report may
    // contain it.
    EXPECT_EQ(std::string::npos, reports.find("Status 4.4.1")) << reports;
    // Nothing went to the SERVFAIL domain's address.
    EXPECT_EQ("", mvtest::readFile(peerDirs_[0] + "/peer.log"));

    // Fifty hosts, one attempt: three refuse the connection, two answer 421,
    // and the rest wait; five names looked up.
    std::string log = mvtest::readFile(watched);
    // Hosts 1-3 have no listener, hosts 4-50 have the busy server, and the preferences 1-50 fix
    // the order. The attempt thus meets three refusals and then two 421 answers: 3 + 2 = 5
    // connection attempts, of which 2 are accepted. The prefix 127.0.1. leaves out the connections
    // to the peers on 127.0.0.x.
    size_t syns = 0, sessions = 0;
    for (size_t at = log.find("SYN 127.0.1."); at != std::string::npos;
         at = log.find("SYN 127.0.1.", at + 1))
        ++syns;
    for (size_t at = log.find("CONNECT "); at != std::string::npos;
         at = log.find("CONNECT ", at + 1))
        ++sessions;
    EXPECT_EQ(5u, syns) << log;
    EXPECT_EQ(2u, sessions) << log;
    std::string asked = mvtest::readFile(queries);
    // The leading dot restricts the match to host names such as host01.many.test, so queries for
    // many.test itself are not counted. An AAAA query would match as well and raise the count.
    // Five means that a host's address is asked for only when its turn comes.
    size_t lookups = 0;
    for (size_t at = asked.find(".many.test A"); at != std::string::npos;
         at = asked.find(".many.test A", at + 1))
        ++lookups;
    EXPECT_EQ(5u, lookups) << asked;
    // This host is never connected to.
    EXPECT_EQ(std::string::npos, log.find("SYN 127.0.0.1\n")) << log;
}

} // namespace
