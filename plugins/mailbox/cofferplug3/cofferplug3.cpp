// Cofferplug3: the RADIUS mailbox store (passwords checked by a RADIUS server, over Radwarden).
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <strings.h>

#include "mailbox_plugin.h"
#include "platform/boundary.h"
#include "plugins/mailbox/cofferplug3/config_edit.h"
#include "plugins/mailbox/cofferplug3/mailbox.h"
#include "plugins/mailbox/shared/store_entries.h"
#include "radwarden.h"

namespace {

using cofferplug3::Cofferplug3Mailbox;
using mv::fail;
using mv::failNull;
using mv::guard;

// Connects the shared plug-in entries to the RADIUS store. Calls on an open mailbox go to the
// object that openMailbox made, which lives until closeMailbox deletes it. Auto-creation and the
// property query have only a server handle and build a short-lived mailbox on the stack. Requests
// the store cannot serve fail with ERROR_NOT_SUPPORTED, and configuration is handed to a separate
// ui module.
constexpr DWORD kNameStringId = 105;
constexpr DWORD kIconId = 135;

} // namespace

extern "C" {

// A const array is local to its file by default in C++; this declaration gives the table external
// linkage. The entry {0, nullptr} ends it.
extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {
    {101, "Windows sockets initialization failed."},
    {102, "\nError: %1\n%2\n"},
    {103, "Mailbox Manager Error"},
    {104, "default domain"},
    {kNameStringId, "Qor/RADIUS Mailbox"},
    {106, "Could not save plugin configuration\n"},
    {0, nullptr},
};

// Made on first use only, with the password the user logs in with.
BOOL PluginAutoCreateMailboxPsw(ServerHandle* server, const char* name, const char* domain,
                                const char* password) {
    if (!mailboxplugin::autoCreateNameValid(name))
        return fail(ERROR_INVALID_PARAMETER);
    // A C++ exception must not leave through a C entry, so the work runs inside guard with FALSE
    // as its fallback. A null password turns into "" here, while autoCreate below passes nullptr
    // on, so AutoCreate receives different values from the two paths.
    return guard<BOOL>(FALSE, [&] {
        Cofferplug3Mailbox working(server);
        return working.AutoCreate(name, domain != nullptr ? domain : "",
                                  password != nullptr ? password : "");
    });
}

} // extern "C"

// The store's side of the entries (plugins/mailbox/shared/store_entries.h).
namespace mailboxplugin::store {

namespace {

BOOL startRadius() {
    // Without its dictionary the RADIUS library can ask nothing.
    if (Radwarden_Startup() != 0)
        return fail(ERROR_DLL_INIT_FAILED);
    Radwarden_InitExceptionFilter(1);
    return TRUE;
}

} // namespace

// Only auto-creation makes these mailboxes.
const StoreIdentity kIdentity = {kNameStringId, kIconId, 0, 0, startRadius, nullptr};

// Needs no check of its own, because openMailbox hands out a mailbox only after Open succeeded.
bool usable(const PluginMailbox*) {
    return true;
}

// A mailbox whose Open fails is freed here and null is returned. On success release() passes
// ownership to the caller, who gives it back through closeMailbox.
PluginMailbox* openMailbox(ServerHandle* server, const char* name, HKEY key, const char* domain) {
    auto mailbox = std::make_unique<PluginMailbox>(server);
    if (!mailbox->Open(name, domain, key))
        return nullptr;
    return mailbox.release();
}

void closeMailbox(PluginMailbox* mailbox) {
    delete mailbox;
}

// Reports success without doing anything: the store has nothing to prepare.
BOOL createMailbox(ServerHandle*, const char*, HKEY, BOOL, const char*) {
    return TRUE;
}

// In Worldgroup mode the server's answer carries these.
BOOL propertySupported(ServerHandle* server, const char* property) {
    // Names are compared without regard to case, so "forwardto" matches "ForwardTo". Outside
    // Worldgroup mode no name is supported.
    Cofferplug3Mailbox working(server);
    if (working.config().worldgroupMode())
        for (const char* name : {"ForwardTo", "DontDeliver", "RealMailbox", "MbxAccessKeys"})
            if (strcasecmp(property, name) == 0)
                return TRUE;
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL getProperty(PluginMailbox* mailbox, const char* property, void* buffer, DWORD* length,
                 DWORD* type) {
    return mailbox->GetProperty(property, buffer, length, type);
}

// The manager writes the registry.
BOOL setProperty(PluginMailbox*, DWORD, const char*, const void*, DWORD) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL getPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    std::string cached;
    if (!mailbox->CachedPassword(cached))
        return fail(ERROR_NOT_SUPPORTED);
    // Strictly less, to leave room for the terminating null: an 8-character password needs a size
    // of 9. With 8 the buffer stays untouched and the caller gets ERROR_MORE_DATA.
    BOOL ok = cached.size() < size;
    if (ok)
        std::memcpy(buffer, cached.c_str(), cached.size() + 1);
    // Wipes the clear text whether or not it fitted, before the string's memory is released.
    explicit_bzero(cached.data(), cached.size());
    return ok ? TRUE : fail(ERROR_MORE_DATA);
}

// Passwords are the RADIUS server's.
BOOL setPassword(PluginMailbox*, const char*) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL changePassword(PluginMailbox*, const char*, const char*) {
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL validPassword(PluginMailbox* mailbox, const char* password) {
    return mailbox->ValidPassword(password);
}

BOOL autoCreate(ServerHandle* server, const char* name, const char* domain) {
    Cofferplug3Mailbox working(server);
    return working.AutoCreate(name, domain, nullptr);
}

MailboxCreationContext* openCreationContext(HWND, ServerHandle*, const char*) {
    return failNull<MailboxCreationContext>(ERROR_NOT_SUPPORTED);
}

// Dialogs 129 to 131 live in Cofferplug3ui; the settings they edit stay here.
intptr_t editConfig(HWND parent, ServerHandle* server, const char* domain) {
    using Entry = intptr_t (*)(HWND, ServerHandle*, const char*, cofferplug3::RadiusConfigEdit*);
    // Dialogs run on the console's one user-interface thread.
    static void* module = nullptr;
    // The module stays loaded for later calls. A failed load leaves the pointer null, so the next
    // call tries again.
    if (module == nullptr)
        module = mailboxplugin::OpenCompanion("Cofferplug3ui");
    auto entry = module != nullptr
                     ? reinterpret_cast<Entry>(dlsym(module, "Cofferplug3uiEditConfig"))
                     : nullptr;
    // Covers both a module that did not load and one without the entry.
    if (entry == nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    // Lives only until the entry returns, so the ui module must not keep the pointer.
    cofferplug3::StoreRadiusConfigEdit edit(server);
    return entry(parent, server, domain, &edit);
}

} // namespace mailboxplugin::store
