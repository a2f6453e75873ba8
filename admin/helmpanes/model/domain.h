/*
 * domain.h - the domain property sheet's model, without Qt: the open domain
 * and its values, the server addresses a domain may take, and the synonyms
 * with the checks a new one passes.
 *
 * Who includes it: the domain sheet and its tests. Threads: the caller's
 * (the handle belongs to the thread that opened it). Errors: false with the
 * last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_DOMAIN_H
#define MERVANE_ADMIN_HELMPANES_MODEL_DOMAIN_H

#include <string>
#include <vector>

#include "helmhub.h"
#include "realmhub.h"

namespace helmpanes {

class DomainRecord {
  public:
    // name NULL or "": the default domain.
    DomainRecord(ServerHandle* server, const char* name);
    ~DomainRecord();
    DomainRecord(const DomainRecord&) = delete;
    DomainRecord& operator=(const DomainRecord&) = delete;

    bool open();
    // Closes (publishing the changes) and opens again.
    bool reopen();

    ServerHandle* server() const { return server_; }
    DomainHandle* handle() const { return domain_; }
    const std::string& name() const { return name_; }
    // NULL, "" and the DefaultDomainName (in any case).
    bool isDefault() const { return isDefault_; }

    // Another type or a failure reads "" (0).
    std::string readString(const char* name) const;
    DWORD readDword(const char* name) const;
    // An empty text deletes the value.
    bool writeString(const char* name, const std::string& text) const;
    bool writeDword(const char* name, DWORD value) const;

  private:
    ServerHandle* server_;
    std::string name_;
    bool isDefault_ = false;
    DomainHandle* domain_ = nullptr;
};

// The server machine's addresses that no domain uses, in the machine's order.
std::vector<std::string> FreeIpAddresses(ServerHandle* server);

// The synonyms of domain; false when they cannot be listed.
bool ListSynonyms(ServerHandle* server, const std::string& domain,
                  std::vector<std::string>* synonyms);

// Why a new synonym is refused before it is created.
enum class SynonymRefusal {
    None,
    AlreadySynonym, // "\"%1\" already exists as a synonym for \"%2\"."
    InMask,         // "\"%1\"is already included in a synonym mask for domain  \"%2\"."
    DomainExists,   // "Domain \"%1\" already exists."
};
// target: the domain the synonym or mask stands for (the default domain's
// name for the default domain).
SynonymRefusal CheckNewSynonym(ServerHandle* server, const std::string& synonym,
                               std::string* target);

} // namespace helmpanes

#endif
