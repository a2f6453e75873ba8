/*
 * basekit.h - the suite's utility library: address lists and bounded strings,
 * base64, hex and MD5/HMAC-MD5 digests, the stored password forms, dot-stuffing
 * and small file and path helpers, registry helpers, host facts and version
 * strings.
 *
 * Who includes it: every deliverable of the suite (plain C and C++).
 *
 * Threads: no function keeps state between calls (the password key is read
 * once per root and cached); every function may run on any thread at once.
 *
 * Errors: BOOL functions answer nonzero on success and zero on failure; where
 * a function says so the reason is in the thread's last-error code (Win32
 * numbering). The string and encoding routines set no last error.
 *
 * Memory: strings, lists and multi-strings returned here come from GlobalAlloc
 * and are freed by the caller with GlobalFree (address lists through
 * FreeAddressList, string lists through FreeStringList).
 *
 * Bounded buffers: a size argument is the whole buffer including the NUL. The
 * bounded routines cut their output to size minus 1 and always terminate it.
 *
 * Files: a file HANDLE here is a POSIX file descriptor carried in the pointer
 * (BK_HANDLE_FROM_FD / BK_FD_FROM_HANDLE); INVALID_HANDLE_VALUE is -1. Close
 * one with close(BK_FD_FROM_HANDLE(h)). Paths use "/" as separator.
 *
 * Ordinals: the functions are exported by name; each keeps its historical
 * number as a BK_ORD_<Name> constant for callers that index by number.
 */
#ifndef MERVANE_BASEKIT_H
#define MERVANE_BASEKIT_H

#include "mervane.h"
#include "platform/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- ordinals */

#define BK_ORD_AppendPathComponent 2
#define BK_ORD_MakeTempFileName 3
#define BK_ORD_CountChar 4
#define BK_ORD_CreateDirectoryPath 5
#define BK_ORD_CreateEmptyFile 6
#define BK_ORD_OpenTempFile 7
#define BK_ORD_UnscramblePassword 8
#define BK_ORD_DeleteEmptySubkeys 9
#define BK_ORD_QuoteLocalPart 10
#define BK_ORD_ScrambleSecretOneWay 11
#define BK_ORD_ScramblePassword 12
#define BK_ORD_ParseFirstAddress 13
#define BK_ORD_CountMatchingFiles 15
#define BK_ORD_FindFileExtension 16
#define BK_ORD_GetFileSizeByName 17
#define BK_ORD_GetFullProductVersionString 18
#define BK_ORD_GetTcpipDomainName 19
#define BK_ORD_GetIpAddressList 20
#define BK_ORD_GetUncComputerName 21
#define BK_ORD_GetPrimaryDomainName 22
#define BK_ORD_GetDnsServerList 23
#define BK_ORD_GetProductVersionString 24
#define BK_ORD_ReadRegistryDword 25
#define BK_ORD_ReadRegistrySubkeyDword 26
#define BK_ORD_DuplicateString 27
#define BK_ORD_HexDigitToValue 28
#define BK_ORD_ValueToHexDigit 29
#define BK_ORD_ShowHelpTopic 30
#define BK_ORD_IncrementRegistryCounter 31
#define BK_ORD_IncrementRegistrySubkeyCounter 32
#define BK_ORD_IsDomainNameChar 33
#define BK_ORD_IsValidDomainName 34
#define BK_ORD_IsWindows95 35
#define BK_ORD_Md5Final 38
#define BK_ORD_Md5Init 39
#define BK_ORD_Md5Update 40
#define BK_ORD_DeleteRegistrySubtree 41
#define BK_ORD_StripFileName 42
#define BK_ORD_ReplaceFileExtension 43
#define BK_ORD_EscapeString 44
#define BK_ORD_FreeAddressList 45
#define BK_ORD_ParseAddressList 46
#define BK_ORD_AppendStringBounded 47
#define BK_ORD_AppendNumberBounded 48
#define BK_ORD_CopyStringBounded 49
#define BK_ORD_SkipWhiteSpace 50
#define BK_ORD_SkipLocalPart 51
#define BK_ORD_SkipAddress 52
#define BK_ORD_SplitAddress 53
#define BK_ORD_UnquoteString 54
#define BK_ORD_TrimLeadingWhiteSpace 55
#define BK_ORD_TrimTrailingWhiteSpace 56
#define BK_ORD_CopyMultiString 57
#define BK_ORD_GetMultiStringLength 58
#define BK_ORD_DeleteDirectoryTree 59
#define BK_ORD_EncodeBase64 60
#define BK_ORD_DecodeBase64 61
#define BK_ORD_FormatHexDumpLine 62
#define BK_ORD_FindFixedFileInfo 64
#define BK_ORD_HmacMd5 65
#define BK_ORD_HmacMd5Final 66
#define BK_ORD_HmacMd5InitFromKeyState 67
#define BK_ORD_HmacMd5Init 68
#define BK_ORD_HmacMd5PrepareKeyState 69
#define BK_ORD_HmacMd5Update 70
#define BK_ORD_MatchWildcard 71
#define BK_ORD_ParseAddressMaskList 72
#define BK_ORD_IsSameAddress 73
#define BK_ORD_IsAddressInMask 74
#define BK_ORD_DuplicateSubstring 75
#define BK_ORD_AppendStringToList 76
#define BK_ORD_PushStringToList 77
#define BK_ORD_FreeStringList 78
#define BK_ORD_FileTimeToTimeT 79
#define BK_ORD_GetFileWriteTime 80
#define BK_ORD_StripSuffix 81
#define BK_ORD_GetFullProductVersionString2 82
#define BK_ORD_CopyFileDotUnstuffed 83
#define BK_ORD_CopyFileDotStuffed 84
#define BK_ORD_DotUnstuffStream 85
#define BK_ORD_DotStuffStream 86
#define BK_ORD_DotUnstuffBuffer 87
#define BK_ORD_DotStuffBuffer 88
#define BK_ORD_TrimTrailingChars 89
#define BK_ORD_RemoveSubstring 90
#define BK_ORD_IsValidDomainMask 91

