// Dot-stuffing on buffers and files, against python3's smtplib for the stuffed form.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "basekit.h"
#include "testkit/testkit.h"

namespace {

class DotStuff : public ::testing::Test {
  protected:
    std::string dir = mvtest::makeTempDir();
    ~DotStuff() override { mvtest::removeTree(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string stuffFile(const std::string& plain, bool appendEnd) {
        mvtest::writeFile(path("plain"), plain);
        EXPECT_TRUE(CopyFileDotStuffed(path("plain").c_str(), path("stuffed").c_str(), appendEnd));
        return mvtest::readFile(path("stuffed"));
    }

    std::string unstuffFile(const std::string& stuffed) {
        mvtest::writeFile(path("in"), stuffed);
        EXPECT_TRUE(CopyFileDotUnstuffed(path("in").c_str(), path("out").c_str()));
        return mvtest::readFile(path("out"));
    }

    // What python3's smtplib sends as DATA for the file: quotedata and the
    // terminator.
    std::string pythonData(const std::string& plain) {
        mvtest::writeFile(path("py-in"), plain);
        const char* script = "import smtplib, sys\n"
                             "d = open(sys.argv[1], 'rb').read().decode('latin-1')\n"
                             "q = smtplib.quotedata(d)\n"
                             "if q[-2:] != '\\r\\n': q += '\\r\\n'\n"
                             "q += '.\\r\\n'\n"
                             "open(sys.argv[2], 'wb').write(q.encode('latin-1'))\n";
        int rc =
            mvtest::runProgram({"/usr/bin/python3", "-c", script, path("py-in"), path("py-out")});
        EXPECT_EQ(rc, 0);
        return mvtest::readFile(path("py-out"));
    }
};

// A CRLF text of exactly `size` bytes with lines beginning with "." at the
// given offsets (each offset >= 2 gets a line break just before it).
std::string textWithDots(size_t size, std::initializer_list<size_t> dotLines) {
    std::string text(size, 'a');
    for (size_t i = 40; i + 2 < size; i += 41) {
        text[i] = '\r';
        text[i + 1] = '\n';
    }
    for (size_t at : dotLines) {
        if (at >= 2) {
            text[at - 2] = '\r';
            text[at - 1] = '\n';
        }
        text[at] = '.';
    }
    text[size - 2] = '\r';
    text[size - 1] = '\n';
    return text;
}

// Turns every CR or LF that is not part of a CRLF pair into a letter, so the
// text is the CRLF form that smtplib leaves as it is.
std::string crlfOnly(std::string text) {
    for (size_t i = 0; i < text.size(); ++i) {
        bool pairedCr = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
        bool pairedLf = text[i] == '\n' && i > 0 && text[i - 1] == '\r';
        if ((text[i] == '\r' && !pairedCr) || (text[i] == '\n' && !pairedLf))
            text[i] = 'c';
    }
    return text;
}

TEST_F(DotStuff, MatchesSmtplibAndRoundTripsAtBlockBorders) {
    for (size_t size : {1023u, 1024u, 1025u}) {
        for (auto dots :
             {std::initializer_list<size_t>{0, 1020}, std::initializer_list<size_t>{1019, 1021},
              std::initializer_list<size_t>{500, 1018}}) {
            std::string plain = textWithDots(size, dots);
            // A line holding only "." inside the data as well.
            plain = crlfOnly(plain.replace(200, 5, "\r\n.\r\n"));
            std::string stuffed = stuffFile(plain, true);
            EXPECT_EQ(stuffed, pythonData(plain)) << size;
            EXPECT_EQ(unstuffFile(stuffed), plain) << size;
        }
    }
}

TEST_F(DotStuff, EndOfDataLineSplitAcrossBlocks) {
    // The stuffed body ends with CRLF at every offset around the first block's
    // end, so the final ".\r\n" falls whole in the block, across its edge after
    // the ".", after the "." and CR, and whole in the next block.
    for (size_t body = 1016; body <= 1028; ++body) {
        std::string plain = crlfOnly(textWithDots(body, {300}));
        std::string stuffed = stuffFile(plain, true);
        EXPECT_EQ(unstuffFile(stuffed), plain) << body;
    }
}

TEST_F(DotStuff, StuffedDoubleDotSplitAtABlockEdge) {
    // ".." with the second dot the block's first byte, and with both dots
    // the block's last bytes and the rest of the line in the next block.
    for (size_t at : {1022u, 1023u}) {
        std::string stuffed(at, 'a');
        stuffed[at - 2] = '\r';
        stuffed[at - 1] = '\n';
        stuffed += "..rest\r\n.\r\n";
        std::string plain = stuffed.substr(0, at) + ".rest\r\n";
        EXPECT_EQ(unstuffFile(stuffed), plain) << at;
    }
}

TEST_F(DotStuff, SmallCases) {
    struct Case {
        std::string plain;
        bool appendEnd;
        std::string stuffed;
    } cases[] = {
        {"", true, ".\r\n"},
        {"", false, ""},
        {"no break", true, "no break\r\n.\r\n"},
        {".first\r\n", true, "..first\r\n.\r\n"},
        {"a\r.b\r\n", false, "a\r.b\r\n"}, // a lone CR does not start a line
        {"a\n.b\n", false, "a\n..b\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stuffFile(c.plain, c.appendEnd), c.stuffed) << c.plain;

    EXPECT_EQ(unstuffFile(".\r\n"), "");
    EXPECT_EQ(unstuffFile("..\r\n.\r\n"), ".\r\n");
    EXPECT_EQ(unstuffFile("a\r\n.\r\nafter\r\n"), "a\r\n\r\nafter\r\n"); // not the last line
}

TEST_F(DotStuff, EmptySourceAndFailuresRemoveTheTarget) {
    mvtest::writeFile(path("empty"), "");
    EXPECT_FALSE(CopyFileDotUnstuffed(path("empty").c_str(), path("out").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_NE(access(path("out").c_str(), F_OK), 0);

    // A directory opens but cannot be read: the half-made target goes.
    EXPECT_FALSE(CopyFileDotStuffed(dir.c_str(), path("out").c_str(), TRUE));
    EXPECT_NE(GetLastError(), 0u);
    EXPECT_NE(access(path("out").c_str(), F_OK), 0);

    EXPECT_FALSE(CopyFileDotStuffed(path("missing").c_str(), path("out").c_str(), TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(DotStuffBuffer, FlagCarriesAndShortOutputChangesNothing) {
    BOOL lineStart = TRUE;
    char out[16];
    DWORD length = sizeof out;
    ASSERT_TRUE(DotStuffBuffer("x\n", 2, out, &length, &lineStart));
    EXPECT_EQ(length, 2u);
    EXPECT_TRUE(lineStart);
    length = sizeof out;
    ASSERT_TRUE(DotStuffBuffer(".y", 2, out, &length, &lineStart));
    EXPECT_EQ(std::string(out, length), "..y");
    EXPECT_FALSE(lineStart);

    lineStart = TRUE;
    length = 3;
    EXPECT_FALSE(DotStuffBuffer(".\n.", 3, out, &length, &lineStart));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(length, 3u);
    EXPECT_TRUE(lineStart);
    length = 5;
    EXPECT_TRUE(DotStuffBuffer(".\n.", 3, out, &length, &lineStart));
    EXPECT_EQ(std::string(out, length), "..\n..");
}

TEST(DotStuffStream, WorksOnAnonymousTempFiles) {
    HANDLE in = OpenTempFile("DSN");
    HANDLE out = OpenTempFile("DSN");
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    int inFd = BK_FD_FROM_HANDLE(in), outFd = BK_FD_FROM_HANDLE(out);
    ASSERT_EQ(write(inFd, ".a\r\nb", 5), 5);
    lseek(inFd, 0, SEEK_SET);
    DWORD written = 0;
    ASSERT_TRUE(DotStuffStream(in, out, TRUE, &written));
    EXPECT_EQ(written, 11u);
    char buffer[32] = {};
    ASSERT_EQ(pread(outFd, buffer, sizeof buffer, 0), 11);
    EXPECT_STREQ(buffer, "..a\r\nb\r\n.\r\n");
    close(inFd);
    close(outFd);
    EXPECT_FALSE(DotStuffStream(INVALID_HANDLE_VALUE, out, TRUE, &written));
}

} // namespace
