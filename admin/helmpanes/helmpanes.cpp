// Helmpanes' exports: each makes the application, runs one dialog and answers its result.
#include "helmpanes.h"

#include <clocale>

#include "admin/helmpanes/log_dialogs.h"
#include "admin/helmpanes/retry_dialogs.h"
#include "admin/helmpanes/schedule_dialogs.h"
#include "admin/helmpanes/service_dialogs.h"
#include "admin/helmpanes/shared_routines.h"
#include "platform/boundary.h"

namespace {

// Dates and times in the dialogs follow the user's regional settings.
struct LibraryLoad {
    LibraryLoad() {
        std::setlocale(LC_TIME, "");
        helmpanes::InstallHelp();
    }
} libraryLoad;

// The export pattern: the application, the caller's window as parent, a modal run.
template <typename Make> int runExport(Make make) {
    return mv::guard<int>(-1, [&] {
        mvgui::ensureApplication();
        auto dialog = make();
        return mvgui::runModal(*dialog);
    });
}

} // namespace

extern "C" {

int ServiceControlDialog(HWND parent, ServerHandle* server, const char* service,
                         const char* displayName) {
    if (server == nullptr || service == nullptr || *service == '\0')
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CServiceControlDialog>(
            mvgui::windowOf(parent), server, service,
            displayName != nullptr ? displayName : service);
    });
}

int EditService(HWND parent, ServerHandle* server, const char* service) {
    if (server == nullptr || service == nullptr || *service == '\0')
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CServicePortDialog>(mvgui::windowOf(parent), server,
                                                               service);
    });
}

int EditDbLogConfig(HWND parent, ServerHandle* server) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CDbLogConfigDialog>(mvgui::windowOf(parent), server);
    });
}

int EditFileLogConfig(HWND parent, ServerHandle* server) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CFileLogConfigDialog>(mvgui::windowOf(parent), server);
    });
}

int EditLogFlags(HWND parent, ServerHandle* server, const char* title, const LogFlagsRow* rows) {
    if (server == nullptr || rows == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CLogFlagsDialog>(mvgui::windowOf(parent), server, title,
                                                            rows);
    });
}

int EditElapsedTimeSchedule(HWND parent, ServerHandle* server) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CElapsedTimeScheduleDialog>(mvgui::windowOf(parent),
                                                                       server);
    });
}

int ScheduleManagementDialog(HWND parent, ServerHandle* server) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CScheduleManagementDialog>(mvgui::windowOf(parent),
                                                                      server);
    });
}

int EditDialupSchedule(HWND parent, ServerHandle* server) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CDialupScheduleDialog>(mvgui::windowOf(parent), server,
                                                                  helmpanes::kPppPeersFolder);
    });
}

} // extern "C"
