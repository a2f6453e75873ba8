/*
 * service.h - the models of the service dialogs, without Qt: a service's
 * state as the control dialog shows it, and the TCP port (PortNo of the
 * service's section) with its default.
 *
 * Who includes it: the service dialogs and their tests. Threads: the
 * caller's. Errors: save answers false with the last error set.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MODEL_SERVICE_H
#define MERVANE_ADMIN_HELMPANES_MODEL_SERVICE_H

#include <string>

#include "helmhub.h"

namespace helmpanes {

// What the control dialog shows for a state of GetMailServiceStatus.
struct ServiceStateView {
    const char* text;
    bool canStart;
    bool canStop;
};
ServiceStateView ServiceStateOf(ServerHandle* server, const char* service);

class ServicePort {
  public:
    ServicePort(ServerHandle* server, std::string service);
    const std::string& service() const { return service_; }
    DWORD defaultPort() const { return defaultPort_; }
    DWORD loadedPort() const { return loadedPort_; }
    // Writes port as PortNo; false with the last error when the write fails
    // (the loaded port then stays).
    bool save(DWORD port);

  private:
    ServerHandle* server_;
    std::string service_;
    DWORD defaultPort_ = 0;
    DWORD loadedPort_ = 0;
};

} // namespace helmpanes

#endif
