// Logging records: destinations, daily files, roll-over, the log mutex, syslog and the database
// log.
#include "log_fixture.h"

#include <algorithm>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <regex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/root.h"

// Exercises record logging from the outside: a test opens a record, appends entries with
// destinations and closes it, then compares the day's files and the datagrams the test socket
// received. Apart from the file-name test, each case runs on the LogTest fixture, which supplies
// the server, the log folder and the socket. Files are read only after the record is closed. Where
// one process is not enough, spawn() starts the writer program and waitFor() collects its exit
// code before the results are read. checkRecords() is the shared judge of whether records from
// concurrent writers stayed in one piece.
extern char** environ;

namespace {

// Group 1 is the source and group 2 the date and time. The source may be empty, which leaves two
// blanks in a row after the dashes and still matches.
const std::regex kHeading(R"(---- (.*) log entry made at (\d\d/\d\d/\d{4} \d\d:\d\d:\d\d))");

// Starts argv[0] as a path, with no search through PATH, and hands on the current environment.
// With stdoutFd the caller receives the read end of a pipe on the child's stdout and has to close
// it.
pid_t spawn(const std::vector<std::string>& argv, int* stdoutFd = nullptr) {
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd != nullptr) {
        // O_CLOEXEC keeps both pipe ends from leaking into the child. The copy that adddup2 makes
        // on descriptor 1 does not carry the flag, so stdout alone survives the exec.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    std::vector<char*> args;
    // The pointers borrow from argv's strings, which outlive the posix_spawn call. posix_spawn
    // takes char* without const but does not change the text.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (stdoutFd != nullptr) {
        // The parent gives up its write end, otherwise a read would block for good instead of
        // seeing end of file when the child dies without a word.
        close(out[1]);
        *stdoutFd = out[0];
    }
    return pid;
}

// Answers the exit code, or 128 plus the signal number, so a child killed by SIGKILL (9) gives
// 137. If waitpid fails, status stays -1, which does not come out as 0 either.
int waitFor(pid_t pid) {
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string writer() {
    return mvtest::buildDir() + "/tests/postkit_log_writer";
}

// Checks a file written by writers of "<source> R<n> line <k>" records: every
// heading is followed by exactly its own record's lines. Answers the number
// of records per source.
std::map<std::string, int> checkRecords(const std::string& text, int lines) {
    // Failures are added with ADD_FAILURE and the counts so far returned, because gtest's ASSERT
    // macros need a function that returns void.
    std::map<std::string, int> records;
    std::vector<std::string> all = crlfLines(text);
    for (size_t i = 0; i < all.size();) {
        std::smatch heading;
        if (!std::regex_match(all[i], heading, kHeading)) {
            ADD_FAILURE() << "line " << i << " is no heading: " << all[i];
            return records;
        }
        std::string source = heading[1];
        // A heading at the very end of the text leaves first empty, which then fails the prefix
        // check below.
        std::string first = i + 1 < all.size() ? all[i + 1] : "";
        std::string prefix = first.substr(0, first.find(" line "));
        // rfind with position 0 is a starts-with test. It catches a heading that is followed by
        // another source's lines.
        if (prefix.rfind(source + " R", 0) != 0) {
            ADD_FAILURE() << "record of " << source << " starts with " << first;
            return records;
        }
        // Each line has to carry the same prefix and the next number, so a foreign, missing or
        // swapped line is caught here. A surplus line is caught in the next round, where it is no
        // heading.
        for (int k = 0; k < lines; ++k) {
            if (i + 1 + k >= all.size() ||
                all[i + 1 + k] != prefix + " line " + std::to_string(k)) {
                ADD_FAILURE() << "record " << prefix << " broken at line " << k;
                return records;
            }
        }
        ++records[source];
        // Steps over the heading and its lines: with 3 lines per record the headings are expected
        // at 0, 4, 8 and so on.
        i += 1 + static_cast<size_t>(lines);
    }
    return records;
}

} // namespace

