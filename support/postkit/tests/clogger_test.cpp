// CLogger: levels and line prefixes, the fall-back file, buffered logs, and
// lines from several processes landing whole in one file.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testkit/testkit.h"
#include "support/postkit/clogger.h"

namespace {

// Drives CLogger through its public calls and judges it by the files it leaves in a fresh
// temporary root. Most tests take the same path: SetFile names the file, SetLevels picks what
// passes, then Write adds a line at once, or OpenBuffer, WriteBuffered and CloseBuffer hold lines
// back for later. The file's text, or its absence, is then compared with what was expected. The
// last two tests start four helper processes on one file through runWriters and look for torn or
// mixed lines.
class LoggerTest : public ::testing::Test {
  protected:
    std::string file(const std::string& name) const { return root_.path() + "/" + name; }
    std::string read(const std::string& name) const { return mvtest::readFile(file(name)); }
    bool exists(const std::string& name) const { return access(file(name).c_str(), F_OK) == 0; }

    mvtest::TempRoot root_;
};

// Splits at line feeds and drops them. "a\nb\n" gives two entries, and so does "a\nb", so a count
// alone does not prove that the last line was ended.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Starts at the colon that follows the eight-character level name and ends with the space before
// the text. Users put "\\(" and the padded name in front, so a line such as "(Debug   :01234) ..."
// matches.
const std::string kStamp = R"(:\d{5,}\) \d{1,2}/\d{1,2}/\d{4} \d{1,2}:\d{2}:\d{2} )";

struct LevelCase {
    WORD mask;
    // Wider than the mask, so that a row can also set bits above the low 16.
    DWORD level;
    const char* name; // nullptr: not written
};

TEST_F(LoggerTest, LevelsDecideWhatIsWrittenAndNameTheLine) {
    const LevelCase cases[] = {
        {LoggerDebug, LoggerDebug, "Debug   "},
        {0, LoggerInfo, "Info    "}, // written whatever the mask
        {0, LoggerDebug, nullptr},
        {LoggerWarning, LoggerMemory, nullptr},
        {LoggerCritical | LoggerError, LoggerError, "Error   "},
        {0xFFFF, LoggerCritical, "CRITICAL"},
        {0xFFFF, LoggerMemory, "Memory  "},
        {0xFFFF, LoggerWarning, "Warning "},
        {0xFFFF, LoggerRadius, "Radius  "},
        {0xFFFF, LoggerReject, "Reject  "},
        {0xFFFF, 512, "        "},                        // no such level: empty name
        {LoggerDebug, 0x10000 | LoggerDebug, "Debug   "}, // only the low 16 bits count
    };
    int row = 0;
    for (const LevelCase& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row));
        // Each row gets its own file, since a file left by an earlier row would spoil the check
        // that nothing was written. The trace above uses the number before it is raised here, so
        // both show the same row.
        const std::string name = "levels" + std::to_string(row++) + ".log";
        CLogger log;
        ASSERT_EQ(log.SetFile(file(name).c_str()), DWORD{TRUE});
        log.SetLevels(c.mask);
        log.Write(c.level, "value %d", 7);
        // A refused line does not even create the file. The continue also keeps a null name out of
        // the std::string built below.
        if (!c.name) {
            EXPECT_FALSE(exists(name));
            continue;
        }
        // regex_match must cover the whole text, so this also proves that there is exactly one
        // line and that it ends in a line feed.
        const std::regex expected("\\(" + std::string(c.name) + kStamp + "value 7\n");
        EXPECT_TRUE(std::regex_match(read(name), expected)) << read(name);
    }
}

