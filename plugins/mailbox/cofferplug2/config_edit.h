/*
 * config_edit.h - what the configuration dialog (129) of the database store
 * edits, without Qt: the common settings and the per-domain auto-creation
 * flags, loaded once when the dialog opens and saved by one OK as one hive
 * transaction (ConfigVersion inside it); a failure stores nothing.
 *
 * The stored password never leaves this object: the dialog learns only
 * whether one is stored, and hands back what the administrator did with the
 * field (kept, emptied, replaced by a typed text that is sealed here).
 *
 * Who includes it: Cofferplug2 and its companion ui module (Cofferplug2ui),
 * which reaches this object only through its virtual functions. Threads: the
 * dialog's. Errors: save answers false with the Win32 code in *error.
 */
#ifndef MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_CONFIG_EDIT_H
#define MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_CONFIG_EDIT_H

#include <string>
#include <utility>
#include <vector>

#include "helmhub.h"

namespace cofferplug2 {

struct ConfigFields {
    std::string dataSourceName;
    std::string dataSourceUser;
    bool passwordStored = false;
    int loginTimeout = -1; // -1: not stored
    int queryTimeout = -1;
    DWORD databaseType = 0;
    DWORD caseSensitivePass = 1;
    // "<default name>" first, then the other domains, each with its AutoCreate flag.
    std::vector<std::pair<std::string, bool>> domains;
};

enum class PasswordEdit { Keep, Delete, Replace };

// Dialog 130: the Generic schema's table, columns and search (empty: not stored).
struct GenericFields {
    std::string
        texts[6]; // Table, MailboxColumn, FullNameColumn, PasswordColumn, DomainColumn, WhereClause
    bool caseInsensitiveSearch = false;
};
inline constexpr const char* kGenericValues[6] = {
    "Table", "MailboxColumn", "FullNameColumn", "PasswordColumn", "DomainColumn", "WhereClause"};

// Dialog 132: the Emerald schema's ESID, or none.
struct EmeraldFields {
    DWORD esid = 0;
    bool nullEsid = true;
};

class ConfigEdit {
  public:
    virtual ~ConfigEdit() = default;
    // The values as loaded; false with *error when the key cannot be opened.
    virtual bool load(ConfigFields* fields, DWORD* error) = 0;
    // Stores what differs from the loaded values; *changed says whether a
    // common setting did (ConfigVersion + 1). password: the typed text for
    // Replace (the caller wipes its copy).
    virtual bool save(const ConfigFields& edited, PasswordEdit passwordEdit,
                      const std::string& password, bool* changed, DWORD* error) = 0;

    // The schema dialogs store at once, whatever dialog 129 does later; each
    // OK is one transaction with the schema key's ConfigVersion + 1.
    virtual bool loadGeneric(GenericFields* fields, DWORD* error) = 0;
    virtual bool saveGeneric(const GenericFields& fields, bool* changed, DWORD* error) = 0;
    virtual bool loadEmerald(EmeraldFields* fields, DWORD* error) = 0;
    virtual bool saveEmerald(const EmeraldFields& fields, bool* changed, DWORD* error) = 0;

    // Dialog 131: the domain's candidate names from the database (false with
    // *error and the manager's text), and the mailbox names the domain
    // already has (one enumeration, compared without regard to case).
    virtual bool candidates(const std::string& domain, std::vector<std::string>* names,
                            DWORD* error) = 0;
    virtual std::vector<std::string> withoutMailbox(const std::string& domain,
                                                    const std::vector<std::string>& names) = 0;
    // What a failure code says (the manager's text for the store's own codes).
    virtual std::string describe(DWORD code) = 0;
};

// The store's own editor over the server's hive.
class DatabaseConfigEdit : public ConfigEdit {
  public:
    explicit DatabaseConfigEdit(ServerHandle* server) : server_(server) {}
    ~DatabaseConfigEdit() override;
    bool load(ConfigFields* fields, DWORD* error) override;
    bool save(const ConfigFields& edited, PasswordEdit passwordEdit, const std::string& password,
              bool* changed, DWORD* error) override;
    bool loadGeneric(GenericFields* fields, DWORD* error) override;
    bool saveGeneric(const GenericFields& fields, bool* changed, DWORD* error) override;
    bool loadEmerald(EmeraldFields* fields, DWORD* error) override;
    bool saveEmerald(const EmeraldFields& fields, bool* changed, DWORD* error) override;
    bool candidates(const std::string& domain, std::vector<std::string>* names,
                    DWORD* error) override;
    std::vector<std::string> withoutMailbox(const std::string& domain,
                                            const std::vector<std::string>& names) override;
    std::string describe(DWORD code) override;

  private:
    DWORD writeAll(const ConfigFields& edited, PasswordEdit passwordEdit,
                   const std::string& password, bool* changed);

    ServerHandle* server_;
    HKEY key_ = nullptr; // held from load to the end, so a key deleted meanwhile is seen
    ConfigFields loaded_;
    DWORD configVersion_ = 0;
    GenericFields generic_;
    EmeraldFields emerald_;
};

} // namespace cofferplug2

#endif
