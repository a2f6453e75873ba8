/*
 * mailbox.h - Cofferplug3Mailbox, the RADIUS store's working object: one per
 * open mailbox and one per entry that needs the configuration. It asks the
 * RADIUS server (through Radwarden) whether a user exists and whether a
 * password is right, and keeps the answers below the mailbox's key in
 * "QorParameters": the existence answer with its time and, in Worldgroup
 * mode, the user's keys, and the last password the server accepted, sealed.
 *
 * The cached password stands in only while the server gives no usable
 * answer, only for the very password given now (compared by keyed digest),
 * only for QORPasswordLifetime minutes after the server took it (its time in
 * "QORMBInfoTime"), and never after the server refused a password of the
 * user: a refusal deletes it.
 *
 * Who includes it: Cofferplug3's own sources (C++ only).
 * Threads: an object belongs to one thread at a time; a request blocks its
 * thread up to the configured wait. Errors: false with the last error; the
 * manager's error text says why when the store is not configured.
 * Ownership: the mailbox key belongs to the manager; passwords in clear live
 * only on the stack and are wiped.
 */
#ifndef MERVANE_COFFERPLUG3_MAILBOX_H
#define MERVANE_COFFERPLUG3_MAILBOX_H

#include <cstdint>
#include <string>

#include "mailbox_plugin.h"
#include "plugins/mailbox/cofferplug3/config.h"
#include "radwarden.h"

namespace cofferplug3 {

// The longest password cached: the sealed form is sized for it.
constexpr size_t kCachedPasswordMax = 64;

class Cofferplug3Mailbox {
  public:
    explicit Cofferplug3Mailbox(ServerHandle* server);
    virtual ~Cofferplug3Mailbox() = default;
    Cofferplug3Mailbox(const Cofferplug3Mailbox&) = delete;
    Cofferplug3Mailbox& operator=(const Cofferplug3Mailbox&) = delete;

    bool LoadConfig() { return config_.Load(server_); }
    const Config& config() const { return config_; }

    BOOL Open(const char* name, const char* domain, HKEY mailboxKey);
    BOOL GetProperty(const char* property, void* buffer, DWORD* length, DWORD* type);
    BOOL ValidPassword(const char* password);
    // The last password the server accepted, while within its lifetime;
    // false when there is none.
    bool CachedPassword(std::string& password) const;
    // Asks the server whether a mailbox may be made for the user.
    BOOL AutoCreate(const char* name, const char* domain, const char* password);

  private:
    // A request owned until the scope ends; Radwarden's status otherwise.
    class Request {
      public:
        ~Request() { Radwarden_CloseRequest(handle); }
        RadiusRequest handle = nullptr;
    };
    WORD NewRequest(const std::string& user, const char* password, Request& request);
    void AddWorldgroupOptions(Request& request);
    bool KeyHeld(Request& request, const std::string& option);
    std::string OptionValue(Request& request, const char* option);
    WORD Send(Request& request, DWORD& result);
    void ParseReply(Request& request);
    void LoadCache();
    void SaveCache();
    void StoreCachedPassword(const char* password);
    void DropCachedPassword();
    bool mayUseMail() const { return hasMailKey_ && !hasNotMailKey_; }
    bool aliasSet() const;

    ServerHandle* server_;
    Config config_;
    std::string name_;
    std::string domain_;
    HKEY mailboxKey_ = nullptr;
    bool hasMailKey_ = false, hasNotMailKey_ = false, hasRejectKey_ = false, hasDeleteKey_ = false,
         hasMailCopyKey_ = false, hasPop3Key_ = false, hasImap4Key_ = false;
    bool passwordAccepted_ = false;
    std::string realAddress_;
    std::string wgUserId_;
    std::string wgAlias_;
    uint32_t lastRadiusCheck_ = 0;
};

} // namespace cofferplug3

struct PluginMailbox : cofferplug3::Cofferplug3Mailbox {
    using Cofferplug3Mailbox::Cofferplug3Mailbox;
};

#endif
