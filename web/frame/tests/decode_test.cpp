// Decoding of query strings and form bodies, the hostile cases included.
#include <string>

#include <gtest/gtest.h>

#include "web/frame/decode.h"

namespace {

using webframe::DecodedRequest;
using webframe::DecodeRequest;
using webframe::DecodeStatus;

TEST(UrlDecode, EscapesAndPlusSigns) {
    // In the refused cases out is left unused, since only the return value is checked for them.
    // "%4" and "a%0" are escapes cut short by the end of the text, and "%00" is well formed but
    // would put a NUL into the value.
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"a+b", true, "a b"},     {"%41%62", true, "Ab"}, {"%e2%82%ac", true, "\xe2\x82\xac"},
        {"100%25", true, "100%"}, {"%2B", true, "+"},     {"", true, ""},
        {"%zz", false, ""},       {"%4", false, ""},      {"%", false, ""},
        {"abc%", false, ""},      {"%00", false, ""},     {"a%0", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(webframe::UrlDecode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(DecodeRequest, CommandItemsAndBody) {
    // The same d serves all three calls, so each call also has to clear what the one before left
    // behind.
    DecodedRequest d;
    ASSERT_EQ(DecodeRequest("DomainFunction&0123&a%2Cb&Function=Edit", "Domains=x+y&Z",
                            "application/x-www-form-urlencoded; charset=UTF-8", d),
              DecodeStatus::Ok);
    EXPECT_EQ(d.command, "DomainFunction");
    // The text before the first '&' is the command; the five items are 0123, a,b and Function from
    // the query, then Domains and the bare Z from the body.
    ASSERT_EQ(d.items.size(), 5u);
    EXPECT_FALSE(d.items[0].named);
    EXPECT_EQ(d.items[0].value, "0123");
    EXPECT_EQ(d.items[1].value, "a,b");
    EXPECT_TRUE(d.items[2].named);
    EXPECT_EQ(d.items[2].name, "Function");
    EXPECT_FALSE(d.items[2].fromBody);
    EXPECT_EQ(d.items[3].name, "Domains");
    EXPECT_EQ(d.items[3].value, "x y");
    EXPECT_TRUE(d.items[3].fromBody);
    EXPECT_FALSE(d.items[4].named);

    // A body of another type is not read as a form.
    ASSERT_EQ(DecodeRequest("Login", "Email=a", "text/plain", d), DecodeStatus::Ok);
    // Email=a is ignored, and the five items of the earlier call must be gone too.
    EXPECT_TRUE(d.items.empty());
    ASSERT_EQ(DecodeRequest("", "", "", d), DecodeStatus::Ok);
    EXPECT_EQ(d.command, "");
}

TEST(DecodeRequest, HostileInputIsRefused) {
    // Empty items count towards the limit: "Login" followed by 1,000 '&' holds the command and
    // 1,000 empty items, which is the largest request accepted. The body counts against the same
    // kind of limit, so a flood of separators there fails as well.
    struct Case {
        const char* label;
        std::string query, body;
        DecodeStatus expected;
    } cases[] = {
        {"bad escape in the command", "Log%zzin", "", DecodeStatus::BadEscape},
        {"encoded NUL in a value", "Login&a%00b", "", DecodeStatus::BadEscape},
        {"bad escape in the body", "Authenticate", "Email=%g1", DecodeStatus::BadEscape},
        {"1,000 items pass", "Login" + std::string(1000, '&'), "", DecodeStatus::Ok},
        {"1,001 items fail", "Login" + std::string(1001, '&'), "", DecodeStatus::TooManyItems},
        {"100,000 '&' in a body", "Authenticate", std::string(100000, '&'),
         DecodeStatus::TooManyItems},
    };
    for (const Case& c : cases) {
        DecodedRequest d;
        EXPECT_EQ(DecodeRequest(c.query, c.body, "application/x-www-form-urlencoded", d),
                  c.expected)
            << c.label;
    }
}

} // namespace
