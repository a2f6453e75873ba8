// The event message table and the message formatter.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/postkit/log_internal.h"

using postkit::log::formatTemplate;
using postkit::log::messageTable;
using postkit::log::messageText;

TEST(MessageTable, IdsFollowTheLayoutAndTextsEndInCrlf) {
    std::set<DWORD> ids;
    for (const auto& entry : messageTable()) {
        SCOPED_TRACE(entry.id);
        EXPECT_TRUE(ids.insert(entry.id).second) << "duplicate id";
        EXPECT_TRUE(entry.id & 0x20000000u) << "customer bit";
        DWORD facility = (entry.id >> 16) & 0x1FFF;
        if (entry.id == 0x20000000u)
            EXPECT_EQ(facility, 0u);
        else if (entry.id >= 0x61300000u && entry.id <= 0x61300003u)
            EXPECT_EQ(facility, 0x130u);
        else if (entry.id == 0xE1310000u)
            EXPECT_EQ(facility, 0x131u);
        else
            EXPECT_EQ(facility, 0x140u);
        std::string text = entry.text;
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        // Every line break inside is CRLF too.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                EXPECT_EQ(text[i - 1], '\r');
            }
        }
    }
    EXPECT_EQ(ids.size(), 149u);
    EXPECT_EQ(messageText(0x61400109), std::string("Incoming SMTP call from %1 at %2.\r\n"));
    EXPECT_EQ(messageText(0x12345678), nullptr);
    EXPECT_EQ(messageText(0), nullptr);
    EXPECT_STREQ(XLogGetMessageTemplate(0xE1400322), "Could not determine DNS server address.\r\n");
    // The module is the loaded library, looked up once.
    EXPECT_NE(XLogGetMessageModule(), nullptr);
    EXPECT_EQ(XLogGetMessageModule(), XLogGetMessageModule());
}

TEST(MessageTable, TextsFormatAsLogged) {
    struct Row {
        DWORD id;
        std::vector<const char*> inserts;
        std::string expected;
    } rows[] = {
        {0x61400109, {"1.2.3.4", "10:00:00"}, "Incoming SMTP call from 1.2.3.4 at 10:00:00.\r\n"},
        // Inserts in another order: the mailbox given first appears last.
        {0x61400400,
         {"bob", "12", "340"},
         "Expiry: Deleted 12 messages (340Kb) in Mailbox bob\r\n"},
        // %1 never used.
        {0x61404101, {"ignored", "a1 OK done"}, "<<< a1 OK done\r\n"},
        {0x61401100,
         {"Outbearer", "*.example"},
         "The Outbearer service will retry outstanding domains matching \"*.example\".\r\n"},
        {0x61401101,
         {"id1", "t", "to", "h", "from", "r1", "99"},
         "Message id1 sent at t to to (h).\r\nSize: 99 bytes\r\nReturn-path: from\r\n"
         "Recipients: r1\r\n"},
        // The blanks after the labels line the values up.
        {0xE140031C,
         {"dsn", "-1", "refused", "08001"},
         "Could not connect to the logging database.\r\nData source:   dsn\r\n"
         "Error code:    -1\r\nExplanation:   refused\r\nError source:  08001\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        char* text = XLogFormatMessage(row.id, nullptr, static_cast<DWORD>(row.inserts.size()),
                                       row.inserts.data());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), row.expected);
        LocalFree(text);
    }
    EXPECT_EQ(XLogFormatMessage(0x12345678, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
}

TEST(MessageFormatter, InsertRules) {
    struct Row {
        const char* text;
        std::vector<const char*> inserts;
        std::string expected;
    } rows[] = {
        {"%1 and %2", {"a", "b"}, "a and b"},
        // Missing inserts are empty; nothing beyond the given ones is read.
        {"%1<%2><%9><%99>", {"a"}, "a<><><>"},
        {"<%1>", {}, "<>"},
        {"<%1>", {nullptr}, "<>"},
        // Two digits at most: %100 is insert 10 and a "0".
        {"%10|%100", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten|ten0"},
        {"100%% sure%n%tnext%r%.%!% x", {}, "100% sure\r\n\tnext\r.! x"},
        {"stop%0 never", {}, "stop"},
        // Forms the formatter does not know stay as written.
        {"%x %s %d %-1 %", {"a"}, "%x %s %d %-1 %"},
        // Literal line breaks are kept.
        {"one\r\ntwo\n", {}, "one\r\ntwo\n"},
        // Typed forms.
        {"[%1!s!] [%1!5s!] [%1!-5s!] [%1!.2s!]", {"abc"}, "[abc] [  abc] [abc  ] [ab]"},
        {"%1!d! %1!04d! %1!x! %1!X! %1!o! %1!u!", {"255"}, "255 0255 ff FF 377 255"},
        {"%1!lu! %1!I64d! %1!u!", {"-1"}, "4294967295 -1 4294967295"},
        // Short and char sizes cut the number as printf does.
        {"%1!hd! %1!hu! %1!hhx! %1!hhd!", {"70000"}, "4464 4464 70 112"},
        {"%1!hu! %1!hhu! %1!hd!", {"-1"}, "65535 255 -1"},
        {"%1!c!", {"xyz"}, "x"},
        // A typed number form with a text keeps the text.
        {"%1!d!", {"n/a"}, "n/a"},
        // Unknown or oversized forms: the insert goes in plainly, the rest is text.
        {"%1!*d!", {"7"}, "7!*d!"},
        {"%1!99999s!", {"7"}, "7!99999s!"},
        {"%1!n!", {"7"}, "7!n!"},
        {"Hello %1! Bye", {"Ann"}, "Hello Ann! Bye"},
        {"%1!", {"a"}, "a!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(formatTemplate(row.text, row.inserts), row.expected);
    }
}

TEST(MessageFormatter, IdZeroTakesTheTemplate) {
    const char* inserts[] = {"x"};
    char* text = XLogFormatMessage(0, "<%1><%2>", 1, inserts);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "<x><>");
    LocalFree(text);
}
