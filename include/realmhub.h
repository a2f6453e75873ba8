/*
 * realmhub.h - the domain manager: the mail domains of one server, their
 * synonyms and synonym masks, their properties, the default domain and the
 * lookup of a domain by its own IP address.
 *
 * Who includes it: the mailbox and mail-list managers, plug-ins, services,
 * tools and dialogs (plain C, exported by Realmhub). It builds on Helmhub's
 * ServerHandle; all state lives in the registry hive under the product key:
 * the default domain is the product key itself, a named domain the key
 * "Domains\<stored name>", synonyms are the REG_SZ values of "DomainSynonyms"
 * (value name = synonym or mask holding "*", data = the stored name of the
 * domain it stands for, "" for the default domain).
 *
 * Domain names: NULL, "" and the server's DefaultDomainName (in any case) all
 * stand for the default domain, whose stored name is "". Names compare without
 * regard to case; the stored name keeps the case it was created in. A domain
 * name becomes a folder name, so CreateDomain refuses one that is not a single
 * safe path component (ERROR_INVALID_PARAMETER) before writing anything.
 *
 * Threads: call InitDomainManager/TermDomainManager from one thread (a
 * program's start and stop). A DomainHandle or DomainEnumeration belongs to the
 * thread that opened it. GetDomainFromAddress may be called from any thread.
 *
 * Errors: BOOL functions answer nonzero on success and FALSE with the reason in
 * the thread's last-error code (Win32 numbering); a bad handle is
 * ERROR_INVALID_PARAMETER. Variable results follow the buffer-and-length
 * protocol unless a function says otherwise: the size is in-out in bytes and
 * a short buffer fails with ERROR_MORE_DATA and the needed size.
 *
 * Ownership: handles and enumerations belong to the caller until their Close
 * function; the property table is static. A DomainHandle does not keep its
 * ServerHandle alive: close domains before their server.
 */
#ifndef MERVANE_REALMHUB_H
#define MERVANE_REALMHUB_H

#include "helmhub.h"
#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Manager initialisation (shared by the domain, mailbox and mail-list
 * managers) ---------------------------------------------------------------- */

/* Interface tags of ManagerInitBlock, checked by value. */
#define MANAGER_INIT_BLOCK_SIZE 20u
#define MANAGER_INTERFACE_VERSION 2u

/* One row of a manager's property table; a row with a NULL Name ends it. */
typedef struct PropertyRule {
    const char* Name;
    DWORD Type;     /* REG_SZ, REG_DWORD or REG_MULTI_SZ */
    DWORD Writable; /* 0: computed, refused by the Set function */
} PropertyRule;

typedef struct ManagerInitBlock {
    DWORD Size;                        /* in: MANAGER_INIT_BLOCK_SIZE */
    DWORD RequestedVersion;            /* in: MANAGER_INTERFACE_VERSION */
    DWORD Version;                     /* out: the version implemented; anything else: do not use */
    DWORD Reserved;                    /* not read */
    const PropertyRule* PropertyRules; /* out: the manager's property table */
} ManagerInitBlock;

/* Counts the initialisation. Fails with ERROR_INVALID_PARAMETER for a wrong
 * Size (nothing set) or RequestedVersion (Version set to 2). */
BOOL InitDomainManager(ManagerInitBlock* block);
/* Counts down; the last one frees the address cache. Answers the number of
 * initialisations still outstanding. */
DWORD TermDomainManager(void);

/* ---- Handles ---------------------------------------------------------------- */

#define DOMAIN_HANDLE_MAGIC 0xAD1E4629u
#define DOMAIN_ENUMERATION_MAGIC 0xAD1E6773u

typedef struct DomainHandle DomainHandle;           /* opaque */
typedef struct DomainEnumeration DomainEnumeration; /* opaque */

/* ---- Enumeration -------------------------------------------------------- */

/* Named domains in registry order, preceded by the default domain's name when
 * includeDefault is set. NULL when the Domains key cannot be opened. */
DomainEnumeration* StartDomainEnumeration(ServerHandle* server, BOOL includeDefault);
/* The synonyms (and masks), or only those of one domain when target is not
 * NULL. Fails with ERROR_NOT_SUPPORTED when RegistryFormatVersion is below 3,
 * ERROR_INVALID_DOMAINNAME for a malformed target. */
DomainEnumeration* StartDomainSynonymEnumeration(ServerHandle* server, const char* target);
/* name/length: buffer and in-out size in characters. On success the length is
 * the name's length without its NUL, except for the default domain's name,
 * where it counts the NUL. ERROR_NO_MORE_ITEMS at the end; ERROR_MORE_DATA
 * when the name does not fit. */
BOOL FindNextDomain(DomainEnumeration* enumeration, char* name, DWORD* length);
BOOL CloseDomainEnumeration(DomainEnumeration* enumeration);

/* TRUE when domain matches a synonym mask, the first in registry order
 * winning; exact synonyms are not masks. target (or NULL) receives the stored
 * name of the matched mask's domain, cut to targetSize. FALSE with
 * ERROR_NO_MORE_ITEMS when nothing matches. */
BOOL IsDomainInSynonymMask(ServerHandle* server, const char* domain, char* target,
                           DWORD targetSize);

/* ---- Domains ------------------------------------------------------------ */

