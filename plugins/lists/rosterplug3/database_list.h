/*
 * database_list.h - the object of one database list (Rosterplug3): its
 * settings from the list key's "Members", its own connection, and the member
 * rows of the administrator's query kept in memory.
 *
 * The query is the administrator's and runs as configured; the one text from
 * outside that reaches SQL, the list name in the default query, is reduced to
 * [A-Za-z0-9_] first. Addresses are compared in memory, never in SQL.
 *
 * Who includes it: the plug-in's own sources (C++ only).
 * Threads: an object is used by one caller at a time (the manager's rule).
 * Errors: false with the last error; database errors also set the mail-list
 * manager's error text and answer 0xE1200000 | the ODBC return code.
 * Ownership: the list key belongs to the manager; the password is held in
 * clear only here and wiped when replaced or when the object goes.
 */
#ifndef MERVANE_ROSTERPLUG3_DATABASE_LIST_H
#define MERVANE_ROSTERPLUG3_DATABASE_LIST_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/lists/shared/config_page_edit.h"
#include "membership_plugin.h"
#include "support/odbc/odbc.h"

namespace rosterplug3 {

constexpr DWORD kDatabaseErrorBase = 0xE1200000;

struct MemberRow {
    std::string Address;
    std::string FullName;
};

// "SELECT EmailAddress, FullName FROM <name>" with every character of the
// list name outside [A-Za-z0-9_] made "_".
std::string DefaultQuery(std::string_view listName);

// The data source a list connects to: its setting, else its domain's name,
// else "Default".
std::string DataSourceFor(const std::string& setting, const std::string& domain);

class DatabaseList {
  public:
    DatabaseList() = default;
    ~DatabaseList();
    DatabaseList(const DatabaseList&) = delete;
    DatabaseList& operator=(const DatabaseList&) = delete;

    // Reads the settings of "Members" below the list key; false with the
    // registry's error (a missing subkey included).
    bool Load(const char* listName, const char* domain, HKEY listKey);
    // Writes them back (deleting what is unset); the changed flag stays.
    bool Save(HKEY listKey) const;

    // Runs the query again and keeps its rows; false with the error reported.
    bool ReadRows();
    // Reads the rows when they were never read.
    bool EnsureRows() { return loaded_ || ReadRows(); }
    const MemberRow* Find(const char* address) const;

    // The enumeration: the next address into buffer (buffer-and-length
    // protocol); after the last row ERROR_NO_MORE_ITEMS, and the next call
    // starts again at the first row.
    BOOL Next(char* buffer, DWORD* length);
    void ResetCursor() {
        started_ = false;
        position_ = 0;
    }

    void SetPassword(std::string_view password);

    // The settings (public for the configuration page and the tests).
    bool changed = false;
    int32_t loginTimeout = -1; // seconds; -1: not set
    int32_t queryTimeout = -1;
    std::string dataSourceName;
    std::string dataSourceUser;
    std::string sqlStatement;
    const std::string& password() const { return password_; }

  private:
    bool connect();
    void report(const mvodbc::Error& error);

    std::string listName_;
    std::string domain_;
    std::string password_;
    std::unique_ptr<mvodbc::Connection> connection_;
    bool loaded_ = false;
    bool started_ = false;
    size_t position_ = 0;
    std::vector<MemberRow> rows_;
};

} // namespace rosterplug3

// The manager's opaque handles are this one object.
struct PluginList : rosterplug3::DatabaseList {};
// Fields of the page: "DataSourceName", "DataSourceUser", "DataSourcePass"
// (a secret: reads as "", a non-empty value replaces it), "SqlStatement",
// "LoginTimeout" and "QueryTimeout" ("" when not set).
struct ListMembershipConfig final : rosterplug3::DatabaseList, listplugin::ConfigPageEdit {
    std::string value(const char* field) const override;
    void setValue(const char* field, const std::string& value) override;
    std::vector<std::string> choices(const char*) const override { return {}; }
    DWORD formatVersion() const override { return 3; }
};

#endif
