// Helmpanes' exports: each makes the application, runs one dialog and answers its result.
#include "helmpanes.h"

#include <clocale>

#include "admin/helmpanes/roster_sheet.h"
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

int EditRoster(HWND parent, ServerHandle* server, const char* domain, const char* name) {
    if (server == nullptr || name == nullptr || *name == '\0')
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return mv::guard<int>(-1, [&] {
        mvgui::ensureApplication();
        return helmpanes::RunRosterSheet(mvgui::windowOf(parent), server, domain, name);
    });
}

} // extern "C"
