/*
 * mervane.h - sizes and names that every interface of the suite shares.
 *
 * Plain C; included by the public headers of every deliverable. The sizes
 * are of fixed text buffers that cross module borders and include the
 * terminating NUL.
 */
#ifndef MERVANE_H
#define MERVANE_H

#include "platform/win32.h"

#define MV_MACHINE_NAME_SIZE 513
#define MV_DOMAIN_NAME_SIZE 257
#define MV_MAILBOX_NAME_SIZE 65
#define MV_FULL_NAME_SIZE 129
#define MV_PATH_SIZE 261
#define MV_ALIAS_SIZE 522

/* The product key below HKEY_LOCAL_MACHINE and the services key. */
#define MV_PRODUCT_KEY "Software\\Tellane\\Mervane"
#define MV_SERVICES_KEY "SYSTEM\\CurrentControlSet\\Services"

#endif
