// Database mailbox objects: the row, property answers, passwords and access keys.
#include "plugins/mailbox/cofferplug2/mailbox.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "platform/ascii.h"
#include "platform/boundary.h"

using mv::fail;

PluginMailbox::~PluginMailbox() {
    explicit_bzero(row.password.data(), row.password.size());
    magic = 0;
}

bool PluginMailbox::LoadRow() {
    if (loaded)
        return true;
    cofferplug2::Sql select = schema->BuildSelectSql(mailbox, domain);
    cofferplug2::RowData fresh;
    loaded = context->FetchMailboxRow(*schema, select, fresh);
    if (loaded) {
        explicit_bzero(row.password.data(), row.password.size());
        row = std::move(fresh);
    }
    return loaded;
}

namespace {

BOOL answer(const cofferplug2::PropertyValue& value, void* buffer, DWORD* length, DWORD* type) {
    if (type != nullptr)
        *type = value.isText ? REG_SZ : REG_DWORD;
    DWORD needed = value.isText ? static_cast<DWORD>(value.text.size() + 1) : sizeof(DWORD);
    if (*length < needed) {
        *length = needed;
        return fail(ERROR_MORE_DATA);
    }
    if (value.isText)
        std::memcpy(buffer, value.text.c_str(), needed);
    else
        std::memcpy(buffer, &value.number, sizeof(DWORD));
    *length = needed;
    return TRUE;
}

bool isAccessKeys(const char* name) {
    return mv::ascii::equalsNoCase(name, "MbxAccessKeys");
}

} // namespace

BOOL PluginMailbox::GetProperty(const char* name, void* buffer, DWORD* length, DWORD* type) {
    // Every schema answers the access keys; the others only what they support.
    if (!isAccessKeys(name) && !schema->IsPropertySupported(name))
        return fail(ERROR_NOT_SUPPORTED);
    // The access keys come from the row too: answering them before it loaded
    // would allow a disabled account while the database is down.
    if (!LoadRow())
        return FALSE;
    std::optional<cofferplug2::PropertyValue> value = schema->RowProperty(row, name);
    if (!value)
        return fail(ERROR_NOT_SUPPORTED);
    return answer(*value, buffer, length, type);
}

BOOL PluginMailbox::SetProperty(DWORD type, const char* name, const void* data) {
    if (mv::ascii::equalsNoCase(name, "FullName") && type == REG_SZ) {
        const char* text = static_cast<const char*>(data);
        if (std::optional<cofferplug2::Sql> sql = schema->BuildFullNameSql(mailbox, domain, text)) {
            if (!context->ExecuteStatement(*sql, schema->CountsRows()))
                return FALSE;
            row.fullName = text;
            return TRUE;
        }
    }
    // A property the schema reads from the row but cannot write: refusing with
    // "not supported" would let the manager keep a registry value that no
    // read ever returns.
    if (!isAccessKeys(name) && schema->IsPropertySupported(name))
        return fail(ERROR_ACCESS_DENIED);
    return fail(ERROR_NOT_SUPPORTED);
}

BOOL PluginMailbox::GetPassword(std::string& password) {
    if (!LoadRow())
        return FALSE;
    password = row.password;
    return TRUE;
}

BOOL PluginMailbox::StorePassword(const char* password) {
    cofferplug2::Sql sql = schema->BuildPasswordSql(mailbox, domain, password);
    if (!context->ExecuteStatement(sql, schema->CountsRows()))
        return FALSE;
    explicit_bzero(row.password.data(), row.password.size());
    row.password = password;
    return TRUE;
}

BOOL PluginMailbox::ChangePassword(const char* oldPassword, const char* newPassword) {
    if (!ValidPassword(oldPassword))
        return FALSE;
    return StorePassword(newPassword);
}

BOOL PluginMailbox::ValidPassword(const char* password) {
    std::string kept;
    if (!GetPassword(kept))
        return FALSE;
    // An empty password, kept or offered, never opens a mailbox.
    bool equal = !kept.empty() && password[0] != '\0' &&
                 (context->IsPasswordCaseSensitive() ? kept == password
                                                     : strcasecmp(kept.c_str(), password) == 0);
    explicit_bzero(kept.data(), kept.size());
    return equal ? TRUE : fail(ERROR_INVALID_PASSWORD);
}

namespace cofferplug2 {

PluginMailbox* OpenMailboxObject(const std::shared_ptr<Context>& context, const char* mailbox,
                                 const char* domain, HKEY key) {
    auto* object = new (std::nothrow) PluginMailbox;
    if (object == nullptr)
        return mv::failNull<PluginMailbox>(ERROR_NOT_ENOUGH_MEMORY);
    try {
        // A mailbox opened after a configuration change uses the new schema,
        // not the one of the last database operation.
        context->RefreshAndDropStale();
        object->context = context;
        object->schema = context->schema();
        object->mailbox = mailbox;
        object->domain = domain != nullptr ? domain : "";
        object->key = key;
    } catch (const std::bad_alloc&) {
        delete object;
        return mv::failNull<PluginMailbox>(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!object->LoadRow() && GetLastError() == ERROR_FILE_NOT_FOUND) {
        delete object;
        return mv::failNull<PluginMailbox>(ERROR_FILE_NOT_FOUND);
    }
    return object;
}

} // namespace cofferplug2
