// The address-list parser, quoting, domain tests and the wildcard matcher.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "basekit.h"

namespace {

// Table-driven tests that pin down address parsing, scanning, size limits, quoting, domain checks
// and wildcard matching. The parser tables go through a helper that turns the linked list into
// plain values and frees it, so whole results compare with one equality. A missing field stays
// distinct from an empty one in these values. Tests that look at the nodes themselves hold the
// list and free it at their end.
struct Rec {
    std::optional<std::string> local, domain, display;
    bool operator==(const Rec&) const = default;
};

// Null has to be caught here, since a std::string cannot be built from a null pointer.
std::optional<std::string> opt(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
}

std::vector<Rec> parse(const char* text, bool mask = false) {
    AddressRecord* list = mask ? ParseAddressMaskList(text) : ParseAddressList(text);
    std::vector<Rec> out;
    // The strings are copied out before the list that owns them is freed.
    for (AddressRecord* r = list; r; r = r->Next)
        out.push_back({opt(r->LocalPart), opt(r->Domain), opt(r->DisplayName)});
    FreeAddressList(list);
    return out;
}

const std::optional<std::string> none;

TEST(AddressList, ParsesElementsAsCallersExpect) {
    struct Case {
        const char* text;
        std::vector<Rec> records;
    } cases[] = {
        {",, user@example.com,,", {{"user", "example.com", none}}},
        {"John Smith <john@example.com>", {{"john", "example.com", "John Smith"}}},
        {"john@example.com (John Smith)", {{"john", "example.com", "John Smith"}}},
        {"\"John Smith\" <john@example.com>", {{"john", "example.com", "John Smith"}}},
        {"\"john smith\"@example.com", {{"john smith", "example.com", none}}},
        {R"("a\"b"@example.com)", {{"a\"b", "example.com", none}}},
        {"john smith@example.com", {{"john smith", "example.com", none}}},
        {"postmaster", {{"postmaster", none, none}}},
        {"@example.com", {{none, none, none}}},
        {"user@example.com.", {{none, none, none}}},
        {"user@example.com other", {{none, none, none}}},
        {"<user@example.com> trailing text", {{"user", "example.com", none}}},
        {"Group: a@b.c", {{none, none, none}}},
        {"<@route.example:user@example.com>", {{none, none, none}}},
        {"user@[10.0.0.1]", {{"user", "[10.0.0.1]", none}}},
        {"User@Example.COM", {{"User", "Example.COM", none}}},
        {"(nested (comment)) user@example.com", {{"user", "example.com", "nested (comment)"}}},
        // A comma in a quoted phrase or a comment does not split; one in angle
        // brackets does.
        {"\"Smith, John\" <john@example.com>", {{"john", "example.com", "Smith, John"}}},
        {"john@example.com (Smith, John)", {{"john", "example.com", "Smith, John"}}},
        {"<a@x.com, b@y.com>", {{"a", "x.com", none}, {none, none, none}}},
        {"a@x.com, B <b@y.com>", {{"a", "x.com", none}, {"b", "y.com", "B"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.records) << c.text;
}

TEST(AddressList, EmptyInputsGiveNoList) {
    // The cast gives the null the same type as the literals; a bare nullptr would stop the list's
    // type from being deduced.
    for (const char* text : {"", " , ,\t, ", static_cast<const char*>(nullptr)})
        EXPECT_EQ(ParseAddressList(text), nullptr);
}

// Blanks around an element are dropped, while the display name and angle brackets inside it stay.
TEST(AddressList, RawTextIsTheElementAsWritten) {
    AddressRecord* list = ParseAddressList("  a@b.c  ,  Joe <j@d.e>  ");
    ASSERT_NE(list, nullptr);
    // Both nodes are asserted before use, so a short list ends the test instead of dereferencing
    // null.
    ASSERT_NE(list->Next, nullptr);
    EXPECT_STREQ(list->RawText, "a@b.c");
    EXPECT_STREQ(list->Next->RawText, "Joe <j@d.e>");
    FreeAddressList(list);
}

// The ordinary parser does not drop the starred element: it returns a blank record for it.
TEST(AddressList, MasksAcceptStarsOnlyInTheMaskParser) {
    EXPECT_EQ(parse("*@*.example.com", true), (std::vector<Rec>{{"*", "*.example.com", none}}));
    EXPECT_EQ(parse("*@*.example.com"), (std::vector<Rec>{{none, none, none}}));
}

// Only the domain is lower-cased; the local part keeps its case. Quotes appear in the result only
// where the local part needs them, as for "a b", and the second address in the list is ignored.
TEST(AddressList, FirstAddressIsQuotedAndLowerCased) {
    char address[64], display[64];
    ParseFirstAddress("\"John Smith\" <John.Smith@Example.COM>, other@x.y", address, sizeof address,
                      display, sizeof display);
    EXPECT_STREQ(address, "John.Smith@example.com");
    EXPECT_STREQ(display, "John Smith");
    // A caller that does not want the display name passes null and size 0.
    ParseFirstAddress("\"a b\"@Host.Example", address, sizeof address, nullptr, 0);
    EXPECT_STREQ(address, "\"a b\"@host.example");
    // Both buffers still hold earlier results here, so the empty strings show that a failed parse
    // clears them.
    ParseFirstAddress("@only.domain", address, sizeof address, display, sizeof display);
    EXPECT_STREQ(address, "");
    EXPECT_STREQ(display, "");
}

TEST(AddressList, SplitAddressAndScanners) {
    char local[32], domain[32];
    // The local part comes back without its quotes, the domain in lower case, and the outer blanks
    // are gone.
    SplitAddress("  \"x y\"@Mail.Example.ORG  ", local, sizeof local, domain, sizeof domain);
    EXPECT_STREQ(local, "x y");
    EXPECT_STREQ(domain, "mail.example.org");
    // The domain buffer holds the previous result, so this also checks that a missing domain
    // overwrites it.
    SplitAddress("alone", local, sizeof local, domain, sizeof domain);
    EXPECT_STREQ(local, "alone");
    EXPECT_STREQ(domain, "");

    // The scanners return a pointer to the first character they did not take, so each expectation
    // is the rest of the text.
    const char* text = "first.last@example.com rest";
    EXPECT_STREQ(SkipLocalPart(text), "@example.com rest");
    EXPECT_STREQ(SkipAddress(text), " rest");
    EXPECT_STREQ(SkipAddress("u@[10.1.2.3]x"), "x");
    EXPECT_STREQ(SkipAddress("u@host.example.. x"), ".. x"); // trailing dots given back
    // A leading dot cannot begin a local part, so nothing is taken and the pointer comes back
    // unmoved.
    EXPECT_STREQ(SkipLocalPart(".starts"), ".starts");
}

// "@remote.test" is 12 octets, so 242 before it makes 254, which is taken, and 243 makes 255,
// which is refused. A label of 63 passes and one of 64 fails with a different error, so callers
// can tell the two limits apart.
TEST(AddressList, AddressLimitsRefuseWhatACutWouldChange) {
    struct Case {
        std::string address;
        DWORD error; // 0: taken
    } cases[] = {
        {"a@example.test", 0},
        {std::string(200, 'l') + "@remote.test", 0}, // a long local part fits
        {std::string(242, 'l') + "@remote.test", 0}, // 254 octets
        {std::string(243, 'l') + "@remote.test", ERROR_BUFFER_OVERFLOW},
        {"a@" + std::string(63, 'd') + ".test", 0},
        {"a@" + std::string(64, 'd') + ".test", ERROR_INVALID_DOMAINNAME},
        {"\"" + std::string(70, 'q') + ".x\"@[10.0.0.1]", 0},
        {"a\r@b.test", ERROR_INVALID_DATA},
        {std::string("a\0@b.test", 8), ERROR_INVALID_DATA},
        {"a\t@b.test", ERROR_INVALID_DATA},
        {"", 0},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so an error left by the previous one cannot pass for this one's.
        SetLastError(0);
        // The length goes in explicitly, which lets the case with a NUL inside reach the check
        // uncut.
        BOOL taken = IsAddressWithinLimits(c.address.data(), static_cast<DWORD>(c.address.size()));
        EXPECT_EQ(taken != FALSE, c.error == 0) << c.address;
        // The error code is checked only on refusal; nothing is expected of it when the address is
        // taken.
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.address;
        }
    }
}

