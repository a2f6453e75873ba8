// Helper process of the spool tests: takes message ids, holds a directory
// lock, or writes a message and stops at one of the writer's steps.
//   postkit_spool_peer ids <count>   prints <count> new ids, one a line
//   postkit_spool_peer lock <dir>    locks <dir>, prints "locked", then waits
//                                    (at most 60 s) to be killed
//   postkit_spool_peer write <dir> <step>
//                                    writes SpoolPeerMessage() into <dir>
//                                    through the spool writer up to <step>
//                                    (0 to kSpoolPeerSteps - 1, see
//                                    kSpoolPeerStepNames), prints "at <step>",
//                                    then waits (at most 60 s) to be killed
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "postkit_spool.h"
#include "spool_peer.h"
#include "support/postkit/spool_internal.h"

namespace {

int stopStep = -1;

// Stops the process for the kill: prints where it is, then waits.
void stopAt(int step) {
    if (step != stopStep)
        return;
    std::printf("at %d\n", step);
    std::fflush(stdout);
    for (int i = 0; i < 600; ++i)
        usleep(100 * 1000);
    std::exit(3);
}

// The folder sync that follows the rename: the step between the two.
int stopBeforeFolderSync(const char*, int fd) {
    stopAt(kSpoolPeerRenamed);
    return ::fsync(fd) == 0 ? 0 : errno;
}

// A lone group commit's folder sync, which runs beside its files' syncs.
int stopInFolderSync(const char*, int fd) {
    int result = ::fsync(fd) == 0 ? 0 : errno;
    stopAt(kSpoolPeerSyncingAlone);
    return result;
}

int write(const char* directory) {
    SpoolMessage* message = SpoolBeginMessage(directory, nullptr, ".RCP", 0, 10000);
    if (message == nullptr)
        return 1;
    stopAt(kSpoolPeerBegun);
    std::string text = SpoolPeerMessage();
    size_t half = text.size() / 2;
    if (!SpoolAppendMessage(message, text.data(), half))
        return 1;
    stopAt(kSpoolPeerAppending);
    if (!SpoolAppendMessage(message, text.data() + half, text.size() - half))
        return 1;
    stopAt(kSpoolPeerAppended);
    if (!SpoolBeginRecipients(message))
        return 1;
    stopAt(kSpoolPeerRecipientsBegun);
    MessageInfo info{};
    info.Size = MESSAGE_INFO_SIZE;
    std::snprintf(info.MessageId, sizeof info.MessageId, "%s@peer.test", SpoolMessageId(message));
    std::snprintf(info.ReturnPath, sizeof info.ReturnPath, "a@peer.test");
    if (!RcpWriteMessageInfo(SpoolRecipientFile(message), &info))
        return 1;
    stopAt(kSpoolPeerRecipientsPart);
    RecipientInfo recipient{};
    recipient.Size = RECIPIENT_INFO_SIZE;
    std::snprintf(recipient.Recipient, sizeof recipient.Recipient, "b@peer.test");
    if (!RcpWriteRecipientInfo(SpoolRecipientFile(message), &recipient))
        return 1;
    stopAt(kSpoolPeerRecipientsWritten);
    if (stopStep == kSpoolPeerHeld) {
        if (!SpoolCommitMessages(&message, 1, SPOOL_COMMIT_HOLD, 5000, nullptr))
            return 1;
        stopAt(kSpoolPeerHeld);
    }
    if (stopStep == kSpoolPeerSyncingAlone) {
        postkit::setFolderSyncHook(stopInFolderSync);
        SpoolCommitMessages(&message, 1, SPOOL_COMMIT_GROUP, 5000, nullptr);
        return 1; // not reached: killed in the folder sync
    }
    postkit::setFolderSyncHook(stopBeforeFolderSync);
    if (!SpoolCommitMessages(&message, 1, 0, 5000, nullptr))
        return 1;
    stopAt(kSpoolPeerCommitted);
    SpoolEndMessage(message, FALSE);
    return 0;
}

} // namespace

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
            std::fflush(stdout); // each id said before the next: a kill loses none said
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "reserve") == 0) {
        // Runs of 4096 ids, the first of each said: several blocks' worth
        // in a few steps.
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            DWORD first = 0;
            if (!ReserveUniqueMsgIds(4096, &first, 10000)) {
                std::printf("E%u\n", GetLastError());
                return 1;
            }
            std::printf("%u\n", first);
            std::fflush(stdout);
        }
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "ids-on") == 0) {
        // As a service takes them: a failure is said ("E" and the code) and
        // the next message tries again.
        int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            char id[UNIQUE_MSG_ID_SIZE];
            if (CreateUniqueMsgId(id, sizeof id, 10000)) {
                std::printf("%s\n", id);
            } else {
                std::printf("E%u\n", GetLastError());
                usleep(10000);
            }
            std::fflush(stdout);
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
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        stopStep = std::atoi(argv[3]);
        if (write(argv[2]) != 0) {
            std::fprintf(stderr, "write: %u\n", GetLastError());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s ids <count> | lock <directory> | write <directory> <step>\n",
                 argv[0]);
    return 2;
}
