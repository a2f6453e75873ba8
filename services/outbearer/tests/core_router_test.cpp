// The incoming router, crash recovery, orphan clean-up and the queue-file
// records, over hand-made spool files.
#include "services/outbearer/tests/outbearer_fixture.h"

#include "postkit_spool.h"
#include "testkit/small_disk.h"
#include "testkit/spool_faults.h"

using namespace outbearer;
using obtest::exists;
using obtest::listDir;

namespace {

class Router : public obtest::OutbearerTest {
  protected:
    void SetUp() override {
        OutbearerTest::SetUp();
        openServer();
    }
};

TEST_F(Router, FilesRecipientsByDestination) {
    putMessage("B0000000001", "carol@x.test", {"a@r1.test", "b@r2.test", "c@r2.test"});
    putMessage("B0000000002", "carol@x.test", {"d@computer.example", "e@LPTone.example"});
    putMessage("B0000000003", "carol@x.test", {"alice@d.test", "bob"});
    RouteIncoming(Server);

    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "B0000000002.MSG", "B0000000003.MSG"}),
              listDir(holding()));
    EXPECT_EQ((std::vector<std::string>{"$local$", "r1.test", "r2.test", "~computer.example",
                                        "~lptone.example"}),
              listDir(domains()));
    EXPECT_EQ(std::vector<std::string>{"a@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000001.RCP"));
    EXPECT_EQ((std::vector<std::string>{"b@r2.test", "c@r2.test"}),
              recipientsOf(domains() + "/r2.test/B0000000001.RCP"));
    // Default-domain recipients lose their domain on the way (normal form).
    EXPECT_EQ((std::vector<std::string>{"alice", "bob"}),
              recipientsOf(domains() + "/$local$/B0000000003.RCP"));
    EXPECT_EQ("computer.example", DomainOfDirectory(domains() + "/~computer.example$2"));

    // Nothing refers to a held message once its queue files are gone.
    unlink((domains() + "/$local$/B0000000003.RCP").c_str());
    RemoveOrphanMessages();
    EXPECT_FALSE(exists(holding() + "/B0000000003.MSG"));
    EXPECT_FALSE(exists(domains() + "/$local$"));
    EXPECT_TRUE(exists(holding() + "/B0000000001.MSG"));
}

TEST_F(Router, SpreadsOverQueueDirectoriesByLimits) {
    mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "DomainLimit1", 3);
    mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Outbearer\\Parameters", "MsgLimit1", 2);
    for (int i = 1; i <= 7; ++i) {
        char id[16];
        snprintf(id, sizeof id, "B%010d", i);
        putMessage(id, "carol@x.test", {"a@r.test", "b@r.test"});
        RouteIncoming(Server);
    }
    EXPECT_EQ(3u, listDir(domains() + "/r.test").size());
    EXPECT_EQ(2u, listDir(domains() + "/r.test$1").size());
    EXPECT_EQ(2u, listDir(domains() + "/r.test$2").size());
    // The seventh goes to the first of the equally full directories.
    EXPECT_TRUE(exists(domains() + "/r.test/B0000000007.RCP"));
    EXPECT_EQ(2u, recipientsOf(domains() + "/r.test/B0000000007.RCP").size());
}

TEST_F(Router, AliasesKeepTheAddressAsFirstWritten) {
    AliasMappingNode node{};
    snprintf(node.Alias, sizeof node.Alias, "sales");
    snprintf(node.MappedTo, sizeof node.MappedTo, "alice@d.test");
    ASSERT_TRUE(SaveAliasMapping(Server, &node));
    LoadAliasMap(Server);
    char out[RCP_ADDRESS_SIZE];
    EXPECT_TRUE(ResolveAddressAlias(Server, "sales@d.test", out, sizeof out));
    EXPECT_STREQ("alice", out);
    EXPECT_FALSE(ResolveAddressAlias(Server, "x@far.test", out, sizeof out));

    putMessage("B0000000001", "carol@x.test", {"sales@d.test"});
    RouteIncoming(Server);
    std::string text = mvtest::readFile(domains() + "/$local$/B0000000001.RCP");
    EXPECT_NE(std::string::npos, text.find("Recipient: alice\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Original-Address: sales@d.test\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Dsn-Original-Recipient: rfc822;sales@d.test")) << text;
}

