// The mailbox-mask list's configuration page (dialog 1000 "Mailboxes").
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "platform/boundary.h"
#include "platform/gui/mvgui.h"
#include "plugins/lists/shared/config_page_state.h"

namespace {

using listplugin::ConfigPageEdit;

// Shows the masks and privileges of a mailbox-mask list as a page and writes them back to the
// plug-in's edit object. The exported entry hands build and apply to the shared page procedure,
// which calls them at WM_INITDIALOG and PSN_APPLY. The controls are found again by object name, so
// the names given in build must match those used elsewhere. Editing only reports a change to the
// sheet; the edit object gets new values in apply alone. A box's place in this array is its
// privilege bit.
const char* const kPrivilegeBoxes[] = {"1006", "1007", "1008"};

// Boxes 1006 and 1008 checked give 1 + 4 = 5. The page must have been built, as the controls are
// used without a test for null.
DWORD privilegeMask(QWidget* page) {
    DWORD mask = 0;
    for (int bit = 0; bit < 3; ++bit)
        if (mvgui::control<QCheckBox>(page, kPrivilegeBoxes[bit])->isChecked())
            mask |= 1u << bit;
    return mask;
}

void build(QWidget* page, ConfigPageEdit* edit) {
    auto* layout = new QGridLayout(page);
    layout->addWidget(new QLabel("The membership of this mail list comprises...", page), 0, 0, 1,
                      2);
    QLineEdit* mailboxes = mvgui::makeEdit(page, "1003");
    auto* mailboxLabel = new QLabel("all mailboxes matching:", page);
    mailboxLabel->setBuddy(mailboxes);
    layout->addWidget(mailboxLabel, 1, 0);
    layout->addWidget(mailboxes, 1, 1);
    auto* domains = new QComboBox(page);
    domains->setObjectName("1005");
    domains->setEditable(true);
    auto* domainLabel = new QLabel("in domains matching:", page);
    domainLabel->setBuddy(domains);
    layout->addWidget(domainLabel, 2, 0);
    layout->addWidget(domains, 2, 1);
    layout->addWidget(new QLabel("which have:", page), 3, 0);
    const char* labels[] = {"no privilege", "domain privilege", "server privilege"};
    QCheckBox* boxes[3];
    for (int bit = 0; bit < 3; ++bit) {
        boxes[bit] = mvgui::makeCheck(page, kPrivilegeBoxes[bit], labels[bit]);
        layout->addWidget(boxes[bit], 3 + bit, 1);
    }
    // The boxes fill rows 3 to 5; the empty row 6 takes the spare height and keeps them together
    // at the top.
    layout->setRowStretch(6, 1);

    {
        // The block limits the wait cursor to the time the domains are fetched and sorted.
        mvgui::WaitCursor wait;
        for (const std::string& name : edit->choices("Domains"))
            domains->addItem(QString::fromStdString(name));
        domains->addItem("*");
        domains->model()->sort(0);
    }
    // Typed letters become lower case, as domain names are.
    QObject::connect(domains->lineEdit(), &QLineEdit::textEdited, domains,
                     [domains](const QString& t) {
                         // setText moves the cursor to the end, so its place is kept and put back.
                         // It does not emit textEdited, so this handler does not call itself.
                         if (t != t.toLower()) {
                             const int at = domains->lineEdit()->cursorPosition();
                             domains->lineEdit()->setText(t.toLower());
                             domains->lineEdit()->setCursorPosition(at);
                         }
                     });
    // Comes after the items, because the first item added to an empty box becomes its text. It
    // also comes before the connections below, so that filling the page does not report a change.
    domains->setEditText(QString::fromStdString(edit->value("DomainMask")));
    mailboxes->setText(QString::fromStdString(edit->value("MailboxMask")));
    // The edit object must give decimal text, since stoul throws on anything else. A value of 6
    // checks the second and third boxes.
    const DWORD mask = static_cast<DWORD>(std::stoul(edit->value("PrivilegeMask")));
    for (int bit = 0; bit < 3; ++bit)
        boxes[bit]->setChecked((mask & (1u << bit)) != 0);

    // The handlers keep the edit pointer, so the plug-in's object must live as long as the page
    // can send signals.
    QObject::connect(domains, &QComboBox::editTextChanged, page, [page, edit](const QString& t) {
        if (t.toStdString() != edit->value("DomainMask"))
            listplugin::tellChanged(page, true);
    });
    QObject::connect(mailboxes, &QLineEdit::textChanged, page, [page, edit](const QString& t) {
        if (t.toStdString() != edit->value("MailboxMask"))
            listplugin::tellChanged(page, true);
    });
    // clicked comes from the user's action and not from setChecked, so loading the boxes reports
    // nothing.
    for (QCheckBox* box : boxes)
        QObject::connect(box, &QCheckBox::clicked, page, [page, edit] {
            if (std::to_string(privilegeMask(page)) != edit->value("PrivilegeMask"))
                listplugin::tellChanged(page, true);
        });
}

// Each mask is cut to its first 1023 characters. The privileges go back as decimal text, the form
// that build reads.
void apply(QWidget* page, ConfigPageEdit* edit) {
    edit->setValue("DomainMask",
                   mvgui::control<QComboBox>(page, "1005")->currentText().left(1023).toStdString());
    edit->setValue("MailboxMask",
                   mvgui::control<QLineEdit>(page, "1003")->text().left(1023).toStdString());
    edit->setValue("PrivilegeMask", std::to_string(privilegeMask(page)));
}

} // namespace

// companionPage looks this function up as the module name followed by "Page", so the name, the C
// linkage and the default visibility all have to stay.
extern "C" __attribute__((visibility("default"))) LRESULT
Rosterplug4uiPage(HWND window, UINT message, WPARAM, LPARAM lParam) {
    return mv::guard<LRESULT>(
        0, [&] { return listplugin::pageProcedure(window, message, lParam, build, apply); });
}
