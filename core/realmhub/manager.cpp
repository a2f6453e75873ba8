// Manager initialisation, the domain property table and the per-process address cache.
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "basekit.h"
#include "core/realmhub/realmhub_internal.h"

namespace realmhub {

const PropertyRule kDomainPropertyRules[] = {
    {"RegKeyName", REG_SZ, 0},
    {"DomainName", REG_SZ, 0},
    {"DomainName2", REG_SZ, 0},
    {"MailInBoxDir", REG_SZ, 1},
    {"IpAddress", REG_SZ, 1},
    {"PostMaster", REG_SZ, 0},
    {"LocalFailuresToPostmaster", REG_DWORD, 1},
    {"RejectAllIncomingMail", REG_DWORD, 1},
    {"NoClientAccess", REG_DWORD, 1},
    {"QuotaDefaultLimit", REG_DWORD, 1},
    {"QuotaDefaultTrigger", REG_DWORD, 1},
    {"QuotaMsgSize", REG_DWORD, 1},
    {"DefDomainMbxAccessKeys", REG_SZ, 1},
    {"UseSvrAccessKeys", REG_DWORD, 1},
    {"UseSvrRemoteSecurity", REG_DWORD, 1},
    {"QuotaNoMsgs", REG_DWORD, 1},
    {"QuotaTotSize", REG_DWORD, 1},
    {"QuotaLastChecked", REG_DWORD, 1},
    {"DomainDefaultMsgLife", REG_DWORD, 1},
    {"DomainDefaultMbxLife", REG_DWORD, 1},
    {"MaxNbMailboxes", REG_DWORD, 1},
    {"MaxNbRosters", REG_DWORD, 1},
    {"AllowNewDomainUser", REG_DWORD, 1},
    {"AllowSetSynonyms", REG_DWORD, 1},
    {"PluginEnabled", REG_SZ, 1},
    {"MlstPluginEnabled", REG_SZ, 1},
    {"AllowSetDomainIP", REG_DWORD, 1},
    {"AllowSetDefaultQuotas", REG_DWORD, 1},
    {"AllowSetDefaultWarning", REG_DWORD, 1},
    {"AllowSetMsgLifeTime", REG_DWORD, 1},
    {"AllowSetMbxLifeTime", REG_DWORD, 1},
    {"AllowSetMaxMailboxes", REG_DWORD, 1},
    {"AllowSetMaxRosters", REG_DWORD, 1},
    {"NoPrivUsrSetFullName", REG_DWORD, 1},
    {"NoPrivUsrSetPass", REG_DWORD, 1},
    {"NoPrivUsrSetForward", REG_DWORD, 1},
    {"NoPrivUsrSetAutoReply", REG_DWORD, 1},
    {"DomUsrSetFullName", REG_DWORD, 1},
    {"DomUsrSetPass", REG_DWORD, 1},
    {"DomUsrSetQuotaL", REG_DWORD, 1},
    {"DomUsrSetQuotaW", REG_DWORD, 1},
    {"DomUsrSetMsgLife", REG_DWORD, 1},
    {"DomUsrSetMbxLife", REG_DWORD, 1},
    {"DomUsrSetForward", REG_DWORD, 1},
    {"DomUsrSetAutoReply", REG_DWORD, 1},
    {nullptr, 0, 0},
};

namespace {

// Not guarded: managers are initialised and terminated from one thread.
DWORD g_initCount = 0;

struct AddressEntry {
    std::string address;
    std::string domain;
};

// The named domains with their IpAddress, in enumeration order, for the
// server handle and the Domains counter they were read at.
struct AddressCache {
    std::mutex lock;
    DWORD handleId = 0;
    DWORD version = 0;
    std::vector<AddressEntry> entries;
};

AddressCache& cache() {
    static AddressCache instance;
    return instance;
}

LONG buildAddressCache(ServerHandle* server, std::vector<AddressEntry>& entries) {
    HKEY product = productKey(server);
    Key domains;
    LONG rc = RegCreateKeyEx(product, kDomainsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                             nullptr, domains.out(), nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    for (DWORD index = 0;; ++index) {
        char name[MV_REG_MAX_KEY_NAME + 1];
        DWORD length = sizeof name;
        rc = RegEnumKeyEx(domains.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            return rc;
        Key domain;
        // A domain that cannot be opened is left out.
        if (RegOpenKeyEx(domains.get(), name, 0, KEY_READ, domain.out()) != ERROR_SUCCESS)
            continue;
        // Up to 64 characters and the NUL; one byte more keeps a stored text
        // without a NUL terminated.
        char address[66] = {};
        DWORD size = sizeof address - 1;
        DWORD type = 0;
        if (RegQueryValueEx(domain.get(), "IpAddress", nullptr, &type,
                            reinterpret_cast<BYTE*>(address), &size) != ERROR_SUCCESS ||
            type != REG_SZ)
            address[0] = '\0';
        entries.push_back({address, name});
    }
}

} // namespace

void clearAddressCache() {
    AddressCache& c = cache();
    std::lock_guard<std::mutex> hold(c.lock);
    c.entries.clear();
    c.entries.shrink_to_fit();
    c.handleId = 0;
}

LONG bumpDomainsCounter(ServerHandle* server) {
    DWORD saved = GetLastError();
    SetLastError(ERROR_SUCCESS);
    // 0 is also the answer of a counter that wrapped; only the error tells.
    DWORD code = IncrementRegistrySubkeyCounter(productKey(server), kDomainsKey, kCounterValue) == 0
                     ? GetLastError()
                     : ERROR_SUCCESS;
    SetLastError(saved);
    return static_cast<LONG>(code);
}

} // namespace realmhub

using namespace realmhub;

extern "C" BOOL InitDomainManager(ManagerInitBlock* block) {
    if (block == nullptr || block->Size != MANAGER_INIT_BLOCK_SIZE)
        return fail(ERROR_INVALID_PARAMETER);
    block->Version = MANAGER_INTERFACE_VERSION;
    if (block->RequestedVersion != MANAGER_INTERFACE_VERSION)
        return fail(ERROR_INVALID_PARAMETER);
    block->PropertyRules = kDomainPropertyRules;
    cache(); // the cache's lock exists from the first initialisation on
    ++g_initCount;
    return TRUE;
}

extern "C" DWORD TermDomainManager(void) {
    if (g_initCount == 0)
        return 0;
    if (--g_initCount == 0)
        clearAddressCache();
    return g_initCount;
}

extern "C" BOOL GetDomainFromAddress(ServerHandle* server, const char* address, char* out,
                                     DWORD outSize) {
    return guard(FALSE, [&]() -> BOOL {
        HKEY product = productKey(server);
        if (product == nullptr || address == nullptr || out == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        // Domains without an address are cached with an empty one; an empty
        // query must not pick one of them.
        if (*address == '\0')
            return fail(ERROR_NO_SUCH_DOMAIN);
        AddressCache& c = cache();
        std::lock_guard<std::mutex> hold(c.lock);
        DWORD id = GetUniqueMailServerHandleId(server);
        // Read at every call: another process publishes its changes through it.
        DWORD version = ReadRegistrySubkeyDword(product, kDomainsKey, kCounterValue);
        if (id != c.handleId || version != c.version) {
            c.handleId = id;
            c.version = version;
            c.entries.clear();
        }
        if (c.entries.empty()) {
            std::vector<AddressEntry> entries;
            if (buildAddressCache(server, entries) == ERROR_SUCCESS)
                c.entries = std::move(entries);
        }
        // The domain enumerated last wins.
        const std::string_view wanted(address); // measured once, not per entry
        for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it) {
            if (!equalsNoCase(it->address, wanted))
                continue;
            if (it->domain.size() + 1 > outSize)
                return fail(ERROR_MORE_DATA);
            std::memcpy(out, it->domain.c_str(), it->domain.size() + 1);
            return TRUE;
        }
        return fail(ERROR_NO_SUCH_DOMAIN);
    });
}
