// Reply building: IMAP strings as NIL, quoted, literal or atom.
#include <gtest/gtest.h>

#include "services/foldergate/response_buffer.h"

namespace {

using namespace foldergate;

TEST(ResponseBuffer, StringsTakeTheFormTheirBytesNeed) {
    // Control bytes such as tab and line feed, a quote, a NUL and 8-bit bytes move a text from
    // quotes to a literal, which needs no escaping; byte 14 does not. The last argument of the
    // call is written after the value.
    struct Case {
        const char* Name;
        std::string Text;
        std::string Expected;
    } cases[] = {
        {"64 bytes quoted", std::string(64, 'a'), "\"" + std::string(64, 'a') + "\" "},
        {"65 bytes literal", std::string(65, 'a'), "{65}\r\n" + std::string(65, 'a') + " "},
        {"tab", "a\tb", "{3}\r\na\tb "},
        {"line feed", "a\nb", "{3}\r\na\nb "},
        {"byte 14 quoted", "a\x0e", "\"a\x0e\" "},
        {"8-bit", "\xC3\xA4", "{2}\r\n\xC3\xA4 "},
        {"quote", "a\"b", "{3}\r\na\"b "},
        {"NUL", std::string("a\0b", 3), std::string("{3}\r\na\0b ", 9)},
    };
    for (const Case& c : cases) {
        ResponseBuffer response;
        AppendImapString(response, c.Text, ' ');
        EXPECT_EQ(c.Expected, response.Text) << c.Name;
    }
    ResponseBuffer nil;
    // A null pointer gives NIL, which IMAP keeps distinct from an empty string.
    AppendImapString(nil, static_cast<const char*>(nullptr), ')');
    EXPECT_EQ("NIL)", nil.Text);
}

TEST(ResponseBuffer, AtomsWhenTheyMayStand) {
    ResponseBuffer response;
    AppendAtomOrString(response, "ab", ' ');
    AppendAtomOrString(response, "a b", ' ');
    // A '\0' as the closing character adds nothing, so the reply ends at the quote.
    AppendAtomOrString(response, "50%", '\0');
    EXPECT_EQ("ab \"a b\" \"50%\"", response.Text);
    ResponseBuffer formatted;
    // A tag this long must come through whole, not cut to the size of some formatting buffer.
    std::string tag(1000, 't');
    AppendResponseFormat(formatted, "%s OK done\r\n", tag.c_str());
    EXPECT_EQ(tag + " OK done\r\n", formatted.Text);
}

} // namespace
