// Command templates: whatever quoting a template puts around a value, the
// shell reads it back as the value itself and never runs any of it.
#include "services/framework/command_template.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "testkit/testkit.h"

namespace {

TEST(CommandTemplate, ValuesAreDataInEveryQuoting) {
    mvtest::TempRoot root;
    std::string marker = root.path() + "/ran";
    const std::string hostile[] = {
        "",
        "a b",
        "'",
        "it's",
        "\"",
        "`touch${IFS}" + marker + "`@vm",
        "$(touch " + marker + ")",
        "'$(touch " + marker + ")'",
        "\"; touch " + marker + "; \"",
        "'; touch " + marker + "; '",
        "\\\"`touch " + marker + "`",
        "$IFS ${1} * \n\t;|&",
    };
    // The template around %a, and what it prints given the value v.
    struct Case {
        const char* Template;
        std::string (*Expected)(const std::string& v);
    } cases[] = {
        {"printf '[%%s]' %a", [](const std::string& v) { return "[" + v + "]"; }},
        {"printf '[%%s]' \"%a\"", [](const std::string& v) { return "[" + v + "]"; }},
        {"printf '[%%s]' \"quoted: %a\"",
         [](const std::string& v) { return "[quoted: " + v + "]"; }},
        {"printf '[%%s]' '%a'", [](const std::string& v) { return "[" + v + "]"; }},
        {"printf '[%%s]' 'x %a y'", [](const std::string& v) { return "[x " + v + " y]"; }},
        {"printf '[%%s]' \"`printf %%s %a`\"", [](const std::string& v) { return "[" + v + "]"; }},
        {"printf '[%%s]' \"$(printf %%s \"%a\")\"",
         [](const std::string& v) { return "[" + v + "]"; }},
        {"printf '[%%s]' \"$(printf %%s '%a')\"",
         [](const std::string& v) { return "[" + v + "]"; }},
        {"printf '[%%s]' \"x\\\"%a\"", [](const std::string& v) { return "[x\"" + v + "]"; }},
        {"printf '[%%s]' %a%a 100%%", [](const std::string& v) { return "[" + v + v + "][100%]"; }},
    };
    for (const Case& c : cases) {
        for (const std::string& value : hostile) {
            std::string line = ExpandCommandTemplate(c.Template, {{'a', value}, {'b', "other"}});
            std::string out;
            mvtest::runProgram({"/bin/sh", "-c", line}, &out);
            EXPECT_EQ(c.Expected(value), out) << c.Template << " with " << value;
            EXPECT_NE(0, ::access(marker.c_str(), F_OK)) << c.Template << " with " << value;
        }
    }
    // Letters without a value keep their character; a last "%" is dropped.
    EXPECT_EQ("100% x", ExpandCommandTemplate("100%% %x", {{'r', "v"}}));
    EXPECT_EQ("tail ", ExpandCommandTemplate("tail %", {}));
}

} // namespace
