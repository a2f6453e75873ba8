// Roster: lists, creates and deletes the mail lists of a domain, reads and
// writes one list property, and lists, adds and removes members.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rosterhub.h"
#include "platform/ascii.h"
#include "platform/boundary.h"
#include "platform/fd_io.h"
#include "tools/console/command_tool.h"
#include "program_help.h"

namespace {

using namespace mvtools;

// The ids of this tool's own texts (the shared ones are CommandText).
enum Text : unsigned {
    // These ids share one table with the CommandText ids, so a new one must differ from both sets.
    kBadListName = 4,
    kNoPluginId = 5,
    kNoListName = 7,
    kNoProperty = 8,
    kNoValue = 9,
    kNoMember = 10,
    kBadPlugin = 11,
    kListManagerFailed = 20,
    kListManagerVersion = 21,
    kCannotOpen = 23,
    kListError = 24,
    kListLine = 25,
    kNoLists = 26,
    kReadOnly = 28,
    kUnknownProperty = 29,
    kPropertyValue = 30,
    kNotSet = 31,
    kUnknownType = 32,
    kMemberLine = 33,
    kAlreadyMember = 34,
    kNotMember = 35,
    kNoMembers = 36,
    kRemoved = 37,
    kAdded = 38,
    kMembersHidden = 39,
    kMembersFixed = 40,
    kAlreadyThere = 42,
    kCannotDelete = 43,
    kCannotCreate = 44,
    kNotWholeNumber = 46,
    // What a create or delete did (the closing kDone follows, as after kAdded).
    kCreated = 47,
    kDeleted = 48,
};

// The marks %1, %2 and %3 stand for the arguments of ShowMessage by position, not by order of
// appearance. kNotWholeNumber shows %2 first, so its caller passes the value and then the property
// name.
const MessageText kMessages[] = {
    {kOneOperation, "Only one operation at a time please!!\n"},
    {kNoOperation, "Please supply an operation.\n"},
    {kBadListName, "Failed to understand the name of the mail list.\n"},
    {kNoPluginId, "You didn't give me a plugin id.\n"},
    {kNoMachine, "You didn't give me a machine name!!\n"},
    {kNoListName, "You didn't give me a roster name!!\n"},
    {kNoProperty, "You must supply a propery name to do that.\n"},
    {kNoValue, "You must supply a value to set the parameter to!!\n"},
    {kNotWholeNumber, "The %2 property takes a whole number from 0 to 4294967295, not '%1'.\n"},
    {kNoMember, "You must supply a member name to do that.\n"},
    {kBadPlugin, "The plugin given was invalid.\n"},
    {kInvalidArgument, "The '%1' argument is invalid.\n"},
    {kUsage, "Usage:\n%1 -version\n%1 [-machine \\\\name] -list\t[domain]\n%1 [-machine \\\\name] "
             "-create\tname[@domain] pluginid\n%1 [-machine \\\\name] -delete\tname[@domain]\n%1 "
             "[-machine \\\\name] -set\t\tname[@domain] property value\n"},
    {kUsageMore, "%1 [-machine \\\\name] -get\t\tname[@domain] property\n%1 [-machine \\\\name] "
                 "-members\tname[@domain]\n%1 [-machine \\\\name] -add\t\tname[@domain] "
                 "newmember\n%1 [-machine \\\\name] -remove\tname[@domain] member\n"},
    {kVersion, "Version %1"},
    {kConnected, "Successfully connected to %1.\n"},
    {kConnectFailed, "Failed to connect to %1.\nThe error code was %2.\n"},
    {kDomainVersion,
     "The version of the domain manager does not match the version of the mail server.\n"},
    {kDomainFailed,
     "Error occurred opening the domain manager on %1.\nThe error code reported was %2.\n"},
    {kListManagerFailed,
     "Failed to initialise the mail list manager on %1.\nThe error code reported was %2.\n"},
    {kListManagerVersion, "The versions didn't match so excecution terminated.\n"},
    {kFailedWithCode,
     "An error occurred while processing your command.\nThe error code reported was %1.\n"},
    {kCannotOpen, "An error occurred while trying to open the mail list '%1' at '%2'.\nThe error "
                  "code reported was %3.\n"},
    {kListError, "An error occurred with the mail list.\n"},
    {kListLine, "%1\n"},
    {kNoLists, "There are no mail lists in the '%1' domain.\n"},
    {kReadOnly, "The property '%1' is read only.\n"},
    {kUnknownProperty, "The property '%1' is unknown.\n"},
    {kPropertyValue, "The property '%1' has value: %2\n"},
    {kNotSet, "The property '%1' has not been set.\n"},
    {kUnknownType, "The property '%1' has an unknown type.\n"},
    {kMemberLine, "%1\n"},
    {kAlreadyMember, "'%1' is already a member of that mail list.\n"},
    {kNotMember, "'%1' is not a member of that mail list.\n"},
    {kNoMembers, "There are no members in the list '%1' at '%2'.\n"},
    {kRemoved, "The member '%1' has been removed from the list '%2' at '%3'.\n"},
    {kAdded, "The member '%1' has been added to the list '%2' at '%3'.\n"},
    {kMembersHidden, "The list of members can not be displayed for that list.\n"},
    {kMembersFixed, "Members may not be added or removed from that list in this way.\n"},
    {kDone, "\n"},
    {kAlreadyThere, "A mail list '%1' at '%2' already exists.\n"},
    {kCannotDelete,
     "The mail list '%1' at '%2' could not be deleted\nThe error code reported was %3.\n"},
    {kCannotCreate,
     "The mail list '%1' at '%2' could not be created\nThe error code reported was %3.\n"},
    {kFailedWithoutCode, "An error occurred while processing your command.\n"},
    {kCreated, "The mail list '%1' at '%2' has been created.\n"},
    {kDeleted, "The mail list '%1' at '%2' has been deleted.\n"},
};

// These values must stay apart from kVersionOperation, which OpenTarget compares with the same
// operation_ field.
enum Operation : int {
    kList = 2,
    kCreate = 3,
    kDelete = 4,
    kSet = 5,
    kGet = 6,
    kMembers = 7,
    kAdd = 8,
    kRemove = 9,
};

const OperationOption kOptions[] = {
    {"-list", kList}, {"-create", kCreate},   {"-delete", kDelete}, {"-set", kSet},
    {"-get", kGet},   {"-members", kMembers}, {"-add", kAdd},       {"-remove", kRemove},
};

constexpr DWORD kNameBuffer = 1000;   // bytes for one list name
constexpr DWORD kMemberBuffer = 522;  // bytes for one member
constexpr DWORD kValueBuffer = 32767; // bytes for one property value
constexpr DWORD kDomainBuffer = 257;  // bytes for the default domain's name

// Carries one command from arguments to result. Parsing fills the name, domain and operand fields;
// OpenTarget turns them into a server connection, a started list manager and, where the operation
// needs it, an open list; RunOperation then picks the method that does the work. The destructor
// releases the list and the manager.
class CListTool : public CCommandTool {
  public:
    CListTool() : CCommandTool(kMessages) {}
    // The list is closed before the manager that serves it is shut down. The flag keeps a run that
    // failed earlier, or only asked for the version, from ending a manager that never started.
    ~CListTool() override {
        closeList();
        if (listsStarted_)
            TermMailingListManager();
    }

