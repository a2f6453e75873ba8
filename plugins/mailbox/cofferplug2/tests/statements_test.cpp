// The five schemas' statements in literal form, and what is bound in their place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugins/mailbox/cofferplug2/schema.h"
#include "testkit/testkit.h"

namespace {

using cofferplug2::MakeSchema;
using cofferplug2::Sql;
using Params = std::vector<std::optional<std::string>>;

// Checks the SQL text that each schema builds from its settings, and how it turns a result row
// into properties; the tests send nothing to a database. The fixture opens a mail server on a
// temporary root, the tests write schema settings below it, and load() builds a schema from what
// is stored at that time. A changed setting therefore needs another load() before its effect is
// compared. Statements come in two forms, a literal one with the values written in and a bound one
// with markers, and expectBound() ties the two together.
class Statements : public ::testing::Test {
  protected:
    // The temporary root has to exist first, since seeding and opening the server both work on the
    // settings kept under it. "main.test" becomes the default domain, which the Emerald test
    // relies on.
    void SetUp() override {
        root_ = std::make_unique<mvtest::TempRoot>();
        mvtest::seedServer({"Outbearer"}, "main.test");
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(nullptr, server_);
    }
    void TearDown() override {
        // Undone in reverse: the server goes first, then the open hives, and only then the root
        // they belong to.
        CloseMailServer(server_);
        MvRegCloseHives();
        root_.reset();
    }
    std::shared_ptr<cofferplug2::Schema> load(DWORD type) {
        auto schema = MakeSchema(type, server_);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_TRUE(schema->LoadConfig());
        return schema;
    }
    void set(const char* schema, const char* name, const std::string& text) {
        mvtest::setString(mvtest::productKey(std::string("DatabaseMailboxConfig\\") + schema), name,
                          text);
    }
    void setDword(const char* schema, const char* name, DWORD value) {
        mvtest::setDword(mvtest::productKey(std::string("DatabaseMailboxConfig\\") + schema), name,
                         value);
    }

