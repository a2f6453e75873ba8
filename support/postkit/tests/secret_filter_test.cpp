// Secrets never reach a log: commands with credentials and SASL exchanges are masked.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/postkit/log_internal.h"

namespace {

// Runs entries through one filter (as one record would) and answers the inserts.
std::vector<std::vector<std::string>>
filtered(const std::vector<std::pair<DWORD, std::vector<std::string>>>& entries) {
    // One filter serves the whole list, so what it remembers from one entry acts on the next. Each
    // call to filtered() starts with nothing remembered.
    postkit::log::SecretFilter filter;
    std::vector<std::vector<std::string>> out;
    // The binding copies the entry because apply() changes the inserts in place and the input is
    // const.
    for (auto [id, inserts] : entries) {
        filter.apply(id, inserts);
        out.push_back(inserts);
    }
    return out;
}

} // namespace

// Covers what can be masked from a single entry, without help from earlier ones. The keyword, the
// user name and the line end stay readable, and the secret becomes four stars whatever its length.
TEST(SecretFilter, CommandsWithCredentials) {
    // In a connection string, braces quote a value: in PWD={s;x}}y} neither the semicolon nor the
    // doubled brace ends it, so masking stops before ;UID=sa. An unclosed brace masks to the end
    // of the string. The key must match as a whole, so MYPWD is left alone.
    struct Row {
        // The id goes to the filter with the inserts, whose layout differs between ids: a whole
        // line may stand in the first insert, or tag, command and arguments in separate ones.
        DWORD id;
        // Literal counts decide where a secret lies. In "{3} bob {4} hu n", spread over lines, the
        // three bytes are the name and stay, while the four bytes, space included, are the
        // password. The command after the literal is readable again.
        std::vector<std::string> inserts, expected;
    } rows[] = {
        {0x61400103, {"PASS hunter2"}, {"PASS ****"}},
        {0x61400103, {"pass two words\r\n"}, {"pass ****\r\n"}},
        {0x61400103, {"AUTH PLAIN AGJvYgBodW50ZXIy"}, {"AUTH PLAIN ****"}},
        {0x61400103, {"AUTH"}, {"AUTH"}}, // a mechanism list, no secret
        {0x61400103, {"a1 LOGIN bob hunter2"}, {"a1 LOGIN bob ****"}},
        {0x61400103, {"a1 LOGIN \"bob smith\" \"pass word\""}, {"a1 LOGIN \"bob smith\" ****"}},
        {0x61400103, {"a2 AUTHENTICATE PLAIN AGJvYg=="}, {"a2 AUTHENTICATE PLAIN ****"}},
        // The IMAP trace splits tag, command and arguments over inserts.
        {0x61404100, {"", "a1", "LOGIN", "bob hunter2"}, {"", "a1", "LOGIN", "bob ****"}},
        // A failed command quoted in a warning.
        {0xA1400202,
         {"-ERR bad", "PASS hunter2", "pop.example"},
         {"-ERR bad", "PASS ****", "pop.example"}},
        {0xE140031C,
         {"DSN=mail;UID=sa;PWD=s3cret;Timeout=5", "1", "x", "y"},
         {"DSN=mail;UID=sa;PWD=****;Timeout=5", "1", "x", "y"}},
        {0xE140031C,
         {"DSN=mail;PWD={s;x}}y};UID=sa", "1", "x", "y"},
         {"DSN=mail;PWD=****;UID=sa", "1", "x", "y"}},
        {0xE140031C, {"DSN=m;Password={open;rest", "1"}, {"DSN=m;Password=****", "1"}},
        {0xE140031C,
         {"Pwd=a;password=b=c;MYPWD=d", "1", "x", "y"},
         {"Pwd=****;password=****;MYPWD=d", "1", "x", "y"}},
        {0xE1404300, {"a9 XCHANGEPASS old new"}, {"a9 XCHANGEPASS ****"}},
        {0x61400103, {"PASS\thunter2\r\n"}, {"PASS\t****\r\n"}},
        {0x61400103,
         {"PASS hunter2\r\nSTAT\r\nPASS other\r\n"},
         {"PASS ****\r\nSTAT\r\nPASS ****\r\n"}},
        // An IMAP login with literals: on the trace line, or after CR LF in one insert.
        {0x61400103, {"a1 LOGIN bob {7} hunter2\r\n"}, {"a1 LOGIN bob {7} ****\r\n"}},
        {0x61400103,
         {"a1 LOGIN bob {7+}\r\nhunter2\r\na2 NOOP\r\n"},
         {"a1 LOGIN bob {7+}\r\n****\r\na2 NOOP\r\n"}},
        {0x61400103,
         {"a1 LOGIN {3}\r\nbob {4}\r\nhu n\r\n"},
         {"a1 LOGIN {3}\r\nbob {4}\r\n****\r\n"}},
        {0x61404100,
         {"", "a1", "LOGIN", "bob {7}\r\nhunter2"},
         {"", "a1", "LOGIN", "bob {7}\r\n****"}},
        // The management protocol: its logins stand first or after a tag.
        {0x61400103, {"LOGIN bob hunter2"}, {"LOGIN bob ****"}},
        {0x61400103, {"ALOGIN bob 0123abcd"}, {"ALOGIN bob ****"}},
        {0x61400103, {"LOGIN bob {7}\r\nhunter2"}, {"LOGIN bob {7}\r\n****"}},
        {0x61400103, {"NEWPASS \"new one\""}, {"NEWPASS ****"}},
        {0x61400103, {"4 NEW_PASSWORD hunter2"}, {"4 NEW_PASSWORD ****"}},
        {0x61400103,
         {"2 SET_MAILBOX_PROPERTY \"Password\" hunter2"},
         {"2 SET_MAILBOX_PROPERTY \"Password\" ****"}},
        {0x61400103,
         {"SET_ROSTER_PROPERTY FullName \"Bob\""},
         {"SET_ROSTER_PROPERTY FullName \"Bob\""}},
        {0x61400104,
         {"\t(\"Owner\" \"bob\" \"Password\" \"hunter2\")\r\n230 Ok\r\n"},
         {"\t(\"Owner\" \"bob\" \"Password\" ****)\r\n230 Ok\r\n"}},
        // Ordinary lines are left alone, replies naming mechanisms too.
        {0x61400104, {"250 AUTH LOGIN PLAIN"}, {"250 AUTH LOGIN PLAIN"}},
        {0x61400104, {"-ERR PASS first"}, {"-ERR PASS first"}},
        {0x61400103, {"MAIL FROM:<pass@example.com>"}, {"MAIL FROM:<pass@example.com>"}},
        {0x61400109, {"1.2.3.4", "10:00:00"}, {"1.2.3.4", "10:00:00"}},
    };
    for (const Row& row : rows) {
        // Names the failing row by its last insert, so a row needs at least one.
        SCOPED_TRACE(row.inserts.back());
        // A fresh filter for each row keeps an AUTH or LOGIN row from affecting the rows after it.
        EXPECT_EQ(filtered({{row.id, row.inserts}})[0], row.expected);
    }
}

