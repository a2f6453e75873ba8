// Dialogs 155, 156 and 184 of the list panes.
#include "admin/helmdesk/pane_dialogs.h"

#include <algorithm>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/model/node_rules.h"
#include "admin/helmdesk/model/server_store.h"
#include "admin/helmdesk/model/strings.h"
#include "helmhub.h"
#include "platform/gui/mvgui.h"

namespace {

// Turns a string number with up to two inserts into display text. Number 0 stands for no text,
// which CConfirmAllDlg relies on to hide its check box.
QString textOf(const DialogText& t) {
    if (t.id == 0)
        return QString();
    // The copies exist because FormatInserts takes pointers to std::string. Null is passed on as
    // null, so the marker stays visible, whereas an empty insert removes it.
    std::string a = t.first != nullptr ? t.first : "", b = t.second != nullptr ? t.second : "";
    return QString::fromStdString(helmdesk::FormatInserts(helmdesk::ConsoleString(t.id),
                                                          t.first != nullptr ? &a : nullptr,
                                                          t.second != nullptr ? &b : nullptr));
}

QPushButton* button(QWidget* parent, QBoxLayout* row, const char* id, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(QString::fromLatin1(id));
    // Qt makes push buttons in a dialog auto-default, so the focused one would take Enter. With
    // that off, Enter goes to the button explicitly set as default.
    b->setAutoDefault(false);
    row->addWidget(b);
    return b;
}

// The Yes to all / Yes / No / Cancel row, No the default.
QHBoxLayout* answerRow(QDialog* dialog, bool yesToAll, const std::function<void(int)>& finish) {
    // The layout has no parent yet; the dialog's layout takes it over in addLayout. Each button
    // reports its own number through finish: 3, 1, 7 or 2.
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* all = button(dialog, row, "3", "Yes to &all");
    // The button is hidden rather than left out, so the row is built the same way in both cases.
    all->setVisible(yesToAll);
    QObject::connect(all, &QPushButton::clicked, dialog, [finish] { finish(3); });
    QObject::connect(button(dialog, row, "1", "&Yes"), &QPushButton::clicked, dialog,
                     [finish] { finish(1); });
    QPushButton* no = button(dialog, row, "7", "&No");
    no->setDefault(true);
    QObject::connect(no, &QPushButton::clicked, dialog, [finish] { finish(7); });
    QObject::connect(button(dialog, row, "2", "Cancel"), &QPushButton::clicked, dialog,
                     [finish] { finish(2); });
    no->setFocus();
    return row;
}

} // namespace

// ---- 155

CConfirmAllDlg::CConfirmAllDlg(QWidget* parent, DialogText caption, DialogText message,
                               DialogText checkText, int* check, bool yesToAll)
    : QDialog(parent), check_(check) {
    setObjectName(QStringLiteral("CConfirmAllDlg"));
    setWindowTitle(textOf(caption));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(textOf(message), this);
    label->setObjectName(QStringLiteral("1008"));
    layout->addWidget(label);
    box_ = new QCheckBox(textOf(checkText), this);
    box_->setObjectName(QStringLiteral("1009"));
    // Shown only when there is somewhere to store the answer and a text to label it.
    box_->setVisible(check != nullptr && !box_->text().isEmpty());
    layout->addWidget(box_);
    layout->addLayout(answerRow(this, yesToAll, [this](int r) { finish(r); }));
    // The lookup goes by object name and works because answerRow made the dialog the parent of its
    // buttons.
    findChild<QPushButton*>(QStringLiteral("7"))->setFocus();
}

void CConfirmAllDlg::finish(int result) {
    // The tick is handed back only with Yes or Yes to all. After No or Cancel the caller's value
    // is unchanged.
    if ((result == 1 || result == 3) && check_ != nullptr)
        *check_ = box_->isChecked() ? 1 : 0;
    done(result);
}

int CConfirmAllDlg::Ask(QWidget* parent, DialogText caption, DialogText message,
                        DialogText checkText, int* check, bool yesToAll) {
    CConfirmAllDlg dialog(parent, caption, message, checkText, check, yesToAll);
    int result = mvgui::runModal(dialog);
    // Closing the box with Escape or its frame bypasses finish and gives QDialog's result 0, which
    // is reported as 2, the same as Cancel.
    return result == 1 || result == 3 || result == 7 ? result : 2;
}

// ---- 156

