// Realmtool: lists, creates and deletes mail domains, reads and writes one
// domain property (on every domain a pattern matches), and lists, creates and
// deletes domain synonyms.
#include <cstdio>
#include <string>
#include <vector>

#include "basekit.h"
#include "platform/boundary.h"
#include "platform/ascii.h"
#include "realmhub.h"
#include "tools/console/command_tool.h"
#include "program_help.h"

namespace {

using namespace mvtools;

// The ids of this tool's own texts (the shared ones are CommandText).
enum Text : unsigned {
    // Shared CommandText ids sit in the same message table as these, so a new id must differ from
    // both sets.
    kNoDomain = 7,
    kNoProperty = 8,
    kNoValue = 9,
    kDomainLine = 25,
    kReadOnly = 28,
    kUnknownProperty = 29,
    kPropertyValue = 30,
    kNotSet = 31,
    kUnknownType = 32,
    kAlreadyThere = 42,
    kCannotDelete = 43,
    kCannotCreate = 44,
    kCannotOpen = 46,
    kServerError = 47,
    kNotForDefault = 48,
    kNoSynonym = 49,
    kSynonymLine = 50,
    kCannotCreateSynonym = 51,
    kCannotDeleteSynonym = 52,
    kFailedForDomain = 53,
    kNotWholeNumber = 54,
};

// %1 and %2 stand for the arguments of ShowMessage in the order they are passed, not the order
// they appear in the text. kNotWholeNumber names %2 first, so its caller still passes the value
// first and the property second.
const MessageText kMessages[] = {
    {kOneOperation, "Only one operation at a time please!!\n"},
    {kNoOperation, "Please supply an operation.\n"},
    {kNoMachine, "You didn't give me a machine name!!\n"},
    {kNoDomain, "You didn't give me a domain name!!\n"},
    {kNoProperty, "You must supply a propery name to do that.\n"},
    {kNoValue, "You must supply a value to set the parameter to!!\n"},
    {kNotWholeNumber, "The %2 property takes a whole number from 0 to 4294967295, not '%1'.\n"},
    {kInvalidArgument, "The '%1' argument is invalid.\n"},
    {kUsage, "Usage:\n%1 -version\n%1 [-machine \\\\name] -list\n%1 [-machine \\\\name] "
             "-create\tdomain\n%1 [-machine \\\\name] -delete\tdomain\n"},
    {kUsageMore, "%1 [-machine \\\\name] -set\tdomain property value\n%1 [-machine \\\\name] "
                 "-get\tdomain property\n%1 [-machine \\\\name] -listsynonyms\t[domain]\n%1 "
                 "[-machine \\\\name] -createsynonym\tdomain synonym\n%1 [-machine \\\\name] "
                 "-deletesynonym\t[domain] synonym\n    "},
    {kVersion, "Version %1"},
    {kConnected, "Successfully connected to %1.\n"},
    {kConnectFailed, "Failed to connect to %1.\nThe error code reported was %2.\n"},
    {kDomainVersion,
     "The version of the domain manager does not match the version of the mail server.\n"},
    {kDomainFailed,
     "Error occurred opening the domain manager on %1.\nThe error code reported was %2.\n"},
    {kFailedWithCode,
     "An error occurred while processing your command.\nThe error code reported was %1.\n"},
    {kDomainLine, "%1\n"},
    {kReadOnly, "The property '%1' is read only.\n"},
    {kUnknownProperty, "The property '%1' is unknown.\n"},
    {kPropertyValue, "The property '%1' has value: %2\n"},
    {kNotSet, "The property '%1' has not been set.\n"},
    {kUnknownType, "The property '%1' has an unknown type.\n"},
    {kDone, "\n"},
    {kAlreadyThere, "The domain '%1' already exists.\n"},
    {kCannotDelete, "The domain '%1' could not be deleted\nThe error code reported was %2.\n"},
    {kCannotCreate, "The domain '%1' could not be created\nThe error code reported was %2.\n"},
    {kFailedWithoutCode, "An error occurred while processing your command.\n"},
    {kCannotOpen, "The domain '%1' could not be opened."},
    {kServerError, "An error occurred with the mail server.\nThe error code reported was %1.\n"},
    {kNotForDefault, "That property is not available for the default domain.\n"},
    {kNoSynonym, "You didn't give me a synonym name!!\n"},
    {kSynonymLine, "%1\n"},
    {kCannotCreateSynonym,
     "The synonym domain '%1' could not be created\nThe error code reported was %2.\n"},
    {kCannotDeleteSynonym,
     "The synonym domain '%1' could not be deleted\nThe error code reported was %2.\n"},
    {kFailedForDomain, "An error occurred while processing your command for domain %1\n"},
};

// These values end up in operation_, where they are compared with the shared kVersionOperation as
// well, so a new one must not collide with it.
enum Operation : int {
    kList = 2,
    kCreate = 3,
    kDelete = 4,
    kSet = 5,
    kGet = 6,
    kListSynonyms = 7,
    kCreateSynonym = 8,
    kDeleteSynonym = 9,
};

const OperationOption kOptions[] = {
    {"-list", kList},
    {"-create", kCreate},
    {"-delete", kDelete},
    {"-set", kSet},
    {"-get", kGet},
    {"-listsynonyms", kListSynonyms},
    {"-createsynonym", kCreateSynonym},
    {"-deletesynonym", kDeleteSynonym},
};

// Both sizes are passed to the server calls as capacities, so a buffer and the length given with
// it must come from the same constant.
constexpr DWORD kNameBuffer = 256;    // bytes for one domain or synonym name
constexpr DWORD kValueBuffer = 32767; // bytes for one property value

// Only '*' makes a name a pattern. OpenTarget and set() must both decide with this test: the first
// leaves domain_ null for a pattern, and the second then avoids using it.
bool isPattern(const std::string& domain) {
    return domain.find('*') != std::string::npos;
}

// One object serves one command: the arguments fill the operand strings, OpenTarget connects and
// opens the domain if the operation needs it, and RunOperation relies on both. The operations
// return false on failure, with the reason left as the last error or handed to mv::fail.
class CDomainTool : public CCommandTool {
  public:
    CDomainTool() : CCommandTool(kMessages) {}
    // A derived destructor body runs before the base class is destroyed, so the domain handle is
    // released while the CCommandTool part still exists.
    ~CDomainTool() override { closeDomain(); }

