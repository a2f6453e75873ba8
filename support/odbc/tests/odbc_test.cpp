// Tests of the ODBC layer against SQLite and a private PostgreSQL.
#include "support/odbc/odbc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/odbc/tests/odbc_fixture.h"

namespace {

using mvodbc::Connection;
using mvodbc::Error;
using mvodbc::Fetch;
using mvodbc::Statement;
using Params = std::vector<std::optional<std::string>>;

std::vector<std::vector<std::string>> rows(Connection& c, const std::string& sql,
                                           const Params& params = {}) {
    Statement s(c);
    Error e;
    std::vector<std::vector<std::string>> all;
    if (!s.execute(sql, params, &e)) {
        ADD_FAILURE() << sql << ": " << e.stateNativeOrigin();
        return all;
    }
    std::vector<std::string> row;
    while (s.fetch(row, &e) == Fetch::Row)
        all.push_back(row);
    return all;
}

TEST(OdbcConnectString, BracesValuesThatWouldEndOrAddAttributes) {
    struct Case {
        const char *source, *user, *password, *expected;
    } cases[] = {
        {"Logs", "", "", "DSN=Logs"},
        {"Logs", "u", "p", "DSN=Logs;UID=u;PWD=p"},
        {"Logs", "", "p", "DSN=Logs;PWD=p"},
        {"a;b", "u=v", "pw;x}y", "DSN={a;b};UID={u=v};PWD={pw;x}}y}"},
        {"Logs", "u", "{x}", "DSN=Logs;UID=u;PWD={{x}}}"},
        {"Logs", "u", " lead", "DSN=Logs;UID=u;PWD={ lead}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, mvodbc::ConnectString(c.source, c.user, c.password));
    EXPECT_EQ("'O''Neil'", mvodbc::QuoteSqlString("O'Neil"));
}

TEST(OdbcSqlite, BindsTextParametersAndReadsNullAsEmpty) {
    odbctest::OdbcConfig::instance().addSqlite("Lite");
    Connection c;
    Error e;
    ASSERT_TRUE(c.connect("DSN=Lite", 5, -1, &e)) << e.stateNativeOrigin();
    EXPECT_EQ(15, c.queryTimeout());
    rows(c, "CREATE TABLE t (a TEXT, b TEXT)");
    std::string hostile = "x'); DROP TABLE t;--";
    Statement insert(c);
    ASSERT_TRUE(insert.execute("INSERT INTO t VALUES (?, ?)", Params{hostile, std::nullopt}, &e))
        << e.stateNativeOrigin();
    EXPECT_EQ(1, insert.rowCount());
    std::string big(5000, 'z');
    rows(c, "INSERT INTO t VALUES (?, ?)", Params{big, ""});
    auto got = rows(c, "SELECT a, b FROM t ORDER BY length(a)");
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ((std::vector<std::string>{hostile, ""}), got[0]);
    EXPECT_EQ(big, got[1][0]);

    Statement update(c);
    ASSERT_TRUE(update.execute("UPDATE t SET b = 'q' WHERE a = ?", Params{"none"}, &e));
    EXPECT_EQ(0, update.rowCount());

    Statement bad(c);
    EXPECT_FALSE(bad.execute("SELECT * FROM missing", {}, &e));
    EXPECT_EQ(-1, e.returnCode);
    EXPECT_FALSE(e.empty());
    EXPECT_FALSE(e.connectionLost());
    EXPECT_NE(std::string::npos, e.stateNativeOrigin().find("State:"));
}

TEST(OdbcSqlite, UnknownSourceFailsWithDiagnostics) {
    odbctest::OdbcConfig::instance();
    Connection c;
    Error e;
    EXPECT_FALSE(c.connect("DSN=Nowhere", 1, 1, &e));
    EXPECT_FALSE(c.connected());
    EXPECT_EQ("IM002", e.state());
}

TEST(OdbcPostgres, BracedPasswordHostileParametersAndLostConnection) {
    odbctest::PgServer pg;
    if (!pg.available())
        GTEST_SKIP() << "PostgreSQL is not installed";
    odbctest::OdbcConfig::instance().addPostgres("Pg", pg.port(), "postgres");
    pg.psql("postgres", "CREATE ROLE app LOGIN PASSWORD 'p;w}x={y'; "
                        "CREATE TABLE t (a text); GRANT ALL ON t TO app");
    Connection c;
    Error e;
    ASSERT_TRUE(c.connect(mvodbc::ConnectString("Pg", "app", "p;w}x={y"), 5, 5, &e))
        << e.stateNativeOrigin();
    for (std::string value : {"O'Neil\\", "a\\' OR 1=1 --", "x'); DROP TABLE t;--", "h\xc3\xa9"}) {
        Statement s(c);
        ASSERT_TRUE(s.execute("INSERT INTO t VALUES (?)", Params{value}, &e))
            << e.stateNativeOrigin();
        EXPECT_EQ(value, pg.psql("postgres", "SELECT a FROM t ORDER BY ctid DESC LIMIT 1"));
    }
    EXPECT_EQ("4", pg.psql("postgres", "SELECT count(*) FROM t"));

    Connection wrong;
    EXPECT_FALSE(wrong.connect(mvodbc::ConnectString("Pg", "app", "p;w"), 5, 5, &e));
    EXPECT_FALSE(e.text().empty());

    pg.restart();
    Statement s(c);
    EXPECT_FALSE(s.execute("SELECT 1", {}, &e));
    EXPECT_TRUE(e.connectionLost()) << e.stateNativeOrigin();
}

// A server stopped with SIGSTOP takes connections and queries and answers
// nothing. With 2 s time-outs: a statement fails with HYT00 soon after its
// time-out and gives the connection up, so the next fails at once; a log-in
// fails at its time-out; after the thaw a new connection works.
TEST(OdbcPostgres, AFrozenServerTimesOutAndTheConnectionIsGivenUp) {
    using Clock = std::chrono::steady_clock;
    odbctest::PgServer pg;
    if (!pg.available())
        GTEST_SKIP() << "PostgreSQL is not installed";
    odbctest::OdbcConfig::instance().addPostgres("Frozen", pg.port(), "postgres");
    pg.psql("postgres", "CREATE ROLE app LOGIN PASSWORD 'pw'");
    const std::string connect = mvodbc::ConnectString("Frozen", "app", "pw");
    Connection c;
    Error e;
    ASSERT_TRUE(c.connect(connect, 2, 2, &e)) << e.stateNativeOrigin();
    ASSERT_EQ(1u, rows(c, "SELECT 1").size());

    pg.freeze();
    struct Thaw {
        odbctest::PgServer& pg;
        ~Thaw() { pg.thaw(); }
    } thaw{pg};
    // Runs a call that should fail soon; the old code waited for the thaw.
    auto failsWithin = [&](const char* what, auto call) {
        auto started = Clock::now();
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(8)) != std::future_status::ready) {
            ADD_FAILURE() << what << ": still waiting on a frozen server";
            pg.thaw();
        }
        EXPECT_FALSE(result.get()) << what;
        return Clock::now() - started;
    };
    Statement s(c);
    auto took = failsWithin("statement", [&] { return s.execute("SELECT 2", {}, &e); });
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ("HYT00", e.state()) << e.stateNativeOrigin();
    EXPECT_TRUE(e.timedOut && e.connectionLost());
    took = failsWithin("statement after", [&] { return s.execute("SELECT 3", {}, &e); });
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(e.connectionLost());

    Connection fresh;
    Error loginError;
    failsWithin("log-in", [&] { return fresh.connect(connect, 2, 2, &loginError); });
    EXPECT_TRUE(loginError.timedOut) << loginError.stateNativeOrigin();

    pg.thaw();
    ASSERT_TRUE(c.connect(connect, 2, 2, &e)) << e.stateNativeOrigin();
    EXPECT_EQ(1u, rows(c, "SELECT 4").size());
}

} // namespace
