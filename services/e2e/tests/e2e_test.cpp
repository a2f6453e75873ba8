// The mail path end to end: a private root, the services and real clients.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "helmhub.h"
#include "mervane.h"
#include "platform/registry.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "testkit/testkit.h"

namespace {

constexpr const char* kServices[] = {"Outbearer", "Intakegate", "Fetchgate", "Foldergate"};

bool built(const std::string& program) {
    return access((mvtest::binDir() + "/" + program).c_str(), X_OK) == 0;
}

// A root as an installation has it: the services installed, the receiver,
// the POP3 and the IMAP4 server on free loopback ports, alice and bob made
// with the mailbox tool. e2e.py runs the services and the clients.
class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* program :
             {"Outbearer", "Intakegate", "Fetchgate", "Foldergate", "mailbox"})
            if (!built(program))
                GTEST_SKIP() << program << " is not built yet: the mail path needs it";
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug2", "Rosterplug4"});
        mvtest::seedServer({}, "example.test");
        mvtest::setString(mvtest::productKey(), "DomainNameServer", "127.0.0.1");
        for (const char* service : kServices)
            ASSERT_EQ(0, mvtest::runProgramWithin(
                             {mvtest::binDir() + "/" + service, "-install", "-silent"}, 60000));
        smtp_ = mvtest::freePort();
        do
            pop3_ = mvtest::freePort();
        while (pop3_ == smtp_);
        do
            imap_ = mvtest::freePort();
        while (imap_ == smtp_ || imap_ == pop3_);
        setPort("Intakegate", smtp_);
        setPort("Fetchgate", pop3_);
        setPort("Foldergate", imap_);
        for (const char* user : {"alice", "bob"}) {
            std::string out;
            std::string mailbox = mvtest::binDir() + "/mailbox";
            ASSERT_EQ(0, mvtest::runProgramWithin({mailbox, "-create", user, "0"}, 60000, &out))
                << out;
            ASSERT_EQ(0, mvtest::runProgramWithin(
                             {mailbox, "-pass", user, std::string(user) + " pw"}, 60000, &out))
                << out;
        }
        makeList();
        if (HasFatalFailure())
            return;
        logs_ = root_->path() + "/e2e-logs";
        ASSERT_EQ(0, mkdir(logs_.c_str(), 0700));
        // Sanitizer leak reports at a service's exit are its own tests' matter.
        setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0", 1);
        MvRegCloseHives();
    }
    void TearDown() override {
        if (root_ != nullptr)
            mvtest::killProcessesOfRoot(root_->path());
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    // The list "team" (members in a text file: alice and bob), open to any
    // sender, with a footer on its text postings; made through the managers.
    void makeList() {
        ManagerInitBlock domains{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitDomainManager(&domains));
        ManagerInitBlock lists{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailingListManager(&lists));
        ServerHandle* server = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server);
        bool made = CreateMailingList(server, "team", 2, nullptr) != FALSE;
        MailingListHandle* list = made ? OpenMailingList(server, "team", nullptr) : nullptr;
        bool set = list != nullptr;
        for (const char* member : {"alice@example.test", "bob@example.test"})
            set = set && AddMailingListMember(list, member);
        DWORD anyone = 2;
        set = set && SetMailingListProperty(list, REG_DWORD, "WhoCanSend", &anyone, sizeof anyone);
        const char footer[] = "-- team footer --";
        set = set && SetMailingListProperty(list, REG_SZ, "MessageFooterDirectives", footer,
                                            sizeof footer);
        DWORD error = GetLastError();
        if (list != nullptr)
            CloseMailingList(list);
        CloseMailServer(server);
        TermMailingListManager();
        TermDomainManager();
        ASSERT_TRUE(made && set) << "the list: error " << error;
    }

    void setPort(const char* service, int port) {
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\" + service + "\\Parameters", "PortNo",
                         static_cast<DWORD>(port));
    }

    // Runs e2e.py on one part; fails the test with its output and the
    // services' output unless every check held and no sanitizer spoke.
    void drive(const char* what, const std::vector<std::string>& more = {}) {
        std::string out;
        std::string err;
        std::vector<std::string> argv{"/usr/bin/python3",
                                      E2E_DRIVER,
                                      "--bin",
                                      mvtest::binDir(),
                                      "--logs",
                                      logs_,
                                      "--smtp",
                                      std::to_string(smtp_),
                                      "--pop3",
                                      std::to_string(pop3_),
                                      "--imap",
                                      std::to_string(imap_)};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(what);
        int status = mvtest::runProgramWithin(argv, 840000, &out, &err);
        std::string services;
        for (const char* service : kServices)
            services += mvtest::readFile(logs_ + "/" + service + ".log");
        EXPECT_EQ(0, status) << out << err << services;
        EXPECT_EQ(std::string::npos, services.find("ERROR: AddressSanitizer")) << services;
        EXPECT_EQ(std::string::npos, services.find("runtime error")) << services;
        EXPECT_EQ(std::string::npos, services.find("WARNING: ThreadSanitizer")) << services;
        std::cout << out;
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    std::string logs_;
    int smtp_ = 0;
    int pop3_ = 0;
    int imap_ = 0;
};

