// odbc_fixture.h - private ODBC data sources for tests: an odbcinst.ini and odbc.ini in a temp
// folder (ODBCSYSINI/ODBCINI), SQLite files, and a private PostgreSQL server on a free port.
#ifndef MERVANE_SUPPORT_ODBC_FIXTURE_H
#define MERVANE_SUPPORT_ODBC_FIXTURE_H

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <glob.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace odbctest {

inline std::string firstMatch(const std::string& pattern) {
    glob_t g{};
    std::string found;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        found = g.gl_pathv[g.gl_pathc - 1];
    globfree(&g);
    return found;
}

inline std::string driverPath(const std::string& file) {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu/odbc/", "/usr/lib/aarch64-linux-gnu/odbc/",
                            "/usr/lib/odbc/", "/usr/lib64/"}) {
        std::string path = std::string(dir) + file;
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    return file;
}

// The process's ODBC configuration, one per test program (unixODBC keeps
// what it read of the files, so the folder must not change under it): data
// sources added here are visible to connections made afterwards.
class OdbcConfig {
  public:
    static OdbcConfig& instance() {
        static OdbcConfig config;
        return config;
    }

    OdbcConfig() : dir_(mvtest::makeTempDir()) {
        mvtest::writeFile(
            dir_ + "/odbcinst.ini",
            "[SQLite3]\nDontDLClose=1\nDriver=" + driverPath("libsqlite3odbc.so") +
                "\n\n[PostgreSQL]\nDontDLClose=1\nDriver=" + driverPath("psqlodbca.so") + "\n");
        mvtest::writeFile(dir_ + "/odbc.ini", "");
        setenv("ODBCSYSINI", dir_.c_str(), 1);
        setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
    }
    ~OdbcConfig() { mvtest::removeTree(dir_); }
    const std::string& dir() const { return dir_; }

    // A data source over an SQLite file in this folder; answers the file's path.
    std::string addSqlite(const std::string& dsn) {
        std::string file = dir_ + "/" + dsn + ".db";
        unlink(file.c_str());
        add("[" + dsn + "]\nDriver=SQLite3\nDatabase=" + file + "\nTimeout=5000\n");
        return file;
    }
    // Runs SQL statements on an SQLite file of addSqlite's (python's sqlite3,
    // outside the driver under test); answers the exit status.
    static int runSqlite(const std::string& file, const std::string& statements) {
        return mvtest::runProgramWithin({"/usr/bin/python3", "-c",
                                         "import sqlite3, sys\n"
                                         "c = sqlite3.connect(sys.argv[1])\n"
                                         "c.executescript(sys.argv[2])\n"
                                         "c.commit()\n",
                                         file, statements},
                                        60000);
    }
    // host: an address, or the folder of the server's unix-domain socket.
    void addPostgres(const std::string& dsn, int port, const std::string& database,
                     const std::string& host = "127.0.0.1") {
        add("[" + dsn + "]\nDriver=PostgreSQL\nServername=" + host +
            "\nPort=" + std::to_string(port) + "\nDatabase=" + database + "\nSSLmode=disable\n");
    }

  private:
    OdbcConfig(const OdbcConfig&) = delete;
    void add(const std::string& section) {
        text_ += section + "\n";
        mvtest::writeFile(dir_ + "/odbc.ini", text_);
    }
    std::string dir_;
    std::string text_;
};

// A PostgreSQL server of its own: initdb on a private folder, password
// authentication over TCP on a free loopback port, every connection and
// statement logged. Runs as "nobody" when the tests run as root, since the
// server refuses root. `available()` is false when PostgreSQL is not installed.
class PgServer {
  public:
    static constexpr const char* kAdmin = "mvadmin";
    static constexpr const char* kAdminPassword = "admin-pw";

