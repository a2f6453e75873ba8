/*
 * roster.h - the mail-list property sheet's model, without Qt: the open list
 * with its plug-in record and the server's registry format, the list
 * property operations, and the values of the general, messages, security,
 * digest and header script pages with their encodings and validation.
 *
 * Writes of one press: the sheet runs every shown page's writes as one press
 * (RosterSheetModel::writePress over press.h; write* answer false at the
 * first failure, naming the property), and the press either commits (each
 * page then takes its written values as loaded) or rolls back (nothing of
 * the press stays, loaded values and the edits stay as they were).
 *
 * Fields that decide what runs or is trusted on the server (the agents'
 * command lines, the header script, Trusted) are written only when the
 * owner check allowed editing them; the check is injected for tests.
 *
 * Who includes it: the roster sheet and its tests. Threads: the caller's
 * (the application's). Errors: false with the last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_ROSTER_H
#define MERVANE_ADMIN_HELMPANES_MODEL_ROSTER_H

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/boundary.h"
#include "rosterhub.h"

namespace helmpanes {

// The writer of one list property (SetMailingListProperty; tests put a
// failing one in its place).
using ListPropertyWriter = std::function<BOOL(MailingListHandle* list, DWORD type, const char* name,
                                              const void* data, DWORD size)>;
// The owner check (MayActAsInstallationOwner by default).
using OwnerCheck = std::function<bool(ServerHandle* server)>;

struct RosterHooks {
    ListPropertyWriter writer;
    OwnerCheck ownerCheck;
};

// A list name at least 8 characters long that ends with "-digest" (any case).
bool IsDigestListName(const std::string& name);

// ReplyToList: 0 off, 1 on, 2 forced.
DWORD EncodeReplyToList(bool reply, bool force);
// WhoCanSend radio order: Anyone 2, Members 1, Members and digesters 4,
// Moderators 3; the index of the radio (0..3) of a value, -1 for none.
int WhoCanSendIndex(DWORD value);
DWORD WhoCanSendValue(int index);

// The digest frequencies: code and label in table order.
struct DigestFrequency {
    const char* code;
    const char* label;
};
const std::array<DigestFrequency, 18>& DigestFrequencies();
// The row of a stored code (case ignored; "" reads as "1D"); -1 for none.
int DigestFrequencyRow(const std::string& code);

// The leading decimal number of a text (optional sign, digits; none is 0),
// clamped to the range of a 64-bit integer.
long long LeadingNumber(const std::string& text);
std::string Trimmed(const std::string& text);

// One failed write of a press.
struct WriteFailure {
    std::string property;
    DWORD error = 0;
};

// The open list and the property operations every page uses.
class RosterSheetModel {
  public:
    RosterSheetModel(ServerHandle* server, std::string domain, std::string listName,
                     RosterHooks hooks = {});
    ~RosterSheetModel();
    RosterSheetModel(const RosterSheetModel&) = delete;
    RosterSheetModel& operator=(const RosterSheetModel&) = delete;

    // Opens the list and reads its plug-in record and the registry format;
    // false with the message to show ("Cannot open mail list %1." ...) and
    // the last error.
    bool open(std::string* failurePrefix);
    // Closes the handle (the plug-in writes pending member changes) and
    // opens it again; false with the last error of the step that failed.
    bool closeAndReopen(bool* closeFailed);
    // Closes the handle; false with the last error when pending changes were not kept.
    bool close();

    ServerHandle* server() const { return server_; }
    MailingListHandle* list() const { return list_; }
    const std::string& listName() const { return listName_; }
    const std::string& address() const { return address_; }
    DWORD formatVersion() const { return formatVersion_; }
    const MembershipPluginInfo& pluginInfo() const { return info_; }
    bool isDigest() const { return IsDigestListName(listName_); }
    bool hasDigestList() const;
    // Whether the privileged fields may be edited and written.
    bool mayEditPrivileged() const { return privileged_; }
    // The plug-in's name (its string NameStringId), "" when it has none.
    std::string pluginName() const;
    // The server's local domain names (DomainNamesAreLocal).
    std::vector<std::string> localDomainNames() const;

    std::string readText(const char* name) const;
    DWORD readNumber(const char* name) const;
    // Write when changed; false with failure filled at the first failed write.
    bool writeText(const char* name, const std::string& loaded, const std::string& value,
                   WriteFailure* failure);
    bool writeNumber(const char* name, DWORD loaded, DWORD value, WriteFailure* failure);
    bool writeFlag(const char* name, DWORD loaded, DWORD value, WriteFailure* failure);

    // Runs writes as one press: all of them land or none does. False with
    // failure filled (no property when the transaction itself failed).
    bool writePress(const std::function<bool(WriteFailure*)>& writes, WriteFailure* failure);

  private:
    ServerHandle* server_;
    std::string domain_, listName_, address_;
    RosterHooks hooks_;
    MailingListHandle* list_ = nullptr;
    DWORD formatVersion_ = 0;
    MembershipPluginInfo info_{};
    bool privileged_ = false;
};

// The general page's values.
struct GeneralValues {
    DWORD userJoinAllowed = 0, userLeaveAllowed = 0;
    DWORD replyToList = 0;
    std::string moderator, bouncesTo;
    DWORD bounceAction = 0, whoCanSend = 1;
    std::string domain, commandLine, requestCommandLine;
    DWORD maxMessageSize = 0, localLanguageJournal = 0, logRequestCommands = 0,
          noMultipleCommands = 0, moderatorControlJoin = 0, moderatorControlLeave = 0,
          moderatorControlContent = 0, notifyOnNewMember = 0, notifyOnMemberLeave = 0, disable = 0;

    void load(const RosterSheetModel& sheet);
    // Writes every changed property in the page's order; the privileged
    // ones only when the sheet allows them.
    bool write(RosterSheetModel& sheet, const GeneralValues& loaded, WriteFailure* failure) const;
};

// The validation of the general page, in its order.
enum class GeneralCheck { Ok, ModeratorsMissing, ModeratorControlsMissing, SizeInvalid, Reminder };
struct GeneralInput {
    bool moderatorsOnly = false;      // "M&oderators" checked
    bool anyModeratorControl = false; // Joining, Leaving or Content checked
    std::string moderators, maxSize;  // as typed
    bool sendTo = false;              // "&Send to:" checked
    std::string bouncesTo;
    // The non-delivery choice and address are as the list holds them. A list
    // that names no address (a new list has no BounceAction) sends its
    // reports to its domain's postmaster; the reminder is for an
    // administrator who makes that choice, not for the list's own state.
    bool bouncesAsLoaded = false;
};
// The first failing check; Reminder when only the bounce reminder is to be asked.
GeneralCheck CheckGeneral(const GeneralInput& input);
extern const char* const kModeratorsMissingText;
extern const char* const kModeratorControlsMissingText;
extern const char* const kSizeInvalidText;
extern const char* const kBounceReminderText;
extern const char* const kBounceReminderCaption;
// Where a list's reports go when it names no address.
extern const char* const kPostmasterBounces;

struct DigestValues {
    std::string frequency, subject;
    DWORD contents = 0;
    void load(const RosterSheetModel& sheet);
    // frequencyRow -1 writes no frequency.
    bool write(RosterSheetModel& sheet, const DigestValues& loaded, int frequencyRow,
               WriteFailure* failure) const;
};

// The five texts of the messages page, in the drop-down's order.
struct MessageTexts {
    static constexpr int kCount = 5;
    static const char* const kLabels[kCount];
    static const char* const kProperties[kCount];
    std::array<std::string, kCount> texts;
    DWORD trusted = 0;
    void load(const RosterSheetModel& sheet);
    bool write(RosterSheetModel& sheet, const MessageTexts& loaded, WriteFailure* failure) const;
};

struct SecurityValues {
    std::string ignoreMessagesFrom, ignoreCommandsFrom;
    DWORD enableReview = 0, enableExtendedCommands = 0;
    void load(const RosterSheetModel& sheet);
    bool write(RosterSheetModel& sheet, const SecurityValues& loaded, WriteFailure* failure) const;
};

struct ScriptValues {
    std::string headerScript;
    void load(const RosterSheetModel& sheet);
    bool write(RosterSheetModel& sheet, const ScriptValues& loaded, WriteFailure* failure) const;
};

} // namespace helmpanes

#endif
