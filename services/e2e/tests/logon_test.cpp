// Log-ins tell the truth on every service that checks passwords: a NUL ends
// no name or password, a store that is down is a temporary failure, an
// over-long SASL answer ends its exchange, and the guesses of one address
// wait while a right log-in from another does not.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basekit.h"
#include "support/odbc/tests/odbc_fixture.h"
#include "testkit/installed_service.h"
#include "testkit/mailbox_service_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
using mvtest::LineClient;

std::string base64(const std::string& text) {
    std::string out(text.size() * 4 / 3 + 8, '\0');
    EXPECT_TRUE(EncodeBase64(text.data(), static_cast<DWORD>(text.size()), out.data(),
                             static_cast<DWORD>(out.size())));
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    DWORD length = static_cast<DWORD>(out.size());
    EXPECT_TRUE(DecodeBase64(text.c_str(), out.data(), &length));
    out.resize(length);
    return out;
}

// Sends text (CR LF added) and reads lines until one begins with `until`;
// answers that line, "" when the connection ended first.
std::string exchange(LineClient& client, const std::string& text, const std::string& until) {
    if (!client.send(text + "\r\n"))
        return "";
    for (;;) {
        std::string line = client.line();
        if (line.empty() || line.rfind(until, 0) == 0)
            return line;
    }
}

// The CRAM-MD5 answer to a challenge line ("+ " or "334 " then base64): the
// proof is made with the password up to its NUL; what follows the NUL is
// sent after the proof.
std::string cramAnswer(const std::string& challengeLine, const std::string& user,
                       const std::string& password) {
    std::string line = challengeLine.substr(challengeLine.find(' ') + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    std::string challenge = unbase64(line);
    std::string key = password.substr(0, password.find('\0'));
    std::string tail = key.size() < password.size() ? password.substr(key.size()) : "";
    BYTE digest[16];
    HmacMd5(challenge.data(), static_cast<DWORD>(challenge.size()), key.data(),
            static_cast<DWORD>(key.size()), digest);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return base64(user + " " + hex + tail);
}

// One way to log in: runs on a greeted connection and answers the line that
// ends the attempt.
using Way =
    std::function<std::string(LineClient&, const std::string& user, const std::string& password)>;

struct LogonCase {
    const char* service;
    const char* greeting;
    std::vector<std::pair<const char*, Way>> ways;
    const char* right;     // a pattern of a log-in's success
    const char* wrong;     // ... of a wrong name or password
    const char* temporary; // ... of a store that could not answer
    // An exchange started, a 70 KB answer, and the command after it with its reply.
    std::function<std::string(LineClient&)> longAnswer;
    const char* afterLongAnswer;
};

void PrintTo(const LogonCase& c, std::ostream* out) {
    *out << c.service;
}

std::string imapLiteralLogin(LineClient& c, const std::string& user, const std::string& password) {
    if (exchange(c, "a LOGIN {" + std::to_string(user.size()) + "}", "+").empty())
        return "";
    if (exchange(c, user + " {" + std::to_string(password.size()) + "}", "+").empty())
        return "";
    return exchange(c, password, "a ");
}

std::string imapSaslLogin(LineClient& c, const std::string& user, const std::string& password) {
    exchange(c, "b AUTHENTICATE LOGIN", "+");
    exchange(c, base64(user), "+");
    return exchange(c, base64(password), "b ");
}

std::string pop3Pass(LineClient& c, const std::string& user, const std::string& password) {
    exchange(c, "USER " + user, "+OK");
    return exchange(c, "PASS " + password, "");
}

std::string pop3Sasl(LineClient& c, const std::string& user, const std::string& password) {
    exchange(c, "AUTH LOGIN", "+");
    exchange(c, base64(user), "+");
    return exchange(c, base64(password), "");
}

std::string smtpLogin(LineClient& c, const std::string& user, const std::string& password) {
    exchange(c, "EHLO client.test", "250 ");
    exchange(c, "AUTH LOGIN", "334");
    exchange(c, base64(user), "334");
    return exchange(c, base64(password), "");
}

std::string smtpCram(LineClient& c, const std::string& user, const std::string& password) {
    exchange(c, "EHLO client.test", "250 ");
    std::string challenge = exchange(c, "AUTH CRAM-MD5", "334");
    return exchange(c, cramAnswer(challenge, user, password), "");
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\')
            out += '\\';
        out += ch;
    }
    return out + "\"";
}

