// Sqljournal end to end: Postkit's logging records writing rows through the real plug-in into
// SQLite and a private PostgreSQL, plus the statement table of the Part's edge cases.
#include <dlfcn.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basekit.h"
#include "support/odbc/odbc.h"
#include "support/odbc/tests/odbc_fixture.h"
#include "support/postkit/tests/log_fixture.h"
#include "support/sqljournal/log_statement.h"

namespace {

using Params = std::vector<std::optional<std::string>>;

// The stored default of DbSqlTemplate; the SQLite and PostgreSQL tests run
// it as a fresh installation has it.
constexpr const char* kDefaultTemplate =
    "INSERT INTO MailLog (Tlog, Service, Category, Event, Severity, ConnId, P1, P2, P3, P4, P5, "
    "P6, P7, P8) VALUES (CURRENT_TIMESTAMP, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10, %11, %12, "
    "%13)";
// The columns follow the default template's order: the time, the service name, four numbers, then
// the eight texts. Thus %6 lands in P1 and %13 in P8.
constexpr const char* kTable =
    "CREATE TABLE MailLog (Tlog TIMESTAMP, Service VARCHAR(40), Category INT, Event INT, "
    "Severity INT, ConnId INT, P1 VARCHAR(300), P2 VARCHAR(300), P3 VARCHAR(300), "
    "P4 VARCHAR(300), P5 VARCHAR(300), P6 VARCHAR(300), P7 VARCHAR(300), P8 VARCHAR(300))";
// A NULL and an empty text both arrive as an empty string in a fetched row, so the last column
// tells them apart for P1. In a row, index 4 is ConnId, 5 to 12 are P1 to P8, and 13 is that flag.
constexpr const char* kSelect = "SELECT Service, Category, Event, Severity, ConnId, P1, P2, P3, "
                                "P4, P5, P6, P7, P8, P1 IS NULL FROM MailLog ORDER BY ConnId";

// ---- The statement ------------------------------------------------------------

struct Built {
    std::string sql, literal;
    Params params;
};

// The default id splits into event 265 and severity 1, which are the numbers the expected
// statements below contain.
Built build(const CDbLogConfig& config, std::vector<const char*> inserts, DWORD id = 0x61400109,
            const char* service = "Intakegate", DWORD connId = 7) {
    auto s = sqljournal::BuildLogStatement(config, service, LOG_TYPE_OPR, id, connId, inserts);
    return {s.sql, s.literal, s.params};
}

// A service name cut of 7 turns "Intakegate" into "Intakeg", and each text keeps at most 30
// characters.
void defaults(CDbLogConfig& config) {
    config.SqlTemplate = kDefaultTemplate;
    config.ServiceNameLength = 7;
    for (DWORD& length : config.ParameterLengths)
        length = 30;
}

TEST(SqljournalStatement, PartEdgeCasesInLiteralAndBoundForm) {
    const std::string long300(300, 'x');
    CDbLogConfig config;
    defaults(config);
    Built b = build(config, {"1.2.3.4", "10:00:00"});
    // Two inserts fill P1 and P2. The six slots without an insert become NULL in the statement
    // itself and take no parameter, so the bound form has just three markers.
    EXPECT_EQ("INSERT INTO MailLog (Tlog, Service, Category, Event, Severity, ConnId, P1, P2, P3, "
              "P4, P5, P6, P7, P8) VALUES (CURRENT_TIMESTAMP, 'Intakeg', 1, 265, 1, 7, '1.2.3.4', "
              "'10:00:00', NULL, NULL, NULL, NULL, NULL, NULL)",
              b.literal);
    EXPECT_NE(
        std::string::npos,
        b.sql.find("VALUES (CURRENT_TIMESTAMP, ?, 1, 265, 1, 7, ?, ?, NULL, NULL, NULL, NULL, "
                   "NULL, NULL)"));
    EXPECT_EQ((Params{"Intakeg", "1.2.3.4", "10:00:00"}), b.params);

    // The two lengths go to ParameterLengths[1] and [2], which cut the second and third inserts;
    // the other cuts stay at 30. Each case runs the whole builder and compares the bound texts,
    // not the SQL.
    struct Case {
        const char* name;
        std::vector<const char*> inserts;
        DWORD length1, length2;
        Params expected; // the bound entry texts, service name first
    } cases[] = {
        {"quote", {"O'Neil"}, 30, 30, {"Intakeg", "O'Neil"}},
        {"line breaks", {"a\r\nb\nc"}, 30, 30, {"Intakeg", "a  b c"}},
        {"length 0 keeps all", {"", long300.c_str()}, 0, 0, {}},
        {"DbParamLength1 cuts insert 2 only",
         {"1", "abcdefgh", "ijklmnop"},
         5,
         30,
         {"Intakeg", "1", "abcde", "ijklmnop"}},
        {"DbParamLength2 cuts insert 3 only",
         {"1", "abcdefgh", "ijklmnop"},
         30,
         5,
         {"Intakeg", "1", "abcdefgh", "ijklm"}},
        {"UTF-8 counts characters",
         {"x", "\xc3\xa9\xc3\xa9\xc3\xa9"},
         2,
         30,
         {"Intakeg", "x", "\xc3\xa9\xc3\xa9"}},
        {"beyond the eighth",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         30,
         30,
         {"Intakeg", "1", "2", "3", "4", "5", "6", "7", "8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config.ParameterLengths[1] = c.length1;
        config.ParameterLengths[2] = c.length2;
        Built got = build(config, c.inserts);
        // This case has no expected list: it checks that the 300 characters survive whole, where
        // the usual cut would leave 30. params[2] is the second insert, since the service name
        // takes the first place.
        if (std::string(c.name) == "length 0 keeps all") {
            ASSERT_EQ(3u, got.params.size());
            EXPECT_EQ(300u, got.params[2]->size());
            continue;
        }
        EXPECT_EQ(c.expected, got.params);
    }
    // The last case leaves its own cuts in the shared config, so the usual ones are restored
    // before the checks that follow.
    config.ParameterLengths[1] = config.ParameterLengths[2] = 30;
    // The bound form carries the quote unchanged, while the literal form doubles it as an SQL
    // string needs.
    EXPECT_NE(std::string::npos, build(config, {"O'Neil"}).literal.find("'O''Neil'"));

    // An entry with id 0 passes its template first: it lands in %6.
    Built zero = build(config, {"own text %1", "arg"}, 0);
    // The %1 inside the insert stays as written: values put into the template are not expanded a
    // second time.
    EXPECT_EQ((Params{"Intakeg", "own text %1", "arg"}), zero.params);
    EXPECT_NE(std::string::npos, zero.literal.find("'Intakeg', 1, 0, 0, 7, 'own text %1', 'arg'"));

    // A placeholder used twice is bound twice, in the order of the text.
    config.SqlTemplate = "INSERT INTO t VALUES (%7, %1, %7, %5)";
    // %7 is the second insert and %1 the service name. %5 is the connection id, a number, so it
    // appears as 7 in the text and adds no parameter.
    Built twice = build(config, {"a", "b"});
    EXPECT_EQ("INSERT INTO t VALUES (?, ?, ?, 7)", twice.sql);
    EXPECT_EQ((Params{"b", "Intakeg", "b"}), twice.params);
}

// ---- End to end through Postkit -------------------------------------------------

class SqljournalTest : public LogTest {
  protected:
    void SetUp() override {
        // The base fixture comes first because the settings below are written through its server_.
        LogTest::SetUp();
        plugins_ = std::make_unique<mvtest::PluginFolder>(std::vector<std::string>{"Sqljournal"});
        // Errors go to the file and the event log, where the tests look for them. The database bit
        // is set too, though the configuration record keeps its error destinations without it.
        setLoggingDword("ErrorGeneral", LOG_DEST_FILE | LOG_DEST_EVENTLOG | LOG_DEST_DATABASE);
        setLoggingDword("DbEnabled", 1);
    }
    void TearDown() override {
        // The base fixture is torn down while the plug-in folder still exists; the folder goes
        // last.
        LogTest::TearDown();
        plugins_.reset();
    }
    void setLoggingText(const char* name, const std::string& value) {
        // The size counts the terminating zero, as a REG_SZ value expects.
        ASSERT_TRUE(SetMailServerLoggingProperty(server_, REG_SZ, name, value.c_str(),
                                                 static_cast<DWORD>(value.size() + 1)));
    }
    void setPassword(const std::string& plain) {
        char stored[256];
        // The configuration holds the password in scrambled form, so the plain text must pass
        // through here before it is stored.
        ASSERT_TRUE(ScramblePassword(plain.c_str(), stored, sizeof stored));
        setLoggingText("DbDataSourcePass", stored);
    }
    // Opens a record, appends entries of (id, inserts) to the database only, closes it.
    void logRecord(const char* service,
                   const std::vector<std::pair<DWORD, std::vector<const char*>>>& entries) {
        // Each call opens one record, and the plug-in draws a connection id at a record's first
        // append. All entries of one call therefore share an id, and the next call gets a new one.
        LogRecord* record = XLogOpenRecord(server_, service);
        ASSERT_NE(nullptr, record);
        for (const auto& [id, inserts] : entries)
            XLogAppendToRecordArray(LOG_TYPE_OPR, record, LOG_DEST_DATABASE, id,
                                    static_cast<DWORD>(inserts.size()), inserts.data());
        XLogCloseRecord(record);
    }
    // The plug-in's test hook (the plug-in is bound at the first open).
    void setRetryInterval(DWORD ms) {
        std::string path = plugins_->path() + "/Sqljournal.so";
        // RTLD_NOLOAD yields a handle only if the plug-in is already loaded, so the hook changes
        // the very instance Postkit uses. A test must have opened a record before this call, or
        // the assertion below stops it.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, library);
        auto hook =
            reinterpret_cast<void (*)(DWORD)>(dlsym(library, "SqljournalSetRetryIntervalForTests"));
        ASSERT_NE(nullptr, hook);
        hook(ms);
        // This gives back only the reference taken above; the plug-in stays loaded for Postkit.
        dlclose(library);
    }
    std::string errorLog() { return mvtest::readFilesStartingWith(logDir_, "ERR"); }
    std::string syslogText() {
        std::string all;
        for (const std::string& line : syslog_->drain())
            all += line + "\n";
        return all;
    }

    std::unique_ptr<mvtest::PluginFolder> plugins_;
};

// Reads through a connection of its own, apart from the plug-in's, so it sees only what has really
// been stored. A failure is added to the test and yields no rows; statements without a result,
// such as CREATE TABLE, also come back empty.
std::vector<std::vector<std::string>> query(const std::string& dsn, const std::string& sql) {
    mvodbc::Connection c;
    mvodbc::Error e;
    std::vector<std::vector<std::string>> rows;
    if (!c.connect("DSN=" + dsn, 5, 5, &e)) {
        ADD_FAILURE() << e.stateNativeOrigin();
        return rows;
    }
    mvodbc::Statement s(c);
    if (!s.execute(sql, {}, &e)) {
        ADD_FAILURE() << sql << ": " << e.stateNativeOrigin();
        return rows;
    }
    std::vector<std::string> row;
    while (s.fetch(row, &e) == mvodbc::Fetch::Row)
        rows.push_back(row);
    return rows;
}

// A quote with a backslash, a text that would end the statement if it were pasted in, and
// multi-byte letters. The longest has 26 characters, so the usual cut of 30 leaves them whole.
const std::vector<const char*> kHostile = {"O'Neil\\", "x'); DROP TABLE MailLog;--",
                                           "caf\xc3\xa9 \xe2\x82\xac"};

class SqljournalSqlite : public SqljournalTest {
  protected:
    void SetUp() override {
        SqljournalTest::SetUp();
        // Every test gets a new source name, so its row counts do not include rows from an earlier
        // test.
        dsn_ = "Lite" + std::to_string(++counter_);
        odbctest::OdbcConfig::instance().addSqlite(dsn_);
        query(dsn_, kTable);
        setLoggingText("DbDataSourceName", dsn_);
    }
    std::string dsn_;
    static inline int counter_ = 0;
};

TEST_F(SqljournalSqlite, RowsHoldThePartsValuesAndHostileTextVerbatim) {
    // Cuts the second insert: "10:00:00" is stored as "10:00" in P2.
    setLoggingDword("DbParamLength1", 5);
    logRecord("Intakegate", {{0x61400109, {"1.2.3.4", "10:00:00"}}});
    std::string big(10240, 'k');
    std::vector<const char*> hostile = kHostile;
    hostile.push_back(big.c_str());
    // Two entries in one record, both expected under id 2. The error id in the second gives
    // severity 3, and its fourth text is 10240 characters long.
    logRecord("Intakegate", {{0x61400109, {"first", "x"}}, {0xE1400100, hostile}});

    auto rows = query(dsn_, kSelect);
    ASSERT_EQ(3u, rows.size());
    // The empty strings from P3 on are NULLs, and the closing "0" says that P1 is not NULL.
    EXPECT_EQ((std::vector<std::string>{"Intakeg", "1", "265", "1", "1", "1.2.3.4", "10:00", "", "",
                                        "", "", "", "", "0"}),
              rows[0]);
    EXPECT_EQ("2", rows[1][4]);
    EXPECT_EQ("2", rows[2][4]); // one id per record
    EXPECT_EQ("3", rows[2][3]); // severity of an error id
    EXPECT_EQ(kHostile[0], rows[2][5]);
    std::string cut = kHostile[1];
    // DbParamLength1 still applies, so only the first five characters of the second text reach P2.
    EXPECT_EQ(cut.substr(0, 5), rows[2][6]);
    EXPECT_EQ(kHostile[2], rows[2][7]);
    EXPECT_EQ(std::string(30, 'k'), rows[2][8]);
    EXPECT_EQ("", rows[2][9]);
    // The counter holds the last id drawn: three rows, but two records.
    EXPECT_EQ(2u, mvtest::readDword(mvtest::productKey("Logging"), "DbUnique-Intakegate"));
    EXPECT_EQ("", errorLog());
    // Written by the default statement of a fresh installation, with the time.
    CDbLogConfig config;
    config.Load(server_);
    EXPECT_EQ(kDefaultTemplate, config.SqlTemplate);
    EXPECT_EQ(3u, query(dsn_, "SELECT Tlog FROM MailLog WHERE Tlog IS NOT NULL").size());
}

TEST_F(SqljournalSqlite, StatementFailureIsReportedWithTheLiteralStatement) {
    // The table does not exist, so the connection succeeds and the statement fails. %6 is the
    // first insert, whose quote must be doubled in the reported statement.
    setLoggingText("DbSqlTemplate", "INSERT INTO Missing VALUES (%1, %6)");
    logRecord("Intakegate", {{0x61400109, {"O'Neil", "x"}}});
    std::string err = errorLog();
    EXPECT_NE(std::string::npos, err.find("When recording an event in the logging database,"));
    EXPECT_NE(std::string::npos, err.find("INSERT INTO Missing VALUES ('Intakeg', 'O''Neil')"))
        << err;
    EXPECT_NE(std::string::npos, err.find("Missing")) << err;
    EXPECT_NE(std::string::npos, syslogText().find("When recording an event"));
    // The connection stays: the next record writes.
    setLoggingText("DbSqlTemplate", kDefaultTemplate);
    // The template just stored differs from the one last read, so this open takes the new
    // configuration and connects again before the row is written.
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    EXPECT_EQ(1u, query(dsn_, kSelect).size());
}

TEST_F(SqljournalSqlite, DisabledOrUnreachableWritesNothingAndKeepsThePasswordOut) {
    setLoggingDword("DbEnabled", 0);
    // With the log disabled the plug-in returns no record, so the append has nowhere to write, and
    // the table stays empty.
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    EXPECT_EQ(0u, query(dsn_, kSelect).size());

    // The semicolon and the braces have a meaning in an ODBC connection string, so this password
    // also exercises its quoting.
    const std::string password = "pw;x}y{z";
    setLoggingDword("DbEnabled", 1);
    setLoggingText("DbDataSourceName", "Nowhere");
    setLoggingText("DbDataSourceUser", "logger");
    setPassword(password);
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    std::string err = errorLog();
    std::string sys = syslogText();
    for (const std::string& text : {err, sys}) {
        EXPECT_NE(std::string::npos, text.find("Could not connect to the logging database."))
            << text;
        EXPECT_NE(std::string::npos, text.find("Nowhere"));
        // IM002 is the ODBC state for a data source name that was not found.
        EXPECT_NE(std::string::npos, text.find("IM002"));
        // The two halves around the closing brace are searched separately, because quoting may
        // double the brace and a search for the whole password would then miss it.
        EXPECT_EQ(std::string::npos, text.find("pw;x"));
        EXPECT_EQ(std::string::npos, text.find("y{z"));
    }
    // Back to a reachable source: the change connects again.
    setLoggingText("DbDataSourceName", dsn_);
    // A changed setting connects at once, although the last attempt failed a moment ago; the retry
    // interval of a minute holds only while the configuration is unchanged.
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    EXPECT_EQ(1u, query(dsn_, kSelect).size());
}

TEST_F(SqljournalSqlite, TwoProcessesWithOneServiceDrawDistinctIds) {
    std::string writer = mvtest::buildDir() + "/tests/sqljournal_writer";
    std::vector<std::thread> runs;
    std::atomic<int> failures{0};
    // Each thread runs a separate writer process, so the ids can only be kept apart by the hive
    // transaction, not by the plug-in's own lock.
    for (int i = 0; i < 2; ++i)
        runs.emplace_back([&] {
            std::string out, err;
            // The limit of 60 seconds keeps a hanging writer from blocking the test. The counter
            // is atomic because both threads may raise it.
            if (mvtest::runProgramWithin({writer, "Intakegate", "10"}, 60000, &out, &err) != 0) {
                ++failures;
                ADD_FAILURE() << err;
            }
        });
    for (std::thread& run : runs)
        run.join();
    ASSERT_EQ(0, failures.load());
    auto rows = query(dsn_, kSelect);
    ASSERT_EQ(20u, rows.size());
    std::set<std::string> ids;
    for (const auto& row : rows)
        ids.insert(row[4]);
    // The set drops duplicates, so 20 entries mean that no two records share an id. The counter at
    // 20 shows that no increment was lost or wasted.
    EXPECT_EQ(20u, ids.size());
    EXPECT_EQ(20u, mvtest::readDword(mvtest::productKey("Logging"), "DbUnique-Intakegate"));
}

// ---- PostgreSQL -------------------------------------------------------------------

class SqljournalPostgres : public SqljournalTest {
  protected:
    static void SetUpTestSuite() {
        // One server serves the whole suite. When PostgreSQL is not available the object still
        // exists, so that SetUp can ask it and skip.
        pg_ = new odbctest::PgServer;
        if (!pg_->available())
            return;
        odbctest::OdbcConfig::instance().addPostgres("PgLog", pg_->port(), "postgres");
        // The log's role is separate from the administrator and has a password with a semicolon
        // and a brace, so a successful login also proves the quoting.
        pg_->psql("postgres",
                  std::string(kTable) +
                      "; CREATE ROLE logger LOGIN PASSWORD 'pw;x}y'; GRANT ALL ON MailLog TO "
                      "logger");
    }
    static void TearDownTestSuite() {
        delete pg_;
        pg_ = nullptr;
    }
    void SetUp() override {
        // This runs before the skip, since TearDown is called for a skipped test too and expects
        // the base fixture to be set up.
        SqljournalTest::SetUp();
        if (!pg_->available())
            GTEST_SKIP() << "PostgreSQL is not installed";
        // The server outlives a single test, so rows left by the one before are removed here.
        pg_->psql("postgres", "DELETE FROM MailLog");
        setLoggingText("DbDataSourceName", "PgLog");
        setLoggingText("DbDataSourceUser", "logger");
        setPassword("pw;x}y");
    }
    // The server's log keeps growing over the suite, so tests compare this count with an earlier
    // one instead of a fixed number.
    int connections() { return pg_->countInLog("connection authorized: user=logger"); }
    std::string count() { return pg_->psql("postgres", "SELECT count(*) FROM MailLog"); }

    static inline odbctest::PgServer* pg_ = nullptr;
};

TEST_F(SqljournalPostgres, FiftyRecordsOverOneConnectionAndHostileTextVerbatim) {
    int before = connections();
    for (int i = 0; i < 50; ++i)
        logRecord("Intakegate", {{0x61400109, {"1.2.3.4", "10:00:00"}}});
    EXPECT_EQ("50", count());
    // The plug-in keeps its connection after a record is closed, and with an unchanged
    // configuration the other 49 opens reuse it.
    EXPECT_EQ(before + 1, connections());
    logRecord("Intakegate", {{0xE1400100, kHostile}});
    // psql puts a bar between columns and prints NULL as nothing, hence the bar at the end. The
    // next query checks that P4 really is NULL.
    EXPECT_EQ(std::string(kHostile[0]) + "|" + kHostile[1] + "|" + kHostile[2] + "|",
              pg_->psql("postgres", "SELECT P1, P2, P3, P4 FROM MailLog WHERE Severity = 3"));
    EXPECT_EQ("1", pg_->psql("postgres", "SELECT count(*) FROM MailLog WHERE Severity = 3 AND "
                                         "P4 IS NULL AND Tlog IS NOT NULL"));
    // A change of the configuration connects again.
    setLoggingDword("DbParamLength0", 3);
    logRecord("Intakegate", {{0x61400109, {"abcdef", "x"}}});
    EXPECT_EQ(before + 2, connections());
    EXPECT_EQ("1", pg_->psql("postgres", "SELECT count(*) FROM MailLog WHERE P1 = 'abc'"));
    EXPECT_EQ("", errorLog());
}

TEST_F(SqljournalPostgres, WrongPasswordIsReportedWithoutIt) {
    setPassword("wrong;pw}");
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    std::string err = errorLog();
    std::string sys = syslogText();
    for (const std::string& text : {err, sys}) {
        EXPECT_NE(std::string::npos, text.find("Could not connect to the logging database."));
        EXPECT_NE(std::string::npos, text.find("PgLog"));
        // The search stops before the brace, which quoting may double.
        EXPECT_EQ(std::string::npos, text.find("wrong;pw"));
        EXPECT_EQ(std::string::npos, text.find("pw;x}y"));
    }
    EXPECT_EQ("0", count());
}

TEST_F(SqljournalPostgres, DisablingClosesAndARestartedServerIsReconnected) {
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    // Must follow the first record, which loads the plug-in. Without a pause the open after the
    // restart may connect at once instead of waiting out the usual minute.
    setRetryInterval(0);
    EXPECT_EQ("1", count());
    // Taken while the plug-in's connection is open, so its closing adds exactly one.
    int disconnects = pg_->countInLog("disconnection: session time", "user=logger");
    setLoggingDword("DbEnabled", 0);
    // The plug-in notices the changed setting only when a record is opened; this call closes the
    // connection and writes no row.
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    EXPECT_EQ("1", count());
    // The server logs the end of a session a little later, so the test polls for up to 200 times
    // 25 ms, five seconds in all.
    for (int i = 0;
         i < 200 && pg_->countInLog("disconnection: session time", "user=logger") == disconnects;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(disconnects + 1, pg_->countInLog("disconnection: session time", "user=logger"));
    setLoggingDword("DbEnabled", 1);
    logRecord("Intakegate", {{0x61400109, {"a", "b"}}});
    EXPECT_EQ("2", count());

    // The server restarts under an open connection: the row is lost and
    // reported, the connection dropped, and the next open connects again.
    pg_->restart();
    // The configuration is unchanged and the plug-in still holds its connection object, so the
    // open succeeds without trying the server; the break shows only when the statement runs.
    LogRecord* record = XLogOpenRecord(server_, "Intakegate");
    const char* inserts[] = {"lost", "x"};
    XLogAppendToRecordArray(LOG_TYPE_OPR, record, LOG_DEST_DATABASE, 0x61400109, 2, inserts);
    XLogCloseRecord(record);
    EXPECT_NE(std::string::npos,
              errorLog().find("When recording an event in the logging database,"));
    // The failed append dropped the connection, so this open finds none and makes a new one.
    logRecord("Intakegate", {{0x61400109, {"back", "x"}}});
    EXPECT_EQ("1", pg_->psql("postgres", "SELECT count(*) FROM MailLog WHERE P1 = 'back'"));
    // A lost row is not kept for a later attempt; the error log is its only trace.
    EXPECT_EQ("0", pg_->psql("postgres", "SELECT count(*) FROM MailLog WHERE P1 = 'lost'"));
}

} // namespace
