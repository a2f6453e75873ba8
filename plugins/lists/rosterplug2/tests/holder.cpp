// Test helper: opens the members of a list in its own process.
// Usage: rosterplug2_holder <list> <domain> try|hold
// try: exits with 0 when the members open, else with the Win32 code (cut to 255).
// hold: prints "held" once they are open and keeps them until stdin closes.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "rosterhub.h"

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitMailingListManager(&block))
        return 3;
    ServerHandle* server = OpenMailServer(nullptr);
    MailingListHandle* list = server ? OpenMailingList(server, argv[1], argv[2]) : nullptr;
    if (list == nullptr)
        return 4;
    DWORD code = 0;
    if (!StartMailingListMemberEnumeration(list))
        code = GetLastError();
    if (code == 0 && std::strcmp(argv[3], "hold") == 0) {
        std::printf("held\n");
        std::fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    CloseMailingList(list);
    CloseMailServer(server);
    TermMailingListManager();
    return code > 255 ? 255 : static_cast<int>(code);
}