    // Parses first and blanks the password in argv afterwards, since by then value_ and secret_
    // hold their own copies. This happens even when parsing failed. Only the characters are
    // zeroed, over the length of the word, and an index of zero means that no password was given.
    bool ParseArguments(int argc, char** argv) override {
        bool ok = ParseCommon(argc, argv, kOptions);
        // Every local user can read a process's arguments.
        if (secretAt_ > 0 && secretAt_ < argc)
            std::memset(argv[secretAt_], 0, std::strlen(argv[secretAt_]));
        return ok;
    }
    DWORD OpenTarget() override;

  protected:
    bool TakeOperands(int operation, Arguments& args) override;
    bool RunOperation() override;
    // Names the operations that write. A new writing operation has to be added here as well as in
    // the option table and the two switches.
    bool ChangesServer() const override {
        return operation_ == kCreate || operation_ == kDelete || operation_ == kSet ||
               operation_ == kAdd || operation_ == kRemove;
    }

  private:
    bool list();
    bool create();
    bool destroy();
    bool set();
    bool get();
    bool members();
    bool changeMember(bool add);
    // The list's plug-in info; false after kListError.
    bool pluginInfo(MembershipPluginInfo& info);
    // Closes the open list, which writes what its plug-in holds; false when that fails.
    bool closeList() {
        // The member is cleared before the close, so the handle is closed at most once: a later
        // call, such as the destructor's, finds null and reports success, even if this close
        // fails.
        MailingListHandle* open = list_;
        list_ = nullptr;
        return open == nullptr || CloseMailingList(open);
    }

