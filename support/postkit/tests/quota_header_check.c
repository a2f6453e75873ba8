/* The quota header compiles as plain C. */
#include "postkit_quota.h"

int quota_header_check(void);
int quota_header_check(void) {
    BOOL (*increment)
    (ServerHandle*, const char*, const char*, DWORD, DWORD, DWORD*, LogRecord*) = QtaIncrement;
    return increment != 0;
}
