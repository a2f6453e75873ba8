// The stored-procedure schemas: Emerald (with its ESID), Platypus and Rodopi.
#include "platform/ascii.h"
#include "plugins/mailbox/cofferplug2/schema.h"
#include "realmhub.h"

namespace cofferplug2 {
namespace {

// A row with fewer columns than the schema expects reads as empty strings here, so a missing flag
// compares unequal to "1" instead of being read past the end of the vector.
std::string column(const std::vector<std::string>& row, size_t i) {
    return i < row.size() ? row[i] : std::string();
}

// Finding and selecting run the same VerifyMailUser call, so both see the same row. Each call here
// ends with the ESID argument, which LoadValues must have read first; until then it goes as NULL.
class EmeraldSchema : public Schema {
  public:
    explicit EmeraldSchema(ServerHandle* server) : Schema(server, "Emerald") {}

    Sql BuildFindSql(std::string_view mailbox, std::string_view domain) const override {
        return verify(mailbox, domain);
    }
    Sql BuildSelectSql(std::string_view mailbox, std::string_view domain) const override {
        return verify(mailbox, domain);
    }
    // The domain is ignored on purpose of the signature: ESID is the only argument, so the list is
    // the same for each domain.
    Sql BuildListSql(std::string_view) const override {
        Sql sql;
        sql.raw("{CALL ListMailUsers(" + esid() + ")}");
        return sql;
    }
    Sql BuildPasswordSql(std::string_view mailbox, std::string_view domain,
                         std::string_view password) const override {
        // Arguments are positional: mailbox, domain, password, ESID. Names and passwords go
        // through value(), which binds them as parameters, while raw() becomes part of the
        // statement text.
        Sql sql;
        sql.raw("{CALL ChangeMailUserPassword(").value(mailbox).raw(",");
        domainValue(sql, domain);
        sql.raw(",").value(password).raw("," + esid() + ")}");
        return sql;
    }
    void ReadRow(const std::vector<std::string>& row, RowData& data) const override {
        data.fullName = Trim(column(row, 0));
        data.password = Trim(column(row, 4));
    }

  protected:
    // The found flag keeps a configured 0 apart from an absent value: 0 is sent as 0, absent is
    // sent as NULL. The signed cast means a stored 0xFFFFFFFF goes out as -1.
    void LoadValues(HKEY key) override {
        bool found = false;
        esid_ = static_cast<int32_t>(ReadDword(key, "ESID", 0, &found));
        nullEsid_ = !found;
    }

  private:
    // The result is put into the statement by raw(), which works because it can only be NULL or a
    // decimal number.
    std::string esid() const { return nullEsid_ ? "NULL" : std::to_string(esid_); }
    // The default domain goes by its name; "" only when that cannot be read.
    void domainValue(Sql& sql, std::string_view domain) const {
        if (!domain.empty()) {
            sql.value(domain);
            return;
        }
        char name[257] = "";
        // A failed call may leave part of a name behind, so the buffer is emptied before it is
        // used.
        if (!GetDefaultDomainName(server_, name, sizeof name))
            name[0] = '\0';
        // value() reads up to the terminator, so the last of the 257 bytes is forced to zero even
        // if the name filled the buffer.
        name[sizeof name - 1] = '\0';
        sql.value(name);
    }
    Sql verify(std::string_view mailbox, std::string_view domain) const {
        Sql sql;
        sql.raw("{CALL VerifyMailUser(").value(mailbox).raw(",");
        domainValue(sql, domain);
        sql.raw("," + esid() + ")}");
        return sql;
    }

    int32_t esid_ = 0;
    bool nullEsid_ = true;
};

// Platypus and Rodopi: the same three calls under other names and orders.
class BillingSchema : public Schema {
  public:
    BillingSchema(ServerHandle* server, bool rodopi)
        : Schema(server, rodopi ? "Rodopi" : "Platypus"), rodopi_(rodopi) {}

    // The keys are offered here because ReadRow fills the account and reading flags from the row.
    bool IsPropertySupported(std::string_view property) const override {
        return Schema::IsPropertySupported(property) ||
               mv::ascii::equalsNoCase(property, "MbxAccessKeys");
    }
    Sql BuildFindSql(std::string_view mailbox, std::string_view domain) const override {
        return verify(mailbox, domain);
    }
    Sql BuildSelectSql(std::string_view mailbox, std::string_view domain) const override {
        return verify(mailbox, domain);
    }
    Sql BuildListSql(std::string_view domain) const override {
        Sql sql;
        sql.raw(rodopi_ ? "{CALL InterfaceTellaneListMailUsers(" : "{CALL list_users(");
        domainValue(sql, domain);
        sql.raw(")}");
        return sql;
    }
    Sql BuildPasswordSql(std::string_view mailbox, std::string_view domain,
                         std::string_view password) const override {
        Sql sql;
        // The two procedures order their arguments differently: Rodopi takes mailbox, domain,
        // password, and Platypus takes mailbox, password, domain. Swapping them would store the
        // domain as the password.
        if (rodopi_) {
            sql.raw("{CALL InterfaceTellaneMailUsrPass(").value(mailbox).raw(",");
            domainValue(sql, domain);
            sql.raw(",").value(password).raw(")}");
        } else {
            sql.raw("{CALL change_mail_password(").value(mailbox).raw(",").value(password).raw(",");
            domainValue(sql, domain);
            sql.raw(")}");
        }
        return sql;
    }
    void ReadRow(const std::vector<std::string>& row, RowData& data) const override {
        data.password = Trim(column(row, 2));
        data.fullName = Trim(column(row, 3));
        // Only the exact text "1" sets a flag. Platypus uses column 4 for both flags; Rodopi takes
        // the reading block from column 5, so an account can be enabled with its reading blocked.
        bool state4 = column(row, 4) == "1";
        data.accountDisabled = state4;
        data.mailReadingBlocked = rodopi_ ? column(row, 5) == "1" : state4;
    }

  private:
    // The default domain goes as the SQL keyword NULL, not as a bound empty string, which would be
    // a different value to the procedure.
    static void domainValue(Sql& sql, std::string_view domain) {
        if (domain.empty())
            sql.raw("NULL");
        else
            sql.value(domain);
    }
    Sql verify(std::string_view mailbox, std::string_view domain) const {
        Sql sql;
        sql.raw(rodopi_ ? "{CALL InterfaceTellaneVerifyMailUser(" : "{CALL verify_mail_user(")
            .value(mailbox)
            .raw(",");
        domainValue(sql, domain);
        sql.raw(")}");
        return sql;
    }

    bool rodopi_;
};

} // namespace

// The class is local to this file, so callers work with it only through the Schema interface.
std::shared_ptr<Schema> MakeEmeraldSchema(ServerHandle* server) {
    return std::make_shared<EmeraldSchema>(server);
}
std::shared_ptr<Schema> MakeBillingSchema(ServerHandle* server, bool rodopi) {
    return std::make_shared<BillingSchema>(server, rodopi);
}

} // namespace cofferplug2
