/*
 * web_permissions.h - what the domain administrators of the web pages and the
 * management server may do, without Qt: the names of every permission value
 * (a domain's own and the server's default beside it), the twelve mailbox
 * permission rows, the allowed plug-in lists ("30": plug-ins 3 and 0), and a
 * scope that reads and writes them on one domain or on the server.
 *
 * The server default of the message-lifetime permission is
 * DomSecAllowSetMbxLifeTime and that of the mailbox-lifetime permission
 * DomSecAllowSetMsgLifeTime: every reader of the values relies on that
 * pairing, so the tables keep it.
 *
 * Who includes it: the permission dialogs, the domain sheet's Security page,
 * the server security sheet and their tests. Threads: the caller's (handles
 * belong to the thread that opened them). Errors: writes answer false with
 * the last error set and nothing written.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_WEB_PERMISSIONS_H
#define MERVANE_ADMIN_HELMPANES_MODEL_WEB_PERMISSIONS_H

#include <string>
#include <vector>

#include "helmhub.h"
#include "realmhub.h"

namespace helmpanes {

// One permission: its row label, the domain's value and the server's default.
struct PermissionName {
    const char* label;
    const char* domainValue;
    const char* serverValue;
};

// Dialog 223's rows, in order.
inline constexpr int kDomainPropertyCount = 7;
extern const PermissionName kDomainPropertyPermissions[kDomainPropertyCount];
// Dialog 222's two boxes: assign new domain users, modify synonyms.
extern const PermissionName kDomainOperationPermissions[2];
// The allowed plug-in lists of dialog 219.
extern const PermissionName kMailboxPluginList;
extern const PermissionName kListPluginList;

// A row of dialog 226: one privilege level (0 not privileged, 1 domain) may
// change one group of mailbox properties. value is 0 or 1.
struct MailboxPermissionRow {
    const char* domainValue;
    const char* serverValue;
    const char* label;
    DWORD value;
    int level;
};
// The twelve rows, level 0 first, every value 0.
std::vector<MailboxPermissionRow> MailboxPermissionRows();

// Where the values are read and written: one domain's own values, or the
// server's defaults.
class PermissionScope {
  public:
    static PermissionScope OfServer(ServerHandle* server);
    static PermissionScope OfDomain(DomainHandle* domain);

    bool isServer() const { return domain_ == nullptr; }
    ServerHandle* server() const { return server_; }
    const char* nameOf(const PermissionName& permission) const {
        return isServer() ? permission.serverValue : permission.domainValue;
    }
    const char* nameOf(const MailboxPermissionRow& row) const {
        return isServer() ? row.serverValue : row.domainValue;
    }

    // Nonzero reads as 1; missing or unreadable as 0.
    DWORD readFlag(const char* name) const;
    // Missing or unreadable: "".
    std::string readText(const char* name) const;

    // The values of one press, written together.
    struct Write {
        const char* name;
        bool isText;
        DWORD flag;
        std::string text;
    };
    // Every write in one hive transaction: all land, or none does and *failed
    // names the value that failed (the last error set).
    bool writeAll(const std::vector<Write>& writes, const char** failed = nullptr) const;

  private:
    PermissionScope(ServerHandle* server, DomainHandle* domain)
        : server_(server), domain_(domain) {}
    ServerHandle* server_;
    DomainHandle* domain_;
};

// One plug-in of dialog 219: its number, display name and tick.
struct PluginChoice {
    DWORD number;
    std::string name;
    bool allowed;
};
enum class PluginKind { Membership = 0, Mailbox = 1 };
// The loaded plug-ins of kind in the enumeration's order (highest number
// first), each ticked when its number occurs in listText; a name missing
// reads "anonymous". Empty when the enumeration fails.
std::vector<PluginChoice> ListPluginChoices(ServerHandle* server, PluginKind kind,
                                            const std::string& listText);
// The numbers of the ticked plug-ins, one after the other, in list order.
std::string PluginListText(const std::vector<PluginChoice>& choices);

} // namespace helmpanes

#endif