TEST_F(LogTest, AnEntryLandsUnderItsHeadingWithCrlf) {
    // A record opened without a server still has to end up in the fixture's default log folder.
    LogRecord* record = XLogOpenRecord(nullptr, "Intakegate");
    ASSERT_NE(record, nullptr);
    XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0x61400109, 2, "1.2.3.4", "10:00:00");
    XLogCloseRecord(record);
    std::vector<std::string> lines = crlfLines(readLog("OPR"));
    ASSERT_EQ(lines.size(), 2u) << readLog("OPR");
    std::smatch heading;
    ASSERT_TRUE(std::regex_match(lines[0], heading, kHeading)) << lines[0];
    EXPECT_EQ(heading[1], "Intakegate");
    EXPECT_EQ(lines[1], "Incoming SMTP call from 1.2.3.4 at 10:00:00.");
    // Nothing went to the other kinds or the system log.
    for (const char* kind : {"ERR", "SRV", "EXP"})
        EXPECT_NE(access(logFile(kind).c_str(), F_OK), 0) << kind;
    EXPECT_TRUE(syslog_->drain().empty());
}

// Mixes entries that are dropped with entries that are kept in one record, then derives from the
// files and datagrams which part of each survived.
TEST_F(LogTest, WhatARecordCollectsAndWhatItWrites) {
    LogRecord* record = XLogOpenRecord(server_, "Outbearer");
    ASSERT_NE(record, nullptr);
    // Ignored: no destinations, a type above 3, no record.
    XLogAppendToRecord(LOG_TYPE_OPR, record, 0, 0x61400403, 1, "none");
    XLogAppendToRecord(4, record, LOG_DEST_FILE | LOG_DEST_EVENTLOG, 0x61400403, 1, "four");
    XLogAppendToRecord(LOG_TYPE_OPR, nullptr, LOG_DEST_FILE, 0x61400403, 1, "null");
    // Id 0: the first insert is the template; never sent to the system log.
    XLogAppendToRecord(LOG_TYPE_SRV, record, LOG_DEST_FILE | LOG_DEST_EVENTLOG, 0, 2, "%1",
                       "own text");
    // An id without an entry: no line, but the system log still hears of it.
    XLogAppendToRecord(LOG_TYPE_SRV, record, LOG_DEST_FILE | LOG_DEST_EVENTLOG, 0x61409999, 1,
                       "lost");
    // An entry with line breaks, and one longer than a block.
    XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0xE140031E, 2, "/x", "5");
    std::string big(5000, 'b');
    XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0x61400403, 1, big.c_str());
    XLogCloseRecord(record);

    std::vector<std::string> srv = crlfLines(readLog("SRV"));
    // The heading and "own text" only: the entry whose id has no message adds no line to the file.
    ASSERT_EQ(srv.size(), 2u);
    EXPECT_EQ(srv[1], "own text");
    std::vector<std::string> err = crlfLines(readLog("ERR"));
    // One heading, two lines from the message with a line break, and the 5,000-character text
    // unbroken on a line of its own.
    ASSERT_EQ(err.size(), 4u);
    EXPECT_EQ(err[1], "Could not create directory /x.");
    EXPECT_EQ(err[2], "The Win32 error code was 5.");
    EXPECT_EQ(err[3], big);
    // The OPR entries above had no destination or no record, so not even an empty file may appear.
    EXPECT_NE(access(logFile("OPR").c_str(), F_OK), 0);
    EXPECT_NE(access(logFile("EXP").c_str(), F_OK), 0);
    std::vector<std::string> events = syslog_->drain();
    // Of all the entries asking for the system log, just the one with the unknown id arrives: the
    // type 4 entry is ignored and id 0 is not sent.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("Outbearer[" + std::to_string(getpid()) + "]: Event 0x61409999: lost"),
              std::string::npos)
        << events[0];

    // Only system-log entries: no file is touched at close.
    mvtest::removeTree(logDir_);
    record = XLogOpenRecord(server_, "Outbearer");
    XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_EVENTLOG, 0xE1400322, 0);
    XLogCloseRecord(record);
    // The folder removed above would be back if closing the record had prepared a file.
    EXPECT_NE(access(logDir_.c_str(), F_OK), 0);
    EXPECT_EQ(syslog_->drain().size(), 1u);
}

