/*
 * local_host.h - the names and addresses under which this machine is reached.
 *
 * Who includes it: the service framework (listener, greeting, "-ipaddress")
 * and the service programs. The process keeps one current list, built from
 * the machine's fully qualified host name (or its plain host name when it has
 * no DNS domain), its interfaces' IPv4 addresses and what the resolver says
 * about the name (aliases and further addresses). Lists are newest first and
 * hold no duplicates (compared without regard to case); "0.0.0.0" is never an
 * address.
 *
 * Threads: LoadLocalHostList and FreeLocalHostList run on the listener and
 * service main threads; the readers (GetLocalHostName, IsLocalHostName) may
 * run on any thread at any time.
 *
 * Errors: LoadLocalHostList and BuildLocalHostList answer FALSE/NULL when no
 * host name can be determined. Texts are cut to the buffer size given and
 * always terminated. FormatLocalHostList's text comes from GlobalAlloc and is
 * freed by the caller with GlobalFree.
 */
#ifndef MERVANE_FRAMEWORK_LOCAL_HOST_H
#define MERVANE_FRAMEWORK_LOCAL_HOST_H

#include "helmhub.h"
#include "services/framework/svc_io.h"

#include <string>
#include <vector>

struct hostent;

struct LocalHostEntry {
    LocalHostEntry* Next;
    char Name[257];
    std::vector<std::string> Addresses; // dotted IPv4 texts, newest first
    std::vector<std::string> Aliases;   // newest first
};

/* Frees the current list and builds one for the server's machine. */
BOOL LoadLocalHostList(ServerHandle* server);
void FreeLocalHostList(void);
/* A new list for the machine (only this machine can be reached), or NULL. */
LocalHostEntry* BuildLocalHostList(HKEY machineKey);
/* Frees a list that BuildLocalHostList made. */
void DeleteLocalHostList(LocalHostEntry* list);
/* The first entry's name, or "" without a current list. */
void GetLocalHostName(char* buffer, DWORD size);
/* TRUE when name is an entry's name or alias (any case); addresses do not count. */
BOOL IsLocalHostName(const char* name);
/* The dotted local address of a connected socket; "" for INVALID_SOCKET. */
void GetSocketLocalAddress(SOCKET socket, char* buffer, DWORD size);
/* "Name: ", "Alias: " and "Address: " lines of the local machine's list, each
 * entry followed by an empty line; count gets the number of entries. NULL
 * (count untouched) when no list can be built or memory is short. */
char* FormatLocalHostList(DWORD* count);
/* The "-ipaddress" action: the list on stdout, or the warning on stderr. */
void ShowLocalHostList(void);

namespace localhost_detail {
/* One entry from a name, a multi-string of configured addresses and the
 * resolver's answer for the name (NULL when it has none). */
LocalHostEntry* composeEntry(const char* name, const char* addresses, const hostent* resolved);
} // namespace localhost_detail

#endif