TEST(SecretFilter, SaslExchangeLinesAreMasked) {
    // The client's answers carry no keyword, so they can be recognised only by the AUTH LOGIN
    // before them. The 250 reply names the same words but must not start an exchange, and the 235
    // reply must end it, or MAIL FROM would be masked too.
    auto out = filtered({
        {0x61400104, {"250 AUTH LOGIN PLAIN"}},
        {0x61400103, {"AUTH LOGIN"}},
        {0x61400104, {"334 VXNlcm5hbWU6"}},
        {0x61400103, {"Ym9i"}},
        {0x61400104, {"334 UGFzc3dvcmQ6"}},
        {0x61400103, {"aHVudGVyMg=="}},
        {0x61400104, {"235 2.7.0 Authentication successful"}},
        {0x61400103, {"MAIL FROM:<bob@example.com>"}},
    });
    std::vector<std::string> lines;
    for (auto& inserts : out)
        lines.push_back(inserts[0]);
    // The server's 334 prompts stay readable; just the two client answers are replaced.
    EXPECT_EQ(lines, (std::vector<std::string>{"250 AUTH LOGIN PLAIN", "AUTH LOGIN",
                                               "334 VXNlcm5hbWU6", "****", "334 UGFzc3dvcmQ6",
                                               "****", "235 2.7.0 Authentication successful",
                                               "MAIL FROM:<bob@example.com>"}));
    // IMAP: the continuation request and the tagged end.
    out = filtered({
        {0x61404100, {"", "a1", "AUTHENTICATE", "CRAM-MD5"}},
        {0x61404101, {"", "+ PDEyMzQ+"}},
        {0x61404100, {"", "Ym9iIDEyMzQ=", "", ""}},
        {0x61404101, {"", "a1 OK done"}},
        {0x61404100, {"", "a2", "SELECT", "INBOX"}},
    });
    // In the split trace an answer without tag or command lands in the insert where the tag
    // usually stands, so that is the one to mask.
    EXPECT_EQ(out[2][1], "****");
    EXPECT_EQ(out[3][1], "a1 OK done");
    // The tagged "a1 OK" has ended the exchange, so the next command keeps its argument.
    EXPECT_EQ(out[4][3], "INBOX");
}

