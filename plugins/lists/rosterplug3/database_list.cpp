// A database list: settings in "Members", the connection, and the member rows of the query.
#include "plugins/lists/rosterplug3/database_list.h"

#include <cstring>
#include <strings.h>

#include "basekit.h"
#include "core/regkey/registry_key.h"
#include "platform/boundary.h"
#include "plugins/lists/shared/list_plugin.h"
#include "rosterhub.h"

namespace rosterplug3 {
namespace {

// Keeps the settings of a database list and the member rows its query returns. Load and Save move
// the settings between the registry and the fields; ReadRows connects if needed and fills rows_,
// from which Find and Next answer without going back to the database. Database errors pass through
// report, which sets both the manager's text and the last error. Plain passwords are overwritten
// before they are released, with explicit_bzero because a compiler may drop an ordinary clearing
// of memory that isn't read again.
void wipe(std::string& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

// A time-out setting: its DWORD, or -1 when missing, of another type, or
// with its top bit set.
int32_t readTimeout(CRegistryKey& key, const char* name) {
    DWORD value = 0;
    if (!key.QueryDWORDValue(name, value) || (value & 0x80000000u) != 0)
        return -1;
    return static_cast<int32_t>(value);
}

std::string readText(CRegistryKey& key, const char* name) {
    std::string value;
    if (!key.QueryStringValue(name, value))
        value.clear();
    return value;
}

// Writes a text, or deletes the value when the text is empty (a failed
// delete is no error).
bool writeOrDelete(CRegistryKey& key, const char* name, const std::string& text) {
    if (text.empty()) {
        key.DeleteValue(name);
        return true;
    }
    return key.SetStringValue(name, text) != FALSE;
}

// Mirrors readTimeout: -1 removes the value and a missing value loads as -1, while 0 is stored as
// a real setting.
bool writeOrDelete(CRegistryKey& key, const char* name, int32_t timeout) {
    if (timeout < 0) {
        key.DeleteValue(name);
        return true;
    }
    return key.SetDWORDValue(name, static_cast<DWORD>(timeout)) != FALSE;
}

} // namespace

// "sales-team.eu" becomes the table sales_team_eu. The test works on bytes, so a UTF-8 letter of
// two bytes gives two underscores.
std::string DefaultQuery(std::string_view listName) {
    std::string table(listName);
    for (char& c : table) {
        const bool word =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!word)
            c = '_';
    }
    return "SELECT EmailAddress, FullName FROM " + table;
}

std::string DataSourceFor(const std::string& setting, const std::string& domain) {
    if (!setting.empty())
        return setting;
    return domain.empty() ? "Default" : domain;
}

DatabaseList::~DatabaseList() {
    rows_.clear();
    connection_.reset();
    wipe(password_);
}

// The old password is wiped first, so the argument must not point into password_ itself.
void DatabaseList::SetPassword(std::string_view password) {
    wipe(password_);
    password_.assign(password);
}

// listName must not be null, though domain may be. If the key can't be opened, the names and the
// changed flag are already set while the other settings keep their old values.
bool DatabaseList::Load(const char* listName, const char* domain, HKEY listKey) {
    listName_ = listName;
    domain_ = domain != nullptr ? domain : "";
    changed = false;
    CRegistryKey members;
    if (!members.Open(listKey, MEMBERSHIP_SETTINGS_KEY, KEY_ALL_ACCESS))
        return false;
    loginTimeout = readTimeout(members, "LoginTimeout");
    queryTimeout = readTimeout(members, "QueryTimeout");
    dataSourceName = readText(members, "DataSourceName");
    dataSourceUser = readText(members, "DataSourceUser");
    std::string stored = readText(members, "DataSourcePass");
    // Clearing first means that a missing or unreadable stored password leaves an empty one, not
    // that of an earlier load.
    SetPassword("");
    if (!stored.empty()) {
        std::string plain(2 * stored.size() + 1, '\0');
        if (UnscramblePassword(stored.c_str(), plain.data(), static_cast<DWORD>(plain.size())))
            SetPassword(plain.c_str());
        // The whole buffer is overwritten whether or not the password could be read.
        explicit_bzero(plain.data(), plain.size());
    }
    sqlStatement = readText(members, "SqlStatement");
    return true;
}

// Stops at the first value that can't be written; those written before it stay, as nothing is
// rolled back.
bool DatabaseList::Save(HKEY listKey) const {
    CRegistryKey members;
    if (!members.Open(listKey, MEMBERSHIP_SETTINGS_KEY, KEY_ALL_ACCESS))
        return false;
    if (!writeOrDelete(members, "LoginTimeout", loginTimeout) ||
        !writeOrDelete(members, "QueryTimeout", queryTimeout) ||
        !writeOrDelete(members, "DataSourceName", dataSourceName) ||
        !writeOrDelete(members, "DataSourceUser", dataSourceUser))
        return false;
    if (password_.empty()) {
        members.DeleteValue("DataSourcePass");
    } else {
        // The sealed form only ever reaches the registry.
        std::string sealed(BK_SCRAMBLED_PASSWORD_SIZE(password_.size()), '\0');
        // A password that cannot be sealed fails the save, never left unsaid.
        if (!ScramblePasswordFor(members.GetKey(), password_.c_str(), sealed.data(),
                                 static_cast<DWORD>(sealed.size())) ||
            !members.SetStringValue("DataSourcePass", sealed.c_str()))
            return false;
    }
    return writeOrDelete(members, "SqlStatement", sqlStatement);
}

void DatabaseList::report(const mvodbc::Error& error) {
    SetMailingListManagerErrorString(error.reportText().c_str());
    // The code is set last, so that setting the text can't replace it.
    SetLastError(error.errorCode(kDatabaseErrorBase));
}

bool DatabaseList::connect() {
    if (connection_ && connection_->connected())
        return true;
    if (!connection_)
        connection_ = std::make_unique<mvodbc::Connection>();
    std::string connectString =
        mvodbc::ConnectString(DataSourceFor(dataSourceName, domain_), dataSourceUser, password_);
    mvodbc::Error error;
    bool ok = connection_->connect(connectString, loginTimeout, queryTimeout, &error);
    // The string holds the password, so it is wiped before the result is looked at, on success and
    // failure alike.
    wipe(connectString);
    if (!ok)
        report(error);
    return ok;
}

bool DatabaseList::ReadRows() {
    // The old rows go before the connection is tried, so a failed read never leaves members of an
    // earlier one.
    rows_.clear();
    loaded_ = false;
    if (!connect())
        return false;
    // The default query is kept in the setting itself, so a later Save writes it to the registry.
    if (sqlStatement.empty())
        sqlStatement = DefaultQuery(listName_);
    mvodbc::Error error;
    bool failed = false;
    {
        // The inner block ends the statement before the connection it uses can be reset below.
        mvodbc::Statement statement(*connection_);
        if (!statement.execute(sqlStatement, {}, &error)) {
            failed = true;
        } else {
            std::vector<std::string> row;
            for (;;) {
                mvodbc::Fetch fetched = statement.fetch(row, &error);
                if (fetched == mvodbc::Fetch::End)
                    break;
                if (fetched == mvodbc::Fetch::Failed) {
                    failed = true;
                    break;
                }
                // Columns after the second are ignored; with fewer than two there is no full name
                // to take.
                if (row.size() < 2) {
                    // ODBC's "invalid descriptor index", as reading column 1 would give.
                    error.returnCode = -1;
                    error.records.push_back(mvodbc::DiagRecord{
                        "07009", 0, "The member query must give an address and a full name"});
                    failed = true;
                    break;
                }
                rows_.push_back(MemberRow{std::move(row[0]), std::move(row[1])});
            }
        }
    }
    if (failed) {
        // Rows fetched before the failure are dropped too: the list is read completely or not at
        // all.
        rows_.clear();
        // A link the server dropped is made again at the next read.
        if (error.connectionLost())
            connection_.reset();
        report(error);
        return false;
    }
    loaded_ = true;
    return true;
}

// Compares without regard to case and gives the first match if an address occurs twice. The
// pointer is valid only until rows_ is next changed.
const MemberRow* DatabaseList::Find(const char* address) const {
    for (const MemberRow& row : rows_)
        if (strcasecmp(row.Address.c_str(), address) == 0)
            return &row;
    return nullptr;
}

// With two rows, the first two calls give them in order and the third fails with
// ERROR_NO_MORE_ITEMS.
BOOL DatabaseList::Next(char* buffer, DWORD* length) {
    if (!started_) {
        started_ = true;
        position_ = 0;
    }
    if (position_ >= rows_.size()) {
        ResetCursor();
        return mv::fail(ERROR_NO_MORE_ITEMS);
    }
    if (!listplugin::answerText(rows_[position_].Address, buffer, length))
        return FALSE; // the row stays current
    ++position_;
    return TRUE;
}

} // namespace rosterplug3
