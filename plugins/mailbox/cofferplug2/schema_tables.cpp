// The table schemas: Generic (configured table and columns) and EcoBuilder (the MERVANE table).
#include <cstdlib>

#include "platform/ascii.h"
#include "plugins/mailbox/cofferplug2/schema.h"

namespace cofferplug2 {
namespace {

// Missing trailing columns read as empty, so a short row cannot cause an access past its end.
std::string column(const std::vector<std::string>& row, size_t i) {
    return i < row.size() ? row[i] : std::string();
}

// Only a completely empty value takes the fallback; a value of blanks counts as configured.
std::string orDefault(const std::string& value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
}

// Table name, column names and the extra clause are configured text and go into the statement as
// they stand; mailbox, domain and new values are bound. With nothing configured, PostgreSQL logs
// the find as SELECT Mailbox FROM Mailboxes WHERE Mailbox=$1.
class GenericSchema : public Schema {
  public:
    explicit GenericSchema(ServerHandle* server) : Schema(server, "Generic") {}

    Sql BuildFindSql(std::string_view mailbox, std::string_view domain) const override {
        Sql sql;
        sql.raw("SELECT " + M() + " FROM " + T());
        cond(sql, mailbox, domain);
        return sql;
    }
    // The empty mailbox makes cond leave out the mailbox condition. With no WhereClause and no
    // DomainColumn either, the whole table is listed, whatever the domain.
    Sql BuildListSql(std::string_view domain) const override {
        Sql sql;
        sql.raw("SELECT " + M() + " FROM " + T());
        cond(sql, {}, domain);
        return sql;
    }
    // The column order here is what ReadRow counts on: full name at 0, password at 1. Change both
    // together.
    Sql BuildSelectSql(std::string_view mailbox, std::string_view domain) const override {
        Sql sql;
        sql.raw("SELECT " + F() + ", " + P() + " FROM " + T());
        cond(sql, mailbox, domain);
        return sql;
    }
    Sql BuildPasswordSql(std::string_view mailbox, std::string_view domain,
                         std::string_view password) const override {
        return update(P(), mailbox, domain, password);
    }
    std::optional<Sql> BuildFullNameSql(std::string_view mailbox, std::string_view domain,
                                        std::string_view fullName) const override {
        return update(F(), mailbox, domain, fullName);
    }
    // A plain UPDATE tells how many rows it changed, so a change that hits no row can be told from
    // a success. A password change for a deleted row then fails with ERROR_FILE_NOT_FOUND.
    bool CountsRows() const override { return true; }
    void ReadRow(const std::vector<std::string>& row, RowData& data) const override {
        // The full name keeps its blanks, while the password loses them, so a stored password
        // padded with blanks still matches what the user types.
        data.fullName = column(row, 0);
        data.password = Trim(column(row, 1));
    }

  protected:
    // Table, mailbox, full name and password columns get their defaults at use. DomainColumn and
    // WhereClause have none: when empty, their condition is simply left out.
    void LoadValues(HKEY key) override {
        table_ = ReadString(key, "Table");
        mailboxColumn_ = ReadString(key, "MailboxColumn");
        fullNameColumn_ = ReadString(key, "FullNameColumn");
        passwordColumn_ = ReadString(key, "PasswordColumn");
        domainColumn_ = ReadString(key, "DomainColumn");
        where_ = ReadString(key, "WhereClause");
        caseInsensitive_ = ReadDword(key, "CaseInsensitiveSearch", 0) != 0;
    }

  private:
    std::string T() const { return orDefault(table_, "Mailboxes"); }
    std::string M() const { return orDefault(mailboxColumn_, "Mailbox"); }
    std::string F() const { return orDefault(fullNameColumn_, "FullName"); }
    std::string P() const { return orDefault(passwordColumn_, "Password"); }
    // Folds the value, while cond wraps the column in LCASE under the same setting. Both sides
    // must fold together: a folded "mixed" would never equal an unfolded column holding "Mixed".
    std::string folded(std::string_view v) const {
        return caseInsensitive_ ? Lower(v) : std::string(v);
    }

    // The new value is bound before cond adds its own, so the parameters follow the order of the
    // text. The mailbox must not be empty: cond would drop its condition and the update would
    // reach each row the other conditions allow.
    Sql update(const std::string& columnName, std::string_view mailbox, std::string_view domain,
               std::string_view value) const {
        Sql sql;
        sql.raw("UPDATE " + T() + " SET " + columnName + "=").value(value);
        cond(sql, mailbox, domain);
        return sql;
    }