// A source of 31 characters is used whole. One of 32 is not shortened but dropped, and it counts
// as empty just like a null source.
TEST_F(LogTest, SourceNamesAndHeadingsOfSeveralKinds) {
    const std::string name31(31, 'n'), name32(32, 'n');
    struct Row {
        const char* source;
        std::string heading;
    } rows[] = {{name31.c_str(), name31}, {name32.c_str(), ""}, {nullptr, ""}};
    for (const Row& row : rows) {
        LogRecord* record = XLogOpenRecord(server_, row.source);
        XLogAppendToRecord(LOG_TYPE_EXP, record, LOG_DEST_FILE | LOG_DEST_EVENTLOG, 0x61400403, 1,
                           "x");
        XLogCloseRecord(record);
    }
    std::vector<std::string> lines = crlfLines(readLog("EXP"));
    ASSERT_EQ(lines.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        std::smatch heading;
        ASSERT_TRUE(std::regex_match(lines[2 * i], heading, kHeading)) << lines[2 * i];
        EXPECT_EQ(heading[1], rows[i].heading);
    }
    std::vector<std::string> events = syslog_->drain();
    ASSERT_EQ(events.size(), 3u);
    // The dropped 32-character name leaves the syslog tag empty as well, with only the process id
    // in brackets after the blank.
    EXPECT_NE(events[1].find(" [" + std::to_string(getpid()) + "]: x"), std::string::npos)
        << events[1];

    // ERR and OPR text of one record: two headings with the same time.
    LogRecord* record = XLogOpenRecord(server_, "Both");
    XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0x61400403, 1, "o");
    XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0x61400403, 1, "e");
    XLogCloseRecord(record);
    std::smatch errHeading, oprHeading;
    std::string errFirst = crlfLines(readLog("ERR"))[0], oprFirst = crlfLines(readLog("OPR"))[0];
    ASSERT_TRUE(std::regex_match(errFirst, errHeading, kHeading));
    ASSERT_TRUE(std::regex_match(oprFirst, oprHeading, kHeading));
    // Both files are written by one close, and their headings have to agree to the second.
    EXPECT_EQ(errHeading[2], oprHeading[2]);
}

// Tests the choice of the file name alone, with a fixed date and files of exact sizes. struct tm
// counts years from 1900 and months from 0, so 99, 11 and 31 mean 31 December 1999.
TEST(LogFileName, RollOverNumbering) {
    std::string dir = mvtest::makeTempDir() + "/log-dir"; // a "-" before the file name
    ASSERT_TRUE(MvMakeDirs(dir.c_str(), 0700));
    struct tm day {};
    day.tm_year = 99;
    day.tm_mon = 11;
    day.tm_mday = 31;
    auto make = [&](const std::string& file, size_t bytes) {
        mvtest::writeFile(dir + "/" + file, std::string(bytes, 'x'));
    };
    // Cuts the directory off, so the expectations below compare bare file names.
    auto choose = [&](DWORD maxKb) {
        std::string path = postkit::log::chooseLogFile(dir, "SRV", &day, maxKb);
        return path.substr(path.rfind('/') + 1);
    };
    EXPECT_EQ(choose(100), "SRV19991231.LOG"); // missing
    make("SRV19991231.LOG", 101376);           // 99 KB rounded up
    EXPECT_EQ(choose(100), "SRV19991231.LOG");
    // One byte more than 99 * 1024 = 101376 rounds up to 100 KB. Reaching the limit is enough to
    // count as full, so the next number is chosen.
    make("SRV19991231.LOG", 101377); // 100 KB rounded up
    EXPECT_EQ(choose(100), "SRV19991231-1.LOG");
    EXPECT_EQ(choose(0), "SRV19991231.LOG"); // no limit
    make("SRV19991231-1.LOG", 102400);
    // The search goes on past -1, which at 100 * 1024 bytes is full too, to a number that does not
    // exist yet.
    EXPECT_EQ(choose(100), "SRV19991231-2.LOG");
    make("SRV19991231-2.LOG", 10);
    EXPECT_EQ(choose(100), "SRV19991231-2.LOG");
    // Under the larger limit the first file has room again and is chosen, although higher numbers
    // exist.
    EXPECT_EQ(choose(1000), "SRV19991231.LOG");
    // Without a directory the name stands alone; without a date it is zeros.
    EXPECT_EQ(postkit::log::chooseLogFile("", "ERR", nullptr, 0), "ERR00000000.LOG");
    // A slash at the end of the directory is not doubled.
    EXPECT_EQ(postkit::log::chooseLogFile("/l/", "ERR", &day, 0), "/l/ERR19991231.LOG");
    // dir is the "log-dir" inside the temporary folder, so its parent is what has to be removed.
    mvtest::removeTree(dir.substr(0, dir.rfind('/')));
}