TEST_F(Router, ArchivesWithoutOverwriting) {
    std::string archive = root_->path() + "/archive";
    mvtest::setString(mvtest::productKey(), "ArchiveDir", archive);
    putMessage("B0000000001", "carol@x.test", {"a@r1.test"});
    RouteIncoming(Server);
    std::vector<std::string> days = listDir(archive);
    ASSERT_EQ(1u, days.size());
    std::string day = archive + "/" + days[0];
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "B0000000001.RCP"}), listDir(day));
    mvtest::writeFile(day + "/B0000000002.MSG", "older copy");
    putMessage("B0000000002", "carol@x.test", {"a@r1.test"}, "new body\r\n");
    RouteIncoming(Server);
    EXPECT_EQ("older copy", mvtest::readFile(day + "/B0000000002.MSG"));
}

// Bad input goes to dead with a reason or is skipped and logged; never lost silently.
TEST_F(Router, BadInputIsLoggedAndKept) {
    putMessage("", "carol@x.test", {"a@r1.test"}, "", "B0000000001");
    putMessage("../x", "carol@x.test", {"a@r1.test"}, "", "B0000000002");
    putMessage("B0000000009", "carol@x.test", {"a@r1.test"}, "", "B0000000003");
    putMessage("B0000000004", "carol@x.test", {"Recipient: \r\nDsn-Notify: 4\r\n", "ok@r1.test"});
    putMessage("B0000000005", "carol@x.test", {"evil@.hidden", "bob@r9.test", "ok@r1.test"});
    // Addresses a cut would change are refused, each with a failure notice.
    putMessage("B0000000007", "dave@y.test",
               {std::string(300, 'x') + "@r1.test", "a@" + std::string(64, 'd') + ".r1.test",
                "ok@r1.test"});
    mvtest::writeFile(domains() + "/r9.test", "a file where a queue should be");
    mvtest::writeFile(incoming() + "/B0000000006.RCP",
                      rcpText("B0000000006", "c@x.test", {"a@r1.test"}));
    takeId("B0000000006");
    RouteIncoming(Server);

    for (const char* id : {"B0000000001", "B0000000002", "B0000000003"}) {
        EXPECT_TRUE(exists(dead() + "/" + id + ".RCP")) << id;
        EXPECT_TRUE(exists(dead() + "/" + id + ".MSG")) << id;
        EXPECT_NE(std::string::npos,
                  mvtest::readFile(dead() + "/" + id + ".TXT").find(" is dead because:\r\n"))
            << id;
    }
    EXPECT_NE(std::string::npos, errorLogs().find("is dead")) << errorLogs();
    // A second dead letter of a name already there is kept beside it.
    putMessage("", "carol@x.test", {"a@r1.test"}, "second\r\n", "B0000000001");
    RouteIncoming(Server);
    EXPECT_EQ("second\r\n", mvtest::readFile(dead() + "/B0000000001-1.MSG"));
    EXPECT_TRUE(exists(dead() + "/B0000000001-1.TXT"));
    EXPECT_EQ(std::vector<std::string>{"ok@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000004.RCP"));
    EXPECT_FALSE(exists(domains() + "/.hidden"));
    // The queue that cannot be written got a failure notice (routed in a later sweep); the
    // recipient file without its message was dropped and logged.
    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
    std::vector<std::string> notices = listDir(domains() + "/x.test");
    ASSERT_EQ(1u, notices.size()) << errorLogs() << ::testing::PrintToString(listDir(domains()));
    EXPECT_EQ(std::vector<std::string>{"carol@x.test"},
              recipientsOf(domains() + "/x.test/" + notices[0]));
    EXPECT_NE(std::string::npos, errorLogs().find("B0000000006.MSG")) << errorLogs();
    EXPECT_EQ(std::vector<std::string>{"ok@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000007.RCP"));
    EXPECT_EQ(2u, listDir(domains() + "/y.test").size()) << errorLogs();
}

