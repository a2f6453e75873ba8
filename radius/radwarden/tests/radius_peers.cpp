// The RADIUS peers of Radwarden's tests: FreeRADIUS, a scripted UDP peer, and the library.
#include "radius/radwarden/tests/radius_peers.h"

#include <arpa/inet.h>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basekit.h"
#include "platform/root.h"
#include "testkit/testkit.h"

// Provides the far ends that the tests send RADIUS requests to, and loads the library that sends
// them. Library() sets a temporary root, opens the built library and resolves its exports once.
// FreeRadius writes a complete configuration into its own folder, spawns the server on two
// loopback ports and returns from its constructor only when the log says it is ready. ScriptedPeer
// answers from a thread of its own, and its script can build replies with MakeAnswer, which signs
// them against the request received.
extern char** environ;

namespace radtest {

void* OpenLibrary() {
    return dlopen((mvtest::buildDir() + "/lib/libRadwarden.so").c_str(), RTLD_NOW | RTLD_LOCAL);
}

const Api& Library() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together; the others wait. If it throws, the next call tries again.
    static Api api = [] {
        Api a{};
        // One root for the whole process: the library fixes its log folder at start-up.
        a.root = mvtest::makeTempDir();
        MvSetRoot(a.root.c_str());
        void* lib = OpenLibrary();
        if (!lib)
            throw std::runtime_error(dlerror());
        // The type to cast to comes from the Api field itself. dlsym cannot check it, so a field
        // that disagrees with its export still compiles and goes wrong at the call.
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            if (!fn)
                throw std::runtime_error(name);
        };
        get(a.Startup, "Radwarden_Startup");
        get(a.OpenRequest, "Radwarden_OpenRequest");
        get(a.SendRequest, "Radwarden_SendRequest");
        get(a.AddOption, "Radwarden_AddOption");
        get(a.GetOptionValue, "Radwarden_GetOptionValue");
        get(a.CloseRequest, "Radwarden_CloseRequest");
        get(a.SetAcctOptions, "Radwarden_SetAcctOptions");
        get(a.GetVersion, "Radwarden_GetVersion");
        return a;
    }();
    return api;
}

DWORD Loopback() {
    return htonl(INADDR_LOOPBACK);
}

// Binding with port 0 lets the kernel pick, and getsockname reads the choice back. The socket is
// closed before returning, so nothing reserves the number.
int FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

namespace {

std::string usersFile() {
    // The C++ escape leaves a backslash and 000 in the file, which the server reads as a NUL
    // between the option name Home and its value /x.
    std::string users = "bob Cleartext-Password := \"hello\"\n"
                        "carol Cleartext-Password := \"opt\"\n"
                        "        Qor-Options-Present = \"1\",\n"
                        "        Qor-Option-Query = \"Home\\000/x\"\n";
    // Lengths just below, at and just above one 16-byte block, then eight full blocks. The text
    // runs from a to z and round again, so p17 ends in q.
    for (int n : {15, 16, 17, 128}) {
        std::string password;
        for (int i = 0; i < n; ++i)
            password += static_cast<char>('a' + i % 26);
        users += "p" + std::to_string(n) + " Cleartext-Password := \"" + password + "\"\n";
    }
    for (int i = 0; i < 8; ++i)
        users +=
            "u" + std::to_string(i) + " Cleartext-Password := \"pw" + std::to_string(i) + "\"\n";
    return users;
}

} // namespace

