// The exported entries every mailbox store has: the checks, then the store's own function.
#include <cstring>

#include "platform/boundary.h"
#include "plugins/mailbox/shared/store_entries.h"

namespace mailboxplugin {

// A backslash separates levels in a registry path, so a name containing one could not stand for a
// single key.
bool autoCreateNameValid(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '\\') == nullptr;
}

} // namespace mailboxplugin

namespace {

namespace store = mailboxplugin::store;
using mv::fail;
using mv::failNull;
using mv::guard;

bool empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Entries that take an open mailbox call this before anything else. The null test comes first, so
// the store's usable never sees a null pointer.
bool held(const PluginMailbox* mailbox) {
    return mailbox != nullptr && store::usable(mailbox);
}

} // namespace

extern "C" {

// Size, version and tag must all match before the block is trusted with any write. The results are
// filled in only after the store's Start has succeeded, so a refused or failed start leaves the
// block as the caller passed it, as far as this function goes.
BOOL InitMailboxPlugin(PluginInitBlock* block) {
    if (block == nullptr || block->Size != PLUGIN_INIT_BLOCK_SIZE ||
        block->RequestedVersion != MV_PLUGIN_INTERFACE_VERSION ||
        block->InterfaceTag != MV_PLUGIN_INTERFACE_TAG)
        return fail(ERROR_INVALID_PARAMETER);
    // Start is optional; a store without one goes straight on. When it returns FALSE, the last
    // error it set is left for the caller.
    if (store::kIdentity.Start != nullptr && !guard<BOOL>(FALSE, store::kIdentity.Start))
        return FALSE;
    block->Version = MV_PLUGIN_INTERFACE_VERSION;
    block->NameStringId = store::kIdentity.NameStringId;
    block->ConfigDialogId = 0;
    block->IconId = store::kIdentity.IconId;
    block->Reserved = 0;
    return TRUE;
}

BOOL TermMailboxPlugin(void) {
    if (store::kIdentity.Stop != nullptr)
        store::kIdentity.Stop();
    return TRUE;
}

// The answer comes from the store's fixed identity, so the server is not looked at. The caller
// must set Size before the call.
BOOL PluginGetServerInfo(ServerHandle*, ServerInfoBlock* info) {
    if (info == nullptr || info->Size != SERVER_INFO_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    info->CanCreate = store::kIdentity.CanCreate;
    info->CanRename = store::kIdentity.CanRename;
    return TRUE;
}

// A null domain reaches the store as an empty string, so createMailbox need not test for null. The
// server pointer is passed on unchecked.
BOOL PluginCreateMailbox(ServerHandle* server, const char* name, HKEY key, BOOL autoCreated,
                         const char* domain) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] {
        return store::createMailbox(server, name, key, autoCreated, orEmpty(domain));
    });
}

BOOL PluginDestroyMailbox(ServerHandle*, const char* name, HKEY key, const char*) {
    if (empty(name) || key == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return TRUE; // the manager deletes the mailbox key; the account itself is the store's
}

// An empty name or a null key gives a null pointer with the last error set, before the store is
// asked.
PluginMailbox* PluginOpenMailbox(ServerHandle* server, const char* name, HKEY key,
                                 const char* domain) {
    if (empty(name) || key == nullptr)
        return failNull<PluginMailbox>(ERROR_INVALID_PARAMETER);
    return guard<PluginMailbox*>(
        nullptr, [&] { return store::openMailbox(server, name, key, orEmpty(domain)); });
}

// A mailbox that the store does not regard as usable is refused here and never reaches
// closeMailbox.
BOOL PluginCloseMailbox(PluginMailbox* mailbox) {
    if (!held(mailbox))
        return fail(ERROR_INVALID_PARAMETER);
    store::closeMailbox(mailbox);
    return TRUE;
}

// FALSE has two meanings: an empty property name sets ERROR_INVALID_PARAMETER, while for a real
// name it is the store's own answer.
BOOL PluginMailboxPropertySupported(ServerHandle* server, const char* property) {
    if (empty(property))
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return store::propertySupported(server, property); });
}

// The length must hold the buffer's size on entry, and zero is refused, so this entry cannot be
// used to ask for the size with a null buffer. type is not checked and reaches the store even when
// null.
BOOL PluginGetMailboxProperty(PluginMailbox* mailbox, const char* property, void* buffer,
                              DWORD* length, DWORD* type) {
    if (!held(mailbox) || empty(property) || buffer == nullptr || length == nullptr || *length == 0)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE,
                       [&] { return store::getProperty(mailbox, property, buffer, length, type); });
}

// A size of zero is refused, so an empty string has to be passed with its terminator counted, as
// size 1.
BOOL PluginSetMailboxProperty(PluginMailbox* mailbox, DWORD type, const char* property,
                              const void* data, DWORD size) {
    if (!held(mailbox) || empty(property) || data == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE,
                       [&] { return store::setProperty(mailbox, type, property, data, size); });
}

BOOL PluginGetMailboxPassword(PluginMailbox* mailbox, char* buffer, DWORD size) {
    if (!held(mailbox) || buffer == nullptr || size == 0)
        return fail(ERROR_INVALID_PARAMETER);
    // Cleared before the store runs, so a failure that writes nothing leaves an empty string and
    // not old buffer contents.
    buffer[0] = '\0';
    return guard<BOOL>(FALSE, [&] { return store::getPassword(mailbox, buffer, size); });
}

// Only null is refused; an empty password goes to the store, which decides whether to accept it.
BOOL PluginSetMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (!held(mailbox) || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return store::setPassword(mailbox, password); });
}

// Comparing the old password is left to the store; this entry only makes sure that neither pointer
// is null.
BOOL PluginChangeMailboxPassword(PluginMailbox* mailbox, const char* oldPassword,
                                 const char* newPassword) {
    if (!held(mailbox) || oldPassword == nullptr || newPassword == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE,
                       [&] { return store::changePassword(mailbox, oldPassword, newPassword); });
}

// A wrong password and a bad argument both give FALSE; the bad argument is the one that sets
// ERROR_INVALID_PARAMETER here.
BOOL PluginValidMailboxPassword(PluginMailbox* mailbox, const char* password) {
    if (!held(mailbox) || password == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return store::validPassword(mailbox, password); });
}

// Stricter than PluginCreateMailbox, which tests only for an empty name: "a\b" is refused here. No
// key is passed in either, so the store works from the server, name and domain alone.
BOOL PluginAutoCreateMailbox(ServerHandle* server, const char* name, const char* domain) {
    if (!mailboxplugin::autoCreateNameValid(name))
        return fail(ERROR_INVALID_PARAMETER);
    return guard<BOOL>(FALSE, [&] { return store::autoCreate(server, name, orEmpty(domain)); });
}

} // extern "C"
