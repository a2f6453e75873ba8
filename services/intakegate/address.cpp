// Command arguments: the address of MAIL FROM and RCPT TO, text checks, and
// the queue folder's free space.
#include "services/intakegate/intakegate.h"

#include "basekit.h"

#include <cstring>
#include <sys/statvfs.h>

namespace intakegate {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

const char* skipBlanks(const char* p) {
    while (isBlank(*p) || *p == '\r' || *p == '\n')
        ++p;
    return p;
}

void copyBounded(char* out, DWORD size, const char* from, size_t length) {
    if (size == 0)
        return;
    if (length >= size)
        length = size - 1;
    std::memcpy(out, from, length);
    out[length] = '\0';
}

} // namespace

BOOL ParseCommandAddress(const char* line, char* address, DWORD size, const char** parameters) {
    *parameters = nullptr;
    address[0] = '\0';
    const char* p = std::strchr(line, ':');
    p = skipBlanks(p != nullptr ? p + 1 : line + std::strlen(line));
    if (*p == '"') {
        const char* close = std::strchr(p + 1, '"');
        p = skipBlanks(close != nullptr ? close + 1 : p + std::strlen(p));
    }
    if (*p == '<')
        p = skipBlanks(p + 1);
    if (*p == '@') {
        const char* colon = std::strchr(p, ':');
        p = skipBlanks(colon != nullptr ? colon + 1 : p + std::strlen(p));
    }
    const char* end = SkipAddress(p);
    if (*end != '\0' && !isBlank(*end) && *end != '\r' && *end != '\n' && *end != '>') {
        const char* stop = end;
        while (*stop != '\0' && !isBlank(*stop) && *stop != '\r' && *stop != '\n' && *stop != '>')
            ++stop;
        copyBounded(address, size, p, static_cast<size_t>(stop - p));
        return FALSE;
    }
    size_t length = static_cast<size_t>(end - p);
    while (length > 0 && isBlank(p[length - 1]))
        --length;
    copyBounded(address, size, p, length);
    const char* rest = skipBlanks(end);
    if (*rest == '>')
        rest = skipBlanks(rest + 1);
    if (*rest != '\0')
        *parameters = rest;
    // A control byte would reach the trace lines and the recipient file.
    return IsCleanText(address) ? TRUE : FALSE;
}

bool IsCleanText(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        if (*p < 32 || *p == 127)
            return false;
    return true;
}

bool GetQueueDiskFree(const char* directory, ULONGLONG* thousands) {
    struct statvfs info {};
    if (directory == nullptr || statvfs(directory, &info) != 0)
        return false;
    *thousands = static_cast<ULONGLONG>(info.f_bavail) * info.f_frsize / 1000u;
    return true;
}

} // namespace intakegate
