// Webkeeper under lighttpd with curl: cookie attributes and binding, random
// ids, held-back failures, and the hostile and XSS tables against one host
// process.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "web/frame/logon_gate.h"
#include "web/webkeeper/tests/web_server.h"
#include "web/webkeeper/tests/webkeeper_fixture.h"

namespace {

using webtest::HttpAnswer;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A wrong password and an unknown mailbox alike.
const char* const kRefused = "The E-mail address or the password given was incorrect.";

// The sockets a process holds open.
int socketsOf(pid_t pid) {
    // Counts the entries of the process's descriptor folder in /proc whose link text starts with
    // "socket:". A listening socket counts as well, so a caller has to compare against an earlier
    // count rather than against zero.
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    // -1 sets a folder that cannot be opened, as for a process that is gone, apart from a process
    // without sockets.
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir)) {
        char target[256];
        // readlink() writes no terminating zero, so the text is built from the n bytes it reports.
        // The "." and ".." entries are no links: they give -1 and are passed over.
        ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
            ++count;
    }
    closedir(dir);
    return count;
}

// A TCP connection to the server's port from a loopback address of the
// caller's choice (-1 when it cannot be made); nonBlocking: connect() is not
// waited for.
int connectFrom(int port, const char* from, bool nonBlocking = false) {
    // SOCK_CLOEXEC keeps the descriptor out of the programs the tests start; an inherited copy
    // would hold the connection open after close() here.
    int fd = socket(AF_INET, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0) | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The port stays 0, so bind() fixes only the source address and the kernel picks a free port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result of a non-blocking connect() and counts as success. A failed
    // bind() short-circuits the test, so errno is looked at only when connect() has just set it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 &&
         errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes (at most 20 s).
std::string readToClose(int fd) {
    // Returns whatever has arrived when the peer closes, the connection breaks or the time runs
    // out, and does not tell these apart. The descriptor stays open; closing it is the caller's
    // job.
    std::string out;
    char buffer[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of 200 ms so that the deadline in the loop condition is looked at again
        // even when the peer stays silent.
        if (poll(&p, 1, 200) <= 0)
            continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// The bytes of the regular files under folder (the upload folder's spill).
long long bytesUnder(const std::string& folder) {
    // Looks at one level only and leaves out names that start with a dot. lstat() does not follow
    // links, so a link's target is not counted, and a file that vanishes during the walk is passed
    // over.
    long long total = 0;
    DIR* dir = opendir(folder.c_str());
    // A folder that does not exist holds nothing, so it counts as 0 bytes and not as an error.
    if (dir == nullptr)
        return 0;
    while (dirent* e = readdir(dir)) {
        struct stat st {};
        if (e->d_name[0] != '.' && lstat((folder + "/" + e->d_name).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            total += st.st_size;
    }
    closedir(dir);
    return total;
}

// gtest builds a new fixture for each test, so each one has its own root, plugin folder and
// server, and no session or account change carries over to the next.
class Http : public ::testing::Test {
  protected:
    // Declared before the server, so the folders outlive it: members are destroyed in reverse
    // order, and TearDown() has dropped the server even before that.
    mvtest::TempRoot root;
    mvtest::PluginFolder plugins{{"Cofferplug0", "Webkeeper"}};
    std::unique_ptr<webtest::WebServer> web;

    void SetUp() override {
        webtest::seedWebRoot();
        web = std::make_unique<webtest::WebServer>(root.path(), plugins.path());
        // A fatal failure in SetUp() makes gtest leave out the test body, so the tests can use web
        // without checking it again.
        ASSERT_TRUE(web->started()) << web->errorLog();
    }
    void TearDown() override { web.reset(); }

    // --data-urlencode makes curl send a POST and encodes only what follows the first "=", so
    // names with "@", "," or "<" arrive as written.
    HttpAnswer logOn(const std::string& who, const std::string& password) {
        return web->curl("?Authenticate", {"--data-urlencode", "Email=" + who, "--data-urlencode",
                                           "Password=" + password});
    }
    // The id and the cookie of a successful log-on.
    void credentials(const HttpAnswer& a, std::string& id, std::string& cookie) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(a.headers, m, std::regex("Webkeeper=([0-9a-f]{32});")))
            << a.headers;
        // Kept as "name=value", the form curl's -b option takes. The text has to be copied out of
        // m before the next search, which reuses m.
        cookie = "Webkeeper=" + m[1].str();
        ASSERT_TRUE(std::regex_search(a.body, m, std::regex("Logoff&amp;([0-9a-f]{30})")));
        id = m[1].str();
    }
};

TEST_F(Http, LogonCookieBindsTheSession) {
    // The bare address, without a command or a session, gives the log-on page.
    HttpAnswer login = web->curl("");
    EXPECT_EQ(login.code, "200");
    EXPECT_TRUE(has(login.body, "METHOD=POST ACTION=\"webkeeper?Authenticate\"")) << login.body;
    for (const char* h : {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store",
                          "Referrer-Policy: no-referrer", "X-Frame-Options: DENY",
                          "X-Content-Type-Options: nosniff"})
        EXPECT_TRUE(has(login.headers, h)) << h << "\n" << login.headers;

    HttpAnswer admin = logOn("admin@main.test", "pw-admin");
    // The closing "\r" in the pattern makes SameSite=Strict the last attribute: anything added
    // after it, or a change in the order, fails the match.
    EXPECT_TRUE(std::regex_search(
        admin.headers, std::regex("Set-Cookie: Webkeeper=[0-9a-f]{32}; "
                                  "Path=/mervane/webkeeper; HttpOnly; SameSite=Strict\r")))
        << admin.headers;
    std::string id, cookie, otherId, otherCookie;
    credentials(admin, id, cookie);
    // A second live session of another account supplies a cookie that is genuine but does not
    // belong to the first id.
    credentials(logOn("sadmin@sus.test", "pw-sadmin"), otherId, otherCookie);

    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    // Each row breaks one half of the pair: a good id with no cookie or a foreign one, or the good
    // cookie with an id of wrong length or case. Both sessions are live meanwhile, so only the
    // mismatch can explain the refusal.
    struct Case {
        const char* label;
        std::string id, cookie;
    } expired[] = {
        {"no cookie", id, ""},
        {"another session's cookie", id, otherCookie},
        {"29 characters", id.substr(1), cookie},
        {"31 characters", id + "a", cookie},
        {"upper case", upper, cookie},
    };
    for (const Case& c : expired) {
        std::vector<std::string> extra;
        // With an empty cookie the -b option is left out altogether, so the request carries no
        // Cookie header.
        if (!c.cookie.empty())
            extra = {"-b", c.cookie};
        HttpAnswer a = web->curl("?EditServer&" + c.id, extra);
        EXPECT_TRUE(has(a.body, "Your session has expired.  Please re-logon")) << c.label;
    }
    // The right pair still works after the five refusals, so a bad request made with someone's id
    // does not end his session.
    HttpAnswer page = web->curl("?EditServer&" + id, {"-b", cookie});
    EXPECT_TRUE(has(page.body, "<OPTION VALUE=\"main.test\">main.test")) << page.body;

    // Credentials in a URL make no session.
    HttpAnswer get = web->curl("?Authenticate&Email=admin%40main.test&Password=pw-admin");
    // The same address and password made a session by POST above, so the way they were sent is all
    // that differs.
    EXPECT_FALSE(has(get.headers, "Set-Cookie")) << get.headers;
    EXPECT_TRUE(has(get.body, "Login page for mailbox managing process."));

    // Twenty log-ons: distinct random ids.
    std::set<std::string> ids{id, otherId};
    for (int i = 0; i < 18; ++i) {
        std::string nextId, nextCookie;
        // The same account logs on each time without logging off, so the ids must differ even
        // between parallel sessions of one user.
        credentials(logOn("admin", "pw-admin"), nextId, nextCookie);
        ids.insert(nextId);
    }
    EXPECT_EQ(ids.size(), 20u);
}

TEST_F(Http, FailedLogonsAreHeldBackAndBlockNothing) {
    // The rows fail at different stages, from an address that cannot be parsed to a suspended
    // domain. The same delay is wanted from each, so that timing does not tell a caller which
    // stage he reached.
    struct Case {
        const char* email;
        const char* password;
        // Needed in the answer only if the log-on was really checked; an answer saying that too
        // many are in progress is let through further down.
        const char* text;
    } cases[] = {
        {"<<<", "x", "The E-mail address could not be understood."},
        {"admin@main.test, dom@other.test", "pw-admin",
         "Detected the name of more that one mail Box."},
        {"ghost@main.test", "x", kRefused},
        {"admin@main.test", "wrong", kRefused},
        {"nokey@main.test", "pw-nokey", "Cannot access Webkeeper; Missing EXTERN CONSOLE key."},
        {"domadmin@sus.test", "pw-domadmin", "Cannot access Webkeeper; The domain is suspended."},
        {"user@syn.test", "wrong", kRefused},
        {"plain", "wrong", kRefused},
    };
    // All at once, each in its own curl, from four addresses (one may have
    // eight log-ons in progress); the log-on page is asked for while they are
    // held back.
    struct Running {
        pid_t pid;
        // The file that takes curl's output: headers, body and then the time.
        std::string out;
    };
    std::vector<Running> running;
    std::string folder = mvtest::makeTempDir();
    for (size_t i = 0; i < 20; ++i) {
        // 20 requests over 8 rows: rows 0 to 3 are sent three times, rows 4 to 7 twice. The same
        // modulus below finds the row again from the request's index.
        const Case& c = cases[i % std::size(cases)];
        std::string out = folder + "/" + std::to_string(i);
        std::string email = std::string("Email=") + c.email;
        std::string password = std::string("Password=") + c.password;
        std::string url = web->base() + "?Authenticate";
        std::string from = "127.0.0." + std::to_string(1 + i % 4);
        // -i puts the headers into the output so that Set-Cookie can be looked for, and -w adds
        // the total time after the body.
        std::vector<std::string> argv{"/usr/bin/curl",
                                      "-sS",
                                      "-i",
                                      "--interface",
                                      from,
                                      "--max-time",
                                      "30",
                                      "-w",
                                      "%{time_total}",
                                      "--data-urlencode",
                                      email,
                                      "--data-urlencode",
                                      password,
                                      url};
        // posix_spawn() wants a null-terminated array of pointers. These point into the strings of
        // argv, so argv must not change or go away before the call.
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child opens the file as its standard output itself, so nothing has to be opened or
        // closed on this side.
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        ASSERT_EQ(posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        running.push_back({pid, out});
    }
    // Must come straight after the spawns: it has to be asked for and answered while the log-ons
    // are still waiting.
    HttpAnswer login = web->curl("?Login");
    EXPECT_EQ(login.code, "200");
    // No held-back failure has been answered yet: the page did not wait for
    // them. Those past the site's bound on checks at once were refused at
    // once, unchecked; the first ones always were checked.
    std::vector<bool> early(running.size(), false);
    // WNOHANG returns the pid of a child that has ended and 0 for one still running. It also reaps
    // the ended child, so the result must be kept: that pid cannot be waited for again.
    for (size_t i = 0; i < running.size(); ++i)
        early[i] = waitpid(running[i].pid, nullptr, WNOHANG) == running[i].pid;
    size_t held = 0;
    for (size_t i = 0; i < running.size(); ++i) {
        // Only children not yet reaped are waited for. After this the output file is complete and
        // can be read.
        if (!early[i])
            waitpid(running[i].pid, nullptr, 0);
        std::string answer = mvtest::readFile(running[i].out);
        const Case& c = cases[i % std::size(cases)];
        EXPECT_FALSE(has(answer, "Set-Cookie")) << c.email;
        // A log-on turned away as busy was not checked, so neither the row's text nor the delay
        // applies to it. It still must not have set a cookie, which was tested just above.
        if (has(answer, webframe::kLogonsBusy))
            continue;
        ++held;
        EXPECT_TRUE(has(answer, c.text)) << c.email << "\n" << answer;
        // A checked failure that had already ended when the log-on page came back was not held.
        EXPECT_FALSE(early[i]) << c.email;
        // curl's total time follows the answer (-w): held back 2 s.
        size_t end = answer.find_last_of('\n');
        // Whatever follows the last newline is read as a number: an output ending in "\n2.034"
        // gives 2.034. This relies on the answer ending with a newline, since std::stod() throws
        // on text that does not start with a number.
        double seconds = std::stod(answer.substr(end == std::string::npos ? 0 : end + 1));
        // Half a second below the 2 s hold, so that rounding and scheduling do not fail the test.
        EXPECT_GE(seconds, 1.5) << c.email;
    }
    // Guards against a run in which everything was turned away as busy and nothing was tested.
    // With a bound of 6, for example, at least 6 of the 20 must have been checked; with a bound
    // above 20, all of them.
    EXPECT_GE(held, std::min<size_t>(running.size(), webframe::LogonChecksPerSite()));
    mvtest::removeTree(folder);
}

// 200 guessers of one mailbox's password, from one address and spread over
// 50, do not keep its owner out: his right log-on, from another, is answered
// before their held-back refusals; no guess gets an HTTP error, and past the
// limits they are refused with the quick page.
TEST_F(Http, RightLogonIsAnsweredThroughAStormOfGuesses) {
    // Kept as text because the value goes to the script as its last argument. Both rounds use the
    // same server, so the second storm meets whatever state the first one left.
    for (const char* addresses : {"1", "50"}) {
        std::string out, err;
        // The script does the judging and its exit status is the verdict; its output and the
        // server's log are shown only on a failure.
        int status = mvtest::runProgramWithin(
            {"/usr/bin/python3",
             std::string(MERVANE_SOURCE_DIR) + "/web/webkeeper/tests/logon_storm.py", web->base(),
             "200", "user@other.test", "pw-user", addresses},
            180000, &out, &err);
        EXPECT_EQ(status, 0) << addresses << " addresses\n" << out << err << web->errorLog();
    }
}

// Guessers looping on one account's password from one address do not lock
// out the other users of that address: a right log-on of another account
// from it gets its page within seconds, while the guesses are spaced.
TEST_F(Http, RightLogonFromTheGuessersAddressGetsIn) {
    std::string out, err;
    // The account being guessed and the one that logs on rightly are in different domains, so the
    // address is all they share.
    int status = mvtest::runProgramWithin(
        {"/usr/bin/python3",
         std::string(MERVANE_SOURCE_DIR) + "/web/webkeeper/tests/logon_loops.py", web->base(), "6",
         "user@other.test", "plain@main.test", "pw-plain"},
        120000, &out, &err);
    EXPECT_EQ(status, 0) << out << err << web->errorLog();
}

// The whole machine hive as mvreg writes it.
std::string exportHive() {
    // Runs as a separate program, so it reads what is stored and not what this process has open.
    // As the result is one text, comparing two exports shows a change to any value, including ones
    // a test did not think of.
    std::string out, err;
    // A failed export is reported but does not stop the test; the caller then gets whatever was
    // printed.
    EXPECT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "export", "HKLM"}, &out, &err), 0)
        << err;
    return out;
}

TEST_F(Http, ForgedDomainRequestsChangeNothing) {
    // d1 = other.test (dom's, synonym syn.test); d2 = spare.test with a
    // synonym of its own. Both use their own permission values, all 0.
    ServerHandle* server = nullptr;
    {
        // One block serves both managers. Everything opened here is closed again before the web
        // requests start, mailbox side first, then domain, server and domain manager.
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&block));
        server = OpenMailServer(nullptr);
        ASSERT_TRUE(CreateDomain(server, "spare.test"));
        ASSERT_TRUE(InitMailboxManager(&block));
        ASSERT_TRUE(CreateMailbox(server, "boss", 0, "other.test"));
        MailboxHandle* boss = OpenMailbox(server, "boss", "other.test");
        // Privilege 2 is the server administrator's level. It gives dom's own domain a mailbox
        // that ranks above him, which the "boss" rows below try to edit and delete.
        DWORD two = 2;
        ASSERT_TRUE(SetMailboxProperty(boss, REG_DWORD, "Privilege", &two, sizeof two));
        CloseMailbox(boss);
        TermMailboxManager();
        DomainHandle* spare = OpenDomain(server, "spare.test");
        ASSERT_TRUE(CreateDomainSynonym(spare, "sparesyn.test"));
        CloseDomain(spare);
        CloseMailServer(server);
        TermDomainManager();
    }
    for (const char* d : {"Domains\\other.test", "Domains\\spare.test"})
        mvtest::setDword(mvtest::productKey(d), "UseSvrRemoteSecurity", 0);
    // Only store type 1 is his to create; forwarding is nobody's.
    mvtest::setString(mvtest::productKey("Domains\\other.test"), "PluginEnabled", "1");
    // Starts out set, so that a form with an empty DontDeliver field asks for a real change. If it
    // were 0 already, the unchanged hive would prove nothing.
    mvtest::setDword(mvtest::productKey("Domains\\other.test\\MailUsers\\user"), "DontDeliver", 1);
    // The user's mailbox is trusted; auto-replies are otherwise his to set.
    mvtest::setDword(mvtest::productKey("Domains\\other.test\\MailUsers\\user"), "Trusted", 1);
    for (const char* name : {"NoPrivUsrSetAutoReply", "DomUsrSetAutoReply"})
        mvtest::setDword(mvtest::productKey("Domains\\other.test"), name, 1);

    // All accounts and permissions are set up before the first log-on, because a change to an
    // account can end the session that belongs to it.
    HttpAnswer domPage = logOn("dom@other.test", "pw-dom");
    ASSERT_TRUE(has(domPage.body, "<TITLE>Managing the domain: other.test</TITLE>"))
        << domPage.body;
    std::string id, cookie, adminId, adminCookie;
    credentials(domPage, id, cookie);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(domPage.body, m, std::regex("NAME=CsrfToken VALUE=\"([0-9a-f]{32})\"")));
    // Copied at once: m refers into domPage.body and is used again for the user's page.
    std::string token = m[1].str();
    credentials(logOn("admin@main.test", "pw-admin"), adminId, adminCookie);
    // A user's log-on page is his Mailbox page, with its own token.
    HttpAnswer userPage = logOn("user@other.test", "pw-user");
    std::string userId, userCookie;
    credentials(userPage, userId, userCookie);
    ASSERT_TRUE(
        std::regex_search(userPage.body, m, std::regex("NAME=CsrfToken VALUE=\"([0-9a-f]{32})\"")));
    std::string userToken = m[1].str();
    // Forged fields come from a real page: he opens his user's mailbox.
    ASSERT_TRUE(
        has(web->curl("?MailboxFunction&" + id + "&other.test&user&Edit", {"-b", cookie}).body,
            "<TITLE>Managing the mailbox: user@other.test</TITLE>"));
    // The user's mailbox as its page posts it back, with one field forged.
    const std::string userForm =
        "MailboxAddress=user%40other.test&Privilege=None&QuotaLimit=None&QuotaTrigger=None"
        "&MessageLife=None&MailboxLife=None&PasswordAuthType=None&DontDeliver=";
    // These rows get the normal report page instead of a refusal. That the forged field was
    // dropped shows only in the missing "OK" and in the unchanged hive.
    const std::string report = "Report: Mailbox properties change";

    // Each row is one POST: the command goes into the URL, the fields into the body behind the
    // session's id and token, and refusal is the text the answer must hold.
    struct Forgery {
        const char* label;
        std::string command, fields, cookie, refusal;
        // Selects the user's id and token instead of the domain administrator's. It must agree
        // with the row's cookie, since an id works only with its own cookie.
        bool asUser = false;
    } forgeries[] = {
        {"properties of d2", "ChangeDomainProperties",
         "Domain=spare.test&QuotaDefaultLimit=77&LocalFailuresToPostmaster=on", cookie,
         "Your privilege level only allows you to open your own domain."},
        {"properties of d2 by its synonym", "ChangeDomainProperties",
         "Domain=sparesyn.test&LocalFailuresToPostmaster=on", cookie,
         "Your privilege level only allows you to open your own domain."},
        {"synonym added to d2", "SynonymFunction",
         "Domain=spare.test&Function=Add&NewSynonyms=evil.test", cookie,
         "Your privilege level only allows you to open your own domain."},
        {"synonym of d2 deleted", "DeleteSynonymDomains",
         "Domain=spare.test&SynonymDomains=sparesyn.test", cookie,
         "Your privilege level only allows you to manage your own domain."},
        {"the server page", "EditServer", "", cookie,
         "Your privilege level does not allow you to edit the server."},
        {"domain created", "DomainFunction", "Domains=evil.test&Function=Create", cookie,
         "Your privilege level does not allow you to manage domains in this way."},
        {"d2 deleted", "DeleteDomains", "Domains=spare.test", cookie,
         "Your privilege level does not allow you to delete domains."},
        {"mailbox of d2 changed", "ChangeMailboxProperties",
         "MailboxAddress=plain%40main.test&FullName=x&Privilege=None", cookie,
         "Your privilege level only allows you to open mailboxes from your own domain."},
        {"server administrator's mailbox changed", "ChangeMailboxProperties",
         "MailboxAddress=boss%40other.test&FullName=x&ForwardTo=evil%40x.test&Privilege=Server",
         cookie, "You do not have the privileges to edit that mailbox."},
        {"server administrator's mailbox deleted", "DeleteMailboxes",
         "Domain=other.test&Mailboxes=boss", cookie,
         "Your privilege level does not allow you to delete that mailbox."},
        {"mailbox of d2 deleted", "DeleteMailboxes", "Domain=main.test&Mailboxes=plain", cookie,
         "Your privilege level only allows you to open your own domain."},
        {"mailbox created in d2", "CreateMailbox",
         "Domain=spare.test&Name=x&MailboxTypeDescription=y", cookie,
         "Your privilege level only allows you to open your own domain."},
        {"store type outside PluginEnabled", "CreateMailbox",
         "Domain=other.test&Name=x&MailboxTypeDescription=Registry+mailbox", cookie,
         "The Security setting for the domain does not allow you to create mailboxes of that "
         "type."},
        {"Trusted and the command line by a domain administrator", "ChangeMailboxProperties",
         userForm + "on&Trusted=on&CMDLine=%2Ftmp%2Fevil", cookie, report},
        {"Trusted and the command line by a user", "ChangeMailboxProperties",
         userForm + "on&Trusted=on&CMDLine=%2Ftmp%2Fevil", userCookie, report, true},
        {"a trusted mailbox's auto-reply by a domain administrator", "ChangeMailboxProperties",
         userForm + "on&Message=%25EXECUTE(id)", cookie,
         "not allow you to change the 'Message' property of a trusted mailbox"},
        {"a trusted mailbox's auto-reply by its user", "ChangeMailboxProperties",
         userForm + "on&Message=%25EXECUTE(id)", userCookie,
         "not allow you to change the 'Message' property of a trusted mailbox", true},
        {"DontDeliver cleared by a domain administrator", "ChangeMailboxProperties", userForm,
         cookie, report},
        {"DontDeliver cleared by a user", "ChangeMailboxProperties", userForm, userCookie, report,
         true},
        {"own synonym deleted without AllowSetSynonyms", "DeleteSynonymDomains",
         "Domain=other.test&SynonymDomains=syn.test", cookie,
         "The Security setting for the domain does not allow you to delete synonyms"},
        {"own synonym added without AllowSetSynonyms", "SynonymFunction",
         "Domain=other.test&Function=Add&NewSynonyms=evil.test", cookie,
         "The Security setting for the domain does not allow you to add synonyms"},
    };
    // Taken after the log-ons and the opened pages, so whatever those store is not blamed on a
    // forgery. It stays the reference for both loops, so a change made by one row also shows in
    // the rows after it.
    std::string before = exportHive();
    for (const Forgery& f : forgeries) {
        // Id, cookie and token are all valid and belong together, so the refusal has to come from
        // the permission checks and not from an expired session or form.
        HttpAnswer a =
            web->curl("?" + f.command, {"-b", f.cookie, "--data",
                                        "UniqueId=" + (f.asUser ? userId : id) +
                                            "&CsrfToken=" + (f.asUser ? userToken : token) +
                                            (f.fields.empty() ? "" : "&" + f.fields)});
        EXPECT_TRUE(has(a.body, f.refusal)) << f.label << "\n" << a.body;
        EXPECT_FALSE(has(a.body, ".... OK")) << f.label << "\n" << a.body;
        EXPECT_EQ(exportHive(), before) << f.label;
    }
    // Without the token, or with a wrong one, a server administrator changes
    // nothing either.
    for (std::string tokenPart :
         {std::string(""), "&CsrfToken=" + std::string(32, '0'), "&CsrfToken=" + token}) {
        // The last of the three token parts is the domain administrator's real token, sent here
        // with the server administrator's session: a token good in one session must not pass in
        // another.
        for (std::string fields :
             {"DeleteDomains&Domains=spare.test",
              "DomainFunction&Domains=evil.test&Function=Create",
              "ChangeDomainProperties&Domain=spare.test&MaxNbRosters=3",
              "SynonymFunction&Domain=spare.test&Function=Add&NewSynonyms=e.test",
              "DeleteSynonymDomains&Domain=spare.test&SynonymDomains=sparesyn.test"}) {
            // Splits the entry at its first "&": "DeleteDomains&Domains=spare.test" gives the
            // command "DeleteDomains" and the rest "&Domains=spare.test". The rest keeps its "&"
            // and so can follow the id or the token directly.
            size_t amp = fields.find('&');
            HttpAnswer a = web->curl("?" + fields.substr(0, amp),
                                     {"-b", adminCookie, "--data",
                                      "UniqueId=" + adminId + tokenPart + fields.substr(amp)});
            EXPECT_TRUE(has(a.body, "The form has expired.  Please open the page again."))
                << fields << tokenPart << "\n"
                << a.body;
            EXPECT_EQ(exportHive(), before) << fields;
        }
    }
    // His own domain through its synonym is his.
    HttpAnswer own =
        web->curl("?ChangeDomainProperties", {"-b", cookie, "--data",
                                              "UniqueId=" + id + "&CsrfToken=" + token +
                                                  "&Domain=syn.test&LocalFailuresToPostmaster=on"});
    // Also the counter-check for the table above: the same session and token do make a change when
    // it is allowed, so the refusals did not come from a dead session.
    EXPECT_TRUE(has(own.body, "'LocalFailuresToPostmaster' property to: Set.... OK.")) << own.body;
    // Read back under other.test although the form named syn.test: the synonym leads to the real
    // domain's key, and "on" is stored as 1.
    EXPECT_EQ(
        mvtest::readDword(mvtest::productKey("Domains\\other.test"), "LocalFailuresToPostmaster"),
        1u);
}

