/*
 * schema.h - the five account-database layouts of the database mailbox store:
 * how each builds its statements (values always bound to "?" markers, the
 * literal form kept for logs and tests), which properties it answers, and
 * how it reads a mailbox's row.
 *
 * Who includes it: Cofferplug2's sources and tests only.
 * Threads: a schema object is immutable once loaded and is shared by the
 * context and the mailbox objects opened under it (shared_ptr<const Schema>).
 * Errors: LoadConfig answers false when its key cannot be opened or made; the
 * settings then keep their defaults.
 */
#ifndef MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_SCHEMA_H
#define MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_SCHEMA_H

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helmhub.h"
#include "platform/registry.h"

namespace cofferplug2 {

inline constexpr const char* kConfigKey = "DatabaseMailboxConfig";

enum SchemaType : DWORD {
    SchemaGeneric = 0,
    SchemaEmerald = 1,
    SchemaRodopi = 2,
    SchemaPlatypus = 3,
    SchemaEcoBuilder = 4,
};

// A statement: the text sent (values as "?"), its values in marker order, and
// the literal form (values quoted inline) for error texts and tests.
struct Sql {
    std::string text;
    std::string literal;
    std::vector<std::optional<std::string>> params;

    Sql& raw(std::string_view part);
    Sql& value(std::string_view v);
};

// What a mailbox object keeps of its row.
struct RowData {
    std::string fullName;
    std::string password; // trimmed at both ends
    bool accountDisabled = false;
    bool mailReadingBlocked = false;
    std::vector<std::string> columns; // EcoBuilder: the row as read
};

struct PropertyValue {
    bool isText = true;
    std::string text;
    DWORD number = 0;
};

std::string Trim(std::string_view text);
std::string Lower(std::string_view text);

class Schema {
  public:
    Schema(ServerHandle* server, const char* name) : server_(server), name_(name) {}
    virtual ~Schema() = default;

    const std::string& name() const { return name_; }
    std::string keyPath() const { return std::string(kConfigKey) + "\\" + name_; }
    // Reads the schema's key (made when missing): ConfigVersion and its own values.
    bool LoadConfig();
    // The key's ConfigVersion grew past the loaded one.
    bool IsConfigChanged() const;
    long configVersion() const { return configVersion_; }

    virtual bool IsPropertySupported(std::string_view property) const;
    virtual Sql BuildFindSql(std::string_view mailbox, std::string_view domain) const = 0;
    virtual Sql BuildListSql(std::string_view domain) const = 0;
    virtual Sql BuildSelectSql(std::string_view mailbox, std::string_view domain) const = 0;
    virtual Sql BuildPasswordSql(std::string_view mailbox, std::string_view domain,
                                 std::string_view password) const = 0;
    // Schemas that write the full name back (Generic, EcoBuilder).
    virtual std::optional<Sql> BuildFullNameSql(std::string_view mailbox, std::string_view domain,
                                                std::string_view fullName) const;
    // UPDATE statements report the rows they changed; procedure calls do not.
    virtual bool CountsRows() const { return false; }
    virtual void ReadRow(const std::vector<std::string>& row, RowData& data) const = 0;
    // The answer for a property read from the row, nullopt when the schema
    // has none (the base answers FullName and the access keys from the flags).
    virtual std::optional<PropertyValue> RowProperty(const RowData& data,
                                                     std::string_view property) const;

  protected:
    virtual void LoadValues(HKEY key) {}
    ServerHandle* server_;

  private:
    std::string name_;
    long configVersion_ = -1;
};

// The schema object for a DatabaseType (above 4 counts as Generic).
std::shared_ptr<Schema> MakeSchema(DWORD type, ServerHandle* server);
std::shared_ptr<Schema> MakeGenericSchema(ServerHandle* server);
std::shared_ptr<Schema> MakeEcoBuilderSchema(ServerHandle* server);
std::shared_ptr<Schema> MakeEmeraldSchema(ServerHandle* server);
std::shared_ptr<Schema> MakeBillingSchema(ServerHandle* server, bool rodopi);

// A DWORD value of a key: fallback when absent or not a REG_DWORD.
DWORD ReadDword(HKEY key, const char* name, DWORD fallback, bool* found = nullptr);
// A REG_SZ value of a key: empty when absent or of another type.
std::string ReadString(HKEY key, const char* name);

} // namespace cofferplug2

#endif
