// pg_fixture.h - Cofferplug2 tests on a private PostgreSQL: one server per test program, a fresh
// database per test with the account tables and procedures of the five schemas.
#ifndef MERVANE_COFFERPLUG2_PG_FIXTURE_H
#define MERVANE_COFFERPLUG2_PG_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "basekit.h"
#include "cofferhub.h"
#include "support/odbc/tests/odbc_fixture.h"

namespace c2test {

// Runs one PostgreSQL server for the test program and gives each caller of freshDatabase() its own
// database, filled from kSchemaSql and reached through its own ODBC data source. The name it
// answers goes to configure(), which writes the plug-in's settings for it, while sql() works on
// the same database to inspect or change rows. The login role is made once, with the server, and
// has to exist before any database is filled, because the schema script ends by granting it the
// tables.
constexpr const char* kUser = "mail";
// Holds a semicolon, a closing brace and an equals sign, which all have a meaning in ODBC
// connection strings, so a login succeeds only if the value is quoted properly on its way to the
// driver. The constructor of PgAccounts repeats this text when it creates the role, so the two
// must change together.
constexpr const char* kUserPassword = "m;p}w=x";

// The account databases (outside the suite) as the tests model them.
constexpr const char* kSchemaSql = R"SQL(
CREATE TABLE Mailboxes (Mailbox text, FullName text, Password text, Domain text);
INSERT INTO Mailboxes VALUES ('alice', 'Alice A', 'wonderland-42', 'example.org'),
  ('carol', ' Carol ', '  secret  ', 'example.org'), ('o''brien', 'OB', 'pw1', 'example.org'),
  ('empty', 'E', '', 'example.org'), ('nulled', 'N', NULL, 'example.org'),
  ('Mixed', 'M', 'PassWord', 'example.org');
CREATE TABLE MERVANE (USERNAME text, QORPASS text, FULLNAME text, DOMAIN text, PRIV_LEVEL text,
  FORWARD_TO text, DEL_LOCAL text, CAN_AUTOREPLY text, AUTO_ENABLED text, AUTO_TRUSTED text,
  AUTO_REPLYONCE text, AUTO_ECHO text, AUTO_NOREPLY text, AUTO_MESSAGE text, ACCESS_POP3 text,
  ACCESS_IMAP4 text, ACCESS_RECEIVE text, ACCESS_SMTPAUTH text, ACCESS_FORWARD text,
  ACCESS_SETFORWARD text, BOXQUOTA text, WARNINGLEVEL text, MESSAGE_LIFETIME text,
  MAILBOX_LIFETIME text);
INSERT INTO MERVANE VALUES ('Eve', ' ecopw ', 'Eve E', 'Example.ORG', '2', 'fw@x.test', 'Y', '1',
  '1', '1', '0', '0', '', 'away', '1', '1', '1', '1', '1', '1', '1000', '900', '30', '365');
CREATE TABLE accounts (name text, domain text, password text, fullname text, s4 text, s5 text);
INSERT INTO accounts VALUES ('dave', 'example.org', 'davepw', 'Dave', '1', '0'),
  ('fred', 'example.org', 'fredpw', ' Fred ', '0', '1'), ('gina', NULL, 'ginapw', 'Gina', '0', '0'),
  ('gina', 'main.test', 'ginapw-e', 'Gina E', '0', '0');
CREATE TABLE calls (what text, esid int);
CREATE FUNCTION verify_mail_user(m text, d text) RETURNS TABLE(c0 text, c1 text, c2 text,
  c3 text, c4 text, c5 text) AS $$ SELECT name, domain, password, fullname, s4, s5 FROM accounts
  WHERE name = m AND domain IS NOT DISTINCT FROM d $$ LANGUAGE sql;
CREATE FUNCTION change_mail_password(m text, p text, d text) RETURNS void AS $$
  UPDATE accounts SET password = p WHERE name = m AND domain IS NOT DISTINCT FROM d $$ LANGUAGE sql;
CREATE FUNCTION InterfaceTellaneVerifyMailUser(m text, d text) RETURNS TABLE(c0 text, c1 text,
  c2 text, c3 text, c4 text, c5 text) AS $$ SELECT * FROM verify_mail_user(m, d) $$ LANGUAGE sql;
CREATE FUNCTION InterfaceTellaneMailUsrPass(m text, d text, p text) RETURNS void AS $$
  SELECT change_mail_password(m, p, d) $$ LANGUAGE sql;
CREATE FUNCTION VerifyMailUser(m text, d text, esid int) RETURNS TABLE(c0 text, c1 text, c2 text,
  c3 text, c4 text) AS $$ INSERT INTO calls VALUES ('verify ' || d, esid);
  SELECT fullname, name, domain, s4, password FROM accounts WHERE name = m AND domain = d $$
  LANGUAGE sql;
GRANT ALL ON ALL TABLES IN SCHEMA public TO mail;
)SQL";

