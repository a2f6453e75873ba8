// A typed log-on name resolved to the mailbox it stands for.
#include "web/frame/logon_account.h"

#include <cstring>

#include "platform/ascii.h"

namespace webframe {

// Parses the typed text as an address list and builds a lower-case account name from it. Unless
// exactly one entry has a local part, the whole text becomes the account and no domain is opened.
// For a single address the domain is opened, and its stored name replaces the typed one in
// Account, while Domain keeps what was typed.
LogonName ResolveLogonName(ServerHandle* server, const std::string& text) {
    LogonName name;
    OwnedAddressList list(ParseAddressList(text.c_str()));
    const AddressRecord* found = nullptr;
    for (const AddressRecord* r = list.get(); r != nullptr; r = r->Next) {
        if (r->LocalPart == nullptr)
            continue;
        if (found == nullptr)
            found = r;
        ++name.Addresses;
    }
    if (name.Addresses != 1) {
        name.Account = mv::ascii::lowerCase(text);
        return name;
    }
    name.Local = found->LocalPart;
    name.Domain = found->Domain != nullptr ? found->Domain : "";
    std::string domain = name.Domain;
    if (server != nullptr) {
        // "" opens the default domain, whose stored name is "".
        name.Opened.reset(OpenDomain(server, name.Domain.c_str()));
        char stored[MV_DOMAIN_NAME_SIZE] = "";
        DWORD size = sizeof stored;
        // If the open or the read fails, the typed domain stays in use and Opened ends up empty.
        if (name.Opened &&
            GetDomainProperty(name.Opened.get(), "DomainName", stored, &size, nullptr))
            domain.assign(stored, strnlen(stored, sizeof stored));
        else
            name.Opened.reset();
    }
    name.Account = mv::ascii::lowerCase(name.Local + "@" + domain);
    return name;
}

} // namespace webframe