    // An empty domain_ means that none was given; OpenTarget replaces it with the default domain
    // before any list call uses it.
    std::string name_, domain_, property_, value_, member_;
    long pluginId_ = -1;
    MailingListHandle* list_ = nullptr;
    // Filled when the manager starts. Its PropertyRules are what set and get search, so neither
    // can run before OpenTarget has succeeded.
    ManagerInitBlock listBlock_{};
    bool listsStarted_ = false;
};

// Consumes the words after the operation from left to right. A missing or malformed one is
// reported here and ends the parse with false, before any server is contacted.
bool CListTool::TakeOperands(int operation, Arguments& args) {
    if (operation == kList) {
        // The domain is optional for a listing, so the result of next is ignored and domain_ may
        // stay empty.
        args.next(domain_);
        return true;
    }
    std::string text;
    if (!args.next(text)) {
        ShowMessage(kNoListName);
        return false;
    }
    if (!splitAddress(text, name_, domain_)) {
        ShowMessage(kBadListName);
        return false;
    }
    switch (operation) {
    case kCreate:
        if (!args.next(text)) {
            ShowMessage(kNoPluginId);
            return false;
        }
        if (!readPluginId(text, pluginId_)) {
            ShowMessage(kBadPlugin);
            return false;
        }
        return true;
    case kSet:
    case kGet:
        if (!args.next(property_)) {
            ShowMessage(kNoProperty);
            return false;
        }
        // Both operations share the property name; only a set goes on to require a value.
        if (operation == kSet && !args.next(value_)) {
            ShowMessage(kNoValue);
            return false;
        }
        // The list password: "-" reads it from standard input's first line.
        if (operation == kSet && mv::ascii::equalsNoCase(property_, "Password")) {
            // Taken while the value is still the last word read, so it points at the word to
            // blank. For "Roster -set staff Password x" that is index 4. If the word is "-", the
            // real password replaces it in value_ before secret_ is filled.
            secretAt_ = args.lastIndex();
            if (value_ == "-" && !ReadSecret(value_))
                return false;
            secret_ = value_;
        }
        return true;
    case kAdd:
    case kRemove:
        if (!args.next(member_)) {
            ShowMessage(kNoMember);
            return false;
        }
        return true;
    default:
        return true;
    }
}

// Opens things in the order they depend on each other: server, default domain name, list manager,
// list. It returns 0 or the error that stopped it, and a version request ends after the first
// step.
DWORD CListTool::OpenTarget() {
    DWORD error = OpenServer();
    if (error != 0 || operation_ == kVersionOperation)
        return error;
    if (domain_.empty()) {
        char name[kDomainBuffer] = "";
        if (!GetDefaultDomainName(server_, name, sizeof name)) {
            // The code is saved before ShowMessage, which might change the last error. The same
            // order is kept wherever this class reports a failure.
            error = GetLastError();
            ShowMessage(kFailedWithCode, std::to_string(error).c_str());
            return error;
        }
        domain_ = name;
    }
    // startManager reports success as its result and the reason for a failure through error. A
    // false result also tells the destructor to leave the manager alone.
    listsStarted_ =
        startManager(*this, InitMailingListManager, TermMailingListManager, kListManagerFailed,
                     kListManagerVersion, machine_, listBlock_, &error);
    if (!listsStarted_)
        return error;
    // A listing has no single list to open, and a list about to be created does not exist yet.
    // Every other operation needs an open list, so deleting one that cannot be opened is reported
    // here and never reaches destroy().
    if (operation_ == kList || operation_ == kCreate)
        return 0;
    list_ = OpenMailingList(server_, name_.c_str(), domain_.c_str());
    if (list_ == nullptr) {
        error = GetLastError();
        ShowMessage(kCannotOpen, name_.c_str(), domain_.c_str(), std::to_string(error).c_str());
        return error;
    }
    return 0;
}

// The default branch removes a member, so an operation added without its own case would end up
// there.
bool CListTool::RunOperation() {
    switch (operation_) {
    case kList:
        return list();
    case kCreate:
        return create();
    case kDelete:
        return destroy();
    case kSet:
        return set();
    case kGet:
        return get();
    case kMembers:
        return members();
    case kAdd:
        return changeMember(true);
    default:
        return changeMember(false);
    }
}

bool CListTool::list() {
    // A domain without lists gets its own message and counts as success, not as an error.
    if (CountMailingListsInDomain(server_, domain_.c_str()) == 0) {
        ShowMessage(kNoLists, domain_.c_str());
        return true;
    }
    MailingListEnumeration* e = StartMailingListEnumeration(server_, domain_.c_str());
    if (e == nullptr)
        return false;
    for (;;) {
        char name[kNameBuffer];
        // The length goes in as the buffer size and may come back changed, so it is set afresh for
        // every name.
        DWORD length = sizeof name;
        LONG plugin = -1;
        if (!FindNextMailingList(e, name, &length, &plugin))
            break;
        ShowMessage(kListLine, name);
    }
    // The loop stops both at the end of the names and on a failure, and only this code tells them
    // apart. It has to be read before the enumeration is closed.
    DWORD error = GetLastError();
    CloseMailingListEnumeration(e);
    return error == ERROR_NO_MORE_ITEMS || mv::fail(error);
}

// The manager's own "exists" answer, not a probe beforehand: a list made by
// another run in between is still reported as existing.
bool CListTool::create() {
    if (CreateMailingList(server_, name_.c_str(), static_cast<DWORD>(pluginId_), domain_.c_str())) {
        ShowMessage(kCreated, name_.c_str(), domain_.c_str());
        return true;
    }
    // Both branches end as failures; only the wording differs, and the text for an existing list
    // leaves out the code.
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS)
        ShowMessage(kAlreadyThere, name_.c_str(), domain_.c_str());
    else
        ShowMessage(kCannotCreate, name_.c_str(), domain_.c_str(), std::to_string(error).c_str());
    return mv::fail(error);
}

