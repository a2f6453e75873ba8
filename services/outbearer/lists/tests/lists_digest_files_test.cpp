// Digest files: entry and contents bytes, the frequency, due times and the body.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "testkit/testkit.h"
#include "services/outbearer/lists/digest.h"

using namespace outbearer;

namespace {

// A missing file reads as "" just like an empty one, since nothing is inserted from a stream that
// failed to open. A test that must tell the two apart has to check with access().
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next call reads it. Existing contents are replaced, not extended.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Ten groups of six dashes and nine blanks give 69 characters. With the dot or quote at both ends
// the rule is 71 wide, the same as the "| Message" line between the two rules.
const std::string D = "------ ------ ------ ------ ------ ------ ------ ------ ------ ------";

class DigestFiles : public ::testing::Test {
  protected:
    // Day and hour limits and the subject text are worked out in local time, so the zone is pinned
    // to UTC and tzset() makes the change take effect. Without it the results would depend on the
    // machine.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        dir_ = root_.path() + "/sales-digest";
        ASSERT_EQ(0, ::mkdir(dir_.c_str(), 0700));
    }
    std::string posting(const std::string& name, const std::string& text) {
        std::string path = root_.path() + "/" + name;
        writeFile(path, text);
        return path;
    }
    mvtest::TempRoot root_;
    std::string dir_;
};

// 2026-12-10 23:00:00 UTC and friends.
constexpr time_t kDec10At2300 = 1796943600;
// Only an hour after the other constant but on the next calendar day, which is what separates
// counting days by date from counting 24-hour spans.
constexpr time_t kDec11At0000 = kDec10At2300 + 3600;

} // namespace

TEST(DigestFrequency, Table) {
    // A missing, zero or unreadable number gives one day, and so does a leading zero: "05H" is not
    // five hours. An unknown unit keeps the number but counts days, so "4X" is four days. Blanks
    // and letter case do not matter, and a huge count is capped at 100000.
    struct Row {
        const char* Text;
        char Unit;
        DWORD Count;
    } rows[] = {{"", 'D', 1},     {"0", 'D', 1},  {"2", 'D', 2}, {"2D", 'D', 2},
                {"12h", 'H', 12}, {"1M", 'M', 1}, {"x", 'D', 1}, {" 3 m", 'M', 3},
                {"05H", 'D', 1},  {"4X", 'D', 4}, {"H", 'D', 1}, {"99999999999H", 'H', 100000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Text);
        // Start values that no row expects show that both outputs are set even for unusable text.
        char unit = '?';
        DWORD count = 0;
        ParseDigestFrequency(r.Text, &unit, &count);
        EXPECT_EQ(r.Unit, unit);
        EXPECT_EQ(r.Count, count);
    }
}

TEST_F(DigestFiles, EntriesAndContentsAreByteExact) {
    std::string first = posting("B1.MSG", "From: Alice <alice@d.test>\r\n"
                                          "Subject: Hello\r\n\tfolded  \r\n"
                                          "Date: Thu, 10 Dec 2026 10:00:00 +0000\r\n"
                                          "\r\n"
                                          "line one\r\n"
                                          "..stuffed\r\n"
                                          ".\r\n");
    // This posting has no Subject, From or Date and no closing "." line. Its entry leaves those
    // lines out, and the text up to the end of the file is still taken.
    std::string second = posting("B2.MSG", "To: x@d.test\r\n\r\nno end line\r\n");
    ASSERT_TRUE(AppendDigestEntry(dir_, 1, first, kDec10At2300));
    ASSERT_TRUE(AppendDigestEntry(dir_, 12, second, kDec11At0000));
    std::string blanks(50, ' ');
    // The rule starts with a dot, so it is stored doubled, as "..stuffed" stays doubled:
    // digest.txt holds text already stuffed for sending. The posting's own "." line is dropped and
    // a blank line ends the entry. Blanks after the folded subject are trimmed, and the number is
    // padded to ten columns to keep the box width.
    EXPECT_EQ("\r\n.." + D + ".\r\n| Message 1         " + blanks + "|\r\n'" + D +
                  "'\r\n"
                  "Subject: Hello\r\n\tfolded\r\n"
                  "From:    Alice <alice@d.test>\r\n"
                  "Date:    Thu, 10 Dec 2026 10:00:00 +0000\r\n"
                  "\r\n"
                  "line one\r\n..stuffed\r\n\r\n"
                  "\r\n.." +
                  D + ".\r\n| Message 12        " + blanks + "|\r\n'" + D +
                  "'\r\n"
                  "\r\n"
                  "no end line\r\n\r\n",
              readFile(dir_ + "/digest.txt"));
    EXPECT_EQ("Message   1: Hello\r\n\tfolded\r\n"
              "             from Alice <alice@d.test>\r\n\r\n"
              "Message  12: \r\n\r\n",
              readFile(dir_ + "/dcontent.txt"));
    // The period started with the first entry.
    EXPECT_EQ(kDec10At2300, ReadDigestStart(dir_).value_or(0));
    EXPECT_FALSE(AppendDigestEntry(dir_, 13, root_.path() + "/missing.MSG", kDec11At0000));
}

