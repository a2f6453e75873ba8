// A hive that refuses some writes or cannot be read: nothing half made, no access granted.
#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/realmhub/tests/realmhub_fixture.h"

namespace {

class RealmhubFaultTest : public RealmhubTest {
  protected:
    // Runs SQL on the hive file from a connection of its own.
    void onHive(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open((root_->path() + "/registry/machine.db").c_str(), &db));
        sqlite3_busy_timeout(db, 5000);
        char* message = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(SQLITE_OK, rc) << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
        // Written beside the hive's calls: moved on, as their commits move it,
        // the hive's change counter makes the process read afresh.
        int fd = open((root_->path() + "/registry/machine.db-chg").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint64_t counter = 0;
        ASSERT_EQ(pread(fd, &counter, sizeof counter, 0), static_cast<ssize_t>(sizeof counter));
        counter += 2;
        ASSERT_EQ(pwrite(fd, &counter, sizeof counter, 0), static_cast<ssize_t>(sizeof counter));
        close(fd);
    }
    // Makes every write (insert, update or delete) of a value with this name fail.
    void refuseValue(const std::string& upperName) {
        for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
            const char* row = std::string(event) == "DELETE" ? "OLD" : "NEW";
            onHive(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                   " ON vals WHEN " + row + ".uname = '" + upperName +
                   "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        }
    }
};

} // namespace

TEST_F(RealmhubFaultTest, CreateDomainLeavesNothingWhenAWriteFails) {
    for (const char* refused : {"USESVRREMOTESECURITY", "CONFIGVERSION"}) {
        SCOPED_TRACE(refused);
        onHive("DROP TRIGGER IF EXISTS refuse_INSERT; DROP TRIGGER IF EXISTS refuse_UPDATE;"
               "DROP TRIGGER IF EXISTS refuse_DELETE;");
        create("before.test"); // the counter exists from here on
        DWORD counter = domainsCounter();
        refuseValue(refused);
        EXPECT_FALSE(CreateDomain(server_, "example.org"));
        EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
        EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\example.org")));
        EXPECT_EQ(counter, domainsCounter());
        onHive(
            "DROP TRIGGER refuse_INSERT; DROP TRIGGER refuse_UPDATE; DROP TRIGGER refuse_DELETE;");
        ASSERT_TRUE(DestroyDomain(server_, "before.test"));
    }
}

TEST_F(RealmhubFaultTest, AddressWriteAndCounterLandTogether) {
    create("example.org");
    DomainHandle* domain = OpenDomain(server_, "example.org");
    ASSERT_NE(nullptr, domain);
    refuseValue("CONFIGVERSION");
    const char address[] = "192.0.2.1";
    EXPECT_FALSE(SetDomainProperty(domain, REG_SZ, "IpAddress", address, sizeof address));
    EXPECT_EQ("", property("example.org", "IpAddress"));
    CloseDomain(domain);
}

TEST_F(RealmhubFaultTest, DestroyDomainIsWholeOrNothing) {
    create("example.org");
    writeSynonym("mail.example.org", "example.org");
    DWORD counter = domainsCounter();
    refuseValue("MAIL.EXAMPLE.ORG");
    EXPECT_FALSE(DestroyDomain(server_, "example.org"));
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\example.org")));
    EXPECT_EQ(counter, domainsCounter());
    EXPECT_EQ("example.org", property("mail.example.org", "DomainName"));
}

TEST_F(RealmhubFaultTest, SuspensionRefusesWhenTheStoreCannotBeRead) {
    create("example.org");
    // Keys stay readable, values do not.
    onHive("DROP TABLE vals;");
    for (const char* name : {"example.org", "missing.test", "main.test"}) {
        SCOPED_TRACE(name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(IsDomainSuspended(server_, name, TRUE));
        EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
    }
}