// swaks and smtplib send dot lines, 998-character lines, 8-bit text, a body
// without a final line end, an empty body and a 2 MiB attachment to alice, to
// alice and bob and to the list; poplib, curl and imaplib read each copy back
// byte for byte (a list copy with the list's footer after a text body).
TEST_F(EndToEnd, MessagesArriveOncePerRecipientAndIntact) {
    drive("content");
}

// Phase 1 kills the receiver, the POP3 and the IMAP4 server under a sender and
// readers: every acknowledged message is read exactly once, and IMAP reads
// again after its restart. Phase 2 kills the delivery agent: every
// acknowledged message arrives, at most twice.
TEST_F(EndToEnd, KillNineOfEachServiceLosesNoAcknowledgedMessage) {
    drive("crash");
}

// Administrators change settings and make mailboxes beside the running
// services while 100 messages go to alice and the delivery agent is stopped
// and started: every acknowledged message arrives once, alice's password is
// never refused, a new mailbox takes mail at once and the hive stays whole.
TEST_F(EndToEnd, SettingsChangedBesideRunningServicesLoseNothing) {
    drive("hive");
}

// Another process holds the hive's write lock for 30 s: SMTP intake, local
// delivery, list distribution and POP3 and IMAP log-ons go on beside it, each
// well within a few seconds. What they wrote (the message-id counter, access
// times, quota counts) then reads back through the registry, mvreg and a
// backup.
TEST_F(EndToEnd, MailPathNeverWaitsForAConfigurationWriter) {
    drive("held");
    bool found = false;
    DWORD id = mvtest::readDword(mvtest::productKey(), "LastMsgId", &found);
    ASSERT_TRUE(found && id > 0);
    std::string out;
    ASSERT_EQ(0, mvtest::runProgramWithin({mvtest::binDir() + "/mvreg", "query",
                                           "HKLM\\" + mvtest::productKey(), "LastMsgId"},
                                          60000, &out))
        << out;
    EXPECT_EQ(out, std::to_string(id) + "\n");
    const std::string backup = root_->path() + "/backup.txt";
    ASSERT_EQ(0, mvtest::runProgramWithin({mvtest::binDir() + "/Helmsaver", backup}, 60000, &out))
        << out;
    const std::string saved = mvtest::readFile(backup);
    for (const std::string& line :
         {"LastMsgId = " + std::to_string(id), std::string("QuotaNoMsgs = "),
          std::string("MbxLastAccClient = "), std::string("MbxLastAccIntakegate = ")})
        EXPECT_NE(saved.find(line), std::string::npos) << line;
}

// Twenty SMTP sessions deliver to alice at once near her limit, refused at
// RCPT and at delivery while counts of her folder are made: the folder takes
// no more than the limit allows.
TEST_F(EndToEnd, ConcurrentDeliveriesKeepAMailboxWithinItsLimit) {
    mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
    mvtest::setDword(mvtest::productKey("MailUsers\\alice"), "QuotaLimit", 200);
    MvRegCloseHives();
    drive("quota");
}

// A message holding bare CRs and bare LFs, sent raw to the receiver for a
// remote domain and relayed by the delivery agent to a python peer that
// records its bytes: CR LF line ends only, one transaction, and the "." lines
// that a lenient peer might take for the end carried as data.
TEST_F(EndToEnd, RelayedDataCarriesNoBareLineEnd) {
    int peer = 0;
    do
        peer = mvtest::freePort();
    while (peer == smtp_ || peer == pop3_ || peer == imap_);
    ServerHandle* server = OpenMailServer(nullptr);
    ASSERT_NE(nullptr, server);
    ManualRouteMask mask{};
    ManualRoute route{};
    std::snprintf(mask.Domain, sizeof mask.Domain, "%s", "*remote.test");
    mask.Pref = MANUAL_ROUTE_FORCE;
    mask.Routes = &route;
    std::snprintf(route.Route, sizeof route.Route, "%s", "127.0.0.1");
    route.Port = static_cast<WORD>(peer);
    bool saved = SaveManualRoutes(server, &mask) != FALSE;
    CloseMailServer(server);
    MvRegCloseHives();
    ASSERT_TRUE(saved);
    drive("relay", {"--peer", std::to_string(peer)});
}

} // namespace
