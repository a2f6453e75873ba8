// Message directives, the text file helpers under them and the list-server
// address test, on private folders.
#include "services/outbearer/tests/outbearer_fixture.h"

#include <ctime>
#include <fcntl.h>

#include "basekit.h"

using namespace outbearer;

namespace {

// base_ lies inside dir_, so a file put directly in dir_ is outside the base directory yet still
// private to the test.
class Directives : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = mvtest::makeTempDir();
        base_ = dir_ + "/inbox";
        ASSERT_EQ(0, mkdir(base_.c_str(), 0700));
    }
    void TearDown() override {
        // Takes back the timeout AHangingCommandIsKilledWithItsGroup sets. Done here, it happens
        // even when an assertion ends that test early.
        SetExecuteTimeout(0);
        mvtest::removeTree(dir_);
    }
    // What ExpandDirectives writes, as bytes on disk.
    static std::string expand(const std::string& text, const char* address = nullptr,
                              const char* base = nullptr) {
        // A null base marks the text as trusted: its commands run and its includes may name any
        // path. Tests of untrusted texts pass base_.
        HANDLE file = OpenTempFile("TST");
        EXPECT_NE(INVALID_HANDLE_VALUE, file);
        int fd = BK_FD_FROM_HANDLE(file);
        {
            // The inner scope ends the writer before the bytes are read back through the same
            // descriptor.
            CrlfWriter out(fd);
            ExpandDirectives(text.c_str(), address, base, out);
            EXPECT_TRUE(out.flush());
        }
        std::string bytes;
        char buffer[4096];
        // Writing left the shared file offset at the end, so without this the loop would read
        // nothing.
        lseek(fd, 0, SEEK_SET);
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        close(fd);
        return bytes;
    }
    std::string dir_, base_;
};

TEST_F(Directives, TextTable) {
    struct Case {
        const char* Text;
        const char* Address;
        const char* Expected;
    } cases[] = {
        {"Hello", nullptr, "Hello\r\n"},                         // last line gets its line end
        {".dot\n..\nx.y\n", nullptr, "..dot\r\n...\r\nx.y\r\n"}, // leading dots doubled
        {"a\r\nb", nullptr, "a\r\nb\r\n"},                       // CRs of the text skipped
        {"100%% sure", nullptr, "100% sure\r\n"},
        {"50% off, %X", nullptr, "50% off, %X\r\n"}, // not a directive: unchanged
        {"To %address.", "carol@d.test", "To carol@d.test.\r\n"},
        {"To %ADDRESS.", nullptr, "To .\r\n"},
        {"%Address\n", ".x@d.test", "..x@d.test\r\n"}, // an address opening a line too
        {"a%INCLUDE()b", nullptr, "ab\r\n"},           // empty parentheses: nothing
        {"a%INCLUDE b", nullptr, "a b\r\n"},           // no parenthesis: the word only
        {"", nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, expand(c.Text, c.Address)) << c.Text;
}

TEST_F(Directives, TimeAndDateInAnyCase) {
    auto local = [](const char* format) {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char text[64];
        return std::string(text, strftime(text, sizeof text, format, &tm));
    };
    // The clock is read on both sides of the expansion, because the second may turn in between; a
    // match with either reading passes.
    std::string before = local("%x %X");
    std::string got = expand("%date %Time");
    std::string after = local("%x %X");
    EXPECT_TRUE(got == before + "\r\n" || got == after + "\r\n") << got;
}

TEST_F(Directives, IncludesStayInTheBaseDirectory) {
    mvtest::writeFile(base_ + "/subnotes.txt", ".first\nsecond");
    mvtest::writeFile(dir_ + "/secret.txt", "secret\n");
    // The link's own name lies inside the base directory and only its target is outside, so a
    // check of the name alone would let it through.
    ASSERT_EQ(0, symlink((dir_ + "/secret.txt").c_str(), (base_ + "/link").c_str()));
    // A directory is inside the base too, but has no text to include and must give the same answer
    // as a missing file.
    ASSERT_EQ(0, mkdir((base_ + "/sub").c_str(), 0700));
    const std::string notFound = "(File not found)\r\n";
    struct Case {
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"%INCLUDE(sub\\notes.txt)", "..first\r\nsecond\r\n"}, // backslashes left out
        // Text before "(" is skipped; without ")" the name runs to the end.
        {"%include foo(subnotes.txt", "..first\r\nsecond\r\n"},
        {"%INCLUDE(../secret.txt)", notFound},
        {"%INCLUDE(../../../../etc/passwd)", notFound},
        {"%INCLUDE(" + dir_ + "/secret.txt)", notFound},
        {"%INCLUDE(..)", notFound},
        {"%INCLUDE(link)", notFound},
        {"%INCLUDE(sub)", notFound},
        {"%INCLUDE(missing.txt)", notFound},
        {"%EXECUTE(echo hi)", "%EXECUTE(echo hi)\r\n"}, // no commands for the untrusted
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, expand(c.Text, "x@d.test", base_.c_str())) << c.Text;
    // Trusted texts name any file.
    EXPECT_EQ("secret\r\n", expand("%INCLUDE(" + dir_ + "/secret.txt)"));
}

