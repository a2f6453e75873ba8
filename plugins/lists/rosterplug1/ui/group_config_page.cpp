// The group list's configuration page (dialog 1000): the group the list is.
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "platform/boundary.h"
#include "platform/gui/mvgui.h"
#include "plugins/lists/shared/config_page_state.h"

namespace {

using listplugin::ConfigPageEdit;

// Lets the user pick a local or a domain group and stores the choice as the settings "GroupType"
// and "Group". The page procedure receives build and apply as callbacks; apply finds the controls
// again by the object names build gave them. Until apply runs, the stored settings stay as they
// were, and the handlers compare against them to decide whether to report a change.
void fillGroups(QComboBox* groups, ConfigPageEdit* edit, bool domain) {
    mvgui::WaitCursor wait;
    // Clearing and refilling would otherwise fire currentTextChanged, and its handler could report
    // a change the user never made.
    const QSignalBlocker block(groups);
    groups->clear();
    for (const std::string& name : edit->choices(domain ? "DomainGroups" : "LocalGroups"))
        groups->addItem(QString::fromStdString(name));
    const std::string group = edit->value("Group");
    // Index -1 shows no selection, also when the stored group is missing from this kind's list;
    // without it Qt would keep the first name added as the choice.
    groups->setCurrentIndex(group.empty()
                                ? -1
                                : groups->findText(QString::fromStdString(group),
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void build(QWidget* page, ConfigPageEdit* edit) {
    auto* layout = new QVBoxLayout(page);
    auto* text = new QLabel("&Select the group to which this list corresponds", page);
    text->setObjectName("1001");
    layout->addWidget(text);
    auto* local = new QRadioButton("Local group", page);
    local->setObjectName("1002");
    auto* domain = new QRadioButton("Domain group", page);
    domain->setObjectName("1003");
    layout->addWidget(local);
    layout->addWidget(domain);
    auto* groups = new QComboBox(page);
    groups->setObjectName("1000");
    text->setBuddy(groups);
    layout->addWidget(groups);
    layout->addStretch(1);

    // Any value other than "1", an empty one included, means a local group.
    const bool domainGroup = edit->value("GroupType") == "1";
    (domainGroup ? domain : local)->setChecked(true);
    domain->setEnabled(edit->formatVersion() >= 3);
    fillGroups(groups, edit, domainGroup);
    // Connected after the first fill; picking the stored group again reports nothing.
    QObject::connect(groups, &QComboBox::currentTextChanged, page, [page, edit](const QString& t) {
        if (t.toStdString() != edit->value("Group"))
            listplugin::tellChanged(page, true);
    });
    // The clicked signal comes from the user, not from setChecked, so the initial choice above
    // triggers no refill.
    for (QRadioButton* radio : {local, domain})
        QObject::connect(radio, &QRadioButton::clicked, page, [=] {
            const bool wantDomain = radio == domain;
            if (wantDomain != (edit->value("GroupType") == "1"))
                listplugin::tellChanged(page, true);
            fillGroups(groups, edit, wantDomain);
        });
}

void apply(QWidget* page, ConfigPageEdit* edit) {
    edit->setValue("GroupType",
                   mvgui::control<QRadioButton>(page, "1003")->isChecked() ? "1" : "0");
    // An empty choice keeps the group.
    edit->setValue("Group",
                   mvgui::control<QComboBox>(page, "1000")->currentText().trimmed().toStdString());
}

} // namespace

extern "C" __attribute__((visibility("default"))) LRESULT
Rosterplug1uiPage(HWND window, UINT message, WPARAM, LPARAM lParam) {
    return mv::guard<LRESULT>(
        0, [&] { return listplugin::pageProcedure(window, message, lParam, build, apply); });
}
