/*
 * node_rules.h - what the configuration tree's nodes decide, apart from the
 * widgets: which leaves a server's format version shows, connecting and
 * reading a server's format version and plug-in masks, the plug-ins a server
 * shows, listing, naming and deleting domains, and the services to restart
 * after a change of directories.
 *
 * Every operation works on an open ServerHandle and answers what the tree
 * does next plus the message to show, if any. Who includes it: the console's
 * widgets and tests (no Qt). Threads: the GUI thread.
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_NODE_RULES_H
#define MERVANE_ADMIN_HELMDESK_MODEL_NODE_RULES_H

#include <optional>
#include <string>
#include <vector>

#include "admin/helmdesk/model/messages.h"
#include "helmpanes.h"

namespace helmdesk {

// ---- Leaves of Configuration, Logs and Schedules.

enum class LeafGroup { Configuration, Logs, Schedules };
enum class LeafKind { Dialog, LogFlags, Folder };
// What follows a dialog's OK.
enum class AfterOk { Nothing, RestartOffer, NewProperties, NewLoggingProperties };

struct LeafRow {
    const char* text;
    const char* tag;    // the node's class name
    int image;          // cell of the small image list
    const char* dialog; // the Helmpanes export it opens, or null
    AfterOk after;
    const LogFlagsRow* flags = nullptr; // a log flags leaf's table
};

// The leaves a group shows for a format version, in order (Configuration
// ends with Logs, Schedules, Services and Plugins).
std::vector<LeafRow> LeavesFor(LeafGroup group, DWORD formatVersion);

// ---- Connecting.

struct Connection {
    ServerHandle* handle = nullptr;
    std::optional<Message> failure;
};
// OpenMailServer on the machine; a missing installation is 61218, any other
// failure the error box 61217 with the code.
Connection ConnectServer(const std::string& machine);

inline constexpr DWORD kHighestFormatVersion = 3;

struct ServerFacts {
    DWORD formatVersion = 0;
    DWORD mailboxMask = 0;
    DWORD rosterMask = 0;
};
// A DWORD server property: counts when read as REG_DWORD or answered from the
// table's default (type 0); another type fails with ERROR_INVALID_DATATYPE.
BOOL ReadDwordProperty(ServerHandle* server, const char* name, DWORD& value);
// The format version (0 when unreadable) and, above 2, the plug-in masks (0
// when unreadable). A version this console cannot handle answers 59228.
std::optional<Message> ReadServerFacts(ServerHandle* server, ServerFacts& facts);
bool HasMailboxPlugin(const ServerFacts& facts, DWORD number);
bool HasRosterPlugin(const ServerFacts& facts, DWORD number);

// ---- Plug-ins.

struct PluginRow {
    bool mailbox = true; // else a membership plug-in
    DWORD number = 0;
    bool canCreate = false;
    bool canRename = false;
    bool configurable = false;
    DWORD memberAccess = 0; // 0, 1 or 2 (any other value)
    HMODULE module = nullptr;
    DWORD iconId = 0;
    DWORD toolbarBitmapId = 0;
    std::string name;  // from the plug-in's string table, "" without one
    std::string label; // "<name> plugin", "anonymous plugin" without a name
};
// The plug-ins the local managers have loaded that the server reports, mailbox
// plug-ins first, each in the managers' order.
std::vector<PluginRow> ListPlugins(ServerHandle* server, const ServerFacts& facts);

// The tip of a plug-in's "create" button: "New <name>", cut to 80
// characters; "" for a plug-in without a name (the default tip then).
std::string PluginButtonTip(const PluginRow& plugin);

// ---- Domains.

// The server's domains, the default domain first (its name even when empty).
std::vector<std::string> ListDomains(ServerHandle* server);

struct NamingOutcome {
    bool accept = false;     // the label becomes name
    bool removeNode = false; // a new node goes
    std::string name;
    std::optional<Message> message;
};
// A domain node's label edit ended with typed (null: cancelled). The name is
// made lower case, checked, and created (or, for the default domain, set).
NamingOutcome NameDomain(ServerHandle* server, const char* typed, bool isDefault, bool isNew);

struct DeletionOutcome {
    bool go = false;         // go on (ask, then destroy)
    bool removeNode = false; // the node leaves the tree
    std::optional<Message> message;
};
// A named domain may be deleted only when it holds no mailbox and no list;
// a count that fails keeps it, with the error box 61241.
DeletionOutcome CheckDomainEmpty(ServerHandle* server, const std::string& name);
// Destroys it: the node goes on success or when the domain no longer exists
// (ERROR_FILE_NOT_FOUND or ERROR_NO_SUCH_DOMAIN); any other failure keeps it.
DeletionOutcome DestroyDomainNamed(ServerHandle* server, const std::string& name);

// ---- Restart offer.

// The services of the list (at most ten) now running (state 4).
std::vector<std::string> RunningServices(ServerHandle* server);

} // namespace helmdesk

#endif
