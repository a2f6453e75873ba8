/*
 * win32.h - the Windows types, error numbers and last-error code that the
 * suite's interfaces are written in, stood in for on Linux.
 *
 * Who includes it: every module (plain C and C++). Nothing here touches the
 * operating system except the allocation shims.
 *
 * Errors: every exported function of the suite answers nonzero on success and
 * zero on failure, with the reason in the calling thread's last-error code,
 * numbered as Win32 numbers it. SetLastError/GetLastError keep that code in
 * thread-local storage; success does not clear it unless a function says so.
 *
 * Memory: GlobalAlloc/LocalAlloc return malloc'ed blocks (GMEM_ZEROINIT and
 * LMEM_ZEROINIT zero them); GlobalFree/LocalFree free them and return NULL.
 */
#ifndef MERVANE_PLATFORM_WIN32_H
#define MERVANE_PLATFORM_WIN32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef unsigned int UINT;
typedef char CHAR;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef DWORD* LPDWORD;
typedef BYTE* LPBYTE;
typedef void* HGLOBAL;
typedef void* HLOCAL;
typedef void* HMODULE;
typedef void* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

/* Win32 error numbers the suite uses (the one registry of codes). */
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_UNEXP_NET_ERR 59L
#define ERROR_NETNAME_DELETED 64L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PASSWORD 86L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_NOT_LOCKED 158L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_NO_DATA 232L
#define ERROR_MORE_DATA 234L
#define ERROR_WAIT_TIMEOUT 258L
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_KEY_HAS_CHILDREN 1020L
#define ERROR_INVALID_SERVICE_CONTROL 1052L
#define ERROR_SERVICE_REQUEST_TIMEOUT 1053L
#define ERROR_SERVICE_ALREADY_RUNNING 1056L
#define ERROR_SERVICE_DISABLED 1058L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061L
#define ERROR_SERVICE_NOT_ACTIVE 1062L
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063L
#define ERROR_SERVICE_SPECIFIC_ERROR 1066L
#define ERROR_PROCESS_ABORTED 1067L
#define ERROR_SERVICE_MARKED_FOR_DELETE 1072L
#define ERROR_SERVICE_EXISTS 1073L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_NOT_FOUND 1168L
#define ERROR_INVALID_COMPUTERNAME 1210L
#define ERROR_INVALID_DOMAINNAME 1212L
#define ERROR_INVALID_PASSWORDNAME 1216L
#define ERROR_CANCELLED 1223L
#define ERROR_DISK_QUOTA_EXCEEDED 1295L
#define ERROR_CONNECTION_REFUSED 1225L
#define ERROR_CONNECTION_ABORTED 1236L
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_REVISION_MISMATCH 1306L
#define ERROR_NO_SUCH_USER 1317L
#define ERROR_USER_EXISTS 1316L
#define ERROR_WRONG_PASSWORD 1323L
#define ERROR_LOGON_FAILURE 1326L
#define ERROR_ACCOUNT_DISABLED 1331L
#define ERROR_NONE_MAPPED 1332L
#define ERROR_NO_SUCH_DOMAIN 1355L
#define ERROR_DOMAIN_EXISTS 1356L
#define ERROR_NO_SUCH_GROUP 1319L
#define ERROR_MEMBER_NOT_IN_GROUP 1321L
#define ERROR_MEMBER_IN_GROUP 1320L
#define ERROR_INVALID_ACCOUNT_NAME 1315L
#define ERROR_NO_SUCH_ALIAS 1376L
#define ERROR_MEMBER_IN_ALIAS 1378L
#define ERROR_INVALID_MEMBER 1388L
#define ERROR_NO_LOGON_SERVERS 1311L
#define ERROR_PASSWORD_RESTRICTION 1325L
#define ERROR_ACCOUNT_RESTRICTION 1327L
#define ERROR_PASSWORD_EXPIRED 1330L
#define ERROR_INTERNAL_ERROR 1359L
#define ERROR_ACCOUNT_EXPIRED 1793L
#define NERR_GroupNotFound 2220L
#define NERR_UserNotFound 2221L
#define NERR_UserNotInGroup 2237L
#define ERROR_TIMEOUT 1460L
/* A change group applied elsewhere found that what it read had changed: nothing of it was made. */
#define ERROR_TRANSACTIONAL_CONFLICT 6800L
#define ERROR_INVALID_DATATYPE 1804L
#define ERROR_BAD_USERNAME 2202L
#define ERROR_ABANDONED_WAIT_0 735L
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAENOTSOCK 10038L
#define WSAEMSGSIZE 10040L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAENOTCONN 10057L
#define WSAESHUTDOWN 10058L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L
#define WSAEHOSTUNREACH 10065L
#define WSAHOST_NOT_FOUND 11001L
#define WSATRY_AGAIN 11002L
#define WSANO_DATA 11004L

/* Wait results of the synchronisation objects. */
#define WAIT_OBJECT_0 0u
#define WAIT_ABANDONED 0x80u
#define WAIT_FAILED 0xFFFFFFFFu

/* Allocation flags. */
#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

/* The calling thread's last-error code. */
DWORD GetLastError(void);
void SetLastError(DWORD code);

HGLOBAL GlobalAlloc(UINT flags, size_t bytes);
HGLOBAL GlobalFree(HGLOBAL block);
HLOCAL LocalAlloc(UINT flags, size_t bytes);
HLOCAL LocalFree(HLOCAL block);

/* The one errno-to-Win32 table: the Win32 number for a POSIX errno value. */
DWORD Win32FromErrno(int err);
/* Sets the last error from errno and returns it. */
DWORD SetLastErrorFromErrno(void);

/* Milliseconds on a 64-bit monotonic clock (never wraps). */
ULONGLONG GetTickCount64(void);
void Sleep(DWORD milliseconds);

#ifdef __cplusplus
}
#endif

#endif