TEST_F(Http, HostileAndXssTablesWithOneHostProcess) {
    // A first request makes sure the host process is running before its pid is noted.
    ASSERT_EQ(web->curl("").code, "200");
    std::vector<pid_t> hosts = web->hostPids();
    ASSERT_EQ(hosts.size(), 1u);

    std::string folder = mvtest::makeTempDir();
    // 1024 * 1024 + 1 = 1,048,577 bytes, the smallest body over 1 MiB.
    mvtest::writeFile(folder + "/big", std::string(1024 * 1024 + 1, 'a'));
    mvtest::writeFile(folder + "/amps", std::string(100000, '&'));
    struct Hostile {
        const char* label;
        std::string suffix;
        // Further curl arguments, a body or a header. The cookie row sends "c=" and 8192 - 1
        // filler characters, 2 + 8191 = 8193 bytes, one over 8 KiB.
        std::vector<std::string> extra;
        const char* code;
    } hostile[] = {
        {"1 MiB + 1 body", "?Authenticate", {"--data-binary", "@" + folder + "/big"}, "413"},
        {"%00", "?LogOff&ab%00cd", {}, "400"},
        {"%zz", "?Log%zzOff", {}, "400"},
        // lighttpd hands "%zz" on as "%25zz"; the host decodes what was sent.
        {"%zz in a value", "?Login&x=%zz", {}, "400"},
        {"%4 at the end", "?LogOff&abc%4", {}, "400"},
        {"%zz in a body", "?Authenticate", {"--data-binary", "Email=%zz&Password=x"}, "400"},
        {"100,000 '&'", "?Authenticate", {"--data-binary", "@" + folder + "/amps"}, "400"},
        {"cookie of 8 KiB + 1", "?Login", {"-H", "Cookie: c=" + std::string(8192 - 1, 'x')}, "400"},
    };
    for (const Hostile& h : hostile) {
        HttpAnswer a = web->curl(h.suffix, h.extra);
        EXPECT_EQ(a.code, h.code) << h.label << "\n" << a.headers;
        // Asked after each row and not just at the end, so that a host brought down by one request
        // is blamed on the right one.
        EXPECT_EQ(web->curl("").code, "200") << "after " << h.label;
    }

    // Whatever the frame echoes is escaped: no payload comes back whole.
    const char* payloads[] = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>",
                              "'onmouseover='alert(1)", "javascript:alert(1)//<b>"};
    for (const char* p : payloads) {
        std::string encoded;
        // Each byte is encoded, whether it needs it or not: "<" becomes "%3C". Nothing in the
        // payload can then be taken for URL syntax on the way. The unsigned type keeps bytes above
        // 0x7F at two digits.
        for (unsigned char c : std::string(p)) {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
        // The payload is tried as the command itself and as the argument of three commands, since
        // these may be echoed by different code.
        for (std::string suffix : {"?" + encoded, "?LogOff&" + encoded, "?EditServer&" + encoded,
                                   "?Authenticate&" + encoded}) {
            HttpAnswer a = web->curl(suffix);
            EXPECT_FALSE(has(a.body, p)) << suffix << "\n" << a.body;
            // Catches a tag that comes back live even though the payload around it was altered,
            // which the search for the whole payload would miss.
            EXPECT_FALSE(has(a.body, "<img")) << suffix;
        }
    }
    // The same pid as at the start: the host neither crashed and was replaced nor got a second
    // process beside it during the tables.
    EXPECT_EQ(web->hostPids(), hosts);
    mvtest::removeTree(folder);
}

