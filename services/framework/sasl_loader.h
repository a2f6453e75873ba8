/*
 * sasl_loader.h - the framework's list of SASL mechanism plug-ins
 * (sasl_plugin.h): loaded at service start from a built-in table and the
 * service's "Authentication" key, looked up by mechanism for AUTH and
 * AUTHENTICATE, enumerated for the capability lists, unloaded at stop.
 *
 * Who includes it: the service programs (through the framework).
 *
 * Libraries are loaded by absolute path from the plug-in folder
 * (MvGetPluginDir) only; a configured "DllName" must be a plain file name in
 * that folder. A library of the built-in table that is not installed is
 * simply absent.
 *
 * Threads: load and unload from the service's start and stop; in between the
 * list only changes by those calls, so FindAuthPlugin's entry and the
 * enumeration cursor stay valid without holding the lock.
 *
 * Errors: nonzero on success, zero with the reason in the last-error code.
 */
#ifndef MERVANE_FRAMEWORK_SASL_LOADER_H
#define MERVANE_FRAMEWORK_SASL_LOADER_H

#include "helmhub.h"
#include "sasl_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AUTH_MECHANISM_MAX 32 /* characters */
#define AUTH_DLL_PATH_MAX 260 /* characters */

/* One loaded plug-in; the list is newest first. */
typedef struct AuthPluginEntry {
    struct AuthPluginEntry* Next;
    char Mechanism[AUTH_MECHANISM_MAX + 1];
    char DllPath[AUTH_DLL_PATH_MAX + 1]; /* the file name as the table or the registry gave it */
    AuthPluginContext Context;
    HMODULE Module;
    AuthPluginInitFn AuthPluginInit;
    AuthPluginTermFn AuthPluginTerm;
    AuthInitFn AuthInit;
    AuthResponseFn AuthResponse;
    AuthGetIdentifierFn AuthGetIdentifier;
    AuthGetMailboxFn AuthGetMailbox;
    AuthCloseFn AuthClose;
} AuthPluginEntry;

/* Once per process (again only after UnloadAuthPlugins): the built-in table,
 * then the service's configured mechanisms. sectionName: the service whose
 * Parameters key holds "Authentication"; protocol: "smtp", "pop", "imap" or
 * "postwarden". Always 1. */
BOOL LoadAuthPlugins(ServerHandle* server, const char* sectionName, const char* protocol);
void LoadConfiguredAuthPlugins(ServerHandle* server, const char* sectionName, const char* protocol);
/* Loads dllName from the plug-in folder and puts it at the head of the list;
 * 0 with the failing step's error (ERROR_INVALID_PARAMETER for a name that is
 * not a plain file name, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND,
 * ERROR_REVISION_MISMATCH). */
BOOL LoadAuthPlugin(const char* mechanism, const char* dllName, const char* protocol);
/* Removes the first entry of that mechanism (case-insensitive). */
void UnloadAuthPlugin(const char* mechanism);
/* Terminates and frees every plug-in; clears the loaded flag. */
void UnloadAuthPlugins(void);
/* The first entry whose mechanism matches without regard to case, or NULL. */
AuthPluginEntry* FindAuthPlugin(const char* mechanism);
/* Start with *cursor NULL; each call moves the cursor on, then copies its
 * mechanism. A short buffer: *size = needed, ERROR_MORE_DATA (the cursor has
 * moved all the same). Past the end: 0, ERROR_NO_MORE_FILES, *cursor NULL. */
BOOL EnumAuthMechanisms(AuthPluginEntry** cursor, char* buffer, DWORD* size);

#ifdef __cplusplus
}
#endif

#endif
