// Database lists through the mail-list manager, on SQLite and on a private PostgreSQL.
#include <dlfcn.h>

#include "basekit.h"
#include "membership_plugin.h"
#include "testkit/rosterhub_fixture.h"
#include "plugins/lists/rosterplug3/database_list.h"
#include "support/odbc/tests/odbc_fixture.h"

namespace {

// The database error base joined with the ODBC return code SQL_ERROR: -1 cut to 16 bits is 0xFFFF,
// and 0xE1200000 | 0xFFFF is 0xE120FFFF.
constexpr DWORD kUnreachable = 0xE120FFFF;

// Runs python3 with the script and its arguments; answers what it printed.
std::string python(const std::string& script, std::vector<std::string> args = {}) {
    // With "-c" the script sees its own arguments from sys.argv[1] on.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    // The program's error output goes into the failure message and never into the answer. EXPECT
    // is used because an ASSERT cannot return from a function that answers a string.
    EXPECT_EQ(0, mvtest::runProgramWithin(argv, 60000, &out, &err)) << err;
    return out;
}

// The buffer starts as an empty string, so the answer is still a terminated text if the call
// writes nothing.
std::string managerText() {
    char text[4096] = "";
    DWORD length = sizeof text;
    GetMailingListManagerErrorString(text, &length);
    return text;
}

// Most tests go through the manager's public calls. Those that need what the manager would refuse
// or hide call the plug-in's exported functions through entry(), on the same loaded library.
class DatabaseListTest : public RosterhubTest {
  protected:
    Plugins plugins() const override { return {{"Rosterplug3", ""}}; }

