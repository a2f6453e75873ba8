// Tests of the ODBC layer against SQLite and a private PostgreSQL.
#include "support/odbc/odbc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "support/odbc/stall_watch.h"
#include "support/odbc/tests/odbc_fixture.h"

namespace {

using mvodbc::Connection;
using mvodbc::Error;
using mvodbc::Fetch;
using mvodbc::Statement;
using Params = std::vector<std::optional<std::string>>;

// Records a failed statement as a test failure and answers an empty list, so callers that index
// the result first assert its size. The loop ends on whatever is not Fetch::Row, which also lets
// statements without a result, such as CREATE TABLE, go through here.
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

// Client connections of the test's own loopback listener, accepted while
// the database layer connects: what a busy service does on other threads.
class Clients {
  public:
    Clients() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address asks for port 0, so the kernel picks a free one; getsockname below
        // reads it back for connectOne.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&address), length));
        // The backlog lets the kernel complete a client's connect before anyone accepts it, so
        // connectOne returns without a matching acceptOne.
        EXPECT_EQ(0, listen(listener_, 1024));
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        address_ = address;
    }
    ~Clients() {
        // The storm's thread uses listener_ and adds to fds_, so it must have ended before the
        // descriptors are closed.
        stop();
        for (int fd : fds_)
            close(fd);
        close(listener_);
    }
    // A client connects now; its end was there before, only the accepted one is new.
    int connectOne() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_));
        keep(fd);
        return fd;
    }
    // Blocks until a client is waiting, so a connectOne has to come first for each call.
    void acceptOne() { keep(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)); }
    // Connects and accepts a client every 200 us until stop().
    void storm() {
        // Cleared before the thread starts, so that a storm can follow an earlier stop().
        stopping_ = false;
        thread_ = std::thread([this] {
            while (!stopping_.load()) {
                connectOne();
                acceptOne();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    // May be called twice or without a storm: after the join, or with no thread started,
    // joinable() is false.
    void stop() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Sockets some safeguard shut down (they read end-of-file at once).
    int shut() {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (int fd : fds_) {
            char byte;
            // recv answers 0 at end-of-file and -1 for an open, idle socket; no client sends data,
            // so nothing else comes. One shut connection may count twice, since both of its ends
            // are in fds_; the tests only compare with 0.
            n += recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }
        return n;
    }

  private:
    // Called from the storm's thread as well as from a test's own threads, hence the lock.
    void keep(int fd) {
        std::lock_guard<std::mutex> guard(lock_);
        fds_.push_back(fd);
    }
    int listener_ = -1;
    sockaddr_in address_{};
    std::mutex lock_;
    // Both ends of each client, the connecting and the accepted one, owned here and open until the
    // destructor.
    std::deque<int> fds_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

TEST(OdbcConnectString, BracesValuesThatWouldEndOrAddAttributes) {
    // An empty user or password leaves its attribute out. Inside braces a closing brace is
    // doubled: pw;x}y becomes {pw;x}}y}, and {x} becomes {{x}}}, where the first two of the last
    // three braces stand for one and the third ends the value.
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
    // The -1 passed to connect as query time-out selects the default of 15 seconds.
    EXPECT_EQ(15, c.queryTimeout());
    rows(c, "CREATE TABLE t (a TEXT, b TEXT)");
    // Pasted into the statement's text this would end the literal and drop the table; bound as a
    // parameter it must come back unchanged.
    std::string hostile = "x'); DROP TABLE t;--";
    Statement insert(c);
    ASSERT_TRUE(insert.execute("INSERT INTO t VALUES (?, ?)", Params{hostile, std::nullopt}, &e))
        << e.stateNativeOrigin();
    EXPECT_EQ(1, insert.rowCount());
    // A long value must come back whole. Ordering by length puts the 20 characters of hostile in
    // got[0] and these 5000 in got[1].
    std::string big(5000, 'z');
    rows(c, "INSERT INTO t VALUES (?, ?)", Params{big, ""});
    auto got = rows(c, "SELECT a, b FROM t ORDER BY length(a)");
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ((std::vector<std::string>{hostile, ""}), got[0]);
    EXPECT_EQ(big, got[1][0]);

    Statement update(c);
    // ODBC may answer SQL_NO_DATA for an update that matches no row; execute has to treat that as
    // success with a count of 0.
    ASSERT_TRUE(update.execute("UPDATE t SET b = 'q' WHERE a = ?", Params{"none"}, &e));
    EXPECT_EQ(0, update.rowCount());

    Statement bad(c);
    EXPECT_FALSE(bad.execute("SELECT * FROM missing", {}, &e));
    // -1 is SQL_ERROR. A statement the database rejects must not mark the connection as lost, or
    // its owner would needlessly connect again.
    EXPECT_EQ(-1, e.returnCode);
    EXPECT_FALSE(e.empty());
    EXPECT_FALSE(e.connectionLost());
    EXPECT_NE(std::string::npos, e.stateNativeOrigin().find("State:"));
}

TEST(OdbcStallWatch, TheServerAsTheCompletedConnectStringNamesIt) {
    // Keys match in any case and with blanks around them, and a doubled brace in a braced value
    // reads as one. Server= inside the braced PWD is part of the password, not an attribute. A
    // Socket path replaces the Server name, and a string without a server gives an empty host.
    struct Case {
        const char *text, *host, *port;
    } cases[] = {
        {"DSN=Pg;DATABASE=x;SERVER=db.example;PORT=5433;UID=u;PWD=p", "db.example", "5433"},
        {"servername = 10.0.0.1 ;port=5432", "10.0.0.1", "5432"},
        {"Host={h;x}}y};Port={7}", "h;x}y", "7"},
        {"PWD={Server=evil;Port=1};Hostname=db;Port=2", "db", "2"},
        {"Server=db;Socket=/run/mysqld/mysqld.sock", "/run/mysqld/mysqld.sock", ""},
        {"DSN=Lite;Database=/tmp/x.db;Timeout=5000", "", ""},
    };
    for (const Case& c : cases) {
        mvodbc::stall::Server server = mvodbc::stall::ServerOf(c.text);
        EXPECT_EQ(c.host, server.host) << c.text;
        EXPECT_EQ(c.port, server.port) << c.text;
    }
}

// An in-process database has no socket: clients accepted on another thread
// while it connects keep theirs through a query that a lock holds past the
// query time-out.
TEST(OdbcSqlite, ClientsAcceptedDuringTheConnectSurviveAHeldQuery) {
    using Clock = std::chrono::steady_clock;
    std::string file = odbctest::OdbcConfig::instance().addSqlite("Busy");
    ASSERT_EQ(0, odbctest::OdbcConfig::runSqlite(file, "CREATE TABLE t (a TEXT);"));
    Error e;
    Clients clients;
    // Times one connect and disconnect, to place the accepts below.
    auto started = Clock::now();
    {
        Connection probe;
        ASSERT_TRUE(probe.connect("DSN=Busy", 5, 1, &e)) << e.stateNativeOrigin();
    }
    auto span = Clock::now() - started;
    // One client accepted per connect, at a point spread over its span.
    constexpr int kConnections = 16;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < kConnections; ++i) {
        clients.connectOne();
        std::thread acceptor([&] {
            // The accept moves through the connect: at once for i = 0, at half the span for i = 6,
            // at the full span for i = 12, and at 1.25 spans for i = 15, which covers connects
            // slower than the probe.
            std::this_thread::sleep_for(span * i / (kConnections - 4));
            clients.acceptOne();
        });
        connections.push_back(std::make_unique<Connection>());
        EXPECT_TRUE(connections.back()->connect("DSN=Busy", 5, 1, &e)) << e.stateNativeOrigin();
        // Joined before the next round, so each connect meets just its own client.
        acceptor.join();
    }

    // The holder creates this file once it has the exclusive lock, so the queries below surely
    // start against a locked database. It sleeps 3.5 s, well past their 1 s query time-out.
    std::string held = file + ".held";
    std::thread holder([&] {
        mvtest::runProgramWithin({"/usr/bin/python3", "-c",
                                  "import sqlite3, sys, time\n"
                                  "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                  "c.execute('BEGIN EXCLUSIVE')\n"
                                  "open(sys.argv[2], 'w').close()\n"
                                  "time.sleep(3.5)\n",
                                  file, held},
                                 60000);
    });
    while (access(held.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::thread> queries;
    for (auto& c : connections)
        queries.emplace_back([&c] {
            Statement s(*c);
            Error error;
            // Fails only for a statement that ended as timed out; success after the lock is gone,
            // or another error, passes.
            EXPECT_FALSE(!s.execute("INSERT INTO t VALUES ('x')", {}, &error) && error.timedOut)
                << error.stateNativeOrigin();
        });
    for (auto& q : queries)
        q.join();
    holder.join();
    EXPECT_EQ(0, clients.shut());
}

TEST(OdbcSqlite, UnknownSourceFailsWithDiagnostics) {
    // Called for its effect: the first call points ODBCSYSINI and ODBCINI at the private folder,
    // so this test also works when run alone.
    odbctest::OdbcConfig::instance();
    Connection c;
    Error e;
    EXPECT_FALSE(c.connect("DSN=Nowhere", 1, 1, &e));
    EXPECT_FALSE(c.connected());
    // IM002 is the driver manager's own state for a data source it cannot find, so no driver was
    // involved.
    EXPECT_EQ("IM002", e.state());
}

TEST(OdbcPostgres, BracedPasswordHostileParametersAndLostConnection) {
    odbctest::PgServer pg;
    if (!pg.available())
        GTEST_SKIP() << "PostgreSQL is not installed";
    odbctest::OdbcConfig::instance().addPostgres("Pg", pg.port(), "postgres");
    // The password holds a semicolon, an equals sign and both braces; ConnectString turns it into
    // PWD={p;w}}x={y}.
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
        // Read back through psql, so that an encoding error in the driver's path cannot cancel
        // itself out. Rows are only added here, so the highest ctid is the newest.
        EXPECT_EQ(value, pg.psql("postgres", "SELECT a FROM t ORDER BY ctid DESC LIMIT 1"));
    }
    EXPECT_EQ("4", pg.psql("postgres", "SELECT count(*) FROM t"));

    Connection wrong;
    // p;w is what would be left of the real password if its closing brace were not doubled. The
    // server refusing it shows that the log-in above sent the whole password.
    EXPECT_FALSE(wrong.connect(mvodbc::ConnectString("Pg", "app", "p;w"), 5, 5, &e));
    EXPECT_FALSE(e.text().empty());

    // The restart ends the session c still holds. The next statement must report the loss rather
    // than quietly connect again.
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
    // Declared after pg, so it runs first on every way out, including a failed ASSERT: a frozen
    // server could not answer the stop in PgServer's destructor. Thawing a running server does
    // nothing.
    struct Thaw {
        odbctest::PgServer& pg;
        ~Thaw() { pg.thaw(); }
    } thaw{pg};
    // Runs a call that should fail soon; the old code waited for the thaw.
    auto failsWithin = [&](const char* what, auto call) {
        // The call runs on its own thread so that a hang becomes a test failure after 8 s. The
        // thaw then lets the call return, since get() would otherwise wait on the frozen server.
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
    // The lower bound shows that the time-out itself ended the call, not an earlier error.
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ("HYT00", e.state()) << e.stateNativeOrigin();
    EXPECT_TRUE(e.timedOut && e.connectionLost());
    took = failsWithin("statement after", [&] { return s.execute("SELECT 3", {}, &e); });
    // Under a second, so this call did not wait out a second time-out on the same dead connection.
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_TRUE(e.connectionLost());

    Connection fresh;
    Error loginError;
    failsWithin("log-in", [&] { return fresh.connect(connect, 2, 2, &loginError); });
    EXPECT_TRUE(loginError.timedOut) << loginError.stateNativeOrigin();

    pg.thaw();
    // The same Connection object can connect again after it was given up.
    ASSERT_TRUE(c.connect(connect, 2, 2, &e)) << e.stateNativeOrigin();
    EXPECT_EQ(1u, rows(c, "SELECT 4").size());

    // While clients come and go on other threads, the driver's socket is
    // still the one found, and only it is shut.
    Clients clients;
    for (int i = 0; i < 3; ++i) {
        Connection busy;
        // The storm covers the connect, when the driver's socket is looked for among new ones. It
        // ends before the freeze, so the client list is steady while the statement times out.
        clients.storm();
        ASSERT_TRUE(busy.connect(connect, 2, 2, &e)) << e.stateNativeOrigin();
        clients.stop();
        pg.freeze();
        Statement held(busy);
        failsWithin("statement while busy", [&] { return held.execute("SELECT 5", {}, &e); });
        EXPECT_TRUE(e.timedOut) << e.stateNativeOrigin();
        // Each round thaws the server, or the next connect would time out.
        pg.thaw();
    }
    EXPECT_EQ(0, clients.shut());
}

// Over the server's unix-domain socket, named by its folder, the driver's
// socket is found and a frozen server's statement times out.
TEST(OdbcPostgres, AFrozenServerOverAUnixSocketTimesOut) {
    odbctest::PgServer pg;
    if (!pg.available())
        GTEST_SKIP() << "PostgreSQL is not installed";
    odbctest::OdbcConfig::instance().addPostgres("Local", pg.port(), "postgres", pg.socketDir());
    Connection c;
    Error e;
    // The empty password leaves PWD out, which works because the server trusts log-ons over its
    // local socket.
    ASSERT_TRUE(c.connect(mvodbc::ConnectString("Local", odbctest::PgServer::kAdmin, ""), 2, 2, &e))
        << e.stateNativeOrigin();
    ASSERT_EQ(1u, rows(c, "SELECT 1").size());
    pg.freeze();
    auto result = std::async(std::launch::async, [&] {
        Statement s(c);
        return s.execute("SELECT 2", {}, &e);
    });
    if (result.wait_for(std::chrono::seconds(8)) != std::future_status::ready)
        ADD_FAILURE() << "still waiting on a frozen server";
    // Comes after the wait, so a result that was ready in time was reached while the server was
    // frozen. It must precede get(), which would block on an overdue call.
    pg.thaw();
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(e.timedOut) << e.stateNativeOrigin();
}

} // namespace
