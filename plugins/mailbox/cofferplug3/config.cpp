// The RADIUS store's server-wide and per-domain settings.
#include "plugins/mailbox/cofferplug3/config.h"

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "core/regkey/registry_key.h"
#include "plugins/mailbox/shared/domain_plugin_key.h"
#include "radwarden.h"

namespace cofferplug3 {
namespace {

// Loads the store's settings from the registry and prepares them for use: the shared secret in
// clear, the server's IPv4 address and the program's name. Config::Load reads through small
// helpers that leave a field alone when its value is missing, so earlier contents serve as
// defaults. A secret that cannot be opened does not stop the load but is noted in secretError.
// Per-domain settings are not kept in Config; they are read from the registry at each call.
void readText(CRegistryKey& key, const char* name, std::string& value) {
    std::string read;
    if (key.QueryStringValue(name, read))
        value = read;
}

// Reads into a local first, so a failed query cannot disturb the default in value.
void readDword(CRegistryKey& key, const char* name, DWORD& value) {
    DWORD read = 0;
    if (key.QueryDWORDValue(name, read))
        value = read;
}

// Opens a key below the product key by path.
bool openProductSubkey(ServerHandle* server, const std::string& path, REGSAM access,
                       CRegistryKey& key) {
    HKEY product = GetMainProductKey(server);
    return product != nullptr && key.Open(product, path.c_str(), access);
}

} // namespace

Config::~Config() {
    // explicit_bzero is used because a compiler may drop a plain memset on memory that is about to
    // be freed.
    explicit_bzero(sharedSecret.data(), sharedSecret.size());
}

// An empty stored text gives an empty secret and counts as success. On failure the secret is left
// empty and the last error tells why.
bool OpenSharedSecret(const std::string& stored, std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
    if (stored.empty())
        return true;
    std::vector<char> clear(stored.size() + 1, '\0');
    if (UnscramblePassword(stored.c_str(), clear.data(), static_cast<DWORD>(clear.size()))) {
        secret = clear.data();
    } else if (GetLastError() == ERROR_INVALID_PASSWORDNAME) {
        // This error marks text that is not in scrambled form, which is then taken as the secret
        // itself.
        secret = stored;
    } else {
        // Load copies the last error into secretError, so a failure that left ERROR_SUCCESS would
        // look like a good secret.
        if (GetLastError() == ERROR_SUCCESS)
            SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    explicit_bzero(clear.data(), clear.size());
    return true;
}

DWORD ResolveHost(const std::string& host) {
    if (host.empty())
        return 0;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return address.s_addr == INADDR_NONE ? 0 : address.s_addr;
    addrinfo hints{};
    // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return 0;
    DWORD result = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return result == INADDR_NONE ? 0 : result;
}

std::string ProgramName() {
    char path[PATH_MAX] = "";
    // readlink adds no terminating null, so the string is built from the returned length. A
    // failure gives an empty name.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
    // The directory goes first, so a dot in it cannot cut the name: "/opt/v1.2/helm.bin" becomes
    // "helm.bin", then "helm".
    size_t slash = name.find_last_of("\\/:");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

// The result tells only whether the key was opened. A bad secret shows in secretError and an
// unresolved host as serverAddress 0.
bool Config::Load(ServerHandle* server) {
    programName = ProgramName();
    nasIdentifier = "Mervane/" + programName;
    HKEY product = GetMainProductKey(server);
    CRegistryKey key;
    bool opened = product != nullptr && key.Create(product, kParametersKey, KEY_ALL_ACCESS);
    if (opened) {
        readText(key, "QorSvrHost", serverHost);
        readDword(key, "QorSvrPort", serverPort);
        std::string stored;
        readText(key, "QorSvrSecret", stored);
        // The error is fetched at once, before later registry calls can change it.
        secretError = OpenSharedSecret(stored, sharedSecret) ? ERROR_SUCCESS : GetLastError();
        // The stored text may itself be the clear secret, so it is wiped too.
        explicit_bzero(stored.data(), stored.size());
        readDword(key, "QorSvrFlags", flags);
        readDword(key, "QorSvrWait", wait);
        readDword(key, "QORCacheLifetime", cacheLifetime);
        readDword(key, "QORPasswordLifetime", passwordLifetime);
        readText(key, "QorWGSvrHost", worldgroupHost);
        readText(key, "QorWGMailKey", mailKey);
        readText(key, "QorWGMailCopyKey", mailCopyKey);
        readText(key, "QorWGPop3Key", pop3Key);
        readText(key, "QorWGImap4Key", imap4Key);
        readText(key, "QorWGNOTMailKey", notMailKey);
        readText(key, "QorWGRejectKey", rejectKey);
        readText(key, "QORWGDeleteKey", deleteKey);
        readDword(key, "QorLogLevels", logLevels);
    }
    // Runs even if the key did not open, using the host already in the field. A host name means a
    // lookup, which can block.
    serverAddress = ResolveHost(serverHost);
    Radwarden_SetLogLevels(static_cast<WORD>(logLevels & 0xFFFF));
    return opened;
}

// Answers no unless the domain's key holds a nonzero QorAutoCreate; a missing path, key or value
// all count as no.
bool AutoCreateAllowed(ServerHandle* server, const char* domain) {
    std::string path;
    if (!mailboxplugin::GetDomainPluginKeyPath(server, domain, kParametersKey, path))
        return false;
    CRegistryKey key;
    DWORD value = 0;
    return openProductSubkey(server, path, KEY_READ, key) &&
           key.QueryDWORDValue("QorAutoCreate", value) && value != 0;
}

std::string WorldgroupHostOf(ServerHandle* server, const Config& config,
                             const std::string& domain) {
    if (!config.worldgroupMode())
        return "";
    std::string path;
    if (!mailboxplugin::GetDomainPluginKeyPath(server, domain.c_str(), kParametersKey, path))
        return "";
    CRegistryKey key;
    std::string host;
    bool found = openProductSubkey(server, path, KEY_READ, key) &&
                 key.QueryStringValue("QorWGSvrHost", host);
    // A domain's own host wins, while an empty or missing one falls through to the server-wide
    // setting. For the empty domain an empty host is final.
    if (found && (!host.empty() || domain.empty()))
        return host;
    // Recurses at most once, since the call with "" cannot get past this test. If "example.org"
    // has no host and the server-wide one is "wg1", the result is "wg1".
    return domain.empty() ? "" : WorldgroupHostOf(server, config, "");
}

} // namespace cofferplug3