/* ------------------------------------------------- address lists, strings */

/* One element of a parsed address list. Every string is separately
 * GlobalAlloc'ed and NULL when absent. Only a record with a LocalPart holds
 * an address; a Domain appears only together with a LocalPart. */
typedef struct AddressRecord {
    struct AddressRecord* Next;
    char* RawText;     /* the element as written, trailing white space removed */
    char* LocalPart;   /* unquoted when it was a quoted string */
    char* Domain;      /* as written, or a [literal] with its brackets */
    char* DisplayName; /* phrase and comment texts joined with single blanks */
} AddressRecord;

/* A string list node: Next, then the NUL-terminated text, in one block. */
typedef struct StringListNode {
    struct StringListNode* Next;
    char Text[];
} StringListNode;

/* Second argument of EscapeString; any other value behaves as EscapeBare. */
#define EscapeComment 0
#define EscapeQuoted 1
#define EscapeBare 2

/* NULL for NULL/empty text, text of blanks and commas only, or no memory. */
AddressRecord* ParseAddressList(const char* text);
/* As ParseAddressList, with "*" accepted in domains. */
AddressRecord* ParseAddressMaskList(const char* text);
void FreeAddressList(AddressRecord* list);
/* The first address as local@domain (local part quoted where needed, domain
 * lower-cased) and its display name; outputs empty when there is none.
 * displayName may be NULL. */
void ParseFirstAddress(const char* text, char* address, DWORD addressSize, char* displayName,
                       DWORD displayNameSize);
/* Local part (unquoted) and domain (lower-cased) of "local@domain"; either
 * output may be NULL. */
void SplitAddress(const char* text, char* localPart, DWORD localPartSize, char* domain,
                  DWORD domainSize);
/* Whether the length bytes of an address (as written, without angle
 * brackets) may be taken as a mailbox: at most BK_MAX_ADDRESS octets, no
 * control byte (a TAB counts as one), no domain label over BK_MAX_LABEL.
 * FALSE with ERROR_INVALID_DATA (a control byte), ERROR_BUFFER_OVERFLOW (too
 * long) or ERROR_INVALID_DOMAINNAME (a label too long): such an address is
 * refused, never cut, since a cut one names another mailbox. A longer local
 * part is taken while the whole fits. */