FreeRadius::FreeRadius(const std::string& users) : dir_(mvtest::makeTempDir()) {
    auth_ = FreeUdpPort();
    acct_ = FreeUdpPort();
    // The first port is already released, so a later call may return it again; the two listeners
    // need different ones.
    while (acct_ == auth_)
        acct_ = FreeUdpPort();
    const std::string d = dir_;
    // With reject_delay 0 a wrong password is answered at once, and require_message_authenticator
    // makes the server drop requests whose Message-Authenticator is absent or wrong.
    mvtest::writeFile(d + "/radiusd.conf", R"(prefix = /usr
raddbdir = )" + d + R"(
confdir = ${raddbdir}
logdir = )" + d + R"(
run_dir = )" + d + R"(
radacctdir = )" + d + R"(
libdir = /usr/lib/freeradius
pidfile = )" + d + R"(/radiusd.pid
name = freeradius
max_request_time = 30
cleanup_delay = 0
max_requests = 4096
hostname_lookups = no
security {
    allow_core_dumps = no
    max_attributes = 200
    reject_delay = 0
    status_server = no
}
log {
    destination = files
    file = )" + d + R"(/radius.log
    auth = yes
}
thread pool {
    start_servers = 4
    max_servers = 8
    min_spare_servers = 1
    max_spare_servers = 8
    max_requests_per_server = 0
}
client any {
    ipaddr = 0.0.0.0/0
    secret = )" + kSecret + R"(
    require_message_authenticator = yes
}
modules {
    pap {
    }
    files {
        filename = )" + d + R"(/users
    }
    detail {
        filename = )" + d + R"(/detail
        header = "%t"
        permissions = 0600
    }
}
server default {
    listen {
        type = auth
        ipaddr = 127.0.0.1
        port = )" + std::to_string(auth_) + R"(
    }
    listen {
        type = acct
        ipaddr = 127.0.0.1
        port = )" + std::to_string(acct_) + R"(
    }
    authorize {
        files
        pap
    }
    authenticate {
        pap
    }
    accounting {
        detail
    }
}
)");
    // The vendor number and format=4,0 (a four-byte type, no length byte) must agree with the
    // bytes QorOption writes. The tests search the log and detail file for the attribute names
    // given here.
    mvtest::writeFile(d + "/dictionary", R"($INCLUDE /usr/share/freeradius/dictionary
VENDOR Mervane-Qor 59233 format=4,0
BEGIN-VENDOR Mervane-Qor
ATTRIBUTE Qor-Option-Query 1 string
ATTRIBUTE Qor-RealOnly 2 string
ATTRIBUTE Qor-Options-Present 4 string
ATTRIBUTE Qor-Alias 5 string
ATTRIBUTE Qor-UserID 6 string
ATTRIBUTE Qor-Acct-Option 7 string
ATTRIBUTE Qor-Flag 8 string
END-VENDOR Mervane-Qor
)");
    mvtest::writeFile(d + "/users", users.empty() ? usersFile() : users);
    const std::string log = d + "/radius.log";
    // -f keeps the server in the foreground, so pid_ is the server itself and stop() signals the
    // right process.
    std::vector<std::string> args = {"/usr/sbin/freeradius", "-f", "-xx", "-l", log, "-d", d};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (d + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions are carried out in order: descriptor 2 joins the file just opened on 1, which
    // supplies the text of the exception below.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start freeradius");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mvtest::readFile(log).find("Ready to process requests") == std::string::npos) {
        int status;
        // WNOHANG returns at once while the server runs. An early exit, for instance over a bad
        // configuration, is reported without waiting out the 20 seconds.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("freeradius ended: " + mvtest::readFile(d + "/stdout"));
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("freeradius did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FreeRadius::~FreeRadius() {
    stop();
    mvtest::removeTree(dir_);
}

void FreeRadius::stop() {
    // A second call, such as the destructor's after an explicit stop, must do nothing: kill with a
    // pid of -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string FreeRadius::log() const {
    return mvtest::readFile(dir_ + "/radius.log");
}

std::string FreeRadius::detail() const {
    return mvtest::readFile(dir_ + "/detail");
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind");
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, because run() uses the bound socket at once.
    thread_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
    // run() looks at the flag at least every 50 ms while idle. The socket is closed only after the
    // join, so the thread cannot poll a closed descriptor.
    stop_ = true;
    thread_.join();
    close(fd_);
}

std::vector<std::chrono::steady_clock::time_point> ScriptedPeer::arrivals() const {
    std::lock_guard lock(lock_);
    return arrivals_;
}

void ScriptedPeer::run() {
    int index = 0;
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got =
            recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0)
            continue;
        {
            // Recorded before the script runs, so a datagram left unanswered counts too.
            std::lock_guard lock(lock_);
            arrivals_.push_back(std::chrono::steady_clock::now());
        }
        const std::string reply = script_(std::string(buffer, static_cast<size_t>(got)), index++);
        if (!reply.empty())
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
}

// The length byte counts the type and itself, so a 16-byte value gives 18. The caller keeps the
// value to 253 bytes, the most that one byte can describe.
std::string Attribute(int type, const std::string& value) {
    return std::string(1, static_cast<char>(type)) +
           std::string(1, static_cast<char>(value.size() + 2)) + value;
}

std::string QorOption(int subType, const std::string& text) {
    // 0xE761 is 59233, the vendor number in the server's dictionary, in network order.
    // QorOption(4, "1") makes a 9-byte value and so a length byte of 11.
    const unsigned char head[8] = {0, 0, 0xE7, 0x61, 0, 0, 0, static_cast<unsigned char>(subType)};
    return Attribute(26, std::string(reinterpret_cast<const char*>(head), 8) + text);
}

std::string MakeAnswer(const std::string& request, const Answer& answer) {
    std::string attributes = answer.attributes;
    size_t messageAuthenticatorAt = std::string::npos;
    if (answer.messageAuthenticator || answer.badMessageAuthenticator) {
        // The MAC lies past the 20-byte header, the earlier attributes and its own type and
        // length, at 22 when it stands alone. Its bytes start as zeros because the HMAC is
        // computed over them that way.
        messageAuthenticatorAt = 20 + attributes.size() + 2;
        attributes += Attribute(80, std::string(16, '\0'));
    }
    std::string packet(20, '\0');
    packet[0] = static_cast<char>(answer.code);
    packet[1] = answer.identifier >= 0 ? static_cast<char>(answer.identifier) : request[1];
    // A given lengthField changes the field alone: 4000 on an answer without attributes still
    // sends 20 bytes.
    const size_t length =
        answer.lengthField >= 0 ? static_cast<size_t>(answer.lengthField) : 20 + attributes.size();
    packet[2] = static_cast<char>(length >> 8);
    packet[3] = static_cast<char>(length);
    // Both the HMAC and the MD5 cover the request's authenticator in this place; the answer's own
    // replaces it only at the end.
    packet.replace(4, 16, request.substr(4, 16));
    packet += attributes;
    if (messageAuthenticatorAt != std::string::npos) {
        BYTE mac[16];
        HmacMd5Context h;
        HmacMd5Init(&h, answer.secret.data(), static_cast<DWORD>(answer.secret.size()));
        HmacMd5Update(&h, packet.data(), static_cast<DWORD>(packet.size()));
        HmacMd5Final(mac, &h);
        // The digest below is taken after this flip and still matches, so a refusal can come only
        // from the Message-Authenticator check.
        if (answer.badMessageAuthenticator)
            mac[0] ^= 1;
        packet.replace(messageAuthenticatorAt, 16, reinterpret_cast<const char*>(mac), 16);
    }
    BYTE digest[16];
    Md5Context md5;
    Md5Init(&md5);
    Md5Update(&md5, packet.data(), static_cast<DWORD>(packet.size()));
    Md5Update(&md5, answer.secret.data(), static_cast<DWORD>(answer.secret.size()));
    Md5Final(digest, &md5);
    packet.replace(4, 16, reinterpret_cast<const char*>(digest), 16);
    return packet + answer.trailing;
}

} // namespace radtest
