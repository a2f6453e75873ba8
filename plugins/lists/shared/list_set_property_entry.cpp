// The entry of the membership plug-ins that write a member's full name.
#include <cstring>
#include <strings.h>

#include "platform/boundary.h"
#include "plugins/lists/shared/list_entries.h"

extern "C" {

// "FullName" only, as REG_SZ data that is one string whose NUL is its last byte.
BOOL PluginSetMemberProperty(PluginList* list, const char* address, DWORD type, const char* name,
                             const void* data, DWORD size) {
    if (list == nullptr || address == nullptr || name == nullptr || data == nullptr ||
        address[0] == '\0' || name[0] == '\0')
        return mv::fail(ERROR_INVALID_PARAMETER);
    if (strcasecmp(name, "FullName") != 0 || type != REG_SZ)
        return mv::fail(ERROR_NOT_SUPPORTED);
    const char* text = static_cast<const char*>(data);
    if (size == 0 || strnlen(text, size) + 1 != size)
        return mv::fail(ERROR_INVALID_PARAMETER);
    return mv::guard<BOOL>(
        FALSE, [&] { return listplugin::membership::setFullName(list, address, text, size); });
}

} // extern "C"