TEST_F(Http, HostAnswersHeldRepliesBeforeItStops) {
    ASSERT_EQ(web->curl("").code, "200");
    std::vector<pid_t> hosts = web->hostPids();
    ASSERT_EQ(hosts.size(), 1u);
    // The first request's connection may still be closing in the host.
    int idle = socketsOf(hosts[0]);
    // Samples for about 300 ms and keeps the lowest count, so a connection that is just closing
    // does not raise the baseline. With too high a baseline the new connection below would go
    // unnoticed.
    for (int i = 0; i < 30; ++i) {
        usleep(10000);
        idle = std::min(idle, socketsOf(hosts[0]));
    }
    std::string out = mvtest::makeTempDir() + "/answer";
    // A wrong password is used because its refusal is held back, which leaves time to stop the
    // host in between.
    std::vector<std::string> argv{"/usr/bin/curl",
                                  "-sS",
                                  "--max-time",
                                  "30",
                                  "-o",
                                  out,
                                  "--data-urlencode",
                                  "Email=admin",
                                  "--data-urlencode",
                                  "Password=wrong",
                                  web->base() + "?Authenticate"};
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t curl = 0;
    ASSERT_EQ(posix_spawn(&curl, argv[0].c_str(), nullptr, nullptr, args.data(), environ), 0);
    // The held-back request keeps its connection open in the host.
    for (int i = 0; i < 400 && socketsOf(hosts[0]) <= idle; ++i)
        usleep(10000);
    // The loop above gives the request up to 400 * 10 ms = 4 s to reach the host. A signal sent
    // before that would find no held reply, and the test would check nothing.
    ASSERT_GT(socketsOf(hosts[0]), idle);
    // Goes to the host process itself and not to the web server in front of it, which has to stay
    // up to pass the answer on.
    ASSERT_EQ(kill(hosts[0], SIGTERM), 0);
    int status = 0;
    // Once curl has ended, the answer file is complete.
    waitpid(curl, &status, 0);
    EXPECT_TRUE(has(mvtest::readFile(out), kRefused));
    // The server logs the end of its child some time after the answer has gone out, so the log is
    // polled for up to 5 s. Status 0 means that the host left by itself and was not killed by the
    // signal.
    for (int i = 0; i < 500 && !has(web->errorLog(), "child exited: 0"); ++i)
        usleep(10000);
    EXPECT_TRUE(has(web->errorLog(), "child exited: 0")) << web->errorLog();
    // Cuts "/answer" off the path, which leaves the temporary folder.
    mvtest::removeTree(out.substr(0, out.rfind('/')));
}

