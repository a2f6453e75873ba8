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
        {"printf '[%%s]' $((1))#%a \"$((2))\"#%a",
         [](const std::string& v) { return "[1#" + v + "][2#" + v + "]"; }},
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
        {"printf '[%%s]' \"${y:-'x'}\" %a", nullptr},
        // "case" is a keyword only where a command starts; its patterns'
        // ")" close nothing.
        {"printf '[%%s]' \"$(echo case)\" %a",
         [](const std::string& v) { return "[case][" + v + "]"; }},
        {"(printf case; echo esac) >/dev/null; printf '[%%s]' %a", same},
        {"printf '[%%s]' \"$(case x in x) printf %%s %a;; esac)\"", same},
        {"printf '[%%s]' \"$(case %a in (*) printf %%s \"%a\";; esac)\"", same},
        {"(case x in y|z) ;; *) printf '[%%s]' '%a' ;; esac); printf '(%%s)' %a",
         [](const std::string& v) { return "[" + v + "](" + v + ")"; }},
        {"x=$(case a in a) echo case;; esac)\nprintf '[%%s]' \"$x\" %a",
         [](const std::string& v) { return "[case][" + v + "]"; }},
        {"(if true; then case x in\nx) printf '[%%s]' %a\n;; esac; fi)", same},
        {"f() { case $1 in a) printf '[%%s]' \"$2\";; esac; }; f a %a", same},
        // Quotes inside ${ } leave the text after them readable.
        {"printf '[%%s]' ${y:-\"a b\"} %a",
         [](const std::string& v) { return "[a b][" + v + "]"; }},
        {"printf '[%%s]' \"${y:-\"}\"}\" '%a'",
         [](const std::string& v) { return "[}][" + v + "]"; }},
        {"printf '[%%s]' ${y:-'}'} %a", [](const std::string& v) { return "[}][" + v + "]"; }},
        // Where shells differ on "case", or its ")" would be lost.
        {"(x=1 case y in y) printf %%s %a;; esac)", nullptr},
        {"(time case y in y) printf %%s %a;; esac)", nullptr},
        {"(for x do case $x in y) printf %%s %a;; esac; done)", nullptr},
        {"(case x in y|esac) printf %%s %a;; esac)", nullptr},
        {"printf '[%%s]' ${y:-\\}} %a", nullptr},
    };
    for (const Case& c : cases) {
        for (const std::string& value : hostile) {
            std::string line = ExpandCommandTemplate(c.Template, {{'a', value}, {'b', "other"}});
            if (c.Expected == nullptr) {
                EXPECT_EQ("", line) << c.Template;
                EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA), GetLastError());
                continue;
            }
            // The line runs under /bin/sh; bash reads it the same way.
            for (const char* shell : {"/bin/sh", "/bin/bash"}) {
                std::string out;
                mvtest::runProgram({shell, "-c", line}, &out);
                EXPECT_EQ(c.Expected(value), out)
                    << shell << ": " << c.Template << " with " << value;
                EXPECT_NE(0, ::access(marker.c_str(), F_OK)) << c.Template << " with " << value;
            }
        }
    }
    // A refusal says which value and why.
    std::string why;
    EXPECT_EQ("", ExpandCommandTemplate("echo %r \"${x:-%m}\"", {{'r', "a"}, {'m', "b"}}, &why));
    EXPECT_EQ("%m at character 15: a value inside ${ } or $(( ))", why);
    EXPECT_EQ("", ExpandCommandTemplate("cat <<E\n%r\nE", {{'r', "a"}}, &why));
    EXPECT_EQ("%r at character 9: a here-document", why);
    // Letters without a value keep their character; a last "%" is dropped.
    EXPECT_EQ("100% x", ExpandCommandTemplate("100%% %x", {{'r', "v"}}));
    EXPECT_EQ("tail ", ExpandCommandTemplate("tail %", {}));
}

} // namespace