#define BK_MAX_ADDRESS 254u
#define BK_MAX_LABEL 63u
BOOL IsAddressWithinLimits(const char* address, DWORD length);
/* Pointer behind the local part at the start of text (the start when none). */
char* SkipLocalPart(const char* text);
/* Pointer behind local part, "@" and domain or literal, as far as it got. */
char* SkipAddress(const char* text);
/* Copies the local part, quoting it when it needs quoting; outSize >= 4.
 * Answers a pointer to the terminating NUL of out. */
char* QuoteLocalPart(const char* localPart, char* out, DWORD outSize);
/* Removes surrounding double quotes and undoes backslash escapes; text and
 * out may be the same buffer. */
void UnquoteString(const char* text, char* out, DWORD outSize);
/* A new escaped copy (GlobalAlloc); NULL for NULL or empty text. */
char* EscapeString(const char* text, int style);
/* Domains, then local parts, compared without regard to case. */
BOOL IsSameAddress(const AddressRecord* a, const AddressRecord* b);
/* The address's domain and local part matched against the mask's with
 * MatchWildcard. */
BOOL IsAddressInMask(const AddressRecord* address, const AddressRecord* mask);
BOOL IsDomainNameChar(int c);
/* Domain characters only, not beginning or ending with "."; "" is valid. */
BOOL IsValidDomainName(const char* name);
/* As IsValidDomainName with "*" allowed anywhere. */
BOOL IsValidDomainMask(const char* name);
/* Case-insensitive match of text against a pattern where "*" stands for any
 * run of characters (the empty one included). */
BOOL MatchWildcard(const char* text, const char* pattern);

/* Copies at most size-1 characters and terminates; size >= 1. Answers a
 * pointer to the terminating NUL. */
char* CopyStringBounded(char* buffer, const char* text, DWORD size);
/* Appends so the whole string stays below size; a full buffer is unchanged. */
char* AppendStringBounded(char* buffer, const char* text, DWORD size);
char* AppendNumberBounded(char* buffer, int32_t number, DWORD size);
char* SkipWhiteSpace(const char* text);
void TrimLeadingWhiteSpace(char* text);
void TrimTrailingWhiteSpace(char* text);
/* Cuts trailing characters that belong to the set. */
void TrimTrailingChars(char* text, const char* set);
/* Cuts the suffix (compared without regard to case) when the text ends with it. */
void StripSuffix(char* text, const char* suffix);
/* Removes every case-insensitive occurrence; TRUE when something was removed. */
BOOL RemoveSubstring(char* text, const char* substring);
char* DuplicateString(const char* text);
/* A copy of at most count characters (stops early at a NUL). */
char* DuplicateSubstring(const char* text, DWORD count);
DWORD CountChar(const char* text, int c);
/* Copies all strings and the final empty one (unbounded). */
void CopyMultiString(char* out, const char* multiString);
/* Bytes of all strings with their NULs, without the final NUL. */
DWORD GetMultiStringLength(const char* multiString);
/* Appends a copy of text at the end of the list; FALSE when no memory. */
BOOL AppendStringToList(StringListNode** head, const char* text);
/* Links a copy of text in front of *link (a head or any node's Next). NULL
 * text succeeds without doing anything. */
BOOL PushStringToList(StringListNode** link, const char* text);
/* Frees every node and sets *head to NULL. */
void FreeStringList(StringListNode** head);

/* --------------------------------------------------- encodings and digests */

typedef struct Md5Context {
    DWORD State[4];  /* chaining values, RFC 1321 order */
    DWORD Count[2];  /* bits hashed so far, low word first */
    BYTE Buffer[64]; /* input not yet hashed */
} Md5Context;

typedef struct HmacMd5Context {
    Md5Context Inner;
    Md5Context Outer;
} HmacMd5Context;

