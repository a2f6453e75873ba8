// helmpanes_gallery: renders every dialog to a PNG so a person can look at them.
//
// Usage: helmpanes_gallery FOLDER. Runs on the root of MERVANE_ROOT (seeding a
// bare server there when the root holds none) on Qt's offscreen platform
// unless a platform is chosen; writes <dialog class>.png per dialog and
// <sheet>-<page class>.png per page of a sheet. Exit 0 when every picture
// was written, 1 otherwise, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QPixmap>

#include "admin/helmpanes/service_dialogs.h"
#include "helmhub.h"
#include "mervane.h"
#include "platform/gui/mvgui.h"
#include "platform/registry.h"

namespace {

// A bare installed server: the product key, the delivery agent's key and a default domain.
bool seedRoot() {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       &key, nullptr) != ERROR_SUCCESS)
        return false;
    DWORD version = 3;
    RegSetValueEx(key, "RegistryFormatVersion", 0, REG_DWORD,
                  reinterpret_cast<const BYTE*>(&version), sizeof version);
    const char domain[] = "gallery.test";
    RegSetValueEx(key, "DefaultDomainName", 0, REG_SZ, reinterpret_cast<const BYTE*>(domain),
                  sizeof domain);
    RegCloseKey(key);
    for (const char* service : {"Outbearer", "Intakegate", "Fetchgate"}) {
        std::string path = std::string(MV_SERVICES_KEY) + "\\" + service + "\\Parameters";
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
    }
    return true;
}

struct Picture {
    const char* name;
    std::function<std::unique_ptr<QWidget>(ServerHandle*)> make;
};

bool render(QWidget& widget, const QString& file) {
    widget.show();
    QApplication::processEvents();
    QPixmap picture = widget.grab();
    widget.hide();
    return !picture.isNull() && picture.save(file, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: helmpanes_gallery FOLDER\n");
        return 2;
    }
    mvgui::ensureApplication();
    QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "helmpanes_gallery: cannot make %s\n", argv[1]);
        return 1;
    }
    ServerHandle* server = OpenMailServer(nullptr);
    if (server == nullptr && seedRoot())
        server = OpenMailServer(nullptr);
    if (server == nullptr) {
        std::fprintf(stderr, "helmpanes_gallery: cannot open the server (error %u)\n",
                     static_cast<unsigned>(GetLastError()));
        return 1;
    }
    const std::vector<Picture> pictures = {
        {"CServiceControlDialog",
         [](ServerHandle* s) {
             return std::make_unique<helmpanes::CServiceControlDialog>(nullptr, s, "Intakegate",
                                                                       "Mervane SMTP receiver");
         }},
        {"CServicePortDialog",
         [](ServerHandle* s) {
             return std::make_unique<helmpanes::CServicePortDialog>(nullptr, s, "Intakegate");
         }},
    };
    int failures = 0;
    for (const Picture& picture : pictures) {
        std::unique_ptr<QWidget> widget = picture.make(server);
        QString file = folder + "/" + picture.name + ".png";
        if (!render(*widget, file)) {
            std::fprintf(stderr, "helmpanes_gallery: could not write %s\n", qPrintable(file));
            ++failures;
        }
    }
    CloseMailServer(server);
    return failures == 0 ? 0 : 1;
}