TEST_F(LoggerTest, ContinuationLinesAndLongTexts) {
    CLogger log;
    log.SetFile(file("debug.log").c_str());
    log.SetLevels(0xFFFF);
    log.Write(LoggerDebugTab, "continued");
    // The text is cut to 2047 characters. The prefix is not part of that count, as the pattern
    // below shows.
    log.Write(LoggerDebug, "%s", std::string(3000, 'z').c_str());
    const std::vector<std::string> got = lines(read("debug.log"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "\tcontinued"); // a tab and no time stamp
    EXPECT_TRUE(std::regex_match(got[1], std::regex("\\(Debug   " + kStamp + "z{2047}")));
}

TEST_F(LoggerTest, CallbackSeesFailuresAndWarningsOnly) {
    // Declared before the logger, so it outlives the logger that holds its address as context.
    std::vector<std::string> seen;
    CLogger log;
    log.SetFile(file("debug.log").c_str());
    log.SetLevels(0xFFFF);
    log.SetCallback(
        [](DWORD kind, void* context, const char* text, DWORD r1, DWORD r2) {
            EXPECT_EQ(kind, 1u);
            EXPECT_EQ(r1 + r2, 0u);
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        },
        &seen);
    // Nine single-bit levels, all let through by the mask. Only 1, 2, 16 and 32 may reach the
    // callback.
    for (DWORD level : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u, 256u})
        log.Write(level, "level %u", level);
    char buffer[512];
    const DWORD id = log.OpenBuffer(buffer, sizeof buffer);
    log.WriteBuffered(id, LoggerError, "buffered error");
    log.WriteBuffered(id, LoggerDebug, "buffered debug");
    // No buffer has this id, so the line takes the direct way. Comparing the whole vector below
    // would show a second report of it.
    log.WriteBuffered(999999, LoggerWarning, "unbuffered warning"); // through Write: once
    log.CloseBuffer(id);
    EXPECT_EQ(seen, (std::vector<std::string>{"level 1", "level 2", "level 16", "level 32",
                                              "buffered error", "unbuffered warning"}));
}

TEST_F(LoggerTest, NothingBeforeSetFileAndErrorLogWhenTheFileCannotOpen) {
    {
        CLogger log;
        log.SetLevels(0xFFFF);
        log.Write(LoggerInfo, "before any file"); // no file yet: nothing happens
        char buffer[64];
        // Without a file no buffer is registered either, and 0 is the answer for "no id".
        EXPECT_EQ(log.OpenBuffer(buffer, sizeof buffer), 0u);
        EXPECT_FALSE(exists("default.log"));

        // The folder does not exist, yet the call succeeds: the name is only stored, and opening
        // waits for the first line.
        EXPECT_EQ(log.SetFile(file("no/such/folder/debug.log").c_str()), DWORD{TRUE});
        // Its mutexes and folder are made by the first line, not by SetFile.
        log.FlushAll();
        // These two checks must come before the first Write, which creates the LOGS folder.
        EXPECT_FALSE(exists("run"));
        EXPECT_FALSE(exists("LOGS"));
        // Too long: refused, and the file stays the one it was.
        EXPECT_EQ(log.SetFile(("/" + std::string(300, 'p')).c_str()), DWORD{FALSE});
        // Read straight after the refused call, before another call can replace the error code.
        EXPECT_EQ(GetLastError(), DWORD{ERROR_FILENAME_EXCED_RANGE});
        log.Write(LoggerInfo, "fell back");
        // A link at the name is not followed: the line goes to error.log.
        mvtest::writeFile(file("target.log"), "");
        // The target exists and could be written, so only the link itself can be the reason for
        // falling back.
        ASSERT_EQ(symlink(file("target.log").c_str(), file("linked.log").c_str()), 0);
        log.SetFile(file("linked.log").c_str());
        log.Write(LoggerInfo, "not through the link");
    }
    // Both fall-back lines stand in one file in the order written, so the second was appended and
    // did not replace the first.
    EXPECT_TRUE(std::regex_match(read("LOGS/error.log"),
                                 std::regex("\\(Info    " + kStamp + "fell back\n\\(Info    " +
                                            kStamp + "not through the link\n")))
        << read("LOGS/error.log");
    EXPECT_EQ(read("target.log"), "");
    EXPECT_FALSE(exists("error.log")) << "nothing in the current folder";
}

