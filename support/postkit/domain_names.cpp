// The server's own name for a domain as a client writes it, and logins split into mailbox and
// domain.
#include "postkit_spool.h"

#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "basekit.h"
#include "helmhub.h"
#include "realmhub.h"

namespace {

bool answer(std::string_view text, char* out, DWORD outSize) {
    if (text.size() + 1 > outSize) {
        SetLastError(ERROR_MORE_DATA);
        return false;
    }
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool isOwnAddress(ServerHandle* server, const std::string& address) {
    char* list = GetIpAddressList(GetLocalMachineKey(server));
    bool found = false;
    for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
        if (address == p) {
            found = true;
            break;
        }
    if (list != nullptr)
        GlobalFree(list);
    return found;
}

// Whether a login names its mailbox as written: a plain local part (no quote,
// no blank at either end) or one whole quoted string, then at most "@" or "%"
// and the domain, all of it the domain the split found, nothing around it and
// no control byte. A stray quote or a blank the split would drop makes
// another spelling of some mailbox's name, which is not that mailbox's name.
bool writtenAsMailbox(std::string_view login, std::string_view splitLocal,
                      std::string_view splitDomain, bool viaPercent) {
    if (login.empty() || login.front() == ' ' || login.back() == ' ')
        return false;
    for (char c : login) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    // What follows the local part: empty, or a separator and the whole domain.
    auto wholeDomain = [&](std::string_view rest) {
        if (rest.empty())
            return splitDomain.empty();
        return !splitDomain.empty() && rest.size() == splitDomain.size() + 1 &&
               strncasecmp(rest.data() + 1, splitDomain.data(), splitDomain.size()) == 0;
    };
    if (login.front() != '"') {
        if (login.find('"') != std::string_view::npos)
            return false;
        size_t at = login.find(viaPercent ? '%' : '@');
        return splitLocal == login.substr(0, at) &&
               wholeDomain(at == std::string_view::npos ? "" : login.substr(at));
    }
    size_t close = 1;
    while (close < login.size() && login[close] != '"')
        close += login[close] == '\\' ? 2 : 1;
    if (close >= login.size())
        return false;
    std::string_view rest = login.substr(close + 1);
    if (!rest.empty() && rest.front() != '@' && rest.front() != '%')
        return false;
    return rest.find('"') == std::string_view::npos && wholeDomain(rest) && !splitLocal.empty() &&
           splitLocal.front() != ' ' && splitLocal.back() != ' ';
}

// "[a.b.c.d]": the domain bound to one of this machine's addresses, or "".
bool literalDomain(ServerHandle* server, std::string_view domain, char* out, DWORD outSize) {
    std::string_view inside = domain.substr(1);
    size_t close = inside.find(']');
    if (close != std::string_view::npos)
        inside = inside.substr(0, close);
    std::string address(trimBlanks(inside));
    if (!isOwnAddress(server, address)) {
        SetLastError(ERROR_NO_SUCH_DOMAIN);
        return false;
    }
    if (GetDomainFromAddress(server, address.c_str(), out, outSize))
        return true;
    if (GetLastError() != ERROR_NO_SUCH_DOMAIN)
        return false;
    return answer("", out, outSize);
}

} // namespace

extern "C" BOOL NormaliseDomainName(ServerHandle* server, const char* domain,
                                    const char* connectionDomain, char* out, DWORD outSize) {
    if (out == nullptr || outSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char defaultName[MV_DOMAIN_NAME_SIZE];
    if (!GetDefaultDomainName(server, defaultName, sizeof defaultName))
        return FALSE;
    return NormaliseDomainNameAs(server, domain, connectionDomain, defaultName, out, outSize);
}

extern "C" BOOL NormaliseDomainNameAs(ServerHandle* server, const char* domain,
                                      const char* connectionDomain, const char* defaultName,
                                      char* out, DWORD outSize) {
    if (out == nullptr || outSize == 0 || defaultName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        std::string_view name = domain != nullptr ? domain : "";
        if (name.empty()) {
            if (connectionDomain != nullptr && *connectionDomain != '\0' &&
                strcasecmp(connectionDomain, defaultName) != 0)
                return answer(connectionDomain, out, outSize);
            return answer("", out, outSize);
        }
        if (strcasecmp(domain, defaultName) == 0)
            return answer("", out, outSize);
        if (name.front() == '[')
            return literalDomain(server, name, out, outSize);
        DomainHandle* handle = OpenDomain(server, domain);
        if (handle == nullptr)
            return FALSE;
        CloseDomain(handle);
        return answer(name, out, outSize); // synonyms are answered as written
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

extern "C" BOOL UserIdToMailboxAndDomain(ServerHandle* server, const char* userId, char* mailbox,
                                         DWORD mailboxSize, char* domain, DWORD domainSize,
                                         const char* connectionDomain) {
    if (userId == nullptr || mailbox == nullptr || mailboxSize == 0 || domain == nullptr ||
        domainSize == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        // Split into buffers as large as the login, so nothing is cut here.
        std::string login = userId;
        auto size = static_cast<DWORD>(login.size() + 1);
        std::vector<char> local(size), host(size);
        SplitAddress(login.c_str(), local.data(), size, host.data(), size);
        bool viaPercent = false;
        if (host[0] == '\0') {
            size_t percent = login.find('%');
            if (percent != std::string::npos) {
                login[percent] = '@';
                SplitAddress(login.c_str(), local.data(), size, host.data(), size);
                viaPercent = true;
            }
        }
        if (!writtenAsMailbox(userId, local.data(), host.data(), viaPercent)) {
            SetLastError(ERROR_NO_SUCH_USER);
            return FALSE;
        }
        // A cut mailbox name would be another mailbox.
        if (!answer(local.data(), mailbox, mailboxSize))
            return FALSE;
        return NormaliseDomainName(server, host.data(), connectionDomain, domain, domainSize);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