TEST_F(Router, RecoversACutSweep) {
    // A sweep cut after the move: the held message goes back, its queue
    // files go; a finished sweep cut before its renames is published.
    mvtest::writeFile(incoming() + "/B0000000001.RCP",
                      rcpText("B0000000001", "c@x.test", {"a@r1.test"}));
    mvtest::writeFile(holding() + "/B0000000001.MSG", "Subject: one\r\n\r\n");
    mkdir((domains() + "/r1.test").c_str(), 0700);
    mvtest::writeFile(domains() + "/r1.test/B0000000001.RCO", "partial");
    mvtest::writeFile(holding() + "/B0000000002.MSG", "Subject: two\r\n\r\n");
    mvtest::writeFile(domains() + "/r1.test/B0000000002.RCO",
                      rcpText("B0000000002", "c@x.test", {"b@r1.test"}));
    mvtest::writeFile(domains() + "/r1.test/B0000000003.RCT", "cut rewrite");
    RecoverSpool(Server);
    EXPECT_TRUE(exists(incoming() + "/B0000000001.MSG"));
    EXPECT_EQ(std::vector<std::string>{"B0000000002.RCP"}, listDir(domains() + "/r1.test"));
    RouteIncoming(Server);
    EXPECT_EQ((std::vector<std::string>{"B0000000001.RCP", "B0000000002.RCP"}),
              listDir(domains() + "/r1.test"));
    EXPECT_EQ(std::vector<std::string>{"a@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000001.RCP"));
}

TEST_F(Router, NewMessageWithAHeldIdGetsAFreshOne) {
    // The counter fell behind holding (restored from a backup): a new
    // message of a held one's id is routed under a fresh id past holding's
    // names, once; the held message and its queue file are left as they were.
    mkdir((domains() + "/r1.test").c_str(), 0700);
    std::string heldQueue = rcpText("B0000000005", "c@x.test", {"a@r1.test"});
    mvtest::writeFile(holding() + "/B0000000005.MSG", "Subject: held\r\n\r\n");
    mvtest::writeFile(domains() + "/r1.test/B0000000005.RCP", heldQueue);
    mvtest::writeFile(holding() + "/B0000000009.MSG", "Subject: held too\r\n\r\n");
    mvtest::writeFile(domains() + "/r1.test/B0000000009.RCP",
                      rcpText("B0000000009", "c@x.test", {"a@r1.test"}));
    mvtest::setDword(mvtest::productKey(), "LastMsgId", 4);
    putMessage("B0000000005", "carol@x.test", {"b@r2.test"}, "Subject: new\r\n\r\n");
    // A renaming cut short: the recipient file names its fresh id already.
    putMessage("B0000000020", "carol@x.test", {"c@r2.test"}, "Subject: cut\r\n\r\n", "B0000000007");
    ASSERT_EQ(0, link((incoming() + "/B0000000007.MSG").c_str(),
                      (incoming() + "/B0000000020.MSG").c_str()));
    // A move into holding cut between its link and its unlink: one message.
    putMessage("B0000000003", "carol@x.test", {"d@r2.test"}, "Subject: linked\r\n\r\n");
    ASSERT_EQ(0, link((incoming() + "/B0000000003.MSG").c_str(),
                      (holding() + "/B0000000003.MSG").c_str()));
    RouteIncoming(Server);
    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming())) << errorLogs();
    EXPECT_EQ((std::vector<std::string>{"B0000000003.MSG", "B0000000005.MSG", "B0000000009.MSG",
                                        "B0000000010.MSG", "B0000000020.MSG"}),
              heldMessages());
    EXPECT_EQ("Subject: held\r\n\r\n", mvtest::readFile(holding() + "/B0000000005.MSG"));
    EXPECT_EQ(heldQueue, mvtest::readFile(domains() + "/r1.test/B0000000005.RCP"));
    EXPECT_EQ("Subject: new\r\n\r\n", mvtest::readFile(holding() + "/B0000000010.MSG"));
    EXPECT_EQ((std::vector<std::string>{"B0000000003.RCP", "B0000000010.RCP", "B0000000020.RCP"}),
              listDir(domains() + "/r2.test"));
    EXPECT_EQ(std::vector<std::string>{"b@r2.test"},
              recipientsOf(domains() + "/r2.test/B0000000010.RCP"));
    EXPECT_EQ(std::vector<std::string>{"c@r2.test"},
              recipientsOf(domains() + "/r2.test/B0000000020.RCP"));

    // The start moves the counter past holding too.
    mvtest::setDword(mvtest::productKey(), "LastMsgId", 4);
    RecoverSpool(Server);
    EXPECT_LE(20u, mvtest::readDword(mvtest::productKey(), "LastMsgId"));
}

