// Helper process of the quota tests: accounts messages or holds the quota mutex.
//   postkit_quota_peer increment <mailbox> <count>   <count> QtaIncrement of 1 KB each
//   postkit_quota_peer hold                          takes the quota mutex, prints "held",
//                                                    then waits (at most 60 s) to be killed
//   postkit_quota_peer id                            takes one message id, as a receiver does
// The root and plug-in folder come from the environment (MERVANE_ROOT, MERVANE_PLUGIN_DIR).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cofferhub.h"
#include "platform/named_mutex.h"
#include "postkit_quota.h"
#include "postkit_spool.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "increment") == 0) {
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        if (!InitMailboxManager(&block)) {
            std::fprintf(stderr, "InitMailboxManager: %u\n", GetLastError());
            return 1;
        }
        ServerHandle* server = OpenMailServer(nullptr);
        int count = std::atoi(argv[3]);
        int rc = 0;
        for (int i = 0; i < count && rc == 0; ++i) {
            DWORD accepted = 1;
            if (!QtaIncrement(server, "", argv[2], 1024, 1, &accepted, nullptr)) {
                std::fprintf(stderr, "QtaIncrement: %u\n", GetLastError());
                rc = 1;
            }
        }
        CloseMailServer(server);
        TermMailboxManager();
        return rc;
    }
    if (argc == 2 && std::strcmp(argv[1], "hold") == 0) {
        HANDLE mutex = CreateMutex(nullptr, FALSE, QUOTA_MUTEX_NAME);
        if (mutex == nullptr || WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "quota mutex: %u\n", GetLastError());
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        for (int i = 0; i < 600; ++i)
            usleep(100 * 1000);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "id") == 0) {
        char id[UNIQUE_MSG_ID_SIZE];
        if (!CreateUniqueMsgId(id, sizeof id, 10000)) {
            std::fprintf(stderr, "CreateUniqueMsgId: %u\n", GetLastError());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s increment <mailbox> <count> | hold | id\n", argv[0]);
    return 2;
}
