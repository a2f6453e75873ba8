/*
 * server_settings.h - the models of the five server settings dialogs
 * (agents, directories, miscellaneous, quotas, expiry), without Qt: the
 * properties read once when a dialog is built, the checks of every field,
 * and the OK written in one hive transaction.
 *
 * Paths and commands compare exactly (letter case matters here); a directory
 * or an agent's program that is not absolute is refused, since it would
 * depend on each service's working directory. The incoming mail agent runs
 * with the installation's rights: only its owner may change it.
 *
 * Who includes it: the settings dialogs and their tests. Threads: the
 * caller's. Errors: save answers Failed with the last error set and nothing
 * written.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_SERVER_SETTINGS_H
#define MERVANE_ADMIN_HELMPANES_MODEL_SERVER_SETTINGS_H

#include <string>

#include "helmhub.h"

namespace helmpanes {

// Why an OK was refused: the control to focus and the message.
struct Refusal {
    int control = 0;
    std::string text;
};

enum class SaveResult { Unchanged, Saved, Refused, Failed };

// A refusal naming the field when path is set and not absolute.
bool RefuseRelativePath(const std::string& path, int control, const char* field, Refusal* why);
// The program of a command line (its first word, quotes removed).
std::string CommandProgram(const std::string& command);

// An unsigned decimal field from low to high; otherwise the refusal
// (notNumber for a text that is not a number, the range text otherwise).
bool ReadRangeField(const std::string& text, unsigned long long low, unsigned long long high,
                    const char* notNumber, int control, DWORD* value, Refusal* why);

class AgentsSettings {
  public:
    explicit AgentsSettings(ServerHandle* server);
    const std::string& command() const { return command_; }
    const std::string& archive() const { return archive_; }
    bool mayEditCommand() const { return mayEditCommand_; }
    SaveResult save(const std::string& command, const std::string& archive, Refusal* why);

  private:
    ServerHandle* server_;
    std::string command_, archive_;
    bool mayEditCommand_;
};

class DirectorySettings {
  public:
    explicit DirectorySettings(ServerHandle* server);
    // MailInBoxDir is shown and written only up to format version 2.
    bool hasInbox() const { return formatVersion_ <= 2; }
    const std::string& spool() const { return spool_; }
    const std::string& inbox() const { return inbox_; }
    SaveResult save(const std::string& spool, const std::string& inbox, Refusal* why);

  private:
    ServerHandle* server_;
    DWORD formatVersion_;
    std::string spool_, inbox_;
};

struct MiscValues {
    bool pop3AddStatus = false, removeMbxDir = false, autoDelMailboxes = false,
         noUnauthenticatedEtrn = false;
    DWORD maxMessageSize = 0;
    DWORD addressRewriteMode = 0;
};

class MiscSettings {
  public:
    explicit MiscSettings(ServerHandle* server);
    const MiscValues& loaded() const { return loaded_; }
    // values.maxMessageSize is taken from sizeText.
    SaveResult save(MiscValues values, const std::string& sizeText, Refusal* why);

  private:
    ServerHandle* server_;
    MiscValues loaded_;
};

struct QuotaValues {
    bool enabled = false, copyPostmaster = false;
    DWORD warningGap = 1;
};

class QuotaSettings {
  public:
    explicit QuotaSettings(ServerHandle* server);
    const QuotaValues& loaded() const { return loaded_; }
    // "Mailboxes contain: ...Kb (... messages)\r\n(as at ...)".
    std::string siteTotals() const;
    SaveResult save(QuotaValues values, const std::string& gapText, Refusal* why);

  private:
    ServerHandle* server_;
    QuotaValues loaded_;
    DWORD siteSize_ = 0, siteMessages_ = 0, lastChecked_ = 0;
};

// A lifetime field: "none" or a negative number 0, else its leading number.
DWORD ReadLifetime(const std::string& text, std::string* trimmed = nullptr);

struct ExpiryValues {
    bool enabled = false;
    DWORD messageLife = 1, mailboxLife = 1;
};

class ExpirySettings {
  public:
    explicit ExpirySettings(ServerHandle* server);
    const ExpiryValues& loaded() const { return loaded_; }
    SaveResult save(const ExpiryValues& values);

  private:
    ServerHandle* server_;
    ExpiryValues loaded_;
};

} // namespace helmpanes

#endif