TEST_F(Router, RewriteIsWholeOrNothing) {
    std::string dir = domains() + "/r1.test";
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/B0000000001.RCP";
    mvtest::writeFile(path,
                      rcpText("B0000000001", "c@x.test", {"a@r1.test", "b@r1.test", "c@r1.test"}));
    for (int fault = 1; fault <= 3; ++fault) {
        QueuedMessage* message = ReadQueuedMessage(Server, path);
        ASSERT_NE(nullptr, message);
        message->Recipients->Next->Done = true; // the middle one
        std::string before = mvtest::readFile(path);
        mvtest::FailRecipientWriteAt(fault);
        EXPECT_FALSE(RewriteRecipientFile(path, message)) << fault;
        EXPECT_EQ(before, mvtest::readFile(path)) << fault;
        FreeQueuedMessage(message);
    }
    mvtest::FailRecipientWriteAt(0);
    QueuedMessage* message = ReadQueuedMessage(Server, path);
    message->Recipients->Next->Done = true;
    EXPECT_TRUE(RewriteRecipientFile(path, message));
    FreeQueuedMessage(message);
    // Two blocks left, in the reverse order, and nothing after them.
    EXPECT_EQ((std::vector<std::string>{"c@r1.test", "a@r1.test"}), recipientsOf(path));
    std::string text = mvtest::readFile(path);
    EXPECT_EQ("\r\n\r\n", text.substr(text.size() - 4));
    EXPECT_EQ(std::vector<std::string>{"B0000000001.RCP"}, listDir(dir));
}

TEST_F(Router, UndeletableFileGetsAMarker) {
    std::string dir = domains() + "/r1.test";
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/B0000000042.RCP";
    mkdir(path.c_str(), 0700); // a directory cannot be unlinked
    mvtest::writeFile(path + "/x", "x");
    EXPECT_FALSE(DeleteSpoolFile(Server, path));
    std::string marker = mvtest::readFile(dir + "/B0000000042.DEL");
    EXPECT_EQ(0u, marker.find("Outbearer could not delete file\r\n  " + path + "\r\n")) << marker;
    EXPECT_NE(std::string::npos, marker.find(". Please delete the file manually.\r\n")) << marker;
    EXPECT_TRUE(IsMarkedUndeletable(path));
}

TEST_F(Router, LargeMessagesAreHandledLast) {
    std::string dir = domains() + "/r1.test";
    mkdir(dir.c_str(), 0700);
    const std::pair<const char*, size_t> files[] = {
        {"B0000000001", 30000}, {"B0000000002", 5000}, {"B0000000003", 25000}};
    for (const auto& [id, size] : files) {
        mvtest::writeFile(holding() + "/" + id + ".MSG", std::string(size, 'x'));
        mvtest::writeFile(dir + "/" + id + ".RCP", rcpText(id, "c@x.test", {"a@r1.test"}));
    }
    mvtest::writeFile(dir + "/B0000000004.RCP", rcpText("B0000000004", "c@x.test", {"a@r1.test"}));
    static std::vector<std::string> order;
    order.clear();
    ProcessQueueDirectory(
        Server, dir,
        [](QueuedMessage* m, void*, void*) {
            order.push_back(m->Message.MessageId);
            m->Recipients->Done = true;
        },
        nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"B0000000002", "B0000000003", "B0000000001"}), order);
    // The queue file whose held message is missing went to dead, with a reason.
    EXPECT_TRUE(exists(dead() + "/B0000000004.TXT"));
    EXPECT_EQ(std::vector<std::string>{}, listDir(dir));
}

} // namespace

