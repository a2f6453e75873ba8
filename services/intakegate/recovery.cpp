// Start-up recovery of the queue: what an earlier run left unpublished is
// published or removed by the spool writer's recovery.
#include "services/intakegate/intakegate.h"
#include "services/intakegate/messages.h"

#include "postkit_spool.h"
#include "services/framework/service_config.h"

#include <mutex>
#include <string>

namespace intakegate {

namespace {

// How long recovery waits for the queue's lock; a message file unchanged for
// as long has no writer left.
constexpr DWORD kLockWaitMs = 30000;

void noteUnpublished(void* server, const char* path, DWORD error) {
    std::string code = std::to_string(static_cast<long>(error));
    LogServiceError(static_cast<ServerHandle*>(server), kMsgRecipientFileUnreadable, path,
                    code.c_str());
}

} // namespace

void RecoverQueueFiles(ServerHandle* server) {
    static std::once_flag once;
    std::call_once(once, [server] {
        char name[256] = {};
        GetStringProperty(server, kServiceName, "MailQueueDir", name, sizeof name);
        std::string directory = SpoolPaths.Root;
        while (!directory.empty() && directory.back() == '/')
            directory.pop_back();
        directory += "/";
        directory += name;
        while (!directory.empty() && directory.back() == '/')
            directory.pop_back();
        if (!SpoolRecoverFolder(directory.c_str(), kLockWaitMs, noteUnpublished, server)) {
            std::string code = std::to_string(static_cast<long>(GetLastError()));
            LogServiceError(server, kMsgLockDirectoryFailed, directory.c_str(), code.c_str());
        }
    });
}

} // namespace intakegate
