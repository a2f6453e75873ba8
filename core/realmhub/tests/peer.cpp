// A second process for the tests: writes a domain's IpAddress through the domain manager.
#include <cstdio>
#include <cstring>

#include "realmhub.h"

// Opens the server and the named domain, stores the address and closes what it opened. The exit
// status is 0 when the write succeeded, 1 when an open or the write failed, with the error on
// stderr, and 2 for a wrong argument count.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: realmhub_peer DOMAIN ADDRESS\n");
        return 2;
    }
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr) {
        std::fprintf(stderr, "realmhub_peer: cannot open the server: %u\n", GetLastError());
        return 1;
    }
    // Stays at failure unless the write succeeds.
    int status = 1;
    if (DomainHandle* domain = OpenDomain(server, argv[1]); domain != nullptr) {
        if (SetDomainProperty(domain, REG_SZ, "IpAddress", argv[2],
                              static_cast<DWORD>(std::strlen(argv[2]) + 1)))
            status = 0;
        else
            std::fprintf(stderr, "realmhub_peer: cannot set the address: %u\n", GetLastError());
        CloseDomain(domain);
    } else {
        std::fprintf(stderr, "realmhub_peer: cannot open %s: %u\n", argv[1], GetLastError());
    }
    CloseMailServer(server);
    return status;
}