TEST_F(LoggerTest, BufferedLogsCollectLinesUntilWrittenOut) {
    CLogger log;
    log.SetFile(file("debug.log").c_str());
    log.SetLevels(LoggerDebug | LoggerDebugTab);

    char refused[16];
    EXPECT_EQ(log.OpenBuffer(nullptr, 100), 0u);
    // 0x10000 cut to 16 bits is 0, so the size counts as none, and the 16-byte array is never used
    // at the claimed length.
    EXPECT_EQ(log.OpenBuffer(refused, 0x10000), 0u); // low 16 bits are 0

    char buffer[1000];
    const DWORD id = log.OpenBuffer(buffer, sizeof buffer);
    ASSERT_NE(id, 0u);
    log.WriteBuffered(id, LoggerDebug, "first");
    log.WriteBuffered(id, LoggerDebugTab, "second");
    // LoggerInfo is not in the mask, but it passes here just as it does in Write.
    log.WriteBuffered(id, LoggerInfo, "third");
    EXPECT_FALSE(exists("debug.log"));

    EXPECT_EQ(log.CloseBuffer(id), 1);
    const std::vector<std::string> got = lines(read("debug.log"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("first"), std::string::npos);
    EXPECT_EQ(got[1], "\tsecond");
    EXPECT_NE(got[2].find("(Info    :"), std::string::npos);

    // The first close dropped the id, so a second one returns 0 and adds nothing. The line count
    // below stays at three.
    EXPECT_EQ(log.CloseBuffer(id), 0); // forgotten
    EXPECT_EQ(log.CloseBuffer(424242), 0);
    EXPECT_EQ(lines(read("debug.log")).size(), 3u);
}

TEST_F(LoggerTest, AFullBufferIsWrittenOutBeforeTheNextLine) {
    CLogger log;
    log.SetFile(file("debug.log").c_str());
    log.SetLevels(LoggerDebug | LoggerDebugTab);

    char buffer[200];
    const DWORD id = log.OpenBuffer(buffer, sizeof buffer);
    log.WriteBuffered(id, LoggerDebugTab, "short");
    EXPECT_FALSE(exists("debug.log"));
    // A 100-byte line leaves less than 128 bytes behind it: out goes "short" first.
    log.WriteBuffered(id, LoggerDebugTab, "%s", std::string(98, 'L').c_str());
    EXPECT_EQ(read("debug.log"), "\tshort\n");
    // The buffer is filled again from its start and ends in a null byte, so it can be read as a C
    // string.
    EXPECT_EQ(std::string(buffer), "\t" + std::string(98, 'L') + "\n");

    // A line that would not fit even into the emptied buffer goes straight to
    // the file, after what the buffer held: the order stays.
    log.WriteBuffered(id, LoggerDebugTab, "%s", std::string(250, 'B').c_str());
    const std::string all =
        "\tshort\n\t" + std::string(98, 'L') + "\n\t" + std::string(250, 'B') + "\n";
    EXPECT_EQ(read("debug.log"), all);

    // The buffer is empty by now, but its id is still known: the result is 1 and the file does not
    // change.
    EXPECT_EQ(log.CloseBuffer(id), 1);
    EXPECT_EQ(read("debug.log"), all);
}

TEST_F(LoggerTest, ALineStaysInTheBufferWhileItAndTheSpareRoomFit) {
    // A 200-byte buffer holding "\tA\n": a tab and text of 69 bytes leave
    // exactly 128 behind them and are added; one byte more writes the buffer
    // out first. The line feed is not counted.
    const struct {
        // The buffer already holds 3 bytes. With 68 characters and the tab, 200 - 3 - 69 = 128
        // remain and the line is added; with 69, only 127 remain and "\tA\n" goes out first.
        size_t textLength;
        bool writtenOut;
    } rows[] = {{68, false}, {69, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.textLength);
        const std::string name = "room" + std::to_string(row.textLength) + ".log";
        CLogger log;
        log.SetFile(file(name).c_str());
        log.SetLevels(LoggerDebugTab);
        char buffer[200];
        const DWORD id = log.OpenBuffer(buffer, sizeof buffer);
        log.WriteBuffered(id, LoggerDebugTab, "A");
        log.WriteBuffered(id, LoggerDebugTab, "%s", std::string(row.textLength, 'x').c_str());
        // Has to be checked before CloseBuffer, which creates the file in both rows.
        EXPECT_EQ(exists(name), row.writtenOut);
        EXPECT_EQ(log.CloseBuffer(id), 1);
        EXPECT_EQ(read(name), "\tA\n\t" + std::string(row.textLength, 'x') + "\n");
    }
}

TEST_F(LoggerTest, FlushAllWritesEveryBufferAndForgetsThem) {
    CLogger log;
    log.SetFile(file("debug.log").c_str());
    log.SetLevels(LoggerDebug | LoggerDebugTab);
    char one[256], two[256];
    const DWORD a = log.OpenBuffer(one, sizeof one);
    const DWORD b = log.OpenBuffer(two, sizeof two);
    EXPECT_NE(a, b);
    log.WriteBuffered(a, LoggerDebugTab, "from a");
    log.WriteBuffered(b, LoggerDebugTab, "from b");
    log.FlushAll();
    EXPECT_EQ(read("debug.log"), "\tfrom a\n\tfrom b\n");
    // FlushAll drops the ids as well as writing the lines, so closing afterwards finds nothing.
    EXPECT_EQ(log.CloseBuffer(a), 0);
    EXPECT_EQ(log.CloseBuffer(b), 0);
}

TEST_F(LoggerTest, BackslashAndUnderscoreNamesShareOneFileMutex) {
    CLogger holder, writer;
    // On Linux a backslash is an ordinary character in a file name, so these are two different
    // files. They still share one mutex, and holding it for one blocks writes to the other.
    holder.SetFile(file("x\\y.log").c_str());
    writer.SetFile(file("x_y.log").c_str());
    writer.SetLevels(LoggerDebug);
    ASSERT_EQ(holder.LockFile(), DWORD{WAIT_OBJECT_0});
    // The write blocks until the mutex is released, so it needs a thread of its own while this one
    // stays free to unlock.
    std::thread other([&writer] { writer.Write(LoggerDebug, "after the lock"); });
    usleep(200 * 1000);
    EXPECT_FALSE(exists("x_y.log")); // still waiting for the holder's mutex
    EXPECT_TRUE(holder.UnlockFile());
    // Joining first makes sure that the line is complete before the file is read.
    other.join();
    EXPECT_NE(read("x_y.log").find("after the lock"), std::string::npos);
}

// Runs four helper processes at once on the same path, tagged P0 to P3, and returns the lines they
// left. Each has its own thread because runProgram waits for its program to end; called in turn,
// the writers would never overlap.
std::vector<std::string> runWriters(const std::string& mode, const std::string& path, int count) {
    std::vector<std::thread> threads;
    // Each thread fills only its own slot, so no lock is needed. The -1 shows up as a failure if a
    // slot is never filled.
    std::vector<int> status(4, -1);
    for (int p = 0; p < 4; ++p)
        threads.emplace_back([&, p] {
            status[p] = mvtest::runProgram({mvtest::binDir() + "/postkit_crashchild", mode, path,
                                            std::to_string(count), "P" + std::to_string(p)});
        });
    for (std::thread& t : threads)
        t.join();
    // Not an ASSERT, because those can only be used in functions that return void.
    EXPECT_EQ(status, std::vector<int>(4, 0));
    return lines(mvtest::readFile(path));
}

TEST_F(LoggerTest, FourProcessesLeaveWholeLines) {
    const std::vector<std::string> got = runWriters("lines", file("shared.log"), 1000);
    ASSERT_EQ(got.size(), 4000u);
    const std::regex whole("\\(Debug   " + kStamp + "(P[0-3]) line (\\d{4}) x{60}");
    std::map<std::string, int> next;
    for (const std::string& line : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        EXPECT_EQ(std::stoi(m[2]), next[m[1]]++) << line; // each writer's lines in order
    }
    for (int p = 0; p < 4; ++p)
        EXPECT_EQ(next["P" + std::to_string(p)], 1000);
}

TEST_F(LoggerTest, FourProcessesLeaveWholeBufferedBlocks) {
    const std::vector<std::string> got = runWriters("blocks", file("blocks.log"), 50);
    ASSERT_EQ(got.size(), 4u * 50 * 10);
    const std::regex line("\\(Debug   " + kStamp + "(P[0-3]) block (\\d{4}) line (\\d)");
    // Steps of ten work only if blocks never mix: entry 0, 10, 20 and so on must each open a
    // block. The helper's ten short lines fit its 4096-byte buffer, so CloseBuffer writes them in
    // one go.
    for (size_t i = 0; i < got.size(); i += 10) {
        std::smatch first;
        ASSERT_TRUE(std::regex_match(got[i], first, line)) << got[i];
        for (size_t k = 0; k < 10; ++k) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(got[i + k], m, line)) << got[i + k];
            // Same writer and same block number as the first line of the ten; a line from another
            // process in between would differ in one of them.
            EXPECT_EQ(m[1], first[1]);
            EXPECT_EQ(m[2], first[2]);
            EXPECT_EQ(std::stoul(m[3]), k);
        }
    }
}

} // namespace
