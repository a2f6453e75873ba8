// Starting, stopping and watching the suite's services, of this machine or (over ssh) another.
#include "helmhub.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "helmhub_internal.h"
#include "platform/registry.h"
#include "platform/remote_command.h"
#include "platform/service.h"

namespace {

constexpr DWORD kStateStopped = 1;
constexpr DWORD kStateStartPending = 2;
constexpr DWORD kStateRunning = 4;
// A start has this long to say whether it runs.
constexpr DWORD kStartWaitMs = 60000;
// A stop is given about fifteen seconds, checked often.
constexpr int kPolls = 150;
constexpr DWORD kPollMs = 100;

const ServiceRecord* findService(ServerHandle* server, const char* name) {
    if (!helmhub::validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (name != nullptr)
        for (const ServiceRecord* const* row = GetMailServiceList(); *row != nullptr; ++row)
            if (strcasecmp((*row)->Name, name) == 0)
                return *row;
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// The program recorded for the service at install time.
bool imagePath(ServerHandle* server, const ServiceRecord* service, std::string& path) {
    std::string keyName = std::string(MV_SERVICES_KEY) + "\\" + service->Name;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyEx(GetLocalMachineKey(server), keyName.c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST
                                                : static_cast<DWORD>(rc));
        return false;
    }
    char buffer[MV_PATH_SIZE * 2] = {};
    DWORD size = sizeof buffer - 1;
    DWORD type = 0;
    rc = RegQueryValueEx(key, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || buffer[0] != '/') {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    path = buffer;
    return true;
}

// A code the local path answers, from a service program's exit status (which
// keeps the low 8 bits of the code it ended with).
DWORD codeFromExit(int status) {
    const DWORD codes[] = {ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_NOT_ACTIVE,
                           ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_ALREADY_RUNNING,
                           ERROR_ACCESS_DENIED};
    for (DWORD code : codes)
        if (static_cast<int>(code & 0xFF) == status)
            return code;
    return ERROR_GEN_FAILURE;
}

// Runs the service's program on the server's machine with one action; false
// with the last error set when the machine or the program cannot be reached.
bool runRemote(ServerHandle* server, const ServiceRecord* service, const char* action,
               std::string* out, int* status) {
    std::string program;
    if (!imagePath(server, service, program))
        return false;
    LONG rc = MvRemoteCommand(server->MachineName, {program, action}, out, status);
    if (rc != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(rc));
        return false;
    }
    return true;
}

// -start or -stop on another machine: TRUE when the program says it did.
BOOL remoteAction(ServerHandle* server, const ServiceRecord* service, const char* action) {
    std::string out;
    int status = 0;
    if (!runRemote(server, service, action, &out, &status))
        return FALSE;
    if (status != 0) {
        SetLastError(codeFromExit(status));
        return FALSE;
    }
    return TRUE;
}

bool waitForState(const char* name, bool running) {
    for (int i = 0; i < kPolls; ++i) {
        if ((MvServiceIsRunning(name, nullptr) != FALSE) == running)
            return true;
        Sleep(kPollMs);
    }
    return (MvServiceIsRunning(name, nullptr) != FALSE) == running;
}

} // namespace

extern "C" BOOL StartMailService(ServerHandle* server, const char* name) {
    const ServiceRecord* service = findService(server, name);
    if (service == nullptr)
        return FALSE;
    if (!IsLocalMachine(server))
        return remoteAction(server, service, "-start");
    if (MvServiceIsRunning(service->Name, nullptr))
        return TRUE;
    std::string program;
    if (!imagePath(server, service, program))
        return FALSE;
    const char* argv[] = {program.c_str(), nullptr};
    int statusFd = -1;
    if (!MvServiceSpawnDetachedWithStatus(program.c_str(), argv, &statusFd))
        return FALSE;
    // Running means the service said so, not that a process came up.
    BOOL started = MvServiceReadStartStatus(statusFd, kStartWaitMs, nullptr, 0);
    DWORD error = GetLastError();
    close(statusFd);
    SetLastError(error);
    return started;
}

extern "C" BOOL StopMailService(ServerHandle* server, const char* name) {
    const ServiceRecord* service = findService(server, name);
    if (service == nullptr)
        return FALSE;
    if (!IsLocalMachine(server))
        return remoteAction(server, service, "-stop");
    DWORD pid = 0;
    if (!MvServiceRequestStop(service->Name, &pid))
        return FALSE;
    if (pid != 0 && (!waitForState(service->Name, false) || !MvServiceWaitExit(pid, 5000))) {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL GetMailServiceStatus(ServerHandle* server, const char* name, DWORD* state) {
    const ServiceRecord* service = findService(server, name);
    if (service == nullptr)
        return FALSE;
    if (state == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!IsLocalMachine(server)) {
        // The program's -status line tells the state; a stopped one exits non-zero.
        std::string out;
        int status = 0;
        if (!runRemote(server, service, "-status", &out, &status))
            return FALSE;
        *state = status == 0 && out.find("is running") != std::string::npos ? kStateRunning
                 : status == 0 && out.find("start pending") != std::string::npos
                     ? kStateStartPending
                     : kStateStopped;
        return TRUE;
    }
    *state = MvServiceIsRunning(service->Name, nullptr)       ? kStateRunning
             : MvServiceIsBootPending(service->Name, nullptr) ? kStateStartPending
                                                              : kStateStopped;
    return TRUE;
}

extern "C" BOOL IsMailServiceInstalled(ServerHandle* server, const char* name) {
    if (!helmhub::validHandle(server)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ServiceRecord* service = nullptr;
    if (name != nullptr)
        for (const ServiceRecord* const* row = GetMailServiceList(); *row != nullptr; ++row)
            if (strcasecmp((*row)->Name, name) == 0)
                service = *row;
    if (service == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }
    // Installed on the server's machine means its key names the program a
    // start would run there, so whatever is listed as installed can start.
    std::string program;
    return imagePath(server, service, program) ? TRUE : FALSE;
}
