// The mail-list sheet's membership configuration page.
#include "admin/helmpanes/roster_config_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "admin/helmpanes/shared_routines.h"
#include "platform/root.h"

namespace helmpanes {

CRosterConfigPage::CRosterConfigPage(CRosterSheet* sheet)
    // The plug-ins' pages have topics 2210, 2220, ... by plug-in number.
    : RosterPage(sheet, "CRosterConfigPage", 2200 + 10 * sheet->model().pluginInfo().PluginNumber) {
}

CRosterConfigPage::~CRosterConfigPage() {
    listClosing();
}

void CRosterConfigPage::listClosing() {
    if (config_ == nullptr)
        return;
    // The plug-in's controls hold its object: they go with it.
    const QObjectList children = this->children();
    qDeleteAll(children);
    if (sheet_->model().list() != nullptr)
        FreeMailingListMembershipConfiguration(sheet_->model().list(), config_);
    config_ = nullptr;
}

void CRosterConfigPage::showMessage(const QString& text, const char* name) {
    auto* layout = new QVBoxLayout(this);
    auto* message = new QLabel(text, this);
    message->setObjectName(name);
    message->setWordWrap(true);
    layout->addWidget(message);
    layout->addStretch(1);
}

void CRosterConfigPage::load() {
    MailingListHandle* list = sheet_->model().list();
    ListMembershipConfig* config = nullptr;
    if (!LoadMailingListMembershipConfiguration(list, &config) || config == nullptr) {
        // Without its object the plug-in has nothing to show or save.
        showMessage("Cannot load membership configuration information", "CannotLoad");
        return;
    }
    config_ = config;
    // The plug-in builds its controls into this page and calls its slots by name.
    EditMailingListMembershipConfiguration(list, this, WM_INITDIALOG, 0,
                                           reinterpret_cast<LPARAM>(config_));
    if (!findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).isEmpty())
        return;
    // No controls: the plug-in's page module is not there (or does not load).
    // The object goes back at once, so Apply has nothing to save.
    FreeMailingListMembershipConfiguration(list, config_);
    config_ = nullptr;
    showMessage(QString("The configuration page of this list's membership plug-in could not be "
                        "loaded: its page module is missing from %1 or does not load.")
                    .arg(QString::fromLocal8Bit(MvGetPluginDir())),
                "PageMissing");
}

bool CRosterConfigPage::applyOutside() {
    if (config_ == nullptr)
        return true;
    MailingListHandle* list = sheet_->model().list();
    NMHDR header{static_cast<QWidget*>(this), 0, PSN_APPLY};
    EditMailingListMembershipConfiguration(list, this, WM_NOTIFY, 0,
                                           reinterpret_cast<LPARAM>(&header));
    if (!ChangedMailingListMembershipConfiguration(list, config_))
        return true;
    if (!SaveMailingListMembershipConfiguration(list, config_)) {
        ReportFailure1(GetLastError(), "Cannot save the membership configuration of %1",
                       sheet_->model().address());
        return false;
    }
    return true;
}

} // namespace helmpanes
