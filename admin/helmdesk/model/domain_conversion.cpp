// Old-style domains: the DomainNamesAreLocal list and its conversions.
#include "admin/helmdesk/model/domain_conversion.h"

#include <strings.h>

#include <algorithm>

#include "basekit.h"
#include "platform/boundary.h"

namespace helmdesk {

namespace {

constexpr const char* kOldStyleNames = "DomainNamesAreLocal";

// The strings of a multi-string of size bytes, up to its first empty one; a
// last string without its NUL ends at size.
std::vector<std::string> splitMulti(const char* data, DWORD size) {
    std::vector<std::string> out;
    DWORD at = 0;
    // With the five bytes "a", NUL, "b", NUL, NUL this gives "a" and "b"; without the last two
    // bytes the result is the same. The bound is tested before the byte is read, so size 0 gives
    // an empty list.
    while (at < size && data[at] != '\0') {
        DWORD end = at;
        while (end < size && data[end] != '\0')
            ++end;
        out.emplace_back(data + at, end - at);
        at = end + 1;
    }
    return out;
}

// Call this directly after the failing call. The fallback keeps a failure that set no code from
// being reported as success.
DWORD lastErrorOr(DWORD fallback) {
    DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : fallback;
}

} // namespace

// Tries a 4096-byte buffer, then once more with the size the first call reported. On failure names
// is left as it was.
bool ReadOldStyleNames(ServerHandle* server, std::vector<std::string>& names) {
    std::vector<char> buffer(4096);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    if (!GetMailServerProperty(server, nullptr, kOldStyleNames, buffer.data(), &size, &type)) {
        if (GetLastError() != ERROR_MORE_DATA)
            return false;
        // The ten extra bytes leave room for slight growth between the two calls. If the value has
        // outgrown even that, the read fails instead of looping.
        buffer.assign(size + 10, '\0');
        size = static_cast<DWORD>(buffer.size());
        if (!GetMailServerProperty(server, nullptr, kOldStyleNames, buffer.data(), &size, &type))
            return false;
    }
    names = splitMulti(buffer.data(), std::min<DWORD>(size, static_cast<DWORD>(buffer.size())));
    return true;
}

bool WriteOldStyleNames(ServerHandle* server, const std::vector<std::string>& names) {
    std::string multi;
    // An empty string would end the multi-string early, so it is left out: "a", "", "b" is written
    // as "a", NUL, "b", NUL, NUL.
    for (const std::string& name : names)
        if (!name.empty())
            multi += name + '\0';
    multi += '\0';
    BOOL written = SetMailServerProperty(server, nullptr, REG_MULTI_SZ, kOldStyleNames,
                                         multi.data(), GetMultiStringLength(multi.data()) + 1);
    IndicateNewMailServerProperties(server);
    return written != FALSE;
}

std::vector<std::string> OfferedNames(ServerHandle* server, const std::vector<std::string>& names) {
    char defaultName[257] = "";
    // If the default name cannot be had it counts as empty, so no nonempty name is held back.
    if (!GetDefaultDomainName(server, defaultName, sizeof defaultName))
        defaultName[0] = '\0';
    std::vector<std::string> offered;
    for (const std::string& name : names)
        if (strcasecmp(name.c_str(), defaultName) != 0)
            offered.push_back(name);
    return offered;
}

DomainConverter::~DomainConverter() {
    // Apply opens this handle when the first synonym is needed and reuses it for later names and
    // calls, so it is closed only here.
    if (defaultDomain_ != nullptr)
        CloseDomain(defaultDomain_);
}

// Each flag in handled belongs to the name at the same index; true means that name needs no
// further conversion. Failures are reported in messages and do not stop the remaining names.
ConversionOutcome DomainConverter::Apply(Conversion action, const std::vector<std::string>& names) {
    ConversionOutcome out;
    out.handled.assign(names.size(), false);
    if (action == Conversion::Aliases) {
        bool converted = toAliases(names, out);
        // The alias table is saved as a whole, so the nonempty names succeed or fail together.
        // Empty names count as handled even after a failure.
        for (size_t i = 0; i < names.size(); ++i)
            out.handled[i] = converted || names[i].empty();
        return out;
    }
    bool anyFailed = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        bool handled = true;
        if (name.empty() || action == Conversion::Delete) {
            // Nothing to convert: the name only leaves the list.
        } else if (action == Conversion::VirtualDomains) {
            if (!CreateDomain(server_, name.c_str())) {
                DWORD code = GetLastError();
                // An existing domain already gives the wanted result, so the user is told but the
                // name still counts as handled.
                if (code == ERROR_ALREADY_EXISTS) {
                    Message exists;
                    exists.id = 61238;
                    exists.inserts = {name};
                    exists.style = kBoxOk;
                    out.messages.push_back(exists);
                } else {
                    out.messages.push_back(ErrorBox(code, 59258, {name}));
                    handled = false;
                }
            }
        } else {
            if (defaultDomain_ == nullptr)
                defaultDomain_ = OpenDomain(server_, "");
            // No message is added for the single name; the warning after the loop covers it. The
            // next name tries to open the domain again.
            if (defaultDomain_ == nullptr) {
                handled = false;
            } else if (!CreateDomainSynonym(defaultDomain_, name.c_str())) {
                out.messages.push_back(ErrorBox(GetLastError(), 61308, {name}));
                handled = false;
            }
        }
        out.handled[i] = handled;
        anyFailed = anyFailed || !handled;
    }
    // One closing warning follows the separate errors. If the second of two domains cannot be
    // created, handled is true, false and messages holds its 59258 error and then this 59259.
    if (anyFailed)
        out.messages.push_back(Warning(59259));
    return out;
}