CSelectDomainDlg::CSelectDomainDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("CSelectDomainDlg"));
    setWindowTitle(QStringLiteral("Select a destination domain"));
    auto* layout = new QVBoxLayout(this);
    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("1007"));
    tree_->setHeaderHidden(true);
    layout->addWidget(tree_);
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* ok = button(this, row, "1", "OK");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { onOk(); });
    connect(button(this, row, "2", "Cancel"), &QPushButton::clicked, this, &QDialog::reject);
    connect(button(this, row, "57670", "&Help"), &QPushButton::clicked, this,
            [] { CHelmdeskApp::instance()->WinHelp(2110); });
    layout->addLayout(row);

    mvgui::WaitCursor wait;
    const QVector<QPixmap>& images = CHelmdeskApp::instance()->smallImages();
    // The image list may be shorter than expected; a cell beyond its end gives an empty icon
    // instead of an out-of-range access.
    auto icon = [&images](int cell) {
        return cell < images.size() ? QIcon(images[cell]) : QIcon();
    };
    std::vector<helmdesk::RegisteredServer> servers = helmdesk::EnumerateRegisteredServers();
    // The comparison is by bytes and so heeds case: "Zeta" sorts before "alpha".
    std::sort(servers.begin(), servers.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const helmdesk::RegisteredServer& s : servers) {
        auto* item = new QTreeWidgetItem(tree_, {QString::fromStdString(s.name)});
        item->setIcon(0, icon(18));
        // The role holds the server's state: 18 until it fails to open or proves to have no
        // domains, then 19. expandServer reads it back.
        item->setData(0, Qt::UserRole, 18);
        // A placeholder child makes the row expandable without contacting the server. expandServer
        // replaces it with the real domains.
        auto* dummy = new QTreeWidgetItem(item, {QStringLiteral("Dummy")});
        dummy->setIcon(0, icon(23));
    }
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        // The flag is set before the server is contacted, so each server is queried at most once
        // per dialog, even if the attempt fails. Later expansions show what the first one found.
        if (item->data(0, Qt::UserRole + 1).toBool())
            return;
        item->setData(0, Qt::UserRole + 1, true);
        expandServer(item);
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        // Rows with children are left to the tree, which expands them on a double click. A
        // childless row is a domain, or a server that gave none, and onOk ignores the latter.
        if (item->childCount() == 0)
            onOk();
    });
}

void CSelectDomainDlg::expandServer(QTreeWidgetItem* item) {
    mvgui::WaitCursor wait;
    const QVector<QPixmap>& images = CHelmdeskApp::instance()->smallImages();
    auto icon = [&images](int cell) {
        return cell < images.size() ? QIcon(images[cell]) : QIcon();
    };
    // takeChildren hands ownership to the caller, so the placeholder has to be deleted here.
    qDeleteAll(item->takeChildren());
    if (item->data(0, Qt::UserRole).toInt() != 18)
        return;
    std::string name = item->text(0).toStdString();
    ServerHandle* server = OpenMailServer(name.c_str());
    if (server == nullptr) {
        QString text = item->text(0);
        CHelmdeskApp::instance()->ReportError(GetLastError(), 61217, &text);
        // The placeholder is already gone, so a server that cannot be opened stays as a childless
        // row with the other icon.
        item->setIcon(0, icon(19));
        item->setData(0, Qt::UserRole, 19);
        return;
    }
    for (const std::string& domain : helmdesk::ListDomains(server)) {
        if (domain.empty())
            continue;
        auto* child = new QTreeWidgetItem(item, {QString::fromStdString(domain)});
        child->setIcon(0, icon(23));
    }
    // The names have been copied into tree items by now, so the handle is no longer needed. The
    // early return above has no handle to close.
    CloseMailServer(server);
    // Counts the rows made, not the names returned: a list of nothing but empty names counts as no
    // domains.
    if (item->childCount() == 0) {
        CHelmdeskApp::instance()->Show(helmdesk::Warning(61208));
        item->setIcon(0, icon(19));
        item->setData(0, Qt::UserRole, 19);
        tree_->collapseItem(item);
    }
}

void CSelectDomainDlg::onOk() {
    QTreeWidgetItem* item = tree_->currentItem();
    // OK with nothing selected ends the dialog as a cancel.
    if (item == nullptr) {
        reject();
        return;
    }
    // A top-level row is a server, not a destination, so OK does nothing and the dialog stays
    // open.
    if (item->parent() == nullptr)
        return;
    // Both names are stored before accept, so a caller that sees the dialog accepted finds a
    // non-empty server and domain.
    serverName = item->parent()->text(0).trimmed().toStdString();
    domainName = item->text(0).trimmed().toStdString();
    if (!serverName.empty() && !domainName.empty())
        accept();
    else
        reject();
}

