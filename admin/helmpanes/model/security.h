/*
 * security.h - the security sheet's model, without Qt: the Protocol page's
 * SMTP rules (flags, limits, mask lists, blocklist server) read when the
 * page opens, checked whole and written in one hive transaction; and the
 * Web Management page's reset of every domain to the server defaults (its
 * permission values are web_permissions.h's).
 *
 * Who includes it: the security sheet, its tests and the benchmark.
 * Threads: the caller's. Errors: Failed / false with the last error set and
 * nothing written.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_SECURITY_H
#define MERVANE_ADMIN_HELMPANES_MODEL_SECURITY_H

#include <string>
#include <vector>

#include "admin/helmpanes/model/server_settings.h"

namespace helmpanes {

// The Protocol page's flags in the order an apply writes them, with their boxes.
enum ProtocolFlag {
    kLookupIncomingCalls,
    kAcceptUnknownSmtpHosts,
    kAuthIpOpenForRelay,
    kRblEnabled,
    kNoThirdParyRelay,
    kLookupReturnPath,
    kSmtpAuthEnabled,
    kVrfyMode,
    kProtocolFlags
};
struct ProtocolFlagRow {
    const char* name;
    const char* control;
};
extern const ProtocolFlagRow kProtocolFlagRows[kProtocolFlags];

// Its numbers: the field, the box that enables the range check (none for
// the delay, checked while either slowdown box is) and the bounds.
enum ProtocolNumber {
    kMaxSmtpRecipients,
    kSlowdownValid,
    kSlowdownInvalid,
    kDelay,
    kProtocolNumbers
};
struct ProtocolNumberRow {
    const char* name;
    const char* field;
    DWORD low, high;
};
extern const ProtocolNumberRow kProtocolNumberRows[kProtocolNumbers];

// Its mask lists in write order, with their buttons.
enum ProtocolList { kRejectAddresses, kRejectFrom, kRelayFrom, kRelayTo, kProtocolLists };
struct ProtocolListRow {
    const char* name;
    const char* button;
    const char* title;
    DWORD helpTopic;
    bool unfiltered;
};
extern const ProtocolListRow kProtocolListRows[kProtocolLists];

// A number field: "none" 0, any letter 0xFFFFFFFF, else its leading number.
DWORD ReadSecurityNumber(const std::string& text, std::string* trimmed = nullptr);

struct ProtocolValues {
    bool flags[kProtocolFlags] = {};
    DWORD numbers[kProtocolNumbers] = {};
    std::string lists[kProtocolLists];
    std::string rblDomain;
};

// What the page holds at an apply: the boxes, the number fields' texts with
// their check boxes (maximum, valid, invalid), the working lists, the RBL text.
struct ProtocolEdit {
    bool flags[kProtocolFlags] = {};
    std::string numberTexts[kProtocolNumbers];
    bool numberChecked[3] = {};
    std::string lists[kProtocolLists];
    std::string rblDomain;
};

class ProtocolSettings {
  public:
    explicit ProtocolSettings(ServerHandle* server);
    const ProtocolValues& stored() const { return stored_; }
    DWORD formatVersion() const { return formatVersion_; }

    // Host masks asked for while host names are not looked up.
    bool needsLookupQuestion(const ProtocolEdit& edit) const;
    // Every range first; then every change in one transaction.
    SaveResult apply(const ProtocolEdit& edit, Refusal* why);

  private:
    ServerHandle* server_;
    ProtocolValues stored_;
    DWORD formatVersion_;
};

// UseSvrRemoteSecurity 1 in every domain, the default domain included: one
// enumeration, one transaction. A domain that does not open is skipped.
bool ResetDomainsToServerDefault(ServerHandle* server);

} // namespace helmpanes

#endif
