// Command templates: whatever quoting a template puts around a value, the
// shell reads it back as the value itself and never runs any of it.
#include "services/framework/command_template.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "platform/win32.h"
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
    auto same = [](const std::string& v) { return "[" + v + "]"; };
    // The template around %a, and what it prints given the value v; nullptr:
    // the builder cannot tell what the shell makes of it and refuses it.
    struct Case {
        const char* Template;
        std::string (*Expected)(const std::string& v);
    } cases[] = {
        {"printf '[%%s]' %a", same},
        {"printf '[%%s]' \"%a\"", same},
        {"printf '[%%s]' \"quoted: %a\"",
         [](const std::string& v) { return "[quoted: " + v + "]"; }},
        {"printf '[%%s]' '%a'", same},
        {"printf '[%%s]' 'x %a y'", [](const std::string& v) { return "[x " + v + " y]"; }},
        {"printf '[%%s]' \"`printf %%s %a`\"", same},
        {"printf '[%%s]' \"$(printf %%s \"%a\")\"", same},
        {"printf '[%%s]' \"$(printf %%s '%a')\"", same},
        {"printf '[%%s]' \"x\\\"%a\"", [](const std::string& v) { return "[x\"" + v + "]"; }},
        {"printf '[%%s]' %a%a 100%%", [](const std::string& v) { return "[" + v + v + "][100%]"; }},
        {"printf '[%%s]' \\'%a", [](const std::string& v) { return "['" + v + "]"; }},
        // Comments: their quotes are no quotes, and they end at the line's end.
        {"printf '[%%s]' %a # it's\nprintf '(%%s)' %a",
         [](const std::string& v) { return "[" + v + "](" + v + ")"; }},
        {"(printf '[%%s]' %a)#it's\nprintf '(%%s)' '%a'",
         [](const std::string& v) { return "[" + v + "](" + v + ")"; }},
        {"printf '[%%s]' \"$(printf %%s \"%a\" # it's )\n)\"", same},
        {"printf '[%%s]' \"`printf %%s %a # it's`\" '%a'",
         [](const std::string& v) { return "[" + v + "][" + v + "]"; }},
        {"printf '[%%s]' x#'%a' $(printf y)#%a",
         [](const std::string& v) { return "[x#" + v + "][y#" + v + "]"; }},
        // Backquotes read their text again once the escapes are off.
        {"printf '[%%s]' \"`printf %%s \\\"%a\\\"`\"", same},
        {"printf '[%%s]' \"`printf %%s '%a'`\"", same},
        {"printf '[%%s]' \"`printf %%s \\\"\\`printf %%s %a\\`\\\"`\"", same},
        // Places a reference cannot be written into.
        {"printf '[%%s]' \\%a", nullptr},
        {"printf '[%%s]' \"$%a\"", nullptr},
        {"printf '[%%s]' \"`printf %%s \\\\%a`\"", nullptr},
        {"printf '[%%s]' \"${x:-%a}\"", nullptr},
        {"printf '[%%s]' $((%a))", nullptr},
        {"cat <<E\n%a\nE", nullptr},
        {"printf '[%%s]' \"$(case x in x) printf %%s %a;; esac)\"", nullptr},
    };
    for (const Case& c : cases) {
        for (const std::string& value : hostile) {
            std::string line = ExpandCommandTemplate(c.Template, {{'a', value}, {'b', "other"}});
            if (c.Expected == nullptr) {
                EXPECT_EQ("", line) << c.Template;
                EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
                continue;
            }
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