// The size covers both quotes and the NUL: 6 leaves room for three characters, giving "lon" in
// quotes. An escaped character needs two places, so a leading quote is left out at size 4 and fits
// at size 5. A cut result still has its closing quote.
TEST(Quoting, QuoteLocalPart) {
    struct Case {
        const char* in;
        DWORD size;
        const char* out;
    } cases[] = {
        {"first.last", 64, "first.last"},
        {"", 64, ""},
        {"john smith", 64, "\"john smith\""},
        {"a\"b\\c", 64, "\"a\\\"b\\\\c\""},
        {"long text with blanks", 4, "\"l\""},
        {"long text with blanks", 6, "\"lon\""},
        {"\"x", 4, "\"\""}, // an escape pair is not started without room
        {"\"x", 5, "\"\\\"\""},
        // Not a dot-atom: the dots alone make the quoting.
        {".X", 64, "\".X\""},
        {".", 64, "\".\""},
        {"a..b", 64, "\"a..b\""},
        {"a.", 64, "\"a.\""},
    };
    for (const auto& c : cases) {
        char out[64];
        char* end = QuoteLocalPart(c.in, out, c.size);
        EXPECT_STREQ(out, c.out) << c.in << " size " << c.size;
        // The returned pointer is the terminating NUL, so its distance from the start is the
        // written length.
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(end - out, static_cast<long>(strlen(c.out)));
    }
    // What it writes, the suite's own parser reads back.
    for (const char* local : {".X", ".", "a..b", "a.", "john smith", "first.last"}) {
        char quoted[64], local2[64], domain[64];
        QuoteLocalPart(local, quoted, sizeof quoted);
        std::string address = std::string(quoted) + "@x.example";
        // An empty rest means the scanner took the whole quoted address; the split below must then
        // restore the original local part.
        EXPECT_STREQ(SkipAddress(address.c_str()), "") << address;
        SplitAddress(address.c_str(), local2, sizeof local2, domain, sizeof domain);
        EXPECT_STREQ(local2, local);
        EXPECT_STREQ(domain, "x.example");
    }
}

