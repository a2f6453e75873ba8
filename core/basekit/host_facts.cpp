// Facts about the local host: its fully qualified name, IPv4 addresses,
// resolver name servers and computer name.
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <unistd.h>

#include "basekit_internal.h"

namespace {

// Reports how the local machine is known on the network, asking the system afresh on each call:
// gethostname, the resolver, the interface list and /etc/resolv.conf. hostName returns an empty
// string on failure, and the functions built on it turn that into an error. Texts for the domain
// name and the server list leave through answer, which lets a caller ask for the needed length
// first and call again. The address list is instead allocated here and handed to the caller.
std::string hostName() {
    // The zeroed array and the length one short keep the name terminated even when gethostname
    // cuts it.
    char name[MV_DOMAIN_NAME_SIZE] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// The fully qualified name: the host name when it already has a domain, else
// the resolver's canonical name for it when that has one, else the host name.
std::string fullyQualifiedName() {
    std::string host = hostName();
    if (host.empty() || host.find('.') != std::string::npos)
        return host;
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* info = nullptr;
    std::string result = host;
    // A failed lookup is no error; the plain host name set above then stands.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &info) == 0) {
        // The canonical name is carried by the first entry. It is copied into result before
        // freeaddrinfo releases it.
        if (info != nullptr && info->ai_canonname != nullptr &&
            std::strchr(info->ai_canonname, '.') != nullptr)
            result = info->ai_canonname;
        freeaddrinfo(info);
    }
    return result;
}

// Writes text to a caller buffer whose in-out length becomes the characters
// plus 1, or answers ERROR_MORE_DATA with the needed length.
BOOL answer(const std::string& text, char* out, DWORD* length) {
    // The count includes the NUL: "db1.example.org" has 15 characters and needs 16. A null out is
    // thus a plain size query.
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (out == nullptr || *length < needed) {
        *length = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(out, text.c_str(), needed);
    *length = needed;
    return TRUE;
}

} // namespace

namespace basekit {

std::vector<std::string> nameServersFrom(std::string_view resolvConf) {
    std::vector<std::string> servers;
    std::istringstream in{std::string(resolvConf)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        // Only a line whose first word is exactly "nameserver" counts, and only its second word is
        // taken. Order and duplicates are kept, and the address itself is not checked.
        if (words >> keyword && keyword == "nameserver" && words >> address && address[0] != '#' &&
            address[0] != ';')
            servers.push_back(address);
    }
    return servers;
}

} // namespace basekit

extern "C" {

BOOL GetTcpipDomainName(HKEY root, char* out, DWORD* length) {
    if (length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Exceptions, such as one from a failed string allocation, must not cross the C interface.
    try {
        std::string name = fullyQualifiedName();
        if (name.empty()) {
            SetLastErrorFromErrno();
            return FALSE;
        }
        return answer(name, out, length);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Returns IPv4 addresses as NUL-terminated strings one after another, closed by an additional NUL.
// The memory comes from GlobalAlloc and belongs to the caller, who releases it with GlobalFree.
// Loopback addresses are not filtered out.
char* GetIpAddressList(HKEY root) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        SetLastErrorFromErrno();
        return nullptr;
    }
    std::string multi;
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
        if (in->sin_addr.s_addr == htonl(INADDR_ANY))
            continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
            continue;
        multi += text;
        multi += '\0';
    }
    freeifaddrs(list);
    if (multi.empty())
        return nullptr;
    auto* out = static_cast<char*>(GlobalAlloc(GMEM_FIXED, multi.size() + 1));
    if (out == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(out, multi.data(), multi.size());
    out[multi.size()] = '\0';
    return out;
}

BOOL GetUncComputerName(char* out, DWORD* length) {
    if (length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string host = hostName();
    if (host.empty()) {
        SetLastError(ERROR_INVALID_COMPUTERNAME);
        return FALSE;
    }
    // Keeps the part before the first dot, or the whole name without one: "db1.example.org" gives
    // "\\db1". On success the length is then 5, without the NUL, unlike the count from answer.
    std::string text = "\\\\" + host.substr(0, host.find('.'));
    if (out == nullptr || *length < text.size() + 1) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    *length = static_cast<DWORD>(text.size());
    return TRUE;
}

// Reports an empty domain name, whose length of 1 is just the NUL.
BOOL GetPrimaryDomainName(char* out, DWORD* length) {
    if (length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (out == nullptr || *length < 1) {
        *length = 1;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    out[0] = '\0';
    *length = 1;
    return TRUE;
}

BOOL GetDnsServerList(HKEY root, char* out, DWORD* length) {
    if (length == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (out != nullptr && *length > 0)
        out[0] = '\0';
    try {
        std::ifstream file("/etc/resolv.conf");
        std::ostringstream text;
        if (file)
            text << file.rdbuf(); // no resolver file: no servers, as a host without DNS
        std::string joined;
        for (const std::string& server : basekit::nameServersFrom(text.str())) {
            if (!joined.empty())
                joined += ',';
            joined += server;
        }
        return answer(joined, out, length);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL IsWindows95(HKEY root) {
    return FALSE;
}

} // extern "C"
