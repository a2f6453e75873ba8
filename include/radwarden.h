/*
 * radwarden.h - the RADIUS client library Radwarden (libRadwarden.so): asks a
 * RADIUS server whether a user may log in (RFC 2865) and sends accounting
 * records (RFC 2866), with the product's own options carried in
 * Vendor-Specific attributes of vendor RADWARDEN_QOR_VENDOR_ID.
 *
 * Who includes it: the RADIUS mailbox plug-in and tests (plain C or C++).
 * The library links nothing of the suite but the platform layer.
 *
 * Calling order: Radwarden_OpenRequest, any Radwarden_AddOption, one
 * Radwarden_SendRequest (blocks the calling thread up to the total wait),
 * any Radwarden_GetOptionValue, Radwarden_CloseRequest. For accounting:
 * Radwarden_OpenRequest (usually RADWARDEN_FLAG_ACCOUNTING),
 * Radwarden_SetAcctOptions, Radwarden_SendRequest, Radwarden_CloseRequest.
 *
 * Results: every export but the log calls answers a RadiusStatus (0 success,
 * 1 failure, 2 invalid parameters, 3 out of memory, 4 socket failure). When
 * the library's start-up failed (its dictionary could not be loaded) every
 * export but Radwarden_GetVersion and the log calls answers 1.
 *
 * Byte order: IPv4 addresses and ports passed in are in network byte order.
 *
 * Threads: any thread may work on its own requests at once; a request
 * belongs to one thread at a time. The library starts no threads.
 *
 * Files: the dictionary is "<root>/radius/Radwarden.dic" when present, else
 * "Radwarden.dic" beside the library; the debug log "Radwarden.log" and the
 * crash log "QorSExp.log" are written to "<root>/LOGS". Passwords and secrets
 * are never logged.
 */
#ifndef RADWARDEN_H
#define RADWARDEN_H

#include "platform/win32.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The enterprise number of the product's Vendor-Specific options. */
#define RADWARDEN_QOR_VENDOR_ID 59233

/* RadiusRequestFlags */
#define RADWARDEN_FLAG_STANDARD 0x1
#define RADWARDEN_FLAG_REAL_ONLY 0x2
#define RADWARDEN_FLAG_ALIAS 0x4
#define RADWARDEN_FLAG_USER_ID 0x8
#define RADWARDEN_FLAG_ACCOUNTING 0x10
#define RADWARDEN_FLAG_STANDARD_NO_FRAMED 0x20
#define RADWARDEN_FLAG_ADDRESS_USER 0x40

/* RadiusStatus */
#define RADWARDEN_OK 0
#define RADWARDEN_FAILED 1
#define RADWARDEN_INVALID_PARAMETER 2
#define RADWARDEN_NO_MEMORY 3
#define RADWARDEN_SOCKET_FAILED 4

/* RadiusResult, written by Radwarden_SendRequest */
#define RADWARDEN_RESULT_ACCEPT 2
#define RADWARDEN_RESULT_REJECT 3
#define RADWARDEN_RESULT_ACCOUNTING 5
#define RADWARDEN_RESULT_INVALID_USER 94
#define RADWARDEN_RESULT_REJECT_OPTIONS 95
#define RADWARDEN_RESULT_ACCEPT_OPTIONS 96
#define RADWARDEN_RESULT_ACCEPT_OPTIONS_NO_PASSWORD 97
#define RADWARDEN_RESULT_ACCEPT_NO_PASSWORD 98
#define RADWARDEN_RESULT_NO_ANSWER 99
#define RADWARDEN_RESULT_NONE 100

/* Longest password and shared secret taken (RFC 2865 section 5.2). */
#define RADWARDEN_MAX_PASSWORD 128
#define RADWARDEN_MAX_SECRET 128

typedef struct CRadCPacket* RadiusRequest;

/* Runs the library's start-up once (it also runs when the library is loaded
 * and at the first call of any export): 0, the dictionary's load status 1-4,
 * or 5 when the library's own folder cannot be found. */
WORD Radwarden_Startup(void);

/* Installs the library's crash handler with that report limit (low 8 bits)
 * unless the process already has one, which it never replaces; always 0. */
WORD Radwarden_InitExceptionFilter(DWORD reportLimit);

/* A new Access-Request (or the base of an accounting request). The password
 * may be NULL or empty (a request without password); it may have at most
 * RADWARDEN_MAX_PASSWORD characters, the secret 1 to RADWARDEN_MAX_SECRET.
 * nas 0 is the host's first address. 0 with *out set, else *out is NULL. */
WORD Radwarden_OpenRequest(const char* user, const char* password, DWORD nas, const char* secret,
                           DWORD flags, const char* nasId, RadiusRequest* out);
/* Sends and waits for the answer, resending after 1, 2, 2.005, 4, 8 ... s.
 * port 0 is 1645 (1646 for accounting); totalWaitMs 0 is 5,000, at most
 * 30,000. 0 with *result set when an answer was judged or the wait ran out. */
WORD Radwarden_SendRequest(RadiusRequest request, DWORD server, WORD port, DWORD totalWaitMs,
                           DWORD* result);
/* Asks the server for the value of a product option (1 to 63 characters). */
WORD Radwarden_AddOption(RadiusRequest request, const char* option);
/* Copies the value of a product option of the answer; 1 when absent or when
 * it does not fit with its NUL (the buffer is then emptied). */
WORD Radwarden_GetOptionValue(RadiusRequest request, const char* name, char* buffer, WORD size);
/* Frees the request; NULL is ignored. */
WORD Radwarden_CloseRequest(RadiusRequest request);
/* Turns the request into an Accounting-Request. nasPort -1 means none. */
WORD Radwarden_SetAcctOptions(RadiusRequest request, DWORD statusType, DWORD sessionTime,
                              const char* sessionId, const char* option, LONG nasPort);
/* The version text (empty in this build) and the interface number 2. */
WORD Radwarden_GetVersion(char* buffer, short size, DWORD* interfaceNumber);
void Radwarden_SetLogLevels(WORD mask);
DWORD Radwarden_SetLogFile(const char* path);

/* Module markers: they take nothing and do nothing. */
void MySocket_start(void);
void MySocket_end(void);
void RadCPack_start(void);
void RadCPack_end(void);
void RadDict_start(void);
void RadDict_end(void);
void RadMd5_start(void);
void RadMd5_end(void);
void Radwarden_start(void);
void Radwarden_end(void);
void ExpFltr_start(void);
void ExpFltr_end(void);
void Logger_Start(void);
void Logger_End(void);

#ifdef __cplusplus
}
#endif

#endif
