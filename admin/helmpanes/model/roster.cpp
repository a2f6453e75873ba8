// The mail-list sheet's open list, property operations and page values.
#include "admin/helmpanes/model/roster.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <strings.h>

#include "admin/helmpanes/model/owner.h"
#include "admin/helmpanes/model/press.h"
#include "basekit.h"
#include "cofferhub.h"
#include "realmhub.h"

namespace helmpanes {

// Holds an open mail list for a property sheet and the values of its pages. RosterSheetModel owns
// the list handle and offers typed reads and writes; each page struct loads its values through it,
// and its write compares them with a loaded copy so that only differences reach the writer hook. A
// write that fails names its property, and writePress puts a sequence of writes in one
// transaction. open has to succeed before a page loads, because the reads and writes use the
// handle it stores. The free functions convert between control rows, typed text and stored codes.
const char* const kModeratorsMissingText =
    "You have specified that only the moderator(s) may send\nmessages to this list, but you have "
    "not specified the\nmoderator's address(es).";
const char* const kModeratorControlsMissingText =
    "You have specified that the moderator controls certain aspects of the mail list, but you "
    "have not specified the moderator's address.";
const char* const kSizeInvalidText = "Maximum message size is invalid.";
const char* const kBounceReminderText =
    "You have indicated that non-delivery reports should be sent\nto a specific mail address, but "
    "you have not supplied that address.\nThis can result in some mail systems rejecting "
    "messages\nsent through this mailing list.\nAre you sure you want this to happen?";
const char* const kBounceReminderCaption = "Missing address for non-delivery reports";
const char* const kPostmasterBounces = "Postmaster";

// Labels and property names share their index with texts, so the three must keep one order.
const char* const MessageTexts::kLabels[kCount] = {
    "Welcome message", "Goodbye message", "Message prolog", "Message postscript", "Help message"};
const char* const MessageTexts::kProperties[kCount] = {
    "WelcomeMessageDirectives", "GoodbyeMessageDirectives", "MessageHeaderDirectives",
    "MessageFooterDirectives", "HelpMessageDirectives"};

// At least one character has to precede the suffix: "News-Digest" qualifies, "-digest" alone does
// not. The suffix comes from a literal, so its data ends in the zero byte strcasecmp needs.
bool IsDigestListName(const std::string& name) {
    static constexpr std::string_view kSuffix = "-digest";
    return name.size() >= 8 &&
           strcasecmp(name.c_str() + name.size() - kSuffix.size(), kSuffix.data()) == 0;
}

DWORD EncodeReplyToList(bool reply, bool force) {
    return !reply ? 0 : force ? 2 : 1;
}

// Maps the stored value to the row of the choice, which runs in another order. -1 means no row,
// and the 0 that readNumber gives for an unreadable value ends there too.
int WhoCanSendIndex(DWORD value) {
    switch (value) {
    case 2:
        return 0;
    case 1:
        return 1;
    case 4:
        return 2;
    case 3:
        return 3;
    default:
        return -1;
    }
}

// Inverse of WhoCanSendIndex. The index goes straight into the table, so it must be 0 to 3 and the
// -1 for an unknown value must not reach it.
DWORD WhoCanSendValue(int index) {
    static constexpr DWORD kValues[] = {2, 1, 4, 3};
    return kValues[index];
}

const std::array<DigestFrequency, 18>& DigestFrequencies() {
    static const std::array<DigestFrequency, 18> kTable = {{
        {"1H", "1 hour"},
        {"2H", "2 hours"},
        {"3H", "3 hours"},
        {"6H", "6 hours"},
        {"12H", "12 hours"},
        {"1D", "1 day"},
        {"2D", "2 days"},
        {"3D", "3 days"},
        {"4D", "4 days"},
        {"5D", "5 days"},
        {"6D", "6 days"},
        {"7D", "7 days"},
        {"10D", "10 days"},
        {"14D", "14 days"},
        {"21D", "21 days"},
        {"28D", "28 days"},
        {"42D", "42 days"},
        {"56D", "56 days"},
    }};
    return kTable;
}

// An empty code counts as "1D" and gives row 5. A code outside the table, such as "8H", gives -1,
// and DigestValues::write takes a negative row as a sign to leave the stored frequency alone.
int DigestFrequencyRow(const std::string& code) {
    const std::string wanted = code.empty() ? "1D" : code;
    const auto& table = DigestFrequencies();
    for (size_t i = 0; i < table.size(); ++i)
        if (strcasecmp(table[i].code, wanted.c_str()) == 0)
            return static_cast<int>(i);
    return -1;
}

// Reads an optional sign and the digits up to the first other character: "12kb" gives 12, "-5"
// gives -5, and text without leading digits gives 0. It does not skip blanks, so CheckGeneral
// trims first.
long long LeadingNumber(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Above this bound another digit might not fit. The value then sticks at LLONG_MAX while
        // the remaining digits are consumed, and its negation still fits the type.
        if (value > (LLONG_MAX - 9) / 10) {
            value = LLONG_MAX;
            continue;
        }
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---- The sheet ---------------------------------------------------------------

RosterSheetModel::RosterSheetModel(ServerHandle* server, std::string domain, std::string listName,
                                   RosterHooks hooks)
    : server_(server), domain_(std::move(domain)), listName_(std::move(listName)),
      hooks_(std::move(hooks)) {
    // A writer or owner check the caller left empty gets the real function, so the calls further
    // down need no test.
    if (!hooks_.writer)
        hooks_.writer = SetMailingListProperty;
    if (!hooks_.ownerCheck)
        hooks_.ownerCheck = MayActAsInstallationOwner;
    // When the default domain cannot be read, the domain stays empty and the address ends in "@".
    if (domain_.empty()) {
        char name[257] = "";
        if (GetDefaultDomainName(server_, name, sizeof name))
            domain_ = name;
    }
    std::vector<char> quoted(listName_.size() * 2 + 10, '\0');
    QuoteLocalPart(listName_.c_str(), quoted.data(), static_cast<DWORD>(quoted.size()));
    address_ = std::string(quoted.data()) + "@" + domain_;
}

RosterSheetModel::~RosterSheetModel() {
    if (list_ != nullptr)
        CloseMailingList(list_);
}

// The sheet must not be open already, since the old handle would be overwritten unclosed. After a
// failure list_ is null again, and the %1 in the prefix is left for the caller to fill.
bool RosterSheetModel::open(std::string* failurePrefix) {
    list_ = OpenMailingList(server_, listName_.c_str(), domain_.c_str());
    if (list_ == nullptr) {
        *failurePrefix = "Cannot open mail list %1.";
        return false;
    }
    info_ = {};
    info_.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    if (!GetMailingListPluginInfo(list_, &info_)) {
        // Saved and set again because closing the list may change the last error.
        DWORD error = GetLastError();
        CloseMailingList(list_);
        list_ = nullptr;
        SetLastError(error);
        *failurePrefix = "Cannot get information about the plugin for %1.";
        return false;
    }
    DWORD size = sizeof formatVersion_;
    if (!GetMailServerProperty(server_, nullptr, "RegistryFormatVersion", &formatVersion_, &size,
                               nullptr))
        formatVersion_ = 0;
    // Asked once here and kept; closeAndReopen does not ask again.
    privileged_ = hooks_.ownerCheck(server_);
    return true;
}

bool RosterSheetModel::close() {
    if (list_ == nullptr)
        return true;
    BOOL closed = CloseMailingList(list_);
    // Forgotten even when the close failed, so neither a second close nor the destructor uses the
    // handle again.
    list_ = nullptr;
    return closed != FALSE;
}

// Opens the list again even after a failed close, so the sheet can go on. When the open fails,
// list_ stays null and the last error is the open's, whatever the close did; otherwise a false
// answer carries the close's error.
bool RosterSheetModel::closeAndReopen(bool* closeFailed) {
    DWORD closeError = 0;
    *closeFailed = !close();
    if (*closeFailed)
        closeError = GetLastError();
    list_ = OpenMailingList(server_, listName_.c_str(), domain_.c_str());
    if (list_ == nullptr)
        return false;
    if (*closeFailed)
        SetLastError(closeError);
    return !*closeFailed;
}

// Finds out by opening the "-digest" list and closing it again, so whatever makes the open fail
// counts as no such list.
bool RosterSheetModel::hasDigestList() const {
    MailingListHandle* digest =
        OpenMailingList(server_, (listName_ + "-digest").c_str(), domain_.c_str());
    if (digest == nullptr)
        return false;
    CloseMailingList(digest);
    return true;
}

std::string RosterSheetModel::pluginName() const {
    char name[128] = "";
    // ERROR_MORE_DATA is let through, so a name longer than the buffer yields what the buffer
    // holds instead of nothing.
    if (!GetMailboxPluginString(info_.Module, info_.NameStringId, name, sizeof name) &&
        GetLastError() != ERROR_MORE_DATA)
        return {};
    return name;
}

std::vector<std::string> RosterSheetModel::localDomainNames() const {
    std::vector<char> buffer(1024, '\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetMailServerProperty(server_, nullptr, "DomainNamesAreLocal", buffer.data(), &size,
                               nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA)
            return {};
        // The failed call left the needed size in size; the zero-filled spare bytes keep the list
        // terminated in the larger buffer.
        buffer.assign(size + 10, '\0');
        size = static_cast<DWORD>(buffer.size());
        if (!GetMailServerProperty(server_, nullptr, "DomainNamesAreLocal", buffer.data(), &size,
                                   nullptr))
            return {};
    }
    std::vector<std::string> names;
    // The names lie one after the other, each closed by a zero byte, and an empty one ends the
    // list.
    for (const char* p = buffer.data(); p < buffer.data() + buffer.size() && *p != '\0';
         p += std::strlen(p) + 1)
        names.emplace_back(p);
    return names;
}

// Tries 512 bytes first and takes the size reported with ERROR_MORE_DATA for a second read. A
// failed read gives the empty string, so a missing text and an empty one look alike to the pages.
std::string RosterSheetModel::readText(const char* name) const {
    std::vector<char> buffer(512, '\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    if (GetMailingListProperty(list_, name, buffer.data(), &length, &type))
        return type == REG_SZ ? std::string(buffer.data(), strnlen(buffer.data(), buffer.size()))
                              : std::string();
    if (GetLastError() != ERROR_MORE_DATA)
        return {};
    buffer.assign(length + 10, '\0');
    length = static_cast<DWORD>(buffer.size());
    if (!GetMailingListProperty(list_, name, buffer.data(), &length, &type))
        return {};
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// An unreadable number is 0, the same as a stored 0, so setting a missing value to 0 later counts
// as unchanged and writes nothing.
DWORD RosterSheetModel::readNumber(const char* name) const {
    DWORD value = 0;
    DWORD length = sizeof value;
    if (!GetMailingListProperty(list_, name, &value, &length, nullptr))
        return 0;
    return value;
}

// Equal text counts as success without a call to the writer. The comparison is exact, so a change
// of letter case alone is written.
bool RosterSheetModel::writeText(const char* name, const std::string& loaded,
                                 const std::string& value, WriteFailure* failure) {
    if (value == loaded)
        return true;
    if (hooks_.writer(list_, REG_SZ, name, value.c_str(), static_cast<DWORD>(value.size() + 1)))
        return true;
    *failure = {name, GetLastError()};
    return false;
}

bool RosterSheetModel::writeNumber(const char* name, DWORD loaded, DWORD value,
                                   WriteFailure* failure) {
    if (value == loaded)
        return true;
    if (hooks_.writer(list_, REG_DWORD, name, &value, sizeof value))
        return true;
    *failure = {name, GetLastError()};
    return false;
}

// Compares only zero against nonzero: a stored 5 with the flag still set stays 5, while a real
// change is written as 0 or 1.
bool RosterSheetModel::writeFlag(const char* name, DWORD loaded, DWORD value,
                                 WriteFailure* failure) {
    if ((loaded != 0) == (value != 0))
        return true;
    return writeNumber(name, loaded, value != 0 ? 1 : 0, failure);
}

// Runs the page writes as one press. A failure inside them arrives with the property's name; one
// from the press itself, such as the commit, gets an empty name. Bringing the loaded copies up to
// date after success is left to the caller.
bool RosterSheetModel::writePress(const std::function<bool(WriteFailure*)>& writes,
                                  WriteFailure* failure) {
    bool writeFailed = false;
    if (RunAsOnePress(server_, [&] {
            // Assigned on each run because the press may run the callback again, and the last run
            // is the one that counts.
            writeFailed = !writes(failure);
            if (writeFailed)
                SetLastError(failure->error);
            return !writeFailed;
        }))
        return true;
    if (!writeFailed)
        *failure = {"", GetLastError()};
    SetLastError(failure->error);
    return false;
}

// ---- The pages' values ------------------------------------------------------------

void GeneralValues::load(const RosterSheetModel& sheet) {
    userJoinAllowed = sheet.readNumber("UserJoinAllowed");
    userLeaveAllowed = sheet.readNumber("UserLeaveAllowed");
    replyToList = sheet.readNumber("ReplyToList");
    moderator = sheet.readText("Moderator");
    bouncesTo = sheet.readText("BouncesTo");
    bounceAction = sheet.readNumber("BounceAction");
    whoCanSend = sheet.readNumber("WhoCanSend");
    domain = sheet.readText("Domain");
    commandLine = sheet.readText("CommandLine");
    requestCommandLine = sheet.readText("RequestCommandLine");
    maxMessageSize = sheet.readNumber("MaxMessageSize");
    localLanguageJournal = sheet.readNumber("LocalLanguageJournal");
    logRequestCommands = sheet.readNumber("LogRequestCommands");
    noMultipleCommands = sheet.readNumber("NoMultipleCommands");
    moderatorControlJoin = sheet.readNumber("ModeratorControlJoin");
    moderatorControlLeave = sheet.readNumber("ModeratorControlLeave");
    moderatorControlContent = sheet.readNumber("ModeratorControlContent");
    notifyOnNewMember = sheet.readNumber("NotifyOnNewMember");
    notifyOnMemberLeave = sheet.readNumber("NotifyOnMemberLeave");
    disable = sheet.readNumber("Disable");
}

// The chain stops at the first false, so *failure names the property that failed and the later
// ones are not tried. What was written before it is undone only if the call runs inside
// writePress. Without the privilege the two command lines are passed over and count as success.
bool GeneralValues::write(RosterSheetModel& sheet, const GeneralValues& loaded,
                          WriteFailure* failure) const {
    const bool privileged = sheet.mayEditPrivileged();
    return sheet.writeNumber("ReplyToList", loaded.replyToList, replyToList, failure) &&
           sheet.writeText("Moderator", loaded.moderator, moderator, failure) &&
           sheet.writeText("BouncesTo", loaded.bouncesTo, bouncesTo, failure) &&
           sheet.writeNumber("BounceAction", loaded.bounceAction, bounceAction, failure) &&
           sheet.writeNumber("WhoCanSend", loaded.whoCanSend, whoCanSend, failure) &&
           sheet.writeNumber("MaxMessageSize", loaded.maxMessageSize, maxMessageSize, failure) &&
           sheet.writeText("Domain", loaded.domain, domain, failure) &&
           (!privileged ||
            (sheet.writeText("CommandLine", loaded.commandLine, commandLine, failure) &&
             sheet.writeText("RequestCommandLine", loaded.requestCommandLine, requestCommandLine,
                             failure))) &&
           sheet.writeFlag("LocalLanguageJournal", loaded.localLanguageJournal,
                           localLanguageJournal, failure) &&
           sheet.writeFlag("LogRequestCommands", loaded.logRequestCommands, logRequestCommands,
                           failure) &&
           sheet.writeFlag("NoMultipleCommands", loaded.noMultipleCommands, noMultipleCommands,
                           failure) &&
           sheet.writeFlag("ModeratorControlJoin", loaded.moderatorControlJoin,
                           moderatorControlJoin, failure) &&
           sheet.writeFlag("ModeratorControlLeave", loaded.moderatorControlLeave,
                           moderatorControlLeave, failure) &&
           sheet.writeFlag("NotifyOnNewMember", loaded.notifyOnNewMember, notifyOnNewMember,
                           failure) &&
           sheet.writeFlag("NotifyOnMemberLeave", loaded.notifyOnMemberLeave, notifyOnMemberLeave,
                           failure) &&
           sheet.writeFlag("Disable", loaded.disable, disable, failure) &&
           sheet.writeFlag("ModeratorControlContent", loaded.moderatorControlContent,
                           moderatorControlContent, failure);
}

// The checks run in order and the first that applies answers, so the reminder, which is a question
// and not a refusal, comes up only when nothing is refused.
GeneralCheck CheckGeneral(const GeneralInput& input) {
    const std::string moderators = Trimmed(input.moderators);
    if (input.moderatorsOnly && moderators.empty())
        return GeneralCheck::ModeratorsMissing;
    if (moderators.empty() && input.anyModeratorControl)
        return GeneralCheck::ModeratorControlsMissing;
    // An empty field reads as 0 and passes. The limit itself passes too, and a number too long for
    // the type arrives as LLONG_MAX and is refused.
    const long long size = LeadingNumber(Trimmed(input.maxSize));
    if (size < 0 || size > 100000000)
        return GeneralCheck::SizeInvalid;
    if (input.sendTo && Trimmed(input.bouncesTo).empty() && !input.bouncesAsLoaded)
        return GeneralCheck::Reminder;
    return GeneralCheck::Ok;
}

void DigestValues::load(const RosterSheetModel& sheet) {
    frequency = sheet.readText("DigestFrequency");
    subject = sheet.readText("DigestSubject");
    contents = sheet.readNumber("DigestContents");
}

// The row passed in decides the frequency, not the frequency member. Since DigestFrequencyRow
// gives row 5 for an empty code, passing that row back stores "1D" where nothing was stored.
bool DigestValues::write(RosterSheetModel& sheet, const DigestValues& loaded, int frequencyRow,
                         WriteFailure* failure) const {
    if (!sheet.writeText("DigestSubject", loaded.subject, subject, failure))
        return false;
    if (frequencyRow >= 0 &&
        !sheet.writeText("DigestFrequency", loaded.frequency,
                         DigestFrequencies()[static_cast<size_t>(frequencyRow)].code, failure))
        return false;
    return sheet.writeFlag("DigestContents", loaded.contents, contents, failure);
}

void MessageTexts::load(const RosterSheetModel& sheet) {
    for (int i = 0; i < kCount; ++i)
        texts[static_cast<size_t>(i)] = sheet.readText(kProperties[i]);
    trusted = sheet.readNumber("Trusted");
}

bool MessageTexts::write(RosterSheetModel& sheet, const MessageTexts& loaded,
                         WriteFailure* failure) const {
    // The order the properties are written in: prolog, postscript, welcome, goodbye, help.
    static constexpr int kOrder[] = {2, 3, 0, 1, 4};
    for (int i : kOrder) {
        const auto at = static_cast<size_t>(i);
        if (!sheet.writeText(kProperties[i], loaded.texts[at], texts[at], failure))
            return false;
    }
    // Without the privilege the texts above are still written and Trusted is left out, with true
    // as the answer.
    return !sheet.mayEditPrivileged() ||
           sheet.writeFlag("Trusted", loaded.trusted, trusted, failure);
}

void SecurityValues::load(const RosterSheetModel& sheet) {
    ignoreMessagesFrom = sheet.readText("IgnoreMessagesFrom");
    ignoreCommandsFrom = sheet.readText("IgnoreCommandsFrom");
    enableReview = sheet.readNumber("EnableReview");
    enableExtendedCommands = sheet.readNumber("EnableExtendedCommands");
}

// Both texts go before the flags, and a failure leaves the rest untried.
bool SecurityValues::write(RosterSheetModel& sheet, const SecurityValues& loaded,
                           WriteFailure* failure) const {
    return sheet.writeText("IgnoreMessagesFrom", loaded.ignoreMessagesFrom, ignoreMessagesFrom,
                           failure) &&
           sheet.writeText("IgnoreCommandsFrom", loaded.ignoreCommandsFrom, ignoreCommandsFrom,
                           failure) &&
           sheet.writeFlag("EnableReview", loaded.enableReview, enableReview, failure) &&
           sheet.writeFlag("EnableExtendedCommands", loaded.enableExtendedCommands,
                           enableExtendedCommands, failure);
}

void ScriptValues::load(const RosterSheetModel& sheet) {
    headerScript = sheet.readText("HeaderScript");
}

bool ScriptValues::write(RosterSheetModel& sheet, const ScriptValues& loaded,
                         WriteFailure* failure) const {
    // Without the privilege the script is not written and the answer is true, so the rest of a
    // press can go on.
    return !sheet.mayEditPrivileged() ||
           sheet.writeText("HeaderScript", loaded.headerScript, headerScript, failure);
}

} // namespace helmpanes
