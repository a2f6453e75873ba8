// error_text.cpp - the one table of texts for the suite's Win32 error numbers.

#include "error_text.h"

#include <algorithm>
#include <iterator>

namespace {

// Turns an error number from the Win32, network management or Winsock ranges into a fixed English
// sentence. The texts sit in one constant array ordered by code, and a check run by the compiler
// walks that array, so a misplaced or repeated row stops the build. MvErrorText depends on that
// order: it searches by halves for the first row not below the code asked for and answers its text
// only when the codes are equal. Nothing is built, locked or changed at run time, so the lookup
// needs no set-up call and may run on several threads at once.
struct ErrorText {
    // The search key. Its numeric value decides where a row belongs, not the name of the constant
    // or the family it comes from, so the NERR_ rows stand between ERROR_BAD_USERNAME (2202) and
    // ERROR_TRANSACTIONAL_CONFLICT (6800).
    DWORD code;
    // Points at a string literal, which lives as long as the program, so the row owns nothing and
    // the pointer can be handed out as it is. Where a sentence is split over two source lines the
    // compiler joins the pieces without adding anything, so the space between the words has to be
    // inside one of the quotes.
    const char* text;
};

// Sorted by code: looked up by binary search.
constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_WRITE_FAULT, "The system cannot write to the device."},
    {ERROR_READ_FAULT, "The system cannot read from the device."},
    {ERROR_GEN_FAILURE, "A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, "The file is being used by another process."},
    {ERROR_LOCK_VIOLATION, "Another process has locked a portion of the file."},
    {ERROR_HANDLE_EOF, "Reached the end of the file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_BAD_NETPATH, "The network path was not found."},
    {ERROR_UNEXP_NET_ERR, "An unexpected network error occurred."},
    {ERROR_NETNAME_DELETED, "The network name is no longer available."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_CANNOT_MAKE, "The directory or file cannot be created."},
    {ERROR_INVALID_PASSWORD, "The specified network password is not correct."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_SEM_TIMEOUT, "The time-out period expired."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The file name, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_BAD_PATHNAME, "The specified path is invalid."},
    {ERROR_BUSY, "The requested resource is in use."},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
    {ERROR_BAD_EXE_FORMAT, "The program is not a valid executable."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_FILE_TOO_LARGE, "The file size exceeds the limit allowed and cannot be saved."},
    {ERROR_NO_DATA, "The pipe is being closed."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_DIRECTORY, "The directory name is invalid."},
    {ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."},
    {ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."},
    {ERROR_INVALID_ADDRESS, "Attempt to access invalid address."},
    {ERROR_ABANDONED_WAIT_0, "The wait ended because its object was abandoned."},
    {ERROR_OPERATION_ABORTED, "The I/O operation has been aborted."},
    {ERROR_IO_INCOMPLETE, "The I/O operation is not yet complete."},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress."},
    {ERROR_NOACCESS, "Invalid access to memory location."},
    {ERROR_INVALID_FLAGS, "Invalid flags."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The configuration registry database is corrupt."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation on the configuration registry failed."},
    {ERROR_KEY_DELETED, "The configuration registry key has been marked for deletion."},
    {ERROR_KEY_HAS_CHILDREN, "The configuration registry key has subkeys."},
    {ERROR_INVALID_SERVICE_CONTROL, "The requested control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT,
     "The service did not respond to the start or control request in a timely fashion."},
    {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
    {ERROR_SERVICE_DISABLED, "The service cannot be started because it is disabled."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept control messages at this time."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
     "The service process could not connect to the service controller."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_PROCESS_ABORTED, "The process terminated unexpectedly."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The specified service has been marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The specified service already exists."},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists."},
    {ERROR_DLL_INIT_FAILED, "A library initialization routine failed."},
    {ERROR_NOT_FOUND, "Element not found."},
    {ERROR_INVALID_COMPUTERNAME, "The format of the specified computer name is invalid."},
    {ERROR_INVALID_DOMAINNAME, "The format of the specified domain name is invalid."},
    {ERROR_INVALID_PASSWORDNAME, "The format of the specified password is invalid."},
    {ERROR_CANCELLED, "The operation was canceled by the user."},
    {ERROR_CONNECTION_REFUSED, "The remote computer refused the network connection."},
    {ERROR_CONNECTION_ABORTED, "The network connection was aborted by the local system."},
    {ERROR_DISK_QUOTA_EXCEEDED, "The disk quota has been exceeded."},
    {ERROR_NOT_ALL_ASSIGNED, "Not all privileges referenced are assigned to the caller."},
    {ERROR_REVISION_MISMATCH, "Indicates two revision levels are incompatible."},
    {ERROR_NO_LOGON_SERVERS, "There are currently no logon servers available."},
    {ERROR_INVALID_ACCOUNT_NAME, "The name provided is not a properly formed account name."},
    {ERROR_USER_EXISTS, "The specified account already exists."},
    {ERROR_NO_SUCH_USER, "The specified account does not exist."},
    {ERROR_NO_SUCH_GROUP, "The specified group does not exist."},
    {ERROR_MEMBER_IN_GROUP, "The specified account is already a member of the group."},
    {ERROR_MEMBER_NOT_IN_GROUP, "The specified account is not a member of the group."},
    {ERROR_WRONG_PASSWORD, "Unable to update the password: the current password is not correct."},
    {ERROR_PASSWORD_RESTRICTION, "The password does not meet the password policy."},
    {ERROR_LOGON_FAILURE, "The user name or password is incorrect."},
    {ERROR_ACCOUNT_RESTRICTION, "Account restrictions are preventing this user from signing in."},
    {ERROR_PASSWORD_EXPIRED, "The password for this account has expired."},
    {ERROR_ACCOUNT_DISABLED, "This user can't sign in because this account is currently disabled."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_NO_SUCH_DOMAIN, "The specified domain either does not exist or could not be contacted."},
    {ERROR_DOMAIN_EXISTS, "The specified domain already exists."},
    {ERROR_INTERNAL_ERROR, "An internal error occurred."},
    {ERROR_NO_SUCH_ALIAS, "The specified local group does not exist."},
    {ERROR_MEMBER_IN_ALIAS, "The specified account name is already a member of the group."},
    {ERROR_INVALID_MEMBER, "A new member could not be added to a local group."},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired."},
    {ERROR_ACCOUNT_EXPIRED, "The user's account has expired."},
    {ERROR_INVALID_DATATYPE, "The specified datatype is invalid."},
    {ERROR_BAD_USERNAME, "The user name could not be found."},
    {NERR_GroupNotFound, "The group name could not be found."},
    {NERR_UserNotFound, "The user name could not be found."},
    {NERR_UserNotInGroup, "The user does not belong to this group."},
    {ERROR_TRANSACTIONAL_CONFLICT,
     "The change was not made: what it was based on was changed meanwhile by another writer."},
    {WSAEINTR, "A blocking operation was interrupted."},
    {WSAEBADF, "The file handle supplied is not valid."},
    {WSAEACCES, "An attempt was made to access a socket in a way forbidden by its access "
                "permissions."},
    {WSAEFAULT, "The system detected an invalid pointer address."},
    {WSAEINVAL, "An invalid argument was supplied."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."},
    {WSAEINPROGRESS, "A blocking operation is currently executing."},
    {WSAENOTSOCK, "An operation was attempted on something that is not a socket."},
    {WSAEMSGSIZE, "A message sent on a datagram socket was larger than the internal buffer."},
    {WSAEADDRINUSE, "Only one usage of each socket address is normally permitted."},
    {WSAEADDRNOTAVAIL, "The requested address is not valid in its context."},
    {WSAENETDOWN, "A socket operation encountered a dead network."},
    {WSAENETUNREACH, "A socket operation was attempted to an unreachable network."},
    {WSAECONNABORTED, "An established connection was aborted by the software in your host."},
    {WSAECONNRESET, "An existing connection was forcibly closed by the remote host."},
    {WSAENOBUFS, "No buffer space was available for a socket operation."},
    {WSAENOTCONN, "The socket is not connected."},
    {WSAESHUTDOWN, "The socket had already been shut down in that direction."},
    {WSAETIMEDOUT, "The connected party did not respond in time."},
    {WSAECONNREFUSED, "No connection could be made because the target machine actively "
                      "refused it."},
    {WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."},
    {WSAHOST_NOT_FOUND, "No such host is known."},
    {WSATRY_AGAIN, "The name server did not answer; try again later."},
    {WSANO_DATA, "The requested name is valid, but no data of the requested type was found."},
};

// Compares each row only with the one before it. That is enough to prove the whole table: if every
// code is greater than its neighbour on the left, it is greater than all the codes further left
// too. Being constexpr, it can be evaluated inside the static_assert below and costs nothing at
// run time.
constexpr bool sorted() {
    // Starts at 1 because the body looks back at i - 1; starting at 0 would wrap the index and
    // read outside the array, which a constant expression does not allow. A table of a single row
    // skips the loop and counts as sorted.
    for (size_t i = 1; i < std::size(kTexts); ++i)
        if (kTexts[i - 1].code >= kTexts[i].code)
            return false;
    // Reached only when no pair failed. Codes 5, 6, 8 pass, since gaps do not matter; 5, 8, 6 fail
    // at the last pair because 8 >= 6, and 5, 6, 6 fail because equal codes are refused as well.
    return true;
}
// Guards the precondition of the binary search. With a row out of place the search could turn to
// the wrong half and answer NULL for a code that is in the table; with a code listed twice only
// the first of the two texts could be found. A new row therefore goes to its numeric place, and
// two constants that share one number can have only one row between them. Different codes may have
// similar texts, as the two memory errors 8 and 14 do.
static_assert(sorted(), "the error table must be sorted by code, without repeats");

} // namespace

// Looks the number up exactly as given: there is no fallback to a near code and no unwrapping of
// an HRESULT, so 5 finds the access-denied sentence while 0x80070005 finds nothing. It neither
// allocates nor throws, which lets C code call it directly, and it leaves the calling thread's
// last-error code alone, so a caller can ask for the text first and still read the code
// afterwards.
extern "C" const char* MvErrorText(DWORD code) {
    // Finds the first row whose code is not less than the one wanted, in about eight comparisons
    // for a table of this size. The comparison takes a row on the left and a bare number on the
    // right, the order in which lower_bound passes them, so no dummy row has to be built for the
    // search. Code 5 stops on the row for 5; code 7, which has no row, stops on the row for 8.
    auto found =
        std::lower_bound(std::begin(kTexts), std::end(kTexts), code,
                         [](const ErrorText& entry, DWORD key) { return entry.code < key; });
    // Both tests are needed, in this order. A code above the last row (11004), such as 20000,
    // leaves found at the end of the array, where there is no row to read, so that case has to be
    // ruled out before found->code is looked at. The second test catches the gaps: for 7 the
    // search stopped on 8, and without the comparison the caller would get the text of a different
    // error.
    if (found == std::end(kTexts) || found->code != code)
        return nullptr;
    // The caller gets the table's own literal and must neither free nor change it; it stays valid
    // until the process ends. Code 0 has a row too, so success answers a sentence and not NULL,
    // and a NULL test cannot be used to tell success from failure.
    return found->text;
}