std::string postwardenLogin(LineClient& c, const std::string& user, const std::string& password) {
    return exchange(c, "LOGIN " + quoted(user) + " " + quoted(password), "");
}

std::string postwardenCram(LineClient& c, const std::string& user, const std::string& password) {
    std::string challenge = exchange(c, "AUTHENTICATE CRAM-MD5", "+");
    return exchange(c, cramAnswer(challenge, user, password), "");
}

const std::string kLong(70 * 1024, 'A');

const LogonCase kCases[] = {
    {"Foldergate",
     "* OK",
     {{"LOGIN", imapLiteralLogin}, {"AUTHENTICATE LOGIN", imapSaslLogin}},
     "^[ab] OK",
     "^[ab] NO (?!\\[UNAVAILABLE\\])",
     "^[ab] NO \\[UNAVAILABLE\\] .*try again later",
     [](LineClient& c) {
         exchange(c, "b AUTHENTICATE LOGIN", "+");
         return exchange(c, kLong, "");
     },
     "b BAD"},
    {"Fetchgate",
     "+OK",
     {{"USER and PASS", pop3Pass}, {"AUTH LOGIN", pop3Sasl}},
     "^\\+OK",
     "^-ERR \\[AUTH\\] (?!.*try again)",
     "^-ERR \\[SYS/TEMP\\] .*temporary failure, try again later",
     [](LineClient& c) {
         exchange(c, "AUTH LOGIN", "+");
         return exchange(c, kLong, "");
     },
     "-ERR"},
    {"Intakegate",
     "220",
     {{"AUTH LOGIN", smtpLogin}, {"AUTH CRAM-MD5", smtpCram}},
     "^235 ",
     "^500 5\\.7\\.0 ",
     "^454 4\\.7\\.0 .*try again later",
     [](LineClient& c) {
         exchange(c, "EHLO client.test", "250 ");
         exchange(c, "AUTH LOGIN", "334");
         return exchange(c, kLong, "");
     },
     "500 5.5.2"},
    {"Postwarden",
     "200",
     {{"LOGIN", postwardenLogin}, {"AUTHENTICATE CRAM-MD5", postwardenCram}},
     "^210 ",
     "^51[34] ",
     "^510 .*try again later",
     [](LineClient& c) {
         exchange(c, "AUTHENTICATE LOGIN", "+");
         return exchange(c, kLong, "");
     },
     "501"},
};

bool says(const std::string& reply, const char* pattern) {
    return std::regex_search(reply, std::regex(pattern));
}

// The next command after a refused long answer, and the start of its reply.
std::pair<std::string, std::string> commandAfter(const std::string& service) {
    if (service == "Foldergate")
        return {"c NOOP", "c OK"};
    if (service == "Fetchgate")
        return {"QUIT", "+OK"};
    if (service == "Intakegate")
        return {"NOOP", "250"};
    return {"XWIDTH 80", "200"};
}

class Logon : public mvtest::InstalledServiceTest, public ::testing::WithParamInterface<LogonCase> {
  protected:
    Logon()
        : InstalledServiceTest(
              GetParam().service,
              {"Cofferplug0", "Cofferplug2", "Rosterplug2", "Rosterplug4", "cram", "Passwright"},
              "example.test") {}

    void SetUp() override {
        InstalledServiceTest::SetUp();
        if (::testing::Test::HasFatalFailure())
            return;
        mvtest::createMailbox(server_, "carol", "pw");
        mvtest::setMailboxText("carol", "MbxAccessKeys", "11111111");
        mvtest::setDword(mvtest::productKey(), "SmtpAuthEnabled", 1);
    }

    // One attempt on a new connection from `from` (nullptr: 127.0.0.1).
    std::string attempt(const Way& way, const std::string& user, const std::string& password,
                        const char* from = nullptr) {
        LineClient client(port_, from, 60);
        if (!client.ok() || client.line().rfind(GetParam().greeting, 0) != 0)
            return "(not greeted)";
        return way(client, user, password);
    }
};

// A NUL in the name or the password, or a name with more than its domain
// after the "@": refused as a wrong one, on every way in (the password before
// the NUL is the right one).
TEST_P(Logon, ANulEndsNoNameAndNoPassword) {
    const LogonCase& c = GetParam();
    startService(c.greeting);
    struct Row {
        const char* label;
        std::string user, password;
        bool right;
    } rows[] = {
        {"right", "carol", "pw", true},
        {"NUL in the password", "carol", std::string("pw\0junk", 7), false},
        {"NUL in the name", std::string("carol\0x", 7), "pw", false},
        {"quote after the domain", "carol@example.test'", "pw", false},
    };
    for (const auto& [label, way] : c.ways)
        for (const Row& row : rows) {
            // Each from an address of its own: no log-on penalty builds up.
            std::string reply = attempt(way, row.user, row.password, "127.0.0.5");
            EXPECT_TRUE(says(reply, row.right ? c.right : c.wrong))
                << label << ", " << row.label << ": " << reply;
        }
}