// ---- 184

namespace {

struct KeyBox {
    const char* id;
    const char* text;
    // Index of this key in the keys string, in keys_ and in boxes. Positions must stay unique and
    // within 0 to 6, as the loops over keys_ expect every slot to be filled.
    int position;
    int group; // 0 mail client, 1 remote management, 2 mail operation
};
const KeyBox kKeyBoxes[7] = {
    {"1341", "&POP3 Key", 0, 0},        {"1342", "&IMAP4 key", 1, 0},
    {"1351", "&RECEIVE key", 2, 2},     {"1352", "&SMTP AUTH key", 3, 0},
    {"1353", "&FORWARD key", 4, 2},     {"1348", "&EXTERN CONSOLE key", 5, 1},
    {"1349", "SE&T FORWARD key", 6, 1},
};

} // namespace

CAccessKeysDlg::CAccessKeysDlg(QWidget* parent, const std::string& keys, DialogText message,
                               bool useDefault, bool yesToAll)
    : QDialog(parent) {
    setObjectName(QStringLiteral("CAccessKeysDlg"));
    setWindowTitle(textOf({61262}));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(textOf(message), this);
    label->setObjectName(QStringLiteral("1008"));
    layout->addWidget(label);
    auto* outer = new QGroupBox(QStringLiteral("Mailbox Access Keys"), this);
    auto* grid = new QGridLayout(outer);
    const char* titles[3] = {"Mail Client Keys", "Remote Management Keys", "Mail Operation Keys"};
    QVBoxLayout* groups[3];
    for (int g = 0; g < 3; ++g) {
        auto* box = new QGroupBox(QString::fromLatin1(titles[g]), outer);
        groups[g] = new QVBoxLayout(box);
        grid->addWidget(box, 0, g);
    }
    for (const KeyBox& k : kKeyBoxes) {
        auto* box = new QCheckBox(QString::fromLatin1(k.text), outer);
        box->setObjectName(QString::fromLatin1(k.id));
        // A key is on only where its character is '1'; positions past the end of a short string
        // are off. "101" ticks POP3 (0) and RECEIVE (2) and leaves the other five clear.
        box->setChecked(static_cast<size_t>(k.position) < keys.size() && keys[k.position] == '1');
        groups[k.group]->addWidget(box);
        keys_[k.position] = box;
    }
    auto* row = new QHBoxLayout;
    domainDefault_ = new QCheckBox(QStringLiteral("Use &Domain Default"), outer);
    domainDefault_->setObjectName(QStringLiteral("1355"));
    domainDefault_->setChecked(useDefault);
    row->addWidget(domainDefault_);
    full_ = button(outer, row, "1346", "F&ull Access");
    none_ = button(outer, row, "1347", "&No Access");
    grid->addLayout(row, 1, 0, 1, 3);
    layout->addWidget(outer);
    connect(full_, &QPushButton::clicked, this, [this] {
        for (QCheckBox* b : keys_)
            b->setChecked(true);
    });
    connect(none_, &QPushButton::clicked, this, [this] {
        for (QCheckBox* b : keys_)
            b->setChecked(false);
    });
    // Connected after the initial setChecked, which therefore does not trigger it; the
    // applyEnabling call below sets the starting state.
    connect(domainDefault_, &QCheckBox::toggled, this, [this] { applyEnabling(); });
    layout->addLayout(answerRow(this, yesToAll, [this](int r) { finish(r); }));
    applyEnabling();
    findChild<QPushButton*>(QStringLiteral("7"))->setFocus();
}

// Domain default greys out the seven keys and both shortcut buttons but keeps the ticks, so
// switching it off again brings back the previous choice.
void CAccessKeysDlg::applyEnabling() {
    bool on = !domainDefault_->isChecked();
    full_->setEnabled(on);
    none_->setEnabled(on);
    for (QCheckBox* b : keys_)
        b->setEnabled(on);
}

void CAccessKeysDlg::finish(int result) {
    // The public results are filled only for Yes and Yes to all, and before done ends the dialog.
    // The ticks are copied even when the domain default is on, so a caller has to look at
    // useDomainDefault as well.
    if (result == 1 || result == 3) {
        for (int i = 0; i < 7; ++i)
            boxes[i] = keys_[i]->isChecked();
        useDomainDefault = domainDefault_->isChecked();
    }
    done(result);
}