bool CListTool::destroy() {
    // Gives up the handle that OpenTarget obtained before the list is destroyed. With list_ null,
    // the destructor will not touch a list that is gone.
    closeList();
    if (DestroyMailingList(server_, name_.c_str(), domain_.c_str())) {
        ShowMessage(kDeleted, name_.c_str(), domain_.c_str());
        return true;
    }
    DWORD error = GetLastError();
    ShowMessage(kCannotDelete, name_.c_str(), domain_.c_str(), std::to_string(error).c_str());
    return mv::fail(error);
}

// Checks that the property is known, then that it is writable, then that the value fits its type.
// Each refusal happens before SetMailingListProperty is called, so a refused command changes
// nothing.
bool CListTool::set() {
    const PropertyRule* rule = findRule(listBlock_.PropertyRules, property_);
    if (rule == nullptr) {
        ShowMessage(kUnknownProperty, property_.c_str());
        return mv::fail(ERROR_INVALID_PARAMETER);
    }
    if (!rule->Writable) {
        ShowMessage(kReadOnly, property_.c_str());
        return mv::fail(ERROR_INVALID_PARAMETER);
    }
    std::string data;
    // The rule's type decides how the text is turned into bytes. For a REG_DWORD, "12x" fails and
    // gets the message about whole numbers; a value that fails for another type is reported as an
    // unknown property.
    if (!encodeValue(rule->Type, value_, NumberRule::WholeNumber, data)) {
        if (rule->Type == REG_DWORD)
            ShowMessage(kNotWholeNumber, value_.c_str(), rule->Name);
        else
            ShowMessage(kUnknownProperty, property_.c_str());
        return mv::fail(ERROR_INVALID_PARAMETER);
    }
    // The rule's own spelling of the name is sent, not the one typed by the user.
    return SetMailingListProperty(list_, rule->Type, rule->Name, data.data(),
                                  static_cast<DWORD>(data.size())) != FALSE;
}

