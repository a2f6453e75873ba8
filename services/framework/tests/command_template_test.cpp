// Command templates: values quoted as one shell word, the rest kept as written.
#include "services/framework/command_template.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.h"

namespace {

TEST(CommandTemplate, ValuesAreOneQuotedWordAndOtherPercentsKeepTheirCharacter) {
    struct Case {
        const char* Template;
        const char* Expected;
    } cases[] = {
        {"run %r", "run 'a b'"}, {"run %m", "run 'it'\\''s; rm -rf /'"},
        {"%r%r", "'a b''a b'"},  {"100%% %x", "100% x"},
        {"tail %", "tail "},     {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.Expected,
                  ExpandCommandTemplate(c.Template, {{'r', "a b"}, {'m', "it's; rm -rf /"}}))
            << c.Template;
    // The shell reads every quoted value back as the value itself.
    for (const char* value : {"", "a b", "'", "it's", "$(id) `id` \"q\" \\ ;|&\n*"}) {
        std::string out;
        EXPECT_EQ(0, mvtest::runProgram({"/bin/sh", "-c", "printf %s " + ShellQuote(value)}, &out));
        EXPECT_EQ(value, out);
    }
}

} // namespace