    // Held by pointer so that TearDown can remove the root at a chosen moment, after the server is
    // closed.
    std::unique_ptr<mvtest::TempRoot> root_;
    ServerHandle* server_ = nullptr;
};

// The bound text has a marker for each value, in order, and nothing else differs.
void expectBound(const Sql& sql, const Params& params) {
    // Compares the values before the rebuild, so a wrong order is reported by itself even where
    // the text would also differ.
    EXPECT_EQ(params, sql.params) << sql.literal;
    std::string rebuilt;
    size_t next = 0;
    for (char c : sql.text) {
        // Each marker is replaced by the next value in quotes with inner quotes doubled:
        // "Mailbox=?" with o'brien becomes "Mailbox='o''brien'". Once the values are used up, a
        // further question mark is copied as it is.
        if (c == '?' && next < sql.params.size()) {
            // Every parameter must hold a value here. A NULL appears as a word in the statement's
            // text and is not among the parameters.
            std::string v = *sql.params[next++];
            std::string quoted = "'";
            for (char q : v)
                quoted += q == '\'' ? std::string("''") : std::string(1, q);
            rebuilt += quoted + "'";
        } else {
            rebuilt += c;
        }
    }
    EXPECT_EQ(sql.literal, rebuilt);
}

// Starts with no Generic settings stored, then adds a where clause, a domain column and
// case-insensitive search step by step.
TEST_F(Statements, GenericConditions) {
    auto s = load(cofferplug2::SchemaGeneric);
    EXPECT_EQ("SELECT Mailbox FROM Mailboxes WHERE Mailbox='o''brien'",
              s->BuildFindSql("o'brien", "").literal);
    expectBound(s->BuildFindSql("o'brien", ""), {"o'brien"});
    // Without a domain column the domain has no place in the statement, so this lists every
    // mailbox in the table.
    EXPECT_EQ("SELECT Mailbox FROM Mailboxes", s->BuildListSql("example.org").literal);
    // Quotes inside the name are doubled, so the whole input stays one string value and adds no
    // condition of its own.
    EXPECT_EQ("SELECT FullName, Password FROM Mailboxes WHERE Mailbox='x'' OR ''1''=''1'",
              s->BuildSelectSql("x' OR '1'='1", "d").literal);
    EXPECT_EQ("UPDATE Mailboxes SET Password='n''w' WHERE Mailbox='al'",
              s->BuildPasswordSql("al", "", "n'w").literal);
    // The values follow the order of the markers in the UPDATE, so the new password comes before
    // the mailbox name.
    expectBound(s->BuildPasswordSql("al", "", "n'w"), {"n'w", "al"});

    // Empty values behave as absent; a where clause alone; the domain column with CI.
    set("Generic", "Table", "");
    set("Generic", "WhereClause", "Active = 1");
    s = load(cofferplug2::SchemaGeneric);
    // The empty Table setting falls back to "Mailboxes". The configured clause is put in
    // parentheses so that an OR inside it could not take in the conditions joined to it by AND.
    EXPECT_EQ("SELECT Mailbox FROM Mailboxes WHERE ( Active = 1 )", s->BuildListSql("").literal);
    set("Generic", "WhereClause", "");
    set("Generic", "DomainColumn", "Dom");
    setDword("Generic", "CaseInsensitiveSearch", 1);
    s = load(cofferplug2::SchemaGeneric);
    // An empty domain asks for rows whose domain column is NULL and binds nothing for it. Case is
    // ignored by lowering both sides, the column in SQL and the value beforehand, so BoB is sent
    // as bob.
    EXPECT_EQ("SELECT Mailbox FROM Mailboxes WHERE ( Dom IS NULL ) AND {fn LCASE(Mailbox)}='bob'",
              s->BuildFindSql("BoB", "").literal);
    Sql withDomain = s->BuildFindSql("BoB", "Example.ORG");
    EXPECT_EQ("SELECT Mailbox FROM Mailboxes WHERE ( {fn LCASE(Dom)}='example.org' ) AND "
              "{fn LCASE(Mailbox)}='bob'",
              withDomain.literal);
    expectBound(withDomain, {"example.org", "bob"});
    set("Generic", "WhereClause", "Active = 1");
    s = load(cofferplug2::SchemaGeneric);
    // Name and domain are lowered for the search, while the full name is data to be stored and
    // keeps its capitals.
    EXPECT_EQ("UPDATE Mailboxes SET FullName='Bob B' WHERE ( Active = 1 ) AND ( {fn "
              "LCASE(Dom)}='d' ) AND {fn LCASE(Mailbox)}='bob'",
              s->BuildFullNameSql("Bob", "D", "Bob B")->literal);
}

// This schema always lowers the user name and domain, with no setting written for it, but leaves a
// new password such as "New" untouched.
TEST_F(Statements, EcoBuilderColumnsAndLowerCasedNames) {
    auto s = load(cofferplug2::SchemaEcoBuilder);
    Sql select = s->BuildSelectSql("Eve", "Example.ORG");
    EXPECT_EQ("SELECT USERNAME,QORPASS,FULLNAME,DOMAIN,PRIV_LEVEL,FORWARD_TO,DEL_LOCAL,"
              "CAN_AUTOREPLY,AUTO_ENABLED,AUTO_TRUSTED,AUTO_REPLYONCE,AUTO_ECHO,AUTO_NOREPLY,"
              "AUTO_MESSAGE,ACCESS_POP3,ACCESS_IMAP4,ACCESS_RECEIVE,ACCESS_SMTPAUTH,"
              "ACCESS_FORWARD,ACCESS_SETFORWARD,BOXQUOTA,WARNINGLEVEL,MESSAGE_LIFETIME,"
              "MAILBOX_LIFETIME FROM MERVANE WHERE ( {fn LCASE(DOMAIN)}='example.org' ) AND {fn "
              "LCASE(USERNAME)}='eve'",
              select.literal);
    expectBound(select, {"example.org", "eve"});
    EXPECT_EQ("SELECT USERNAME FROM MERVANE WHERE ( DOMAIN IS NULL )", s->BuildListSql("").literal);
    EXPECT_EQ("UPDATE MERVANE SET QORPASS='New' WHERE ( DOMAIN IS NULL ) AND {fn "
              "LCASE(USERNAME)}='eve'",
              s->BuildPasswordSql("Eve", "", "New").literal);

    // Access columns: "1" allows, anything else denies; flags and numbers as read.
    std::vector<std::string> row(24, "1");
    // Indexes follow the SELECT list above, counted from 0: 4 is PRIV_LEVEL, 6 DEL_LOCAL, 14 to 19
    // the ACCESS columns and 20 BOXQUOTA.
    row[19] = "Y";
    row[4] = "2";
    row[6] = "Y";
    row[20] = " 12abc";
    cofferplug2::RowData data;
    s->ReadRow(row, data);
    // Columns 14 to 18 hold "1" and give the five leading ones; column 19 holds "Y", which is not
    // "1", and gives the 0 at the seventh place.
    EXPECT_EQ("11111X0X", s->RowProperty(data, "MbxAccessKeys")->text);
    EXPECT_EQ(2u, s->RowProperty(data, "privilege")->number);
    EXPECT_EQ(0u, s->RowProperty(data, "DontDeliver")->number);
    // Reading " 12abc" skips the leading blank and stops at the first character that is not a
    // digit, which leaves 12.
    EXPECT_EQ(12u, s->RowProperty(data, "QuotaLimit")->number);
    EXPECT_TRUE(s->IsPropertySupported("forwardto"));
    EXPECT_FALSE(s->IsPropertySupported("Password"));
}

// An empty domain is replaced by the server's default domain here, where the Platypus and Rodopi
// procedures get NULL.
TEST_F(Statements, EmeraldEsidAndTheDefaultDomainsName) {
    auto s = load(cofferplug2::SchemaEmerald);
    // With no ESID stored the argument is NULL. The ESID is written straight into the text, so it
    // is not among the bound values.
    EXPECT_EQ("{CALL VerifyMailUser('al','main.test',NULL)}", s->BuildFindSql("al", "").literal);
    expectBound(s->BuildFindSql("al", ""), {"al", "main.test"});
    // Listing takes the ESID alone; the domain passed in is not used.
    EXPECT_EQ("{CALL ListMailUsers(NULL)}", s->BuildListSql("x").literal);
    // A stored 0 is a real ESID and is sent as 0, unlike a missing one.
    setDword("Emerald", "ESID", 0);
    s = load(cofferplug2::SchemaEmerald);
    EXPECT_EQ("{CALL VerifyMailUser('al','d.org',0)}", s->BuildSelectSql("al", "d.org").literal);
    setDword("Emerald", "ESID", 7);
    s = load(cofferplug2::SchemaEmerald);
    Sql change = s->BuildPasswordSql("al", "", "it's");
    EXPECT_EQ("{CALL ChangeMailUserPassword('al','main.test','it''s',7)}", change.literal);
    expectBound(change, {"al", "main.test", "it's"});
    EXPECT_EQ("{CALL ListMailUsers(7)}", s->BuildListSql("").literal);
    EXPECT_FALSE(s->IsPropertySupported("MbxAccessKeys"));
}

// The two schemas call similar procedures with their arguments in different orders, so a mix-up
// would store a domain as a password.
TEST_F(Statements, PlatypusAndRodopiOrders) {
    auto p = load(cofferplug2::SchemaPlatypus);
    auto r = load(cofferplug2::SchemaRodopi);
    struct Case {
        std::string got, expected;
    } cases[] = {
        {p->BuildFindSql("al", "").literal, "{CALL verify_mail_user('al',NULL)}"},
        {p->BuildListSql("d").literal, "{CALL list_users('d')}"},
        {p->BuildPasswordSql("al", "d", "pw").literal,
         "{CALL change_mail_password('al','pw','d')}"},
        {r->BuildSelectSql("al", "d").literal, "{CALL InterfaceTellaneVerifyMailUser('al','d')}"},
        {r->BuildListSql("").literal, "{CALL InterfaceTellaneListMailUsers(NULL)}"},
        {r->BuildPasswordSql("al", "d", "pw").literal,
         "{CALL InterfaceTellaneMailUsrPass('al','d','pw')}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, c.got);
    // The bound values must follow each procedure's own order: password before domain for
    // Platypus, domain before password for Rodopi.
    expectBound(p->BuildPasswordSql("al", "d", "pw"), {"al", "pw", "d"});
    expectBound(r->BuildPasswordSql("al", "d", "pw"), {"al", "d", "pw"});

    // Account state: Platypus column 4, Rodopi columns 4 and 5.
    struct State {
        std::shared_ptr<cofferplug2::Schema> schema;
        // For Platypus a "1" in column 4 closes all access and column 5 has no influence, as the
        // "Y", "1" row shows. For Rodopi a "1" in column 4 closes everything, and a "1" in column
        // 5 leaves just part of the access open.
        const char *c4, *c5, *keys;
    } states[] = {
        {p, "1", "0", "0000000X"}, {p, "Y", "1", "1111111X"}, {r, "0", "1", "0010111X"},
        {r, "1", "0", "0000000X"}, {r, "0", "0", "1111111X"},
    };
    for (const State& st : states) {
        cofferplug2::RowData data;
        // Columns 2 and 3 are the password and the full name, and both lose their surrounding
        // blanks.
        st.schema->ReadRow({"x", "y", " pw ", " Full ", st.c4, st.c5}, data);
        EXPECT_EQ(st.keys, st.schema->RowProperty(data, "MbxAccessKeys")->text);
        EXPECT_EQ("pw", data.password);
        EXPECT_EQ("Full", data.fullName);
    }
}

// Needs no LoadConfig(), since the name is fixed by the type number alone.
TEST_F(Statements, DatabaseTypeAboveFourIsGeneric) {
    EXPECT_EQ("Generic", MakeSchema(7, server_)->name());
    EXPECT_EQ("Rodopi", MakeSchema(2, server_)->name());
}

} // namespace