namespace {

TEST_F(Router, FailedMoveLeavesNoQueueFiles) {
    putMessage("B0000000001", "carol@x.test", {"a@r1.test", "b@r2.test", "c@r2.test"});
    // holding is not a folder for a while: every move into it fails.
    ASSERT_EQ(0, rename(holding().c_str(), (holding() + ".away").c_str()));
    mvtest::writeFile(holding(), "not a folder");
    RouteIncoming(Server);
    unlink(holding().c_str());
    ASSERT_EQ(0, rename((holding() + ".away").c_str(), holding().c_str()));
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains() + "/r1.test"));
    EXPECT_EQ(std::vector<std::string>{}, listDir(domains() + "/r2.test"));
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "B0000000001.RCP"}),
              listDir(incoming()));
    EXPECT_NE(std::string::npos, errorLogs().find("Cannot move")) << errorLogs();
    // Routed again whole once the way is free: one file per queue, no repeats.
    RouteIncoming(Server);
    EXPECT_EQ((std::vector<std::string>{"b@r2.test", "c@r2.test"}),
              recipientsOf(domains() + "/r2.test/B0000000001.RCP"));
    EXPECT_EQ(std::vector<std::string>{"a@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000001.RCP"));
}

} // namespace

namespace {

// The queue files of a spool, by queue: "r1.test/B0000000001.RCP" ...
std::vector<std::string> queueFiles(const std::string& domains) {
    std::vector<std::string> out;
    for (const std::string& dir : listDir(domains))
        for (const std::string& name : listDir(domains + "/" + dir))
            out.push_back(dir + "/" + name);
    return out;
}

TEST_F(Router, FailedFolderSyncKeepsTheSweepForAnotherTry) {
    // Each folder a sweep syncs, failing once: nothing the sweep did may be
    // taken for done, and the next pass (or a restart) routes it once.
    const struct {
        const char* Where;
        bool Restart;
    } cases[] = {{"/r1.test", false},
                 {"/holding", false},
                 {"/incoming", false},
                 {"/r2.test", true},
                 {"/incoming", true}};
    int n = 0;
    for (const auto& c : cases) {
        std::string what = std::string(c.Where) + (c.Restart ? " restart" : "");
        char first[16], second[16];
        snprintf(first, sizeof first, "B%010d", ++n);
        snprintf(second, sizeof second, "B%010d", ++n);
        putMessage(first, "carol@x.test", {"a@r1.test", "b@r2.test", "c@r2.test"});
        putMessage(second, "carol@x.test", {"d@r2.test"});
        size_t logged = errorLogs().size();
        mvtest::FailFolderSyncs(ERROR_DISK_FULL, 1, c.Where);
        RouteIncoming(Server);
        EXPECT_NE(std::string::npos, errorLogs().find("SpoolSyncDirectory(", logged)) << what;
        for (const std::string& file : queueFiles(domains()))
            EXPECT_EQ(std::string::npos, file.find(".RCP")) << what << ": " << file;
        if (std::string(c.Where) != "/incoming") {
            EXPECT_EQ(2u, ListFiles(incoming(), "RCP").size()) << what;
        }
        if (c.Restart) {
            RecoverSpool(Server);
            for (const std::string& file : queueFiles(domains()))
                EXPECT_EQ(std::string::npos, file.find(".RCO")) << what << ": " << file;
        }
        RouteIncoming(Server);
        EXPECT_EQ(std::vector<std::string>{}, listDir(incoming())) << what;
        EXPECT_EQ((std::vector<std::string>{std::string("r1.test/") + first + ".RCP",
                                            std::string("r2.test/") + first + ".RCP",
                                            std::string("r2.test/") + second + ".RCP"}),
                  queueFiles(domains()))
            << what;
        EXPECT_EQ(std::vector<std::string>{"a@r1.test"},
                  recipientsOf(domains() + "/r1.test/" + first + ".RCP"))
            << what;
        EXPECT_EQ((std::vector<std::string>{"b@r2.test", "c@r2.test"}),
                  recipientsOf(domains() + "/r2.test/" + first + ".RCP"))
            << what;
        EXPECT_EQ(std::vector<std::string>{"d@r2.test"},
                  recipientsOf(domains() + "/r2.test/" + second + ".RCP"))
            << what;
        EXPECT_TRUE(exists(holding() + "/" + first + ".MSG")) << what;
        EXPECT_TRUE(exists(holding() + "/" + second + ".MSG")) << what;
        // Delivered: the queues and held files go, for the next case.
        for (const std::string& file : queueFiles(domains()))
            unlink((domains() + "/" + file).c_str());
        RemoveOrphanMessages();
        EXPECT_EQ(std::vector<std::string>{}, heldMessages()) << what;
    }
}

} // namespace