// A SASL answer over the line limit ends the exchange; the next line is a
// command again, not an answer.
TEST_P(Logon, AnOverLongSaslAnswerEndsTheExchange) {
    const LogonCase& c = GetParam();
    startService(c.greeting);
    LineClient client(port_, "127.0.0.5", 60);
    ASSERT_EQ(client.line().rfind(c.greeting, 0), 0u);
    std::string refusal = c.longAnswer(client);
    EXPECT_EQ(refusal.rfind(c.afterLongAnswer, 0), 0u) << refusal;
    auto [command, reply] = commandAfter(c.service);
    std::string next = exchange(client, command, "");
    EXPECT_EQ(next.rfind(reply, 0), 0u) << next;
}

// Guesses from one address: past the free ones, its next check waits, while
// a right log-in from another address is answered at once. A few guessers,
// a few guesses each.
TEST_P(Logon, AGuessStormWaitsAndOthersLogInAtOnce) {
    const LogonCase& c = GetParam();
    startService(c.greeting);
    const Way& way = c.ways.front().second;
    constexpr int kGuessers = 4, kRounds = 3; // 12 failures: past the 10 free ones
    std::vector<std::future<int>> storm;
    for (int g = 0; g < kGuessers; ++g)
        storm.push_back(std::async(std::launch::async, [&] {
            int wrong = 0;
            for (int r = 0; r < kRounds; ++r) {
                std::string reply = attempt(way, "carol", "guess", "127.0.0.3");
                EXPECT_TRUE(says(reply, c.wrong)) << reply;
                wrong += says(reply, c.wrong);
            }
            return wrong;
        }));
    int refused = 0;
    for (auto& guesser : storm)
        refused += guesser.get();
    EXPECT_EQ(refused, kGuessers * kRounds);
    // Now three more guesses from the storm's address and a right log-in
    // from elsewhere, together: the right one is answered first, and the
    // guesses are checked one after the other, a penalty (4 s here) apart,
    // where without the penalty they would all be answered after the same
    // failure delay.
    auto started = Clock::now();
    std::vector<std::future<std::pair<std::string, Clock::duration>>> guesses;
    for (int i = 0; i < 3; ++i)
        guesses.push_back(std::async(std::launch::async, [&] {
            std::string reply = attempt(way, "carol", "guess", "127.0.0.3");
            return std::make_pair(reply, Clock::now() - started);
        }));
    std::string right = attempt(way, "carol", "pw", "127.0.0.4");
    auto rightTook = Clock::now() - started;
    EXPECT_TRUE(says(right, c.right)) << right;
    std::vector<Clock::duration> took;
    for (auto& guess : guesses) {
        auto [reply, guessTook] = guess.get();
        EXPECT_TRUE(says(reply, c.wrong)) << reply;
        EXPECT_LT(rightTook, guessTook);
        took.push_back(guessTook);
    }
    std::sort(took.begin(), took.end());
    EXPECT_GE(took.back() - took.front(), std::chrono::seconds(4));
}