    bool ParseArguments(int argc, char** argv) override {
        return ParseCommon(argc, argv, kOptions);
    }
    DWORD OpenTarget() override;

  protected:
    bool TakeOperands(int operation, Arguments& args) override;
    bool RunOperation() override;
    // Lists exactly the operations that write. A new writing operation has to be added here, since
    // anything not named counts as read only.
    bool ChangesServer() const override {
        return operation_ == kCreate || operation_ == kDelete || operation_ == kSet ||
               operation_ == kCreateSynonym || operation_ == kDeleteSynonym;
    }

  private:
    bool list();
    bool create();
    bool destroy();
    bool get();
    bool set();
    bool setMatching(const PropertyRule& rule, const std::string& data);
    bool listSynonyms();
    bool createSynonym();
    bool destroySynonym();
    // The property's row; false after its text when the table lacks it, or
    // (writing) when it is read only.
    const PropertyRule* propertyRule(bool writing);
    // False after its text when the property is IpAddress and Domain the default domain.
    bool allowedForDomain();
    // Resetting the pointer makes a second call harmless, which matters because destroy() closes
    // the handle early and the destructor calls this again.
    void closeDomain() {
        if (domain_ != nullptr)
            CloseDomain(domain_);
        domain_ = nullptr;
    }

    // name_ may be a pattern for -set, and may stay empty for -listsynonyms and, until OpenTarget
    // fills it, for -deletesynonym.
    std::string name_, property_, value_, synonym_;
    // Owned by this object. It stays null for -list, -create, -listsynonyms and a -set on a
    // pattern, so those paths must not use it.
    DomainHandle* domain_ = nullptr;
};

bool CDomainTool::TakeOperands(int operation, Arguments& args) {
    switch (operation) {
    case kList:
        return true;
    case kListSynonyms:
        // The domain is optional, so the result is ignored; with no operand name_ stays empty and
        // listSynonyms() passes null instead.
        args.next(name_);
        return true;
    case kDeleteSynonym:
        // The optional domain comes first, so the count decides what the first operand means:
        // "a.example b.example" gives domain and synonym, while "b.example" alone is the synonym
        // and leaves name_ empty.
        if (args.left() >= 2)
            args.next(name_);
        if (!args.next(synonym_)) {
            ShowMessage(kNoSynonym);
            return false;
        }
        return true;
    default:
        break;
    }
    // Every remaining operation starts with a domain. The checks below follow the order of the
    // operands on the command line, so the first missing one is the one reported.
    if (!args.next(name_)) {
        ShowMessage(kNoDomain);
        return false;
    }
    if ((operation == kSet || operation == kGet) && !args.next(property_)) {
        ShowMessage(kNoProperty);
        return false;
    }
    if (operation == kSet && !args.next(value_)) {
        ShowMessage(kNoValue);
        return false;
    }
    if (operation == kCreateSynonym && !args.next(synonym_)) {
        ShowMessage(kNoSynonym);
        return false;
    }
    return true;
}

// Returns 0 when the operation can run, otherwise the error code. Which handle is opened depends
// on the operation, so this must follow argument parsing.
DWORD CDomainTool::OpenTarget() {
    DWORD error = OpenServer();
    if (error != 0 || operation_ == kVersionOperation)
        return error;
    // These work on the server handle alone; for -create the domain is not expected to exist yet,
    // so opening it would fail.
    if (operation_ == kList || operation_ == kCreate || operation_ == kListSynonyms)
        return 0;
    // Without a domain operand, the synonym is first resolved to the domain it belongs to, and
    // that name is opened below as if the user had typed it.
    if (operation_ == kDeleteSynonym && name_.empty()) {
        char target[kNameBuffer] = "";
        if (!ConvertDomainSynonym(server_, synonym_.c_str(), target, sizeof target)) {
            // The code is saved before ShowMessage, because any call in between could replace the
            // last error.
            error = GetLastError();
            ShowMessage(kCannotOpen, synonym_.c_str());
            return error;
        }
        name_ = target;
    }
    // A pattern names no single domain to open; setMatching() opens each match itself.
    if (operation_ == kSet && isPattern(name_))
        return 0;
    // -delete comes through here too, so a domain that cannot be opened is reported before any
    // deletion is tried.
    domain_ = OpenDomain(server_, name_.c_str());
    if (domain_ == nullptr) {
        error = GetLastError();
        ShowMessage(kCannotOpen, name_.c_str());
        return error;
    }
    return 0;
}

bool CDomainTool::RunOperation() {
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
    case kListSynonyms:
        return listSynonyms();
    case kCreateSynonym:
        return createSynonym();
    // kDeleteSynonym is the one Operation value without its own case, so a new operation needs a
    // case above or it would delete a synonym.
    default:
        return destroySynonym();
    }
}