    // Joins up to three conditions in the order clause, domain, mailbox. With the clause
    // "active=1", the domain column "Dom" and no folding, alice in example.org gives WHERE (
    // active=1 ) AND ( Dom=value ) AND Mailbox=value, both values bound.
    void cond(Sql& sql, std::string_view mailbox, std::string_view domain) const {
        // These are the three sources of a condition; with none of them, a bare WHERE would be a
        // syntax error.
        if (mailbox.empty() && where_.empty() && domainColumn_.empty())
            return;
        sql.raw(" WHERE ");
        bool appended = false;
        // The parentheses matter when the clause holds an OR: in a=1 OR b=2 AND Mailbox=x, the AND
        // binds tighter, and each row with a=1 would match for any mailbox.
        if (!where_.empty()) {
            sql.raw("( " + where_ + " )");
            appended = true;
        }
        if (!domainColumn_.empty()) {
            if (appended)
                sql.raw(" AND ");
            sql.raw("( ");
            // The default domain arrives as an empty string and is stored as NULL. It needs IS
            // NULL, since a comparison with = is never true for NULL.
            if (domain.empty()) {
                sql.raw(domainColumn_ + " IS NULL");
            } else {
                sql.raw(caseInsensitive_ ? "{fn LCASE(" + domainColumn_ + ")}" : domainColumn_);
                sql.raw("=").value(folded(domain));
            }
            sql.raw(" )");
            appended = true;
        }
        if (!mailbox.empty()) {
            if (appended)
                sql.raw(" AND ");
            sql.raw(caseInsensitive_ ? "{fn LCASE(" + M() + ")}" : M());
            sql.raw("=").value(folded(mailbox));
        }
    }

    std::string table_, mailboxColumn_, fullNameColumn_, passwordColumn_, domainColumn_, where_;
    bool caseInsensitive_ = false;
};

// The order is a contract: ReadRow, RowProperty and kEcoProperties address the columns by
// position, from USERNAME at 0 to MAILBOX_LIFETIME at 23. A column added in the middle shifts each
// index after it and changes the count of 24.
constexpr const char* kEcoColumns =
    "USERNAME,QORPASS,FULLNAME,DOMAIN,PRIV_LEVEL,FORWARD_TO,DEL_LOCAL,CAN_AUTOREPLY,AUTO_ENABLED,"
    "AUTO_TRUSTED,AUTO_REPLYONCE,AUTO_ECHO,AUTO_NOREPLY,AUTO_MESSAGE,ACCESS_POP3,ACCESS_IMAP4,"
    "ACCESS_RECEIVE,ACCESS_SMTPAUTH,ACCESS_FORWARD,ACCESS_SETFORWARD,BOXQUOTA,WARNINGLEVEL,"
    "MESSAGE_LIFETIME,MAILBOX_LIFETIME";

// The kind decides how the column's text becomes a value: Text is handed on unchanged, Flag gives
// 1 only for "1", and Number is parsed as decimal.
enum class Kind { Text, Flag, Number };
struct EcoProperty {
    const char* name;
    size_t column;
    Kind kind;
};
// The second field is a position in kEcoColumns: QuotaLimit at 20 reads BOXQUOTA and DontDeliver
// at 6 reads DEL_LOCAL. Names are matched without regard to case, so they must differ by more than
// case.
constexpr EcoProperty kEcoProperties[] = {
    {"ForwardTo", 5, Kind::Text},       {"DontDeliver", 6, Kind::Flag},
    {"EnableAutoReply", 8, Kind::Flag}, {"Trusted", 9, Kind::Flag},
    {"ReplyOnce", 10, Kind::Flag},      {"EchoMessage", 11, Kind::Flag},
    {"NoReplyTo", 12, Kind::Text},      {"Message", 13, Kind::Text},
    {"Privilege", 4, Kind::Number},     {"QuotaLimit", 20, Kind::Number},
    {"QuotaTrigger", 21, Kind::Number}, {"MessageLife", 22, Kind::Number},
    {"MailboxLife", 23, Kind::Number},
};

class EcoBuilderSchema : public Schema {
  public:
    explicit EcoBuilderSchema(ServerHandle* server) : Schema(server, "EcoBuilder") {}

