// Postwarden's mailbox, list, member and domain commands end to end with the
// python client: what a server administrator does with them, the rights of
// each login read back from the hive, kill -9 after an acknowledged change,
// and a large enumeration.
#include <cstring>
#include <map>
#include <sstream>

#include "basekit.h"
#include "platform/registry.h"
#include "postwarden_fixture.h"

namespace {

using pwtest::PostwardenTest;

// Splits by std::getline, so the newline that ends the last line gives no extra element: "a\nb\n"
// yields two entries, while an empty line in the middle stays as an empty string. The tests
// compare the size of the result with the number of rows they sent, so each row must print exactly
// one line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A python string literal of text.
std::string pyText(const std::string& text) {
    // Puts a backslash before a backslash or a single quote and copies everything else as it is.
    // The password user"pw becomes 'user"pw', with its double quote untouched. A newline is not
    // escaped, so the text must be a single line or the python literal breaks.
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// A named domain keeps its mailboxes below Domains\<domain>\MailUsers, while the tests reach those
// of the default domain directly below MailUsers. Mixing up the two paths would read a different
// mailbox.
std::string otherMailboxKey(const std::string& name) {
    return mvtest::productKey("Domains\\other.test\\MailUsers\\" + name);
}

// Two domains, each with a user, a domain administrator and a server
// administrator; the default domain's are the fixture's.
class CommandsTest : public PostwardenTest {
  protected:
    void SetUp() override {
        PostwardenTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the lines below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(CreateDomain(server_, "other.test"));
        for (auto [name, privilege] :
             {std::pair<const char*, DWORD>{"ouser", 0}, {"odadmin", 1}, {"oadmin", 2}}) {
            // The password is the name followed by " pw", for example "odadmin pw". The row-driven
            // tests rebuild it from the login name by the same rule, so changing it here breaks
            // their logins.
            mvtest::createMailbox(server_, name, std::string(name) + " pw", "other.test");
            mvtest::setString(otherMailboxKey(name), "MbxAccessKeys", "11111111");
            mvtest::setDword(otherMailboxKey(name), "Privilege", privilege);
        }
    }
};

// The session the manual page shows is what the server answers, line by line.
TEST_F(PostwardenTest, TheManualPagesExampleSessionIsWhatTheServerSays) {
    createLogin("postmaster", "2dXf0h7r3lYp-KQm", 2);
    startServer();
    // The raw string is closed and reopened around the test directory macro, which the compiler
    // joins as adjacent literals. The script takes the indented C: and S: lines after the EXAMPLES
    // heading, swaps the domain for the test one, sends the first kind and compares the second
    // with what arrives. The bracketed end of the greeting is cut from both sides before
    // comparing. A mismatch prints a further line and so fails the comparison, and more than ten
    // steps must remain after the greeting, so that a manual without a real session cannot pass.
    EXPECT_EQ("replayed\n", python(R"(
import re
text = open(')" POSTWARDEN_TEST_DIR R"(/../manual.md').read()
steps = [line[4:].replace('example.org', 'example.test')
         for line in text[text.index('## EXAMPLES'):].splitlines()
         if line.startswith(('    C: ', '    S: '))]
c = Client(port)
greeting = steps.pop(0)[3:]
if re.sub(r'<[^>]*>$', '', c.greeting) != re.sub(r'<[^>]*>$', '', greeting):
    print('greeting %r, not %r' % (c.greeting, greeting))
for step in steps:
    if step.startswith('C: '):
        c.send(step[3:] + '\r\n')
    elif c.line().rstrip() != step[3:].rstrip():
        print('not %r' % step)
print('replayed' if len(steps) > 10 else 'no session in the manual')
)"));
}

TEST_F(CommandsTest, ServerAdministratorManagesMailboxesListsAndMembers) {
    ASSERT_TRUE(CreateDomain(server_, "full.test"));
    mvtest::setDword(mvtest::productKey("Domains\\full.test"), "MaxNbMailboxes", 1);
    mvtest::createMailbox(server_, "first", "pw", "full.test");
    mvtest::createMailbox(server_, "toggle", "pw");
    mvtest::setMailboxText("toggle", "MbxAccessKeys", "11111111");
    startServer();
    // Each command and its reply, as (data, status).
    struct Step {
        const char* command;
        const char* reply;
    };
    // The steps share one connection and run in order, so most rely on earlier ones. The number
    // after Ok in the OPEN replies counts up over mailboxes and lists together, with 1 taken by
    // the login: carol gets 2, toggle 3, blank 4 and team 5. The refused OPEN_MAILBOX of the
    // deleted carol uses no number. Another successful OPEN put in between shifts the numbers
    // after it. Note also that single and plural forms differ: 0xffffffff reads back as -1 in the
    // plural, and an empty text is accepted by the single SET but refused by the plural.
    const Step steps[] = {
        {"LIST_DOMAINS", "([['example.test', 'full.test', 'other.test']], '220 Ok')"},
        {"CREATE_MAILBOX carol", R"(([], '524 "No willing mailbox plugin"'))"},
        {"CREATE_MAILBOX carol 0", "([], '220 Ok, 0')"},
        {"CREATE_MAILBOX carol", "([], '220 Ok, -1')"},
        {"CREATE_MAILBOX @dave@other.test 0x0", "([], '220 Ok, 0')"},
        {"CREATE_MAILBOX dave@other.test 0", R"(([], '524 "Mailbox already exists"'))"},
        {"CREATE_MAILBOX erin 1a", R"(([], '521 "Bad syntax"'))"},
        {"CREATE_MAILBOX erin@nowhere.test 0", R"(([], '524 "No such domain"'))"},
        {"CREATE_MAILBOX second@full.test 0",
         R"(([], '520 "Error in CreateMailbox, -535822335"'))"},
        {"LIST_MAILBOXES other.test",
         "([[['dave', '0'], ['oadmin', '0'], ['odadmin', '0'], ['ouser', '0']]], '220 Ok')"},
        {"LIST_MAILBOXES (x)", R"(([], '521 "Bad syntax"'))"},
        {"SUSPEND_MAILBOX ouser@other.test 0", "([], '220 Ok')"},
        {"SUSPEND_MAILBOX ouser@other.test 1", "([], '220 Ok')"},
        {"SUSPEND_MAILBOX toggle 0", "([], '220 Ok')"},
        {"SUSPEND_MAILBOX toggle 0", "([], '220 Ok')"},
        {"OPEN_MAILBOX carol", "([], '220 Ok, 2')"},
        {"SET_MAILBOX_PROPERTY (FullName 1 \"Carol C\")", "([], '230 Ok')"},
        {"GET_MAILBOX_PROPERTY FullName", "([['FullName', '1', 'Carol C']], '230 Ok')"},
        {"SET_MAILBOX_PROPERTY (QuotaLimit 4 0xffffffff)", "([], '230 Ok')"},
        {"GET_MAILBOX_PROPERTY QuotaLimit", "([['QuotaLimit', '4', '0xffffffff']], '230 Ok')"},
        {"GET_MAILBOX_PROPERTIES (QuotaLimit FullName)",
         "([[['QuotaLimit', '4', '-1'], ['FullName', '1', 'Carol C']]], '230 Ok')"},
        {"SET_MAILBOX_PROPERTY (QuotaTrigger 4 12x)", R"(([], '531 "Bad syntax"'))"},
        {"SET_MAILBOX_PROPERTY (QuotaTrigger 4 abc)", R"(([], '531 "Bad syntax"'))"},
        {"GET_MAILBOX_PROPERTIES (FullName Nope)", R"(([], '534 "No such property"'))"},
        {"SET_MAILBOX_PROPERTY (FullName 1 \"\")", "([], '230 Ok')"},
        {"GET_MAILBOX_PROPERTY FullName", "([['FullName', '1', '']], '230 Ok')"},
        {"SET_MAILBOX_PROPERTIES ((FullName 1 \"\"))",
         R"(([], '530 "Error in SetMailboxProperty, The parameter is incorrect."'))"},
        {"CLOSE_MAILBOX", "([], '220 Ok')"},
        {"DELETE_MAILBOX carol", "([], '220 Ok')"},
        {"DELETE_MAILBOX carol", R"(([], '524 "No such mailbox"'))"},
        {"OPEN_MAILBOX carol", R"(([], '524 "No such mailbox"'))"},
        {"OPEN_MAILBOX toggle%example.test", "([], '220 Ok, 3')"},
        {"NEW_PASSWORD \"new pw\"", "([], '230 Ok')"},
        {"CREATE_ROSTER team", R"(([], '521 "Bad syntax"'))"},
        {"CREATE_ROSTER team 2", "([], '220 Ok')"},
        {"CREATE_ROSTER team 2", R"(([], '524 "MailingList already exists"'))"},
        {"CREATE_ROSTER blank 2", "([], '220 Ok')"},
        {"LIST_ROSTERS", "([[['blank', '2'], ['team', '2']]], '220 Ok')"},
        {"OPEN_ROSTER blank", "([], '230 Ok, 4')"},
        {"SET_ROSTER_PROPERTY (Moderator 1 \"x@y.test, user@example.test\")", "([], '230 Ok')"},
        {"CLOSE_ROSTER", "([], '230 Ok')"},
        {"OPEN_ROSTER team", "([], '230 Ok, 5')"},
        {"SET_ROSTER_PROPERTY (Moderator 1 \"x@y.test,user@example.test\")", "([], '230 Ok')"},
        {"SET_ROSTER_PROPERTY (Password 1 \"list pw\")", "([], '230 Ok')"},
        {"GET_ROSTER_PROPERTY Password", "([['Password', '1', 'list pw']], '230 Ok')"},
        {"ADD_ROSTER_MEMBER joe@x.test", "([], '230 Ok')"},
        {"ADD_ROSTER_MEMBER ann@x.test", "([], '230 Ok')"},
        {"IS_ROSTER_MEMBER joe@x.test", "(['Yes'], '230 Ok')"},
        {"IS_ROSTER_MEMBER bob@x.test", "(['No'], '230 Ok')"},
        {"SET_MEMBER_PROPERTY (joe@x.test fullname 1 \"Joe X\")", "([], '230 Ok')"},
        {"SET_MEMBER_PROPERTY (joe@x.test fullname 1)", R"(([], '531 "Bad syntax"'))"},
        {"GET_MEMBER_PROPERTY (joe@x.test fullname)",
         "([['joe@x.test', 'fullname', '1', 'Joe X']], '230 Ok')"},
        {"GET_MEMBER_PROPERTY (ann@x.test FullName)",
         "([['ann@x.test', 'FullName', '1', '']], '230 Ok')"},
        {"REMOVE_ROSTER_MEMBER ann@x.test", "([], '230 Ok')"},
        {"LIST_ROSTER_MEMBERS", "([['joe@x.test']], '230 Ok')"},
        {"CLOSE_ROSTER", "([], '230 Ok')"},
        {"DELETE_ROSTER blank", "([], '220 Ok')"},
        {"DELETE_ROSTER blank", R"(([], '524 "No such roster"'))"},
        {R"(PARSE_RFC822_ADDRESS "\"Joe X\" <Joe@X.test>")",
         "([['Joe@x.test', 'Joe X']], '200 Ok')"},
        {"PARSE_RFC822_ADDRESS nobody", R"(([], '504 "Invalid address"'))"},
    };
    std::string script = "a = login(port, 'admin', 'admin pw')\n";
    // Each step prints its data and status as one tuple on one line, which is what lets the reply
    // at index i be matched with the step at index i.
    for (const Step& step : steps)
        script += "print(a.ask(" + pyText(step.command) + "))\n";
    // The pattern is 17 bytes long, so 600 copies make 10,200 bytes and the slice leaves 10,000,
    // ending in the middle of a line. It mixes bytes that are not valid UTF-8, quotes, a backslash
    // and line ends. The surrogateescape encoding turns what the client decoded back into the
    // original bytes for the comparison. The two lines with a new Client show that an address is
    // parsed before a login, and that toggle can log in with the password set by NEW_PASSWORD
    // above.
    script += R"(
# A multi-line 8-bit value of 10,000 bytes, written and read back byte for byte.
message = (b'line \xe9\xff "q" \\ x\r\n' * 600)[:10000]
a.command('OPEN_MAILBOX toggle')
print(a.ask(b'SET_MAILBOX_PROPERTY (Message 1 ' + literal(message) + b')\r\n'))
data, status = a.ask('GET_MAILBOX_PROPERTY Message')
print(status, data[0][2].encode('utf-8', 'surrogateescape') == message)
print(Client(port).ask('PARSE_RFC822_ADDRESS "Ann <ann@x.test>"'))
print(Client(port).command('LOGIN toggle "new pw"'))
# A blank after a comma is no moderator.
print(login(port, 'user', 'user"pw').ask('LIST_MY_ROSTERS'))
)";
    auto out = lines(python(script));
    // The 5 is the number of prints in the block after the steps. This has to be an ASSERT,
    // because the loop indexes out by step and the tail is taken from out.end() - 5, both of which
    // would leave the vector if the script had stopped early.
    ASSERT_EQ(std::size(steps) + 5, out.size());
    for (size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(steps[i].reply, out[i]) << steps[i].command;
    const std::vector<std::string> tail = {"([], '230 Ok')", "230 Ok True",
                                           "([['ann@x.test', 'Ann']], '200 Ok')", "210 Ok, 1  ",
                                           "([[['team', '2']]], '230 Ok')"};
    // The tail is compared as a whole vector, so a failure shows the five lines together: the
    // write of the long value, its comparison, the parsed address, the login and the lists
    // moderated by the user.
    EXPECT_EQ(tail, std::vector<std::string>(out.end() - 5, out.end()));
    // The toggles as the hive keeps them: flag 0 then 1 leaves tag 2; flag 0
    // twice leaves none.
    EXPECT_EQ(2u, mvtest::readDword(otherMailboxKey("ouser"), "AccessKeys"));
    EXPECT_EQ(0u, mvtest::readDword(mvtest::productKey("MailUsers\\toggle"), "AccessKeys"));
    // The delete is checked in the hive as well as by the "No such mailbox" replies: the key
    // itself has to be gone.
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("MailUsers\\carol")));
}