TEST_F(Directives, ExecuteWritesTheOutputDotStuffed) {
    // The output is dot-stuffed like any other text, and "after" starts on a line of its own
    // because the output ended its line.
    EXPECT_EQ("hi\r\n..x\r\nafter\r\n", expand("%EXECUTE(echo hi; echo .x)after"));
    // Parentheses nest: the directive ends at the second ")", not at the one that closes $(echo
    // in).
    EXPECT_EQ("in\r\n tail\r\n", expand("%Execute(echo $(echo in)) tail"));
    // The exit status of 3 does not bring in "(Error executing command)" either.
    EXPECT_EQ("", expand("%EXECUTE(echo oops >&2; exit 3)")); // errors stay out
    EXPECT_EQ("a\r\nb\r\n", expand("a\n%EXECUTE()b"));
}

// The shell's printf repeats '[%s]' for each argument, so the four uses of the address must give
// exactly four bracketed fields. An address split into words would add more.
TEST_F(Directives, AddressesReachTheShellAsData) {
    std::string out = dir_ + "/argv";
    // Exists only if the shell ran a touch hidden in an address. Those addresses write ${IFS}
    // where the command needs a blank, so they contain none themselves.
    std::string marker = dir_ + "/ran";
    // %ADDRESS bare, in double quotes and in single quotes.
    std::string command = "%EXECUTE(printf '[%s]' %ADDRESS x%address \"quoted: %ADDRESS\" "
                          "'single %ADDRESS' > " +
                          out + ")";
    const std::string addresses[] = {
        "'$(id)\"`id`\n@d.test",
        "`touch${IFS}" + marker + "`@vm",
        "$(touch${IFS}" + marker + ")@vm",
        "\"`touch${IFS}" + marker + "`\"@vm",
        "'`touch${IFS}" + marker + "`'@vm",
    };
    for (const std::string& address : addresses) {
        // Removed each round, so the output of the previous address cannot pass for this one's.
        unlink(out.c_str());
        // Nothing reaches the expanded text, since the command sends its output to the file.
        EXPECT_EQ("", expand(command, address.c_str()));
        EXPECT_EQ("[" + address + "][x" + address + "][quoted: " + address + "][single " + address +
                      "]",
                  mvtest::readFile(out))
            << address;
        EXPECT_FALSE(obtest::exists(marker)) << address;
    }
    // The characters that join commands are left out of the address.
    unlink(out.c_str());
    // The characters & | ; < > and the comma go, which turns "a&b|c;d<e>f,g" into "abcdefg".
    EXPECT_EQ("", expand("%EXECUTE(printf '[%s]' %ADDRESS > " + out + ")", "a&b|c;d<e>f,g@d.test"));
    EXPECT_EQ("[abcdefg@d.test]", mvtest::readFile(out));
}