// A domain administrator's session follows his account: demoted, stripped of
// the EXTERN CONSOLE key or given a new password while logged on, his next
// request finds the session ended and changes nothing; a server
// administrator demoted alike. A change to another account leaves it be.
TEST_F(Http, AnAccountChangeEndsItsSessions) {
    mvtest::setDword(mvtest::productKey("Domains\\other.test"), "UseSvrRemoteSecurity", 0);
    // Allows the store type that create() below asks for; under the value "1" the forgery test
    // sees "Registry mailbox" refused.
    mvtest::setString(mvtest::productKey("Domains\\other.test"), "PluginEnabled", "0");
    // The accounts are changed from this process while the sessions live in the host, so the host
    // has to notice a change it did not make itself.
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    ASSERT_TRUE(InitDomainManager(&block));
    ASSERT_TRUE(InitMailboxManager(&block));
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(server, nullptr);
    // Writes one property of one account in the form it needs: the password through its own call,
    // Privilege as a number, the rest as text. A failed ASSERT leaves only this lambda, not the
    // test.
    auto change = [&](const char* name, const char* domain, const char* what, const char* value) {
        MailboxHandle* m = OpenMailbox(server, name, domain);
        ASSERT_NE(m, nullptr) << name;
        if (std::string(what) == "Password") {
            EXPECT_TRUE(SetMailboxPassword(m, value));
        } else if (std::string(what) == "Privilege") {
            DWORD privilege = static_cast<DWORD>(std::stoul(value));
            EXPECT_TRUE(SetMailboxProperty(m, REG_DWORD, what, &privilege, sizeof privilege));
        } else {
            // The length counts the terminating zero: "11111011" is stored as 9 bytes.
            EXPECT_TRUE(
                SetMailboxProperty(m, REG_SZ, what, value, static_cast<DWORD>(strlen(value) + 1)));
        }
        CloseMailbox(m);
    };
    struct Case {
        const char* label;
        const char* name;
        const char* domain;
        const char* what;
        const char* value;
        // Puts the account back as it was. Three rows use the same account, so each needs this
        // before the next can log on; the password has to return to "pw-" plus the name, which is
        // what the log-on below sends.
        const char* restore;
    } cases[] = {
        {"demoted", "dom", "other.test", "Privilege", "0", "1"},
        {"key removed", "dom", "other.test", "MbxAccessKeys", "11111011", "XXXXXXXX"},
        {"new password", "dom", "other.test", "Password", "pw-new", "pw-dom"},
        {"server administrator demoted", "admin", "main.test", "Privilege", "0", "2"},
    };
    // Counts on over all rows, so that no name is used twice. A mailbox left from an earlier row
    // would otherwise be found and taken for a new one.
    int created = 0;
    for (const Case& c : cases) {
        std::string who = std::string(c.name) + "@" + c.domain;
        HttpAnswer page = logOn(who, std::string("pw-") + c.name);
        std::string id, cookie;
        credentials(page, id, cookie);
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(page.body, m, std::regex("NAME=CsrfToken VALUE=\"([0-9a-f]{32})\"")))
            << c.label;
        std::string token = m[1].str();
        // Tries a real change with the session's id, cookie and token, and returns the page
        // together with whether the mailbox now exists. That is looked up in the store, so the
        // page's wording is not relied on.
        auto create = [&] {
            std::string name = "made" + std::to_string(++created);
            HttpAnswer a =
                web->curl("?CreateMailbox", {"-b", cookie, "--data",
                                             "UniqueId=" + id + "&CsrfToken=" + token +
                                                 "&Domain=other.test&Name=" + name +
                                                 "&MailboxTypeDescription=Registry+mailbox"});
            MailboxHandle* made = OpenMailbox(server, name.c_str(), "other.test");
            if (made != nullptr)
                CloseMailbox(made);
            return std::make_pair(a.body, made != nullptr);
        };
        // Another account's change: the session goes on.
        change("user", "other.test", "FullName", c.label);
        // Shows that the session works and may create mailboxes just before the account is
        // changed, so the failure that follows can only come from that change.
        auto [before, madeBefore] = create();
        EXPECT_TRUE(madeBefore) << c.label << "\n" << before;

        change(c.name, c.domain, c.what, c.value);
        auto [after, madeAfter] = create();
        EXPECT_TRUE(has(after, "Your session has expired.  Please re-logon")) << c.label << "\n"
                                                                              << after;
        EXPECT_FALSE(madeAfter) << c.label;
        // Ended for good: restoring the account does not bring it back.
        change(c.name, c.domain, c.what, c.restore);
        // Sends the old id and cookie again. A session that was merely checked against the
        // account's present state would work again here.
        EXPECT_TRUE(
            has(web->curl("?EditDomain&" + id, {"-b", cookie}).body, "Your session has expired."))
            << c.label;
    }
    // Handles are closed before the managers they came from, and the managers end in the reverse
    // order of their start.
    CloseMailServer(server);
    TermMailboxManager();
    TermDomainManager();
}