// Shows each name of e with text; false when the enumeration fails.
bool showNames(const CCommandTool& tool, DomainEnumeration* e, unsigned text) {
    // Nothing was opened, so there is nothing to close, and the last error of the failed start
    // call is left for the caller.
    if (e == nullptr)
        return false;
    for (;;) {
        char name[kNameBuffer];
        // The length goes in as the capacity and is passed by address, so it is set afresh for
        // each name rather than reused from the previous one.
        DWORD length = sizeof name;
        if (!FindNextDomain(e, name, &length))
            break;
        tool.ShowMessage(text, name);
    }
    // The loop ends both at the end of the list and on a failure; only the last error tells them
    // apart, so it is read before closing the enumeration can change it. An empty list counts as
    // success.
    DWORD error = GetLastError();
    CloseDomainEnumeration(e);
    return error == ERROR_NO_MORE_ITEMS || mv::fail(error);
}

bool CDomainTool::list() {
    return showNames(*this, StartDomainEnumeration(server_, TRUE), kDomainLine);
}

bool CDomainTool::listSynonyms() {
    return showNames(
        *this, StartDomainSynonymEnumeration(server_, name_.empty() ? nullptr : name_.c_str()),
        kSynonymLine);
}

// The manager's own "exists" answer, not a probe beforehand: a domain made by
// another run in between is still reported as existing.
bool CDomainTool::create() {
    if (CreateDomain(server_, name_.c_str()))
        return true;
    DWORD error = GetLastError();
    // Only this code gets its own text; any other is shown as a number with kCannotCreate.
    if (error == ERROR_ALREADY_EXISTS) {
        ShowMessage(kAlreadyThere, name_.c_str());
        return mv::fail(ERROR_ALREADY_EXISTS);
    }
    ShowMessage(kCannotCreate, name_.c_str(), std::to_string(error).c_str());
    return mv::fail(error);
}

