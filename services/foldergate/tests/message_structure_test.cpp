// The message structure parser, its cache file and the stored-text copier (no server).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "testkit/testkit.h"
#include "services/foldergate/message_structure.h"
#include "services/foldergate/structure_cache.h"
#include "services/foldergate/tests/stored_text.h"

namespace {

using namespace foldergate;
using fgtest::stuff;

class Structure : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/mvstructXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        dirFd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd_, 0);
    }
    void TearDown() override {
        close(dirFd_);
        std::string command = "rm -rf " + dir_;
        ASSERT_EQ(0, system(command.c_str()));
    }
    void write(const std::string& name, const std::string& bytes) {
        mvtest::writeFile(dir_ + "/" + name, bytes);
    }
    // The parse of text stored under name.
    MessageStructure parse(const std::string& text, const std::string& name = "B1.MSG") {
        write(name, stuff(text));
        int fd = openat(dirFd_, name.c_str(), O_RDONLY);
        MessageStructure s;
        EXPECT_TRUE(ParseMessageStructure(fd, 7, &s));
        close(fd);
        return s;
    }
    std::string dir_;
    int dirFd_ = -1;
};

// "type/subtype size lines" and the children in parentheses.
std::string describe(const MessageStructure& s, uint32_t index = 0, int depth = 0) {
    const PartRecord& r = s.Records[index];
    std::string out = std::string(s.Text(r.Type) ? s.Text(r.Type) : "-") + "/" +
                      (s.Text(r.Subtype) ? s.Text(r.Subtype) : "-") + " " +
                      std::to_string(r.BodySize) + " " + std::to_string(r.Lines);
    if (r.FirstChild != 0 && depth < 4) {
        out += " (";
        for (uint32_t c = r.FirstChild; c != 0; c = s.Records[c].NextSibling)
            out += describe(s, c, depth + 1) + (s.Records[c].NextSibling ? ", " : "");
        out += ")";
    }
    return out;
}

const std::string kNested =
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
    "--inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain\r\n"
    "--inner\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n\r\n"
    "Subject: inside\r\nContent-Type: multipart/mixed; boundary=b2\r\n\r\n"
    "--b2\r\n\r\nfirst\r\n--b2\r\nContent-Type: image/gif\r\n\r\nGIF\r\n--b2--\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