// One PostgreSQL for the test program; each test gets database "c2_<n>" and data source "Pg<n>".
class PgAccounts {
  public:
    // The static is built at the first call, which is when the server member and the role come
    // into being; later calls share it.
    static PgAccounts& instance() {
        static PgAccounts accounts;
        return accounts;
    }
    // Callers check this before freshDatabase(), which runs psql without looking.
    bool available() const { return pg_.available(); }
    odbctest::PgServer& server() { return pg_; }

    // A fresh database and its data source; answers the data source name.
    std::string freshDatabase() {
        // The counter goes up first, so the first call makes "c2_1" and "Pg1". Rows changed by one
        // test never reach the next one's database.
        std::string name = "c2_" + std::to_string(++count_);
        // Sent through the "postgres" database, as the new one cannot be connected to until this
        // has run; the schema then goes into the new one.
        pg_.psql("postgres", "CREATE DATABASE " + name);
        pg_.psql(name, kSchemaSql);
        std::string dsn = "Pg" + std::to_string(count_);
        odbctest::OdbcConfig::instance().addPostgres(dsn, pg_.port(), name);
        // From here on sql() talks to this database, so a test with two databases reaches just the
        // newer one through it.
        database_ = name;
        return dsn;
    }
    std::string sql(const std::string& statement) { return pg_.psql(database_, statement); }
    // Counts log lines, not open connections: one that has since closed still counts, and the text
    // names no database. Compare the figure before and after a step instead of expecting an
    // absolute value.
    int connections() { return pg_.countInLog("connection authorized: user=mail"); }

  private:
    // Roles belong to the whole server and not to a database, so one creation serves every later
    // database.
    PgAccounts() {
        if (pg_.available())
            pg_.psql("postgres",
                     std::string("CREATE ROLE mail LOGIN PASSWORD '") + "m;p}w=x" + "'");
    }
    odbctest::PgServer pg_;
    int count_ = 0;
    std::string database_;
};

// The common settings pointing at a data source, with the sealed password.
inline void configure(const std::string& dsn, DWORD databaseType = 0) {
    std::string key = mvtest::productKey("DatabaseMailboxConfig");
    mvtest::setString(key, "DataSourceName", dsn);
    mvtest::setString(key, "DataSourceUser", kUser);
    char sealed[256];
    // A failed ASSERT leaves only this function; the caller carries on with the name and user
    // written but no password.
    ASSERT_TRUE(ScramblePassword(kUserPassword, sealed, sizeof sealed));
    mvtest::setString(key, "DataSourcePass", sealed);
    mvtest::setDword(key, "DatabaseType", databaseType);
}

// An empty sub means the common key; "Generic" gives the subkey "DatabaseMailboxConfig\Generic".
// Reading and writing are two steps, so two threads bumping the same key could lose a count.
inline void bumpConfigVersion(const std::string& sub = "") {
    std::string key = mvtest::productKey("DatabaseMailboxConfig" + (sub.empty() ? "" : "\\" + sub));
    mvtest::setDword(key, "ConfigVersion", mvtest::readDword(key, "ConfigVersion") + 1);
}

inline std::string managerText() {
    // Starts as an empty string, so a call that writes nothing yields "".
    char text[4096] = "";
    DWORD size = sizeof text;
    GetMailboxManagerErrorString(text, &size);
    return text;
}

} // namespace c2test

#endif