// Two requests of one session at once, as a double click or two tabs send
// them: both are served, the second after the first.
TEST_F(Http, TwoRequestsOfOneSessionAreBothServed) {
    std::string id, cookie;
    credentials(logOn("dom@other.test", "pw-dom"), id, cookie);
    // Written by hand so that both requests can go out over connections that are already open.
    // "Connection: close" makes the server end the connection after the answer; without it
    // readToClose() could wait out its 20 s.
    std::string request = "GET /mervane/webkeeper?EditDomain&" + id +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                          "\r\nConnection: close\r\n\r\n";
    // Whether the two requests really overlap in the host is a matter of timing, so the pair is
    // tried 30 times. Both connections are made before anything is sent, to bring the requests as
    // close together as possible.
    for (int trial = 0; trial < 30; ++trial) {
        int a = connectFrom(web->port(), "127.0.0.1");
        int b = connectFrom(web->port(), "127.0.0.1");
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        ASSERT_EQ(send(a, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        ASSERT_EQ(send(b, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        // The order of reading does not matter: an answer on b that comes first waits in its
        // socket until a has been read.
        for (int fd : {a, b}) {
            std::string answer = readToClose(fd);
            close(fd);
            EXPECT_TRUE(has(answer, "<TITLE>Managing the domain: other.test</TITLE>"))
                << "trial " << trial << "\n"
                << answer;
        }
    }
}

// A body over the limit announced in the headers is refused as soon as they
// arrive: 413, and the upload folder holds next to nothing of it.
TEST_F(Http, OversizedBodyIsRefusedBeforeItIsStored) {
    int fd = connectFrom(web->port(), "127.0.0.1");
    ASSERT_GE(fd, 0);
    // The empty line ends the headers, so the announced length of 2,000,000,000 bytes is known to
    // the server before the first byte of the body.
    std::string head = "POST /mervane/webkeeper?Authenticate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: 2000000000\r\n\r\n";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Streamed until an answer comes, the peer stops reading, or 64 MiB went.
    std::string chunk(65536, 'a');
    long long sent = 0;
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The shift binds tighter than the comparison, so the limit is 64 * 1,048,576 = 67,108,864
    // bytes. The deadline also ends the loop if the peer neither reads nor answers.
    while (sent < 64ll << 20 && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        // Looked at before sending more, so that the body stops as soon as the server answers or
        // closes.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            answer = readToClose(fd);
            break;
        }
        // MSG_DONTWAIT keeps a full send buffer from blocking the loop, which would then not see
        // the answer. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN only means that the buffer is full for now, and the next poll() waits for room.
        // After any other error there is no point in sending on.
        if (n < 0 && errno != EAGAIN)
            break;
        sent += n > 0 ? n : 0;
    }
    // Measured before this end closes the connection, since the server may clear away what it
    // stored once the request is gone.
    long long spilled = bytesUnder(root.path() + "/run/web");
    close(fd);
    // Finding the text at position 0 means that the answer starts with it. An empty answer gives
    // npos and fails as well.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << sent << " bytes sent\n" << answer;
    // Less than 1 MiB on disk, while the loop above was ready to send 64 MiB.
    EXPECT_LT(spilled, 1 << 20) << sent << " bytes sent";
}

// Silent connections from one address, more than lighttpd holds, do not keep
// another address's request out: they are dropped after seconds.
TEST_F(Http, SilentConnectionsDoNotHoldTheSite) {
    int limit = 1024;
    std::string somaxconn = mvtest::readFile("/proc/sys/net/core/somaxconn");
    if (!somaxconn.empty())
        limit = std::min(limit, std::stoi(somaxconn));
    // The smaller of 1024 and the system's somaxconn, plus 64 to go past it: 4096 there gives 1024
    // + 64 = 1088 connections, 128 gives 192.
    int flood = limit + 64;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Each silent connection costs this process a descriptor, and 256 more are left for everything
    // else. The soft limit can be raised only as far as the hard one.
    if (files.rlim_cur < static_cast<rlim_t>(flood + 256)) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, flood + 256);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Where the hard limit is too low the flood cannot be made, which says nothing about the
    // server, so the test is skipped and not failed.
    if (files.rlim_cur < static_cast<rlim_t>(flood + 256))
        GTEST_SKIP() << "descriptor limit " << files.rlim_cur;
    std::vector<int> silent;
    for (int i = 0; i < flood; ++i) {
        // Non-blocking, because connections beyond what the server takes may not complete, and a
        // waiting connect() would stall the loop.
        int fd = connectFrom(web->port(), "127.0.0.1", true);
        if (fd >= 0)
            silent.push_back(fd);
    }
    EXPECT_EQ(silent.size(), static_cast<size_t>(flood));
    // Past lighttpd's connection limit: let it take what it holds.
    usleep(500000);
    HttpAnswer page = web->curl("?Login", {"--interface", "127.0.0.2", "--max-time", "25"});
    // Closed only after the page has come: closing them earlier would free the places, and the
    // server would not have had to do it.
    for (int fd : silent)
        close(fd);
    EXPECT_EQ(page.code, "200") << page.headers << web->errorLog();
    EXPECT_TRUE(has(page.body, "Login page for mailbox managing process."));
}

} // namespace
