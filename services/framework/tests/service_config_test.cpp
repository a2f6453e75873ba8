// Configuration and logging access: wrappers, logging, spool paths, tables, retry schedule,
// renames.
#include "services/framework/service_config.h"

#include "helmhub.h"
#include "platform/registry.h"
#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <vector>

namespace {

// Checks the configuration helpers through a server handle that is opened on a temporary root for
// each test. Properties are written through the set helpers and read back through the wrappers,
// the flag and path loaders, the schedule parser and the logs. The keys have to exist before
// OpenMailServer, and the root is a member so that it is there before SetUp and outlasts the
// handle closed in TearDown. The reload tests write through a second handle, and SpoolPaths and
// AliasMap are globals that the load and reload calls fill.
class ServiceConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* path : {MV_PRODUCT_KEY, MV_SERVICES_KEY "\\Outbearer\\Parameters"})
            mvtest::createKey(path);
        server = OpenMailServer(nullptr);
        ASSERT_NE(server, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (server)
            CloseMailServer(server);
    }
    void setDword(const char* name, DWORD value) {
        ASSERT_TRUE(SetMailServerProperty(server, nullptr, REG_DWORD, name, &value, sizeof value));
    }
    void setText(const char* name, const std::string& text) {
        ASSERT_TRUE(SetMailServerProperty(server, nullptr, REG_SZ, name, text.c_str(),
                                          static_cast<DWORD>(text.size() + 1)));
    }
    void setLogging(const char* name, DWORD value) {
        ASSERT_TRUE(SetMailServerLoggingProperty(server, REG_DWORD, name, &value, sizeof value));
    }
    // Everything the error logs of the root hold.
    std::string errorLogs() { return mvtest::readFilesStartingWith(root.path() + "/LOGS", "ERR"); }

    mvtest::TempRoot root;
    ServerHandle* server = nullptr;
};

TEST_F(ServiceConfig, WrappersTurnUnreadablePropertiesIntoZeroOrEmpty) {
    // 65537 is 0x10001: the WORD wrapper keeps the low 16 bits, giving 1, the BOOL wrapper turns
    // non-zero into TRUE, and the DWORD wrapper returns it whole.
    setDword("MaxDeliveryThreads", 65537);
    WORD word = 0;
    EXPECT_TRUE(GetWordProperty(server, nullptr, "MaxDeliveryThreads", &word));
    EXPECT_EQ(word, 1);
    BOOL flag = FALSE;
    EXPECT_TRUE(GetBoolProperty(server, nullptr, "MaxDeliveryThreads", &flag));
    EXPECT_EQ(flag, TRUE);
    DWORD dword = 0;
    EXPECT_TRUE(GetDwordProperty(server, nullptr, "MaxDeliveryThreads", &dword));
    EXPECT_EQ(dword, 65537u);

    // A service that is not installed cannot be read.
    dword = 7;
    // SetUp makes no key for Intakegate. The 7, and the junk below, show that a failed read
    // overwrites the caller's value instead of leaving it.
    EXPECT_FALSE(GetDwordProperty(server, "Intakegate", "PortNo", &dword));
    EXPECT_EQ(dword, 0u);
    char text[8] = "junk";
    EXPECT_FALSE(GetStringProperty(server, "Intakegate", "Banner", text, sizeof text));
    EXPECT_STREQ(text, "");
    EXPECT_EQ(GetAllocatedStringProperty(server, "Intakegate", "Banner"), nullptr);

    std::string longText(5000, 'x');
    setText("RetrySchedule", longText);
    EXPECT_FALSE(GetStringProperty(server, nullptr, "RetrySchedule", text, sizeof text))
        << "a text that does not fit";
    EXPECT_STREQ(text, "");
    // The allocating wrapper sizes its own buffer, so 5000 characters come back whole; the caller
    // frees the copy with GlobalFree.
    char* copy = GetAllocatedStringProperty(server, nullptr, "RetrySchedule");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(copy), longText);
    GlobalFree(copy);
}

TEST_F(ServiceConfig, LoggingFlagsFollowTheLoggingProperties) {
    setLogging("ErrorGeneral", 3);
    setLogging("OperationNetworkConnection", 1);
    LoggingFlags flags;
    // Filled with a pattern so that a flag without a property must be written as 0, not merely
    // left alone: ErrorDialup was never set.
    std::memset(&flags, 0xAB, sizeof flags);
    LoadLoggingFlags(server, &flags);
    EXPECT_EQ(flags.ErrorGeneral, 3u);
    EXPECT_EQ(flags.OperationNetworkConnection, 1u);
    EXPECT_EQ(flags.ErrorDialup, 0u);
    EXPECT_STREQ(flags.LogTimeFormat, "%H:%M:%S");
}

