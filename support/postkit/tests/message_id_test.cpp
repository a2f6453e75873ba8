// Message ids across threads and processes, Message-IDs, new message files and directory locks.
#include <cstring>
#include <functional>
#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle.h"
#include "testkit/small_disk.h"
#include "platform/named_mutex.h"
#include "spool_fixture.h"
#include "support/postkit/tests/log_fixture.h"
#include "support/postkit/spool_internal.h"

TEST_F(SpoolTest, FirstIdsAndBufferSizes) {
    char small[15];
    EXPECT_FALSE(CreateUniqueMsgId(small, sizeof small, 1000));
    EXPECT_EQ(lastMsgId(), -1) << "a short buffer leaves the counter alone";

    char id[UNIQUE_MSG_ID_SIZE];
    ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 1000));
    EXPECT_STREQ(id, "B0000000001");
    EXPECT_EQ(lastMsgId(), 1);
}

// At the top of the id space the counter wraps and goes on: 0 is never an
// id, and a run of reserved ids never straddles the wrap.
TEST_F(SpoolTest, IdsWrapAtTheTopAndMailGoesOn) {
    DWORD first = 0;
    setLastMsgId(0xFFFFFFFFu - 10);
    ASSERT_TRUE(ReserveUniqueMsgIds(9, &first, 1000)) << GetLastError();
    EXPECT_EQ(first, 0xFFFFFFFFu - 9);
    char id[UNIQUE_MSG_ID_SIZE];
    ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 1000)) << GetLastError();
    EXPECT_STREQ(id, "B4294967295");
    ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 1000)) << GetLastError();
    EXPECT_STREQ(id, "B0000000001");
    EXPECT_EQ(lastMsgId(), 1);
    ASSERT_TRUE(ReserveUniqueMsgIds(4096, &first, 1000)) << GetLastError();
    EXPECT_EQ(first, 2u);

    setLastMsgId(0xFFFFFFFFu - 10); // put back from before the wrap: passed
    ASSERT_TRUE(ReserveUniqueMsgIds(20, &first, 1000)) << GetLastError();
    EXPECT_GT(first, 4097u);
    EXPECT_LT(first, 100000u);
}

// Names ahead of the counter move it up to them, but a name far ahead (one a
// user or an operator put in a folder) is not trusted: it would spend the
// rest of the ids, and a wrap after it would repeat them.
TEST_F(SpoolTest, OnlyNamesNearTheCounterMoveIt) {
    struct Case {
        DWORD counter;
        std::vector<std::string> names;
        long long after;
        DWORD largest;
    } cases[] = {
        {4554, {"B4294967295.MSG", "B0000004560.MSG", "B0000000007.RCP"}, 4560, 4560},
        {4554, {"B4294967295.MSG"}, 4554, 0},
        {4554, {"B0000000007.MSG"}, 4554, 7},
        {4554, {"B0001004554.MSG", "B0001004555.MSG"}, 1004554, 1004554},
        {0xFFFFFFF0u, {"B4294967295.MSG"}, 0xFFFFFFFFll, 0xFFFFFFFFu},
        {4554, {"B0000004560", "b0000004561-1.MSG", "B000004562.MSG", "x.MSG"}, 4561, 4561},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0] + " at " + std::to_string(c.counter));
        std::string dir = spool_ + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (const std::string& name : c.names)
            mvtest::writeFile(dir + "/" + name, "x");
        setLastMsgId(c.counter);
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DWORD largest = 1;
        EXPECT_TRUE(SkipTakenMsgIds(fd, 1000, &largest)) << GetLastError();
        close(fd);
        EXPECT_EQ(largest, c.largest);
        EXPECT_EQ(lastMsgId(), c.after);
    }
}

TEST_F(SpoolTest, CounterThatIsNoDwordIsNotRestarted) {
    const char text[] = "12345678";
    const BYTE two[] = {1, 2};
    struct Case {
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {{REG_SZ, text, sizeof text}, {REG_BINARY, two, sizeof two}};
    for (const Case& c : cases) {
        setLastMsgId(c.type, c.data, c.size);
        char id[UNIQUE_MSG_ID_SIZE];
        EXPECT_FALSE(CreateUniqueMsgId(id, sizeof id, 1000)) << c.type;
    }
}

TEST_F(SpoolTest, ReservedBlocksTakeConsecutiveIdsInOneStep) {
    setLastMsgId(41);
    DWORD first = 0;
    ASSERT_TRUE(ReserveUniqueMsgIds(32, &first, 10000));
    EXPECT_EQ(first, 42u);
    char id[UNIQUE_MSG_ID_SIZE];
    ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 10000));
    EXPECT_STREQ(id, "B0000000074");
    for (DWORD count : {0u, 4097u}) {
        EXPECT_FALSE(ReserveUniqueMsgIds(count, &first, 10000));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(ReserveUniqueMsgIds(1, nullptr, 10000));
}