TEST_F(Directives, AHangingCommandIsKilledWithItsGroup) {
    SetExecuteTimeout(300);
    std::string pidFile = dir_ + "/pid";
    // The sleep is a background child of the shell, and $! records its process id. Killing the
    // shell alone would leave it running, which is what the test looks for; wait keeps the shell
    // itself from ending early.
    std::string text = "%EXECUTE(sleep 60 & echo $! > " + pidFile + "; wait)";
    EXPECT_EQ("(Error executing command)\r\n", expand(text));
    pid_t child = std::stoi(mvtest::readFile(pidFile));
    // Gone, or a zombie waiting for whoever inherited it.
    auto ended = [&] {
        // In /proc the state letter follows the name in parentheses, as in "123 (sleep) Z 1". An
        // empty read is taken to mean that the process is gone.
        std::string stat = mvtest::readFile("/proc/" + std::to_string(child) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
    };
    // The child may end a little after expand returns, so it is polled up to 500 times at 10 ms,
    // about five seconds in all.
    for (int i = 0; i < 500 && !ended(); ++i)
        usleep(10000);
    EXPECT_TRUE(ended());
}

TEST(ListServerAddress, Table) {
    struct Case {
        const char* Text;
        bool Expected;
    } cases[] = {
        {"owner-team@d.test", true},
        {"OWNER-team", true},
        {"x-request@d.test", true},
        {"Team <team-REQUEST@d.test>", true},
        {"-request@d.test", false},
        {"team-request", false},
        {"carol@d.test", false},
        {"", false},
        {"carol@d.test, owner-x@d.test", false},
    };
    // The two forms differ: "owner-" needs no domain, while "-request" needs a name before it and
    // an "@" after it. An owner address that comes second in a list does not count.
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected, IsListServerAddress(c.Text)) << c.Text;
    EXPECT_TRUE(IsMailerDaemonAddress("Mail Delivery <MAILER-DAEMON@d.test>"));
    EXPECT_TRUE(IsMailerDaemonAddress("mailer-daemon"));
    EXPECT_FALSE(IsMailerDaemonAddress("daemon@d.test"));
}

TEST_F(Directives, HeaderFieldsAndMarks) {
    std::string path = dir_ + "/m.MSG";
    // Covers a repeated field, where the last To wins, and a folded one, whose second line keeps
    // its blanks while each CRLF becomes "\n". The From after the empty line belongs to the body
    // and must not be found.
    mvtest::writeFile(path, "To: a@d.test\r\nSUBJECT: one\r\n  two\r\nto: b@d.test\r\n"
                            "Precedence: Bulk\r\nList-Post: <mailto:l@d.test>\r\n"
                            "Auto-Submitted: no (human)\r\n\r\nFrom: body@d.test\r\n");
    HeaderFields fields;
    ASSERT_TRUE(ReadMessageHeaderFields(path, &fields));
    EXPECT_EQ("b@d.test\n", fields.To.value_or("?"));
    EXPECT_EQ("one\n  two\n", fields.Subject.value_or("?"));
    EXPECT_FALSE(fields.From.has_value());
    AutomaticMarks marks;
    ASSERT_TRUE(ReadAutomaticMarks(path, &marks));
    // The value is "no (human)": the comment in parentheses does not turn it into a mark.
    EXPECT_FALSE(marks.AutoSubmitted);
    EXPECT_TRUE(marks.BulkPrecedence);
    EXPECT_TRUE(marks.ListField);
    EXPECT_FALSE(marks.Report);
    mvtest::writeFile(path, "Auto-Submitted: auto-generated\r\n"
                            "Content-Type: Multipart/Report; report-type=delivery-status\r\n\r\n");
    ASSERT_TRUE(ReadAutomaticMarks(path, &marks));
    // The same marks object is used again, so ListField being false shows that a read clears what
    // the previous message set.
    EXPECT_TRUE(marks.AutoSubmitted && marks.Report && !marks.ListField);
    EXPECT_FALSE(ReadMessageHeaderFields(dir_ + "/none", &fields));
}

TEST_F(Directives, LongLinesAreCopiedInPieces) {
    std::string path = dir_ + "/long.txt";
    // The 1022 letters fill the first piece exactly, so ".b" opens the next one. Its dot then
    // counts as the start of a line and is doubled, though in the file it stands mid-line.
    std::string line(1022, 'a');
    mvtest::writeFile(path, line + ".b\r\n");
    HANDLE file = OpenTempFile("TST");
    int fd = BK_FD_FROM_HANDLE(file);
    {
        CrlfWriter out(fd);
        EXPECT_TRUE(CopyTextDotStuffed(path, out));
        // The failed copy must also write nothing, as the comparison of all the bytes at the end
        // confirms.
        EXPECT_FALSE(CopyTextDotStuffed(dir_ + "/none", out));
    }
    lseek(fd, 0, SEEK_SET);
    std::string bytes(4096, '\0');
    bytes.resize(static_cast<size_t>(read(fd, bytes.data(), bytes.size())));
    close(fd);
    // A piece without its line end is given one.
    EXPECT_EQ(line + "\r\n..b\r\n", bytes);
}

} // namespace