TEST_F(LogTest, MaxSizeLogRollsTheDayOver) {
    // With 1 KB any written file is full (sizes round up), so each record
    // after the first goes on to the next number.
    setLoggingDword("MaxSizeLog", 1);
    for (int i = 0; i < 4; ++i) {
        LogRecord* record = XLogOpenRecord(server_, "Roller");
        XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0x61400403, 1,
                           std::to_string(i).c_str());
        XLogCloseRecord(record);
    }
    const char* suffixes[] = {"", "-1", "-2", "-3"};
    for (int i = 0; i < 4; ++i) {
        std::vector<std::string> lines = crlfLines(readLog("OPR", suffixes[i]));
        ASSERT_EQ(lines.size(), 2u) << suffixes[i];
        EXPECT_EQ(lines[1], std::to_string(i));
    }
    // Four records fill the day's plain file and -1 to -3. A fifth file would mean that a number
    // was skipped or a record split.
    EXPECT_NE(access(logFile("OPR", "-4").c_str(), F_OK), 0);
}

// Beside many full files of the day, this process and two others write by
// turns: each file takes records while it is below the limit and no more,
// whichever process filled it, and a record goes to the day's first file
// again once the files are deleted.
TEST_F(LogTest, RollOverBesideManyFilesAndTwoWriters) {
    // With a limit of 2 KB a file is full from 1,025 bytes on, so it takes several of the small
    // records before the next number is due.
    setLoggingDword("MaxSizeLog", 2);
    ASSERT_TRUE(MvMakeDirs(logDir_.c_str(), 0750));
    // Files 0 to 299 are created full at 2,048 bytes, so the first free number is -300.
    for (int n = 0; n < 300; ++n)
        mvtest::writeFile(logFile("OPR", n == 0 ? "" : "-" + std::to_string(n)),
                          std::string(2048, 'x'));
    auto writeHere = [&](int r) {
        LogRecord* record = XLogOpenRecord(server_, "P0");
        for (int k = 0; k < 3; ++k)
            XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0, 4, "%1 R%2 line %3", "P0",
                               std::to_string(r).c_str(), std::to_string(k).c_str());
        XLogCloseRecord(record);
    };
    writeHere(0);
    // The record has to pass all 300 full files and open the next number.
    EXPECT_EQ(checkRecords(readLog("OPR", "-300"), 3)["P0"], 1);
    std::vector<pid_t> children;
    for (const char* source : {"W1", "W2"})
        children.push_back(spawn({writer(), "records", source, "100", "3"}));
    for (int r = 1; r <= 30; ++r)
        writeHere(r);
    for (pid_t pid : children)
        EXPECT_EQ(waitFor(pid), 0);
    writeHere(31); // this process's file was filled by the others meanwhile
    std::string all;
    // Finds the highest number in use by probing upwards. This relies on the numbers having no
    // gaps.
    int last = 300;
    while (access(logFile("OPR", "-" + std::to_string(last + 1)).c_str(), F_OK) == 0)
        ++last;
    for (int n = 300; n <= last; ++n) {
        std::string text = readLog("OPR", "-" + std::to_string(n));
        // The offset of the last heading is the size the file had just before its last record was
        // added, which is what the writer had to judge the limit by.
        size_t lastRecord = text.rfind("---- ");
        ASSERT_NE(lastRecord, std::string::npos) << n;
        // Sizes count in whole KB rounded up: 2 KB is reached past 1,024 bytes.
        EXPECT_LE(lastRecord, 1024u) << "file -" << n << " was full before its last record";
        // The last file may still have room, so only the earlier ones must have passed 1,024
        // bytes.
        if (n < last) {
            EXPECT_GT(text.size(), 1024u) << "file -" << n << " was left before it was full";
        }
        // Joining the files gives a valid sequence for checkRecords only if no record was split
        // across two of them.
        all += text;
    }
    std::map<std::string, int> counts = checkRecords(all, 3);
    // R0, then R1 to R30, then R31 make 32 records from this process.
    EXPECT_EQ(counts["P0"], 32);
    EXPECT_EQ(counts["W1"], 100);
    EXPECT_EQ(counts["W2"], 100);
    for (int n = 0; n <= last; ++n)
        unlink(logFile("OPR", n == 0 ? "" : "-" + std::to_string(n)).c_str());
    // With all files gone, a number remembered from before must not be used: the record belongs in
    // the file without a suffix.
    writeHere(32);
    EXPECT_EQ(checkRecords(readLog("OPR"), 3)["P0"], 1);
}

