// The crash handler's exports for the services: QorExpInit, QorExpNoRestart and the
// empty trace markers.
#include <cstring>
#include <string>

#include "helmhub.h"
#include "platform/root.h"
#include "postkit_crash.h"
#include "support/postkit/crash_handler.h"

namespace {
// The configured MailLogDir, else the default log folder under the root.
std::string crashLogFolder() {
    if (ServerHandle* server = OpenMailServer(nullptr)) {
        char folder[MV_PATH_SIZE * 4] = {};
        DWORD size = sizeof folder - 1;
        DWORD type = 0;
        bool read = GetMailServerProperty(server, nullptr, "MailLogDir", folder, &size, &type);
        CloseMailServer(server);
        if (read && folder[0] == '/')
            return folder;
    }
    const char* root = MvGetRoot();
    return root && *root ? std::string(root) + "/LOGS" : std::string();
}
} // namespace

extern "C" void QorExpInit(void) {
    try {
        char program[postkit::kCrashPathSize];
        if (!postkit::ReadOwnProgram(program))
            return;
        const char* slash = strrchr(program, '/');
        if (!slash)
            return;
        postkit::SetCrashModuleName(slash + 1);
        // Reports go to the service's log folder, fixed now: inside a handler
        // nothing may read the configuration.
        const std::string logs = crashLogFolder();
        if (!logs.empty()) {
            MvMakeDirs(logs.c_str(), 0750);
            postkit::SetCrashLogFile((logs + "/QORSEXP.LOG").c_str());
        }
        postkit::InstallExceptionFilter(nullptr, 1);
        postkit::SetRestartCommand(program, "-boot");
    } catch (...) {
        // Out of memory while setting up: the process runs without the handler.
    }
}

extern "C" void QorExpNoRestart(void) {
    postkit::ClearRestartCommand();
}

extern "C" void QorLog(LPCSTR) {}
extern "C" void ExpFltr_start(void) {}
extern "C" void ExpFltr_end(void) {}