/* Opens a domain by name, exact synonym or synonym mask; the handle carries the
 * stored name of the domain found. ERROR_INVALID_DOMAINNAME for a malformed
 * name (masks cannot be opened by their own name), ERROR_NO_SUCH_DOMAIN when
 * nothing matches. */
DomainHandle* OpenDomain(ServerHandle* server, const char* name);
BOOL CloseDomain(DomainHandle* domain);

/* ERROR_INVALID_PARAMETER for the default domain or a name that is not one
 * safe path component, ERROR_INVALID_DOMAINNAME when malformed,
 * ERROR_ALREADY_EXISTS when the name opens (as a domain, synonym or mask).
 * A failed creation leaves nothing behind. */
BOOL CreateDomain(ServerHandle* server, const char* name);
/* Removes the domain, its empty subkeys and every synonym that points at it.
 * ERROR_DIR_NOT_EMPTY while mailboxes or lists are left (the domain stays),
 * ERROR_NO_SUCH_DOMAIN when missing. */
BOOL DestroyDomain(ServerHandle* server, const char* name);

/* The ServerHandle the domain was opened with; NULL for a bad handle. */
ServerHandle* GetDomainMailServerHandle(DomainHandle* domain);

/* ---- Properties --------------------------------------------------------- */

/* Computed, never stored: RegKeyName ("" or "Domains\<name>", the domain key's
 * path below the product key), DomainName (the stored name), DomainName2 (the
 * stored name, or the default domain's name), PostMaster
 * ("postmaster@<domain>"). A missing MailInBoxDir is the server's mailbox
 * folder, followed for a named domain by "/~" and the lower-cased name; a
 * missing UseSvrAccessKeys is 1; anything else missing reads as zeros over
 * the whole buffer with *type 0 (size unchanged). */
BOOL GetDomainProperty(DomainHandle* domain, const char* name, void* buffer, DWORD* size,
                       DWORD* type);
/* A row of the table must be written with its type (else
 * ERROR_INVALID_PARAMETER) and be writable (else ERROR_CANTWRITE); other names
 * take the type passed. An empty REG_SZ deletes the value. */
BOOL SetDomainProperty(DomainHandle* domain, DWORD type, const char* name, const void* data,
                       DWORD dataSize);

/* ---- The default domain ------------------------------------------------- */

/* The server's DefaultDomainName into buffer (bufferSize bytes). */
BOOL GetDefaultDomainName(ServerHandle* server, char* buffer, DWORD bufferSize);
/* ERROR_DOMAIN_EXISTS when the name is a domain, a synonym or matches a mask. */
BOOL SetDefaultDomainName(ServerHandle* server, const char* name);

/* ---- Synonyms (need RegistryFormatVersion 3, else ERROR_NOT_SUPPORTED) ---- */

/* synonym: a domain name or a mask with "*". ERROR_DOMAIN_EXISTS when the
 * synonym already opens a domain. */
BOOL CreateDomainSynonym(DomainHandle* domain, const char* synonym);
/* Whether synonym lies within the domain of the handle: the domain's own name
 * or a name under it ("*.d1.test", "mail.d1.test" for d1.test), without
 * regard to case. Any other synonym or mask ("*", "*.test", "d1.test*", an
 * outside name) reaches mail of other domains, so only a server
 * administrator sets or removes it; every program that lets anyone else
 * change synonyms asks this first. FALSE for a bad handle or no synonym. */
BOOL IsSynonymWithinDomain(DomainHandle* domain, const char* synonym);
/* ERROR_INVALID_DATA when the synonym names another domain,
 * ERROR_NO_SUCH_DOMAIN when there is no such synonym. */
BOOL DestroyDomainSynonym(DomainHandle* domain, const char* synonym);
/* The stored name an exact synonym stands for; with out NULL only whether it
 * exists. ERROR_BUFFER_OVERFLOW when it does not fit outSize,
 * ERROR_NO_SUCH_DOMAIN when missing, ERROR_INVALID_DATATYPE for a non-text
 * value. */
BOOL ConvertDomainSynonym(ServerHandle* server, const char* synonym, char* out, DWORD outSize);

/* ---- Lookups ------------------------------------------------------------ */

/* The named domain whose IpAddress equals address as text (without regard to
 * case; the last in enumeration order wins). Cached per process and rebuilt
 * when the server handle or the Domains change counter moves (domain creation
 * and deletion, IpAddress written through SetDomainProperty, in any process).
 * ERROR_NO_SUCH_DOMAIN when none (an empty address matches none),
 * ERROR_MORE_DATA when the name does not fit outSize. Needs InitDomainManager. */
BOOL GetDomainFromAddress(ServerHandle* server, const char* address, char* out, DWORD outSize);

/* TRUE when the domain refuses client access (clientAccess TRUE: NoClientAccess)
 * or incoming mail (FALSE: RejectAllIncomingMail). FALSE with the last error
 * ERROR_SUCCESS when not suspended, FALSE for a domain that does not exist;
 * any other failure answers TRUE with the reason in the last error, so that a
 * failing store never grants access. */
BOOL IsDomainSuspended(ServerHandle* server, const char* domain, BOOL clientAccess);

#ifdef __cplusplus
}
#endif

#endif
