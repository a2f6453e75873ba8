// A store's sealed password: the value read whatever its length, then unsealed into the caller's
// buffer.
#include "plugins/mailbox/shared/sealed_password.h"

#include <vector>

#include "basekit.h"
#include "platform/boundary.h"

namespace mailboxplugin {

BOOL ReadSealedPassword(HKEY key, const char* value, char* buffer, DWORD size) {
    DWORD stored = 0;
    LONG rc = RegQueryValueEx(key, value, nullptr, nullptr, nullptr, &stored);
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    std::vector<char> sealed(stored + 1, '\0');
    rc = RegQueryValueEx(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(sealed.data()),
                         &stored);
    if (rc != ERROR_SUCCESS)
        return mv::fail(static_cast<DWORD>(rc));
    if (!UnscramblePassword(sealed.data(), buffer, size)) {
        DWORD error = GetLastError();
        // Too small or not a sealed form; a key-file failure keeps its own code.
        if (error == ERROR_INVALID_PASSWORDNAME || error == ERROR_MORE_DATA ||
            error == ERROR_SUCCESS)
            error = ERROR_MORE_DATA;
        return mv::fail(error);
    }
    return TRUE;
}

} // namespace mailboxplugin