/* The inner then the outer MD5 state after the key block: the CRAM-MD5
 * stored-secret form. Each word's bytes lie most significant first in memory,
 * so the 32 bytes of the record are the portable form. */
typedef struct HmacMd5KeyState {
    DWORD Words[8];
} HmacMd5KeyState;

#define BK_MD5_DIGEST_SIZE 16
/* A hex-dump line with CRLF and NUL. */
#define BK_HEX_DUMP_LINE_SIZE 68

/* FALSE (nothing written) when out is too small: a length n > 0 needs
 * 4*(n/3)+5 bytes (for n a multiple of 3 one group more than the text), 0 needs 1. */
BOOL EncodeBase64(const void* data, DWORD length, char* out, DWORD outSize);
/* length: capacity in, decoded byte count out. Stops without error at the
 * first character outside the alphabet. FALSE when the capacity runs short. */
BOOL DecodeBase64(const char* text, void* out, DWORD* length);
/* 0-15 for "0"-"9" and "A"-"F"; -1 otherwise (lower case included). */
int HexDigitToValue(int c);
/* Upper-case hexadecimal digit of the low four bits. */
char ValueToHexDigit(int value);
/* One trace line of up to 16 bytes; out holds BK_HEX_DUMP_LINE_SIZE bytes. */
void FormatHexDumpLine(const void* bytes, DWORD count, char* out);

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const void* data, DWORD length);
/* Writes the digest and wipes the context. */
void Md5Final(BYTE digest[16], Md5Context* context);

void HmacMd5Init(HmacMd5Context* context, const void* key, DWORD keyLength);
void HmacMd5Update(HmacMd5Context* context, const void* data, DWORD length);
void HmacMd5Final(BYTE digest[16], HmacMd5Context* context);
void HmacMd5(const void* text, DWORD textLength, const void* key, DWORD keyLength, BYTE digest[16]);
/* keyLength 0: the key is NUL-terminated. */
void HmacMd5PrepareKeyState(HmacMd5KeyState* state, const void* key, DWORD keyLength);
void HmacMd5InitFromKeyState(HmacMd5Context* context, const HmacMd5KeyState* state);

/* Stored password forms.
 *
 * Reversible form: "0" then base64 of nonce, ciphertext and tag, encrypted
 * under the installation's key file "<root>/keys/password.key" (made on first
 * use, mode 0600). BK_SCRAMBLED_PASSWORD_SIZE(n) is the buffer a password of
 * n characters needs (with NUL); every call gives a different text.
 * ScramblePassword: FALSE with out empty (last error set when the key file
 * failed). UnscramblePassword: FALSE with out empty and
 * ERROR_INVALID_PASSWORDNAME (not the stored form, or it does not open under
 * this installation's key), ERROR_MORE_DATA (does not fit in out), or the
 * key file's error.
 *
 * One-way form: a salted password hash text (at most BK_ONE_WAY_SECRET_SIZE
 * bytes with NUL), checked with VerifySecretOneWay, never by comparing texts.
 * Passwords over BK_MAX_ONE_WAY_PASSWORD characters are refused with out
 * untouched; a too small out is emptied. The empty password gives the empty
 * text, and the empty text verifies nothing. */
#define BK_PASSWORD_SEAL_OVERHEAD 40u
#define BK_SCRAMBLED_PASSWORD_SIZE(n) (1u + 4u * (((n) + BK_PASSWORD_SEAL_OVERHEAD + 2u) / 3u) + 1u)
#define BK_ONE_WAY_SECRET_SIZE 128u
#define BK_MAX_ONE_WAY_PASSWORD 252u

BOOL ScramblePassword(const char* password, char* out, DWORD outSize);
BOOL UnscramblePassword(const char* stored, char* out, DWORD outSize);
/* ScramblePassword for the server whose hive holds key: a key of another
 * machine has the secret sealed there, under that machine's key file, as only
 * that machine can open it. Same answers as ScramblePassword. */
BOOL ScramblePasswordFor(HKEY key, const char* password, char* out, DWORD outSize);
/* UnscramblePassword for the server whose hive holds key: a key of another
 * machine has the form opened there, under that machine's key file. Same
 * answers as UnscramblePassword. */