    void SetUp() override {
        RosterhubTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so it has to be checked
        // before anything here relies on the fixture.
        if (HasFatalFailure())
            return;
        // RTLD_NOLOAD gives a handle only if the library is already in the process. The entries
        // looked up later therefore belong to the copy in use, and a null handle shows that it was
        // never loaded. The handle adds a reference, which TearDown gives back.
        module_ = dlopen((folder_->path() + "/Rosterplug3.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, module_);
    }
    void TearDown() override {
        // Null when SetUp stopped early, in which case there is no reference to give back.
        if (module_ != nullptr)
            dlclose(module_);
        RosterhubTest::TearDown();
    }
    // The cast checks nothing, so Fn must be the exact type of the exported function. A name that
    // is not exported gives a null pointer.
    template <typename Fn> Fn entry(const char* name) {
        return reinterpret_cast<Fn>(dlsym(module_, name));
    }
    // The registry path of the list's settings, which the tests write before the list is opened
    // and read back after a save.
    static std::string settings(const std::string& list, const std::string& domain = "") {
        return listKey(list, domain) + "\\Members";
    }

    void* module_ = nullptr;
};

// The staff table of the SQLite data source "Default", written with python's sqlite3.
std::string makeStaffDatabase() {
    // The table names are what the default query makes of the list names used below:
    // "staff-list.old" becomes staff_list_old, and "a;DROP TABLE x--" becomes a_DROP_TABLE_x__.
    // The rows cover mixed case, a NULL name and an apostrophe. Table x exists so that a statement
    // hidden in a list name would have something to drop.
    std::string file = odbctest::OdbcConfig::instance().addSqlite("Default");
    python(R"PY(
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE staff_list_old (EmailAddress text, FullName text, Rank int);
INSERT INTO staff_list_old VALUES ('ann@example.org', 'Ann A', 1), ('Bert@Example.org', 'Bert B', 2),
  ('cy@example.org', NULL, 3), ('dee.o''hara@example.org', 'Dee O''Hara', 4);
CREATE TABLE a_DROP_TABLE_x__ (EmailAddress text, FullName text);
INSERT INTO a_DROP_TABLE_x__ VALUES ('only@example.org', 'Only');
CREATE TABLE x (y int);
""")
db.commit()
)PY",
           {file});
    // The path lets a test read the same file with python, independently of ODBC.
    return file;
}

TEST_F(DatabaseListTest, DefaultQueryReadsTheListsTableOnSqlite) {
    std::string file = makeStaffDatabase();
    createList("staff-list.old", 3);
    // The expected text comes from a separate SQLite reader, one address a line, and is compared
    // with the members joined in the same form. Order therefore counts as well as content.
    std::string expected = python(R"PY(
import sqlite3, sys
for (a,) in sqlite3.connect(sys.argv[1]).execute("SELECT EmailAddress FROM staff_list_old"):
    print(a)
)PY",
                                  {file});
    ListPtr list = open("staff-list.old");
    ASSERT_NE(nullptr, list);
    std::string got;
    for (const std::string& member : members(list.get()))
        got += member + "\n";
    EXPECT_EQ(expected, got);

    EXPECT_TRUE(IsMailingListMember(list.get(), "ANN@EXAMPLE.ORG"));
    EXPECT_TRUE(IsMailingListMember(list.get(), "bert@example.org"));
    // A member's address as the mere beginning of a longer one must not match.
    EXPECT_FALSE(IsMailingListMember(list.get(), "ann@example.org.evil"));

    struct Case {
        const char* address;
        std::string fullName; // "<N>": fails with error N
    } cases[] = {{"dee.o'hara@EXAMPLE.org", "Dee O'Hara"},
                 {"cy@example.org", ""}, // NULL reads empty
                 {"nobody@example.org", "<487>"}};
    for (const Case& c : cases) {
        char buffer[256] = "";
        // The length is both input and output, so it is set anew for each case.
        DWORD length = sizeof buffer, type = 0;
        BOOL ok =
            GetMailingListMemberProperty(list.get(), c.address, &type, "fullname", buffer, &length);
        // Success and failure are folded into one string, so a single comparison covers both: a
        // missing member shows as "<487>", the number of ERROR_INVALID_ADDRESS.
        EXPECT_EQ(c.fullName, ok ? std::string(buffer) : "<" + std::to_string(GetLastError()) + ">")
            << c.address;
        // The type is checked only after success, because a failed call leaves it unset.
        if (ok) {
            EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
        }
    }
    // Each character outside the permitted set becomes one "_": the semicolon, both spaces and
    // both dashes here, which gives the two underscores at the end.
    EXPECT_EQ("SELECT EmailAddress, FullName FROM a_DROP_TABLE_x__",
              rosterplug3::DefaultQuery("a;DROP TABLE x--"));
}

TEST_F(DatabaseListTest, EnumerationBuffersAndRestart) {
    makeStaffDatabase();
    createList("staff-list.old", 3);
    ListPtr list = open("staff-list.old");
    ASSERT_NE(nullptr, list);
    ASSERT_TRUE(StartMailingListMemberEnumeration(list.get())) << GetLastError();
    char buffer[64];
    DWORD length = 15; // "ann@example.org" needs 16 with its NUL
    // A buffer that is too small must not use up the row. The call reports the 16 bytes needed,
    // and the next call has to deliver the same address.
    EXPECT_FALSE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(16u, length);
    // The length still holds the 16 just reported, so this also shows that an exact fit is enough.
    ASSERT_TRUE(FindNextMailingListMember(list.get(), buffer, &length)) << GetLastError();
    EXPECT_STREQ("ann@example.org", buffer);
    EXPECT_EQ(16u, length);
    // The table has four rows and one has been delivered, so three more calls succeed before the
    // end is reported.
    for (int i = 0; i < 3; ++i) {
        length = sizeof buffer;
        EXPECT_TRUE(FindNextMailingListMember(list.get(), buffer, &length));
    }
    length = sizeof buffer;
    EXPECT_FALSE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
    // Past the end, the next call begins again at the first row.
    length = sizeof buffer;
    ASSERT_TRUE(FindNextMailingListMember(list.get(), buffer, &length));
    EXPECT_STREQ("ann@example.org", buffer);
}

TEST_F(DatabaseListTest, HostileListNameStaysATableName) {
    makeStaffDatabase();
    // The manager keeps such names out, so the plug-in is asked directly.
    std::string keyPath = listKey("a;DROP TABLE x--") + "\\Members";
    // Load fails without the "Members" subkey. An empty one is enough: with no statement set, the
    // default query built from the list name is used.
    mvtest::createKey(keyPath);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, listKey("a;DROP TABLE x--").c_str(),
                                          0, KEY_ALL_ACCESS, &key));
    auto openList = entry<PluginOpenListFn>("PluginOpenList");
    auto start = entry<PluginStartMemberEnumerationFn>("PluginStartMemberEnumeration");
    auto next = entry<PluginFindNextMemberFn>("PluginFindNextMember");
    auto closeList = entry<PluginCloseListFn>("PluginCloseList");
    // The domain is empty and no data source is set, so the list connects to "Default", the SQLite
    // file made above.
    PluginList* list = openList(server_, "a;DROP TABLE x--", key, "");
    ASSERT_NE(nullptr, list) << GetLastError();
    ASSERT_TRUE(start(list)) << GetLastError() << " " << managerText();
    char buffer[64];
    DWORD length = sizeof buffer;
    ASSERT_TRUE(next(list, buffer, &length));
    // This address is stored only in a_DROP_TABLE_x__, so getting it proves which table the query
    // named.
    EXPECT_STREQ("only@example.org", buffer);
    closeList(list);
    // The key was opened by this test, and closing the list does not close it.
    RegCloseKey(key);
    // Table x is still there.
    EXPECT_EQ("1\n", python(R"PY(
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(
    "SELECT count(*) FROM sqlite_master WHERE name = 'x'").fetchone()[0])
)PY",
                            {odbctest::OdbcConfig::instance().dir() + "/Default.db"}));
}

TEST_F(DatabaseListTest, UnreachableSourceAndBadQueriesReportTheDriver) {
    // The data source points at a port that nothing is expected to serve, so the connection itself
    // fails before any query runs.
    odbctest::OdbcConfig::instance().addPostgres("Nowhere", mvtest::freePort(), "none");
    createList("team", 3);
    mvtest::setString(settings("team"), "DataSourceName", "Nowhere");
    // Five seconds bound the wait for a login, so the test does not depend on the driver's own
    // limit.
    mvtest::setDword(settings("team"), "LoginTimeout", 5);
    ListPtr list = open("team");
    // Opening still succeeds, because the connection is first made when rows are read.
    ASSERT_NE(nullptr, list);
    // The text is cleared first, so what is found afterwards was set by this failure and not by an
    // earlier one.
    SetMailingListManagerErrorString("");
    EXPECT_FALSE(StartMailingListMemberEnumeration(list.get()));
    EXPECT_EQ(kUnreachable, GetLastError());
    EXPECT_NE(std::string::npos, managerText().find("State:")) << managerText();
    // A membership test whose read fails answers no, the error left in place.
    EXPECT_FALSE(IsMailingListMember(list.get(), "ann@example.org"));
    EXPECT_EQ(kUnreachable, GetLastError());

    makeStaffDatabase();
    struct Case {
        const char* statement;
        // The first statement is valid SQL but yields one column where an address and a name are
        // needed. The second is refused by the database, whose message names the missing table.
        const char* text; // in the manager's error text
    } cases[] = {{"SELECT EmailAddress FROM staff_list_old", "address and a full name"},
                 {"SELECT * FROM no_such_table", "no_such_table"}};
    for (const Case& c : cases) {
        mvtest::setString(settings("team"), "DataSourceName", "Default");
        mvtest::setString(settings("team"), "SqlStatement", c.statement);
        // Settings are read when a list is opened, so each case needs a new list after its values
        // are written.
        ListPtr bad = open("team");
        ASSERT_NE(nullptr, bad);
        EXPECT_FALSE(StartMailingListMemberEnumeration(bad.get()));
        // Only the upper half is compared. The lower half carries a return code, which the two
        // cases need not share.
        EXPECT_EQ(0xE1200000u, GetLastError() & 0xFFFF0000u);
        EXPECT_NE(std::string::npos, managerText().find(c.text)) << managerText();
    }
}

TEST_F(DatabaseListTest, InitAnswersItsPageAndRefusesABadBlock) {
    auto init = entry<InitMailingListPluginFn>("InitMailingListPlugin");
    PluginInitBlock block{PLUGIN_INIT_BLOCK_SIZE,
                          MV_PLUGIN_INTERFACE_VERSION,
                          0,
                          MV_PLUGIN_INTERFACE_TAG,
                          0,
                          0,
                          0,
                          0};
    // A well-formed block is accepted first, and then the same block is refused with only its tag
    // changed. That ties the second answer to the tag.
    ASSERT_TRUE(init(&block));
    // The dialog id is the 107 from the plug-in's traits.
    EXPECT_EQ(107u, block.ConfigDialogId);
    EXPECT_EQ(1u, block.NameStringId);
    block.InterfaceTag = 0;
    EXPECT_FALSE(init(&block));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_FALSE(init(nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
}

TEST_F(DatabaseListTest, SettingsRoundTripWithTheSealedPassword) {
    createList("team", 3);
    mvtest::setDword(settings("team"), "QueryTimeout", 0x80000001u); // top bit: not set
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyEx(HKEY_LOCAL_MACHINE, listKey("team").c_str(), 0, KEY_ALL_ACCESS, &key));
    auto load = entry<PluginLoadListConfigFn>("PluginLoadListConfig");
    auto save = entry<PluginSaveListConfigFn>("PluginSaveListConfig");
    auto changed = entry<PluginChangedListConfigFn>("PluginChangedListConfig");
    auto freeConfig = entry<PluginFreeListConfigFn>("PluginFreeListConfig");
    ListMembershipConfig* config = load(server_, "team", key);
    ASSERT_NE(nullptr, config) << GetLastError();
    EXPECT_EQ(-1, config->queryTimeout);
    // Zero is chosen because it must survive as a stored value and not be taken for "not set".
    config->loginTimeout = 0;
    config->dataSourceUser = "mail";
    config->SetPassword("s3cret;pw");
    // The fields are written directly here and not through setValue, so the flag has to be raised
    // by hand.
    config->changed = true;
    ASSERT_TRUE(save("team", key, config)) << GetLastError();
    EXPECT_TRUE(changed(config)); // saving keeps the flag
    freeConfig(config);

    bool found = true;
    EXPECT_EQ(0u, mvtest::readDword(settings("team"), "LoginTimeout", &found));
    EXPECT_TRUE(found);
    // QueryTimeout was in the registry but loaded as -1, so saving must remove the old value and
    // not leave it behind.
    mvtest::readValue(settings("team"), "QueryTimeout", &found);
    EXPECT_FALSE(found);
    mvtest::readValue(settings("team"), "DataSourceName", &found);
    EXPECT_FALSE(found);
    std::string stored = mvtest::readString(settings("team"), "DataSourcePass");
    // The stored text must not contain the password in clear. Unsealing it below shows that it is
    // still the same password.
    EXPECT_EQ(std::string::npos, stored.find("s3cret"));
    char plain[256] = "";
    ASSERT_TRUE(UnscramblePassword(stored.c_str(), plain, sizeof plain));
    EXPECT_STREQ("s3cret;pw", plain);

    config = load(server_, "team", key);
    ASSERT_NE(nullptr, config);
    EXPECT_EQ("s3cret;pw", config->password());
    EXPECT_EQ(0, config->loginTimeout);
    // A freshly loaded configuration starts unchanged, even though the object saved before it kept
    // its flag.
    EXPECT_FALSE(changed(config));
    // An empty password counts as unset, so the save deletes the stored value.
    config->SetPassword("");
    ASSERT_TRUE(save("team", key, config));
    freeConfig(config);
    mvtest::readValue(settings("team"), "DataSourcePass", &found);
    EXPECT_FALSE(found);

    // Without "Members" the list neither opens nor loads.
    RegDeleteTree(key, "Members");
    // The registry's own error for the missing subkey must come through unchanged.
    EXPECT_EQ(nullptr, load(server_, "team", key));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    RegCloseKey(key);
    ListPtr list(OpenMailingList(server_, "team", nullptr));
    if (list) { // the manager opens the plug-in's list at the first member call
        EXPECT_FALSE(StartMailingListMemberEnumeration(list.get()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}

TEST_F(DatabaseListTest, NamedDomainConnectsToItsDataSourceOnPostgres) {
    // The static inside the lambda starts the server at the first call and keeps it until the
    // process ends.
    odbctest::PgServer& pg = []() -> odbctest::PgServer& {
        static odbctest::PgServer server;
        return server;
    }();
    if (!pg.available())
        GTEST_SKIP() << "PostgreSQL is not installed";
    const char* password = "m;p}w=x"; // needs braces in the connect string
    // The password is pasted into an SQL literal, so the one chosen must not contain a single
    // quote.
    pg.psql("postgres", std::string("CREATE ROLE lists LOGIN PASSWORD '") + password + "'");
    pg.psql("postgres", "CREATE DATABASE listdb");
    pg.psql("listdb", "CREATE TABLE people (addr text, name text, active bool);"
                      "INSERT INTO people VALUES ('zed@example.org', 'Zed', true),"
                      " ('amy@example.org', 'Amy', true), ('old@example.org', 'Old', false);"
                      "GRANT SELECT ON people TO lists;");
    // The data source bears the domain's name and the list sets no DataSourceName, so the
    // connection depends on the fallback to the domain.
    odbctest::OdbcConfig::instance().addPostgres("example.org", pg.port(), "listdb");
    createDomain("example.org");
    createList("crew", 3, "example.org");
    std::string key = settings("crew", "example.org");
    mvtest::setString(key, "DataSourceUser", "lists");
    char sealed[256];
    ASSERT_TRUE(ScramblePassword(password, sealed, sizeof sealed));
    mvtest::setString(key, "DataSourcePass", sealed);
    // The aliases differ from the column names of the default query, so the rows must be usable
    // whatever the columns are called. WHERE leaves out the inactive person, and ORDER BY puts amy
    // before zed, the order expected below.
    mvtest::setString(key, "SqlStatement",
                      "SELECT addr AS a, name AS n FROM people WHERE active ORDER BY addr");
    ListPtr list = open("crew", "example.org");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ((std::vector<std::string>{"amy@example.org", "zed@example.org"}), members(list.get()))
        << managerText();
    EXPECT_TRUE(IsMailingListMember(list.get(), "Zed@Example.ORG"));
    // Every start reads the rows again; tests see the last read.
    pg.psql("listdb", "UPDATE people SET active = true");
    // The row is active in the database by now, but no enumeration has started since the update,
    // so the answer comes from the rows in memory.
    EXPECT_FALSE(IsMailingListMember(list.get(), "old@example.org"));
    // Listing the members starts an enumeration and so reads the rows again: three people now, and
    // the next test finds the new one.
    EXPECT_EQ(3u, members(list.get()).size());
    EXPECT_TRUE(IsMailingListMember(list.get(), "old@example.org"));
    // The query ran more than once, yet the server logged one login: the list keeps its connection
    // and reuses it.
    EXPECT_EQ(1, pg.countInLog("connection authorized: user=lists"));
}

} // namespace
