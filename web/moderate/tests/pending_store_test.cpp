// Header reading, file names and listing of the pending store.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "web/moderate/pending_store.h"

namespace {

using moderate::LineSource;

std::vector<std::string> fields(const std::string& text) {
    LineSource source(text);
    std::vector<std::string> out;
    std::string name, value;
    while (moderate::ReadHeaderField(source, name, value))
        out.push_back(name + "=" + value);
    return out;
}

TEST(PendingStore, ReadHeaderFieldUnfoldsAndStops) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    } cases[] = {
        {"From: a@b\r\nSubject:  x \r\n\r\nBody: no\r\n", {"From=a@b", "Subject=x"}},
        // Folded pieces join with nothing between them.
        {"Subject: one\r\n   two\r\n\tthree\r\nDate: d\r\n\r\n", {"Subject=onetwothree", "Date=d"}},
        {"Subject: s\r\n", {"Subject=s"}},
        {"", {}},
        {"\r\nFrom: body\r\n", {}},
        // A first line that is no field skips its continuation lines.
        {"garbage\r\n more\r\nFrom: f\r\n\r\n", {"From=f"}},
        {"garbage\r\nno colon either\r\nFrom: f\r\n", {}},
        // The posting's end line ends a header without a body.
        {"From: f\r\n.\r\n", {"From=f"}},
        {"From: f\nSubject: lf only\n\n", {"From=f", "Subject=lf only"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fields(c.text), c.expected) << c.text;
}

TEST(PendingStore, OnlyOneSafeMsfComponentIsAPostingName) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"B0000000001.MSF", true},
        {"B0000000001-3.msf", true},
        {"x\"><img src=x>.MSF", true},
        {"../x.MSF", false},
        {"a/b.MSF", false},
        {"a\\b.MSF", false},
        {"x.MSG", false},
        {".MSF", false},
        {".hidden.MSF", false},
        {"", false},
        {"..", false},
        {std::string("a\0b.MSF", 7), false},
        {"a\nb.MSF", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(moderate::IsPendingName(c.name), c.ok) << c.name;
}

std::vector<std::string> listed(const std::string& pending, const std::string& incoming) {
    std::vector<std::string> out;
    for (const moderate::PendingMessage& m : moderate::ListPending(pending, incoming))
        out.push_back(m.FileName + " " + m.Subject + " " + m.Size);
    return out;
}

// Listings after the first read only what changed: a posting replaced by a
// new file shows its new header, a removed one and a link are not listed.
TEST(PendingStore, ListingFollowsReplacedRemovedAndLinkedPostings) {
    mvtest::TempRoot root;
    const std::string pending = root.path() + "/pending", incoming = root.path() + "/incoming";
    ASSERT_EQ(mkdir(pending.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(incoming.c_str(), 0700), 0);
    mvtest::writeFile(pending + "/A.MSF", "Subject: one\r\n\r\n.\r\n");
    mvtest::writeFile(pending + "/B.MSF", "Subject: two\r\n\r\n.\r\n");
    EXPECT_EQ(listed(pending, incoming),
              (std::vector<std::string>{"A.MSF one 19", "B.MSF two 19"}));
    EXPECT_EQ(listed(pending, incoming),
              (std::vector<std::string>{"A.MSF one 19", "B.MSF two 19"}));

    // An unchanged folder gives the listing a page may still be showing;
    // what changes later leaves that one as it was.
    auto shown = moderate::ListPendingShared(pending, incoming);
    EXPECT_EQ(moderate::ListPendingShared(pending, incoming), shown);

    mvtest::writeFile(pending + "/A.TMP", "Subject: three\r\n\r\n.\r\n");
    ASSERT_EQ(rename((pending + "/A.TMP").c_str(), (pending + "/A.MSF").c_str()), 0);
    ASSERT_EQ(unlink((pending + "/B.MSF").c_str()), 0);
    mvtest::writeFile(pending + "/C.MSF", "Subject: four\r\n\r\n.\r\n");
    EXPECT_EQ(listed(pending, incoming),
              (std::vector<std::string>{"A.MSF three 21", "C.MSF four 20"}));
    ASSERT_EQ(shown->size(), 2u);
    EXPECT_EQ((*shown)[0].Subject + " " + (*shown)[1].Subject, "one two");

    ASSERT_EQ(unlink((pending + "/C.MSF").c_str()), 0);
    ASSERT_EQ(symlink("A.MSF", (pending + "/C.MSF").c_str()), 0);
    EXPECT_EQ(listed(pending, incoming), (std::vector<std::string>{"A.MSF three 21"}));
}

} // namespace
