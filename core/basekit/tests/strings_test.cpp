// Bounded copies and appends, trims, substrings, multi-strings and string lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "basekit.h"

namespace {

// Runs the text helpers on small local buffers and compares the results, edge cases included. The
// bounded calls take the whole buffer size, NUL included, and return a pointer to the terminator
// they leave. Trims and removals edit the text in place, duplicates are released with GlobalFree,
// and lists are built through the address of a link and released by FreeStringList.
TEST(Bounded, CopyCutsAndTerminatesAtEverySize) {
    struct Case {
        DWORD size;
        const char* out;
    } cases[] = {{1, ""}, {2, "a"}, {4, "abc"}, {5, "abcd"}, {6, "abcd"}};
    for (const auto& c : cases) {
        char buffer[8];
        std::memset(buffer, 'x', sizeof buffer);
        char* end = CopyStringBounded(buffer, "abcd", c.size);
        EXPECT_STREQ(buffer, c.out) << c.size;
        EXPECT_EQ(end, buffer + std::strlen(c.out));
        // The buffer is larger than the largest size tried, so this byte exists and must keep its
        // filler.
        EXPECT_EQ(buffer[c.size], 'x') << "wrote past size " << c.size;
    }
}

TEST(Bounded, AppendLeavesAFullBufferAlone) {
    char buffer[6] = "ab";
    AppendStringBounded(buffer, "cdefgh", sizeof buffer);
    EXPECT_STREQ(buffer, "abcde");
    char* end = AppendStringBounded(buffer, "z", sizeof buffer);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(end, buffer + 5);

    char number[16] = "n=";
    // Written as a subtraction because 2147483648 does not fit an int before the minus sign
    // applies.
    AppendNumberBounded(number, -2147483647 - 1, sizeof number);
    EXPECT_STREQ(number, "n=-2147483648");
    char tight[5] = "n=";
    // Five bytes hold "n=", two digits and the NUL; the number is cut, not refused.
    AppendNumberBounded(tight, 12345, sizeof tight);
    EXPECT_STREQ(tight, "n=12");
}

TEST(Text, TrimsAndSuffixes) {
    char a[] = " \t\r\n text \v\f ";
    TrimLeadingWhiteSpace(a);
    EXPECT_STREQ(a, "text \v\f ");
    TrimTrailingWhiteSpace(a);
    EXPECT_STREQ(a, "text");
    char b[] = "path///";
    TrimTrailingChars(b, "/\\");
    EXPECT_STREQ(b, "path");
    char c[] = "Message.MSG";
    // The suffix matches whatever its case.
    StripSuffix(c, ".msg");
    EXPECT_STREQ(c, "Message");
    StripSuffix(c, "longer than the text");
    EXPECT_STREQ(c, "Message");
    EXPECT_STREQ(SkipWhiteSpace("  \xa0x"), "\xa0x"); // 8-bit bytes are not white space
    TrimLeadingWhiteSpace(nullptr);
    TrimTrailingWhiteSpace(nullptr);
}

TEST(Text, RemoveSubstringIgnoresCaseAndRescans) {
    char a[] = "xABy";
    EXPECT_TRUE(RemoveSubstring(a, "ab"));
    EXPECT_STREQ(a, "xy");
    char b[] = "abAB";
    // Removing the first "ab" leaves "AB", which goes as well.
    EXPECT_TRUE(RemoveSubstring(b, "ab")); // every occurrence goes
    EXPECT_STREQ(b, "");
    char c[] = "text";
    EXPECT_FALSE(RemoveSubstring(c, "zz"));
    EXPECT_FALSE(RemoveSubstring(c, ""));
    EXPECT_FALSE(RemoveSubstring(nullptr, "a"));
}

TEST(Text, DuplicatesAndCounts) {
    char* d = DuplicateString("copy");
    EXPECT_STREQ(d, "copy");
    GlobalFree(d);
    char* s = DuplicateSubstring("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    GlobalFree(s);
    s = DuplicateSubstring("ab", 10);
    EXPECT_STREQ(s, "ab");
    GlobalFree(s);
    EXPECT_EQ(DuplicateString(nullptr), nullptr);
    EXPECT_EQ(CountChar("a,b,,c", ','), 3u);
    EXPECT_EQ(CountChar(nullptr, ','), 0u);
}

TEST(Text, MultiStrings) {
    const char multi[] = "one\0two\0\0";
    // Four bytes for each string with its NUL make 8; the final NUL is not counted, yet
    // CopyMultiString copies it as the ninth byte.
    EXPECT_EQ(GetMultiStringLength(multi), 8u);
    EXPECT_EQ(GetMultiStringLength("\0"), 0u);
    char out[16];
    std::memset(out, 'x', sizeof out);
    CopyMultiString(out, multi);
    EXPECT_EQ(std::memcmp(out, multi, 9), 0);
    EXPECT_EQ(out[9], 'x');
}

TEST(StringLists, AppendKeepsOrderPushPrepends) {
    StringListNode* head = nullptr;
    ASSERT_TRUE(AppendStringToList(&head, "b"));
    ASSERT_TRUE(AppendStringToList(&head, "c"));
    ASSERT_TRUE(PushStringToList(&head, "a"));
    // Any link can serve as the head: the new node lands between "a" and "b".
    ASSERT_TRUE(PushStringToList(&head->Next, "a2")); // in front of any node
    // A null text reports success and adds no node.
    EXPECT_TRUE(PushStringToList(&head, nullptr));
    std::string all;
    for (StringListNode* n = head; n; n = n->Next)
        all += std::string(n->Text) + ";";
    EXPECT_EQ(all, "a;a2;b;c;");
    FreeStringList(&head);
    EXPECT_EQ(head, nullptr);
}

} // namespace