bool CDomainTool::destroy() {
    // OpenTarget opened this domain, so the tool gives up its own handle before asking for the
    // deletion. domain_ is null from here on.
    closeDomain();
    if (DestroyDomain(server_, name_.c_str()))
        return true;
    DWORD error = GetLastError();
    ShowMessage(kCannotDelete, name_.c_str(), std::to_string(error).c_str());
    return mv::fail(error);
}

// Callers pass rule->Name to the server, so the table's spelling is used there, while the messages
// repeat what the user typed.
const PropertyRule* CDomainTool::propertyRule(bool writing) {
    const PropertyRule* rule = findRule(domainBlock_.PropertyRules, property_);
    if (rule == nullptr) {
        ShowMessage(kUnknownProperty, property_.c_str());
        mv::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (writing && !rule->Writable) {
        ShowMessage(kReadOnly, property_.c_str());
        mv::fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return rule;
}

bool CDomainTool::allowedForDomain() {
    // Other properties return here without asking the server for its default domain.
    if (!mv::ascii::equalsNoCase(property_, "IpAddress"))
        return true;
    char name[kNameBuffer] = "";
    DWORD size = sizeof name;
    if (!GetMailServerProperty(server_, nullptr, "DefaultDomainName", name, &size, nullptr)) {
        DWORD error = GetLastError();
        ShowMessage(kServerError, std::to_string(error).c_str());
        return mv::fail(error);
    }
    if (!mv::ascii::equalsNoCase(name_, name))
        return true;
    ShowMessage(kNotForDefault);
    // The refusal is the tool's own and no call failed, so the operation fails with code 0 after
    // its text.
    return mv::fail(ERROR_SUCCESS);
}

bool CDomainTool::get() {
    const PropertyRule* rule = propertyRule(false);
    if (rule == nullptr || !allowedForDomain())
        return false;
    std::vector<char> buffer(kValueBuffer);
    // Capacity on the way in; showProperty then receives it together with the type that the call
    // reports.
    DWORD size = kValueBuffer;
    DWORD type = 0;
    if (!GetDomainProperty(domain_, rule->Name, buffer.data(), &size, &type))
        return false;
    // The three texts are given in the order not set, has a value, unknown type.
    showProperty(*this, {kNotSet, kPropertyValue, kUnknownType}, property_, buffer, size, type);
    return true;
}

bool CDomainTool::set() {
    const PropertyRule* rule = propertyRule(true);
    if (rule == nullptr || !allowedForDomain())
        return false;
    std::string data;
    // The value is encoded before any domain is touched, so a malformed one changes nothing. For a
    // REG_DWORD property, "12x" is answered with the allowed range, whose top 4294967295 is the
    // largest 32-bit number.
    if (!encodeValue(rule->Type, value_, NumberRule::WholeNumber, data)) {
        if (rule->Type == REG_DWORD)
            ShowMessage(kNotWholeNumber, value_.c_str(), rule->Name);
        else
            ShowMessage(kUnknownProperty, property_.c_str());
        return mv::fail(ERROR_INVALID_PARAMETER);
    }
    // A plain name uses the handle from OpenTarget; for a pattern that handle is null.
    if (!isPattern(name_))
        return SetDomainProperty(domain_, rule->Type, rule->Name, data.data(),
                                 static_cast<DWORD>(data.size())) != FALSE;
    return setMatching(*rule, data);
}

// Every domain the pattern matches takes the value, or the first error is the
// result after each refusing domain was named; no match is no such domain.
bool CDomainTool::setMatching(const PropertyRule& rule, const std::string& data) {
    // Names are collected first and the enumeration closed before any domain is changed, so the
    // writes cannot disturb the walk.
    std::vector<std::string> names;
    DomainEnumeration* e = StartDomainEnumeration(server_, TRUE);
    if (e == nullptr)
        return false;
    for (;;) {
        char name[kNameBuffer];
        DWORD length = sizeof name;
        if (!FindNextDomain(e, name, &length))
            break;
        if (MatchWildcard(name, name_.c_str()))
            names.push_back(name);
    }
    DWORD error = GetLastError();
    CloseDomainEnumeration(e);
    // A list that broke off early is not acted on: no domain has been changed at this point.
    if (error != ERROR_NO_MORE_ITEMS)
        return mv::fail(error);
    if (names.empty()) {
        ShowMessage(kCannotOpen, name_.c_str());
        return mv::fail(ERROR_NO_SUCH_DOMAIN);
    }
    // ERROR_SUCCESS means no failure so far. The loop goes on after a refusal and undoes nothing:
    // if the second of three domains fails with 5 and the third with 87, both are named, the first
    // keeps the new value and the result is 5.
    DWORD first = ERROR_SUCCESS;
    for (const std::string& name : names) {
        DomainHandle* domain = OpenDomain(server_, name.c_str());
        bool ok = domain != nullptr && SetDomainProperty(domain, rule.Type, rule.Name, data.data(),
                                                         static_cast<DWORD>(data.size()));
        // Read before CloseDomain can overwrite it; it has meaning only when ok is false.
        DWORD reason = GetLastError();
        if (domain != nullptr)
            CloseDomain(domain);
        if (!ok) {
            ShowMessage(kFailedForDomain, name.c_str());
            // A failure that left no code is recorded as ERROR_GEN_FAILURE, because storing 0
            // would make the whole run look successful.
            if (first == ERROR_SUCCESS)
                first = reason != ERROR_SUCCESS ? reason : ERROR_GEN_FAILURE;
        }
    }
    return first == ERROR_SUCCESS || mv::fail(first);
}

bool CDomainTool::createSynonym() {
    if (CreateDomainSynonym(domain_, synonym_.c_str()))
        return true;
    DWORD error = GetLastError();
    // Two codes can mean that the name is taken; both are returned as ERROR_ALREADY_EXISTS, the
    // same result create() gives.
    if (error == ERROR_DOMAIN_EXISTS || error == ERROR_ALREADY_EXISTS) {
        ShowMessage(kAlreadyThere, synonym_.c_str());
        return mv::fail(ERROR_ALREADY_EXISTS);
    }
    ShowMessage(kCannotCreateSynonym, synonym_.c_str(), std::to_string(error).c_str());
    return mv::fail(error);
}

// domain_ is the domain the user named or, with the synonym alone, the one OpenTarget resolved it
// to.
bool CDomainTool::destroySynonym() {
    if (DestroyDomainSynonym(domain_, synonym_.c_str()))
        return true;
    DWORD error = GetLastError();
    ShowMessage(kCannotDeleteSynonym, synonym_.c_str(), std::to_string(error).c_str());
    return mv::fail(error);
}

} // namespace

int main(int argc, char** argv) {
    // A request for help ends with exit code 0 before a tool object exists, so no server is
    // contacted.
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    CDomainTool tool;
    return RunTool(tool, "Realmtool", argc, argv);
}
