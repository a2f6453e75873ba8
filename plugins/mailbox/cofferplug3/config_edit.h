/*
 * config_edit.h - what the RADIUS store's configuration dialog (129, with
 * 130 and 131) edits, without Qt: the server-wide settings of
 * "QorParameters" and every domain's QorAutoCreate, loaded when the dialog
 * opens and saved by one OK as one hive transaction; a failure stores
 * nothing.
 *
 * The shared secret never leaves this object: the dialog learns only whether
 * one is stored and hands back what was done with the field. It is written
 * sealed for the machine whose hive is edited (sealed there for another
 * machine; nothing stored when that fails), and an OK that keeps it seals a
 * value an older installation left in clear.
 *
 * Who includes it: Cofferplug3 and its companion ui module (Cofferplug3ui),
 * which reaches this object only through its virtual functions. Threads: the
 * dialog's. Errors: save answers false with the Win32 code in *error.
 */
#ifndef MERVANE_PLUGINS_MAILBOX_COFFERPLUG3_CONFIG_EDIT_H
#define MERVANE_PLUGINS_MAILBOX_COFFERPLUG3_CONFIG_EDIT_H

#include <string>
#include <utility>
#include <vector>

#include "helmhub.h"

namespace cofferplug3 {

struct RadiusFields {
    std::string serverHost;
    DWORD serverPort = 0;
    bool secretStored = false;
    DWORD wait = 5000;
    int mode = 0; // 0 Standard RADIUS, 1 Qor, 2 Worldgroup
    DWORD cacheLifetime = 5;
    DWORD logLevels = 65;
    // Host, then the keys: mail, mail copy, POP3, IMAP4, NOT mail, reject, delete.
    std::string worldgroup[8];
    // "<default name>" first, then the other domains, each with its QorAutoCreate.
    std::vector<std::pair<std::string, bool>> domains;
};

enum class SecretEdit { Keep, Delete, Replace };

class RadiusConfigEdit {
  public:
    virtual ~RadiusConfigEdit() = default;
    virtual bool load(RadiusFields* fields, DWORD* error) = 0;
    // secret: the typed text for Replace (the caller wipes its copy).
    virtual bool save(const RadiusFields& edited, SecretEdit secretEdit, const std::string& secret,
                      DWORD* error) = 0;
};

class StoreRadiusConfigEdit : public RadiusConfigEdit {
  public:
    explicit StoreRadiusConfigEdit(ServerHandle* server) : server_(server) {}
    ~StoreRadiusConfigEdit() override;
    bool load(RadiusFields* fields, DWORD* error) override;
    bool save(const RadiusFields& edited, SecretEdit secretEdit, const std::string& secret,
              DWORD* error) override;

  private:
    LONG writeAll(const RadiusFields& edited, SecretEdit secretEdit, const std::string& secret);

    ServerHandle* server_;
    HKEY key_ = nullptr; // held from load to the end, so a key deleted meanwhile is seen
};

} // namespace cofferplug3

#endif
