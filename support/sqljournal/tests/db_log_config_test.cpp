// The database-log configuration record saved and loaded again, and a save
// that fails half way leaving every stored value as it was.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "support/sqljournal/db_log_config.h"
#include "testkit/testkit.h"

namespace {

class DbLogConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        mvtest::seedServer();
        // Each test gets a server on its own temporary root. TearDown closes it before root_ is
        // destroyed with the fixture.
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
    }
    void TearDown() override { CloseMailServer(server_); }
    // Runs SQL on the hive file from a connection of its own.
    void onHive(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((root_.path() + "/registry/machine.db").c_str(), &db));
        // The open server may hold the hive at this moment, so this second connection waits up to
        // five seconds for a lock instead of failing at once.
        sqlite3_busy_timeout(db, 5000);
        char* message = nullptr;
        // A failed statement is noted without leaving the function, so the message is still freed
        // and the connection closed.
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message))
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // The tag's length shifts the cuts: "A" gives 41 to 48 and "Changed" 47 to 54. The timeouts
    // and the service name length are the same for every tag, and ErrorDestinations is left alone.
    static void fill(CDbLogConfig* config, const std::string& tag) {
        config->Enabled = 1;
        config->DataSourceName = "Source" + tag;
        config->DataSourceUser = "user" + tag;
        config->Password = "secret" + tag;
        config->SqlTemplate = "INSERT INTO t VALUES (%1) -- " + tag;
        config->LoginTimeout = 11;
        config->QueryTimeout = 12;
        config->ServiceNameLength = 9;
        for (DWORD i = 0; i < 8; ++i)
            config->ParameterLengths[i] = 40 + i + static_cast<DWORD>(tag.size());
    }
    std::string logging(const char* name, bool* found = nullptr) {
        return mvtest::readValue(mvtest::productKey("Logging"), name, found);
    }
    mvtest::TempRoot root_;
    ServerHandle* server_ = nullptr;
};

TEST_F(DbLogConfigTest, SaveThenLoadGivesAnEqualRecord) {
    CDbLogConfig saved;
    fill(&saved, "A");
    ASSERT_TRUE(saved.Save(server_)) << GetLastError();
    CDbLogConfig loaded;
    EXPECT_TRUE(loaded.Load(server_));
    loaded.ErrorDestinations = saved.ErrorDestinations; // read, never saved
    EXPECT_FALSE(loaded.IsDifferent(saved));
    for (DWORD i = 0; i < 8; ++i)
        EXPECT_EQ(loaded.ParameterLengths[i], 41 + i) << i;
    // What lies in the hive must not contain the plain password. The same text is compared again
    // after the next save.
    const std::string sealed = logging("DbDataSourcePass");
    EXPECT_EQ(sealed.find("secretA"), std::string::npos);

    // An unchanged password keeps its stored form; an emptied text deletes its value.
    loaded.DataSourceUser.clear();
    ASSERT_TRUE(loaded.Save(server_));
    EXPECT_EQ(logging("DbDataSourcePass"), sealed);
    // Starts as true, so the check below passes only if the read really reports the value as
    // absent.
    bool found = true;
    logging("DbDataSourceUser", &found);
    EXPECT_FALSE(found);
    loaded.Password.clear();
    ASSERT_TRUE(loaded.Save(server_));
    logging("DbDataSourcePass", &found);
    EXPECT_FALSE(found);
}

TEST_F(DbLogConfigTest, SaveFailingAtItsFifthValueLeavesEveryValueAsBefore) {
    CDbLogConfig before;
    fill(&before, "A");
    ASSERT_TRUE(before.Save(server_));
    // The template stands fifth here, so four values come before the refused one and four after
    // it.
    std::vector<std::string> names = {"DbEnabled",        "DbDataSourceName", "DbDataSourceUser",
                                      "DbDataSourcePass", "DbSqlTemplate",    "DbLoginTimeout",
                                      "DbQueryTimeout",   "DbSvcNmLength",    "DbParamLength7"};
    std::vector<std::string> stored;
    for (const std::string& name : names)
        stored.push_back(logging(name.c_str()));

    // The trigger fires on updates only, which is why the first save must already have stored a
    // template.
    onHive("CREATE TRIGGER refuse BEFORE UPDATE ON vals WHEN NEW.uname = 'DBSQLTEMPLATE' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CDbLogConfig after;
    fill(&after, "Changed");
    // The fill sets Enabled to 1 for both records, so it is flipped here to make the first value
    // differ as well.
    after.Enabled = 0;
    // Cleared first, so that a nonzero code afterwards can only come from the failed save.
    SetLastError(0);
    EXPECT_FALSE(after.Save(server_));
    EXPECT_NE(GetLastError(), 0u);
    onHive("DROP TRIGGER refuse;");
    // The sealed password is compared in its stored form, so even sealing the old secret again
    // would show up here.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(logging(names[i].c_str()), stored[i]) << names[i];
}

} // namespace