TEST_F(ServiceConfig, ApiErrorsAreLoggedOnlyWhenErrorGeneralAsksForThem) {
    LogApiError(server, "CreateEvent", 5);
    EXPECT_EQ(errorLogs(), "");

    setLogging("ErrorGeneral", 1);
    IndicateNewMailServerLoggingProperties(server);
    LogApiError(server, "CreateEvent", 5);
    // Logged without a server handle too. The decimal form is signed: 0xE0000001 as a 32-bit
    // integer is -536870911.
    LogApiError(nullptr, "_beginthread", 0xE0000001);
    LogServiceError(server, 0xE1400304, "CRAM.so", "126");
    std::string logs = errorLogs();
    EXPECT_NE(logs.find("\"CreateEvent\" failed with error: 5 (0x00000005)"), std::string::npos)
        << logs;
    EXPECT_NE(logs.find("\"_beginthread\" failed with error: -536870911 (0xE0000001)"),
              std::string::npos)
        << logs;
    EXPECT_NE(logs.find("CRAM.so"), std::string::npos) << logs;
}

TEST_F(ServiceConfig, SpoolPathsAndTheirReload) {
    setText("MailSpoolDir", "/srv/mail/SPOOL");
    LoadSpoolPaths(server);
    EXPECT_STREQ(SpoolPaths.Root, "/srv/mail/SPOOL");
    EXPECT_STREQ(SpoolPaths.Holding, "/srv/mail/SPOOL/holding");
    EXPECT_STREQ(SpoolPaths.Incoming, "/srv/mail/SPOOL/incoming");
    EXPECT_STREQ(SpoolPaths.Dead, "/srv/mail/SPOOL/dead");
    IndicateNewMailServerCriticalProperties(server);
    NewMailServerCriticalPropertiesAvailable(server); // this handle saw its own change

    // A change made through another handle is what the first one has to notice; writing and
    // closing is enough for that, without an Indicate call here.
    ServerHandle* admin = OpenMailServer(nullptr);
    ASSERT_NE(admin, nullptr);
    std::string moved = "/srv/other";
    SetMailServerProperty(admin, nullptr, REG_SZ, "MailSpoolDir", moved.c_str(),
                          static_cast<DWORD>(moved.size() + 1));
    CloseMailServer(admin);
    EXPECT_TRUE(ReloadSpoolPathsIfChanged(server));
    EXPECT_STREQ(SpoolPaths.Lists, "/srv/other/lists");
    EXPECT_FALSE(ReloadSpoolPathsIfChanged(server));
}

TEST_F(ServiceConfig, AliasMapReloadsWhenTheTableChanged) {
    // No alias is stored yet, so the map is null; the load also counts as having seen the table,
    // hence no reload below.
    EXPECT_EQ(LoadAliasMap(server), nullptr);
    EXPECT_FALSE(ReloadAliasMapIfChanged(server));

    ServerHandle* admin = OpenMailServer(nullptr);
    ASSERT_NE(admin, nullptr);
    AliasMappingNode node{};
    std::strcpy(node.Alias, "postmaster");
    std::strcpy(node.MappedTo, "admin");
    ASSERT_TRUE(SaveAliasMapping(admin, &node));
    CloseMailServer(admin);

    EXPECT_TRUE(ReloadAliasMapIfChanged(server));
    ASSERT_NE(AliasMap, nullptr);
    EXPECT_STREQ(AliasMap->Alias, "postmaster");
    EXPECT_FALSE(ReloadAliasMapIfChanged(server));
    FreeAliasMap();
    EXPECT_EQ(AliasMap, nullptr);
}

// Copies a schedule into pairs, the closing zero entry included, and frees the block it was given.
// A null schedule gives an empty list.
std::vector<std::pair<LONG, DWORD>> parsed(RetryScheduleEntry* entries) {
    std::vector<std::pair<LONG, DWORD>> out;
    for (size_t i = 0; entries != nullptr; ++i) {
        out.emplace_back(entries[i].Minutes, entries[i].SendDelayNotice);
        // The first entry is never taken as the end; a later one ends the list when both fields
        // are zero.
        if (i > 0 && entries[i].Minutes == 0 && entries[i].SendDelayNotice == 0)
            break;
    }
    GlobalFree(entries);
    return out;
}

