// mailbox: lists, creates, deletes and changes the mailboxes of an installation.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "helmhub.h"
#include "platform/ascii.h"
#include "platform/fd_io.h"
#include "platform/root.h"
#include "realmhub.h"
#include "tools/console/console_messages.h"
#include "tools/console/far_run.h"
#include "program_help.h"

namespace {

// The ids of the texts below.
enum Text : unsigned {
    kUnrecognised = 1,
    kNoMachine = 11,
    kCannotConnect = 12,
    kConnected = 13,
    kOneOperation = 14,
    kNoAddress = 15,
    kNoPluginId = 17,
    kBadPlugin = 18,
    kNoProperty = 21,
    kNoValue = 22,
    kBadAddress = 23,
    kMailboxManagerFailed = 24,
    kMailboxManagerVersion = 25,
    kCannotCreate = 26,
    kManagerError = 27,
    kCannotDelete = 28,
    kUnknownType = 29,
    kPropertyValue = 30,
    kNotDefined = 31,
    kCannotDisplay = 32,
    kUnknownProperty = 33,
    kCannotSet = 34,
    kCannotSetPassword = 38,
    kReadOnly = 39,
    kCannotList = 40,
    kLine = 41,
    kUsage = 42,
    kUsageMore = 43,
    kBadSecurity = 44,
    kDomainManagerFailed = 45,
    kDomainManagerVersion = 46,
    kNoSource = 47,
    kUsageConvert = 48,
    kNoDomain = 49,
    kNoDestination = 50,
    kBadSource = 51,
    kBadDestination = 52,
    kNoPassword = 53,
    kConverted = 54,
    kCannotConvert = 55,
    kTemporaryPassword = 56,
    kLimitReached = 57,
    kNotWholeNumber = 58,
};

// Texts by message id, with %1 and %2 standing for the arguments of a print. The manager error
// text leaves %1 out, so runOperation passes an empty string for it and %2 becomes the error, as
// in "87: The parameter is incorrect."
const mvtools::MessageText kMessages[] = {
    {kUnrecognised, "Unrecognised argument: %1"},
    {mvtools::kVersionText, "Version %1"},
    {kNoMachine, "You must specify a machine name."},
    {kCannotConnect, "Cannot connect to %1\nError %2"},
    {kConnected, "Successfully connected to %1"},
    {kOneOperation,
     "You must specify one and only one of: -version -list -create -delete -set -get -pass"},
    {kNoAddress, "You must specify a mailbox address"},
    {kNoPluginId, "You must supply a Plugin Id after the mailbox address"},
    {kBadPlugin, "Missing or invalid plugin type"},
    {kNoProperty, "You must supply a mailbox property name"},
    {kNoValue, "You must supply a mailbox property value"},
    {kBadAddress, "Could not parse mailbox address"},
    {kMailboxManagerFailed, "Could not initialise mailbox manager for %1\nError %2"},
    {kMailboxManagerVersion, "This program cannot use this version of the Mailbox Manager"},
    {kCannotCreate, "Cannot create mailbox"},
    {kManagerError, "Mailbox manager error %2"},
    {kCannotDelete, "Cannot delete mailbox\n"},
    {kUnknownType, "The type of the %1 property is not recognised"},
    {kPropertyValue, "%1 = %2\n"},
    {kNotDefined, "The property %1 is not defined for this mailbox"},
    {kCannotDisplay, "Cannot display mailbox property"},
    {kUnknownProperty, "The property %1 is not known"},
    {kCannotSet, "Cannot set mailbox property"},
    {kCannotSetPassword, "Cannot set mailbox password"},
    {kReadOnly, "The %1 property is read-only"},
    {kCannotList, "Cannot list mailboxes"},
    {kLine, "%1"},
    {42,
     "Usage:\n%1 -version\n%1 [-machine \\\\Name] -list [Domain]\n%1 [-machine \\\\Name] -list2 "
     "[Domain] -security pass\n%1 [-machine \\\\Name] -create Name[@Domain] Pluginid\n%1 "
     "[-machine \\\\Name] -delete Name[@Domain]"},
    {kUsageMore,
     "%1 [-machine \\\\Name] -set Name[@Domain] Property Value\n%1 [-machine \\\\Name] -get "
     "Name[@Domain] Property\n%1 [-machine \\\\Name] -pass Name[@Domain] [Plaintxtpassword]"},
    {kBadSecurity, "Missing or invalid security password"},
    {kDomainManagerFailed, "Could not initialise domain manager for %1\nError %2"},
    {kDomainManagerVersion, "This program cannot use this version of the Domain Manager"},
    {kNoSource, "You must supply the mailbox UserType source "},
    {kUsageConvert, "%1 [-machine \\\\Name] -convert [Domain] Source Destination"},
    {kNoDomain, "You must supply a domain name"},
    {kNoDestination, "You must supply the mailbox UserType destination  "},
    {kBadSource, "Invalid source mailbox UserType"},
    {kBadDestination, "Invalid destination mailbox UserType"},
    {kNoPassword, "Could not access password for %1"},
    {kConverted, "Mailbox UserType conversion for %1 is complete "},
    {kCannotConvert, "Could not convert mailbox UserTypes"},
    {kTemporaryPassword, "New temporary password set for %1: %2  \n"},
    {kLimitReached, "No further mailbox can be created: the domain's mailbox limit is reached"},
    {kNotWholeNumber, "The %1 property takes a whole number from 0 to 4294967295, not: %2"},
};

// A mailbox manager's code that carries its plug-in's explanation has both bits.
constexpr DWORD kMailboxManagerBit = 0x00100000u;
// Tested together with the bit above: 0x01100005 has both bits and sends ownCodeText to the
// plug-in's explanation, while 0x00100005 has one and does not.
constexpr DWORD kExplainedBit = 0x01000000u;

// The suite's own codes: the mailbox limit, and a plug-in's explanation of its
// last failure (codes with both mailbox-manager bits).
std::string ownCodeText(DWORD code) {
    // The text comes from a message set built on the spot, because kOut is defined further down
    // and takes this very function as its argument.
    if (code == MailboxLimitReached)
        return mvtools::ConsoleMessages(kMessages).text(kLimitReached);
    if ((code & kMailboxManagerBit) != 0 && (code & kExplainedBit) != 0) {
        // The size goes in as the room in the buffer. If the first call fails, the buffer is
        // resized to what size then holds and the call is made once more; a second failure gives
        // an empty text.
        std::vector<char> buffer(1024);
        DWORD size = static_cast<DWORD>(buffer.size());
        if (!GetMailboxManagerErrorString(buffer.data(), &size)) {
            buffer.assign(size, '\0');
            if (!GetMailboxManagerErrorString(buffer.data(), &size))
                return {};
        }
        return buffer.data();
    }
    return {};
}

// Stands after the table and ownCodeText because it is built from both. The numbered texts of this
// tool are printed through it.
const mvtools::ConsoleMessages kOut(kMessages, ownCodeText);

// Used when reading secrets, as the fallback program name in the usage, as the tool to start on
// another machine, and for the exit status.
constexpr const char* kTool = "mailbox";

// None means that no operation option has been met yet, which is how parse notices a second one.
// List2 is the listing with details.
enum class Operation { None, Version, Create, Delete, Set, Get, Pass, List, List2, Convert };

// What parse made of the arguments. It is filled once and then read by run, farArguments and the
// operations, which take it as const.
struct CommandLine {
    Operation operation = Operation::None;
    std::string machine, name, domain, property, value, security;
    // An entry for each -machine met, so that farArguments can drop them all even when the option
    // is repeated; the machine name given last is the one that counts.
    std::vector<size_t> machineAt; // indexes of the "-machine" options after the program name
    // Indexes of the secrets among the arguments (a -security or -pass
    // password), with their texts in that order: to another machine they
    // go on the far tool's standard input.
    std::vector<size_t> secretAt;
    std::vector<std::string> secrets;
    bool hexSecrets = false;    // secrets read as "-" come in hex (from another machine)
    bool secretMissing = false; // one read as "-" never came whole: refused
    // The mailbox UserTypes for -convert. They are stored as read; convert decides which pair it
    // accepts.
    long source = 0, destination = 0;
    // Stays -1 until -create has read a plug-in id; parse fails without one, so runOperation does
    // not see the -1 on a create.
    long pluginId = -1;
};

long decimal(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

// Reads the arguments in one pass, with i on the next unread one; the lambdas below take arguments
// and move i on. A true answer means exactly one operation was given with its required arguments.
// A false one has already printed its reason, except when there are no arguments at all or a
// secret read as "-" did not come whole.
bool parse(int argc, char** argv, CommandLine& line) {
    if (argc < 2)
        return false;
    // Copies, so that wiping a password in argv leaves the text being parsed intact. The program
    // name is left out, which makes args[k] the same argument as argv[k + 1].
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Takes the next argument whatever it looks like, a leading dash included. At the end it
    // answers false and leaves both out and i alone.
    auto next = [&](std::string& out) {
        if (i >= args.size())
            return false;
        out = args[i++];
        return true;
    };
    // A password: "-" reads it from standard input; one given as an argument
    // is wiped at once, for every local user can read a process's arguments.
    auto secret = [&](std::string& out) {
        // Once next has moved i on, argv[i] is the argument just taken, because argv also counts
        // the program name. With "-pass alice pw" the password is args[2], i becomes 3, and
        // argv[3] is the text to wipe.
        if (!next(out))
            return false;
        if (out == "-") {
            if (!mvtools::readSecret(kTool, line.hexSecrets, &out)) {
                // Tells a secret that could not be read from one that was not given: run answers
                // this one with ERROR_HANDLE_EOF and no usage text.
                line.secretMissing = true;
                return false;
            }
        } else
            std::memset(argv[i], 0, std::strlen(argv[i]));
        // The index and the text are pushed together, so entry k of secretAt belongs to entry k of
        // secrets. A "-" is recorded as well, since its text must also be sent on to another
        // machine.
        line.secretAt.push_back(i - 1);
        line.secrets.push_back(out);
        return true;
    };
    // Refuses a second operation and keeps the first. The callers test it before they read the
    // operation's own arguments, so one mistake prints one message.
    auto setOperation = [&](Operation op) {
        if (line.operation != Operation::None) {
            kOut.print(kOneOperation);
            return false;
        }
        line.operation = op;
        return true;
    };
    auto address = [&]() {
        std::string text;
        if (!next(text)) {
            kOut.print(kNoAddress);
            return false;
        }
        if (!mvtools::splitAddress(text, line.name, line.domain)) {
            kOut.print(kBadAddress);
            return false;
        }
        return true;
    };
    while (i < args.size()) {
        std::string arg = args[i++];
        auto is = [&](const char* option) { return mv::ascii::equalsNoCase(arg, option); };
        // Options take their own values below, so what reaches this point without a dash is left
        // over. In "-list -machine box", -list takes "-machine" as its domain and "box" is refused
        // here.
        if (arg.empty() || arg[0] != '-') {
            kOut.print(kUnrecognised, arg.c_str());
            return false;
        }
        if (is("-version")) {
            if (!setOperation(Operation::Version))
                return false;
        } else if (is("-machine")) {
            // The index of the option itself; its value is the argument after it, and farArguments
            // drops the two together.
            line.machineAt.push_back(i - 1);
            if (!next(line.machine)) {
                kOut.print(kNoMachine);
                return false;
            }
        } else if (is(mvtools::kHexSecretsOption)) {
            // Affects only the secrets read after it, because the secret lambda passes the flag on
            // at the moment it reads.
            line.hexSecrets = true;
        } else if (is("-security")) {
            // A -security with nothing after it is let through: the password stays empty and list
            // refuses the details later. Only a "-" whose secret did not come whole stops the
            // parse here.
            if (!secret(line.security) && line.secretMissing)
                return false;
        } else if (is("-list")) {
            if (!setOperation(Operation::List))
                return false;
            // The domain is optional, so the answer of next is not looked at; without one the
            // domain stays empty.
            next(line.domain);
        } else if (is("-list2")) {
            if (!setOperation(Operation::List2))
                return false;
            // Unlike -list, this takes a domain only when the next argument does not begin with a
            // dash, so that "-list2 -security pm" reads -security as an option.
            if (i < args.size() && !args[i].empty() && args[i][0] != '-')
                line.domain = args[i++];
        } else if (is("-create")) {
            if (!setOperation(Operation::Create) || !address())
                return false;
            std::string id;
            if (!next(id)) {
                kOut.print(kNoPluginId);
                return false;
            }
            // The id is checked here and not on the server, so a bad one such as "12" or "x1" ends
            // with the usage text before anything is opened.
            if (!mvtools::readPluginId(id, line.pluginId)) {
                kOut.print(kBadPlugin);
                return false;
            }
        } else if (is("-delete")) {
            if (!setOperation(Operation::Delete) || !address())
                return false;
        } else if (is("-set") || is("-get")) {
            // Both options want an address and a property name; only -set goes on to want a value.
            bool set = is("-set");
            if (!setOperation(set ? Operation::Set : Operation::Get) || !address())
                return false;
            if (!next(line.property)) {
                kOut.print(kNoProperty);
                return false;
            }
            if (set && !next(line.value)) {
                kOut.print(kNoValue);
                return false;
            }
        } else if (is("-pass")) {
            if (!setOperation(Operation::Pass) || !address())
                return false;
            // The password may be left out, and value then stays empty. Whatever follows the
            // address is taken as the password, so with no password given, other options have to
            // come before -pass.
            if (i < args.size() && !secret(line.value))
                return false;
        } else if (is("-convert")) {
            if (!setOperation(Operation::Convert))
                return false;
            // All three must be present, but the domain may be an empty argument, as in -convert
            // "" 3 0. The line is filled once the three have been read.
            std::string domain, source, destination;
            if (!next(domain)) {
                kOut.print(kNoDomain);
                return false;
            }
            if (!next(source)) {
                kOut.print(kNoSource);
                return false;
            }
            if (!next(destination)) {
                kOut.print(kNoDestination);
                return false;
            }
            line.domain = domain;
            // The numbers are not judged here: convert refuses an unsuitable type with its own
            // message, and the usage text is not printed for it.
            line.source = decimal(source);
            line.destination = decimal(destination);
        } else {
            kOut.print(kUnrecognised, arg.c_str());
            return false;
        }
    }
    // Reached when the options given were only ones such as -machine or -security, which set no
    // operation.
    if (line.operation == Operation::None) {
        kOut.print(kOneOperation);
        return false;
    }
    return true;
}

// What the operations share while the managers are up. run opens and closes the server; the rules
// belong to the mailbox manager and are not freed here.
struct Session {
    ServerHandle* server = nullptr;
    const PropertyRule* rules = nullptr;
};

// Values the services keep on a mailbox beside the manager's table: shown by
// -get, refused by -set.
const PropertyRule kServiceWritten[] = {
    {"MbxLastAccIntakegate", REG_DWORD, 0}, // the SMTP receiver's last delivery
    {nullptr, 0, 0},
};

// The row of name in the manager's table or kServiceWritten; NULL when none.
const PropertyRule* mailboxRule(const Session& s, const std::string& name) {
    // The manager's own table is searched first, so its row wins if a name is in both.
    const PropertyRule* rule = mvtools::findRule(s.rules, name);
    return rule != nullptr ? rule : mvtools::findRule(kServiceWritten, name);
}

// Runs body on the open mailbox; false with the last error when any step fails.
template <typename Body>
bool withMailbox(const Session& s, const std::string& name, const std::string& domain, Body body) {
    // When the open fails, body is not run and the last error is the one OpenMailbox left.
    MailboxHandle* mailbox = OpenMailbox(s.server, name.c_str(), domain.c_str());
    if (mailbox == nullptr)
        return false;
    bool ok = body(mailbox);
    // Kept across CloseMailbox, which could otherwise replace the error of body; runOperation
    // reads it from the last error afterwards.
    DWORD error = GetLastError();
    CloseMailbox(mailbox);
    SetLastError(error);
    return ok;
}

// The name is looked up first, so an unknown property is refused without opening the mailbox.
bool getProperty(const Session& s, const CommandLine& line) {
    if (mailboxRule(s, line.property) == nullptr) {
        kOut.print(kUnknownProperty, line.property.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // size carries the room in and the length out; showProperty needs that length and the type to
    // print the value.
    std::vector<char> buffer(32767);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    bool ok = withMailbox(s, line.name, line.domain, [&](MailboxHandle* m) {
        return GetMailboxProperty(m, line.property.c_str(), buffer.data(), &size, &type) != FALSE;
    });
    if (!ok)
        return false;
    // Prints one of the three texts given here. A property that is known but not set on this
    // mailbox is an answer, not a failure, so the tool still exits with 0. The name is printed as
    // typed: "-get alice privilege" shows "privilege = ...".
    mvtools::showProperty(kOut, {kNotDefined, kPropertyValue, kUnknownType}, line.property, buffer,
                          size, type);
    return true;
}

// Makes its checks before the mailbox is opened, so a refused value leaves the stored one as it
// was. Used by -set and by convert, which is why it takes the parts of the address and not the
// command line.
bool setProperty(const Session& s, const std::string& name, const std::string& domain,
                 const std::string& property, const std::string& value) {
    const PropertyRule* rule = mailboxRule(s, property);
    // A writable property of a type that has no text form here is called unknown. The type does
    // not matter for a read-only one, which goes on to its own message below.
    if (rule == nullptr || (rule->Writable && rule->Type != REG_SZ && rule->Type != REG_DWORD &&
                            rule->Type != REG_MULTI_SZ)) {
        kOut.print(kUnknownProperty, property.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!rule->Writable) {
        kOut.print(kReadOnly, property.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string data;
    // Turns the typed text into the bytes stored for the rule's type. With this number rule "12x",
    // an empty text and 4294967296 are refused, while 4294967295 is taken.
    if (!mvtools::encodeValue(rule->Type, value, mvtools::NumberRule::WholeNumber, data)) {
        kOut.print(kNotWholeNumber, rule->Name, value.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Written under the name in the rule, not the one typed: "-set alice fullname" sets FullName.
    return withMailbox(s, name, domain, [&](MailboxHandle* m) {
        return SetMailboxProperty(m, rule->Type, rule->Name, data.data(),
                                  static_cast<DWORD>(data.size())) != FALSE;
    });
}

// The error is changed inside body, because withMailbox picks up the last error as soon as body
// returns and hands that one on.
bool setPassword(const Session& s, const std::string& name, const std::string& domain,
                 const std::string& password) {
    return withMailbox(s, name, domain, [&](MailboxHandle* m) {
        if (SetMailboxPassword(m, password.c_str()))
            return true;
        // Deleted since it was opened: no such mailbox, as -set says.
        if (GetLastError() == ERROR_KEY_DELETED)
            SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    });
}

// The buffer starts as an empty string, so a call that writes nothing to it gives an empty name.
std::string defaultDomain(const Session& s) {
    char name[257] = "";
    GetDefaultDomainName(s.server, name, sizeof name);
    return name;
}

bool listDomain(const Session& s, const std::string& domain, bool withSuffix, bool details) {
    MailboxEnumeration* e = StartMailboxEnumeration(s.server, domain.c_str());
    if (e == nullptr)
        return false;
    std::string suffix;
    if (withSuffix)
        suffix = "@" + (domain.empty() ? defaultDomain(s) : domain);
    for (;;) {
        char name[65];
        // Set again on each turn, since the call is given its address and may change it.
        DWORD length = sizeof name;
        LONG userType = -1;
        if (!FindNextMailbox(e, name, &length, &userType))
            break;
        std::string line = name + suffix;
        // The answer of withMailbox is not used: a mailbox that cannot be opened, or a value that
        // cannot be read, leaves its field empty and the listing goes on.
        if (details) {
            std::string fullName, password;
            withMailbox(s, name, domain, [&](MailboxHandle* m) {
                char buffer[256] = "";
                DWORD size = sizeof buffer;
                if (GetMailboxProperty(m, "FullName", buffer, &size, nullptr))
                    fullName = buffer;
                char secret[MAILBOX_PASSWORD_MAX + 1] = "";
                if (GetMailboxPassword(m, secret, sizeof secret))
                    password = secret;
                std::memset(secret, 0, sizeof secret);
                return true;
            });
            // The fields are the user type, the address, the full name and the password. With no
            // full name two tabs stand together: "0\tcarol\t\tkept pw".
            line = std::to_string(userType) + "\t" + line + "\t" + fullName + "\t" + password;
        }
        kOut.print(kLine, line.c_str());
    }
    // The loop ends in the same way at the end of the list and on a failure; the last error tells
    // them apart, so it is read before the close can change it.
    DWORD error = GetLastError();
    CloseMailboxEnumeration(e);
    if (error != ERROR_NO_MORE_ITEMS) {
        SetLastError(error);
        return false;
    }
    return true;
}

// Details contain passwords, so they need the postmaster's own password first. A domain of "*"
// then lists every enumerated domain with full addresses; anything else lists the one domain with
// bare names.
bool list(const Session& s, const CommandLine& line, bool details) {
    if (details) {
        bool valid = false;
        if (!line.security.empty()) {
            // The empty domain goes with postmaster whatever domain is being listed. The result
            // travels in valid: it stays false if the mailbox cannot be opened, and it also stays
            // false when no password was given.
            withMailbox(s, "postmaster", "", [&](MailboxHandle* m) {
                valid = ValidMailboxPassword(m, line.security.c_str()) != FALSE;
                return true;
            });
        }
        // Answers true although nothing is listed: the message has been printed, so runOperation
        // adds no manager error and the exit status is 0.
        if (!valid) {
            kOut.print(kBadSecurity);
            return true;
        }
    }
    if (!mv::ascii::equalsNoCase(line.domain, "*"))
        return listDomain(s, line.domain, false, details);
    DomainEnumeration* e = StartDomainEnumeration(s.server, TRUE);
    if (e == nullptr)
        return false;
    bool ok = true;
    for (;;) {
        char name[257];
        DWORD length = sizeof name;
        if (!FindNextDomain(e, name, &length)) {
            // Running out of domains is the normal end; another error makes the whole listing
            // fail.
            if (GetLastError() != ERROR_NO_MORE_ITEMS)
                ok = false;
            break;
        }
        // The first domain that fails ends the listing, with the lines of the earlier ones already
        // printed.
        if (!listDomain(s, name, true, details)) {
            ok = false;
            break;
        }
    }
    // Comes from FindNextDomain or from listDomain, whichever ended the loop, and is put back
    // after the close for runOperation.
    DWORD error = GetLastError();
    CloseDomainEnumeration(e);
    SetLastError(error);
    return ok;
}

// A fresh password for a mailbox whose own could not be read: each gets its own.
std::string temporaryPassword() {
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char bytes[12];
    size_t got = 0;
    // getrandom may give fewer bytes than asked, or -1 when a signal interrupts it, so the loop
    // goes on from where it stands until all 12 are there.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    std::string out;
    // One character for each byte, so 12 in all. The size of the array counts the ending zero,
    // hence the minus one: a byte of 200 gives 200 % 57 = 29, the letter E.
    for (unsigned char b : bytes)
        out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

// Changes the domain's mailboxes of UserType 3 to type 0, the one pair accepted, and carries their
// passwords over. A refused type prints its message and answers true, so the exit status is 0. A
// mailbox that fails is passed over and the rest are still handled.
bool convert(const Session& s, const CommandLine& line) {
    if (line.source != 3) {
        kOut.print(kBadSource);
        return true;
    }
    if (line.destination != 0) {
        kOut.print(kBadDestination);
        return true;
    }
    MailboxEnumeration* e = StartMailboxEnumeration(s.server, line.domain.c_str());
    if (e == nullptr) {
        kOut.print(kCannotConvert);
        return false;
    }
    for (;;) {
        char name[65];
        DWORD length = sizeof name;
        LONG userType = -1;
        if (!FindNextMailbox(e, name, &length, &userType))
            break;
        // Mailboxes of other types in the same domain are left untouched.
        if (userType != 3)
            continue;
        std::string password;
        bool opened = withMailbox(s, name, line.domain, [&](MailboxHandle* m) {
            char secret[MAILBOX_PASSWORD_MAX + 1] = "";
            // The password is read while the mailbox still has its old type, since it has to be
            // written again once the type has changed. If it cannot be read, a temporary one takes
            // its place and is printed, for the operator learns it from that line alone.
            if (GetMailboxPassword(m, secret, sizeof secret)) {
                password = secret;
            } else {
                kOut.print(kNoPassword, name);
                password = temporaryPassword();
                kOut.print(kTemporaryPassword, name, password.c_str());
            }
            std::memset(secret, 0, sizeof secret);
            return true;
        });
        if (!opened)
            continue;
        // Goes through the same rule check as -set, so UserType has to be a writable property in
        // the manager's table.
        if (!setProperty(s, name, line.domain, "UserType", "0")) {
            kOut.print(kCannotSet);
            continue;
        }
        // Comes after the change of type, so that the password is set on the mailbox as it is with
        // type 0.
        if (!setPassword(s, name, line.domain, password))
            kOut.print(kCannotSetPassword);
    }
    // An empty domain on the command line is shown by the name of the default domain.
    std::string shown = line.domain.empty() ? defaultDomain(s) : line.domain;
    kOut.print(kConverted, shown.c_str());
    CloseMailboxEnumeration(e);
    return true;
}

// Runs the operation; on failure prints its message and answers the error.
DWORD runOperation(const Session& s, const CommandLine& line) {
    // Each case leaves its result in ok and the id of its own failure text in failure. The
    // printing is done once, below the switch.
    bool ok = true;
    unsigned failure = 0;
    switch (line.operation) {
    case Operation::Create:
        ok = CreateMailbox(s.server, line.name.c_str(), static_cast<DWORD>(line.pluginId),
                           line.domain.c_str()) != FALSE;
        failure = kCannotCreate;
        break;
    case Operation::Delete:
        ok = DestroyMailbox(s.server, line.name.c_str(), line.domain.c_str(), TRUE,
                            DeletionReasonUtility) != FALSE;
        failure = kCannotDelete;
        break;
    case Operation::Get:
        ok = getProperty(s, line);
        failure = kCannotDisplay;
        break;
    case Operation::Set:
        ok = setProperty(s, line.name, line.domain, line.property, line.value);
        failure = kCannotSet;
        break;
    case Operation::Pass:
        ok = setPassword(s, line.name, line.domain, line.value);
        failure = kCannotSetPassword;
        break;
    case Operation::List:
    case Operation::List2:
        ok = list(s, line, line.operation == Operation::List2);
        failure = kCannotList;
        break;
    case Operation::Convert:
        // Leaves failure at 0, because convert has already printed its own message; only the
        // manager error line is added.
        ok = convert(s, line);
        break;
    default:
        break;
    }
    if (ok)
        return 0;
    // Read before anything is printed, as printing may change it. A failure that left no error
    // becomes ERROR_GEN_FAILURE, so that a failed operation does not end with status 0.
    DWORD error = GetLastError();
    if (error == 0)
        error = ERROR_GEN_FAILURE;
    if (failure != 0)
        kOut.print(failure);
    kOut.printError(kManagerError, "", error);
    return error;
}

// The command line for the far machine, as typed (parse wipes a password
// given in the arguments) without "-machine": each password the parse took
// goes as "-", its text on the far tool's standard input.
std::vector<std::string> farArguments(const std::vector<std::string>& typed,
                                      const CommandLine& line) {
    // With "-machine box -pass alice pw" the machine is at index 0 and the secret at 4, so the
    // result is "-pass alice -".
    std::vector<std::string> args;
    for (size_t i = 0; i < typed.size(); ++i) {
        // The extra step passes over the machine name that follows the option.
        if (std::find(line.machineAt.begin(), line.machineAt.end(), i) != line.machineAt.end()) {
            ++i;
            continue;
        }
        bool secret =
            std::find(line.secretAt.begin(), line.secretAt.end(), i) != line.secretAt.end();
        args.push_back(secret ? "-" : typed[i]);
    }
    return args;
}

// Answers an error code, 0 for success. farStatus is written only when the work was done on
// another machine, and then the answer is of no account to main.
DWORD run(int argc, char** argv, int* farStatus) {
    // Taken before parse, which wipes passwords in argv; farArguments needs the arguments at their
    // old indexes.
    const std::vector<std::string> typed(argv + (argc > 0 ? 1 : 0), argv + argc);
    CommandLine line;
    if (!parse(argc, argv, line)) {
        if (line.secretMissing)
            return ERROR_HANDLE_EOF;
        const char* program = mvtools::programName(argc, argv, kTool);
        kOut.print(kUsage, program);
        kOut.print(kUsageMore, program);
        kOut.print(kUsageConvert, program);
        return ERROR_INVALID_PARAMETER;
    }
    // Answered before a machine or server is looked at, so -version together with -machine still
    // gives the version of this program.
    if (line.operation == Operation::Version) {
        kOut.printVersion();
        return 0;
    }
    if (mvtools::isFarMachine(line.machine)) {
        // True for create, delete, set, pass and convert. It goes to runOnMachine along with the
        // command, which needs to know that a broken link may have left a change behind.
        bool changes = line.operation != Operation::List && line.operation != Operation::List2 &&
                       line.operation != Operation::Get;
        // A secret one line cannot carry goes in hex, the far tool told so first.
        bool hex = line.hexSecrets ||
                   !std::all_of(line.secrets.begin(), line.secrets.end(), mvtools::lineCarries);
        std::vector<std::string> args = farArguments(typed, line);
        // Put in front of the other arguments because the far parse must see it before the first
        // "-". It is not added when the command line already had it.
        if (hex && !line.hexSecrets)
            args.insert(args.begin(), mvtools::kHexSecretsOption);
        // One line for each secret, in the order parse met them, which is the order in which the
        // far tool comes to its "-" arguments.
        std::string input;
        for (const std::string& secret : line.secrets)
            input += mvtools::secretLine(secret, hex) + "\n";
        *farStatus = mvtools::runOnMachine(kOut, {kConnected, kCannotConnect}, kTool, line.machine,
                                           args, changes, input);
        return 0;
    }
    Session s;
    DWORD result = 0;
    // On failure the message has been printed and result holds the error, so there is nothing to
    // close yet.
    s.server = mvtools::openServer(kOut, line.machine, kCannotConnect, kConnected, &result);
    if (s.server == nullptr)
        return result;
    // The domain manager is started first and ended last, and the server stays open until both are
    // done. Whichever step fails, result holds its error and only what was started is ended.
    ManagerInitBlock domains{};
    if (mvtools::startManager(
            kOut, InitDomainManager, [] { TermDomainManager(); }, kDomainManagerFailed,
            kDomainManagerVersion, line.machine, domains, &result)) {
        ManagerInitBlock mailboxes{};
        if (mvtools::startManager(kOut, InitMailboxManager, TermMailboxManager,
                                  kMailboxManagerFailed, kMailboxManagerVersion, line.machine,
                                  mailboxes, &result)) {
            // Borrowed from the manager's init block; it is used until TermMailboxManager below
            // and not after.
            s.rules = mailboxes.PropertyRules;
            result = runOperation(s, line);
            TermMailboxManager();
        }
        TermDomainManager();
    }
    CloseMailServer(s.server);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    if (mvhelp::PrintIfAsked(argc, argv))
        return 0;
    // Stays at -1 unless the command ran on another machine; a far status of 0 or more is passed
    // on unchanged, in place of the local result.
    int farStatus = -1;
    DWORD result = run(argc, argv, &farStatus);
    return farStatus >= 0 ? farStatus : mvtools::exitStatus(kTool, result);
}
