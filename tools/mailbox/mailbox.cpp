// mailbox: lists, creates, deletes and changes the mailboxes of an installation.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/random.h>
#include <vector>

#include "basekit.h"
#include "cofferhub.h"
#include "helmhub.h"
#include "platform/ascii.h"
#include "platform/root.h"
#include "realmhub.h"
#include "tools/console/console_messages.h"

namespace {

const mvtools::MessageText kMessages[] = {
    {1, "Unrecognised argument: %1"},
    {10, "Version %1"},
    {11, "You must specify a machine name."},
    {12, "Cannot connect to %1\nError %2"},
    {13, "Successfully connected to %1"},
    {14, "You must specify one and only one of: -version -list -create -delete -set -get -pass"},
    {15, "You must specify a mailbox address"},
    {17, "You must supply a Plugin Id after the mailbox address"},
    {18, "Missing or invalid plugin type"},
    {21, "You must supply a mailbox property name"},
    {22, "You must supply a mailbox property value"},
    {23, "Could not parse mailbox address"},
    {24, "Could not initialise mailbox manager for %1\nError %2"},
    {25, "This program cannot use this version of the Mailbox Manager"},
    {26, "Cannot create mailbox"},
    {27, "Mailbox manager error %2"},
    {28, "Cannot delete mailbox\n"},
    {29, "The type of the %1 property is not recognised"},
    {30, "%1 = %2\n"},
    {31, "The property %1 is not defined for this mailbox"},
    {32, "Cannot display mailbox property"},
    {33, "The property %1 is not known"},
    {34, "Cannot set mailbox property"},
    {38, "Cannot set mailbox password"},
    {39, "The %1 property is read-only"},
    {40, "Cannot list mailboxes"},
    {41, "%1"},
    {42,
     "Usage:\n%1 -version\n%1 [-machine \\\\Name] -list [Domain]\n%1 [-machine \\\\Name] -list2 "
     "[Domain] -security pass\n%1 [-machine \\\\Name] -create Name[@Domain] Pluginid\n%1 "
     "[-machine \\\\Name] -delete Name[@Domain]"},
    {43, "%1 [-machine \\\\Name] -set Name[@Domain] Property Value\n%1 [-machine \\\\Name] -get "
         "Name[@Domain] Property\n%1 [-machine \\\\Name] -pass Name[@Domain] [Plaintxtpassword]"},
    {44, "Missing or invalid security password"},
    {45, "Could not initialise domain manager for %1\nError %2"},
    {46, "This program cannot use this version of the Domain Manager"},
    {47, "You must supply the mailbox UserType source "},
    {48, "%1 [-machine \\\\Name] -convert [Domain] Source Destination"},
    {49, "You must supply a domain name"},
    {50, "You must supply the mailbox UserType destination  "},
    {51, "Invalid source mailbox UserType"},
    {52, "Invalid destination mailbox UserType"},
    {53, "Could not access password for %1"},
    {54, "Mailbox UserType conversion for %1 is complete "},
    {55, "Could not convert mailbox UserTypes"},
    {56, "New temporary password set for %1: %2  \n"},
    {57, "No further mailbox can be created: the domain's mailbox limit is reached"},
};

// The suite's own codes: the mailbox limit, and a plug-in's explanation of its
// last failure (codes with both mailbox-manager bits).
std::string ownCodeText(DWORD code) {
    if (code == MailboxLimitReached)
        return mvtools::ConsoleMessages(kMessages).text(57);
    if ((code & 0x00100000u) != 0 && (code & 0x01000000u) != 0) {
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

const mvtools::ConsoleMessages kOut(kMessages, ownCodeText);

enum class Operation { None, Version, Create, Delete, Set, Get, Pass, List, List2, Convert };

struct CommandLine {
    Operation operation = Operation::None;
    std::string machine, name, domain, property, value, security;
    long source = 0, destination = 0;
    long pluginId = -1;
};

// Name[@Domain] as an address list's first entry; false when it does not parse.
bool parseAddress(const std::string& text, CommandLine& line) {
    line.name.clear();
    line.domain.clear();
    if (text.empty())
        return true;
    AddressRecord* list = ParseAddressList(text.c_str());
    if (list == nullptr || list->LocalPart == nullptr) {
        FreeAddressList(list);
        return false;
    }
    line.name = list->LocalPart;
    if (list->Domain != nullptr)
        line.domain = list->Domain;
    FreeAddressList(list);
    return true;
}

long decimal(const std::string& text) {
    return std::strtol(text.c_str(), nullptr, 10);
}

bool parse(int argc, char** argv, CommandLine& line) {
    if (argc < 2)
        return false;
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    auto next = [&](std::string& out) {
        if (i >= args.size())
            return false;
        out = args[i++];
        return true;
    };
    auto setOperation = [&](Operation op) {
        if (line.operation != Operation::None) {
            kOut.print(14);
            return false;
        }
        line.operation = op;
        return true;
    };
    auto address = [&]() {
        std::string text;
        if (!next(text)) {
            kOut.print(15);
            return false;
        }
        if (!parseAddress(text, line)) {
            kOut.print(23);
            return false;
        }
        return true;
    };
    while (i < args.size()) {
        std::string arg = args[i++];
        auto is = [&](const char* option) { return mv::ascii::equalsNoCase(arg, option); };
        if (arg.empty() || arg[0] != '-') {
            kOut.print(1, arg.c_str());
            return false;
        }
        if (is("-version")) {
            if (!setOperation(Operation::Version))
                return false;
        } else if (is("-machine")) {
            if (!next(line.machine)) {
                kOut.print(11);
                return false;
            }
        } else if (is("-security")) {
            next(line.security);
        } else if (is("-list")) {
            if (!setOperation(Operation::List))
                return false;
            next(line.domain);
        } else if (is("-list2")) {
            if (!setOperation(Operation::List2))
                return false;
            if (i < args.size() && !args[i].empty() && args[i][0] != '-')
                line.domain = args[i++];
        } else if (is("-create")) {
            if (!setOperation(Operation::Create) || !address())
                return false;
            std::string id;
            if (!next(id)) {
                kOut.print(17);
                return false;
            }
            long value = decimal(id);
            if (id.empty() || id[0] < '0' || id[0] > '9' || value < 0 || value > 11) {
                kOut.print(18);
                return false;
            }
            line.pluginId = value;
        } else if (is("-delete")) {
            if (!setOperation(Operation::Delete) || !address())
                return false;
        } else if (is("-set") || is("-get")) {
            bool set = is("-set");
            if (!setOperation(set ? Operation::Set : Operation::Get) || !address())
                return false;
            if (!next(line.property)) {
                kOut.print(21);
                return false;
            }
            if (set && !next(line.value)) {
                kOut.print(22);
                return false;
            }
        } else if (is("-pass")) {
            if (!setOperation(Operation::Pass) || !address())
                return false;
            next(line.value);
        } else if (is("-convert")) {
            if (!setOperation(Operation::Convert))
                return false;
            std::string domain, source, destination;
            if (!next(domain)) {
                kOut.print(49);
                return false;
            }
            if (!next(source)) {
                kOut.print(47);
                return false;
            }
            if (!next(destination)) {
                kOut.print(50);
                return false;
            }
            line.domain = domain;
            line.source = decimal(source);
            line.destination = decimal(destination);
        } else {
            kOut.print(1, arg.c_str());
            return false;
        }
    }
    if (line.operation == Operation::None) {
        kOut.print(14);
        return false;
    }
    return true;
}

struct Session {
    ServerHandle* server = nullptr;
    const PropertyRule* rules = nullptr;
};

const PropertyRule* findRule(const Session& s, const std::string& name) {
    for (const PropertyRule* r = s.rules; r != nullptr && r->Name != nullptr; ++r)
        if (mv::ascii::equalsNoCase(name, r->Name))
            return r;
    return nullptr;
}

// Runs body on the open mailbox; false with the last error when any step fails.
template <typename Body>
bool withMailbox(const Session& s, const std::string& name, const std::string& domain, Body body) {
    MailboxHandle* mailbox = OpenMailbox(s.server, name.c_str(), domain.c_str());
    if (mailbox == nullptr)
        return false;
    bool ok = body(mailbox);
    DWORD error = GetLastError();
    CloseMailbox(mailbox);
    SetLastError(error);
    return ok;
}

bool getProperty(const Session& s, const CommandLine& line) {
    if (findRule(s, line.property) == nullptr) {
        kOut.print(33, line.property.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<char> buffer(32767);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    bool ok = withMailbox(s, line.name, line.domain, [&](MailboxHandle* m) {
        return GetMailboxProperty(m, line.property.c_str(), buffer.data(), &size, &type) != FALSE;
    });
    if (!ok)
        return false;
    const char* property = line.property.c_str();
    switch (type) {
    case 0:
        kOut.print(31, property);
        break;
    case REG_SZ:
        buffer.back() = '\0';
        kOut.print(30, property, buffer.data());
        break;
    case REG_DWORD: {
        DWORD number = 0;
        std::memcpy(&number, buffer.data(), sizeof number);
        kOut.print(30, property, std::to_string(number).c_str());
        break;
    }
    case REG_MULTI_SZ: {
        buffer.back() = '\0';
        size_t end = size < buffer.size() ? size : buffer.size() - 1;
        for (size_t at = 0; at < end && buffer[at] != '\0';) {
            const char* item = buffer.data() + at;
            kOut.print(30, property, item);
            at += std::strlen(item) + 1;
        }
        break;
    }
    default:
        kOut.print(29, property);
        break;
    }
    return true;
}

bool setProperty(const Session& s, const std::string& name, const std::string& domain,
                 const std::string& property, const std::string& value) {
    const PropertyRule* rule = findRule(s, property);
    if (rule == nullptr || (rule->Writable && rule->Type != REG_SZ && rule->Type != REG_DWORD &&
                            rule->Type != REG_MULTI_SZ)) {
        kOut.print(33, property.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!rule->Writable) {
        kOut.print(39, property.c_str());
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string data;
    if (rule->Type == REG_SZ) {
        data = value.substr(0, 32766);
        data += '\0';
    } else if (rule->Type == REG_DWORD) {
        DWORD number = static_cast<DWORD>(decimal(value));
        data.assign(reinterpret_cast<const char*>(&number), sizeof number);
    } else {
        data = value.substr(0, 32765);
        data.append(2, '\0');
    }
    return withMailbox(s, name, domain, [&](MailboxHandle* m) {
        return SetMailboxProperty(m, rule->Type, rule->Name, data.data(),
                                  static_cast<DWORD>(data.size())) != FALSE;
    });
}

bool setPassword(const Session& s, const std::string& name, const std::string& domain,
                 const std::string& password) {
    return withMailbox(s, name, domain, [&](MailboxHandle* m) {
        return SetMailboxPassword(m, password.c_str()) != FALSE;
    });
}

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
        DWORD length = sizeof name;
        LONG userType = -1;
        if (!FindNextMailbox(e, name, &length, &userType))
            break;
        std::string line = name + suffix;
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
            line = std::to_string(userType) + "\t" + line + "\t" + fullName + "\t" + password;
        }
        kOut.print(41, line.c_str());
    }
    DWORD error = GetLastError();
    CloseMailboxEnumeration(e);
    if (error != ERROR_NO_MORE_ITEMS) {
        SetLastError(error);
        return false;
    }
    return true;
}

bool list(const Session& s, const CommandLine& line, bool details) {
    if (details) {
        bool valid = false;
        if (!line.security.empty()) {
            withMailbox(s, "postmaster", "", [&](MailboxHandle* m) {
                valid = ValidMailboxPassword(m, line.security.c_str()) != FALSE;
                return true;
            });
        }
        if (!valid) {
            kOut.print(44);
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
            if (GetLastError() != ERROR_NO_MORE_ITEMS)
                ok = false;
            break;
        }
        if (!listDomain(s, name, true, details)) {
            ok = false;
            break;
        }
    }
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
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes)
        out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

bool convert(const Session& s, const CommandLine& line) {
    if (line.source != 3) {
        kOut.print(51);
        return true;
    }
    if (line.destination != 0) {
        kOut.print(52);
        return true;
    }
    MailboxEnumeration* e = StartMailboxEnumeration(s.server, line.domain.c_str());
    if (e == nullptr) {
        kOut.print(55);
        return false;
    }
    for (;;) {
        char name[65];
        DWORD length = sizeof name;
        LONG userType = -1;
        if (!FindNextMailbox(e, name, &length, &userType))
            break;
        if (userType != 3)
            continue;
        std::string password;
        bool opened = withMailbox(s, name, line.domain, [&](MailboxHandle* m) {
            char secret[MAILBOX_PASSWORD_MAX + 1] = "";
            if (GetMailboxPassword(m, secret, sizeof secret)) {
                password = secret;
            } else {
                kOut.print(53, name);
                password = temporaryPassword();
                kOut.print(56, name, password.c_str());
            }
            std::memset(secret, 0, sizeof secret);
            return true;
        });
        if (!opened)
            continue;
        if (!setProperty(s, name, line.domain, "UserType", "0")) {
            kOut.print(34);
            continue;
        }
        if (!setPassword(s, name, line.domain, password))
            kOut.print(38);
    }
    std::string shown = line.domain.empty() ? defaultDomain(s) : line.domain;
    kOut.print(54, shown.c_str());
    CloseMailboxEnumeration(e);
    return true;
}

// Runs the operation; on failure prints its message and answers the error.
DWORD runOperation(const Session& s, const CommandLine& line) {
    bool ok = true;
    unsigned failure = 0;
    switch (line.operation) {
    case Operation::Create:
        ok = CreateMailbox(s.server, line.name.c_str(), static_cast<DWORD>(line.pluginId),
                           line.domain.c_str()) != FALSE;
        failure = 26;
        break;
    case Operation::Delete:
        ok = DestroyMailbox(s.server, line.name.c_str(), line.domain.c_str(), TRUE,
                            DeletionReasonUtility) != FALSE;
        failure = 28;
        break;
    case Operation::Get:
        ok = getProperty(s, line);
        failure = 32;
        break;
    case Operation::Set:
        ok = setProperty(s, line.name, line.domain, line.property, line.value);
        failure = 34;
        break;
    case Operation::Pass:
        ok = setPassword(s, line.name, line.domain, line.value);
        failure = 38;
        break;
    case Operation::List:
    case Operation::List2:
        ok = list(s, line, line.operation == Operation::List2);
        failure = 40;
        break;
    case Operation::Convert:
        ok = convert(s, line);
        break;
    default:
        break;
    }
    if (ok)
        return 0;
    DWORD error = GetLastError();
    if (error == 0)
        error = ERROR_GEN_FAILURE;
    if (failure != 0)
        kOut.print(failure);
    kOut.printError(27, "", error);
    return error;
}

// Starts a manager at interface version 2; on failure prints its message
// and sets result (the error, or 1306 for another version).
template <typename Init, typename Term>
bool startManager(Init init, Term term, unsigned failed, unsigned otherVersion,
                  const CommandLine& line, ManagerInitBlock& block, DWORD& result) {
    block = {MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!init(&block)) {
        result = GetLastError();
        kOut.printError(failed, line.machine.c_str(), result);
        return false;
    }
    if (block.Version != MANAGER_INTERFACE_VERSION) {
        kOut.print(otherVersion);
        result = ERROR_REVISION_MISMATCH;
        term();
        return false;
    }
    return true;
}

DWORD run(int argc, char** argv) {
    CommandLine line;
    if (!parse(argc, argv, line)) {
        const char* program = argc > 0 ? argv[0] : "mailbox";
        kOut.print(42, program);
        kOut.print(43, program);
        kOut.print(48, program);
        return ERROR_INVALID_PARAMETER;
    }
    if (line.operation == Operation::Version) {
        kOut.printVersion();
        return 0;
    }
    Session s;
    s.server = OpenMailServer(line.machine.empty() ? nullptr : line.machine.c_str());
    if (s.server == nullptr) {
        DWORD error = GetLastError();
        kOut.printError(12, line.machine.c_str(), error);
        return error;
    }
    if (!line.machine.empty())
        kOut.print(13, line.machine.c_str());
    DWORD result = 0;
    ManagerInitBlock domains{};
    if (startManager(
            InitDomainManager, [] { TermDomainManager(); }, 45, 46, line, domains, result)) {
        ManagerInitBlock mailboxes{};
        if (startManager(InitMailboxManager, TermMailboxManager, 24, 25, line, mailboxes, result)) {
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
    DWORD code = run(argc, argv);
    if (code > 255)
        std::fprintf(stderr, "mailbox: exit code %lu (0x%08lX)\n", static_cast<unsigned long>(code),
                     static_cast<unsigned long>(code));
    return MvExitStatus(code);
}
