/*
 * mailbox.h - the mailbox property sheet's model, without Qt: the open
 * mailbox with its address and plug-in, its values read and written through
 * the mailbox manager, and the server switches the pages follow.
 *
 * The password is never read back: the sheet only sets a typed one.
 *
 * Who includes it: the mailbox sheet and its tests. Threads: the caller's
 * (the handle belongs to the thread that opened it). Errors: false with the
 * last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_MAILBOX_H
#define MERVANE_ADMIN_HELMPANES_MODEL_MAILBOX_H

#include <string>
#include <vector>

#include "cofferhub.h"

namespace helmpanes {

// The server properties a sheet's pages follow (0 when unreadable).
struct ServerSwitches {
    DWORD formatVersion = 0;
    bool quotasEnabled = false;
    bool expiryEnabled = false;
};
ServerSwitches ReadServerSwitches(ServerHandle* server);
DWORD ReadServerDword(ServerHandle* server, const char* name);

// The quoted local part, "@" and the domain.
std::string MailboxAddress(const std::string& name, const std::string& domain);

class MailboxRecord {
  public:
    // domain NULL or "": the default domain.
    MailboxRecord(ServerHandle* server, const char* domain, const char* name);
    ~MailboxRecord();
    MailboxRecord(const MailboxRecord&) = delete;
    MailboxRecord& operator=(const MailboxRecord&) = delete;

    // Opens the mailbox (false: "Cannot open mailbox") and reads its plug-in
    // (false with *pluginFailed: "Cannot get information about the plugin").
    bool open(bool* pluginFailed);
    // Closes (publishing the changes) and opens again.
    bool reopen();

    ServerHandle* server() const { return server_; }
    MailboxHandle* handle() const { return mailbox_; }
    const std::string& name() const { return name_; }
    const std::string& domain() const { return domain_; }
    const std::string& address() const { return address_; }
    DWORD pluginNumber() const { return plugin_.PluginNumber; }
    // The plug-in's display name ("" when it has none).
    std::string pluginName() const;

    // Missing values read as "" or 0 and succeed; another type fails.
    bool readString(const char* name, std::string* text) const;
    bool readDword(const char* name, DWORD* value) const;
    bool readMulti(const char* name, std::vector<std::string>* items) const;
    // An empty text deletes the value; empty items are left out.
    bool writeString(const char* name, const std::string& text) const;
    bool writeDword(const char* name, DWORD value) const;
    bool writeMulti(const char* name, const std::vector<std::string>& items) const;
    bool setPassword(const std::string& password) const;

  private:
    bool readRaw(const char* name, DWORD wanted, std::vector<char>* data) const;

    ServerHandle* server_;
    std::string name_, domain_, address_;
    MailboxHandle* mailbox_ = nullptr;
    MailboxPluginInfo plugin_{};
};

} // namespace helmpanes

#endif
