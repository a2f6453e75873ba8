// Server properties written all or nothing.
#include "admin/helmpanes/model/property_batch.h"

#include "platform/boundary.h"

namespace helmpanes {

void PropertyBatch::dword(const char* section, const char* name, DWORD value) {
    writes_.push_back({section, name, REG_DWORD, value, {}});
}

void PropertyBatch::text(const char* section, const char* name, const std::string& value) {
    writes_.push_back({section, name, REG_SZ, 0, value});
}

bool PropertyBatch::commit() {
    if (writes_.empty())
        return true;
    HKEY product = GetMainProductKey(server_);
    if (product == nullptr)
        return false;
    mv::HiveTransaction transaction(product);
    LONG rc = transaction.begin();
    if (rc != ERROR_SUCCESS)
        return (SetLastError(static_cast<DWORD>(rc)), false);
    for (const Write& w : writes_) {
        BOOL done = w.type == REG_DWORD
                        ? SetMailServerProperty(server_, w.section, REG_DWORD, w.name, &w.number,
                                                sizeof w.number)
                        : SetMailServerProperty(server_, w.section, REG_SZ, w.name, w.text.c_str(),
                                                static_cast<DWORD>(w.text.size() + 1));
        if (!done) {
            DWORD error = GetLastError();
            transaction.rollback();
            return (SetLastError(error), false);
        }
    }
    rc = transaction.commit();
    if (rc != ERROR_SUCCESS)
        return (SetLastError(static_cast<DWORD>(rc)), false);
    return true;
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
