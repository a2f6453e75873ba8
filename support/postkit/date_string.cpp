// RFC 822 dates in local time for message headers and recipient files.
#include "postkit_spool.h"

#include <cstdio>
#include <cstring>
#include <ctime>

extern "C" BOOL CreateDateString(ULONGLONG seconds, char* buffer, DWORD* size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    time_t when = seconds != 0 ? static_cast<time_t>(seconds) : time(nullptr);
    struct tm local {};
    if (localtime_r(&when, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
        local.tm_mon < 0 || local.tm_mon > 11) {
        *size = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char date[64];
    int length = std::snprintf(date, sizeof date, "%s, %d %s %d %2.2d:%2.2d:%2.2d",
                               kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon],
                               local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    // The zone is the local offset in minutes east of Greenwich. The sign is
    // written on its own: a zone less than an hour west has 0 hours, which
    // would otherwise lose its sign ("-0030" read as "+0030").
    long offset = local.tm_gmtoff / 60;
    long magnitude = offset < 0 ? -offset : offset;
    DWORD needed = static_cast<DWORD>(length) + 7;
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::snprintf(buffer, *size, "%s %c%2.2ld%2.2ld", date, offset < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return TRUE;
}
