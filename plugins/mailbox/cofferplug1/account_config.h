/*
 * account_config.h - AccountPluginConfig, the per-domain settings of the
 * operating-system account store (Cofferplug1's own sources and tests):
 * whether mailboxes are made on demand for accounts, and for which group.
 *
 * Stored in "<RegKeyName>\NtMailboxConfig" below the product key (the
 * default domain's is "NtMailboxConfig" itself): EnableAutoCreate
 * (REG_DWORD), AutoCreateGroupName (REG_SZ, absent when empty),
 * AutoCreateGroupType (REG_DWORD, 1 a domain group). Read at every use.
 *
 * Errors: Load and Save answer FALSE with the last error set.
 */
#ifndef COFFERPLUG1_ACCOUNT_CONFIG_H
#define COFFERPLUG1_ACCOUNT_CONFIG_H

#include <string>

#include "helmhub.h"

namespace cofferplug1 {

struct AccountPluginConfig {
    BOOL EnableAutoCreate = FALSE;
    std::string AutoCreateGroupName;
    DWORD AutoCreateGroupType = 0;
    ServerHandle* Server = nullptr;
    std::string Domain;

    BOOL Load();
    BOOL Save() const;
};

} // namespace cofferplug1

#endif