TEST_F(Structure, ShapesOfRealMailAndHostileOnes) {
    std::string longHeader;
    for (int i = 0; longHeader.size() < 12 * 1024; ++i)
        longHeader += "Received: from relay" + std::to_string(i) + " by mx\r\n\tfor x\r\n";
    std::string nested;
    for (int i = 0; i < 10000; ++i)
        nested += "Content-Type: multipart/mixed; boundary=n" + std::to_string(i) + "\r\n\r\n--n" +
                  std::to_string(i) + "\r\n";
    struct Case {
        const char* Name;
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"no content type", "Subject: x\r\n\r\n..dots\r\nline\r\n", "TEXT/PLAIN 14 2"},
        {"only the terminating line", "Subject: x\r\n\r\n", "TEXT/PLAIN 0 0"},
        {"header without body", "Subject: x\r\nFrom: a@b", "TEXT/PLAIN 0 0"},
        {"nested multiparts, message/rfc822, preamble and epilogue", kNested,
         "multipart/mixed 382 29 (multipart/alternative 120 8 (text/plain 5 0, text/html 11 "
         "0), message/rfc822 122 10 (multipart/mixed 59 7 (TEXT/PLAIN 5 0, image/gif 3 0)))"},
        {"boundary prefix of a longer one",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--bb\r\n"
         "--b\r\n\r\ntwo\r\n--b--\r\n",
         "multipart/mixed 37 8 (TEXT/PLAIN 9 1, TEXT/PLAIN 3 0)"},
        {"8-bit and NUL bytes",
         std::string("Content-Type: text/plain; charset=\"utf-8\"\r\n\r\n\xC3\xA9t\xC3\xA9\0\r\n",
                     52),
         "text/plain 9 1"},
        {"12 KiB header with Content-Type last",
         longHeader + "Content-Type: text/html\r\n\r\n<b>x</b>\r\n", "text/html 10 1"},
        {"missing closing delimiter",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n"
         "Content-Type: text/html\r\n\r\ntwo\r\n",
         "multipart/mixed 49 7 (TEXT/PLAIN 3 0, text/html 3 0)"},
        {"closing delimiter before any part",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b--\r\n", "multipart/mixed 7 1"},
        {"digest parts without a type are messages, a nested part text",
         "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n\r\n1\r\n"
         "--d\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--d\r\nContent-Type: multipart/mixed; "
         "boundary=m\r\n\r\n--m\r\n\r\nthree\r\n--m--\r\n--d--\r\n",
         "multipart/digest 142 17 (MESSAGE/RFC822 17 2 (TEXT/PLAIN 1 0), text/plain 3 0, "
         "multipart/mixed 19 3 (TEXT/PLAIN 5 0))"},
        // The parent's cut terminating line held the delimiter line's end.
        {"delimiter line ending past its record",
         "Content-Type: multipart/digest; boundary=dg\r\n\r\n--dg\r\n\r\nSubject: one\r\n"
         "Content-Type: multipart/mixed; boundary=in\r\n\r\n--in\r\n",
         "multipart/digest 74 6 (MESSAGE/RFC822 64 3 (multipart/mixed 4 0))"},
        {"parameters: doubled quote, token then blank ends the list",
         "Content-Type: text/plain; name=\"a\"\"b\"; charset=x ; name=late\r\n\r\nq\r\n",
         "text/plain 3 1"},
    };
    for (const Case& c : cases) {
        MessageStructure parsed = parse(c.Text);
        EXPECT_EQ(c.Expected, describe(parsed)) << c.Name;
        // Every shape reads back from its cache file: each part within its parent.
        MessageStructure loaded;
        EXPECT_TRUE(DecodeStructureCache(EncodeStructureCache(parsed), parsed.Records[0].Length, 7,
                                         &loaded))
            << c.Name;
    }

    MessageStructure params = parse(cases[11].Text);
    EXPECT_STREQ("a\"b", params.Text(params.Records[0].Name));
    EXPECT_STREQ("x", params.Text(params.Records[0].Charset));

    // The header's real end: the body starts after the 12 KiB header.
    MessageStructure big = parse(cases[6].Text);
    EXPECT_EQ(longHeader.size() + strlen("Content-Type: text/html\r\n\r\n"),
              big.Records[0].BodyStart);
    // The terminating line ends a body-less header.
    MessageStructure bare = parse(cases[2].Text);
    EXPECT_EQ(strlen("Subject: x\r\nFrom: a@b\r\n"), bare.Records[0].BodyStart);

    // 10,000 nested levels: 64 are split, the rest is a leaf's body.
    MessageStructure deep = parse(nested + "x\r\n");
    int levels = 0;
    for (uint32_t i = 0; i != 0 || levels == 0; i = deep.Records[i].FirstChild) {
        ++levels;
        if (deep.Records[i].FirstChild == 0)
            break;
    }
    EXPECT_EQ(kMaxPartDepth + 1, levels);
    // A message/rfc822 part's child starts at its body.
    MessageStructure shapes = parse(kNested);
    for (const PartRecord& r : shapes.Records)
        if (shapes.IsMessageRfc822(r)) {
            EXPECT_EQ(r.BodyStart, shapes.Records[r.FirstChild].Start);
        }
}

// The unstuffed text, as the copier must produce it.
std::string unstuffed(const std::string& text) {
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 ? text : text + "\r\n";
}

TEST_F(Structure, CopyUndoesStuffingAcrossWindowsWithSkipsAndLimits) {
    // Lines of dots placed so that every sequence straddles a window edge somewhere.
    std::string text = "Subject: dots\r\n\r\n";
    for (int i = 0; text.size() < 3 * kWindowSize; ++i)
        text += std::string(static_cast<size_t>(i % 7), '.') +
                std::string(static_cast<size_t>(i % 13), 'x') + "\r\n";
    text += ".\r.x\r\n";
    write("B2.MSG", stuff(text));
    std::string expected = unstuffed(text);
    int fd = openat(dirFd_, "B2.MSG", O_RDONLY);
    struct stat st {};
    fstat(fd, &st);
    struct Case {
        uint64_t Skip;
        int64_t Limit;
    } cases[] = {{0, -1},
                 {0, 10},
                 {1, 8191},
                 {8190, 5},
                 {8191, 8193},
                 {expected.size() - 1, 100},
                 {expected.size(), 10},
                 {0, 0}};
    for (const Case& c : cases) {
        StoredTextCursor cursor;
        cursor.Fd = fd;
        cursor.End = static_cast<uint64_t>(st.st_size);
        cursor.Skip = c.Skip;
        cursor.Limit = c.Limit;
        std::string out;
        int calls = 0;
        while (!CopyStoredText(cursor, &out))
            ++calls;
        size_t from = std::min<size_t>(c.Skip, expected.size());
        std::string want =
            expected.substr(from, c.Limit < 0 ? std::string::npos : static_cast<size_t>(c.Limit));
        EXPECT_EQ(want, out) << c.Skip << " " << c.Limit;
        EXPECT_LE(calls, 5);
    }
    uint64_t lines = 0, bytes = 0;
    MeasureStoredText(fd, 0, static_cast<uint64_t>(st.st_size), &lines, &bytes);
    EXPECT_EQ(expected.size(), bytes);
    close(fd);
}

