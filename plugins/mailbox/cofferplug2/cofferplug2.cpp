// Cofferplug2: the mailbox plug-in entries of the database store (mailboxes of UserType 2).
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cofferhub.h"
#include "mailbox_plugin.h"
#include "platform/boundary.h"
#include "plugins/mailbox/cofferplug2/config_edit.h"
#include "plugins/mailbox/cofferplug2/context.h"
#include "plugins/mailbox/cofferplug2/mailbox.h"
#include "plugins/mailbox/shared/store_entries.h"

namespace {

using cofferplug2::Context;
using cofferplug2::GetPluginContext;
using mv::fail;

// Adapts the store interface of the mailbox plug-in to the database-backed objects. Calls that
// take a server first get its shared Context through contextOf, then look up rows, properties or
// flags in it; calls that take an open mailbox forward straight to that object. The two dialogs
// are fetched by name from a companion module and work on a DatabaseConfigEdit that lives only for
// the call.
constexpr DWORD kNameStringId = 1;
constexpr DWORD kLoadFailedStringId = 7;

// Returns null with the last error set, so callers can return at once. Running out of memory
// becomes an error code here instead of an exception leaving the entry. The returned shared_ptr
// keeps the context alive for the whole call even if dropContext runs meanwhile.
std::shared_ptr<Context> contextOf(ServerHandle* server) {
    try {
        std::shared_ptr<Context> context = GetPluginContext(server);
        if (!context)
            SetLastError(ERROR_INVALID_PARAMETER);
        return context;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Stopping drops the process's context and its connection.
void dropContext() {
    GetPluginContext(nullptr);
}

} // namespace

extern "C" {

// A const object at namespace scope has internal linkage, even inside an extern "C" block. This
// declaration makes the table visible outside the file.
extern const PluginStringEntry PluginStrings[];
const PluginStringEntry PluginStrings[] = {
    {kNameStringId, "Database mailbox"},
    {kLoadFailedStringId, "Could not load plugin configuration"},
    {0, nullptr},
};

} // extern "C"

// The store's side of the entries (plugins/mailbox/shared/store_entries.h).
namespace mailboxplugin::store {

const StoreIdentity kIdentity = {kNameStringId, 0, 1, 0, nullptr, dropContext};

// Reads through the pointer, so the caller must rule out null first.
bool usable(const PluginMailbox* mailbox) {
    return mailbox->magic == PluginMailbox::kMagic;
}

PluginMailbox* openMailbox(ServerHandle* server, const char* name, HKEY key, const char* domain) {
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return nullptr;
    // Name, domain and key go on in a different order from the one they came in.
    return cofferplug2::OpenMailboxObject(context, name, domain, key);
}

void closeMailbox(PluginMailbox* mailbox) {
    delete mailbox;
}

BOOL createMailbox(ServerHandle* server, const char* name, HKEY, BOOL, const char* domain) {
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return FALSE;
    // Only a mailbox whose row already exists can be made; nothing is written.
    return context->FindMailboxRow(name, domain) ? TRUE : FALSE;
}

// A false answer has two sources: no context, with the error contextOf set, or a property the
// schema lacks, with ERROR_NOT_SUPPORTED.
BOOL propertySupported(ServerHandle* server, const char* property) {
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return FALSE;
    return context->schema()->IsPropertySupported(property) ? TRUE : fail(ERROR_NOT_SUPPORTED);
}

BOOL getProperty(PluginMailbox* mailbox, const char* property, void* buffer, DWORD* length,
                 DWORD* type) {
    return mailbox->GetProperty(property, buffer, length, type);
}

// The data length is not passed on, so SetProperty has only the type and the data itself to go by.
BOOL setProperty(PluginMailbox* mailbox, DWORD type, const char* property, const void* data,
                 DWORD) {
    return mailbox->SetProperty(type, property, data);
}

BOOL getPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    std::string password;
    if (!mailbox->GetPassword(password))
        return FALSE;
    // The size must also cover the terminator: an 8-character password needs 9 bytes, and with 8
    // the call fails with ERROR_MORE_DATA and leaves the buffer untouched.
    BOOL ok = password.size() < size;
    if (ok)
        std::memcpy(buffer, password.c_str(), password.size() + 1);
    // Wiped before either return, with a call the compiler may not drop as a dead store.
    explicit_bzero(password.data(), password.size());
    return ok ? TRUE : fail(ERROR_MORE_DATA);
}

BOOL setPassword(PluginMailbox* mailbox, const char* password) {
    return mailbox->StorePassword(password);
}

BOOL changePassword(PluginMailbox* mailbox, const char* oldPassword, const char* newPassword) {
    return mailbox->ChangePassword(oldPassword, newPassword);
}

BOOL validPassword(PluginMailbox* mailbox, const char* password) {
    return mailbox->ValidPassword(password);
}

BOOL autoCreate(ServerHandle* server, const char* name, const char* domain) {
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return FALSE;
    // The flag is tested first, so a domain with auto-creation off costs no row lookup.
    if (!context->IsAutoCreateEnabled(domain))
        return FALSE;
    return context->FindMailboxRow(name, domain) ? TRUE : FALSE;
}

namespace {

// Cofferplug2ui, loaded on the first dialog; the console runs dialogs on one thread.
template <typename Entry> Entry uiEntry(const char* name) {
    // Each Entry type has its own copy of this static, so the two dialogs each open the companion
    // once. A failed load leaves it null and the next dialog tries again.
    static void* module = nullptr;
    if (module == nullptr)
        module = mailboxplugin::OpenCompanion("Cofferplug2ui");
    // The cast is unchecked: Entry must match the signature the companion exports under that name.
    Entry entry = module != nullptr ? reinterpret_cast<Entry>(dlsym(module, name)) : nullptr;
    if (entry == nullptr)
        SetLastError(ERROR_NOT_SUPPORTED);
    return entry;
}

} // namespace

// Dialog 131 picks database accounts; their names fill the context.
MailboxCreationContext* openCreationContext(HWND parent, ServerHandle* server, const char* domain) {
    std::shared_ptr<Context> context = contextOf(server);
    if (!context)
        return nullptr;
    using Entry = BOOL (*)(HWND, const char*, cofferplug2::ConfigEdit*, std::vector<std::string>*);
    auto entry = uiEntry<Entry>("Cofferplug2uiSelectMailboxes");
    if (entry == nullptr)
        return nullptr;
    cofferplug2::DatabaseConfigEdit edit(server);
    std::vector<std::string> names;
    if (!entry(parent, domain, &edit, &names))
        return nullptr;
    // Held by a unique_ptr so that a failed copy of the names frees it; release then hands it to
    // the caller.
    auto created = std::make_unique<MailboxCreationContext>();
    created->Names.assign(names.begin(), names.end());
    return created.release();
}

// Dialog 129 lives in Cofferplug2ui; the settings it edits stay here. The
// running context notices a stored change through ConfigVersion.
intptr_t editConfig(HWND parent, ServerHandle* server, const char* domain) {
    using Entry = intptr_t (*)(HWND, ServerHandle*, const char*, cofferplug2::ConfigEdit*);
    // No context is asked for here, so the settings can still be edited when one cannot be made.
    auto entry = uiEntry<Entry>("Cofferplug2uiEditConfig");
    if (entry == nullptr)
        return -1;
    cofferplug2::DatabaseConfigEdit edit(server);
    return entry(parent, server, domain, &edit);
}

} // namespace mailboxplugin::store