namespace {

TEST_F(Router, OnePassRoutesTheWholeBacklog) {
    // More than sixteen sweeps' worth queued before one local message that
    // sorts last: one pass routes it, however long the backlog.
    constexpr int kBacklog = 16 * 256 + 64;
    char id[16];
    for (int i = 1; i <= kBacklog; ++i) {
        snprintf(id, sizeof id, "B%010d", i);
        mvtest::writeFile(incoming() + "/" + id + ".MSG", "Subject: x\r\n\r\n");
        mvtest::writeFile(incoming() + "/" + id + ".RCP", rcpText(id, "c@x.test", {"a@r1.test"}));
    }
    snprintf(id, sizeof id, "B%010d", kBacklog + 1);
    putMessage(id, "carol@x.test", {"alice"});
    RouteIncoming(Server);
    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
    EXPECT_TRUE(exists(domains() + "/$local$/" + id + ".RCP"));
    EXPECT_EQ(static_cast<size_t>(kBacklog), ListFiles(domains() + "/r1.test", "RCP").size());
}

} // namespace

namespace {

TEST_F(Router, ARecipientWithoutQueueFileOrNoticeIsKept) {
    // The spool's disk fills: the recipient gets neither its queue file nor
    // a failure notice, so its message stays in incoming for the next pass.
    mvtest::SmallDisk disk(4 << 20, spool());
    if (!disk.mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    ASSERT_TRUE(CreateSpoolDirectories(Server));
    putMessage("B0000000001", "carol@x.test", {"a@r1.test"});
    disk.fill();
    RouteIncoming(Server);
    EXPECT_EQ((std::vector<std::string>{"B0000000001.MSG", "B0000000001.RCP"}),
              listDir(incoming()));
    EXPECT_EQ(std::vector<std::string>{}, heldMessages());
    EXPECT_EQ(std::vector<std::string>{}, ListFiles(domains() + "/r1.test", "RC?"));
    disk.release();
    RouteIncoming(Server);
    EXPECT_EQ(std::vector<std::string>{}, listDir(incoming()));
    EXPECT_EQ(std::vector<std::string>{"a@r1.test"},
              recipientsOf(domains() + "/r1.test/B0000000001.RCP"));
    EXPECT_FALSE(exists(domains() + "/x.test")) << "no notice once the disk has room";
}

} // namespace

namespace {

TEST_F(Router, NoRoomForAQueueFileKeepsTheMessageUntold) {
    // Each block the router writes, failing for want of space while a notice
    // would still fit: the message waits whole in incoming, nobody is told,
    // and the pass after space is freed routes it once.
    const struct {
        int Write; // a@r1.test's message and recipient blocks, then r2.test's
        const char* What;
    } cases[] = {{1, "r1.test message block"},
                 {2, "r1.test recipient"},
                 {3, "r2.test message block"},
                 {5, "r2.test second recipient"}};
    int n = 0;
    for (const auto& c : cases) {
        char id[16];
        snprintf(id, sizeof id, "B%010d", ++n);
        putMessage(id, "carol@x.test", {"a@r1.test", "b@r2.test", "c@r2.test"});
        mvtest::FailRecipientWriteAt(c.Write);
        RouteIncoming(Server);
        mvtest::FailRecipientWriteAt(0);
        EXPECT_EQ((std::vector<std::string>{std::string(id) + ".MSG", std::string(id) + ".RCP"}),
                  listDir(incoming()))
            << c.What;
        EXPECT_EQ(std::vector<std::string>{}, queueFiles(domains())) << c.What;
        EXPECT_EQ(std::vector<std::string>{}, heldMessages()) << c.What;
        RouteIncoming(Server);
        EXPECT_EQ(std::vector<std::string>{}, listDir(incoming())) << c.What;
        EXPECT_EQ((std::vector<std::string>{std::string("r1.test/") + id + ".RCP",
                                            std::string("r2.test/") + id + ".RCP"}),
                  queueFiles(domains()))
            << c.What << " (no notice to x.test)";
        EXPECT_EQ((std::vector<std::string>{"b@r2.test", "c@r2.test"}),
                  recipientsOf(domains() + "/r2.test/" + id + ".RCP"))
            << c.What;
        for (const std::string& file : queueFiles(domains()))
            unlink((domains() + "/" + file).c_str());
        RemoveOrphanMessages();
    }
}

} // namespace
