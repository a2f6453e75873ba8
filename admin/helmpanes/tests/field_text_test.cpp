// The edit filters, number fields and comma lists, without a display.
#include "admin/helmpanes/model/field_text.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

using helmpanes::kNumberDefault;

// What a filtered field ends with, and how many beeps it took: the filter
// runs again after each removal, as the field's change notification does.
struct Filtered {
    std::string text;
    int beeps;
};
Filtered filter(const std::function<int(const std::string&)>& finder, std::string text) {
    int beeps = 0;
    for (int bad = finder(text); bad >= 0; bad = finder(text)) {
        text.erase(static_cast<size_t>(bad), 1);
        ++beeps;
    }
    return {text, beeps};
}

TEST(EditFilters, RemoveEveryOffendingCharacterWithOneBeepEach) {
    using namespace helmpanes;
    // The flag says whether a comma may stay: "a@x,b@y" loses its comma with false and is left
    // alone with true.
    auto address = [](const std::string& t) { return FindBadAddressChar(t, false); };
    auto addressList = [](const std::string& t) { return FindBadAddressChar(t, true); };
    auto path = [](const std::string& t) { return FindBadFileNameChar(t); };
    auto domain = [](const std::string& t) { return FindBadMaskChar(t); };
    // Here the flag is about "!": with true it may open a mask, with false both "!" of
    // "!a.test,!b" go.
    auto maskList = [](const std::string& t) { return FindBadMaskListChar(t, true); };
    auto maskListNoNot = [](const std::string& t) { return FindBadMaskListChar(t, false); };
    auto mask = [](const std::string& t) { return FindBadMaskEditChar(t, true); };
    struct Case {
        const char* what;
        std::function<int(const std::string&)> finder;
        std::string typed;
        std::string kept;
        // Counts removed bytes, not visible characters: the accented letter written as \xc3\xa9
        // takes two beeps.
        int beeps;
    } cases[] = {
        {"blank in an address", address, "jo e@x.test", "joe@x.test", 1},
        {"pasted angle brackets", address, "jo<e>y@x.test", "joey@x.test", 2},
        {"specials and controls in an address", address, "a(b)[c]\\d;e:f\"g\x7fh\x01@x",
         "abcdefgh@x", 10},
        {"byte above 127 in an address", address, "j\xc3\xa9@x", "j@x", 2},
        {"comma where not allowed", address, "a@x,b@y", "a@xb@y", 1},
        {"comma where allowed", addressList, "a@x,b@y", "a@x,b@y", 0},
        {"a path keeps / : \\ and blanks", path, "/var/mail box\\x:y", "/var/mail box\\x:y", 0},
        {"a path loses * and ?", path, "/tmp/a*b?.txt", "/tmp/ab.txt", 2},
        {"a path loses | < > and quotes", path, "a|b<c>d\"e", "abcde", 4},
        {"domain mask keeps * - . _", domain, "*.mail-host_1.test", "*.mail-host_1.test", 0},
        {"domain mask loses blanks and @", domain, "a b@c", "abc", 2},
        {"domain mask: no negation", domain, "!x.test", "x.test", 1},
        {"mask list with negation", maskList, "!a.test, b c,!*.d", "!a.test,bc,!*.d", 2},
        {"mask list without negation", maskListNoNot, "!a.test,!b", "a.test,b", 2},
        {"empty mask", mask, "", "", 0},
    };
    for (const Case& c : cases) {
        Filtered got = filter(c.finder, c.typed);
        EXPECT_EQ(got.text, c.kept) << c.what;
        EXPECT_EQ(got.beeps, c.beeps) << c.what;
    }
}

TEST(NumberFields, ShowAndReadNoneDefaultAndNumbers) {
    using helmpanes::NumberFieldText;
    using helmpanes::ParseNumberField;
    EXPECT_EQ(NumberFieldText(0, true), "none");
    // The same value appears as a word or as its digits, depending on whether the field allows a
    // default.
    EXPECT_EQ(NumberFieldText(kNumberDefault, true), "default");
    EXPECT_EQ(NumberFieldText(kNumberDefault, false), "4294967295");
    EXPECT_EQ(NumberFieldText(1500, false), "1500");
    struct Case {
        const char* text;
        bool allowDefault;
        // Reading stops at the first character that is no digit, so "12abc" gives 12 and "abc"
        // gives 0, the value that "none" has too. "-1" wraps round to 4294967295, which equals
        // kNumberDefault even where the default is not allowed.
        DWORD value;
        // Blanks at the ends go, but the rest stays as typed: "  NONE " comes back as "NONE", not
        // in lower case.
        const char* trimmed;
    } cases[] = {
        {"  NONE ", true, 0, "NONE"},
        {"Default", true, kNumberDefault, "Default"},
        {"default", false, 0, "default"},
        {" 42 ", false, 42, "42"},
        {"12abc", false, 12, "12abc"},
        {"+7", false, 7, "+7"},
        {"-1", false, kNumberDefault, "-1"},
        {"abc", true, 0, "abc"},
        {"", true, 0, ""},
    };
    for (const Case& c : cases) {
        std::string trimmed;
        EXPECT_EQ(ParseNumberField(c.text, c.allowDefault, &trimmed), c.value) << c.text;
        EXPECT_EQ(trimmed, c.trimmed) << c.text;
    }
}

TEST(CommaLists, SplitIntoTrimmedItems) {
    using helmpanes::SplitCommaList;
    using List = std::vector<std::string>;
    EXPECT_EQ(SplitCommaList(""), List{});
    // Items that are blank after trimming are dropped, so a text of commas and blanks gives an
    // empty list.
    EXPECT_EQ(SplitCommaList(" , ,  "), List{});
    EXPECT_EQ(SplitCommaList("  ,, a  ,  b ,, "), (List{"a", "b"}));
    // Trimming touches the ends of an item, not the blank inside it.
    EXPECT_EQ(SplitCommaList("one item ,two"), (List{"one item", "two"}));
}

} // namespace