    // Supported here means readable. ForwardTo is listed, yet setting it is refused with
    // ERROR_ACCESS_DENIED.
    bool IsPropertySupported(std::string_view property) const override {
        if (Schema::IsPropertySupported(property) ||
            mv::ascii::equalsNoCase(property, "MbxAccessKeys"))
            return true;
        for (const EcoProperty& p : kEcoProperties)
            if (mv::ascii::equalsNoCase(property, p.name))
                return true;
        return false;
    }
    Sql BuildFindSql(std::string_view mailbox, std::string_view domain) const override {
        Sql sql;
        sql.raw("SELECT USERNAME FROM MERVANE");
        cond(sql, mailbox, domain);
        return sql;
    }
    Sql BuildListSql(std::string_view domain) const override {
        Sql sql;
        sql.raw("SELECT USERNAME FROM MERVANE");
        cond(sql, {}, domain);
        return sql;
    }
    Sql BuildSelectSql(std::string_view mailbox, std::string_view domain) const override {
        Sql sql;
        sql.raw(std::string("SELECT ") + kEcoColumns + " FROM MERVANE");
        cond(sql, mailbox, domain);
        return sql;
    }
    Sql BuildPasswordSql(std::string_view mailbox, std::string_view domain,
                         std::string_view password) const override {
        Sql sql;
        sql.raw("UPDATE MERVANE SET QORPASS=").value(password);
        cond(sql, mailbox, domain);
        return sql;
    }
    std::optional<Sql> BuildFullNameSql(std::string_view mailbox, std::string_view domain,
                                        std::string_view fullName) const override {
        Sql sql;
        sql.raw("UPDATE MERVANE SET FULLNAME=").value(fullName);
        cond(sql, mailbox, domain);
        return sql;
    }
    bool CountsRows() const override { return true; }
    void ReadRow(const std::vector<std::string>& row, RowData& data) const override {
        // Fixing the size at 24 lets RowProperty index any column after a single size check.
        // Columns absent from a short row become empty, so their flags read 0.
        data.columns = row;
        data.columns.resize(24);
        data.password = Trim(data.columns[1]);
        data.fullName = data.columns[2];
    }
    std::optional<PropertyValue> RowProperty(const RowData& data,
                                             std::string_view property) const override {
        const std::vector<std::string>& c = data.columns;
        // Fewer than 24 columns means ReadRow has not filled this data, so the base class answers.
        if (c.size() < 24)
            return Schema::RowProperty(data, property);
        if (mv::ascii::equalsNoCase(property, "MbxAccessKeys")) {
            // Builds eight characters from columns 14 to 19, with a fixed X at positions 5 and 7
            // counted from 0. Column 19 therefore lands at position 6: six columns of "1" give
            // 11111X1X.
            auto access = [&](size_t i) { return c[i] == "1" ? '1' : '0'; };
            std::string keys = {access(14), access(15), access(16), access(17),
                                access(18), 'X',        access(19), 'X'};
            return PropertyValue{true, keys, 0};
        }
        for (const EcoProperty& p : kEcoProperties) {
            if (!mv::ascii::equalsNoCase(property, p.name))
                continue;
            const std::string& text = c[p.column];
            // Number goes through atoi, so empty or non-numeric text gives 0, and "-1" turns into
            // 4294967295 in the unsigned DWORD.
            switch (p.kind) {
            case Kind::Text:
                return PropertyValue{true, text, 0};
            case Kind::Flag:
                return PropertyValue{false, {}, text == "1" ? 1u : 0u};
            case Kind::Number:
                return PropertyValue{false, {}, static_cast<DWORD>(std::atoi(text.c_str()))};
            }
        }
        // Reached for names outside the table, such as FullName, which the base class answers.
        return Schema::RowProperty(data, property);
    }

  private:
    // The domain condition is written in both cases, so WHERE is never left bare and the mailbox
    // part can start with AND. Both sides are folded without a setting, so EVE in example.ORG
    // finds the row of eve in example.org.
    static void cond(Sql& sql, std::string_view mailbox, std::string_view domain) {
        sql.raw(" WHERE ( ");
        if (domain.empty())
            sql.raw("DOMAIN IS NULL");
        else
            sql.raw("{fn LCASE(DOMAIN)}=").value(Lower(domain));
        sql.raw(" )");
        // BuildListSql passes an empty mailbox to get all names of the domain.
        if (!mailbox.empty())
            sql.raw(" AND {fn LCASE(USERNAME)}=").value(Lower(mailbox));
    }
};

} // namespace

std::shared_ptr<Schema> MakeGenericSchema(ServerHandle* server) {
    return std::make_shared<GenericSchema>(server);
}
std::shared_ptr<Schema> MakeEcoBuilderSchema(ServerHandle* server) {
    return std::make_shared<EcoBuilderSchema>(server);
}

} // namespace cofferplug2