    PgServer() {
        bin_ = firstMatch("/usr/lib/postgresql/*/bin");
        if (bin_.empty())
            return;
        dir_ = mvtest::makeTempDir();
        chmod(dir_.c_str(), 0755);
        if (geteuid() == 0) {
            if (chown(dir_.c_str(), 65534, 65534) != 0)
                return;
        }
        mvtest::writeFile(dir_ + "/pw", std::string(kAdminPassword) + "\n");
        if (geteuid() == 0 && chown((dir_ + "/pw").c_str(), 65534, 65534) != 0)
            return;
        port_ = mvtest::freePort();
        std::string out, err;
        if (run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", kAdmin, "--pwfile=" + dir_ + "/pw",
                 "--auth-local=trust", "--auth-host=scram-sha-256", "--no-locale", "-E", "UTF8",
                 "--no-sync"},
                &out, &err) != 0) {
            ADD_FAILURE() << "initdb: " << out << err;
            return;
        }
        ok_ = start();
    }
    ~PgServer() {
        stop();
        if (!dir_.empty())
            mvtest::removeTree(dir_);
    }
    bool available() const { return ok_; }
    int port() const { return port_; }
    // The folder of its unix-domain socket (local log-ons are trusted).
    const std::string& socketDir() const { return dir_; }
    std::string logPath() const { return dir_ + "/server.log"; }
    std::string log() const { return mvtest::readFile(logPath()); }

    bool start() {
        std::string out, err;
        int rc =
            run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", logPath(), "-w", "-t", "60", "-o",
                 "-p " + std::to_string(port_) + " -k " + dir_ +
                     " -c listen_addresses=127.0.0.1 -c log_connections=on -c log_disconnections=on"
                     " -c log_statement=all -c fsync=off -c max_connections=40"},
                &out, &err, "start");
        if (rc != 0)
            ADD_FAILURE() << "pg_ctl start: " << out << err << log();
        running_ = rc == 0;
        return running_;
    }
    void stop() {
        if (!running_)
            return;
        run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w"}, nullptr, nullptr, "stop");
        running_ = false;
    }
    void restart() {
        stop();
        start();
    }
    // Stops (SIGSTOP) or resumes (SIGCONT) the server and every process of
    // it: its kernel still takes connections and data, nothing answers.
    void freeze() { signalAll(SIGSTOP); }
    void thaw() { signalAll(SIGCONT); }

    // Runs SQL as the administrator over the local socket; answers psql's
    // output (unaligned, tuples only).
    std::string psql(const std::string& database, const std::string& sql, int* status = nullptr) {
        std::string out, err;
        int rc = run({bin_ + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_,
                      "-p", std::to_string(port_), "-U", kAdmin, "-d", database, "-c", sql},
                     &out, &err);
        if (status != nullptr)
            *status = rc;
        else if (rc != 0)
            ADD_FAILURE() << "psql: " << sql << "\n" << err;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Counts log lines holding text (and also, when given, a second text).
    int countInLog(const std::string& text, const std::string& also = "") const {
        std::string all = log();
        int n = 0;
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            std::string_view line(all.data() + start, end - start);
            if (line.find(text) != std::string_view::npos &&
                (also.empty() || line.find(also) != std::string_view::npos))
                ++n;
            start = end + 1;
        }
        return n;
    }

  private:
    // The postmaster first, so that it starts no process after the scan.
    void signalAll(int signal) {
        std::string pidFile = mvtest::readFile(dir_ + "/data/postmaster.pid");
        pid_t postmaster = static_cast<pid_t>(std::atol(pidFile.c_str()));
        if (postmaster <= 0)
            return;
        kill(postmaster, signal);
        DIR* proc = opendir("/proc");
        if (proc == nullptr)
            return;
        while (dirent* entry = readdir(proc)) {
            pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
            if (pid <= 0)
                continue;
            // "pid (comm) state ppid ...": the parent follows the last ")".
            std::string stat = mvtest::readFile("/proc/" + std::to_string(pid) + "/stat");
            size_t close = stat.rfind(')');
            if (close != std::string::npos &&
                std::atol(stat.c_str() + std::min(close + 4, stat.size())) == postmaster)
                kill(pid, signal);
        }
        closedir(proc);
    }

    int run(std::vector<std::string> argv, std::string* out, std::string* err,
            const char* pgCtlAction = nullptr) {
        if (pgCtlAction != nullptr) {
            // pg_ctl's action follows its options.
            argv.push_back(pgCtlAction);
        }
        if (geteuid() == 0) {
            std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=65534",
                                                "--regid=65534", "--clear-groups", "--"};
            wrapped.insert(wrapped.end(), argv.begin(), argv.end());
            argv = std::move(wrapped);
        }
        return mvtest::runProgramWithin(argv, 90000, out, err);
    }

    std::string bin_;
    std::string dir_;
    int port_ = 0;
    bool ok_ = false;
    bool running_ = false;
};

} // namespace odbctest

#endif
