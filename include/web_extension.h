/*
 * web_extension.h - the interface between a web-server extension (Webkeeper,
 * moderate) and the program that hosts it (mvfcgi, behind lighttpd).
 *
 * Who includes it: the host and every extension (plain C). The host loads the
 * extension "<plug-in folder>/<NAME>.so", calls GetExtensionVersion once
 * before the first request, HttpExtensionProc once per request (from several
 * threads at once), and TerminateExtension once before it exits, after every
 * request has ended.
 *
 * A request is a WebExtensionControlBlock. Its Size is an interface tag,
 * checked by value. Method, QueryString and ContentType are never NULL; Data
 * holds the first AvailableBytes of the TotalBytes of the body (the host hands
 * over bodies whole; ReadClient answers what is left, 0 bytes at the end).
 * The callbacks take the block's ConnectionId:
 *   GetServerVariable  buffer-and-length protocol (size in bytes, NUL
 *                      included); ERROR_NOT_FOUND for a variable the
 *                      request does not have, ERROR_INSUFFICIENT_BUFFER with
 *                      the needed size for a short buffer.
 *   SendHeaders        status ("200 OK") and header lines, each ending in
 *                      "\r\n"; once per request, before any WriteClient.
 *   WriteClient        writes *bytes bytes of body.
 *   ReadClient         reads up to *size more body bytes; *size 0 at the end.
 *   DoneWithRequest    ends a request whose HttpExtensionProc answered
 *                      WEB_STATUS_PENDING, from any thread; the block and
 *                      its callbacks are valid until then and not after.
 *
 * Errors: FALSE with the last-error code (Win32 numbering); a host answers a
 * request whose HttpExtensionProc returned WEB_STATUS_ERROR with 500 when no
 * headers were sent.
 */
#ifndef MERVANE_WEB_EXTENSION_H
#define MERVANE_WEB_EXTENSION_H

#include "mervane.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Interface tags, checked by value. */
#define WEB_EXTENSION_VERSION_SIZE 264u
#define WEB_EXTENSION_CONTROL_BLOCK_SIZE 152u
#define WEB_EXTENSION_INTERFACE_VERSION 0x00010000u

/* HttpExtensionProc's answers. */
#define WEB_STATUS_SUCCESS 1u
#define WEB_STATUS_ERROR 4u
#define WEB_STATUS_PENDING 3u

#define WEB_EXTENSION_DESCRIPTION_SIZE 256

typedef struct WebExtensionVersion {
    DWORD Size;                                       /* in: WEB_EXTENSION_VERSION_SIZE */
    DWORD Version;                                    /* out: WEB_EXTENSION_INTERFACE_VERSION */
    char Description[WEB_EXTENSION_DESCRIPTION_SIZE]; /* out */
} WebExtensionVersion;

typedef void* WebConnectionId;

typedef struct WebExtensionControlBlock {
    DWORD Size; /* WEB_EXTENSION_CONTROL_BLOCK_SIZE */
    WebConnectionId ConnectionId;
    const char* Method;      /* "GET", "POST", ... */
    const char* QueryString; /* undecoded, without the "?" */
    const char* ContentType;
    DWORD TotalBytes;     /* the body's length */
    DWORD AvailableBytes; /* bytes in Data */
    const BYTE* Data;
    BOOL(*GetServerVariable)
    (WebConnectionId connection, const char* name, char* buffer, DWORD* size);
    BOOL (*WriteClient)(WebConnectionId connection, const void* data, DWORD* bytes);
    BOOL (*ReadClient)(WebConnectionId connection, void* buffer, DWORD* size);
    BOOL (*SendHeaders)(WebConnectionId connection, const char* status, const char* headers);
    BOOL (*DoneWithRequest)(WebConnectionId connection, DWORD status);
    void* Reserved[4]; /* zero */
} WebExtensionControlBlock;

/* The extension's exports (TerminateExtension is optional). */
BOOL GetExtensionVersion(WebExtensionVersion* version);
DWORD HttpExtensionProc(WebExtensionControlBlock* block);
BOOL TerminateExtension(DWORD flags);

typedef BOOL (*GetExtensionVersionProc)(WebExtensionVersion*);
typedef DWORD (*HttpExtensionProcProc)(WebExtensionControlBlock*);
typedef BOOL (*TerminateExtensionProc)(DWORD);

#ifdef __cplusplus
}
#endif

#endif
