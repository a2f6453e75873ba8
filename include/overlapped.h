/*
 * overlapped.h - the record that carries one overlapped operation, and the
 * head and tail of a file transmission.
 *
 * Who includes it: the completion engine (services/framework/svc_io.h) and
 * plain-C interfaces that embed an operation record in their own records
 * (smtp_session.h, which spam filters see). Plain C; no functions.
 */
#ifndef MERVANE_OVERLAPPED_H
#define MERVANE_OVERLAPPED_H

#include "mervane.h"

typedef uintptr_t ULONG_PTR;
/* Internal holds the operation's Win32 result (ERROR_IO_PENDING while it
 * runs) and InternalHigh its byte count once it completed. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _TRANSMIT_FILE_BUFFERS {
    LPVOID Head;
    DWORD HeadLength;
    LPVOID Tail;
    DWORD TailLength;
} TRANSMIT_FILE_BUFFERS, *LPTRANSMIT_FILE_BUFFERS;

#endif