TEST(Quoting, UnquoteInPlaceAndEscape) {
    char buffer[32] = R"("a\"b\\c")";
    // Source and target are one buffer: the 9 characters shrink to 5 as the quotes and escaping
    // backslashes go.
    UnquoteString(buffer, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, R"(a"b\c)");
    char small[4];
    UnquoteString("plain text", small, sizeof small);
    EXPECT_STREQ(small, "pla");

    // The input holds parentheses, a backslash and a quote, so each style shows what it escapes.
    // The comment style wraps in parentheses and escapes those, the quoted style does the same
    // with quotes, and the bare style adds no wrapping and doubles only the backslash. Style 7
    // gives the bare result.
    struct Case {
        int style;
        const char* out;
    } cases[] = {{EscapeComment, R"((a\(b\)\\"c))"},
                 {EscapeQuoted, R"("a(b)\\\"c")"},
                 {EscapeBare, R"(a(b)\\"c)"},
                 {7, R"(a(b)\\"c)"}};
    for (const auto& c : cases) {
        char* escaped = EscapeString(R"(a(b)\"c)", c.style);
        ASSERT_NE(escaped, nullptr);
        EXPECT_STREQ(escaped, c.out) << c.style;
        GlobalFree(escaped);
    }
    // Empty input gives null, not an empty quoted string, so callers must expect null without a
    // failed allocation.
    EXPECT_EQ(EscapeString("", EscapeQuoted), nullptr);
    EXPECT_EQ(EscapeString(nullptr, EscapeQuoted), nullptr);
}