TEST_F(Structure, TheCacheFileIsUsedOnlyWhenWholeNewerAndOfTheSameUid) {
    write("B3.MSG", stuff(kNested));
    std::unique_ptr<MessageStructure> first = GetMessageStructure(dirFd_, "B3.MSG", 42);
    ASSERT_NE(nullptr, first);
    std::string cache = mvtest::readFile(dir_ + "/B3.stc");
    ASSERT_EQ(EncodeStructureCache(*first), cache);
    // The layout: header words, records, the pool's offset.
    uint32_t words[15];
    std::memcpy(words, cache.data(), sizeof words);
    EXPECT_EQ(18u, words[0]);
    EXPECT_EQ(140u, words[1]);
    EXPECT_EQ(80u, words[2]);
    EXPECT_EQ(first->Records.size(), words[4]);
    EXPECT_EQ(0u, words[5]);
    EXPECT_EQ(60u + 80u * words[4], words[11]);
    EXPECT_EQ(42u, words[14]);
    std::string expected = describe(*first);

    auto damaged = [&](const char* name, std::string bytes) {
        write("B3.stc", bytes);
        timespec future[2] = {{0, UTIME_OMIT}, {time(nullptr) + 3600, 0}};
        utimensat(dirFd_, "B3.stc", future, 0);
        std::unique_ptr<MessageStructure> again = GetMessageStructure(dirFd_, "B3.MSG", 42);
        ASSERT_NE(nullptr, again) << name;
        EXPECT_EQ(expected, describe(*again)) << name;
        EXPECT_EQ(cache, mvtest::readFile(dir_ + "/B3.stc")) << name << ": rewritten";
    };
    auto withWord = [&](size_t at, uint32_t value) {
        std::string bytes = cache;
        std::memcpy(&bytes[at], &value, 4);
        return bytes;
    };
    damaged("truncated", cache.substr(0, cache.size() - 7));
    damaged("header only", cache.substr(0, 60));
    damaged("record count too high", withWord(16, words[4] + 1));
    damaged("record count huge", withWord(16, 0x7FFFFFFF));
    damaged("pool offset huge", withWord(44, 0xFFFFFFF0));
    damaged("child index backwards", withWord(60 + 80 * 1 + 72, 1));
    damaged("length past the message", withWord(60 + 80 * 1 + 8, 0x10000000));
    damaged("string offset past the pool", withWord(60 + 80 * 0 + 20, 0xFFFF));
    damaged("another UID", withWord(56, 43));
    damaged("written by an older parser", withWord(48, 0));
    damaged("written before digests held messages", withWord(48, kStcParserRevision - 1));
    damaged("empty", "");
    // The same structure is found in a cache that is not newer than the message.
    MessageStructure fromFile;
    EXPECT_TRUE(
        DecodeStructureCache(cache, mvtest::readFile(dir_ + "/B3.MSG").size(), 42, &fromFile));
    EXPECT_EQ(expected, describe(fromFile));
    EXPECT_FALSE(
        DecodeStructureCache(cache, mvtest::readFile(dir_ + "/B3.MSG").size() + 1, 42, &fromFile));
}