TEST(SecretFilter, ManagementExchangeAndRequestedPasswords) {
    // Two kinds of memory are tested: the running AUTHENTICATE exchange, ended by the 210 reply,
    // and the name of the property last asked for.
    auto out = filtered({
        {0x61400103, {"AUTHENTICATE CRAM-MD5"}},
        {0x61400104, {"+ PDEyMzQ+\r\n"}},
        {0x61400103, {"Ym9iIDEyMzQ="}},
        {0x61400104, {"210 Ok, 1  \r\n"}},
        {0x61400103, {"GET_ROSTER_PROPERTY Password"}},
        {0x61400104, {"\"hunter2\"\r\n230 Ok\r\n"}},
        {0x61400103, {"GET_ROSTER_PROPERTY Owner"}},
        {0x61400104, {"\"bob\"\r\n230 Ok\r\n"}},
    });
    EXPECT_EQ(out[2][0], "****");
    EXPECT_EQ(out[3][0], "210 Ok, 1  \r\n");
    // The reply itself does not say that it holds a password; the GET command before it does. Only
    // the value is masked, and the status line after it stays.
    EXPECT_EQ(out[5][0], "****\r\n230 Ok\r\n");
    // Asking for Owner replaces the remembered request, so this value is shown.
    EXPECT_EQ(out[7][0], "\"bob\"\r\n230 Ok\r\n");
}

TEST(SecretFilter, LoginLiteralInALaterLineIsMasked) {
    // The announcement, the server's continuation, then the data on its own line.
    auto out = filtered({
        {0x61400103, {"a1 LOGIN {3}"}},
        {0x61400104, {"+ go ahead"}},
        {0x61400103, {"bob {7}"}},
        {0x61400104, {"+ go ahead"}},
        {0x61400103, {"hunter2"}},
        {0x61400104, {"a1 OK LOGIN completed"}},
        {0x61400103, {"a2 SELECT INBOX"}},
    });
    std::vector<std::string> lines;
    for (auto& inserts : out)
        lines.push_back(inserts[0]);
    // The line "bob {7}" is masked whole, name included, because it arrives as the data of the
    // announced {3}. In the single-insert rows above, the name stays readable. The {7} at its end
    // still announces the password line after it.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"a1 LOGIN {3}", "+ go ahead", "****", "+ go ahead", "****",
                                        "a1 OK LOGIN completed", "a2 SELECT INBOX"}));
    // Here no server reply stands between the two lines: the announced literal alone is enough to
    // mask the next one.
    out = filtered({{0x61400103, {"a1 LOGIN bob {7}"}}, {0x61400103, {"hunter2"}}});
    EXPECT_EQ(out[0][0], "a1 LOGIN bob {7}");
    EXPECT_EQ(out[1][0], "****");
}

TEST(SecretFilter, HugeInsertsTakeOnePass) {
    // Many masked lines in one insert: every one is masked, in linear time.
    std::string many, expected;
    for (int i = 0; i < 100000; ++i) {
        // The number makes each secret different and of varying length, so the masked text can't
        // match by chance.
        many += "PASS secret" + std::to_string(i) + "\r\n";
        expected += "PASS ****\r\n";
    }
    EXPECT_EQ(filtered({{0x61400103, {many}}})[0][0], expected);
    std::string values;
    for (int i = 0; i < 100000; ++i)
        values += "PWD=x;";
    std::string masked = filtered({{0xE140031C, {values, "1", "x", "y"}}})[0][0];
    // Works as a check because neither "PWD=" nor the stars contain a small x: one found would be
    // a value left unmasked. No time limit is set, so a filter that rescans the insert for each
    // match would show up as a very slow test.
    EXPECT_EQ(masked.find('x'), std::string::npos);
}
