/*
 * mailbox.h - a database mailbox object: the PluginMailbox handed to the
 * manager, with its row fetched once and answered from memory.
 *
 * Who includes it: Cofferplug2's sources and tests only.
 * Threads: an object is used by the one caller that opened it; its database
 * work runs under the context's lock. It shares ownership of its context and
 * of the schema it was opened with.
 * Errors: false with the thread's last error (ERROR_FILE_NOT_FOUND for a
 * missing row, 0xE11xxxxx for database failures, ERROR_INVALID_PASSWORD).
 */
#ifndef MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_MAILBOX_H
#define MERVANE_PLUGINS_MAILBOX_COFFERPLUG2_MAILBOX_H

#include <memory>
#include <string>

#include "mailbox_plugin.h"
#include "plugins/mailbox/cofferplug2/context.h"

struct PluginMailbox {
    static constexpr DWORD kMagic = 0x4D424432; // cleared when freed
    DWORD magic = kMagic;
    std::shared_ptr<cofferplug2::Context> context;
    std::shared_ptr<const cofferplug2::Schema> schema;
    std::string mailbox;
    std::string domain;
    HKEY key = nullptr; // the manager's; kept, never used or closed
    bool loaded = false;
    cofferplug2::RowData row;

    ~PluginMailbox();
    bool LoadRow();
    BOOL GetProperty(const char* name, void* buffer, DWORD* length, DWORD* type);
    BOOL SetProperty(DWORD type, const char* name, const void* data);
    BOOL GetPassword(std::string& password);
    BOOL StorePassword(const char* password);
    BOOL ChangePassword(const char* oldPassword, const char* newPassword);
    BOOL ValidPassword(const char* password);
};

namespace cofferplug2 {

// Makes the object for the context's current schema and loads its row: null
// with ERROR_FILE_NOT_FOUND when the row is missing; any other failure still
// answers the object, which loads at its next use.
PluginMailbox* OpenMailboxObject(const std::shared_ptr<Context>& context, const char* mailbox,
                                 const char* domain, HKEY key);

} // namespace cofferplug2

#endif