// Eight threads share one server handle, each with records of its own. Five separate appends per
// record give the threads many chances to interleave, yet a record must reach the file as one
// block.
TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            std::string source = "T" + std::to_string(t);
            for (int r = 0; r < 50; ++r) {
                LogRecord* record = XLogOpenRecord(server_, source.c_str());
                for (int k = 0; k < 5; ++k)
                    XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0, 4, "%1 R%2 line %3",
                                       source.c_str(), std::to_string(r).c_str(),
                                       std::to_string(k).c_str());
                XLogCloseRecord(record);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    std::map<std::string, int> counts = checkRecords(readLog("OPR"), 5);
    ASSERT_EQ(counts.size(), 8u);
    for (auto& [source, n] : counts)
        EXPECT_EQ(n, 50) << source;
}

// The same demand across processes, where no lock inside a single process can help.
TEST_F(LogTest, RecordsFromEightProcessesStayWhole) {
    std::vector<pid_t> children;
    for (int c = 0; c < 8; ++c)
        children.push_back(spawn({writer(), "records", "W" + std::to_string(c), "200", "3"}));
    for (pid_t pid : children)
        EXPECT_EQ(waitFor(pid), 0);
    std::string text = readLog("OPR");
    size_t headings = 0;
    for (size_t at = text.find("---- "); at != std::string::npos; at = text.find("---- ", at + 1))
        ++headings;
    // 8 processes times 200 records. Counting the headings in the raw text does not depend on
    // checkRecords, which stops at the first broken record.
    EXPECT_EQ(headings, 1600u);
    std::map<std::string, int> counts = checkRecords(text, 3);
    ASSERT_EQ(counts.size(), 8u);
    for (auto& [source, n] : counts)
        EXPECT_EQ(n, 200) << source;
}

TEST_F(LogTest, ALogMutexLeftByAKilledProcessIsTaken) {
    int out = -1;
    pid_t holder = spawn({writer(), "hold"}, &out);
    char said[8] = {};
    // Blocks until the child reports that it owns the mutex; killing it earlier could miss the
    // case under test. At most 7 bytes are read into the zeroed buffer, so the text stays
    // terminated.
    ASSERT_GT(read(out, said, sizeof said - 1), 0);
    ASSERT_STREQ(said, "held\n");
    close(out);
    // SIGKILL cannot be caught, so the child has no chance to release the mutex.
    kill(holder, SIGKILL);
    // Waits until the holder is really gone, so that the record below meets an abandoned mutex and
    // not one with a living owner.
    waitFor(holder);
    LogRecord* record = XLogOpenRecord(server_, "After");
    XLogAppendToRecord(LOG_TYPE_SRV, record, LOG_DEST_FILE, 0x61400403, 1, "written");
    XLogCloseRecord(record);
    EXPECT_NE(readLog("SRV").find("written\r\n"), std::string::npos);
}

