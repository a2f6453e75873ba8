/* The requests header compiles as plain C. */
#include "postkit_requests.h"

int requests_header_check(void);
int requests_header_check(void) {
    DialupStatusInfo info = {0};
    BOOL (*retry)(ServerHandle*, const char* const*) = InitiateRetry;
    return retry != 0 && info.SecondsToNext == 0;
}