TEST_F(SpoolTest, IdsAreUniqueAcrossThreadsAndProcesses) {
    setLastMsgId(41);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 10; ++i)
        peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"ids", "100"}));
    // This process takes ids on two threads at the same time.
    std::vector<std::string> local[2];
    std::vector<std::thread> threads;
    for (auto& ids : local)
        threads.emplace_back([&ids] {
            for (int i = 0; i < 50; ++i) {
                char id[UNIQUE_MSG_ID_SIZE];
                if (CreateUniqueMsgId(id, sizeof id, 10000))
                    ids.push_back(id);
            }
        });
    std::set<std::string> all;
    size_t count = 0;
    for (auto& peer : peers) {
        for (std::string line = peer->readLine(); !line.empty(); line = peer->readLine()) {
            EXPECT_EQ(line.size(), 11u);
            all.insert(line);
            ++count;
        }
        EXPECT_EQ(peer->wait(), 0);
    }
    for (auto& t : threads)
        t.join();
    for (auto& ids : local)
        for (auto& id : ids) {
            all.insert(id);
            ++count;
        }
    EXPECT_EQ(count, 1100u);
    EXPECT_EQ(all.size(), 1100u) << "no id was handed out twice";
    EXPECT_EQ(lastMsgId(), 41 + 1100);
    EXPECT_EQ(*all.begin(), "B0000000042");
    EXPECT_EQ(*all.rbegin(), "B0000001141");
}

// Processes killed (SIGKILL) while they take ids, three at a time in four
// rounds, then this one: no id is handed out twice.
TEST_F(SpoolTest, IdsStayUniqueAcrossKillNine) {
    setLastMsgId(41);
    std::set<std::string> all;
    size_t count = 0;
    auto take = [&](const std::string& id) {
        EXPECT_EQ(id.size(), 11u);
        all.insert(id);
        ++count;
    };
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 3; ++i)
            peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"ids", "100000"}));
        for (size_t i = 0; i < peers.size(); ++i) {
            for (size_t n = 0; n < 10 + 7 * i + static_cast<size_t>(round); ++n)
                take(peers[i]->readLine());
            peers[i]->kill9();
            // What it said before it died.
            for (std::string line = peers[i]->readLine(); !line.empty();
                 line = peers[i]->readLine())
                take(line);
        }
    }
    for (int i = 0; i < 20; ++i) {
        char id[UNIQUE_MSG_ID_SIZE];
        ASSERT_TRUE(CreateUniqueMsgId(id, sizeof id, 10000));
        take(id);
    }
    EXPECT_EQ(all.size(), count) << "no id was handed out twice";
    EXPECT_GE(lastMsgId(), 41 + count);
}