TEST_F(DigestFiles, DueTimes) {
    writeFile(dir_ + "/digest.txt", "x\r\n");
    // Days count from the midnight that began the start day: 2D from Dec 10 23:00 is due on Dec 12
    // at 00:00, after 25 hours. Hours count from the full hour, so 12h from 10:30 is due at 22:00.
    // Months end on the first, here Jan 1. The file is 3 bytes, so a limit of 2 is exceeded and 3
    // is not; 0 sets no limit.
    struct Row {
        const char* Name;
        const char* Frequency;
        time_t Start;
        time_t Now;
        DWORD MaxSize;
        bool Due;
    } rows[] = {
        {"2D, started yesterday 23:00, today noon", "2D", kDec10At2300, kDec11At0000 + 12 * 3600, 0,
         false},
        {"2D, the next midnight", "2D", kDec10At2300, kDec11At0000 + 86400, 0, true},
        {"0 is daily", "0", kDec10At2300, kDec11At0000, 0, true},
        {"daily, same day", "", kDec11At0000, kDec11At0000 + 23 * 3600, 0, false},
        {"number without unit is days", "3", kDec10At2300, kDec11At0000 + 86400, 0, false},
        {"12h, not yet", "12h", kDec11At0000 + 10 * 3600 + 1800, kDec11At0000 + 21 * 3600 + 3599, 0,
         false},
        {"12h, due", "12h", kDec11At0000 + 10 * 3600 + 1800, kDec11At0000 + 22 * 3600, 0, true},
        {"1M, same month", "1M", kDec10At2300, kDec11At0000 + 20 * 86400, 0, false},
        {"1M, next month", "1M", kDec10At2300, kDec11At0000 + 21 * 86400, 0, true},
        {"too large", "2D", kDec11At0000, kDec11At0000, 2, true},
        {"not too large", "2D", kDec11At0000, kDec11At0000, 3, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.Name);
        ASSERT_TRUE(WriteDigestStart(dir_, r.Start));
        EXPECT_EQ(r.Due, IsDigestDueAt(dir_, r.Frequency, r.MaxSize, r.Now));
    }
    // Without a period start the period begins now.
    ::unlink((dir_ + "/digest.start").c_str());
    EXPECT_FALSE(IsDigestDueAt(dir_, "1H", 0, kDec11At0000 + 7200));
    EXPECT_EQ(kDec11At0000 + 7200, ReadDigestStart(dir_).value_or(0));
    ::unlink((dir_ + "/digest.txt").c_str());
    // Nine days are far past a period of one hour, but with no digest.txt there is nothing to
    // send.
    EXPECT_FALSE(IsDigestDueAt(dir_, "1H", 0, kDec11At0000 + 86400 * 9));
}

