// The local host identity: the machine's names and addresses, and questions about them.
#include "services/framework/local_host.h"

#include "basekit.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <new>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds a list from the machine's name, its configured addresses and the resolver's answer, and
// keeps one such list current behind a lock. Building, with its name lookup, runs before the lock
// is taken, so readers do not wait for the resolver. Readers compare or copy while they hold the
// lock, because a reload deletes the list they would be reading. The printing path builds a list
// of its own and leaves the current one alone.
std::mutex g_listLock;
LocalHostEntry* g_list = nullptr;

bool listed(const std::vector<std::string>& list, const char* text) {
    for (const std::string& item : list)
        if (strcasecmp(item.c_str(), text) == 0)
            return true;
    return false;
}

// Inserting at the front puts the last text added first, and a duplicate keeps its old place:
// adding a, b, then A to an empty list leaves b, a.
void addNewest(std::vector<std::string>& list, const char* text) {
    if (*text != '\0' && !listed(list, text))
        list.insert(list.begin(), text);
}

// The resolver's answer for a name, kept in the caller's buffer.
const hostent* resolve(const char* name, hostent& entry, std::vector<char>& buffer) {
    hostent* result = nullptr;
    int herr = 0;
    for (;;) {
        int rc = gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &herr);
        // ERANGE means the buffer was too small. It doubles from the caller's 8192 bytes up to
        // 1048576, and an answer that does not fit even then counts as none.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 ? result : nullptr;
    }
}

} // namespace

LocalHostEntry* localhost_detail::composeEntry(const char* name, const char* addresses,
                                               const hostent* resolved) {
    auto* entry = new (std::nothrow) LocalHostEntry{};
    if (entry == nullptr)
        return nullptr;
    try {
        CopyStringBounded(entry->Name, name, sizeof entry->Name);
        // The addresses are texts laid end to end, closed by an empty one; stepping past each
        // terminator reaches the next text or that end.
        for (const char* a = addresses; a != nullptr && *a != '\0'; a += std::strlen(a) + 1)
            if (std::strcmp(a, "0.0.0.0") != 0)
                addNewest(entry->Addresses, a);
        if (resolved != nullptr) {
            for (char** alias = resolved->h_aliases; alias && *alias; ++alias)
                addNewest(entry->Aliases, *alias);
            // Only IPv4 answers are taken, because inet_ntop is told to read each address as
            // AF_INET. They are added after the configured ones and so stand before them.
            if (resolved->h_addrtype == AF_INET)
                for (char** addr = resolved->h_addr_list; addr && *addr; ++addr) {
                    char text[INET_ADDRSTRLEN];
                    if (inet_ntop(AF_INET, *addr, text, sizeof text) != nullptr)
                        addNewest(entry->Addresses, text);
                }
        }
    } catch (...) {
        delete entry;
        return nullptr;
    }
    return entry;
}

LocalHostEntry* BuildLocalHostList(HKEY machineKey) {
    char name[257];
    DWORD length = sizeof name;
    if (!GetTcpipDomainName(machineKey, name, &length)) {
        // Only this machine can be reached, so its own host name may stand in.
        if (gethostname(name, sizeof name) != 0)
            return nullptr;
        // gethostname may leave a name it had to cut without a terminator.
        name[sizeof name - 1] = '\0';
    }
    if (name[0] == '\0')
        return nullptr;
    char* addresses = GetIpAddressList(machineKey);
    hostent entry{};
    std::vector<char> buffer(8192);
    // The answer points into entry and buffer, so both must live until composeEntry has copied the
    // texts.
    const hostent* resolved = resolve(name, entry, buffer);
    LocalHostEntry* list = localhost_detail::composeEntry(name, addresses, resolved);
    if (addresses != nullptr)
        GlobalFree(addresses);
    if (list == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return list;
}

void DeleteLocalHostList(LocalHostEntry* list) {
    while (list != nullptr) {
        LocalHostEntry* next = list->Next;
        delete list;
        list = next;
    }
}

BOOL LoadLocalHostList(ServerHandle* server) {
    // The old list goes first, so when building fails no list is current and no name counts as
    // local.
    FreeLocalHostList();
    HKEY machine = GetLocalMachineKey(server);
    if (machine == nullptr)
        return FALSE;
    LocalHostEntry* list = BuildLocalHostList(machine);
    if (list == nullptr)
        return FALSE;
    std::lock_guard guard(g_listLock);
    DeleteLocalHostList(g_list);
    g_list = list;
    return TRUE;
}

void FreeLocalHostList(void) {
    LocalHostEntry* old;
    {
        std::lock_guard guard(g_listLock);
        // Once detached under the lock, the old list is out of every reader's reach and can be
        // deleted without holding it.
        old = g_list;
        g_list = nullptr;
    }
    DeleteLocalHostList(old);
}

void GetLocalHostName(char* buffer, DWORD size) {
    std::lock_guard guard(g_listLock);
    CopyStringBounded(buffer, g_list != nullptr ? g_list->Name : "", size);
}

BOOL IsLocalHostName(const char* name) {
    if (name == nullptr)
        return FALSE;
    std::lock_guard guard(g_listLock);
    for (const LocalHostEntry* e = g_list; e != nullptr; e = e->Next)
        if (strcasecmp(e->Name, name) == 0 || listed(e->Aliases, name))
            return TRUE;
    return FALSE;
}

void GetSocketLocalAddress(SOCKET socket, char* buffer, DWORD size) {
    CopyStringBounded(buffer, "", size);
    if (socket == INVALID_SOCKET)
        return;
    sockaddr_in addr{};
    for (int attempt = 0; attempt < 5; ++attempt) {
        // getsockname overwrites the length, so it is set afresh for each attempt.
        socklen_t len = sizeof addr;
        addr = sockaddr_in{};
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && addr.sin_addr.s_addr != 0)
            break;
    }
    char text[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    CopyStringBounded(buffer, text, size);
}

char* FormatLocalHostList(DWORD* count) {
    LocalHostEntry* list = BuildLocalHostList(HKEY_LOCAL_MACHINE);
    if (list == nullptr)
        return nullptr;
    char* out = nullptr;
    try {
        std::string text;
        DWORD entries = 0;
        for (const LocalHostEntry* e = list; e != nullptr; e = e->Next, ++entries) {
            text.append("Name: ").append(e->Name).push_back('\n');
            for (const std::string& alias : e->Aliases)
                text.append("Alias: ").append(alias).push_back('\n');
            for (const std::string& address : e->Addresses)
                text.append("Address: ").append(address).push_back('\n');
            text.push_back('\n');
        }
        out = static_cast<char*>(GlobalAlloc(GMEM_FIXED, text.size() + 1));
        if (out != nullptr) {
            // The extra byte copies the terminator. The count is set only after this, so it stays
            // untouched on failure.
            std::memcpy(out, text.c_str(), text.size() + 1);
            if (count != nullptr)
                *count = entries;
        }
    } catch (...) {
        // Only building the text can throw, which happens before the allocation, so there is no
        // block to free here.
        out = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    DeleteLocalHostList(list);
    return out;
}

void ShowLocalHostList(void) {
    DWORD count = 0;
    char* text = FormatLocalHostList(&count);
    if (text == nullptr || count == 0)
        std::fprintf(stderr, "Cannot determine the IP address of this computer\n");
    else
        std::fputs(text, stdout);
    if (text != nullptr)
        GlobalFree(text);
}
