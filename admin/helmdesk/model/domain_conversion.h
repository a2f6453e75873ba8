/*
 * domain_conversion.h - old-style domains: reading and writing back the
 * server's DomainNamesAreLocal list, the names offered for conversion, and
 * the four actions on a selection of them (virtual domains, aliases for the
 * default domain, synonyms of the default domain, deletion from the list).
 *
 * An action answers which names it handled (they leave the list) and the
 * messages to show, in order. Who includes it: the conversion dialog and the
 * server node (no Qt). Threads: the GUI thread.
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_DOMAIN_CONVERSION_H
#define MERVANE_ADMIN_HELMDESK_MODEL_DOMAIN_CONVERSION_H

#include <string>
#include <vector>

#include "admin/helmdesk/model/messages.h"
#include "helmhub.h"
#include "realmhub.h"

namespace helmdesk {

// DomainNamesAreLocal's names; false when the value cannot be read (the
// offer is then skipped).
bool ReadOldStyleNames(ServerHandle* server, std::vector<std::string>& names);
// Writes names back as DomainNamesAreLocal (an empty list as one zero byte)
// and publishes the change.
bool WriteOldStyleNames(ServerHandle* server, const std::vector<std::string>& names);
// The names that are not the default domain's (in any letter case).
std::vector<std::string> OfferedNames(ServerHandle* server, const std::vector<std::string>& names);

enum class Conversion { VirtualDomains, Aliases, Synonyms, Delete };

struct ConversionOutcome {
    std::vector<bool> handled; // one per name given
    std::vector<Message> messages;
};

class DomainConverter {
  public:
    DomainConverter(ServerHandle* server, DWORD formatVersion)
        : server_(server), formatVersion_(formatVersion) {}
    ~DomainConverter();
    DomainConverter(const DomainConverter&) = delete;
    DomainConverter& operator=(const DomainConverter&) = delete;

    // Synonyms need a server of format version 3.
    bool SynonymsAllowed() const { return formatVersion_ > 2; }
    // Applies the action to names in list order. Aliases go in as one change
    // of the alias table as it is stored now: a table that cannot be loaded
    // or saved converts none of them.
    ConversionOutcome Apply(Conversion action, const std::vector<std::string>& names);

  private:
    bool toAliases(const std::vector<std::string>& names, ConversionOutcome& out);

    ServerHandle* server_;
    DWORD formatVersion_;
    DomainHandle* defaultDomain_ = nullptr; // opened on the first synonym
};

} // namespace helmdesk

#endif
