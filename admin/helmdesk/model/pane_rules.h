/*
 * pane_rules.h - what the right pane's list views decide, apart from the
 * widgets: the mailbox and mail-list name rules, the rows a domain lists and
 * the settings their columns show, column order for sorting, copying a
 * record's writable properties, copying a mailbox, the access-key toggles,
 * and the directory rules (which list directories may be deleted, moving a
 * directory without ever replacing one).
 *
 * Operations that tell the user something along the way take a Teller: it
 * shows the message and answers the box's result (IDOK, IDYES ...).
 * Who includes it: the console's widgets and tests (no Qt). Threads: the GUI
 * thread.
 */
#ifndef MERVANE_ADMIN_HELMDESK_MODEL_PANE_RULES_H
#define MERVANE_ADMIN_HELMDESK_MODEL_PANE_RULES_H

#include <functional>
#include <string>
#include <vector>

#include "admin/helmdesk/model/messages.h"
#include "cofferhub.h"
#include "realmhub.h"
#include "rosterhub.h"

namespace helmdesk {

using Teller = std::function<int(const Message&)>;
inline constexpr int kBoxResultOk = 1, kBoxResultCancel = 2, kBoxResultYes = 6, kBoxResultNo = 7;

// The plain messages of a domain's mailbox and mail-list limits.
inline constexpr unsigned kMailboxLimitMessage = 61257, kListLimitMessage = 61279;

// ---- Names.

// 1 to 64 characters (above 32 only from format version 3), a letter or
// digit first, letters, digits, ".", "-", "_" only, no "-request" ending.
bool ValidMailboxName(const std::string& name, DWORD formatVersion);
// The same over 1 to 255 characters, whatever the format version.
bool ValidMailingListName(const std::string& name);
// The server's RegistryFormatVersion, 0 when it cannot be read.
DWORD ServerFormatVersion(ServerHandle* server);

// ---- Rows.

struct RowName {
    std::string name;
    DWORD type = 0; // the mailbox's store plug-in or the list's membership plug-in
};
// One enumeration pass; any failure ends it, and one other than the end of
// the list is told through *failure (0 when the pass read the whole list).
std::vector<RowName> ListMailboxes(ServerHandle* server, const std::string& domain,
                                   DWORD* failure = nullptr);
std::vector<RowName> ListMailingLists(ServerHandle* server, const std::string& domain,
                                      DWORD* failure = nullptr);
// What a pane says in place of its count when its list could not be read:
// that the server cannot be reached, or the failure's own text.
std::string ListFailureText(DWORD failure, const std::string& server);

struct MailboxFields {
    bool loaded = false;
    std::string fullName;
    DWORD privilege = 0;
    std::string forwardTo;
    DWORD dontDeliver = 0;
    DWORD autoReply = 0;
};
MailboxFields ReadMailboxFields(ServerHandle* server, const std::string& domain,
                                const std::string& name);
// Column texts 1 to 5 ("" for another column).
std::string MailboxColumnText(const MailboxFields& fields, int column);
// The order of two loaded rows by column, before the pane's direction.
int CompareMailboxRows(const RowName& a, const MailboxFields& fa, const RowName& b,
                       const MailboxFields& fb, int column);

struct RosterFields {
    bool loaded = false;
    std::string moderator;
    DWORD bounceAction = 0;
    std::string bouncesTo;
    DWORD whoCanSend = 0;
};
RosterFields ReadRosterFields(ServerHandle* server, const std::string& domain,
                              const std::string& name);
// Column texts 2 to 4 (column 1, the plug-in's name, is the pane's).
std::string RosterColumnText(const RosterFields& fields, int column);
int CompareRosterRows(const RowName& a, const RosterFields& fa, const RowName& b,
                      const RosterFields& fb, int column);

// ---- Copying.

// Reads or writes one property of an open record (the Get/Set property
// functions of the mailbox or the mail-list manager bound to a handle).
using PropertyGetter =
    std::function<BOOL(const char* name, void* buffer, DWORD* size, DWORD* type)>;
using PropertySetter =
    std::function<BOOL(DWORD type, const char* name, const void* data, DWORD size)>;

// Copies each writable row of the table from source to destination; each
// failure tells 61259 and copying goes on. Empty strings of a multi-string
// are dropped. Answers the number of failures.
int CopyWritableProperties(const PropertyRule* table, const PropertyGetter& source,
                           const PropertySetter& destination, const std::string& newName,
                           const Teller& tell);

struct CopyTarget {
    ServerHandle* server = nullptr;
    std::string domain;
    std::string name;
};
// The mailbox pane's copy: creates the new mailbox with the source's store
// plug-in, copies its writable properties and its password. False when the
// new mailbox was not made (told).
bool CopyMailbox(ServerHandle* server, const std::string& domain, const RowName& row,
                 const CopyTarget& target, DWORD formatVersion, const PropertyRule* table,
                 const Teller& tell);
// The mail-list pane's copy: the list, its writable properties and its
// membership plug-in's configuration.
bool CopyMailingList(ServerHandle* server, const std::string& domain, const RowName& row,
                     const CopyTarget& target, const PropertyRule* table, const Teller& tell);

// What a failed create of a mailbox or a mail list tells: that the name is
// taken, that the domain's limit is reached, or the error.
Message MailboxCreateFailure(DWORD code, const std::string& name);
Message ListCreateFailure(DWORD code, const std::string& name);

// ---- Directories.

// Asks 61267, then renames old to new without ever replacing: a missing
// parent is made, an empty new directory (the one the create just made) is
// removed first, a non-empty one refuses. A failed rename tells 61268.
enum class DirectoryMove { Declined, Moved, Failed };
DirectoryMove OfferDirectoryMove(const std::string& oldDir, const std::string& newDir,
                                 const Teller& tell);
// The rename itself, with the last error on failure.
bool RenameDirectoryNoReplace(const std::string& oldDir, const std::string& newDir);

// A list directory the console may delete: absolute, without "." or ".."
// components, neither "/" nor a child of it, and a directory itself (a link
// is not followed).
bool DeletableListDirectory(const std::string& path);

// Moves the mailbox's directory to the copy's on the local machine. False
// only when the offered rename was accepted and failed: the old mailbox must
// then stay.
bool MoveMailboxDirectory(ServerHandle* server, const std::string& domain, const std::string& name,
                          const CopyTarget& target, const Teller& tell);
bool MoveListDirectories(ServerHandle* server, const std::string& domain, const std::string& name,
                         const CopyTarget& target, const Teller& tell);
// The list's directories that a delete may offer (each "" when dropped).
void ListDirectoriesToDelete(ServerHandle* server, const std::string& domain,
                             const std::string& name, std::string& listDir,
                             std::string& requestDir);

// ---- Access keys.

// The stored MbxAccessKeys completed with "X" to eight characters.
std::string CompleteStoredKeys(const std::string& stored);
// What the dialog changed: for positions 0-6, whether the box was toggled and
// its new state.
struct AccessKeyToggles {
    bool toggled[7] = {};
    bool on[7] = {};
};
// Boxes start as the effective keys hold "1"; toggled are those that differ.
AccessKeyToggles TogglesFrom(const std::string& effective, const bool boxes[7]);
// The stored string with only the toggled positions set ("1" or "0").
std::string ApplyToggles(const std::string& stored, const AccessKeyToggles& toggles);

} // namespace helmdesk

#endif
