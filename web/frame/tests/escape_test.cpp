// Escaping per context and the error explanation.
#include <gtest/gtest.h>

#include "web/frame/escape.h"

namespace {

TEST(Escape, EachContext) {
    const char* payload = "<script>alert('x')</script>\"&";
    EXPECT_EQ(webframe::HtmlEscape(payload),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&#34;&amp;");
    // UrlPart works byte by byte, so the two bytes of the accented letter become %C3%A9, while - .
    // _ ~ pass unchanged.
    EXPECT_EQ(webframe::UrlPart("a b&c=d/\"'<>?#%\xc3\xa9-._~"),
              "a%20b%26c%3Dd%2F%22%27%3C%3E%3F%23%25%C3%A9-._~");
    // UrlAttribute expects a finished URL: it escapes the '&' for HTML but leaves %27 alone, as
    // encoding it again would change the link.
    EXPECT_EQ(webframe::UrlAttribute("webkeeper?DomainFunction&0a&x%27&Edit"),
              "webkeeper?DomainFunction&amp;0a&amp;x%27&amp;Edit");
    EXPECT_EQ(webframe::HtmlEscape("plain text"), "plain text");
}

TEST(Escape, AppendsEscapedOntoThePage) {
    struct {
        const char* text;
        const char* appended;
    } cases[] = {
        {"", ""},
        {"box0001", "box0001"},
        {"&", "&amp;"},
        {"<<", "&lt;&lt;"},
        {"a'b\"c", "a&#39;b&#34;c"},
        {">end", "&gt;end"},
        {"start<", "start&lt;"},
    };
    for (const auto& c : cases) {
        // The markup already on the page has to survive; only the appended text is escaped.
        std::string page = "<P>";
        webframe::AppendHtmlEscaped(page, c.text);
        EXPECT_EQ(page, std::string("<P>") + c.appended) << c.text;
        EXPECT_EQ(webframe::HtmlEscape(c.text), c.appended) << c.text;
    }
}

// The code is printed as a signed 32-bit number: 0xE0100001 is 3759144961, less 4294967296 gives
// -535822335.
TEST(Escape, ErrorExplanation) {
    // A code the suite's table does not know: nothing after "Explanation: ".
    EXPECT_EQ(webframe::ErrorExplanation(0xE0100001u),
              "<HR>Error code: -535822335.<BR>\nExplanation: ");
    std::string known = webframe::ErrorExplanation(ERROR_ACCESS_DENIED);
    EXPECT_EQ(known.rfind("<HR>Error code: 5.<BR>\nExplanation: ", 0), 0u);
    // The explanation's wording is left open; it only has to be present.
    EXPECT_GT(known.size(), std::string("<HR>Error code: 5.<BR>\nExplanation: ").size());
}

TEST(Escape, IsInteger) {
    // A lone "-" passes, so a true result does not promise a digit.
    for (const char* yes : {"0", "-", "-12", "42"})
        EXPECT_TRUE(webframe::IsInteger(yes)) << yes;
    for (const char* no : {"", "1a", "+1", " 1", "1-"})
        EXPECT_FALSE(webframe::IsInteger(no)) << no;
}

} // namespace