// The level follows the id and not the log type: the first two rows differ only in type and expect
// the same priority. In these rows the id's top two bits decide: 11 gives 3, 10 gives 4, and 01
// and 00 give 6.
TEST_F(LogTest, SyslogEntriesCarryTheirOwnSourceAndPriority) {
    struct Row {
        DWORD type, id;
        int priority; // facility mail (2 << 3) with the severity's level
    } rows[] = {{LOG_TYPE_ERR, 0xA1400200, 16 + 4},
                {LOG_TYPE_OPR, 0xA1400200, 16 + 4},
                {LOG_TYPE_ERR, 0xE1400322, 16 + 3},
                {LOG_TYPE_SRV, 0x61400100, 16 + 6},
                {LOG_TYPE_SRV, 0x20000000, 16 + 6}};
    LogRecord* record = XLogOpenRecord(server_, "Fetchgate");
    for (const Row& row : rows)
        XLogAppendToRecord(row.type, record, LOG_DEST_EVENTLOG, row.id, 3, "<<< a", ">>> b",
                           "peer");
    XLogCloseRecord(record);
    std::vector<std::string> events = syslog_->drain();
    ASSERT_EQ(events.size(), std::size(rows));
    // The timestamp pads the day with a blank, as in "Jan  5". A dot does not match a line break,
    // so regex_match also refuses an entry that spans lines.
    const std::regex form(
        R"(<(\d+)>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d Fetchgate\[(\d+)\]: (.*))");
    for (size_t i = 0; i < events.size(); ++i) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(events[i], parts, form)) << events[i];
        EXPECT_EQ(std::stoi(parts[1]), rows[i].priority);
        EXPECT_EQ(std::stoi(parts[2]), getpid());
    }
    // A text of several lines is one syslog line.
    EXPECT_EQ(events[0].substr(events[0].find("]: ") + 3),
              "SMTP command failed when talking to peer: <<< <<< a >>> >>> b");

    // Threads logging under different sources at once never swap identities.
    std::vector<std::thread> threads;
    // Each thread logs its own source name as the text, so an entry sent under another thread's
    // identity shows up as two different names.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            std::string source = "Src" + std::to_string(t);
            LogRecord* own = XLogOpenRecord(server_, source.c_str());
            for (int i = 0; i < 50; ++i)
                XLogAppendToRecord(LOG_TYPE_SRV, own, LOG_DEST_EVENTLOG, 0x61400403, 1,
                                   source.c_str());
            XLogCloseRecord(own);
        });
    }
    for (auto& t : threads)
        t.join();
    events = syslog_->drain();
    EXPECT_EQ(events.size(), 400u);
    // 22 is 16 + 6, and the 15 characters after it are the timestamp.
    const std::regex mine(R"(<22>.{15} (Src\d)\[\d+\]: (Src\d))");
    for (const std::string& event : events) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(event, parts, mine)) << event;
        EXPECT_EQ(parts[1], parts[2]);
    }
}

TEST_F(LogTest, AnEntryWithoutARecordGoesToTheSystemLog) {
    const char* inserts[] = {"OpenMailServer", "1060 (0x00000424)"};
    XLogReportEvent("Fetchgate", 0xE1400300, 2, inserts);
    XLogReportEvent("Fetchgate", 0, 2, inserts); // no message: nothing
    std::vector<std::string> events = syslog_->drain();
    ASSERT_EQ(events.size(), 1u);
    // 19 is 16 + 3, the error level expected for an id starting with 0xE.
    EXPECT_EQ(events[0].substr(0, 4), "<19>");
    EXPECT_NE(events[0].find(" Fetchgate[" + std::to_string(getpid()) +
                             "]: Win32 API routine \"OpenMailServer\" failed with error: 1060 "
                             "(0x00000424)"),
              std::string::npos)
        << events[0];
}

TEST_F(LogTest, OtherProgramsFindTheTestSocketInTheirEnvironment) {
    // The path that the fixture sets holds for this process only, so the child has to get it
    // through its environment, and before it is spawned.
    setenv("MERVANE_SYSLOG_SOCKET", (root_->path() + "/log.sock").c_str(), 1);
    pid_t child = spawn({writer(), "event", "Child"});
    EXPECT_EQ(waitFor(child), 0);
    // Removed again so that children started by later tests do not inherit the path of a socket
    // that is gone.
    unsetenv("MERVANE_SYSLOG_SOCKET");
    std::vector<std::string> events = syslog_->drain();
    ASSERT_EQ(events.size(), 1u);
    // The entry carries the child's process id, which proves that it did not come from this
    // process.
    EXPECT_NE(events[0].find(" Child[" + std::to_string(child) + "]: Child"), std::string::npos)
        << events[0];
}

