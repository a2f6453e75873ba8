// The one safe-path-component check.
#include "platform/names.h"

extern "C" BOOL MvIsSafeComponent(const char* name) {
    // A leading "." also rules out "." and ".." and hidden files.
    if (name == nullptr || name[0] == '\0' || name[0] == '.')
        return FALSE;
    for (const char* p = name; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return FALSE;
    }
    return TRUE;
}
