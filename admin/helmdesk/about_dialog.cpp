// The About box of the console.
#include "admin/helmdesk/about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/model/strings.h"
#include "basekit.h"

namespace {

// Making the first piece a QString turns each following + into QString concatenation, so the title
// reads as string 61214, " Mervane ", then string 61213.
QString caption() {
    return QString::fromLatin1(helmdesk::ConsoleString(61214)) + " Mervane " +
           helmdesk::ConsoleString(61213);
}

} // namespace

CAboutConsoleDlg::CAboutConsoleDlg(QWidget* parent)
    : mvgui::Dialog(parent, "CAboutConsoleDlg", caption(), 2102) {
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(this);
    CHelmdeskApp* app = CHelmdeskApp::instance();
    // Index 18 needs at least 19 images. With no application object or a shorter list the label
    // simply stays without a picture, and the dialog still opens.
    if (app != nullptr && app->largeImages().size() > 18)
        icon->setPixmap(app->largeImages()[18]);
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    // Starts zeroed, so the name label built below gets a terminated string even if the call
    // writes nothing.
    char version[64] = "";
    GetProductVersionString(nullptr, version, sizeof version);
    auto* name = new QLabel(QStringLiteral("Mervane Server ") + helmdesk::ConsoleString(61210) +
                                " " + QString::fromLatin1(version),
                            this);
    name->setObjectName(QStringLiteral("1002"));
    auto* notice = new QLabel(QStringLiteral("Configures the mail servers you have registered, "
                                             "on this machine or, over SSH, on others."),
                              this);
    notice->setObjectName(QStringLiteral("1004"));
    notice->setWordWrap(true);
    texts->addWidget(name);
    texts->addWidget(notice);
    // Stretch 1 against the icon's 0 gives the texts the spare width, which the wrapped notice
    // uses.
    top->addLayout(texts, 1);
    layout->addLayout(top);
    addButtons(layout, Ok | Help);
    setMinimumWidth(360);
}