TEST_F(LogTest, AnUncreatableLogFolderIsReportedOnce) {
    // A path that leads through a regular file cannot be created by anyone, not even by root, whom
    // a folder without write permission would not stop.
    mvtest::writeFile(root_->path() + "/plain", "a file, not a folder");
    setServerText("MailLogDir", root_->path() + "/plain/LOGS");
    for (int i = 0; i < 2; ++i) {
        LogRecord* record = XLogOpenRecord(server_, "Postwarden");
        XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0x61400403, 1, "lost");
        XLogCloseRecord(record);
    }
    std::vector<std::string> events = syslog_->drain();
    // Both records lose their text, but only the first failure is reported. The report is sent
    // although the entries asked for the file alone.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("<19>"), std::string::npos);
    EXPECT_NE(events[0].find("Postwarden[" + std::to_string(getpid()) +
                             "]: Could not create "
                             "directory " +
                             root_->path() + "/plain/LOGS. The Win32 error code was 3."),
              std::string::npos)
        << events[0];
}

// A disk that takes only part of a record: the part is cut off again, the
// failure goes to the system log once per episode, and error records'
// texts with it.
TEST_F(LogTest, AFullDiskTearsNoRecordAndLosesNoErrorSilently) {
    // Each call closes one record with an OPR and an ERR entry, so a full disk hits two files at
    // once.
    auto log = [](const std::string& text) {
        LogRecord* record = XLogOpenRecord(nullptr, "Fetchgate");
        XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE, 0x61400403, 1, text.c_str());
        XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0x61400403, 1,
                           ("error " + text).c_str());
        XLogCloseRecord(record);
    };
    log("before");
    std::string opr = readLog("OPR"), err = readLog("ERR");
    ASSERT_FALSE(opr.empty());
    ASSERT_FALSE(err.empty());

    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. When it
    // is ignored, the write fails with an error as on a full disk.
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit tight = old;
    // The heading takes 54 bytes with its CRLF, so OPR holds 62 bytes and ERR 68, and the limit is
    // 108. That leaves room for 46 and 40 bytes, so each write stops inside its heading and there
    // is a torn part to cut off. Only the soft limit is lowered, so it can be raised again without
    // privileges.
    tight.rlim_cur = std::max(opr.size(), err.size()) + 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    log("full one " + std::string(200, 'a'));
    log("full two " + std::string(200, 'b'));
    // The limit holds for the whole process, so it is restored before anything else is checked. It
    // does not apply to sockets, which is why the reports could get out meanwhile.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    sigaction(SIGXFSZ, &saved, nullptr);

    // Byte for byte the old content: nothing of the torn records is left behind.
    EXPECT_EQ(readLog("OPR"), opr);
    EXPECT_EQ(readLog("ERR"), err);
    std::vector<std::string> events = syslog_->drain();
    size_t failures = 0, errors = 0;
    for (const std::string& e : events) {
        failures += e.find("Win32 API routine \"write ") != std::string::npos;
        errors += e.find("error full ") != std::string::npos;
    }
    // Two records with two files each make four failed writes, yet only two reports.
    EXPECT_EQ(failures, 2u) << events.size(); // OPR and ERR, once each for the episode
    // Both lost ERR texts are sent, not just the one from the first failure.
    EXPECT_EQ(errors, 2u);

    // Space again: records land whole after the old ones.
    log("after");
    std::vector<std::string> lines = crlfLines(readLog("OPR"));
    // Two whole records of two lines each. A leftover of a torn record would shift the lines or
    // add to them.
    ASSERT_EQ(lines.size(), 4u) << readLog("OPR");
    EXPECT_EQ(lines[1], "before");
    EXPECT_EQ(lines[3], "after");
    EXPECT_TRUE(syslog_->drain().empty());
}

TEST_F(LogTest, SecretsReachNoDestination) {
    LogRecord* record = XLogOpenRecord(server_, "Fetchgate");
    XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_FILE | LOG_DEST_EVENTLOG, 0x61400103, 1,
                       "PASS hunter2");
    XLogCloseRecord(record);
    // The command word stays readable and only its argument is masked.
    EXPECT_EQ(crlfLines(readLog("OPR"))[1], ">>> PASS ****");
    std::vector<std::string> events = syslog_->drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("hunter2"), std::string::npos);
}