// The check concerns characters and the outer dots, not full syntax: an empty name and "a..b"
// pass, while a dot at either end fails. The mask variant differs in these cases only by taking
// the star.
TEST(Domains, ValidNamesAndMasks) {
    struct Case {
        const char* name;
        BOOL valid, validMask;
    } cases[] = {
        {"", TRUE, TRUE},
        {"example.com", TRUE, TRUE},
        {"a..b", TRUE, TRUE},
        {".example.com", FALSE, FALSE},
        {"example.com.", FALSE, FALSE},
        {"*.example.com", FALSE, TRUE},
        {"ex ample.com", FALSE, FALSE},
        {"under_score-1.org", TRUE, TRUE},
        {"caf\xe9.fr", FALSE, FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidDomainName(c.name), c.valid) << c.name;
        EXPECT_EQ(IsValidDomainMask(c.name), c.validMask) << c.name;
    }
    EXPECT_FALSE(IsValidDomainName(nullptr));
    EXPECT_FALSE(IsDomainNameChar(0xe9));
    EXPECT_TRUE(IsDomainNameChar('_'));
}

// The pattern must cover the whole text, without regard to case. For "abab" against "*ab" the
// first "ab" leaves text over, so the star has to widen and try again at the second. The long runs
// of "a" with many stars include one that cannot match, where trying every split would multiply
// the work.
TEST(Wildcard, MatchesWithBacktracking) {
    struct Case {
        const char* text;
        const char* pattern;
        BOOL match;
    } cases[] = {
        {"mail.company.com", "*.com", TRUE},
        {"Mail.Example.COM", "*.example.com", TRUE},
        {"abab", "*ab", TRUE},
        {"abbc", "a*b*c", TRUE},
        {"a", "a*", TRUE},
        {"", "*", TRUE},
        {"", "**", TRUE},
        {"", "", TRUE},
        {"x", "", FALSE},
        {"", "a", FALSE},
        {"example.org", "*.com", FALSE},
        {"aaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*b", TRUE},
        {"aaaaaaaaaaaaaaaaaaaa", "*a*a*a*a*a*b", FALSE},
        {"user", "USER", TRUE},
        {"userx", "user", FALSE},
        {"x.company.com", "*.company.*", TRUE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchWildcard(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;

    // No segment length limit.
    std::string segment(300, 'q');
    // The joined strings are temporaries that live until the full expression ends, so the pointers
    // stay valid during the call.
    EXPECT_TRUE(MatchWildcard(("x" + segment + "y").c_str(), ("*" + segment + "*").c_str()));
}

TEST(Addresses, SameAddressAndMaskMembership) {
    AddressRecord* a = ParseAddressList("John@Example.com, john@example.COM, jane@example.com");
    AddressRecord* masks = ParseAddressMaskList("*@example.com, j*@*.org");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(masks, nullptr);
    // The first two differ only in letter case, in both the local part and the domain.
    EXPECT_TRUE(IsSameAddress(a, a->Next));
    EXPECT_FALSE(IsSameAddress(a, a->Next->Next));
    // Jane matches the first mask of the list, "*@example.com".
    EXPECT_TRUE(IsAddressInMask(a->Next->Next, masks));
    // The search begins at the node given, so starting from the second mask leaves out the one
    // that would match; "j*@*.org" fails on the domain.
    EXPECT_FALSE(IsAddressInMask(a, masks->Next));
    FreeAddressList(a);
    FreeAddressList(masks);
}

} // namespace
