// Mask lists: first match decides, negation, the "@file" form, and what a
// mask keeps of its characters.
#include "postkit_masks.h"

#include "testkit/testkit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row goes through MatchHostMaskList, and the order of masks settles the result: "!h,*"
// refuses h because the negated mask is met first, while "*,!h" accepts it because the star has
// already matched.
TEST(MaskList, HostMasksFirstMatchDecides) {
    struct Case {
        const char* host;
        const char* address;
        const char* list;
        // Compared with EXPECT_EQ, so a match must return exactly TRUE; another nonzero value
        // would fail the row.
        BOOL expected;
    } cases[] = {
        {"h", nullptr, "!h,*", FALSE},
        {"other", nullptr, "!h,*", TRUE},
        {"h", nullptr, "*,!h", TRUE},
        {"mail.company.com", nullptr, "*.com", TRUE},
        {"MAIL.Example.ORG", nullptr, "*.example.org", TRUE},
        {"", "127.0.0.2", "127.0.0.*", TRUE},
        {"client.test", "10.1.2.3", "10.*", TRUE},
        {"client.test", "10.1.2.3", "11.*", FALSE},
        {"x.test", nullptr, "", FALSE},
        {"x.test", nullptr, " , ,", FALSE},
        {"x.test", nullptr, nullptr, FALSE},
        // Characters outside the domain-name set are left out of a mask.
        {"ab.test", nullptr, "a b.test", TRUE},
        {"user.test", nullptr, "us@er.test", TRUE},
    };
    // Null pointers are swapped for text in the failure message, since streaming a null char
    // pointer is undefined.
    for (const Case& c : cases)
        EXPECT_EQ(MatchHostMaskList(c.host, c.address, c.list), c.expected)
            << c.host << " / " << (c.address ? c.address : "-") << " / "
            << (c.list ? c.list : "(null)");
    EXPECT_TRUE(MatchMaskList("sales.example.com", "*.example.com,!sales.example.com"));
    EXPECT_FALSE(MatchMaskList("sales.example.com", "!sales.example.com,*.example.com"));
}

TEST(MaskList, FilesHoldCommentsAndLongLinesAndMissingOnesMatchNothing) {
    mvtest::TempRoot root;
    std::string path = root.path() + "/masks.txt";
    // A line far past 1,023 characters: its masks are read whole.
    std::string longLine;
    // Entries run from 11 to 13 characters, about 3,790 in all, and the trailing comma lets
    // last.test follow as a mask of its own.
    for (int i = 0; i < 300; ++i)
        longLine += "host" + std::to_string(i) + ".test,";
    // LF and CRLF endings are mixed on purpose. The negated mask ends one line and the wider
    // *.example.org stands on the next, so order must hold across lines.
    mvtest::writeFile(path, "# relays\n\n  # indented comment\r\n" + longLine +
                                "last.test, !bad.example.org\r\n*.example.org\n");
    std::string list = "@" + path;
    EXPECT_TRUE(MatchHostMaskList("last.test", nullptr, list.c_str()));
    EXPECT_FALSE(MatchHostMaskList("bad.example.org", nullptr, list.c_str()));
    EXPECT_TRUE(MatchHostMaskList("good.example.org", nullptr, list.c_str()));
    // The word stands only in a comment line; read as a mask with its "#" and blank left out, it
    // would match.
    EXPECT_FALSE(MatchHostMaskList("relays", nullptr, list.c_str()));
    EXPECT_FALSE(MatchHostMaskList("x", nullptr, ("@" + root.path() + "/missing").c_str()));
    EXPECT_FALSE(MatchAddressMaskList("a@b.test", ("@" + root.path() + "/missing").c_str(), FALSE));

    // The same path is rewritten while list stays unchanged, so the next calls pass only if the
    // new contents are read.
    mvtest::writeFile(path, "# senders\nspam*@*.test\n");
    EXPECT_TRUE(MatchAddressMaskList("spammer@x.test", list.c_str(), FALSE));
    EXPECT_FALSE(MatchAddressMaskList("ham@x.test", list.c_str(), FALSE));
}

TEST(MaskList, AddressMasksAndTheirNegation) {
    EXPECT_TRUE(MatchAddressMaskList("Joe@Example.Test", "*@example.test", FALSE));
    // Angle brackets around a mask do not count as part of it.
    EXPECT_TRUE(MatchAddressMaskList("joe@example.test", "<joe@*>", FALSE));
    EXPECT_FALSE(MatchAddressMaskList("joe@example.test", "ann@*", FALSE));
    EXPECT_TRUE(MatchAddressMaskList("joe@example.test", "*example*", FALSE));
    // Without negation "!x" is a mask no address matches; with it, it decides.
    EXPECT_FALSE(MatchAddressMaskList("joe@example.test", "!joe@example.test", FALSE));
    // This list and the next are identical; only the last argument differs. With FALSE the first
    // mask matches nothing and the star accepts; with TRUE the first mask refuses before the star
    // is reached.
    EXPECT_TRUE(MatchAddressMaskList("joe@example.test", "!joe@example.test,*", FALSE));
    EXPECT_FALSE(MatchAddressMaskList("joe@example.test", "!joe@example.test,*", TRUE));
    EXPECT_FALSE(MatchAddressMaskList("joe@example.test", "", FALSE));
    EXPECT_FALSE(MatchAddressMaskList(nullptr, "a@b", FALSE));
}

} // namespace