TEST_F(CommandsTest, EachLoginActsOnlyWithinItsRights) {
    // A known full name gives the refused plural command something to leave alone. Its FullName
    // item comes first and is permitted by itself through NoPrivUsrSetFullName, so a write made
    // item by item would leave "Changed" here.
    mvtest::setString(mvtest::productKey("MailUsers\\user"), "FullName", "Plain User");
    mvtest::setString(mvtest::productKey("MailUsers\\user"), "ForwardTo", "");
    // The NoPrivUsr values govern a user on his own mailbox, the DomUsr values a domain
    // administrator on a mailbox of his domain. DomUsrSetQuotaL is set without a value for the
    // user's side, so dadmin may set QuotaLimit on the user's mailbox and yet not on his own.
    mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetForward", 1);
    mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetFullName", 1);
    mvtest::setDword(mvtest::productKey(), "DomUsrSetFullName", 1);
    mvtest::setDword(mvtest::productKey(), "DomUsrSetPass", 1);
    mvtest::setDword(mvtest::productKey(), "DomUsrSetQuotaL", 1);
    // Names plugin 0 as the one a domain administrator may create with. So dadmin gets made0 with
    // type 0 and is refused made1 with type 1, whereas the server administrator passes this rule
    // and gets a different error, that there is no such plugin.
    mvtest::setString(mvtest::productKey(), "PluginEnabled", "0");
    startServer();
    // The lists: team of the default domain moderated by the user, far of
    // other.test moderated by nobody here.
    EXPECT_EQ("220 Ok\n220 Ok\n230 Ok, 2\n230 Ok\n", python(R"(
a = login(port, 'admin', 'admin pw')
print(a.command('CREATE_ROSTER team 2'))
print(a.command('CREATE_ROSTER far@other.test 2'))
print(a.command('OPEN_ROSTER team'))
print(a.command('SET_ROSTER_PROPERTY (Moderator 1 "user@example.test")'))
a.command('SET_ROSTER_PROPERTY (Password 1 "list secret")')
)"));
    struct Row {
        const char* who;     // login
        const char* command; // run after it (and after OPEN when given)
        const char* open;    // OPEN_MAILBOX or OPEN_ROSTER first, or ""
        const char* reply;
    };
    // Each row has a new login, but the rows share one server and one hive, so their order counts.
    // The NEW_PASSWORD row gives the user the password "given pw"; rows that log in as the user
    // must stand before it, since the script builder uses his first password. With an empty open
    // field a property command acts on the mailbox of the login itself. A refusal also has a
    // different number by command: OPEN_MAILBOX answers 524 and OPEN_ROSTER 532.
    const Row rows[] = {
        // An ordinary user on his own mailbox: the table is an allow-list.
        {"user", "SET_MAILBOX_PROPERTY (MbxAccessKeys 1 \"11111111\")", "",
         "532 \"Insufficient privilege\""},
        {"user", "SET_MAILBOX_PROPERTY (UseDomainAccessKeys 4 0)", "",
         "532 \"Insufficient privilege\""},
        {"user", "SET_MAILBOX_PROPERTY (QuotaTotSize 4 0)", "", "532 \"Insufficient privilege\""},
        {"user", "SET_MAILBOX_PROPERTY (Privilege 4 2)", "", "532 \"Insufficient privilege\""},
        {"user", "SET_MAILBOX_PROPERTY (Trusted 4 1)", "", "532 \"Insufficient privilege\""},
        {"user", "SET_MAILBOX_PROPERTY (DontDeliver 4 1)", "", "230 Ok"},
        {"user", "SET_MAILBOX_PROPERTIES ((FullName 1 \"Changed\") (MbxAccessKeys 1 \"1\"))", "",
         "532 \"Insufficient privilege\""},
        {"user", "SET_MAILBOX_PROPERTY (ForwardTo 1 \"far@x.test\")", "", "230 Ok"},
        {"user", "GET_MAILBOX_PROPERTY FullName", "", "230 Ok"},
        // A moderator: the list, but not what runs commands or its password.
        {"user", "SET_ROSTER_PROPERTY (Trusted 4 1)", "OPEN_ROSTER team",
         "532 \"Insufficient privilege\""},
        {"user", "SET_ROSTER_PROPERTY (CommandLine 1 \"/bin/sh\")", "OPEN_ROSTER team",
         "532 \"Insufficient privilege\""},
        {"user", "SET_ROSTER_PROPERTY (RequestCommandLine 1 \"/bin/sh\")", "OPEN_ROSTER team",
         "532 \"Insufficient privilege\""},
        {"user", "SET_ROSTER_PROPERTY (HeaderScript 1 \"x\")", "OPEN_ROSTER team",
         "532 \"Insufficient privilege\""},
        {"user", "SET_ROSTER_PROPERTY (WelcomeMessageSubject 1 \"Hi\")", "OPEN_ROSTER team",
         "230 Ok"},
        // Bounces never go into a list of the server: they would be posted again.
        {"user", "SET_ROSTER_PROPERTY (BouncesTo 1 \"far-request@other.test\")", "OPEN_ROSTER team",
         "530 \"Error in SetMailingListProperty, The parameter is incorrect.\""},
        {"user", "SET_ROSTER_PROPERTY (BouncesTo 1 \"owner@other.test\")", "OPEN_ROSTER team",
         "230 Ok"},
        {"user", "SET_MEMBER_PROPERTY (a@x.test fullname 1 \"A\")", "OPEN_ROSTER team",
         "532 \"Insufficient privilege\""},
        {"user", "OPEN_ROSTER far@other.test", "", "532 \"Insufficient privilege\""},
        // A domain administrator: his domain only, never privilege 2.
        {"dadmin", "OPEN_MAILBOX ouser@other.test", "", "524 \"Insufficient privilege\""},
        {"dadmin", "CREATE_MAILBOX new@other.test", "", "524 \"Insufficient privilege\""},
        {"dadmin", "DELETE_MAILBOX ouser@other.test", "", "524 \"Insufficient privilege\""},
        {"dadmin", "SUSPEND_MAILBOX ouser@other.test 0", "", "524 \"Insufficient privilege\""},
        {"dadmin", "LIST_MAILBOXES other.test", "", "524 \"Insufficient privilege\""},
        {"dadmin", "CREATE_ROSTER x@other.test 2", "", "524 \"Insufficient privilege\""},
        {"dadmin", "DELETE_ROSTER far@other.test", "", "524 \"Insufficient privilege\""},
        {"dadmin", "OPEN_MAILBOX admin", "", "524 \"Insufficient privilege\""},
        {"dadmin", "DELETE_MAILBOX admin", "", "524 \"Insufficient privilege\""},
        {"dadmin", "SET_MAILBOX_PROPERTY (Privilege 4 2)", "OPEN_MAILBOX user",
         "532 \"Insufficient privilege\""},
        {"dadmin", "SET_MAILBOX_PROPERTY (Privilege 4 1)", "OPEN_MAILBOX user",
         "532 \"Insufficient privilege\""},
        {"dadmin", "SET_MAILBOX_PROPERTY (Trusted 4 1)", "OPEN_MAILBOX user",
         "532 \"Insufficient privilege\""},
        {"dadmin", "SET_MAILBOX_PROPERTY (CommandLine 1 \"/bin/sh\")", "OPEN_MAILBOX user",
         "532 \"Insufficient privilege\""},
        {"dadmin", "SET_MAILBOX_PROPERTIES ((QuotaLimit 4 7) (Privilege 4 2))", "OPEN_MAILBOX user",
         "532 \"Insufficient privilege\""},
        {"dadmin", "SET_MAILBOX_PROPERTY (QuotaLimit 4 9)", "OPEN_MAILBOX user", "230 Ok"},
        {"dadmin", "SET_MAILBOX_PROPERTY (QuotaLimit 4 9)", "", "532 \"Insufficient privilege\""},
        {"dadmin", "NEW_PASSWORD \"given pw\"", "OPEN_MAILBOX user", "230 Ok"},
        {"dadmin", "SET_ROSTER_PROPERTY (WelcomeMessageSubject 1 \"D\")", "OPEN_ROSTER team",
         "230 Ok"},
        {"dadmin", "OPEN_ROSTER far@other.test", "", "532 \"Insufficient privilege\""},
        {"dadmin", "CREATE_MAILBOX made1 1", "",
         "524 \"Domain Security restrict this plugin type for mailbox creation\""},
        {"dadmin", "CREATE_MAILBOX made0 0", "", "220 Ok, 0"},
        {"admin", "CREATE_MAILBOX made2@other.test 1", "", "524 \"No such mailbox plugin\""},
        {"odadmin", "OPEN_MAILBOX ouser@other.test", "", "220 Ok, 2"},
        {"odadmin", "OPEN_MAILBOX oadmin@other.test", "", "524 \"Insufficient privilege\""},
        {"odadmin", "OPEN_MAILBOX user@example.test", "", "524 \"Insufficient privilege\""},
        {"odadmin", "OPEN_ROSTER far@other.test", "", "230 Ok, 2"},
        // The server administrator is refused nothing here.
        {"admin", "SET_MAILBOX_PROPERTY (Trusted 4 1)", "OPEN_MAILBOX ouser@other.test", "230 Ok"},
        {"admin", "SET_ROSTER_PROPERTY (CommandLine 1 \"/bin/true\")", "OPEN_ROSTER far@other.test",
         "230 Ok"},
        {"admin", "OPEN_MAILBOX oadmin@other.test", "", "220 Ok, 2"},
    };
    std::string script;
    // A new connection per row keeps a mailbox or list opened by one row from being the target of
    // the next. The reply to OPEN is not printed, which keeps the output at one line per row.
    for (const Row& row : rows) {
        std::string who = row.who;
        // The odadmin login lives in other.test and has to be given with its domain; the other
        // names in the table belong to the default domain. The user's password is the odd one out,
        // as it contains a double quote in place of the blank.
        std::string user = who == "odadmin" ? "odadmin@other.test" : who;
        std::string password = who == "user" ? "user\"pw" : who + " pw";
        script += "c = login(port, " + pyText(user) + ", " + pyText(password) + ")\n";
        if (row.open[0] != '\0')
            script += "c.command(" + pyText(row.open) + ")\n";
        script += "print(c.command(" + pyText(row.command) + "))\n";
    }
    auto out = lines(python(script));
    ASSERT_EQ(std::size(rows), out.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(rows[i].reply, out[i]) << rows[i].who << ": " << rows[i].command;
    // What the refusals left as it was, and what the rest changed.
    std::string user = mvtest::productKey("MailUsers\\user");
    EXPECT_EQ("11111111", mvtest::readString(user, "MbxAccessKeys"));
    EXPECT_EQ(0u, mvtest::readDword(user, "Privilege"));
    EXPECT_EQ(0u, mvtest::readDword(user, "Trusted"));
    // The plural form is all or nothing: FullName stood before the refused MbxAccessKeys in the
    // same command and must still hold its first value.
    EXPECT_EQ("Plain User", mvtest::readString(user, "FullName"));
    // The 7 came in a plural command refused for its Privilege item, the 9 in the single command
    // after it. Finding 9 here shows the accepted write; dadmin's own mailbox, checked below, must
    // have no such value.
    EXPECT_EQ(9u, mvtest::readDword(user, "QuotaLimit"));
    EXPECT_EQ(1u, mvtest::readDword(user, "DontDeliver"));
    EXPECT_EQ("far@x.test", mvtest::readString(user, "ForwardTo"));
    // Starts as true so that the check passes only if readValue itself reports the value as
    // absent. It is true again before the second call only if that call sets it, so the variable
    // follows the latest lookup.
    bool found = true;
    mvtest::readValue(user, "CommandLine", &found);
    EXPECT_FALSE(found);
    mvtest::readValue(mvtest::productKey("MailUsers\\dadmin"), "QuotaLimit", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(1u, mvtest::readDword(otherMailboxKey("ouser"), "Trusted"));
    // Password values are the server administrator's to read.
    EXPECT_EQ("[['Password', '1', '']]\n[[['Password', '1', '']]]\n"
              "[['Password', '1', 'list secret']]\n",
              python(R"(
c = login(port, 'user', 'given pw')
c.command('OPEN_ROSTER team')
print(c.ask('GET_ROSTER_PROPERTY Password')[0])
print(c.ask('GET_ROSTER_PROPERTIES (Password)')[0])
a = login(port, 'admin', 'admin pw')
a.command('OPEN_ROSTER team')
print(a.ask('GET_ROSTER_PROPERTY Password')[0])
)"));
}

// A trusted owner's texts run commands and include any file: only the server
// administrator writes them. A list's domain names its folder under the
// spool: no moderator changes it, and it is a domain name.
TEST_F(CommandsTest, TrustedTextsAndListDomainsAreTheServerAdministrators) {
    // The user's mailbox is trusted and the two auto-reply permissions are on, for the user and
    // for the domain administrator. That leaves trust as the reason Message is refused. The
    // accepted ReplyOnce row confirms that the permission is in force.
    mvtest::setDword(mvtest::productKey("MailUsers\\user"), "Trusted", 1);
    mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetAutoReply", 1);
    mvtest::setDword(mvtest::productKey(), "DomUsrSetAutoReply", 1);
    startServer();
    // Two lists with the same moderator that differ in the Trusted flag: on team the moderator may
    // write HelpMessageDirectives, on trusty he may not, while the subject of the welcome message
    // stays open to him on trusty too.
    EXPECT_EQ("230 Ok\n230 Ok\n", python(R"(
a = login(port, 'admin', 'admin pw')
a.command('CREATE_ROSTER team 2')
a.command('CREATE_ROSTER trusty 2')
a.command('OPEN_ROSTER team')
print(a.command('SET_ROSTER_PROPERTY (Moderator 1 "user@example.test")'))
a.command('OPEN_ROSTER trusty')
a.command('SET_ROSTER_PROPERTY (Moderator 1 "user@example.test")')
print(a.command('SET_ROSTER_PROPERTY (Trusted 4 1)'))
)"));
    const std::string refused = "532 \"Insufficient privilege\"";
    // Command and reply are std::string here, not pointers as in the other tables, because the
    // loops below build commands from temporaries, which a pointer would outlive.
    struct Row {
        const char* who;
        const char* open;
        std::string command;
        std::string reply;
    };
    // The domain administrator may write the list's present domain again but not move the list to
    // another. For the moderator the loop further down expects a refusal even for the unchanged
    // example.test, so he has no write access to that property whatever the value.
    std::vector<Row> rows = {
        {"user", "", "SET_MAILBOX_PROPERTY (Message 1 \"%EXECUTE(id > F)\")", refused},
        {"user", "", "SET_MAILBOX_PROPERTIES ((Message 1 \"%EXECUTE(id)\"))", refused},
        {"user", "", "SET_MAILBOX_PROPERTY (ReplyOnce 4 1)", "230 Ok"},
        {"dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (Message 1 \"%EXECUTE(id)\")",
         refused},
        {"user", "OPEN_ROSTER team", "SET_ROSTER_PROPERTY (HelpMessageDirectives 1 \"help\")",
         "230 Ok"},
        {"user", "OPEN_ROSTER trusty", "SET_ROSTER_PROPERTY (WelcomeMessageSubject 1 \"Hi\")",
         "230 Ok"},
        {"dadmin", "OPEN_ROSTER team", "SET_ROSTER_PROPERTY (Domain 1 \"example.test\")", "230 Ok"},
        {"dadmin", "OPEN_ROSTER team", "SET_ROSTER_PROPERTY (Domain 1 \"other.test\")", refused},
        {"dadmin", "OPEN_ROSTER team", "SET_ROSTER_PROPERTY (Domain 1 \"../x\")", refused},
        {"admin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (Message 1 \"%EXECUTE(id)\")",
         "230 Ok"},
        {"admin", "OPEN_ROSTER trusty",
         "SET_ROSTER_PROPERTY (HelpMessageDirectives 1 \"%EXECUTE(id)\")", "230 Ok"},
    };
    // The same five properties hold text with directives, so each is tried on the trusted list.
    // HelpMessageDirectives was written there by the server administrator in a row above, which
    // must not open it to the moderator.
    for (const char* name :
         {"MessageHeaderDirectives", "MessageFooterDirectives", "WelcomeMessageDirectives",
          "GoodbyeMessageDirectives", "HelpMessageDirectives"})
        rows.push_back({"user", "OPEN_ROSTER trusty",
                        std::string("SET_ROSTER_PROPERTY (") + name + " 1 \"%EXECUTE(id)\")",
                        refused});
    // The last entry passes three layers of escaping. The C++ literal holds x, two backslashes and
    // y; pyText doubles them for python, which reads two again; and within the quoted text of the
    // command a backslash escapes the next character, so the value meant is x\y.
    for (const char* domain : {"os.test/../../../../../../../../home/u/x", "../x", "..", ".", "a/b",
                               "example.test", "", "x\\\\y"})
        rows.push_back({"user", "OPEN_ROSTER team",
                        std::string("SET_ROSTER_PROPERTY (Domain 1 \"") + domain + "\")", refused});
    std::string script;
    for (const Row& row : rows) {
        std::string who = row.who;
        std::string password = who == "user" ? "user\"pw" : who + " pw";
        script += "c = login(port, " + pyText(who) + ", " + pyText(password) + ")\n";
        if (row.open[0] != '\0')
            script += "c.command(" + pyText(row.open) + ")\n";
        script += "print(c.command(" + pyText(row.command) + "))\n";
    }
    auto out = lines(python(script));
    ASSERT_EQ(rows.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(rows[i].reply, out[i]) << rows[i].who << ": " << rows[i].command;
}

TEST_F(CommandsTest, ForwardingFollowsTheDomainPolicyAndKeySix) {
    startServer();
    // Run again for each case with a new login. The first line tries ForwardTo alone, the second
    // puts it after a FullName that is not permitted in this test, so the second reply is a
    // refusal in each case, even where forwarding is allowed.
    const char* set = R"(
c = login(port, 'user', 'user"pw')
print(c.command('SET_MAILBOX_PROPERTY (ForwardTo 1 "a@x.test")'))
print(c.command('SET_MAILBOX_PROPERTIES ((FullName 1 "F") (ForwardTo 1 "b@x.test"))'))
)";
    // Settings are read at each command: each change applies while running.
    struct Case {
        // With useServer at 0 the domain's value decides, at 1 the server's. The two are always
        // set opposite to each other, so reading the wrong one gives the wrong reply: {0, 0, 1}
        // must refuse and {1, 0, 1} must accept.
        DWORD useServer, domainValue, serverValue;
        const char* keys;
        const char* replies;
    } cases[] = {
        {0, 0, 1, "11111111", "532 \"Insufficient privilege\"\n532 \"Insufficient privilege\"\n"},
        {0, 1, 0, "11111111", "230 Ok\n532 \"Insufficient privilege\"\n"},
        {0, 1, 0, "11111101", "532 \"Insufficient privilege\"\n532 \"Insufficient privilege\"\n"},
        {1, 1, 0, "11111111", "532 \"Insufficient privilege\"\n532 \"Insufficient privilege\"\n"},
        {1, 0, 1, "11111111", "230 Ok\n532 \"Insufficient privilege\"\n"},
    };
    for (const Case& c : cases) {
        mvtest::setDword(mvtest::productKey(), "UseSvrRemoteSecurity", c.useServer);
        mvtest::setDword(mvtest::productKey(), "NoPrivUsrSetForward", c.domainValue);
        mvtest::setDword(mvtest::productKey(), "DomSecNoPrivUsrSetForward", c.serverValue);
        // Keys count from 0 at the left, so in "11111101" it is key 6 that is off. That case has
        // the same permission values as the one before it and differs in this character alone,
        // which turns the accepted single command into a refused one.
        mvtest::setMailboxText("user", "MbxAccessKeys", c.keys);
        EXPECT_EQ(c.replies, python(set))
            << c.useServer << c.domainValue << c.serverValue << c.keys;
    }
    // FullName has no permission set here, so the plural form changed nothing.
    bool found = true;
    mvtest::readValue(mvtest::productKey("MailUsers\\user"), "FullName", &found);
    EXPECT_FALSE(found);
}

// The stored password forms ("Password" the one-way hash, "Password1" the
// sealed copy) written raw set the password: only who may run NEW_PASSWORD
// on that mailbox writes them, and below privilege 2 they read blank.
// Each row runs with the default domain's permission values all on or all
// off (the server's set the other way, unused while UseSvrRemoteSecurity is
// 0) and is checked against the hive.
TEST_F(CommandsTest, StoredPasswordFormsFollowTheNewPasswordRule) {
    // The forms are made in the test process with the same library calls an administrator's tool
    // could use, both from the clear text "taken pw". They therefore differ from what the hive
    // holds for the mailboxes, and a write that got through is visible in the comparison.
    char hash[BK_ONE_WAY_SECRET_SIZE + 1] = "";
    ASSERT_TRUE(ScrambleSecretOneWay("taken pw", hash, sizeof hash)) << GetLastError();
    char sealed[BK_SCRAMBLED_PASSWORD_SIZE(16)] = "";
    ASSERT_TRUE(ScramblePassword("taken pw", sealed, sizeof sealed)) << GetLastError();
    mvtest::setDword(mvtest::productKey(), "UseSvrRemoteSecurity", 0);
    startServer();
    struct Row {
        bool on;             // DomUsrSetPass, NoPrivUsrSetPass and the two forward values
        const char* who;     // login
        const char* open;    // OPEN_MAILBOX first, or ""
        const char* command; // {hash}, {sealed}: the forms made here
        const char* reply;   // data and status; {user}: the user's sealed form
        const char* written; // the value a 230 writes, or ""
    };
    const char* refused = "[] 532 \"Insufficient privilege\"";
    // The names are tried in several spellings, PASSWORD1 and password among them, because a check
    // that minded the case would let a raw form past the rule. The row with type 4 does the same
    // for a number in place of a text. A read echoes the name as it was asked, so password1 comes
    // back in lower case with a blank value.
    const Row rows[] = {
        // A domain administrator: as NEW_PASSWORD, by DomUsrSetPass.
        {false, "dadmin", "OPEN_MAILBOX user", "NEW_PASSWORD \"x\"", refused, ""},
        {false, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (Password 1 \"{hash}\")",
         refused, "Password"},
        {false, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (PASSWORD1 1 \"{sealed}\")",
         refused, "Password1"},
        {false, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTIES ((password 1 \"{hash}\"))",
         refused, "Password"},
        {false, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (Password1 4 7)", refused,
         "Password1"},
        {true, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (Password 1 \"{hash}\")",
         "[] 230 Ok", "Password"},
        {true, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTIES ((Password1 1 \"{sealed}\"))",
         "[] 230 Ok", "Password1"},
        {true, "dadmin", "", "SET_MAILBOX_PROPERTY (Password 1 \"{hash}\")", "[] 230 Ok",
         "Password"},
        // A user, on his own mailbox: by NoPrivUsrSetPass.
        {false, "user", "", "SET_MAILBOX_PROPERTY (Password 1 \"{hash}\")", refused, "Password"},
        {false, "user", "", "SET_MAILBOX_PROPERTY (Password1 1 \"{sealed}\")", refused,
         "Password1"},
        {true, "user", "", "SET_MAILBOX_PROPERTY (Password 1 \"{hash}\")", "[] 230 Ok", "Password"},
        // The server administrator, on any mailbox.
        {false, "admin", "OPEN_MAILBOX ouser@other.test",
         "SET_MAILBOX_PROPERTY (Password1 1 \"{sealed}\")", "[] 230 Ok", "Password1"},
        // Below privilege 2 a property without a row is refused; DontDeliver
        // follows ForwardTo.
        {true, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (MbxAccessKeys 1 \"11111111\")",
         refused, ""},
        {true, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (UserType 4 1)", refused, ""},
        {false, "dadmin", "OPEN_MAILBOX user", "SET_MAILBOX_PROPERTY (DontDeliver 4 1)", refused,
         ""},
        {false, "user", "", "SET_MAILBOX_PROPERTY (DontDeliver 4 1)", refused, ""},
        {true, "user", "", "SET_MAILBOX_PROPERTY (DontDeliver 4 1)", "[] 230 Ok", ""},
        // Reading the sealed form: blank below privilege 2, whatever the case.
        {true, "user", "", "GET_MAILBOX_PROPERTY Password1", "[['Password1', '1', '']] 230 Ok", ""},
        {true, "dadmin", "OPEN_MAILBOX user", "GET_MAILBOX_PROPERTY password1",
         "[['password1', '1', '']] 230 Ok", ""},
        {true, "dadmin", "OPEN_MAILBOX user", "GET_MAILBOX_PROPERTY Password",
         "[['Password', '1', '']] 230 Ok", ""},
        {true, "dadmin", "OPEN_MAILBOX user", "GET_MAILBOX_PROPERTIES (FullName Password1)",
         "[] 534 \"No such property\"", ""},
        {true, "admin", "OPEN_MAILBOX user", "GET_MAILBOX_PROPERTY Password1",
         "[['Password1', '1', '{user}']] 230 Ok", ""},
    };
    // Works on its own copy of the text, replaces the first occurrence of the mark and returns the
    // text unchanged if there is none. This lets each row go through the same calls, whether or
    // not it contains a mark.
    auto fill = [](std::string text, const std::string& mark, const std::string& value) {
        size_t at = text.find(mark);
        return at == std::string::npos ? text : text.replace(at, mark.size(), value);
    };
    const std::string userKey = mvtest::productKey("MailUsers\\user");
    for (const Row& row : rows) {
        std::string context = std::string(row.on ? "on " : "off ") + row.who + ": " + row.command;
        // The DomSec twins get the opposite value in each row. If the server's set were consulted
        // by mistake, an "on" row would be refused and an "off" row accepted, so the mistake could
        // not go unnoticed.
        for (const char* name :
             {"DomUsrSetPass", "NoPrivUsrSetPass", "DomUsrSetForward", "NoPrivUsrSetForward"}) {
            mvtest::setDword(mvtest::productKey(), name, row.on ? 1 : 0);
            mvtest::setDword(mvtest::productKey(), (std::string("DomSec") + name).c_str(),
                             row.on ? 0 : 1);
        }
        std::string who = row.who;
        // Finds the mailbox the command acts on: without an OPEN the login's own, otherwise ouser
        // of other.test or the default domain's user. A row that opens some other mailbox needs a
        // further case here, or the wrong key is compared and restored.
        std::string target = row.open[0] == '\0' ? mvtest::productKey("MailUsers\\" + who)
                             : std::strstr(row.open, "ouser") ? otherMailboxKey("ouser")
                                                              : userKey;
        // Taken before the command for three uses: the sealed form expected in the {user} reply,
        // the proof that a refused command changed nothing, and the restore at the end of the row.
        const std::string before[] = {mvtest::readString(target, "Password"),
                                      mvtest::readString(target, "Password1")};
        std::string password = who == "user" ? "user\"pw" : who + " pw";
        std::string script = "c = login(port, " + pyText(who) + ", " + pyText(password) + ")\n";
        if (row.open[0] != '\0')
            script += "c.command(" + pyText(row.open) + ")\n";
        std::string command = fill(fill(row.command, "{hash}", hash), "{sealed}", sealed);
        script += "data, status = c.ask(" + pyText(command) + ")\nprint(data, status)\n";
        EXPECT_EQ(fill(row.reply, "{user}", before[1]) + "\n", python(script)) << context;
        // What was answered is what the hive holds.
        bool wrote = std::string(row.reply).find("230") != std::string::npos;
        // Both forms are checked for each row, so a write to one that touched the other is caught
        // too. A refused row may name a property in written, but without a 230 it is still
        // compared with the old value.
        for (int form = 0; form < 2; ++form) {
            const char* name = form == 0 ? "Password" : "Password1";
            std::string now = mvtest::readString(target, name);
            if (wrote && std::strcmp(row.written, name) == 0)
                EXPECT_EQ(form == 0 ? hash : sealed, now) << context;
            else
                EXPECT_EQ(before[form], now) << context << " changed " << name;
            // Puts the old forms back, since the next rows log in with the first passwords. After
            // an accepted hash of "taken pw" on the user's mailbox, for instance, his usual
            // password would no longer match.
            mvtest::setString(target, name, before[form]);
        }
    }
    EXPECT_EQ(1u, mvtest::readDword(userKey, "DontDeliver"));
    bool found = true;
    // An absent UserType and one of 0 are equally good here; what must not be found is the 1 that
    // the refused row tried to write.
    mvtest::readValue(userKey, "UserType", &found);
    EXPECT_TRUE(!found || mvtest::readDword(userKey, "UserType") == 0);
}

// Each value up to the bound of what it is for, and not a byte more (also
// in the plural form, where nothing of a refused list is written).
TEST_F(CommandsTest, ValuesAreBoundedByTheirUse) {
    // Gives FullName a value from the start, although the first accepted row replaces it: what the
    // plural read at the end must show is the 128 bytes written by that row.
    mvtest::setString(mvtest::productKey("MailUsers\\user"), "FullName", "Plain User");
    startServer();
    // Sizes stand at a bound or one byte past it, such as FullName at 128 and, in lower case, at
    // 129. The NoReplyTo row sends a list of two texts of 40,000 bytes: each is below 65,536, but
    // the two together are 80,000. In the plural row the short ForwardTo comes before the overlong
    // FullName, so a write made before the whole list was checked would replace the 1,024 bytes
    // stored earlier.
    std::string out = python(R"(
a = login(port, 'admin', 'admin pw')
a.command('OPEN_MAILBOX user')
def value(size):
    return literal(b'v' * size)
rows = [(b'FullName', 1, 128), (b'fullname', 1, 129), (b'ForwardTo', 1, 1024),
        (b'ReplyFrom', 1, 1025), (b'Message', 1, 65536), (b'Message', 1, 65537),
        (b'MbxNote', 1, 4096), (b'MbxNote', 1, 4097)]
for name, kind, size in rows:
    print(name.decode(), size,
          a.ask(b'SET_MAILBOX_PROPERTY (%s %d %s)\r\n' % (name, kind, value(size)))[1])
print('NoReplyTo', a.ask(b'SET_MAILBOX_PROPERTY (NoReplyTo 7 (' + value(40000) + b' ' +
                         value(40000) + b'))\r\n')[1])
print('plural', a.ask(b'SET_MAILBOX_PROPERTIES ((ForwardTo 1 "kept@x.test") (FullName 1 ' +
                      value(129) + b'))\r\n')[1])
print(a.ask('GET_MAILBOX_PROPERTIES (FullName ForwardTo)'))
a.command('CREATE_ROSTER team 2')
a.command('OPEN_ROSTER team')
a.command('ADD_ROSTER_MEMBER joe@x.test')
for name, size in [(b'HeaderScript', 65537), (b'WelcomeMessageSubject', 4097)]:
    print(name.decode(), size,
          a.ask(b'SET_ROSTER_PROPERTY (%s 1 %s)\r\n' % (name, value(size)))[1])
for size in [128, 129]:
    print('member', size,
          a.ask(b'SET_MEMBER_PROPERTY (joe@x.test FullName 1 %s)\r\n' % value(size))[1])
)");
    const std::vector<std::string> expected = {
        "FullName 128 230 Ok",
        "fullname 129 531 \"Value too long\"",
        "ForwardTo 1024 230 Ok",
        "ReplyFrom 1025 531 \"Value too long\"",
        "Message 65536 230 Ok",
        "Message 65537 531 \"Value too long\"",
        "MbxNote 4096 230 Ok",
        "MbxNote 4097 531 \"Value too long\"",
        "NoReplyTo 531 \"Value too long\"",
        "plural 531 \"Value too long\"",
        "([[['FullName', '1', '" + std::string(128, 'v') + "'], ['ForwardTo', '1', '" +
            std::string(1024, 'v') + "']]], '230 Ok')",
        "HeaderScript 65537 531 \"Value too long\"",
        "WelcomeMessageSubject 4097 531 \"Value too long\"",
        "member 128 230 Ok",
        "member 129 531 \"Value too long\"",
    };
    EXPECT_EQ(expected, lines(out));
}

// Only the flags 0, 1 and 2 are taken: no other number, whatever its form,
// and no word is read as 0 (which would suspend).
TEST_F(CommandsTest, SuspensionTakesOnlyItsThreeFlags) {
    startServer();
    struct Row {
        const char* flag;
        const char* reply;
    };
    // 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits; abc and 1x would
    // pass a parser that stops at the first bad character, as 0 and 1. The last three rows are
    // accepted and build on each other: AccessKeys goes to 2, then to 0, then to 1.
    const Row rows[] = {
        {"4294967296", "531 \"Bad syntax\""},
        {"abc", "531 \"Bad syntax\""},
        {"3", "531 \"Bad syntax\""},
        {"-1", "531 \"Bad syntax\""},
        {"1x", "531 \"Bad syntax\""},
        {"0x3", "531 \"Bad syntax\""},
        {"(1)", "531 \"Bad syntax\""},
        {"0x2", "220 Ok"},  // tag 2
        {"", "220 Ok"},     // none is 0: suspended, so lifted
        {"\"\"", "220 Ok"}, // an empty text is 0 too: tag 1
    };
    std::string script = "a = login(port, 'admin', 'admin pw')\n";
    std::vector<std::string> expected;
    // Script and expected replies come from the same pass over the table, so they cannot drift
    // apart. An empty flag leaves just a blank after the mailbox name.
    for (const Row& row : rows) {
        script += "print(a.command(" +
                  pyText(std::string("SUSPEND_MAILBOX ouser@other.test ") + row.flag) + "))\n";
        expected.push_back(row.reply);
    }
    EXPECT_EQ(expected, lines(python(script)));
    // The end state of the three accepted rows. An odd number of further toggles by flag 0 would
    // leave the mailbox lifted instead.
    EXPECT_EQ(1u, mvtest::readDword(otherMailboxKey("ouser"), "AccessKeys"));
}

TEST_F(CommandsTest, AcknowledgedChangesOutliveKill) {
    // A password sealed under this installation's key is taken unsealed.
    char sealed[BK_SCRAMBLED_PASSWORD_SIZE(16)] = "";
    ASSERT_TRUE(ScramblePassword("sealed pw", sealed, sizeof sealed)) << GetLastError();
    startServer();
    // The sealed password is spliced in bare, without pyText or quotes of the command, so it must
    // hold no blank, quote or backslash. The std::string around the first literal is needed
    // because two char arrays cannot be added. The sleeping process inherits the socket and keeps
    // the connection open after python ends. It runs in a session of its own with its streams on
    // the null device, so that it does not hold the script's output open.
    EXPECT_EQ("220 Ok\n230 Ok, 2\n230 Ok\n220 Ok, 3\n230 Ok\n230 Ok\n", python(std::string(R"(
import subprocess
a = login(port, 'admin', 'admin pw')
print(a.command('CREATE_ROSTER team 2'))
print(a.command('OPEN_ROSTER team'))
print(a.command('ADD_ROSTER_MEMBER kept@x.test'))
print(a.command('OPEN_MAILBOX user'))
print(a.command('NEW_PASSWORD )") + sealed + R"('))
a.send('SET_MAILBOX_PROPERTY (FullName 1 "Kept Name")\r\n')
print(a.status())
# The connection outlives this script: the session, its list and mailbox
# are still open when the service is killed.
subprocess.Popen(['sleep', '30'], pass_fds=[a.sock.fileno()], start_new_session=True,
                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
)"));
    // SIGKILL gives the service no chance to write anything on its way out, so what the second
    // start finds was stored before the replies were sent.
    service_.kill();
    startServer();
    // The last login uses the clear text, although the sealed form was sent: the service must have
    // unsealed it before storing. The login prints nothing, so the two expected lines come from
    // the property and the list member.
    EXPECT_EQ("[['FullName', '1', 'Kept Name']]\n['Yes']\n", python(R"(
a = login(port, 'admin', 'admin pw')
a.command('OPEN_MAILBOX user')
print(a.ask('GET_MAILBOX_PROPERTY FullName')[0])
a.command('OPEN_ROSTER team')
print(a.ask('IS_ROSTER_MEMBER kept@x.test')[0])
login(port, 'user', 'sealed pw')
)"));
}

TEST_F(CommandsTest, LargeEnumerationsStreamInOnePass) {
    // Mailboxes made straight in the hive, in one transaction: the commands
    // are under test, not the creation.
    constexpr int kMailboxes = 10000;
    HKEY users = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyEx(HKEY_LOCAL_MACHINE,
                             mvtest::productKey("Domains\\other.test\\MailUsers").c_str(), 0,
                             nullptr, 0, KEY_ALL_ACCESS, nullptr, &users, nullptr));
    // The transaction is opened on the parent key and takes in the keys created below it, so the
    // 10,000 mailboxes cost one commit instead of one each.
    ASSERT_EQ(ERROR_SUCCESS, RegBeginTransaction(users));
    for (int i = 0; i < kMailboxes; ++i) {
        char name[32];
        // Zero padding makes the order by name the same as the order by number, so m000000 is the
        // first entry the listing check expects.
        std::snprintf(name, sizeof name, "m%06d", i);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(users, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                &key, nullptr));
        // UserType is the one value these mailboxes get; they have no password and nobody logs in
        // to them, they just have to be listed.
        DWORD type = 0;
        RegSetValueEx(key, "UserType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type),
                      sizeof type);
        RegCloseKey(key);
    }
    // Committed, and the handle closed, before the service starts, so that it finds the full set
    // of mailboxes from its first command.
    ASSERT_EQ(ERROR_SUCCESS, RegCommitTransaction(users));
    RegCloseKey(users);
    startServer();
    // The socket timeout of 300 seconds is well above the limit checked below. A reply that takes,
    // say, 150 seconds is thus reported as too slow with its time, not as a broken connection.
    auto out = lines(python(R"(
import time
a = login(port, 'admin', 'admin pw')
a.sock.settimeout(300)
start = time.monotonic()
data, status = a.ask('LIST_MAILBOXES other.test')
print(status, len(data[0]), data[0][0], data[0][-1])
print(time.monotonic() - start)
)"));
    ASSERT_EQ(2u, out.size());
    // The 3 are ouser, odadmin and oadmin from SetUp, which makes 10,003 in all. They sort after
    // the names beginning with m, and ouser is the last of them. Another login added to SetUp
    // changes this count and perhaps the last name.
    EXPECT_EQ("220 Ok " + std::to_string(kMailboxes + 3) + " ['m000000', '0'] ['ouser', '0']",
              out[0]);
    // Generous, for a loaded machine under the sanitizers: a quadratic
    // reply would take minutes.
    EXPECT_LT(std::stod(out[1]), 120.0);
}

} // namespace
