// Helmdesk: the configuration console of the registered mail servers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/main_frame.h"
#include "program_help.h"

namespace {

bool unset(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0';
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(mvhelp::kText, stdout);
            return 0;
        }
    }
    // Without a display the console would run where nobody sees it (the
    // offscreen platform is the tests' choice, made explicitly).
    if (unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM")) {
        std::fputs("Helmdesk: needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
                   "Run it in a desktop session, or over ssh with X11 forwarding "
                   "(ssh -X HOST Helmdesk).\n",
                   stderr);
        return 1;
    }
    QApplication application(argc, argv);
    CHelmdeskApp app;
    if (!app.InitInstance()) {
        app.ExitInstance();
        return 1;
    }
    app.mainFrame()->ShowAsPlaced();
    int status = application.exec();
    app.ExitInstance();
    return status;
}