// The table is loaded, extended and saved as one hive transaction: another
// console's or the alias tool's change meanwhile is kept, and a table that
// cannot be loaded is never replaced by the new entries alone.
bool DomainConverter::toAliases(const std::vector<std::string>& names, ConversionOutcome& out) {
    auto fail = [&](DWORD code) {
        out.messages.push_back(ErrorBox(code, 59259));
        return false;
    };
    HKEY product = GetMainProductKey(server_);
    if (product == nullptr)
        return fail(lastErrorOr(ERROR_INVALID_HANDLE));
    // On another machine the table is saved only if it still holds what
    // was loaded; else it is loaded and extended again.
    LONG code = mv::changeIn(product, [&](mv::HiveTransaction&) -> LONG {
        // Clearing the code first makes the two NULL results distinguishable: still ERROR_SUCCESS
        // means an empty table, anything else a failed load.
        SetLastError(ERROR_SUCCESS); // an empty table answers NULL too
        AliasMappingNode* table = LoadAliasMapping(server_);
        if (table == nullptr && GetLastError() != ERROR_SUCCESS)
            return static_cast<LONG>(GetLastError());
        bool added = false;
        for (const std::string& name : names) {
            if (name.empty())
                continue;
            auto* node =
                static_cast<AliasMappingNode*>(GlobalAlloc(GPTR, sizeof(AliasMappingNode)));
            if (node == nullptr) {
                // The list holds the loaded entries and the nodes added so far, so this one call
                // releases both, and nothing has been saved yet.
                FreeAliasMapping(table);
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            // The name "sales" becomes the alias "*@sales" mapped to "*".
            CopyStringBounded(node->Alias, ("*@" + name).c_str(), sizeof node->Alias);
            CopyStringBounded(node->MappedTo, "*", sizeof node->MappedTo);
            // New nodes go in front: adding "one" and then "two" leaves "two", "one", then the
            // loaded entries.
            node->Next = table;
            table = node;
            added = true;
        }
        // When all names were empty there is nothing to save, and the stored table is not
        // rewritten.
        BOOL saved = !added || SaveAliasMapping(server_, table);
        // The code is read before FreeAliasMapping, which could change it. It is used only if
        // saving failed.
        DWORD error = lastErrorOr(ERROR_GEN_FAILURE);
        FreeAliasMapping(table);
        return saved ? ERROR_SUCCESS : static_cast<LONG>(error);
    });
    if (code != ERROR_SUCCESS)
        return fail(static_cast<DWORD>(code));
    return true;
}

} // namespace helmdesk
