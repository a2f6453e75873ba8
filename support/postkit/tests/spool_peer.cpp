// Helper process of the spool tests: takes message ids or holds a directory lock.
//   postkit_spool_peer ids <count>   prints <count> new ids, one a line
//   postkit_spool_peer lock <dir>    locks <dir>, prints "locked", then waits
//                                    (at most 60 s) to be killed
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "postkit_spool.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "ids") == 0) {
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            char id[UNIQUE_MSG_ID_SIZE];
            if (!CreateUniqueMsgId(id, sizeof id, 10000)) {
                std::fprintf(stderr, "CreateUniqueMsgId: %u\n", GetLastError());
                return 1;
            }
            std::printf("%s\n", id);
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "lock") == 0) {
        HANDLE lock = nullptr;
        if (!LockDir(argv[2], 5000, &lock)) {
            std::fprintf(stderr, "LockDir: %u\n", GetLastError());
            return 1;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        for (int i = 0; i < 600; ++i)
            usleep(100 * 1000);
        UnlockDir(argv[2], lock);
        return 0;
    }
    std::fprintf(stderr, "usage: %s ids <count> | lock <directory>\n", argv[0]);
    return 2;
}
