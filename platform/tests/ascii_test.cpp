// Case folding helpers: which bytes fold, and comparisons over the full length.
#include "platform/ascii.h"

#include <gtest/gtest.h>

namespace {

struct FoldCase {
    const char* label;
    // Views carry their own length, so a row can hold NUL bytes; a plain literal would be cut at
    // the first one, hence the sv suffix on those rows.
    std::string_view a;
    std::string_view b;
    bool equal;
};

TEST(Ascii, EqualsNoCaseFoldsOnlyLetters) {
    using namespace std::string_view_literals;
    // '@' (0x40) and '`' (0x60) differ by 0x20 just as 'A' and 'a' do, so folding by that bit
    // without a letter check would fail here.
    const FoldCase cases[] = {
        {"same letters, other case", "MailBox", "mAILbOX", true},
        {"empty", "", "", true},
        {"lengths differ", "abc", "abcd", false},
        {"neighbours of A-Z stay apart", "@[", "`{", false},
        {"digits and signs unchanged", "a1-_", "A1-_", true},
        {"bytes above 127 are not folded", "\xC0", "\xE0", false},
        {"embedded NUL is an ordinary byte", "a\0b"sv, "A\0c"sv, false},
        {"embedded NUL in both, rest equal", "a\0B"sv, "A\0b"sv, true},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(mv::ascii::equalsNoCase(c.a, c.b), c.equal);
        EXPECT_EQ(mv::ctype::equalsNoCase(c.a, c.b), c.equal); // the "C" locale of tests
    }
}

TEST(Ascii, LowerCaseAndPrefix) {
    EXPECT_EQ(mv::ascii::lowerCase("Hello-WORLD.Z@\xC0"), "hello-world.z@\xC0");
    EXPECT_EQ(mv::ctype::lowerCase("Example.ORG"), "example.org");
    EXPECT_TRUE(mv::ascii::startsWithNoCase("True value", "TRUE"));
    EXPECT_TRUE(mv::ctype::startsWithNoCase("hdrs", "HDRS"));
    // The text is one byte shorter than the prefix, so matching all it has must not count.
    EXPECT_FALSE(mv::ascii::startsWithNoCase("TRU", "TRUE"));
    EXPECT_FALSE(mv::ctype::startsWithNoCase("FALSE", "TRUE"));
    // Checked while compiling, so equalsNoCase has to stay constexpr.
    static_assert(mv::ascii::equalsNoCase("Abc", "aBC"));
}

} // namespace