// A start written while the clock was a year ahead, then put right: the
// period starts again at the first look, and the digest goes out after one
// period instead of a year.
TEST_F(DigestFiles, AStartFromAClockSetAheadHoldsForOnePeriodOnly) {
    writeFile(dir_ + "/digest.txt", "x\r\n");
    const time_t noon = kDec11At0000 + 12 * 3600;
    ASSERT_TRUE(WriteDigestStart(dir_, noon + 365 * 86400));
    EXPECT_FALSE(IsDigestDueAt(dir_, "1D", 0, noon));
    EXPECT_EQ(noon, ReadDigestStart(dir_).value_or(0));
    // Counted from the corrected start at noon on Dec 11, one day is over at the next midnight,
    // twelve hours later.
    EXPECT_TRUE(IsDigestDueAt(dir_, "1D", 0, kDec11At0000 + 86400));
    // A start a few seconds ahead changes nothing.
    ASSERT_TRUE(WriteDigestStart(dir_, noon + 5));
    EXPECT_FALSE(IsDigestDueAt(dir_, "1D", 0, noon));
    EXPECT_TRUE(IsDigestDueAt(dir_, "1D", 0, kDec11At0000 + 86400));
}

TEST_F(DigestFiles, BodyAndSubject) {
    // The contents file holds plain text, so ".dot" must be stuffed on the way out, while "..sep."
    // in digest.txt is already stuffed and must be copied unchanged.
    writeFile(dir_ + "/dcontent.txt", "Message   1: hi\r\n.dot\r\n\r\n");
    writeFile(dir_ + "/digest.txt", "\r\n..sep.\r\nbody\r\n");
    char path[] = "/tmp/digestbodyXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    bool empty = true;
    ASSERT_TRUE(WriteDigestBody(dir_, true, fd, &empty));
    EXPECT_FALSE(empty);
    std::string body(4096, '\0');
    // pread() takes its own offset, so the position that writing left at the end of the file does
    // not matter.
    body.resize(::pread(fd, body.data(), body.size(), 0));
    EXPECT_EQ("Message   1: hi\r\n..dot\r\n\r\n\r\n..sep.\r\nbody\r\n\r\n.\r\n", body);
    ::close(fd);

    writeFile(dir_ + "/digest.txt", "");
    int fd2 = ::open("/dev/null", O_WRONLY);
    // dcontent.txt still has text here, yet the digest counts as empty because digest.txt has
    // none.
    ASSERT_TRUE(WriteDigestBody(dir_, false, fd2, &empty));
    EXPECT_TRUE(empty);
    ::close(fd2);

    EXPECT_EQ("Digest from 12/10/2026 23:00:00", DigestSubjectText("", kDec10At2300));
    EXPECT_EQ("Sales 2026-12-10", DigestSubjectText("Sales %Y-%m-%d", kDec10At2300));
    ASSERT_TRUE(ResetDigestFiles(dir_, kDec11At0000));
    EXPECT_EQ("", readFile(dir_ + "/digest.txt"));
    EXPECT_NE(0, ::access((dir_ + "/dcontent.txt").c_str(), F_OK));
    EXPECT_EQ(kDec11At0000, ReadDigestStart(dir_).value_or(0));
}

TEST_F(DigestFiles, FileSizeLimitLeavesNoPartialEntry) {
    std::string small = posting("B1.MSG", "Subject: one\r\n\r\nsmall\r\n.\r\n");
    std::string large =
        posting("B2.MSG", "Subject: two\r\n\r\n" + std::string(20000, 'x') + "\r\n.\r\n");
    ASSERT_TRUE(AppendDigestEntry(dir_, 1, small, kDec11At0000));
    std::string before = readFile(dir_ + "/digest.txt");
    std::string contents = readFile(dir_ + "/dcontent.txt");

    struct sigaction ignore {
    }, old{};
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Once it is
    // ignored, the write fails with an error that the append can handle.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    // The limit leaves room for 10000 more bytes while the posting has over 20000, so the entry
    // breaks off partway. Only the soft limit is lowered, which lets it be raised again
    // afterwards.
    limited.rlim_cur = before.size() + 10000;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
    bool appended = AppendDigestEntry(dir_, 2, large, kDec11At0000);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);

    EXPECT_FALSE(appended);
    // The bytes already written must be taken back, and the contents file must not list a message
    // that the digest lacks.
    EXPECT_EQ(before, readFile(dir_ + "/digest.txt"));
    EXPECT_EQ(contents, readFile(dir_ + "/dcontent.txt"));
}
