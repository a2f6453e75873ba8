// The SMTP client's data encoder on its own: line ends, leading dots and the
// end of the data, whatever the input holds and wherever the blocks split it.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/postkit/smtp_data_encoder.h"

namespace {

using postkit::smtp::DataEncoder;

// The whole output for the input fed in the given pieces.
std::string encode(const std::vector<std::string>& pieces, bool endLineInInput) {
    DataEncoder encoder;
    std::string out, scratch;
    for (const std::string& piece : pieces)
        out += encoder.feed(piece, scratch);
    out += encoder.finish(endLineInInput);
    return out;
}

// What a peer may rely on: CR and LF only as CR LF, and CR LF "." CR LF
// (or "." CR LF first) only as the last bytes.
::testing::AssertionResult wireSafe(const std::string& out) {
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n'))
            return ::testing::AssertionFailure() << "bare CR at " << i;
        if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r'))
            return ::testing::AssertionFailure() << "bare LF at " << i;
    }
    std::string framed = "\r\n" + out;
    size_t end = framed.find("\r\n.\r\n");
    if (end == std::string::npos || end + 5 != framed.size())
        return ::testing::AssertionFailure() << "end of data at " << end << " of " << framed.size();
    return ::testing::AssertionSuccess();
}

TEST(SmtpDataEncoder, MendsLineEndsAndDotsAndEndsOnlyAtTheEnd) {
    struct Case {
        const char* name;
        std::string in;
        bool endLine; // the input carries its end-of-data line
        std::string out;
    } cases[] = {
        {"stored form", "Subject: s\r\n\r\n..dot\r\nbody\r\n.\r\n", true,
         "Subject: s\r\n\r\n..dot\r\nbody\r\n.\r\n"},
        {"bare CR", "a\rb\r\n.\r\n", true, "a\r\nb\r\n.\r\n"},
        {"bare LF", "a\nb\r\n.\r\n", true, "a\r\nb\r\n.\r\n"},
        {"CR CR LF", "a\r\r\nb\r\n.\r\n", true, "a\r\n\r\nb\r\n.\r\n"},
        {"LF CR", "a\n\rb\r\n.\r\n", true, "a\r\n\r\nb\r\n.\r\n"},
        {"smuggled end and commands",
         "first part\r.\r\nMAIL FROM:<admin@vm>\r\nRCPT TO:<v@x.test>\r\nDATA\r\nz\r\n.\r\n", true,
         "first part\r\n..\r\nMAIL FROM:<admin@vm>\r\nRCPT TO:<v@x.test>\r\nDATA\r\nz\r\n.\r\n"},
        {"dot line after a bare LF", "a\n.\nMAIL FROM:<x@y>\r\n.\r\n", true,
         "a\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
        {"dot line inside the file", "a\r\n.\r\nb\r\n.\r\n", true, "a\r\n..\r\nb\r\n.\r\n"},
        {"dot line ended by a bare CR", "a\r\n.\rb\r\n.\r\n", true, "a\r\n..\r\nb\r\n.\r\n"},
        {"dot lines in a row", "x\r\n.\r.\r\n.\r\n", true, "x\r\n..\r\n..\r\n.\r\n"},
        {"lone leading dots", ".a\r\n..b\r\n...c\r\nd\r.e\n.f\r\n.\r\n", true,
         "..a\r\n..b\r\n...c\r\nd\r\n..e\r\n..f\r\n.\r\n"},
        {"an end line of LF", "a\n.\n", true, "a\r\n.\r\n"},
        {"an end line cut after its CR", "a\r\n.\r", true, "a\r\n.\r\n"},
        {"end line missing", "a\r\n", true, "a\r\n.\r\n"},
        {"empty", "", true, ".\r\n"},
        {"empty, end added", "", false, ".\r\n"},
        {"no line end, end added", "no end", false, "no end\r\n.\r\n"},
        {"a CR last, end added", "x\r", false, "x\r\n.\r\n"},
        {"a lone dot last, end added", "a\r\n.", false, "a\r\n..\r\n.\r\n"},
        {"a dot line last, end added", "a\r\n.\r\n", false, "a\r\n..\r\n.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode({c.in}, c.endLine), c.out);
        EXPECT_TRUE(wireSafe(c.out));
        // Split anywhere once, and byte by byte: the same bytes.
        for (size_t at = 0; at <= c.in.size(); ++at)
            EXPECT_EQ(encode({c.in.substr(0, at), c.in.substr(at)}, c.endLine), c.out) << at;
        std::vector<std::string> bytes;
        for (char ch : c.in)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(encode(bytes, c.endLine), c.out);
    }
}

TEST(SmtpDataEncoder, ABlockNeedingNoChangeIsHandedBackUncopied) {
    DataEncoder encoder;
    std::string scratch;
    const std::string block = "Subject: s\r\n\r\n..dot\r\nbody\r";
    std::string_view out = encoder.feed(block, scratch);
    EXPECT_EQ(out.data(), block.data());
    EXPECT_EQ(out.size(), block.size());
    // The CR went out; the next block finishes its line end as it is.
    const std::string next = "\nmore\r\n";
    out = encoder.feed(next, scratch);
    EXPECT_EQ(out.data(), next.data());
    // One that does need a change comes from the scratch buffer.
    const std::string bare = "bare\rCR\r\n";
    EXPECT_EQ(encoder.feed(bare, scratch), "bare\r\nCR\r\n");
    EXPECT_EQ(encoder.finish(true), ".\r\n");
}

TEST(SmtpDataEncoder, RandomTextIsAlwaysWireSafe) {
    std::mt19937 random(108);
    const char alphabet[] = {'a', '.', '\r', '\n'};
    for (int round = 0; round < 3000; ++round) {
        std::string in(random() % 40, 'a');
        for (char& ch : in)
            ch = alphabet[random() % 4];
        bool endLine = random() % 2 == 0;
        std::string whole = encode({in}, endLine);
        ASSERT_TRUE(wireSafe(whole)) << ::testing::PrintToString(in);
        size_t at = in.empty() ? 0 : random() % in.size();
        ASSERT_EQ(encode({in.substr(0, at), in.substr(at)}, endLine), whole);
    }
}

} // namespace
