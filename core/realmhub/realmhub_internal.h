/*
 * realmhub_internal.h - the domain manager's records and shared helpers, for
 * the sources of core/realmhub only.
 *
 * Every exported function runs its body through guard(), which turns an
 * escaping C++ exception into a failure with a last-error code, so nothing
 * throws across the C boundary. Internal helpers answer a Win32 code (LONG,
 * ERROR_SUCCESS on success) and leave the last error alone; only the exported
 * functions set it.
 */
#ifndef MERVANE_REALMHUB_INTERNAL_H
#define MERVANE_REALMHUB_INTERNAL_H

#include <string>

#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/names.h"
#include "realmhub.h"

struct DomainHandle {
    char Name[MV_DOMAIN_NAME_SIZE]; // stored name, "" for the default domain
    ServerHandle* Server;
    HKEY Key; // the domain's key (the product key itself for the default domain)
    DWORD Magic;
};

struct DomainEnumeration {
    ServerHandle* Server;
    HKEY Key; // Domains or DomainSynonyms, opened for reading
    DWORD Index;
    BOOL IncludeDefault;
    BOOL SynonymMode;
    char* Target; // normalised filter domain, or nullptr
    DWORD Magic;
};

namespace realmhub {

inline constexpr const char* kDomainsKey = "Domains";
inline constexpr const char* kSynonymsKey = "DomainSynonyms";
inline constexpr const char* kCounterValue = "ConfigVersion";
inline constexpr DWORD kDeadMagic = 0xDEADDEADu;

extern const PropertyRule kDomainPropertyRules[];

// The C-boundary helpers and the self-closing registry key (platform/boundary.h).
using mv::fail;
using mv::guard;
using Key = mv::RegKey;

using Transaction = mv::HiveTransaction;

// Names fold through the C library, as strcasecmp does.
using mv::ctype::equalsNoCase;
using mv::ctype::lowerCase;
// The product key of a valid server handle, nullptr for a bad one.
HKEY productKey(ServerHandle* server);
// The server's DefaultDomainName ("" when it cannot be read).
LONG readDefaultDomainName(ServerHandle* server, std::string& name);
// NULL and the default domain's name (any case) become "".
std::string normaliseDomainName(ServerHandle* server, const char* name);
// ERROR_SUCCESS when RegistryFormatVersion allows synonyms, ERROR_NOT_SUPPORTED
// when it is below 3 or not a number, the store's error when it cannot be read.
LONG checkSynonymFormat(ServerHandle* server);
// A name that can be a stored domain name: valid, at most 256 characters.
bool isDomainNameOk(const std::string& name);
// Whether every label of a new name (of a domain or synonym) is one a host
// name may have: not empty ("a..b"), not starting or ending with "-". Names
// stored earlier still open.
bool labelsWellFormed(const std::string& name);

// Opens the key of a stored domain name ("" opens the product key anew).
LONG openDomainKey(ServerHandle* server, const std::string& stored, REGSAM access, HKEY* key);
// Opens by name, exact synonym or mask; the handle carries the stored name.
LONG openDomain(ServerHandle* server, const char* name, DomainHandle** result);
void closeDomain(DomainHandle* domain);
bool isDomainHandle(const DomainHandle* domain);

// Exact synonym lookup: ERROR_SUCCESS with the target's stored name.
LONG convertSynonym(ServerHandle* server, const char* synonym, std::string& target);
// Mask lookup in registry order: ERROR_SUCCESS on a match, ERROR_NO_MORE_ITEMS
// when none; `lastTarget` holds the data of the last value looked at.
LONG matchSynonymMask(ServerHandle* server, const char* domain, std::string& lastTarget);
// Deletes every synonym whose data names `domain` (without regard to case).
LONG removeSynonymsOf(ServerHandle* server, const std::string& domain);

// Raises the Domains key's change counter.
LONG bumpDomainsCounter(ServerHandle* server);
// Frees the address cache (last termination).
void clearAddressCache();

} // namespace realmhub

#endif
