/*
 * svc_io.h - completion ports and overlapped file and socket I/O for the
 * service programs, on Linux's epoll.
 *
 * Who includes it: the service framework and the service programs built on it
 * (not a public C boundary). The calls keep the shape of the platform calls
 * they stand for: a port is an opaque HANDLE; a file or socket handle is its
 * descriptor cast to HANDLE (SvcHandleFromFd), so a SOCKET is a descriptor.
 *
 * Model: a handle associated with a port (SvcCreateIoCompletionPort) runs its
 * overlapped operations through the port. Starting one answers FALSE with
 * ERROR_IO_PENDING, and the operation then posts exactly one completion
 * (bytes, the handle's key, the caller's OVERLAPPED, and a result) that a
 * worker takes with SvcGetQueuedCompletionStatus. A start that fails for
 * another reason posts nothing.
 *  - Sockets (and pipes) are made non-blocking. A read completes with what
 *    arrived, at most the buffer's length; 0 bytes is the peer's orderly
 *    close; a read of 0 bytes completes, taking nothing, once data is there.
 *    A write completes once every byte is sent. Reads and writes of
 *    one handle each complete in the order they were started.
 *  - Disk files are read and written at the OVERLAPPED's 64-bit offset
 *    (Offset, OffsetHigh), whatever the file pointer.
 *  - SvcTransmitFile sends the head buffer, then the file from the
 *    OVERLAPPED's offset (bytesToWrite 0 = to the end of the file; a NULL file
 *    sends only the buffers), then the tail; it completes with the sum.
 *  - Closing a handle (SvcCloseHandle, SvcCloseSocket) completes each of its
 *    pending operations with ERROR_CANCELLED and waits for an operation being
 *    performed at that moment before the descriptor is closed, so a number
 *    the kernel hands out again never meets a late operation.
 *  - A call without an OVERLAPPED, or on a handle that no port knows, is
 *    performed at once (waiting for a non-blocking socket as needed) and
 *    answers TRUE with the byte count. The OVERLAPPED's event is not used.
 *  - Closing a port drops its queued completions and wakes its waiters with
 *    ERROR_ABANDONED_WAIT_0; operations of handles still associated with it
 *    then complete nowhere.
 *
 * Threads: every call may be made from any thread; several workers may wait on
 * one port, and each completion wakes one of them, the one that waited last. As
 * on a real port, at most `concurrency` threads (0: the number of processors
 * the process may run on) run at once between taking a completion and their
 * next wait; the rest wait. Where a real port sees a running thread block and
 * lets another run, this one lets a waiter run when the running threads took
 * nothing for a short while. Each port has an epoll set per processor it may
 * run on (at most sixteen); a socket joins one, and an idle waiting thread (or,
 * while none is idle, the set's own thread) waits on each, performs the I/O
 * that became ready and takes the completions of it itself, one at each of its
 * waits (all one epoll wait found, up to 64; more wake other threads), when the
 * concurrency allows, leading the set again after them. A completion a running
 * thread posts to its own port wakes no other thread: it is taken at that
 * thread's next wait. Completions a thread keeps for itself go to others if it
 * blocks or does not come back soon.
 *
 * Errors: FALSE (SOCKET_ERROR for SvcCloseSocket, NULL or INVALID_HANDLE_VALUE
 * for the creators) with the Win32 code in the last error. The caller's
 * buffers and OVERLAPPED must stay valid until the completion is taken.
 */
#ifndef MERVANE_FRAMEWORK_SVC_IO_H
#define MERVANE_FRAMEWORK_SVC_IO_H

#include "platform/win32.h"
#include "overlapped.h"

typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)

#define SvcHandleFromFd(fd) ((HANDLE)(intptr_t)(fd))
#define SvcFdFromHandle(handle) ((int)(intptr_t)(handle))

/* SvcCreateFile access, disposition and flags. The share mode, security and
 * template are accepted and not used; new files are private (mode 0600). */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_FLAG_OVERLAPPED 0x40000000u

/* Nothing is emulated on Linux: both answer success and do nothing. */
BOOL StartIoEmulation(void);
void StopIoEmulation(void);

