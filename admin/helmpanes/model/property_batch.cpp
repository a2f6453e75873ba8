// Server properties written all or nothing.
#include "admin/helmpanes/model/property_batch.h"

namespace helmpanes {

// Gathers server property writes as closures in a Press and carries them out together in commit;
// two readers supply a fallback or false when a property cannot be read. The closures keep this
// and the section and name pointers, so the batch must stay in place and both strings must live
// until commit.
void PropertyBatch::dword(const char* section, const char* name, DWORD value) {
    press_.add({[this, section, name, value] {
                    return SetMailServerProperty(server_, section, REG_DWORD, name, &value,
                                                 sizeof value) != FALSE;
                },
                {},
                {}});
}

void PropertyBatch::text(const char* section, const char* name, const std::string& value) {
    // The text is captured by copy, and the size passed counts its closing zero byte.
    press_.add({[this, section, name, value] {
                    return SetMailServerProperty(server_, section, REG_SZ, name, value.c_str(),
                                                 static_cast<DWORD>(value.size() + 1)) != FALSE;
                },
                {},
                {}});
}

bool PropertyBatch::commit() {
    if (press_.empty())
        return true;
    // Leaves the last error as GetMainProductKey set it, and the queue intact.
    if (GetMainProductKey(server_) == nullptr)
        return false;
    std::string failure;
    DWORD error = 0;
    if (press_.run(server_, &failure, &error))
        return true;
    SetLastError(error);
    return false;
}

DWORD ReadServerDword(ServerHandle* server, const char* section, const char* name, DWORD fallback) {
    DWORD value = 0, size = sizeof value, type = 0;
    if (!GetMailServerProperty(server, section, name, &value, &size, &type))
        return fallback;
    return value;
}

bool ReadServerFlag(ServerHandle* server, const char* section, const char* name) {
    return ReadServerDword(server, section, name, 0) != 0;
}

} // namespace helmpanes
