// Helper process of the quota tests: accounts messages or holds the quota mutex.
//   postkit_quota_peer increment <mailbox> <count>   <count> QtaIncrement of 1 KB each
//   postkit_quota_peer hold                          takes the quota mutex, prints "held",
//                                                    then waits (at most 60 s) to be killed
//   postkit_quota_peer id                            takes one message id, as a receiver does
//   postkit_quota_peer deliver <mailbox> <inbox> <count> <bytes>
//                                                    <count> messages delivered as local delivery
//                                                    does: charged in flight, put, let go; a
//                                                    refused one is left out
//   postkit_quota_peer charge <mailbox> <bytes>      charges one message in flight, prints
//                                                    "charged", then waits to be killed
// The root and plug-in folder come from the environment (MERVANE_ROOT, MERVANE_PLUGIN_DIR).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "cofferhub.h"
#include "platform/named_mutex.h"
#include "postkit_quota.h"
#include "postkit_spool.h"

namespace {

ServerHandle* openServer() {
    ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
    if (!InitMailboxManager(&block)) {
        std::fprintf(stderr, "InitMailboxManager: %u\n", GetLastError());
        return nullptr;
    }
    return OpenMailServer(nullptr);
}

int deliver(const char* mailbox, const std::string& inbox, int count, DWORD bytes) {
    ServerHandle* server = openServer();
    if (server == nullptr)
        return 1;
    const std::string body(bytes, 'm');
    int rc = 0;
    for (int i = 0; i < count && rc == 0; ++i) {
        DWORD accepted = 0;
        QtaInFlight* inFlight = nullptr;
        if (!QtaIncrementInFlight(server, "", mailbox, bytes, 1, &accepted, nullptr, &inFlight)) {
            std::fprintf(stderr, "QtaIncrementInFlight: %u\n", GetLastError());
            rc = 1;
        }
        if (accepted == 1) {
            usleep(2000); // the copy's own time, as a delivery takes between charge and put
            std::string name = inbox + "/P" + std::to_string(getpid()) + "-" + std::to_string(i);
            int fd = open((name + ".TMP").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            if (fd < 0 ||
                write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()) ||
                fsync(fd) != 0 || rename((name + ".TMP").c_str(), (name + ".MSG").c_str()) != 0)
                rc = 1;
            if (fd >= 0)
                close(fd);
        }
        QtaSettle(inFlight);
    }
    CloseMailServer(server);
    TermMailboxManager();
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "deliver") == 0)
        return deliver(argv[2], argv[3], std::atoi(argv[4]),
                       static_cast<DWORD>(std::atol(argv[5])));
    if (argc == 4 && std::strcmp(argv[1], "charge") == 0) {
        ServerHandle* server = openServer();
        DWORD accepted = 0;
        QtaInFlight* inFlight = nullptr;
        if (server == nullptr ||
            !QtaIncrementInFlight(server, "", argv[2], static_cast<DWORD>(std::atol(argv[3])), 1,
                                  &accepted, nullptr, &inFlight) ||
            accepted != 1 || inFlight == nullptr) {
            std::fprintf(stderr, "QtaIncrementInFlight: %u\n", GetLastError());
            return 1;
        }
        std::printf("charged\n");
        std::fflush(stdout);
        for (int i = 0; i < 600; ++i)
            usleep(100 * 1000);
        return 0;
    }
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
    std::fprintf(stderr,
                 "usage: %s increment <mailbox> <count> | hold | id | deliver ... | charge ...\n",
                 argv[0]);
    return 2;
}
