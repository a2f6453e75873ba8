// Helmpanes' exports: each makes the application when the host has none,
// runs one dialog and answers its result.
#include "helmpanes.h"

#include <clocale>

#include "admin/helmpanes/alias_editor.h"
#include "admin/helmpanes/route_editor.h"
#include "admin/helmpanes/security_sheet.h"
#include "admin/helmpanes/server_dialogs.h"
#include "admin/helmpanes/access_keys.h"
#include "admin/helmpanes/domain_sheet.h"
#include "admin/helmpanes/mailbox_sheet.h"
#include "admin/helmpanes/log_dialogs.h"
#include "admin/helmpanes/retry_dialogs.h"
#include "admin/helmpanes/schedule_dialogs.h"
#include "admin/helmpanes/roster_sheet.h"
#include "admin/helmpanes/service_dialogs.h"
#include "admin/helmpanes/shared_routines.h"
#include "basekit.h"
#include "platform/boundary.h"

namespace {

// Dates and times in the dialogs follow the user's regional settings. Loading
// makes nothing of Qt: a process has one application, and it is the host's
// to make (the first export makes one for a host that has none).
struct LibraryLoad {
    // The object sits at file scope, so this runs once as the library loads, before an export can
    // be called. The empty name takes the locale from the environment, and only LC_TIME changes:
    // number formatting in the host process keeps its own setting.
    LibraryLoad() { std::setlocale(LC_TIME, ""); }
} libraryLoad;

// Before each dialog: the application, and the suite's help on it unless
// the host set its own.
void startExport() {
    // The application has to come first, because the help is installed on it.
    mvgui::ensureApplication();
    helmpanes::InstallHelp();
}

// The export pattern: the application, the caller's window as parent, a modal run.
template <typename Make> int runExport(Make make) {
    // The -1 handed to the guard is the same value the exports answer for bad arguments, so a
    // caller has one failure result to test for.
    return mv::guard<int>(-1, [&] {
        startExport();
        // The dialog is built here and not by the caller because Qt allows no widget before the
        // application exists. That is why the exports pass a function that makes the dialog. The
        // pointer holds it until runModal has returned its result.
        auto dialog = make();
        return mvgui::runModal(*dialog);
    });
}

} // namespace

extern "C" {

int ServiceControlDialog(HWND parent, ServerHandle* server, const char* service,
                         const char* displayName) {
    // The pointer is tested before its first character, so a null service is never read. The check
    // comes before runExport: a refused call makes no application. The comma expression sets the
    // error and then yields -1.
    if (server == nullptr || service == nullptr || *service == '\0')
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    // Capturing by reference works because runExport calls the function before it returns, while
    // the parameters still exist.
    return runExport([&] {
        // A null display name falls back to the service name; an empty one is passed on as it is.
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

// The exports that take only the caller's window and the server.
#define HELMPANES_SERVER_EXPORT(name, Dialog)                                                      \
    int name(HWND parent, ServerHandle* server) {                                                  \
        if (server == nullptr)                                                                     \
            return (SetLastError(ERROR_INVALID_PARAMETER), -1);                                    \
        return runExport(                                                                          \
            [&] { return std::make_unique<helmpanes::Dialog>(mvgui::windowOf(parent), server); }); \
    }

// Each line expands to a whole function inside the extern "C" block, which is why no semicolon
// follows. A dialog fits here when its constructor takes just the parent and the server and
// runModal can run it.
HELMPANES_SERVER_EXPORT(EditAliases, CAliasesDialog)
HELMPANES_SERVER_EXPORT(EditRoutes, CRoutesDialog)
HELMPANES_SERVER_EXPORT(EditAgents, CAgentsDialog)
HELMPANES_SERVER_EXPORT(EditDirectories, CDirectoriesDialog)
HELMPANES_SERVER_EXPORT(EditMisc, CMiscDialog)
HELMPANES_SERVER_EXPORT(EditQuotas, CQuotasDialog)
HELMPANES_SERVER_EXPORT(EditExpiry, CExpiryDialog)
HELMPANES_SERVER_EXPORT(EditSecurity, CSecuritySheet)
int EditAccessKeys(HWND parent, ServerHandle* server) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return runExport([&] {
        return std::make_unique<helmpanes::CServerAccessKeysDialog>(mvgui::windowOf(parent),
                                                                    server);
    });
}

// Only the server is required: a null domain goes on to the sheet as it came.
int EditDomain(HWND parent, ServerHandle* server, const char* domain) {
    if (server == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    // The sheet runs through its own DoModal and not through runModal, so runExport does not fit.
    // Its guard and its call to startExport are repeated here, in the same order.
    return mv::guard<int>(-1, [&] {
        startExport();
        helmpanes::CDomainSheet sheet(mvgui::windowOf(parent), server, domain);
        return sheet.DoModal();
    });
}

// The mailbox must be named, while a null domain is passed on unchanged.
int EditMailbox(HWND parent, ServerHandle* server, const char* domain, const char* mailbox) {
    if (server == nullptr || mailbox == nullptr || *mailbox == '\0')
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return mv::guard<int>(-1, [&] {
        startExport();
        helmpanes::CMailboxSheet sheet(mvgui::windowOf(parent), server, domain, mailbox);
        return sheet.DoModal();
    });
}

// The name is output only: what the buffer holds on entry is not read. After a refused argument it
// is left untouched.
int MailboxFastAccess(HWND parent, ServerHandle* server, const char* domain, char* name) {
    if (server == nullptr || name == nullptr)
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return mv::guard<int>(-1, [&] {
        startExport();
        // Unlike in EditDomain, a null domain becomes an empty string before the dialog sees it.
        helmpanes::CQuickMailboxDialog dialog(mvgui::windowOf(parent), server,
                                              domain != nullptr ? domain : "");
        int result = mvgui::runModal(dialog);
        // The copy is made whatever the result was, so a cancelled dialog overwrites the buffer
        // too and the caller must go by the result. The bound of 65 means the buffer needs room
        // for 65 bytes. It has to happen here, while the dialog still exists.
        CopyStringBounded(name, dialog.name().c_str(), 65);
        return result;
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
    // A null title is let through: CLogFlagsDialog then captions itself "Logging". The rows are
    // required, and as the dialog is gone when this call returns, the caller need not keep them
    // longer.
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
        // The peers folder is fixed here; callers of this export cannot choose another.
        return std::make_unique<helmpanes::CDialupScheduleDialog>(mvgui::windowOf(parent), server,
                                                                  helmpanes::kPppPeersFolder);
    });
}

int EditRoster(HWND parent, ServerHandle* server, const char* domain, const char* name) {
    if (server == nullptr || name == nullptr || *name == '\0')
        return (SetLastError(ERROR_INVALID_PARAMETER), -1);
    return mv::guard<int>(-1, [&] {
        startExport();
        // RunRosterSheet makes and runs the sheet itself, so only the guard and the start-up step
        // are left to do here.
        return helmpanes::RunRosterSheet(mvgui::windowOf(parent), server, domain, name);
    });
}

} // extern "C"