BOOL UnscramblePasswordFor(HKEY key, const char* stored, char* out, DWORD outSize);
BOOL ScrambleSecretOneWay(const char* password, char* out, DWORD outSize);
/* TRUE when password matches the one-way form; FALSE with ERROR_INVALID_PASSWORD
 * (86) on a mismatch or an empty stored form, ERROR_INVALID_PASSWORDNAME (1216)
 * for a text that is no one-way form. */
BOOL VerifySecretOneWay(const char* password, const char* stored);

/* ------------------------------------------------------- files and paths */

#define BK_HANDLE_FROM_FD(fd) ((HANDLE)(intptr_t)(fd))
#define BK_FD_FROM_HANDLE(h) ((int)(intptr_t)(h))

#ifndef MERVANE_FILETIME_DEFINED
#define MERVANE_FILETIME_DEFINED
/* 100-nanosecond intervals since 1 January 1601 UTC. */
typedef struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;
#endif

/* SMTP transmission form. lineStart is TRUE when the next byte begins a line.
 * DotStuffBuffer: outLength is capacity in, bytes written out; FALSE with
 * ERROR_INSUFFICIENT_BUFFER (outLength unchanged) when out is too small. */
BOOL DotStuffBuffer(const void* source, DWORD sourceLength, void* out, DWORD* outLength,
                    BOOL* lineStart);
/* In place; lookAhead is the data that follows (NULL/0 at the end), used to
 * recognise the end-of-data line across block borders. */
void DotUnstuffBuffer(void* buffer, DWORD* length, const void* lookAhead, DWORD lookAheadLength,
                      BOOL* lineStart);
/* FALSE with the last error when a read or write fails. */
BOOL DotStuffStream(HANDLE source, HANDLE target, BOOL appendEndOfData, DWORD* written);
/* FALSE with ERROR_HANDLE_EOF for an empty source. */
BOOL DotUnstuffStream(HANDLE source, HANDLE target, DWORD* written);
/* On failure the target is deleted and the last error kept. */
BOOL CopyFileDotStuffed(const char* sourcePath, const char* targetPath, BOOL appendEndOfData);
BOOL CopyFileDotUnstuffed(const char* sourcePath, const char* targetPath);

/* Creates a new private empty file (mode 0600) with an unpredictable name
 * "<tmpdir>/<prefix, 3 chars><random>.TMP" and writes its path to out
 * (MV_PATH_SIZE bytes); the caller removes it. FALSE with the last error. */
BOOL MakeTempFileName(const char* prefix, char* out);
/* An anonymous read-write temporary file, gone when its last descriptor is
 * closed; INVALID_HANDLE_VALUE with the last error. */
HANDLE OpenTempFile(const char* prefix);
/* Creates or truncates the file. FALSE with the last error. */
BOOL CreateEmptyFile(const char* path);
/* Creates the directory and its missing parents; existing ones count as made. */
BOOL CreateDirectoryPath(const char* path);
/* Removes the tree's entries and the directory; never follows symbolic links
 * and never leaves the tree. Entries whose names begin with "." are kept (and
 * then keep the directory). FALSE at the first entry that cannot be removed. */
BOOL DeleteDirectoryTree(const char* path);
/* Pointer behind the last "." of the last component, or to the NUL. */
char* FindFileExtension(const char* name);
/* Cuts the path behind its last "/" (kept); empty without one. */
void StripFileName(char* path);
void AppendPathComponent(const char* component, char* path, DWORD pathSize);
/* The extension may be given with or without a leading ".". */
void ReplaceFileExtension(char* path, DWORD pathSize, const char* extension);
/* Directory entries matching the pattern (MatchWildcard; NULL or "" is "*"),
 * "." and ".." included when they match; 0 when none or on error. */
DWORD CountMatchingFiles(const char* directory, const char* pattern);
/* Low 32 bits of the size (high ones to *high when given); 0xFFFFFFFF with
 * the last error when the file cannot be read (last error 0 otherwise). */