// Puts a fake library in place of the database log and compares the calls it noted down, in order,
// with what the record was given.
TEST_F(LogTest, TheDatabaseLogIsBoundWhenComplete) {
    mvtest::PluginFolder plugins({});
    plugins.add("SqljournalFake", "Sqljournal");
    LogRecord* record = XLogOpenRecord(server_, "Intakegate");
    XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_DATABASE, 0x61400109, 2, "1.2.3.4",
                       "10:00:00");
    XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0x61400403, 1, "file only");
    XLogAppendToRecord(LOG_TYPE_SRV, record, LOG_DEST_DATABASE, 0, 2, "%1", "PASS x");
    XLogCloseRecord(record);
    XLogShutdown();

    // RTLD_NOLOAD answers a handle only if the library is already in the process. So this shows
    // that logging loaded it, and reaches the same instance that noted the calls.
    void* library = dlopen((plugins.path() + "/Sqljournal.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(library, "FakeSqljournalCalls"));
    ASSERT_NE(calls, nullptr);
    // 1631584521 is 0x61400109 in decimal. The entry meant for the file alone is missing from the
    // list, and the password is masked before the library sees it.
    EXPECT_STREQ(calls(), "open(Intakegate,server,record)\n"
                          "append(1,1,1631584521,2,1.2.3.4,10:00:00)\n"
                          "append(2,1,0,2,%1,PASS ****)\n"
                          "close(1)\n"
                          "shutdown\n");
    dlclose(library);
}

// Either outcome is accepted for the library: if it is no longer loaded, dlopen answers null and
// the check of its calls is skipped. The entry must reach the file in both cases.
TEST_F(LogTest, AnIncompleteDatabaseLogIsNotUsed) {
    mvtest::PluginFolder plugins({});
    plugins.add("SqljournalPartial", "Sqljournal");
    LogRecord* record = XLogOpenRecord(server_, "Intakegate");
    ASSERT_NE(record, nullptr);
    XLogAppendToRecord(LOG_TYPE_OPR, record, LOG_DEST_DATABASE | LOG_DEST_FILE, 0x61400403, 1, "x");
    XLogCloseRecord(record);
    // Found incomplete, it gets no call at all; the file destination is unaffected.
    if (void* library =
            dlopen((plugins.path() + "/Sqljournal.so").c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        auto calls = reinterpret_cast<const char* (*)()>(dlsym(library, "FakeSqljournalCalls"));
        ASSERT_NE(calls, nullptr);
        EXPECT_STREQ(calls(), "");
        dlclose(library);
    }
    EXPECT_NE(readLog("OPR").find("x\r\n"), std::string::npos);
}

TEST_F(LogTest, AHugeSecretIsMaskedOnASmallStack) {
    // 1 MiB of password logged from a thread with a 256 KiB stack: masked, and
    // the process lives.
    std::string insert = "DSN=mail;PWD=" + std::string(1 << 20, 's') + ";UID=sa";
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The secret of 1,048,576 bytes is four times the size of this stack, so copying it there, or
    // recursing once per character, would crash the test.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    // The lambda captures nothing, because only then does it convert to the plain function pointer
    // that pthread_create takes. The text comes in through the argument.
    auto body = [](void* text) -> void* {
        LogRecord* record = XLogOpenRecord(nullptr, "Outbearer");
        XLogAppendToRecord(LOG_TYPE_ERR, record, LOG_DEST_FILE, 0xE140031C, 4,
                           static_cast<std::string*>(text)->c_str(), "1", "x", "y");
        XLogCloseRecord(record);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &insert), 0);
    pthread_attr_destroy(&attributes);
    // insert lives on this function's stack, so the thread has to end before the test does, and
    // before the log is read.
    pthread_join(thread, nullptr);
    std::string log = readLog("ERR");
    // Masking stops at the semicolon, so the fields around the password survive.
    EXPECT_NE(log.find("Data source:   DSN=mail;PWD=****;UID=sa"), std::string::npos)
        << log.substr(0, 300);
    // Even a short run of the password's letters would show that masking covered only part of it.
    EXPECT_EQ(log.find("sss"), std::string::npos);
}