// A database store locked by another writer, then without its table: each
// log-in is a temporary failure that says so, never a wrong password, and
// the store back in order lets the right password in again.
TEST_P(Logon, AStoreThatIsDownIsATemporaryFailure) {
    const LogonCase& c = GetParam();
    std::string file = odbctest::OdbcConfig::instance().addSqlite("Accounts");
    std::string marker = file + ".locked";
    {
        // A locked database answers after a short wait here, not the usual 5 s.
        std::string ini = odbctest::OdbcConfig::instance().dir() + "/odbc.ini";
        std::string text = mvtest::readFile(ini);
        for (size_t at; (at = text.find("Timeout=5000")) != std::string::npos;)
            text.replace(at, 12, "Timeout=300");
        mvtest::writeFile(ini, text);
    }
    unlink(marker.c_str());
    ASSERT_EQ(0, mvtest::runProgramWithin(
                     {"/usr/bin/python3", "-c",
                      "import sqlite3, sys\n"
                      "c = sqlite3.connect(sys.argv[1])\n"
                      "c.execute('CREATE TABLE Mailboxes (Mailbox text, FullName text, Password "
                      "text, Domain text)')\n"
                      "c.execute(\"INSERT INTO Mailboxes VALUES ('dbuser', 'D', 'dbpw', "
                      "'example.test')\")\n"
                      "c.commit()\n",
                      file},
                     60000));
    std::string key = mvtest::productKey("DatabaseMailboxConfig");
    mvtest::setString(key, "DataSourceName", "Accounts");
    mvtest::setDword(key, "DatabaseType", 0);
    mvtest::setDword(key, "ConfigVersion", mvtest::readDword(key, "ConfigVersion") + 1);
    ASSERT_TRUE(CreateMailbox(server_, "dbuser", 2, nullptr)) << GetLastError();
    // The last key would tell the store to delete a database mailbox.
    mvtest::setMailboxText("dbuser", "MbxAccessKeys", "11111110");
    startService(c.greeting);
    const Way& way = c.ways.front().second;
    std::string reply = attempt(way, "dbuser", "dbpw", "127.0.0.6");
    ASSERT_TRUE(says(reply, c.right)) << reply;
    {
        // Another writer holds the database until its input ends.
        std::string script = "import sqlite3, sys\n"
                             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "c.execute('BEGIN EXCLUSIVE')\n"
                             "open(sys.argv[2], 'w').close()\n"
                             "sys.stdin.read()\n";
        std::string command =
            "/usr/bin/python3 -c \"" + script + "\" '" + file + "' '" + marker + "'";
        FILE* writer = popen(command.c_str(), "w");
        ASSERT_NE(writer, nullptr);
        for (int i = 0; i < 200 && access(marker.c_str(), F_OK) != 0; ++i)
            usleep(50000);
        ASSERT_EQ(access(marker.c_str(), F_OK), 0);
        reply = attempt(way, "dbuser", "dbpw", "127.0.0.6");
        EXPECT_TRUE(says(reply, c.temporary)) << "locked: " << reply;
        pclose(writer);
    }
    reply = attempt(way, "dbuser", "dbpw", "127.0.0.6");
    EXPECT_TRUE(says(reply, c.right)) << "unlocked: " << reply;
    auto sql = [&](const char* statements) {
        ASSERT_EQ(0, odbctest::OdbcConfig::runSqlite(file, statements));
    };
    if (std::string(c.service) == "Postwarden") {
        // A password change the database refuses (its table is now a view)
        // is told in words, not as a number.
        mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetPass", 1);
        sql("ALTER TABLE Mailboxes RENAME TO Kept; CREATE VIEW Mailboxes AS SELECT * FROM Kept;");
        LineClient client(port_, "127.0.0.6", 60);
        ASSERT_EQ(client.line().rfind(c.greeting, 0), 0u);
        EXPECT_EQ(exchange(client, "USER dbuser", "").rfind("200", 0), 0u);
        EXPECT_EQ(exchange(client, "PASS dbpw", "").rfind("200", 0), 0u);
        reply = exchange(client, "NEWPASS \"New-pw-7\"", "");
        EXPECT_TRUE(says(reply, "^540 \"Error in ChangeMailboxPassword, [a-z].*try again later\""))
            << reply;
        sql("DROP VIEW Mailboxes; ALTER TABLE Kept RENAME TO Mailboxes;");
    }
    sql("DROP TABLE Mailboxes;");
    reply = attempt(way, "dbuser", "dbpw", "127.0.0.6");
    EXPECT_TRUE(says(reply, c.temporary)) << "no table: " << reply;
    if (std::string(c.service) == "Intakegate") {
        // A recipient the store might make on the fly but cannot answer
        // for now is asked again later, never refused for good; a known
        // mailbox is taken, its delivery waits for the store.
        mvtest::setDword(key, "AutoCreate", 1);
        LineClient client(port_, "127.0.0.6", 60);
        ASSERT_EQ(client.line().rfind("220", 0), 0u);
        exchange(client, "EHLO client.test", "250 ");
        reply = exchange(client, "MAIL FROM:<sender@client.test>", "");
        ASSERT_EQ(reply.rfind("250", 0), 0u) << reply;
        reply = exchange(client, "RCPT TO:<newdb@example.test>", "");
        EXPECT_TRUE(says(reply, "^451 4\\.3\\.0 .*try again later")) << reply;
        reply = exchange(client, "RCPT TO:<dbuser@example.test>", "");
        EXPECT_TRUE(says(reply, "^250 ")) << reply;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryService, Logon, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.service); });

} // namespace
