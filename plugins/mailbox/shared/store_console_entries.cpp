// The console's entries of a mailbox store: the creation context and the configuration page.
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "platform/boundary.h"
#include "platform/root.h"
#include "plugins/mailbox/shared/store_entries.h"

extern "C" {

MailboxCreationContext* PluginOpenMailboxCreationContext(HWND parent, ServerHandle* server,
                                                         const char* domain) {
    return mv::guard<MailboxCreationContext*>(
        nullptr, [&] { return mailboxplugin::store::openCreationContext(parent, server, domain); });
}

// Hands out one name per call and removes it only once it is copied. With "bob" in front, 4 bytes
// are needed: a length of 3 fails with ERROR_MORE_DATA, sets the length to 4 and keeps the name,
// so the caller can retry with a larger buffer. ERROR_NO_MORE_ITEMS marks the end of the list.
BOOL PluginGetNextNewMailbox(MailboxCreationContext* context, char* buffer, DWORD* length) {
    if (context == nullptr || buffer == nullptr || length == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    if (context->Names.empty())
        return mv::fail(ERROR_NO_MORE_ITEMS);
    const std::string& name = context->Names.front();
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (*length < needed) {
        *length = needed;
        return mv::fail(ERROR_MORE_DATA);
    }
    std::memcpy(buffer, name.c_str(), needed);
    *length = needed;
    // Must come after the copy, since name is a reference into the front element.
    context->Names.pop_front();
    return TRUE;
}

BOOL PluginCloseMailboxCreationContext(MailboxCreationContext* context) {
    if (context == nullptr)
        return mv::fail(ERROR_INVALID_PARAMETER);
    // Names not yet fetched go with the context, and the pointer is invalid from here on.
    delete context;
    return TRUE;
}

// Failure is -1 and not 0, which keeps it apart from the dialog's own results.
intptr_t PluginEditMailboxPluginConfig(HWND parent, ServerHandle* server, const char* domain) {
    if (server == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    return mv::guard<intptr_t>(-1, [&] {
        return mailboxplugin::store::editConfig(parent, server, domain != nullptr ? domain : "");
    });
}

} // extern "C"

namespace mailboxplugin {

void* OpenCompanion(const char* name) {
    // Loaded by absolute path from the plug-in folder only, never by a search.
    std::string path = std::string(MvGetPluginDir()) + "/" + name + ".so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlopen reports through dlerror and does not set the last error, so callers get a code here.
    if (module == nullptr)
        SetLastError(ERROR_NOT_SUPPORTED);
    return module;
}

} // namespace mailboxplugin
