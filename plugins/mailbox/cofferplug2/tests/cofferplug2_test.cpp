// Cofferplug2 end to end on PostgreSQL: the mailbox manager over the real plug-in, what the
// server received, failures and reconnections, and the procedure and EcoBuilder schemas.
#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "testkit/mailbox_manager.h"
#include "plugins/mailbox/cofferplug2/context.h"
#include "plugins/mailbox/cofferplug2/tests/pg_fixture.h"
#include "realmhub.h"

namespace {

using namespace c2test;

// The renamed-table test compares this whole code; the tests with a server that is down or frozen
// compare only the high bits and leave the rest open.
constexpr DWORD kDbError = 0xE110FFFF;

// Each test gets its own registry root, plug-in folder and fresh database, and is skipped where
// PostgreSQL is missing. Calls go either through the mailbox manager or straight to the plug-in's
// exported functions by way of entry().
class Cofferplug2 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!PgAccounts::instance().available())
            GTEST_SKIP() << "PostgreSQL is not installed";
        root_ = std::make_unique<mvtest::TempRoot>();
        folder_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Cofferplug2"});
        mvtest::seedServer({"Outbearer"}, "main.test");
        dsn_ = PgAccounts::instance().freshDatabase();
        configure(dsn_, databaseType());
        // The plug-in folder, the server's settings and the database configuration must be in
        // place before the manager opens the server.
        server_ = manager_.open();
        ASSERT_NE(nullptr, server_) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "example.org"));
        // RTLD_NOLOAD yields a handle only if the library is already loaded. This proves that the
        // manager loaded the plug-in, and makes entry() reach that same instance with its state
        // instead of a second copy.
        module_ = dlopen((folder_->path() + "/Cofferplug2.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, module_);
    }
    // Also runs after a skipped or failed SetUp, so module_ may still be null. The manager and the
    // registry hives are closed before the folders they use are removed.
    void TearDown() override {
        if (module_ != nullptr)
            dlclose(module_);
        manager_.close();
        MvRegCloseHives();
        folder_.reset();
        root_.reset();
    }
    // Chooses the schema for the first configuration; 0 is the Generic one. Virtual, so a derived
    // fixture can start with another.
    virtual DWORD databaseType() const { return 0; }

    // The cast is unchecked: Fn must match the exported signature, and an unknown name gives a
    // null pointer that crashes when called.
    template <typename Fn> Fn entry(const char* name) {
        return reinterpret_cast<Fn>(dlsym(module_, name));
    }
    // A mailbox of the database store in example.org, made through the manager.
    void create(const char* name, const char* domain = "example.org") {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails
        // at its next step.
        ASSERT_TRUE(CreateMailbox(server_, name, 2, domain)) << name << ": " << GetLastError();
    }
    // ValidMailboxPassword on a fresh handle: 0 or the error.
    DWORD check(const char* name, const char* password, const char* domain = "example.org") {
        MailboxHandle* mailbox = OpenMailbox(server_, name, domain);
        if (mailbox == nullptr)
            return GetLastError();
        // The error is read before CloseMailbox, which might replace it. A failed open returns its
        // error the same way, so callers cannot tell the two steps apart.
        DWORD result = ValidMailboxPassword(mailbox, password) ? 0 : GetLastError();
        CloseMailbox(mailbox);
        return result;
    }
    // The plug-in's own answer for a property (the manager merges some).
    std::string pluginProperty(const char* name, const char* domain, const char* property,
                               DWORD* error = nullptr) {
        // Returns text for each outcome so that tests compare strings: "<null>" when the mailbox
        // does not open, "<failed>" when the property cannot be read, and decimal digits for a
        // DWORD.
        auto open = entry<PluginOpenMailboxFn>("PluginOpenMailbox");
        auto get = entry<PluginGetMailboxPropertyFn>("PluginGetMailboxProperty");
        auto close = entry<PluginCloseMailboxFn>("PluginCloseMailbox");
        PluginMailbox* mailbox = open(server_, name, GetMainProductKey(server_), domain);
        if (mailbox == nullptr) {
            if (error != nullptr)
                *error = GetLastError();
            return "<null>";
        }
        char buffer[512] = "";
        DWORD size = sizeof buffer, type = 0;
        BOOL ok = get(mailbox, property, buffer, &size, &type);
        // Saved before close() runs, since that call may change the last error.
        if (error != nullptr)
            *error = ok ? 0 : GetLastError();
        close(mailbox);
        return ok ? (type == REG_DWORD ? std::to_string(*reinterpret_cast<DWORD*>(buffer))
                                       : std::string(buffer))
                  : "<failed>";
    }
    std::string sql(const std::string& statement) { return PgAccounts::instance().sql(statement); }
    // Tests compare differences of this count, not absolute numbers, because the setup connects as
    // well.
    int connections() { return PgAccounts::instance().connections(); }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> folder_;
    std::string dsn_;
    ServerHandle* server_ = nullptr;
    mvtest::MailboxManager manager_;
    void* module_ = nullptr;
};

