// The five server settings dialogs' properties: read once, checked, written whole.
#include "admin/helmpanes/model/server_settings.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/owner.h"
#include "admin/helmpanes/model/property_batch.h"
#include "admin/helmpanes/model/text_file.h"

namespace helmpanes {

namespace {

// MaxMessageSize and AddressRewriteMode are read and written under this name, the other properties
// with nullptr. Reading and writing must agree on it.
const char* const kIntakegate = "Intakegate";

// A directory read into the dialog's 261 bytes; a longer one reads empty.
std::string readDirectory(ServerHandle* server, const char* name) {
    char buffer[261] = {};
    DWORD size = sizeof buffer, type = 0;
    if (!GetMailServerProperty(server, nullptr, name, buffer, &size, &type))
        return {};
    // Makes sure the text ends even if the value filled all 261 bytes.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

std::string readText(ServerHandle* server, const char* name) {
    return ReadServerString(server, nullptr, name, 256).value_or(std::string());
}

} // namespace

// Answers true when the path is refused, with *why filled in. An empty path passes, so a setting
// can be cleared; "var/spool" is refused.
bool RefuseRelativePath(const std::string& path, int control, const char* field, Refusal* why) {
    if (path.empty() || path[0] == '/')
        return false;
    *why = {control,
            std::string("The ") + field + " must be an absolute path (beginning with \"/\")."};
    return true;
}

// Picks the program out of a command line so that its path can be checked: /usr/bin/agent -x gives
// /usr/bin/agent. Quotes allow blanks in the path, and an empty command gives an empty program.
std::string CommandProgram(const std::string& command) {
    std::string text = TrimBlanks(command);
    if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
        size_t end = text.find(text[0], 1);
        // The text starts after the opening quote, so its length is end - 1: in "/a b" -x the
        // closing quote is at 5 and four characters are taken. Without a closing quote, everything
        // after the opening one is the program.
        return text.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    size_t end = 0;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
        ++end;
    return text.substr(0, end);
}

// *value is set only on success and *why only on refusal. high must fit a DWORD, since the number
// is narrowed at the end.
bool ReadRangeField(const std::string& text, unsigned long long low, unsigned long long high,
                    const char* notNumber, int control, DWORD* value, Refusal* why) {
    std::string digits = TrimBlanks(text);
    // Nineteen digits still fit in an unsigned 64-bit number, so strtoull cannot overflow and the
    // range check sees the true value. Signs are refused here, leading zeros are not: "007" reads
    // as 7.
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        *why = {control, notNumber};
        return false;
    }
    unsigned long long number = std::strtoull(digits.c_str(), nullptr, 10);
    if (number < low || number > high) {
        *why = {control, "Please enter an integer between " + std::to_string(low) + " and " +
                             std::to_string(high) + "."};
        return false;
    }
    *value = static_cast<DWORD>(number);
    return true;
}

// Whether the command may be edited is settled once, here, and holds for every save of this
// object.
AgentsSettings::AgentsSettings(ServerHandle* server)
    : server_(server), command_(readText(server, "IncomingMailCmd")),
      archive_(readText(server, "ArchiveDir")), mayEditCommand_(MayActAsInstallationOwner(server)) {
}

SaveResult AgentsSettings::save(const std::string& commandText, const std::string& archiveText,
                                Refusal* why) {
    // Only the installation's owner may change what runs for every message.
    std::string command = mayEditCommand_ ? TrimBlanks(commandText) : command_;
    std::string archive = TrimBlanks(archiveText);
    // Without the right to edit, command equals command_ by now, so a typed command is dropped
    // silently and only the archive can change.
    bool newCommand = command != command_, newArchive = archive != archive_;
    if (!newCommand && !newArchive)
        return SaveResult::Unchanged;
    // Only changed values are checked, so a relative path already stored does not block a change
    // to the other field. The command is checked first, and *why describes the first refusal only.
    if ((newCommand &&
         RefuseRelativePath(CommandProgram(command), 1044, "incoming mail agent's program", why)) ||
        (newArchive && RefuseRelativePath(archive, 1046, "archive directory", why)))
        return SaveResult::Refused;
    PropertyBatch batch(server_);
    if (newCommand)
        batch.text(nullptr, "IncomingMailCmd", command);
    if (newArchive)
        batch.text(nullptr, "ArchiveDir", archive);
    if (!batch.commit())
        return SaveResult::Failed;
    // The new values become the basis for comparison only after the commit, so a failed save can
    // simply be repeated.
    command_ = command;
    archive_ = archive;
    return SaveResult::Saved;
}

// When hasInbox() is false, MailInBoxDir is not read and inbox_ stays empty.
DirectorySettings::DirectorySettings(ServerHandle* server)
    : server_(server), formatVersion_(ReadServerDword(server, nullptr, "RegistryFormatVersion", 0)),
      spool_(readDirectory(server, "MailSpoolDir")),
      inbox_(hasInbox() ? readDirectory(server, "MailInBoxDir") : std::string()) {}

// The paths are compared and stored as given, not trimmed, so one with a leading blank is refused
// as relative.
SaveResult DirectorySettings::save(const std::string& spool, const std::string& inbox,
                                   Refusal* why) {
    bool newSpool = spool != spool_, newInbox = hasInbox() && inbox != inbox_;
    if (!newSpool && !newInbox)
        return SaveResult::Unchanged;
    if ((newSpool && RefuseRelativePath(spool, 1018, "mail spool directory", why)) ||
        (newInbox && RefuseRelativePath(inbox, 1017, "mailbox directory template", why)))
        return SaveResult::Refused;
    PropertyBatch batch(server_);
    if (newSpool)
        batch.text(nullptr, "MailSpoolDir", spool);
    if (newInbox)
        batch.text(nullptr, "MailInBoxDir", inbox);
    if (!batch.commit())
        return SaveResult::Failed;
    spool_ = spool;
    // Without hasInbox() the inbox argument was ignored, so it must not enter the snapshot either.
    if (newInbox)
        inbox_ = inbox;
    return SaveResult::Saved;
}

MiscSettings::MiscSettings(ServerHandle* server) : server_(server) {
    loaded_.pop3AddStatus = ReadServerFlag(server, nullptr, "Pop3AddStatus");
    loaded_.removeMbxDir = ReadServerFlag(server, nullptr, "RemoveMbxDir");
    loaded_.autoDelMailboxes = ReadServerFlag(server, nullptr, "AutoDelMailboxes");
    loaded_.noUnauthenticatedEtrn = ReadServerFlag(server, nullptr, "NoUnauthenticatedEtrn");
    loaded_.maxMessageSize = ReadServerDword(server, kIntakegate, "MaxMessageSize", 0);
    loaded_.addressRewriteMode = ReadServerDword(server, kIntakegate, "AddressRewriteMode", 0);
}

// values is a copy because its maxMessageSize is replaced by the number read from sizeText;
// whatever the caller put there is ignored. The limit of 4000000000 still fits a DWORD.
SaveResult MiscSettings::save(MiscValues values, const std::string& sizeText, Refusal* why) {
    if (!ReadRangeField(sizeText, 0, 4000000000ull, "Please enter a positive integer.", 1007,
                        &values.maxMessageSize, why))
        return SaveResult::Refused;
    PropertyBatch batch(server_);
    // Queues a flag only when it differs from the loaded one, so unchanged properties are left out
    // of the batch.
    auto flag = [&](bool now, bool was, const char* name) {
        if (now != was)
            batch.dword(nullptr, name, now ? 1 : 0);
    };
    flag(values.pop3AddStatus, loaded_.pop3AddStatus, "Pop3AddStatus");
    flag(values.removeMbxDir, loaded_.removeMbxDir, "RemoveMbxDir");
    flag(values.autoDelMailboxes, loaded_.autoDelMailboxes, "AutoDelMailboxes");
    flag(values.noUnauthenticatedEtrn, loaded_.noUnauthenticatedEtrn, "NoUnauthenticatedEtrn");
    if (values.maxMessageSize != loaded_.maxMessageSize)
        batch.dword(kIntakegate, "MaxMessageSize", values.maxMessageSize);
    if (values.addressRewriteMode != loaded_.addressRewriteMode)
        batch.dword(kIntakegate, "AddressRewriteMode", values.addressRewriteMode);
    // There is no Unchanged answer here: the batch is committed even when nothing was queued.
    if (!batch.commit())
        return SaveResult::Failed;
    loaded_ = values;
    return SaveResult::Saved;
}

QuotaSettings::QuotaSettings(ServerHandle* server) : server_(server) {
    loaded_.enabled = ReadServerFlag(server, nullptr, "QuotasEnabled");
    loaded_.copyPostmaster = ReadServerFlag(server, nullptr, "QuotaCopyPostmaster");
    loaded_.warningGap = ReadServerDword(server, nullptr, "QuotaMinWarningMsgGap", 1);
    siteSize_ = ReadServerDword(server, nullptr, "QuotaSiteMsgSize", 0);
    siteMessages_ = ReadServerDword(server, nullptr, "QuotaSiteNoMsgs", 0);
    lastChecked_ = ReadServerDword(server, nullptr, "QuotaSiteLastChecked", 0);
}

// The time of the last check is in seconds since 1970 and shown as local time in the locale's
// format. "unknown" remains when it is 0 or cannot be converted or formatted. With 12 and 3 the
// first line reads "Mailboxes contain: 12Kb (3 messages)".
std::string QuotaSettings::siteTotals() const {
    std::string when = "unknown";
    time_t at = static_cast<time_t>(lastChecked_);
    struct tm local {};
    char text[128] = {};
    if (lastChecked_ != 0 && localtime_r(&at, &local) != nullptr &&
        std::strftime(text, sizeof text, "%c", &local) > 0)
        when = text;
    return "Mailboxes contain: " + std::to_string(siteSize_) + "Kb (" +
           std::to_string(siteMessages_) + " messages)\r\n(as at " + when + ")";
}

SaveResult QuotaSettings::save(QuotaValues values, const std::string& gapText, Refusal* why) {
    // The interval is checked even while quotas are off: a stored 400 must
    // be mended before anything else is stored.
    if (!ReadRangeField(gapText, 1, 365, "Please enter an integer.", 1307, &values.warningGap, why))
        return SaveResult::Refused;
    // From here values.warningGap holds the number read from gapText, not the caller's, and is
    // compared with the loaded one like the rest.
    PropertyBatch batch(server_);
    if (values.copyPostmaster != loaded_.copyPostmaster)
        batch.dword(nullptr, "QuotaCopyPostmaster", values.copyPostmaster ? 1 : 0);
    if (values.enabled != loaded_.enabled)
        batch.dword(nullptr, "QuotasEnabled", values.enabled ? 1 : 0);
    if (values.warningGap != loaded_.warningGap)
        batch.dword(nullptr, "QuotaMinWarningMsgGap", values.warningGap);
    if (!batch.commit())
        return SaveResult::Failed;
    // Replaced as a whole after the commit; after a failure the old values stay, and the same
    // differences are found again.
    loaded_ = values;
    return SaveResult::Saved;
}

// Unlike ReadRangeField it refuses nothing: "none", an empty text, a text without a leading number
// and a negative number all give 0, and "30 days" gives 30. trimmed may be null.
DWORD ReadLifetime(const std::string& text, std::string* trimmed) {
    std::string clean = TrimBlanks(text);
    if (trimmed != nullptr)
        *trimmed = clean;
    if (strcasecmp(clean.c_str(), "none") == 0)
        return 0;
    // Read in 64 bits so that a number too large for a DWORD is noticed and capped instead of
    // wrapping: 5000000000 gives 0xFFFFFFFF. strtoll itself stops at its own maximum, which is
    // capped the same way.
    long long number = std::strtoll(clean.c_str(), nullptr, 10);
    if (number <= 0)
        return 0;
    return number > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<DWORD>(number);
}

ExpirySettings::ExpirySettings(ServerHandle* server) : server_(server) {
    loaded_.enabled = ReadServerFlag(server, nullptr, "ExpiryEnabled");
    loaded_.messageLife = ReadServerDword(server, nullptr, "ExpiryMsgLife", 1);
    loaded_.mailboxLife = ReadServerDword(server, nullptr, "ExpiryMbxLife", 1);
}

// Takes finished numbers and checks no range, hence no Refusal; the answer is Saved or Failed.
SaveResult ExpirySettings::save(const ExpiryValues& values) {
    PropertyBatch batch(server_);
    if (values.enabled != loaded_.enabled)
        batch.dword(nullptr, "ExpiryEnabled", values.enabled ? 1 : 0);
    if (values.messageLife != loaded_.messageLife)
        batch.dword(nullptr, "ExpiryMsgLife", values.messageLife);
    if (values.mailboxLife != loaded_.mailboxLife)
        batch.dword(nullptr, "ExpiryMbxLife", values.mailboxLife);
    if (!batch.commit())
        return SaveResult::Failed;
    // The next save compares with these values, so they are taken over only once the commit has
    // succeeded.
    loaded_ = values;
    return SaveResult::Saved;
}

} // namespace helmpanes