DWORD GetFileSizeByName(const char* path, DWORD* high);
/* FALSE with ERROR_INVALID_PARAMETER for NULL or times outside 1970..2106. */
BOOL FileTimeToTimeT(const FILETIME* fileTime, DWORD* seconds);
BOOL GetFileWriteTime(const char* path, DWORD* seconds);

/* ----------------------------------------------------------- registry */

/* Deletes every subkey tree below key (key and its values stay). Answers the
 * Win32 code, 0 for success, not a BOOL. */
LONG DeleteRegistrySubtree(HKEY key);
/* Deletes the subkeys that have no subkeys; FALSE with ERROR_DIR_NOT_EMPTY at
 * the first that has, else with the registry error. */
BOOL DeleteEmptySubkeys(HKEY key);
/* A value of at most 4 bytes read little-endian; 0 when missing, longer or
 * unreadable. */
DWORD ReadRegistryDword(HKEY key, const char* valueName);
/* As ReadRegistryDword on the subkey, which is created when missing. */
DWORD ReadRegistrySubkeyDword(HKEY key, const char* subKey, const char* valueName);
/* Adds 1 (32-bit wrap) and writes the counter back. Answers the new value
 * with the last error set to ERROR_SUCCESS, or 0 with the registry error when
 * the write failed (a wrapped counter also answers 0: ask GetLastError). */
DWORD IncrementRegistryCounter(HKEY key, const char* valueName);
DWORD IncrementRegistrySubkeyCounter(HKEY key, const char* subKey, const char* valueName);

/* ----------------------------------------------------------- host facts */

/* The host's fully qualified name. length: buffer size in, characters written
 * plus 1 out; FALSE with ERROR_MORE_DATA and the needed length. */
BOOL GetTcpipDomainName(HKEY root, char* out, DWORD* length);
/* The host's IPv4 addresses (without 0.0.0.0) as a multi-string (GlobalAlloc);
 * NULL when there is none or on error. */
char* GetIpAddressList(HKEY root);
/* "\\" and the short host name; length out is the characters written without
 * the NUL; FALSE with ERROR_MORE_DATA. */
BOOL GetUncComputerName(char* out, DWORD* length);
/* No counterpart on Linux: the empty string (length 1). */
BOOL GetPrimaryDomainName(char* out, DWORD* length);
/* The resolver's name servers joined with ","; length out is characters plus 1;
 * FALSE with ERROR_MORE_DATA and the needed length. */
BOOL GetDnsServerList(HKEY root, char* out, DWORD* length);
/* Always FALSE. */
BOOL IsWindows95(HKEY root);

/* ------------------------------------------------------ version and help */

typedef struct VS_FIXEDFILEINFO {
    DWORD dwSignature; /* 0xFEEF04BD */
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

/* The suite's version record as seen from a module (a dlopen handle, or NULL
 * for the program): found when the module is or links the suite's library,
 * else NULL. The record is static and not freed. */
const VS_FIXEDFILEINFO* FindFixedFileInfo(HMODULE module);
/* "%u.%u.%u" of the product version; out empty without a version. */
void GetProductVersionString(HMODULE module, char* out, DWORD size);
/* "%u.%u.%u.%u". */
void GetFullProductVersionString(HMODULE module, char* out, DWORD size);
void GetFullProductVersionString2(HMODULE module, char* out, DWORD size);

/* Opens "<install>/share/mervane/help/NNNN.htm" (NNNN: the topic, at least
 * four digits) with xdg-open. Failures are told in the help error box when
 * one is set, else on stderr, captioned "Help Error". A third argument (a
 * framework's help command) is ignored. */
void ShowHelpTopic(HWND owner, DWORD topic, ...);
/* The box that shows a help failure: owner is ShowHelpTopic's window. The
 * libraries that show windows set it (process-wide); NULL goes back to
 * stderr. Called on ShowHelpTopic's thread. */
typedef void (*HelpErrorBox)(HWND owner, const char* text, const char* caption);
void SetHelpErrorBox(HelpErrorBox box);

#ifdef __cplusplus
}
#endif

#endif
