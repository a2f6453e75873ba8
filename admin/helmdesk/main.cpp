// Helmdesk: the configuration console of the registered mail servers.
#include <cstdio>
#include <cstring>

#include <QApplication>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/main_frame.h"
#include "program_help.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(mvhelp::kText, stdout);
            return 0;
        }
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