bool CListTool::get() {
    const PropertyRule* rule = findRule(listBlock_.PropertyRules, property_);
    if (rule == nullptr) {
        ShowMessage(kUnknownProperty, property_.c_str());
        return mv::fail(ERROR_INVALID_PARAMETER);
    }
    // The size starts as the capacity and returns as the length of the value, which showProperty
    // needs together with the type. The lookup uses the rule's name, while the output repeats the
    // user's spelling.
    std::vector<char> buffer(kValueBuffer);
    DWORD size = kValueBuffer;
    DWORD type = 0;
    if (!GetMailingListProperty(list_, rule->Name, buffer.data(), &size, &type))
        return false;
    showProperty(*this, {kNotSet, kPropertyValue, kUnknownType}, property_, buffer, size, type);
    return true;
}

bool CListTool::pluginInfo(MembershipPluginInfo& info) {
    // Clearing comes first, because it would also wipe the Size field that the call is given.
    info = {};
    info.Size = MEMBERSHIP_PLUGIN_INFO_SIZE;
    if (GetMailingListPluginInfo(list_, &info))
        return true;
    DWORD error = GetLastError();
    ShowMessage(kListError);
    return mv::fail(error);
}

bool CListTool::members() {
    MembershipPluginInfo info;
    if (!pluginInfo(info))
        return false;
    // The refusal is a failure with no system error behind it, hence the code ERROR_SUCCESS.
    if (info.MemberAccess == MemberAccessHide) {
        ShowMessage(kMembersHidden);
        return mv::fail(ERROR_SUCCESS);
    }
    if (!StartMailingListMemberEnumeration(list_)) {
        DWORD error = GetLastError();
        ShowMessage(kListError);
        return mv::fail(error);
    }
    int count = 0;
    for (;;) {
        char member[kMemberBuffer];
        DWORD length = sizeof member;
        if (!FindNextMailingListMember(list_, member, &length))
            break;
        ShowMessage(kMemberLine, member);
        ++count;
    }
    DWORD error = GetLastError();
    CloseMailingListMemberEnumeration(list_);
    // Checked before the count, so that an enumeration that broke off at once is not reported as
    // an empty list.
    if (error != ERROR_NO_MORE_ITEMS) {
        ShowMessage(kListError);
        return mv::fail(error);
    }
    if (count == 0)
        ShowMessage(kNoMembers, name_.c_str(), domain_.c_str());
    return true;
}

// Adds or removes one member, depending on the flag. The plug-in's access and the current
// membership are checked first, so the list is changed only when there is something to do.
bool CListTool::changeMember(bool add) {
    MembershipPluginInfo info;
    if (!pluginInfo(info))
        return false;
    // Stricter than members(), which refuses only hidden lists: here anything other than edit
    // access is turned down.
    if (info.MemberAccess != MemberAccessEdit) {
        ShowMessage(kMembersFixed);
        return mv::fail(ERROR_SUCCESS);
    }
    bool member = IsMailingListMember(list_, member_.c_str()) != FALSE;
    // Equal values mean that the list is already in the wanted state: adding someone who is a
    // member (true, true) or removing someone who is not (false, false). The first counts as
    // success, the second as a failure.
    if (member == add) {
        ShowMessage(add ? kAlreadyMember : kNotMember, member_.c_str());
        // A remove that took nothing away must not read as done to a script.
        return add || mv::fail(ERROR_FILE_NOT_FOUND);
    }
    BOOL changed = add ? AddMailingListMember(list_, member_.c_str())
                       : RemoveMailingListMember(list_, member_.c_str());
    // A plug-in may keep the change until the list closes: only then is it kept.
    if (!changed || !closeList()) {
        // Reached when either the change or the close failed. After a failed close list_ is
        // already null, so the destructor does not try again.
        DWORD error = GetLastError();
        ShowMessage(kListError);
        return mv::fail(error);
    }
    ShowMessage(add ? kAdded : kRemoved, member_.c_str(), name_.c_str(), domain_.c_str());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    CListTool tool;
    // The exit status is worked out before the tool object is destroyed, so the destructor's
    // cleanup runs last and cannot alter it.
    return RunTool(tool, "Roster", argc, argv);
}
