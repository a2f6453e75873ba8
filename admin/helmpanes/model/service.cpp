// A service's state for the control dialog and its port for the port dialog.
#include "admin/helmpanes/model/service.h"

#include <cstring>

namespace helmpanes {

// The state number is the index into the table, so the rows must keep the order of the numbers
// GetMailServiceStatus gives: 4 picks "running", which can be stopped but not started. Row 0 also
// serves a failed query and a number past the table's end.
ServiceStateView ServiceStateOf(ServerHandle* server, const char* service) {
    static constexpr ServiceStateView kStates[] = {
        {"unknown", false, false},  {"stopped", true, false}, {"starting", false, false},
        {"stopping", false, false}, {"running", false, true}, {"resuming", false, false},
        {"pausing", false, false},  {"paused", false, false},
    };
    DWORD state = 0;
    if (!GetMailServiceStatus(server, service, &state) || state >= std::size(kStates))
        state = 0;
    return kStates[state];
}

ServicePort::ServicePort(ServerHandle* server, std::string service)
    : server_(server), service_(std::move(service)) {
    // The default is looked up first because the read below falls back on it; a service without a
    // row keeps 0.
    for (const ServiceRecord* const* row = GetMailServiceList(); *row != nullptr; ++row)
        if (std::strcmp((*row)->Name, service_.c_str()) == 0)
            defaultPort_ = (*row)->DefaultPort;
    DWORD port = 0, size = sizeof port, type = 0;
    // A value not stored comes back as its row's default with type 0.
    loadedPort_ = GetMailServerProperty(server_, service_.c_str(), "PortNo", &port, &size, &type) &&
                          type == REG_DWORD && size == sizeof port
                      ? port
                      : defaultPort_;
}

bool ServicePort::save(DWORD port) {
    // Written as a REG_DWORD, the type the constructor insists on when it reads the port back.
    if (!SetMailServerProperty(server_, service_.c_str(), REG_DWORD, "PortNo", &port, sizeof port))
        return false;
    loadedPort_ = port;
    return true;
}

} // namespace helmpanes