// The counter's runtime file deleted (with a peer process taking ids, and
// with nothing running), emptied under running takers, or made read-only:
// no id is handed out twice, each id this process takes after the fault is
// past every id before it, and a step that cannot be made fails within
// seconds instead of waiting.
TEST_F(SpoolTest, IdsNeverRepeatWhateverBecomesOfTheRuntimeFile) {
    const std::string file = root_->path() + "/registry/machine-runtime.db";
    setLastMsgId(41);
    std::set<std::string> all;
    size_t count = 0;
    std::string newest;
    auto note = [&](const std::string& id) {
        EXPECT_EQ(id.size(), 11u);
        all.insert(id);
        ++count;
        newest = std::max(newest, id);
    };
    // Ids of this process: each within seconds, past every one before the fault.
    auto takeHere = [&](const std::string& before, bool mayFail) {
        for (int i = 0; i < 5; ++i) {
            char id[UNIQUE_MSG_ID_SIZE];
            auto start = std::chrono::steady_clock::now();
            bool ok = CreateUniqueMsgId(id, sizeof id, 10000) != FALSE;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
            EXPECT_TRUE(ok || mayFail) << GetLastError();
            if (!ok)
                continue;
            EXPECT_GT(std::string(id), before);
            note(id);
        }
    };
    auto immutable = [&](bool on) { return mvtest::setImmutable(file, on); };
    takeHere("", false);
    struct Case {
        const char* what;
        bool running;
        std::function<bool()> fault;
    } cases[] = {
        {"deleted while running", true, [&] { return unlink(file.c_str()) == 0; }},
        {"deleted while stopped", false,
         [&] {
             bool gone = true;
             for (const char* suffix : {"", "-wal", "-shm"})
                 gone = unlink((file + suffix).c_str()) == 0 && gone;
             return gone;
         }},
        {"emptied while running", true, [&] { return truncate(file.c_str(), 0) == 0; }},
        {"read-only", false, [&] { return immutable(true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        takeHere(newest, false); // this process's connection is open
        std::unique_ptr<Peer> peer;
        if (c.running) {
            peer = std::make_unique<Peer>(std::vector<std::string>{"ids", "100000"});
            for (int i = 0; i < 20; ++i)
                note(peer->readLine());
        } else {
            MvRegCloseHives();
        }
        const std::string before = newest;
        ASSERT_TRUE(c.fault());
        bool readOnly = std::string(c.what) == "read-only";
        takeHere(before, readOnly);
        if (readOnly) {
            ASSERT_TRUE(immutable(false));
            takeHere(before, false);
        }
        if (peer) {
            // Past the fault the peer may answer an error and stop: ids it
            // said count, whichever file they came from.
            for (std::string line; (line = peer->readLine()).size() == 11 && count < 2000;)
                note(line);
            peer->kill9();
            for (std::string line = peer->readLine(); line.size() == 11; line = peer->readLine())
                note(line);
        }
    }
    EXPECT_EQ(all.size(), count) << "no id was handed out twice";
}

namespace {

// The files of a folder (names only), regular files alone.
std::vector<std::string> filesOf(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_type == DT_REG)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

DWORD idNumber(const std::string& id) {
    return id.size() == 11 && id[0] == 'B' ? static_cast<DWORD>(std::stoul(id.substr(1))) : 0;
}

// Ids handed out by this process and its peers: none may come twice.
struct Handed {
    std::set<DWORD> ids;
    size_t count = 0;
    void note(DWORD id) {
        ASSERT_NE(id, 0u);
        ids.insert(id);
        ++count;
    }
    // Ids of this process; with a deadline, failures are retried until it.
    // The smallest of them is kept in *least.
    void take(int n, std::chrono::seconds patience = std::chrono::seconds(0),
              DWORD* least = nullptr) {
        auto until = std::chrono::steady_clock::now() + patience;
        for (int i = 0; i < n; ++i) {
            char id[UNIQUE_MSG_ID_SIZE];
            while (!CreateUniqueMsgId(id, sizeof id, 10000)) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << GetLastError();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            note(idNumber(id));
            if (least != nullptr && (*least == 0 || idNumber(id) < *least))
                *least = idNumber(id);
        }
    }
    // More ids than a block holds, so the block of an older copy is not the newest.
    void takePastABlock() {
        for (int i = 0; i < 3; ++i) {
            DWORD first = 0;
            ASSERT_TRUE(ReserveUniqueMsgIds(4096, &first, 10000)) << GetLastError();
            for (DWORD id = first; id < first + 4096; ++id)
                note(id);
        }
    }
    // What a peer said up to `ids` ids, or until it stops saying anything.
    // The ids heard, and the last of them in *last.
    int listen(Peer& peer, int ids, DWORD* last = nullptr) {
        int got = 0;
        while (got < ids) {
            std::string line = peer.readLine();
            if (line.empty())
                break;
            if (line[0] == 'B') {
                note(idNumber(line));
                ++got;
                if (last != nullptr)
                    *last = idNumber(line);
            }
        }
        return got;
    }
};

} // namespace

// Files of the registry folder put back from an older copy (the counter's
// runtime file, the hive, the whole folder, the folder with the spool's
// marks; from an older block or from inside the one in use; with the suite
// stopped, or moved over a live file) hand out no id a second time: the
// counter starts past the newest block claimed, which the hive and a mark
// beside the spool both keep, and past the ids used, which marks beside the
// spool and the mailboxes keep. A mark near the top of the id space, far
// beyond the others, moves nothing.
TEST_F(SpoolTest, NoIdIsHandedOutTwiceWhateverIsPutBackFromAnOlderCopy) {
    const std::string registry = root_->path() + "/registry";
    const std::string runtime = registry + "/machine-runtime.db";
    const std::string copies = root_->path() + "/copies";
    ASSERT_EQ(mkdir(copies.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_->path() + "/MAILBOXES").c_str(), 0700), 0);
    Handed handed;
    handed.take(3);
    auto removeLogs = [](const std::string& file) {
        unlink((file + "-wal").c_str());
        unlink((file + "-shm").c_str());
    };
    struct Case {
        const char* what;
        std::vector<std::string> files; // empty: the whole folder
        bool live;
        bool runtimeLost;
        bool markGarbage;
        bool markAhead = false;
        bool inBlock = false;   // the ids since, fewer than a block, came from a peer that ended
        bool spoolToo = false;  // the spool's marks put back with the copy
        bool markAtTop = false; // the spool's mark near the top of the id space
    } cases[] = {
        {"runtime file, stopped",
         {"machine-runtime.db", "machine-runtime.db-wal"},
         false,
         false,
         false},
        {"runtime file moved over a live one, its logs removed",
         {"machine-runtime.db"},
         true,
         false,
         false},
        {"runtime file, the spool's mark garbage",
         {"machine-runtime.db", "machine-runtime.db-wal"},
         false,
         false,
         true},
        {"machine.db, then the runtime file lost",
         {"machine.db", "machine.db-wal"},
         false,
         true,
         false},
        {"the whole registry folder", {}, false, false, false},
        {"the whole registry folder, the spool's mark far ahead", {}, false, false, false, true},
        {"the whole registry folder, live", {}, true, false, false},
        {"runtime file from inside the block, stopped",
         {"machine-runtime.db", "machine-runtime.db-wal"},
         false,
         false,
         false,
         false,
         true},
        {"runtime file with its logs from inside the block, live",
         {"machine-runtime.db", "machine-runtime.db-wal", "machine-runtime.db-shm"},
         true,
         false,
         false,
         false,
         true},
        {"the whole registry folder from inside the block, stopped",
         {},
         false,
         false,
         false,
         false,
         true},
        {"the registry folder and the spool's marks", {}, false, false, false, false, false, true},
        {"the registry folder and the spool's marks from inside the block",
         {},
         false,
         false,
         false,
         false,
         true,
         true},
        {"the spool's mark near the top", {}, false, false, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MvRegCloseHives(); // a consistent copy: nothing of this process open
        const std::string copy = copies + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(copy.c_str(), 0700), 0);
        std::vector<std::string> files = c.files.empty() ? filesOf(registry) : c.files;
        for (const std::string& name : files)
            if (exists(registry + "/" + name) && (name.find("-shm") == std::string::npos || c.live))
                mvtest::writeFile(copy + "/" + name, mvtest::readFile(registry + "/" + name));
        std::vector<std::pair<std::string, std::string>> spoolMarks;
        for (const char* name : {"/.LastMsgIdMark", "/.LastMsgIdUsed"})
            if (c.spoolToo && exists(spool_ + name))
                spoolMarks.emplace_back(spool_ + name, mvtest::readFile(spool_ + name));
        if (c.inBlock) {
            Peer taker({"ids", "30"});
            handed.listen(taker, 30);
            EXPECT_EQ(taker.wait(), 0);
        } else {
            handed.take(2);
            handed.takePastABlock();
            handed.take(2);
        }

        std::unique_ptr<Peer> peer;
        if (c.live) {
            peer = std::make_unique<Peer>(std::vector<std::string>{"ids-on", "100000"});
            handed.listen(*peer, 10);
        } else {
            MvRegCloseHives();
        }
        if (c.files.empty()) {
            for (const std::string& name : filesOf(registry))
                unlink((registry + "/" + name).c_str());
        }
        for (const std::string& name : filesOf(copy)) {
            // Moved over: what was there is replaced whole, as an operator's mv does.
            std::string target = registry + "/" + name;
            mvtest::writeFile(target + ".new", mvtest::readFile(copy + "/" + name));
            ASSERT_EQ(rename((target + ".new").c_str(), target.c_str()), 0);
        }
        if (c.live && !c.files.empty() && !c.inBlock)
            removeLogs(runtime);
        for (const auto& [path, text] : spoolMarks)
            mvtest::writeFile(path, text);
        if (c.runtimeLost) {
            unlink(runtime.c_str());
            removeLogs(runtime);
        }
        if (c.markGarbage)
            mvtest::writeFile(spool_ + "/.LastMsgIdMark", "\x01garbage");
        const DWORD highest = *handed.ids.rbegin();
        if (c.markAhead)
            mvtest::writeFile(spool_ + "/.LastMsgIdMark", std::to_string(highest + 500000) + "\n");
        if (c.markAtTop)
            mvtest::writeFile(spool_ + "/.LastMsgIdMark", "4294967000\n");
        DWORD least = 0;
        handed.take(3, std::chrono::seconds(10), &least);
        EXPECT_GT(least, c.markAhead ? highest + 500000 : highest) << "never back";
        if (c.markAtTop) {
            EXPECT_LT(least, highest + 100000) << "a mark far beyond the others moves nothing";
        }
        DWORD first = 0;
        ASSERT_TRUE(ReserveUniqueMsgIds(50, &first, 10000)) << GetLastError();
        for (DWORD id = first; id < first + 50; ++id)
            handed.note(id);
        if (peer) {
            handed.listen(*peer, 30);
            peer->kill9();
        }
        EXPECT_EQ(handed.ids.size(), handed.count) << "no id was handed out twice";
    }
}

// A runtime file that is garbage, or an older copy written over the live one
// in place, under running takers: it is set aside (kept, and named in the
// error log) or passed by, and ids flow again within seconds, none twice.
TEST_F(SpoolTest, ADamagedRuntimeFileIsSetAsideAndIdsFlowOn) {
    SyslogSocket syslog(root_->path() + "/log.sock");
    setenv("MERVANE_SYSLOG_SOCKET", (root_->path() + "/log.sock").c_str(), 1);
    const std::string registry = root_->path() + "/registry";
    const std::string runtime = registry + "/machine-runtime.db";
    Handed handed;
    handed.take(3);
    // Files set aside before, oldest first: only the last three are kept.
    std::vector<std::string> earlier;
    for (int i = 0; i < 4; ++i) {
        earlier.push_back(runtime + ".damaged-2020010" + std::to_string(i + 1) + "T000000Z-1");
        mvtest::writeFile(earlier.back(), "x");
        mvtest::writeFile(earlier.back() + "-wal", "x");
        const timespec times[2] = {{1577836800 + i * 86400, 0}, {1577836800 + i * 86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, earlier.back().c_str(), times, 0), 0);
    }
    auto overwrite = [&](const std::string& text, int flags) {
        int fd = open(runtime.c_str(), O_WRONLY | flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string& older)> fault;
        bool setAside;
    } cases[] = {
        {"garbage moved over it, its logs removed",
         [&](const std::string&) {
             mvtest::writeFile(runtime + ".new", std::string(20000, 'g'));
             ASSERT_EQ(rename((runtime + ".new").c_str(), runtime.c_str()), 0);
             unlink((runtime + "-wal").c_str());
             unlink((runtime + "-shm").c_str());
         },
         true},
        // Its pages still in the log may keep it whole: set aside or not,
        // nothing repeats and nothing stops.
        {"garbage written over it in place",
         [&](const std::string&) { overwrite(std::string(4096, 'g'), 0); }, false},
        {"an older copy copied over it in place",
         [&](const std::string& older) { overwrite(older, O_TRUNC); }, false},
        {"an older copy written over it unemptied",
         [&](const std::string& older) { overwrite(older, 0); }, false},
        // Intact, but the live log (restarted since the copy) must not be
        // applied to it: the mix is damaged in ways a quick check passes.
        {"an intact older copy moved over it, the live log left",
         [&](const std::string& older) {
             // Counts of many mailboxes: the file spans pages the copy lacks.
             auto setCounts = [](DWORD value, int keys) {
                 for (int i = 0; i < keys; ++i) {
                     HKEY key = nullptr;
                     std::string name = std::string(MV_PRODUCT_KEY) + "\\T" + std::to_string(i);
                     ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
                               ERROR_SUCCESS);
                     EXPECT_EQ(RegSetValueEx(key, "QuotaMsgSize", 0, REG_DWORD,
                                             reinterpret_cast<const BYTE*>(&value), sizeof value),
                               ERROR_SUCCESS);
                     RegCloseKey(key);
                 }
             };
             setCounts(1, 300);
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(runtime.c_str(), &db), SQLITE_OK);
             sqlite3_busy_timeout(db, 5000);
             EXPECT_EQ(
                 sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
             sqlite3_close(db);
             setCounts(2, 30);
             handed.take(20);
             mvtest::writeFile(runtime + ".new", older);
             ASSERT_EQ(rename((runtime + ".new").c_str(), runtime.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MvRegCloseHives();
        const std::string older = mvtest::readFile(runtime);
        handed.takePastABlock();
        Peer peer({"ids-on", "100000"});
        handed.listen(peer, 10);
        handed.take(2);
        c.fault(older);
        handed.take(5, std::chrono::seconds(10));
        handed.listen(peer, 30);
        std::vector<std::string> aside;
        bool named = false;
        if (c.setAside) {
            // A taker that met the damage sets the file aside at its next
            // call, which may come only with a later id; it keeps the last
            // three and names the file just after. Waited for before the
            // peer is killed, which may else cut the setter between them.
            for (int i = 0; i < 100 && !(named && aside.size() <= 3); ++i) {
                aside.clear();
                for (const std::string& name : filesOf(registry))
                    if (name.find(".damaged-") != std::string::npos &&
                        name.find("-wal") == std::string::npos)
                        aside.push_back(name);
                for (const std::string& event : syslog.drain())
                    for (const std::string& name : aside)
                        named = named || event.find(registry + "/" + name) != std::string::npos;
                if (!(named && aside.size() <= 3)) {
                    handed.take(1, std::chrono::seconds(10));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }
        peer.kill9();
        EXPECT_EQ(handed.ids.size(), handed.count) << "no id was handed out twice";
        {
            // What is there now is whole once the suite has opened it anew
            // (a damage no taker met yet is found then).
            MvRegCloseHives();
            handed.take(1, std::chrono::seconds(10));
            MvRegCloseHives();
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(runtime.c_str(), &db), SQLITE_OK);
            std::string check;
            sqlite3_exec(
                db, "PRAGMA integrity_check",
                [](void* out, int, char** values, char**) {
                    *static_cast<std::string*>(out) += values[0] != nullptr ? values[0] : "";
                    return 0;
                },
                &check, nullptr);
            sqlite3_close(db);
            EXPECT_EQ(check, "ok");
        }
        if (c.setAside) {
            ASSERT_FALSE(aside.empty());
            EXPECT_EQ(aside.size(), 3u) << "the last three set aside are kept";
            EXPECT_FALSE(exists(earlier[0] + "-wal"));
            EXPECT_TRUE(exists(earlier[3]));
            EXPECT_TRUE(named) << "the file set aside is named in the error log";
            for (const std::string& name : aside)
                unlink((registry + "/" + name).c_str());
        }
    }
    unsetenv("MERVANE_SYSLOG_SOCKET");
}

// Whatever stands at an id mark's place (a FIFO, a directory) is never
// waited on and never stops the counter: it is set aside, named in the
// error log and written anew, and ids flow on, none twice. A peer takes
// them (runs past a block), so a counter that waits is a bounded failure.
TEST_F(SpoolTest, AMarkThatIsNoFileNeverStopsTheCounter) {
    SyslogSocket syslog(root_->path() + "/log.sock");
    setenv("MERVANE_SYSLOG_SOCKET", (root_->path() + "/log.sock").c_str(), 1);
    ASSERT_EQ(mkdir((root_->path() + "/MAILBOXES").c_str(), 0700), 0);
    Handed handed;
    handed.take(3);
    struct Case {
        const char* what;
        std::string place;
        bool directory;
    } cases[] = {
        {"a FIFO as the mark beside the mailboxes", root_->path() + "/MAILBOXES/.LastMsgIdUsed",
         false},
        {"a FIFO as the used mark beside the spool", spool_ + "/.LastMsgIdUsed", false},
        {"a directory as the spool's claim mark", spool_ + "/.LastMsgIdMark", true},
        {"a FIFO as the spool's claim mark", spool_ + "/.LastMsgIdMark", false},
        {"a directory as the runtime file", root_->path() + "/registry/machine-runtime.db", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MvRegCloseHives();
        unlink(c.place.c_str());
        ASSERT_EQ(c.directory ? mkdir(c.place.c_str(), 0700) : mkfifo(c.place.c_str(), 0600), 0);
        {
            Peer peer({"reserve", "3"});
            for (int i = 0; i < 3; ++i) {
                std::string line = peer.readLine();
                ASSERT_FALSE(line.empty()) << "the counter waited";
                ASSERT_NE(line[0], 'E') << line;
                DWORD first = static_cast<DWORD>(std::stoul(line));
                for (DWORD id = first; id < first + 4096; ++id)
                    handed.note(id);
            }
            EXPECT_EQ(peer.wait(), 0);
        }
        handed.take(3, std::chrono::seconds(10));
        struct stat st {};
        ASSERT_EQ(lstat(c.place.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "written anew";
        bool named = false;
        for (const std::string& event : syslog.drain())
            named = named || event.find(c.place + " was ") != std::string::npos;
        EXPECT_TRUE(named) << "what was there is named in the error log";
    }
    EXPECT_EQ(handed.ids.size(), handed.count) << "no id was handed out twice";
    unsetenv("MERVANE_SYSLOG_SOCKET");
}

// The registry folder copied live by cp -a, changed, and synced back by
// rsync -a --delete under running services (a taker of ids in another
// process, an idle thread here that keeps its connection): a new process
// and the running ones go on without a restart, the running ones read what
// was put back, nothing whole is set aside as damaged and no id repeats.
// Then the whole root put back by tar with the suite stopped, after a kill
// -9 left the counter in the runtime file's log: the log came with its file,
// so the counter is the one the copy held.
TEST_F(SpoolTest, PutBacksUnderRunningServicesAndRestoresKeepTheCounter) {
    const std::string root = root_->path();
    const std::string registry = root + "/registry";
    const std::string copy = root + "/copy";
    ASSERT_EQ(mkdir((root + "/MAILBOXES").c_str(), 0700), 0);
    auto run = [](std::vector<std::string> argv) {
        mvtest::ChildProcess child(std::move(argv), false);
        return child.wait();
    };
    Handed handed;
    handed.take(3);
    auto setSettings = [](int keys, DWORD value) {
        for (int i = 0; i < keys; ++i) {
            HKEY key = nullptr;
            std::string name = std::string(MV_PRODUCT_KEY) + "\\S" + std::to_string(i);
            ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegSetValueEx(key, "Setting", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), sizeof value),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
    };
    auto setting = [](int index, DWORD* value) {
        HKEY key = nullptr;
        std::string name = std::string(MV_PRODUCT_KEY) + "\\S" + std::to_string(index);
        LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &key);
        DWORD size = sizeof *value;
        if (rc == ERROR_SUCCESS)
            rc = RegQueryValueEx(key, "Setting", nullptr, nullptr, reinterpret_cast<BYTE*>(value),
                                 &size);
        RegCloseKey(key);
        return rc;
    };
    setSettings(20, 1);
    // A thread of this process that read the hive and stays idle through
    // the put-back (a worker keeps its connection), then reads again.
    struct Idle {
        std::mutex lock;
        std::condition_variable wake;
        bool go = false, read = false;
        DWORD value = 0;
        LONG rc = -1;
        std::thread thread;
    } idle;
    idle.thread = std::thread([&] {
        DWORD ignored = 0;
        EXPECT_EQ(setting(0, &ignored), ERROR_SUCCESS);
        std::unique_lock guard(idle.lock);
        idle.read = true;
        idle.wake.notify_all();
        idle.wake.wait(guard, [&] { return idle.go; });
        // Past the connection's next look at the files.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idle.rc = setting(0, &idle.value);
    });
    {
        std::unique_lock guard(idle.lock);
        idle.wake.wait(guard, [&] { return idle.read; });
    }
    {
        Peer running({"ids-on", "100000"});
        ASSERT_EQ(handed.listen(running, 10), 10);
        ASSERT_EQ(run({"/bin/cp", "-a", registry, copy}), 0);
        setSettings(60, 2);
        handed.take(5);
        // The used marks follow within a second (a copy put back sooner
        // may not be told from the live file).
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        handed.take(1);
        ASSERT_EQ(handed.listen(running, 10), 10);
        ASSERT_EQ(run({"/usr/bin/rsync", "-a", "--delete", copy + "/", registry + "/"}), 0);
        {
            Peer fresh({"ids", "5"});
            EXPECT_EQ(handed.listen(fresh, 5), 5) << "a new process takes ids";
            EXPECT_EQ(fresh.wait(), 0);
        }
        handed.take(5, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        DWORD value = 0;
        EXPECT_EQ(setting(0, &value), ERROR_SUCCESS);
        EXPECT_EQ(value, 1u) << "the running process reads what was put back";
        EXPECT_EQ(setting(40, &value), ERROR_FILE_NOT_FOUND);
        {
            std::lock_guard guard(idle.lock);
            idle.go = true;
        }
        idle.wake.notify_all();
        idle.thread.join();
        EXPECT_EQ(idle.rc, ERROR_SUCCESS);
        EXPECT_EQ(idle.value, 1u) << "an idle connection moves to what was put back";
        EXPECT_EQ(handed.listen(running, 30), 30) << "the running process goes on";
        for (const std::string& name : filesOf(registry))
            EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    }
    EXPECT_EQ(handed.ids.size(), handed.count) << "no id was handed out twice";

    // The whole root by tar, stopped (the last taker killed).
    MvRegCloseHives();
    DWORD last = 0;
    {
        Peer taker({"ids-on", "100000"});
        ASSERT_EQ(handed.listen(taker, 40, &last), 40);
        taker.kill9();
    }
    const std::string archive = root + "/root.tar";
    ASSERT_EQ(run({"/usr/bin/tar", "-C", root, "-cf", archive, "registry", "SPOOL", "MAILBOXES"}),
              0);
    ASSERT_EQ(run({"/bin/rm", "-rf", registry, spool_, root + "/MAILBOXES"}), 0);
    ASSERT_EQ(run({"/usr/bin/tar", "-C", root, "-xpf", archive}), 0);
    EXPECT_GE(lastMsgId(), static_cast<long long>(last)) << "the copy's committed counter";
}

TEST_F(SpoolTest, ConstructMessageId) {
    char buffer[64];
    ASSERT_TRUE(ConstructMessageId("B0000000007", "mx.x.test", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "B0000000007@mx.x.test");

    char small[10];
    EXPECT_FALSE(ConstructMessageId(nullptr, "mx.x.test", small, sizeof small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(lastMsgId(), -1) << "no id is spent on a buffer that cannot hold it";
    EXPECT_FALSE(ConstructMessageId("B1", "h", nullptr, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_FALSE(ConstructMessageId("", "h", buffer, sizeof buffer));

    ASSERT_TRUE(ConstructMessageId(nullptr, nullptr, buffer, sizeof buffer));
    std::string text = buffer;
    EXPECT_EQ(text.substr(0, 12), "B0000000001@");
    EXPECT_GT(text.size(), 12u) << "the machine's name follows the at sign";
}

TEST_F(SpoolTest, EmptyMessageFiles) {
    char path[256];
    int fd = -1;
    ASSERT_TRUE(CreateEmptyMessageFile(spool_.c_str(), nullptr, nullptr, &fd, path, sizeof path));
    EXPECT_EQ(std::string(path), spool_ + "/B0000000001.MSG");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);

    ASSERT_TRUE(
        CreateEmptyMessageFile((spool_ + "/").c_str(), "B9", "MSF", nullptr, path, sizeof path));
    EXPECT_EQ(std::string(path), spool_ + "/B9.MSF");

    // Never opened again or replaced.
    EXPECT_FALSE(
        CreateEmptyMessageFile(spool_.c_str(), "B0000000001", ".MSG", &fd, path, sizeof path));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(mvtest::readFile(spool_ + "/B0000000001.MSG"), "x");

    struct Bad {
        const char* id;
        const char* ext;
    } bad[] = {{"../B1", nullptr}, {".B1", nullptr}, {"", nullptr}, {"B1", "x/y"}, {"B1\n", ""}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.id);
        EXPECT_FALSE(
            CreateEmptyMessageFile(spool_.c_str(), b.id, b.ext, nullptr, path, sizeof path));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    char tiny[8];
    EXPECT_FALSE(CreateEmptyMessageFile(spool_.c_str(), "B2", nullptr, nullptr, tiny, sizeof tiny));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(spoolFiles(), (std::set<std::string>{"B0000000001.MSG", "B9.MSF"}));
}

TEST(DirectoryLockName, SpellingsOfOnePathShareOneName) {
    EXPECT_EQ(postkit::directoryLockName("\\Var\\Spool\\IN\\"),
              postkit::directoryLockName("/var/spool/in"));
    EXPECT_EQ(postkit::directoryLockName("/var/spool/in//"),
              std::string(DIRECTORY_LOCK_MUTEX_PREFIX) + "/var/spool/in");
    std::string deep = "/" + std::string(300, 'a') + "/tail";
    std::string name = postkit::directoryLockName(deep.c_str());
    EXPECT_EQ(name.size(), 260u);
    EXPECT_EQ(name.substr(0, std::strlen(DIRECTORY_LOCK_MUTEX_PREFIX)),
              DIRECTORY_LOCK_MUTEX_PREFIX);
    EXPECT_EQ(name.substr(name.size() - 5), "/tail");
}

// Whether LockDir on another thread takes the folder's lock without waiting.
static bool otherThreadLocks(const std::string& dir) {
    BOOL got = FALSE;
    std::thread([&] {
        HANDLE h = nullptr;
        got = LockDir(dir.c_str(), 0, &h);
        if (got)
            UnlockDir(dir.c_str(), h);
    }).join();
    return got;
}

TEST_F(SpoolTest, LockIsRecursiveForItsThreadOnly) {
    HANDLE first = nullptr, second = nullptr;
    ASSERT_TRUE(LockDir(spool_.c_str(), 0, &first));
    ASSERT_TRUE(LockDir((spool_ + "/").c_str(), 0, &second));
    EXPECT_FALSE(otherThreadLocks(spool_));
    UnlockDir(spool_.c_str(), second);
    EXPECT_FALSE(otherThreadLocks(spool_)) << "locked twice, unlocked once";
    UnlockDir(spool_.c_str(), first);
    EXPECT_TRUE(otherThreadLocks(spool_));

    HANDLE h = nullptr;
    EXPECT_FALSE(LockDir(nullptr, 0, &h));
    EXPECT_FALSE(LockDir(spool_.c_str(), -1, &h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(UnlockDir(spool_.c_str(), nullptr));
    EXPECT_TRUE(UnlockDir(spool_.c_str(), reinterpret_cast<HANDLE>(0x1234)));
}

// A lock opened once and taken often meets LockDir's lock both ways: held
// by another process, then taken over when that one dies; held itself, it
// keeps another thread's LockDir out until released.
TEST_F(SpoolTest, OpenedLockIsTheSameLockAsLockDir) {
    HANDLE opened = OpenDirLock((spool_ + "/").c_str());
    ASSERT_NE(opened, nullptr) << GetLastError();
    {
        Peer holder({"lock", spool_});
        ASSERT_EQ(holder.readLine(), "locked");
        EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        holder.kill9();
        DWORD taken = WaitForSingleObject(opened, 5000);
        EXPECT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;
    }
    EXPECT_FALSE(otherThreadLocks(spool_));
    EXPECT_TRUE(ReleaseMutex(opened));
    EXPECT_TRUE(otherThreadLocks(spool_));
    CloseHandle(opened);
    EXPECT_EQ(OpenDirLock(nullptr), nullptr);
}

TEST_F(SpoolTest, LockOfAnotherProcessTimesOutAndPassesOnWhenItDies) {
    Peer holder({"lock", spool_});
    ASSERT_EQ(holder.readLine(), "locked");
    // Another spelling of the same folder meets the same lock.
    std::string shouted = spool_;
    for (char& c : shouted)
        c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    HANDLE h = nullptr;
    EXPECT_FALSE(LockDir((shouted + "\\").c_str(), 0, &h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_FALSE(LockDir(spool_.c_str(), 200, &h));
    EXPECT_EQ(h, nullptr);

    holder.kill9();
    ASSERT_TRUE(LockDir(spool_.c_str(), 5000, &h)) << GetLastError();
    UnlockDir(spool_.c_str(), h);
}
