// Addresses that lead back into a list of this server: a list's own address
// or request address given as one of its members, or as where its bounces go.
#include <cstring>

#include "rosterhub_internal.h"

namespace rosterhub {

bool namesServerList(ServerHandle* server, const char* text, const MailingListHandle* self,
                     bool* isSelf) {
    if (isSelf != nullptr)
        *isSelf = false;
    char address[MV_PATH_SIZE] = "";
    ParseFirstAddress(text, address, sizeof address, nullptr, 0);
    char local[MV_PATH_SIZE] = "";
    char domain[MV_DOMAIN_NAME_SIZE] = "";
    SplitAddress(address, local, sizeof local, domain, sizeof domain);
    std::string name = lowerCase(local);
    constexpr std::string_view kRequest = "-request";
    if (name.size() > kRequest.size() && name.ends_with(kRequest))
        name.resize(name.size() - kRequest.size());
    if (name.empty() || !validListName(name.c_str()))
        return false;
    DWORD error = GetLastError();
    // A domain of this server (its default one for a bare local part).
    MailingListHandle* list = OpenMailingList(server, name.c_str(), domain);
    SetLastError(error);
    if (list == nullptr)
        return false;
    if (isSelf != nullptr && self != nullptr)
        *isSelf = equalsNoCase(list->Name, self->Name) && equalsNoCase(list->Domain, self->Domain);
    CloseMailingList(list);
    SetLastError(error);
    return true;
}

bool isOneAddress(const char* text) {
    const char* end = SkipAddress(SkipWhiteSpace(text));
    return end != nullptr && *SkipWhiteSpace(end) == '\0';
}

} // namespace rosterhub
