/* The quota header compiles as plain C. */
#include "postkit_quota.h"

int quota_header_check(void);
int quota_header_check(void) {
    BOOL(*increment)
    (ServerHandle*, const char*, const char*, DWORD, DWORD, DWORD*, LogRecord*) = QtaIncrement;
    DWORD (*scanner)(ServerHandle*, const char*) = QtaScanner;
    return increment != 0 && scanner != 0;
}