TEST_F(Cofferplug2, GenericMailboxesLivePasswordsAndNames) {
    create("alice");
    // Creating a mailbox needs a row in the table. There is none for nobody, so the call fails and
    // the error tells why.
    EXPECT_FALSE(CreateMailbox(server_, "nobody", 2, "example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    for (const char* name : {"carol", "empty", "nulled", "Mixed"})
        create(name);

    // The stored password is trimmed but the offered one is not, hence "secret" passes and "secret
    // " fails. Case counts by default, and an empty password is refused even where the stored one
    // is empty.
    struct Case {
        const char *name, *password;
        DWORD expected;
    } cases[] = {
        {"alice", "wonderland-42", 0},
        {"alice", "Wonderland-42", ERROR_INVALID_PASSWORD},
        {"alice", "", ERROR_INVALID_PASSWORD},
        {"carol", "secret", 0}, // the kept password is trimmed
        {"carol", "secret ", ERROR_INVALID_PASSWORD},
        {"empty", "", ERROR_INVALID_PASSWORD}, // empty stored never validates
        {"nulled", "", ERROR_INVALID_PASSWORD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, check(c.name, c.password)) << c.name << " / " << c.password;

    MailboxHandle* alice = OpenMailbox(server_, "alice", "example.org");
    ASSERT_NE(nullptr, alice);
    char buffer[64] = "";
    DWORD size = sizeof buffer, type = 0;
    ASSERT_TRUE(GetMailboxProperty(alice, "FullName", buffer, &size, &type));
    EXPECT_STREQ("Alice A", buffer);
    ASSERT_TRUE(GetMailboxPassword(alice, buffer, sizeof buffer));
    EXPECT_STREQ("wonderland-42", buffer);
    // The quote and the backslash would break or change the statement if they were put into its
    // text. Reading the column back directly shows that all seven characters arrived unchanged.
    EXPECT_TRUE(SetMailboxPassword(alice, "new'pw\\"));
    EXPECT_EQ("new'pw\\", sql("SELECT Password FROM Mailboxes WHERE Mailbox = 'alice'"));
    // The same handle accepts the new password without being reopened, so its kept copy follows a
    // successful change.
    EXPECT_TRUE(ValidMailboxPassword(alice, "new'pw\\"));
    // The row goes: the update changes nothing, fails with 2 and keeps the value.
    sql("DELETE FROM Mailboxes WHERE Mailbox = 'alice'");
    EXPECT_FALSE(SetMailboxPassword(alice, "third"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_TRUE(ValidMailboxPassword(alice, "new'pw\\"));
    CloseMailbox(alice);
    // A fresh handle has no kept copy, so the deleted row now shows.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), check("alice", "new'pw\\"));

    // CaseSensitivePass 0 is read at each check.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PASSWORD), check("Mixed", "password"));
    // No bumpConfigVersion is needed here, unlike for the connection settings in the other tests.
    mvtest::setDword(mvtest::productKey("DatabaseMailboxConfig"), "CaseSensitivePass", 0);
    EXPECT_EQ(0u, check("Mixed", "password"));
}

TEST_F(Cofferplug2, HostileNamesAreBoundNeverInline) {
    // Calls the plug-in directly, so the names reach it without passing through the manager.
    auto createEntry = entry<PluginCreateMailboxFn>("PluginCreateMailbox");
    std::string rows = sql("SELECT count(*) FROM Mailboxes");
    HKEY key = GetMainProductKey(server_);
    // This name has a row, which shows that a quote is looked up as data and not simply refused.
    EXPECT_TRUE(createEntry(server_, "o'brien", key, FALSE, "example.org"));
    // Put into the statement text, these would match other rows, comment out its end or drop the
    // table. As bound values they are just names without a row.
    for (const char* name : {"x' OR '1'='1", "a\\' OR 1=1 --", "z'; DROP TABLE Mailboxes;--"}) {
        EXPECT_FALSE(createEntry(server_, name, key, FALSE, "example.org")) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError()) << name;
    }
    EXPECT_EQ(rows, sql("SELECT count(*) FROM Mailboxes"));
    odbctest::PgServer& pg = PgAccounts::instance().server();
    // Four lookups are expected: one for o'brien and three for the names in the loop.
    EXPECT_GE(pg.countInLog("SELECT Mailbox FROM Mailboxes WHERE Mailbox=$1"), 4);
    // PostgreSQL logs a parameter as a quoted literal with each inner quote doubled, so x' OR
    // '1'='1 appears as x'' OR ''1''=''1.
    EXPECT_EQ(1, pg.countInLog("parameters: $1 = 'x'' OR ''1''=''1'"));
    EXPECT_EQ(0, pg.countInLog("WHERE Mailbox='x"));
}

TEST_F(Cofferplug2, DroppedTableRestartAndConfigChangesReconnect) {
    create("alice");
    // Counted after create(), which has already used the database, so the two checks below must
    // add no connection.
    int before = connections();
    EXPECT_EQ(0u, check("alice", "wonderland-42"));
    EXPECT_EQ(0u, check("alice", "wonderland-42"));
    EXPECT_EQ(before, connections()); // the connection stays open

    sql("ALTER TABLE Mailboxes RENAME TO Gone");
    EXPECT_EQ(kDbError, check("alice", "wonderland-42"));
    // 42P01 is PostgreSQL's SQLSTATE for an undefined table; it must reach the manager's log so
    // that an administrator can see the cause.
    EXPECT_NE(std::string::npos, managerText().find("State:42P01")) << managerText();
    sql("ALTER TABLE Gone RENAME TO Mailboxes");
    EXPECT_EQ(0u, check("alice", "wonderland-42"));
    EXPECT_LT(before, connections()); // SQL_ERROR disconnected

    // The server restarts between two logins: the second passes.
    PgAccounts::instance().server().restart();
    // The old connection died with the restart, so this lookup has to notice that and connect
    // again within the one call, without the caller seeing an error.
    EXPECT_EQ(0u, check("alice", "wonderland-42"));

    // Counted again because the restart added a connection. Each of the two version bumps below,
    // the general one and the one for Generic, must cost exactly one more, hence + 2.
    int beforeVersion = connections();
    bumpConfigVersion();
    EXPECT_EQ(0u, check("alice", "wonderland-42"));
    bumpConfigVersion("Generic");
    EXPECT_EQ(0u, check("alice", "wonderland-42"));
    EXPECT_EQ(beforeVersion + 2, connections());
}

TEST_F(Cofferplug2, DatabaseDownAtOpenFailsWithTheDatabaseCode) {
    // Created while the database still answers, because creation needs the row.
    create("alice");
    // The data source names a free port where no server listens, so the connection itself fails.
    odbctest::OdbcConfig::instance().addPostgres("Down", mvtest::freePort(), "none");
    mvtest::setString(mvtest::productKey("DatabaseMailboxConfig"), "DataSourceName", "Down");
    bumpConfigVersion();
    DWORD code = check("alice", "wonderland-42");
    EXPECT_EQ(0xE1100000u, code & 0xFFFF0000u) << code;
    DWORD error = 0;
    // The result is "<failed>" and not "<null>": the plug-in opens the mailbox even with the
    // database down, and the error surfaces when a property is read.
    EXPECT_EQ("<failed>", pluginProperty("alice", "example.org", "MbxAccessKeys", &error));
    EXPECT_EQ(0xE1100000u, error & 0xFFFF0000u);
    EXPECT_FALSE(managerText().empty());
}

// A server that stops answering (stopped with SIGSTOP: its kernel still takes
// the connection and the query): with 2 s time-outs each lookup, a queued one
// included, is a database failure (a temporary one for the services) within a
// few seconds, and a lookup after the thaw passes on a new connection.
TEST_F(Cofferplug2, AFrozenServerFailsEachLookupWithinItsTimeOut) {
    create("alice");
    std::string key = mvtest::productKey("DatabaseMailboxConfig");
    // Both limits are needed: one case stalls in the log-in, the others in a query. The version
    // bump below makes the plug-in take them up.
    mvtest::setDword(key, "LoginTimeout", 2);
    mvtest::setDword(key, "QueryTimeout", 2);
    bumpConfigVersion();
    odbctest::PgServer& pg = PgAccounts::instance().server();
    struct Fault {
        const char* label;
        bool connected; // the connection is open when the server freezes
        int lookups;    // at once, 300 ms apart
    } faults[] = {
        {"frozen under an open connection", true, 1},
        {"frozen when a settings change makes it log in again", false, 1},
        {"a lookup queued behind a stalled one", true, 2},
    };
    // The cases run in turn on one server, so each must end with it thawed and answering again.
    for (const Fault& fault : faults) {
        // A successful check leaves the connection open, so the freeze then hits a query; the
        // other branch makes the freeze hit the log-in.
        if (fault.connected)
            ASSERT_EQ(0u, check("alice", "wonderland-42")) << fault.label;
        else
            bumpConfigVersion(); // the next lookup says goodbye and logs in afresh
        pg.freeze();
        // Thaws the server on each way out of the loop body, since a server left stopped would
        // block the tests after it. thaw() also runs further down, so it must bear being called
        // twice.
        struct Thaw {
            odbctest::PgServer& pg;
            ~Thaw() { pg.thaw(); }
        } thaw{pg};
        auto started = std::chrono::steady_clock::now();
        std::vector<std::future<DWORD>> lookups;
        for (int i = 0; i < fault.lookups; ++i) {
            lookups.push_back(
                std::async(std::launch::async, [this] { return check("alice", "wonderland-42"); }));
            // Gives the first lookup time to reach the frozen server, so that the second one finds
            // it stalled and has to queue.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        // Two time-outs of 2 s at most (a log-in and a query); the old code
        // waited for the thaw, which comes only after this. A ceiling far
        // above those seconds, for a loaded machine.
        const auto ceiling = std::chrono::seconds(60);
        for (auto& lookup : lookups) {
            // The limit counts from the common start, so two lookups share the 60 seconds and do
            // not get 60 each.
            if (lookup.wait_until(started + ceiling) != std::future_status::ready) {
                ADD_FAILURE() << fault.label << ": no answer while the server is frozen";
                // get() below blocks until the lookup ends. Without this thaw, a lookup that never
                // times out would hang the whole test run instead of failing it.
                pg.thaw();
            }
            DWORD code = lookup.get();
            EXPECT_EQ(0xE1100000u, code & 0xFFF00000u) << fault.label << ": " << code;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, ceiling) << fault.label;
        pg.thaw();
        // A time-out is taken to last a second: the same log-in does not wait twice.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // Passing here shows that the time-out left nothing behind that blocks a new connection.
        EXPECT_EQ(0u, check("alice", "wonderland-42")) << fault.label << ": " << managerText();
    }
}

TEST_F(Cofferplug2, EntriesAutoCreateAndNames) {
    PluginInitBlock block{PLUGIN_INIT_BLOCK_SIZE, MV_PLUGIN_INTERFACE_VERSION, 0,
                          MV_PLUGIN_INTERFACE_TAG};
    auto init = entry<InitMailboxPluginFn>("InitMailboxPlugin");
    EXPECT_TRUE(init(&block));
    EXPECT_EQ(2u, block.Version);
    // A block whose Size is not accepted must be refused, even with the other fields still valid.
    block.Size = 31;
    EXPECT_FALSE(init(&block));
    // The two 9s are filler: reading 1 and 0 afterwards proves that the call wrote both fields.
    ServerInfoBlock info{SERVER_INFO_BLOCK_SIZE, 9, 9};
    EXPECT_TRUE(entry<PluginGetServerInfoFn>("PluginGetServerInfo")(server_, &info));
    EXPECT_EQ(1u, info.CanCreate);
    EXPECT_EQ(0u, info.CanRename);
    auto supported = entry<PluginMailboxPropertySupportedFn>("PluginMailboxPropertySupported");
    // The lower-case spelling checks that property names ignore case. ForwardTo is refused because
    // only the EcoBuilder schema offers it.
    EXPECT_TRUE(supported(server_, "fullname"));
    EXPECT_FALSE(supported(server_, "ForwardTo"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    EXPECT_EQ(nullptr, entry<PluginOpenMailboxCreationContextFn>(
                           "PluginOpenMailboxCreationContext")(nullptr, server_, "example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());

    // Auto-creation: off unless the domain's key allows it, and only for a row.
    auto autoCreate = entry<PluginAutoCreateMailboxFn>("PluginAutoCreateMailbox");
    int before = connections();
    EXPECT_FALSE(autoCreate(server_, "alice", "example.org"));
    EXPECT_EQ(before, connections()); // the database was not asked
    // Set under the domain's own key, and it takes effect on the next call without a version bump.
    mvtest::setDword(mvtest::productKey("Domains\\example.org\\DatabaseMailboxConfig"),
                     "AutoCreate", 1);
    EXPECT_TRUE(autoCreate(server_, "alice", "example.org"));
    EXPECT_FALSE(autoCreate(server_, "nobody", "example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    // The name is a\b. The error differs from that of a missing row: the name itself is refused.
    EXPECT_FALSE(autoCreate(server_, "a\\b", "example.org"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());

    // Uses the Context class directly, without the manager or the exported functions.
    cofferplug2::Context context(server_);
    std::vector<std::string> names;
    ASSERT_TRUE(context.ListMailboxNames("example.org", names)) << managerText();
    // Comparing vectors checks the order too. The list statement has no ORDER BY, so the names are
    // expected in the order the database returns them.
    EXPECT_EQ((std::vector<std::string>{"alice", "carol", "o'brien", "empty", "nulled", "Mixed"}),
              names);
}

class Cofferplug2Procedures : public Cofferplug2 {
  protected:
    // Switches the schema in a running server; without the version bump the plug-in would go on
    // with the settings it has loaded. The tests use 0 for Generic, 1 Emerald, 2 Rodopi, 3
    // Platypus and 4 EcoBuilder.
    void use(DWORD type) {
        mvtest::setDword(mvtest::productKey("DatabaseMailboxConfig"), "DatabaseType", type);
        bumpConfigVersion();
    }
};

TEST_F(Cofferplug2Procedures, AccessKeysAndPasswordCallsPerSchema) {
    use(3); // Platypus
    create("dave");
    create("fred");
    // Platypus has a single flag for account and reading, so dave gets all zeros and fred all
    // ones; the X at the end is there in both cases.
    EXPECT_EQ("0000000X", pluginProperty("dave", "example.org", "MbxAccessKeys"));
    EXPECT_EQ("1111111X", pluginProperty("fred", "example.org", "MbxAccessKeys"));
    EXPECT_EQ("Fred", pluginProperty("fred", "example.org", "FullName"));
    MailboxHandle* fred = OpenMailbox(server_, "fred", "example.org");
    ASSERT_NE(nullptr, fred);
    EXPECT_TRUE(ValidMailboxPassword(fred, "fredpw"));
    // Platypus takes the password before the domain. Reading the table below shows that the right
    // argument was stored, with its quote intact.
    EXPECT_TRUE(SetMailboxPassword(fred, "o'new"));
    CloseMailbox(fred);
    EXPECT_EQ("o'new", sql("SELECT password FROM accounts WHERE name = 'fred'"));
    // The default domain goes as NULL.
    create("gina", "");
    EXPECT_EQ(0u, check("gina", "ginapw", ""));
    EXPECT_GE(PgAccounts::instance().server().countInLog("verify_mail_user($1,NULL)"), 1);

    use(2); // Rodopi
    // Rodopi takes the reading block from a column of its own, so fred's keys are mixed here where
    // Platypus gave all ones.
    EXPECT_EQ("0010111X", pluginProperty("fred", "example.org", "MbxAccessKeys"));
    // The password set under Platypus still holds, since both schemas run against the same
    // database.
    EXPECT_EQ(0u, check("fred", "o'new"));
    DWORD error = 0;
    auto open = entry<PluginOpenMailboxFn>("PluginOpenMailbox");
    auto set = entry<PluginSetMailboxPropertyFn>("PluginSetMailboxProperty");
    auto close = entry<PluginCloseMailboxFn>("PluginCloseMailbox");
    PluginMailbox* mailbox = open(server_, "fred", GetMainProductKey(server_), "example.org");
    ASSERT_NE(nullptr, mailbox);
    // The size counts the terminator: one character and a zero make 2.
    EXPECT_FALSE(set(mailbox, REG_SZ, "FullName", "F", 2)); // read from the row, never written
    error = GetLastError();
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), error);
    // The keys can be read but setting them gives another error than FullName does: not supported
    // instead of access denied.
    EXPECT_FALSE(set(mailbox, REG_SZ, "MbxAccessKeys", "1", 2));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), GetLastError());
    close(mailbox);

    use(1); // Emerald: the default domain by its name, ESID as configured
    // Written under the subkey named after the schema, and before the first lookup since use(1),
    // which is the one that loads it.
    mvtest::setDword(mvtest::productKey("DatabaseMailboxConfig\\Emerald"), "ESID", 7);
    EXPECT_EQ(0u, check("gina", "ginapw-e", ""));
    // The calls table shows the arguments the procedure received: main.test is the name the setup
    // gave the default domain, and 7 is the ESID.
    EXPECT_EQ("verify main.test|7", sql("SELECT what, esid FROM calls"));
    // Emerald's ReadRow sets no account or reading flag, so nothing takes a key away.
    EXPECT_EQ("1111111X", pluginProperty("gina", "", "MbxAccessKeys"));
}

TEST_F(Cofferplug2Procedures, EcoBuilderRowAnswers) {
    use(4);
    create("eve");
    // The six ones come from the six access columns; the X at positions 5 and 7, counted from 0,
    // is fixed and not read from the row.
    EXPECT_EQ("11111X1X", pluginProperty("eve", "example.org", "MbxAccessKeys"));
    // This and the next two checks cover one property of each kind: text, number and flag.
    EXPECT_EQ("fw@x.test", pluginProperty("eve", "example.org", "ForwardTo"));
    EXPECT_EQ("1000", pluginProperty("eve", "example.org", "QuotaLimit"));
    EXPECT_EQ("0", pluginProperty("eve", "example.org", "DontDeliver"));
    EXPECT_EQ(0u, check("eve", "ecopw"));

    auto open = entry<PluginOpenMailboxFn>("PluginOpenMailbox");
    auto get = entry<PluginGetMailboxPropertyFn>("PluginGetMailboxProperty");
    auto set = entry<PluginSetMailboxPropertyFn>("PluginSetMailboxProperty");
    auto close = entry<PluginCloseMailboxFn>("PluginCloseMailbox");
    // Both names differ in case from those used at creation; the row is still found because this
    // schema folds both sides.
    PluginMailbox* eve = open(server_, "EVE", GetMainProductKey(server_), "example.ORG");
    ASSERT_NE(nullptr, eve);
    // A DWORD needs four bytes and only two are offered, so the call fails and reports the needed
    // size through the same variable. The null type pointer must be accepted.
    char small[2];
    DWORD size = sizeof small;
    EXPECT_FALSE(get(eve, "QuotaLimit", small, &size, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(4u, size);
    // ForwardTo is readable in this schema but has no update statement, so the change is refused.
    EXPECT_FALSE(set(eve, REG_SZ, "ForwardTo", "x@y", 4));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
    // FullName is the writable one. The size 11 is ten characters and the terminator, and the
    // quote must arrive in the table as typed.
    EXPECT_TRUE(set(eve, REG_SZ, "FullName", "Eve O'Neil", 11));
    close(eve);
    EXPECT_EQ("Eve O'Neil", sql("SELECT FULLNAME FROM MERVANE"));
}

} // namespace
