/*
 * server_store.h - the servers this user manages: HKEY_CURRENT_USER
 * "Software\Tellane\Mervane\RegisteredServers", one subkey per machine name
 * as typed (names compare without regard to case, as the hive does), each
 * with an optional REG_SZ "Comment".
 *
 * Errors: FALSE with the Win32 code in the last error (87 for an empty name,
 * 183 for a name already registered, 2 for one that is not).
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_SERVER_STORE_H
#define MERVANE_ADMIN_HELMDESK_MODEL_SERVER_STORE_H

#include <string>
#include <vector>

#include "platform/win32.h"

namespace helmdesk {

inline constexpr const char* kRegisteredServersKey =
    "Software\\Tellane\\Mervane\\RegisteredServers";

struct RegisteredServer {
    std::string name;
    std::string comment;
};

BOOL RegisterServer(const char* name);
BOOL SetServerComment(const char* name, const char* comment);
BOOL DeregisterServer(const char* name);
// The registered servers in the store's order; the walk stops at the first
// subkey that cannot be opened. A comment missing or unreadable is "".
std::vector<RegisteredServer> EnumerateRegisteredServers();

} // namespace helmdesk

#endif