TEST(RetrySchedule, ParsesStepsAndDelayNotices) {
    using Steps = std::vector<std::pair<LONG, DWORD>>;
    // Each schedule opens with a step of 1 minute that the text does not name. After a colon the
    // first letter counts, T or t asking for the notice: 10:Tx gives {10, 1}, but 10:x and 10:F:T
    // give {10, 0}. Empty text adds no step.
    struct Case {
        const char* text;
        Steps steps;
    } cases[] = {
        {"5,30:T,120", {{1, 0}, {5, 0}, {30, 1}, {120, 0}, {0, 0}}},
        {"", {{1, 0}, {0, 0}}},
        {",,,", {{1, 0}, {0, 0}}},
        {"10:t", {{1, 0}, {10, 1}, {0, 0}}},
        {"10:x,10,10:Tx,10:F:T", {{1, 0}, {10, 0}, {10, 0}, {10, 1}, {10, 0}, {0, 0}}},
        {" 15 min:T,,abc", {{1, 0}, {15, 1}, {0, 0}}}, // a piece without a number reads as the end
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(ParseRetryScheduleText(c.text)), c.steps) << '"' << c.text << '"';
}

TEST_F(ServiceConfig, RetryScheduleComesFromTheServerProperty) {
    setText("RetrySchedule", "5,30:T,120");
    using Steps = std::vector<std::pair<LONG, DWORD>>;
    EXPECT_EQ(parsed(ParseRetrySchedule(server)),
              (Steps{{1, 0}, {5, 0}, {30, 1}, {120, 0}, {0, 0}}));
}

TEST_F(ServiceConfig, RenameAgedFilesMatchesExtensionsInAnyCase) {
    std::string dir = root.path() + "/queue";
    mkdir(dir.c_str(), 0700);
    // Each file holds its own first name, so the content shows after a rename which file arrived.
    for (const char* name : {"a.RCO", "b.rco", "c.RCP", "d.RCO.txt", "old.RCO", "taken.RCO"})
        mvtest::writeFile(dir + "/" + name, name);
    mvtest::writeFile(dir + "/taken.RCP", "already there");
    mkdir((dir + "/sub.RCO").c_str(), 0700);
    // 7200 seconds back is past the 3600 asked for below, while the files just written are not.
    timeval twoHoursAgo[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    utimes((dir + "/old.RCO").c_str(), twoHoursAgo);
    utimes((dir + "/taken.RCO").c_str(), twoHoursAgo);

    setLogging("ErrorGeneral", 1);
    // With an hour only the old files qualify; one of them finds its new name taken.
    EXPECT_EQ(RenameAgedFiles(server, dir.c_str(), ".RCO", "RCP", 3600), 1u);
    EXPECT_EQ(mvtest::readFile(dir + "/old.RCP"), "old.RCO");
    EXPECT_EQ(mvtest::readFile(dir + "/taken.RCP"), "already there");
    EXPECT_NE(errorLogs().find("taken.RCO"), std::string::npos);

    // No file is 0xFFFFFFFF seconds old, some 136 years, so nothing qualifies. The extensions are
    // accepted with or without the dot.
    EXPECT_EQ(RenameAgedFiles(server, dir.c_str(), "rco", ".RCP", 0xFFFFFFFF), 0u);
    // Age 0 admits every file: a.RCO and b.rco are renamed, taken.RCO is still blocked, and
    // d.RCO.txt does not end in the extension.
    EXPECT_EQ(RenameAgedFiles(server, (dir + "/").c_str(), "RCO", ".RCP", 0), 2u);
    EXPECT_EQ(mvtest::readFile(dir + "/a.RCP"), "a.RCO");
    EXPECT_EQ(mvtest::readFile(dir + "/b.RCP"), "b.rco");
    EXPECT_EQ(mvtest::readFile(dir + "/d.RCO.txt"), "d.RCO.txt");
    struct stat st {};
    EXPECT_EQ(stat((dir + "/sub.RCO").c_str(), &st), 0) << "folders are left alone";
}

TEST_F(ServiceConfig, RenameAgedFilesNeverCutsALongName) {
    // A name past the suite's path length is reported (206), not cut: the cut
    // path here names another, old file, which stays as it is.
    std::string dir = root.path() + "/" + std::string(200 - root.path().size(), 'q');
    mkdir(dir.c_str(), 0700);
    std::string longName = std::string(100, 'n') + ".RCO";
    // The folder path has 201 characters and the name 104, so the full path has 201 + 1 + 104 =
    // 306; cut is what is left of the name once that path is shortened to MAX_PATH.
    std::string cut = (dir + "/" + longName).substr(0, MAX_PATH).substr(dir.size() + 1);
    mvtest::writeFile(dir + "/" + longName, "long");
    mvtest::writeFile(dir + "/" + cut, "other");
    setLogging("ErrorGeneral", 1);
    // Age 0 makes the long-named file old enough, so the count of 0 comes from its length alone.
    EXPECT_EQ(RenameAgedFiles(server, dir.c_str(), "RCO", "RCP", 0), 0u);
    EXPECT_EQ(mvtest::readFile(dir + "/" + longName), "long");
    EXPECT_EQ(mvtest::readFile(dir + "/" + cut), "other");
    EXPECT_NE(errorLogs().find("206"), std::string::npos) << errorLogs();
}

} // namespace