// A session skips the stat of files it found in place only while the folder
// directory is unchanged: any removal, addition or rename forgets them all,
// and so does a change too recent to be told apart from the check.
TEST_F(Structure, CheckedFilesHoldOnlyWhileTheDirectoryIsUnchanged) {
    write("B1.MSG", stuff("Subject: one\r\n\r\nbody\r\n"));
    write("B2.MSG", stuff("Subject: two\r\n\r\nbody\r\n"));
    struct stat one {};
    ASSERT_EQ(0, fstatat(dirFd_, "B1.MSG", &one, 0));
    CheckedFiles checked;
    struct stat found {};
    checked.Begin(dirFd_);
    checked.Note(1, one);
    EXPECT_FALSE(checked.Find(1, &found)) << "the directory changed within the second";
    // Once its change time has settled, a noted file is found without a stat
    // (uid: the file noted at each look to tell).
    auto settle = [&](uint32_t uid) {
        for (int i = 0; i < 100; ++i) {
            checked.Begin(dirFd_);
            checked.Note(uid, one);
            if (checked.Find(uid, &found))
                return true;
            usleep(50000);
        }
        return false;
    };
    // The directory's change time over a second old, by the clock alone.
    auto settledWithoutLooking = [&] {
        for (int i = 0; i < 100; ++i) {
            struct stat directory {};
            timespec now{};
            EXPECT_EQ(0, fstat(dirFd_, &directory));
            clock_gettime(CLOCK_REALTIME, &now);
            if (now.tv_sec - directory.st_ctim.tv_sec >= 2)
                return true;
            usleep(100000);
        }
        return false;
    };
    ASSERT_TRUE(settle(1));
    checked.Begin(dirFd_);
    ASSERT_TRUE(checked.Find(1, &found));
    EXPECT_EQ(one.st_ino, found.st_ino);
    EXPECT_EQ(one.st_size, found.st_size);
    EXPECT_EQ(one.st_mtim.tv_nsec, found.st_mtim.tv_nsec);
    EXPECT_FALSE(checked.Find(2, &found)) << "never noted";
    const std::vector<std::function<void()>> changes = {
        [&] { ASSERT_EQ(0, unlinkat(dirFd_, "B2.MSG", 0)); },
        [&] { write("B3.MSG", "x"); },
        [&] { ASSERT_EQ(0, renameat(dirFd_, "B3.MSG", dirFd_, "B4.MSG")); },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        ASSERT_TRUE(settle(1)) << i;
        changes[i]();
        // First looked at once the change has settled: the time tells it.
        ASSERT_TRUE(settledWithoutLooking()) << i;
        checked.Begin(dirFd_);
        EXPECT_FALSE(checked.Find(1, &found)) << "change " << i;
    }
}

// The process's structure cache under a scan of more files than it holds:
// entries used twice stay, a repeated scan keeps a stable part of itself,
// and nothing is answered for a file changed under its inode.
TEST(SharedStructures, AScanLargerThanTheCacheKeepsWhatIsUsedAgain) {
    ForgetSharedStructures();
    // Files of a device no real file has: each entry about 4 KiB, so some
    // four thousand fit.
    const auto fileOf = [](ino_t inode) {
        struct stat st {};
        st.st_dev = static_cast<dev_t>(0x7fee0001);
        st.st_ino = inode;
        st.st_size = 5000;
        st.st_mtim.tv_sec = 1700000000;
        return st;
    };
    const auto head = std::make_shared<const std::string>(4000, 'h');
    const auto lookUp = [&](ino_t inode) {
        struct stat st = fileOf(inode);
        if (FindSharedMessage(st, static_cast<uint32_t>(inode)).Structure != nullptr)
            return true;
        auto structure = std::make_shared<MessageStructure>();
        structure->Uid = static_cast<uint32_t>(inode);
        structure->Records.resize(1);
        KeepSharedMessage(st, {structure, head});
        return false;
    };
    const auto pass = [&](ino_t first, ino_t count) {
        int hits = 0;
        for (ino_t i = first; i < first + count; ++i)
            hits += lookUp(i) ? 1 : 0;
        return hits;
    };
    constexpr ino_t kHot = 1000, kScan = 12000;
    pass(1, kHot);
    EXPECT_EQ(kHot, pass(1, kHot)) << "the hot set fits";
    // One scan three times the cache's size, then the hot set again.
    pass(100000, kScan);
    EXPECT_EQ(kHot, pass(1, kHot)) << "a scan pushed out entries used twice";
    // A file changed in place (same inode, other size or mtime) is not answered for.
    struct stat changed = fileOf(1);
    ASSERT_NE(nullptr, FindSharedMessage(changed, 1).Structure);
    changed.st_mtim.tv_nsec = 1;
    EXPECT_EQ(nullptr, FindSharedMessage(changed, 1).Structure);
    changed = fileOf(1);
    changed.st_size = 5001;
    EXPECT_EQ(nullptr, FindSharedMessage(changed, 1).Structure);
    EXPECT_EQ(nullptr, FindSharedMessage(fileOf(1), 2).Structure) << "another UID";
    // The same scan over and over: once the last scan's leftovers have aged
    // out, each pass finds a stable part of the files kept by the ones before.
    for (int i = 0; i < 2; ++i)
        pass(200000, kScan);
    int third = pass(200000, kScan);
    int fourth = pass(200000, kScan);
    EXPECT_GT(third, 1500);
    EXPECT_GT(fourth, 1500);

    ForgetSharedStructures();
}

} // namespace