/* port NULL: a new port (associating handle unless it is
 * INVALID_HANDLE_VALUE); else handle joins port with key. Answers the port. */
HANDLE SvcCreateIoCompletionPort(HANDLE handle, HANDLE port, ULONG_PTR key, DWORD concurrency);
/* As SvcCreateIoCompletionPort for a socket the caller has just accepted
 * non-blocking (accept4 with SOCK_NONBLOCK and SOCK_CLOEXEC) and not
 * duplicated: its kind and mode are taken as given, and a handle some earlier
 * descriptor of that number left behind is closed out. It is closed with
 * SvcCloseSocket, like any other. */
HANDLE SvcAssociateAcceptedSocket(SOCKET socket, HANDLE port, ULONG_PTR key);
/* TRUE with a successful completion; FALSE with a failed one (its error in the
 * last error, outputs set) or with none: time-out (WAIT_TIMEOUT), closed port
 * (ERROR_ABANDONED_WAIT_0) or bad port (ERROR_INVALID_HANDLE), and then the
 * bytes, key and overlapped outputs are cleared. timeout in ms or INFINITE. */
BOOL SvcGetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, ULONG_PTR* key,
                                  LPOVERLAPPED* overlapped, DWORD timeout);
BOOL SvcPostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                   LPOVERLAPPED overlapped);
HANDLE SvcCreateFile(LPCSTR name, DWORD access, DWORD share, void* security, DWORD disposition,
                     DWORD flags, HANDLE templateFile);
BOOL SvcWriteFile(HANDLE handle, LPCVOID buffer, DWORD length, LPDWORD written,
                  LPOVERLAPPED overlapped);
BOOL SvcReadFile(HANDLE handle, LPVOID buffer, DWORD length, LPDWORD read, LPOVERLAPPED overlapped);
/* bytesPerSend bounds one send of the file (0: the engine's choice); flags are
 * accepted and not acted upon. */
BOOL SvcTransmitFile(SOCKET socket, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend,
                     LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags);
BOOL SvcCloseHandle(HANDLE handle);
/* 0 on success, SOCKET_ERROR on failure. */
int SvcCloseSocket(SOCKET socket);
/* Shuts a socket down both ways (its pending reads then end as at the
 * peer's close) when it is still the socket a port knows with that key, and,
 * quietMs non-zero, no data went either way for quietMs (the kernel's
 * count). A farewell line (NULL: none) goes out first, unless a write of the
 * socket is under way, so it never lands inside another reply. FALSE
 * otherwise: ERROR_INVALID_HANDLE when the descriptor is another's now,
 * ERROR_SUCCESS when it was not quiet long enough. */
BOOL SvcShutdownSocket(SOCKET socket, ULONG_PTR key, DWORD quietMs, const char* farewell = nullptr);
/* Shuts a socket down as SvcShutdownSocket does when its peer is gone: it
 * reset the connection, or closed its side and nothing came or went for five
 * seconds with nothing left unread (a client that half-closes after its
 * commands is still answered). TRUE when it was shut down. */
BOOL SvcShutdownOrphanedSocket(SOCKET socket, ULONG_PTR key);
/* Watches a listening (non-blocking) socket from every epoll set of the
 * port: when connections wait, a thread waiting on the port (the idle leader
 * that saw it, so no other is woken) calls ready(context) before it takes its
 * next completion, counted as running; sockets it associates with the port
 * join that thread's set while it holds no more than its share. ready accepts
 * until nothing waits and answers TRUE to be called again (at once if
 * connections still wait), FALSE to stop. One call at a time: a connection
 * that arrives while it runs has it called once more. */
BOOL SvcWatchListener(HANDLE port, SOCKET listener, BOOL (*ready)(void* context), void* context);
/* Stops watching the socket; waits for a call of ready under way to end. */
void SvcUnwatchListener(HANDLE port, SOCKET listener);
/* Called before a call that blocks (a device flush, say): the calling thread
 * stops counting against its port's concurrency until its next wait there, so
 * a waiter may run meanwhile, as a real port lets one run when a running
 * thread blocks. Nothing on a thread that took no completion. */
void SvcBlockingCall(void);

#endif
