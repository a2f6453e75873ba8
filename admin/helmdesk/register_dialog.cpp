// Dialog 134: registering a server, or editing its comment.
#include "admin/helmdesk/register_dialog.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "admin/helmdesk/select_server_dialog.h"
#include "basekit.h"

// The constructor serves both uses of the dialog, and name alone decides which. With an empty name
// all the edits are open and the focus starts on the name. With a name given, that edit and Browse
// are disabled and the focus moves to the description, the only field left to change.
CRegisterServerDlg::CRegisterServerDlg(QWidget* parent, const QString& name, const QString& comment)
    : mvgui::Dialog(parent, "CRegisterServerDlg", QStringLiteral("Register a new mail server"),
                    2100) {
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QStringLiteral("Please enter the name of the server on which you "
                                           "wish to configure the mail services."),
                            this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* grid = new QGridLayout;
    nameEdit_ = mvgui::makeEdit(this, "1005");
    auto* nameLabel = new QLabel(QStringLiteral("Computer &name:"), this);
    nameLabel->setBuddy(nameEdit_);
    QPushButton* browse = mvgui::makeButton(this, "1006", QStringLiteral("&Browse..."));
    commentEdit_ = mvgui::makeEdit(this, "1007");
    auto* commentLabel = new QLabel(QStringLiteral("&Description:"), this);
    commentLabel->setBuddy(commentEdit_);
    grid->addWidget(nameLabel, 0, 0);
    grid->addWidget(nameEdit_, 0, 1);
    grid->addWidget(browse, 0, 2);
    grid->addWidget(commentLabel, 1, 0);
    grid->addWidget(commentEdit_, 1, 1, 1, 2);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help);

    // The filter answers the index of the first byte to refuse, or -1 when the whole text may
    // stay; "x;rm" gives 1. The cast keeps bytes above 127 from reaching IsDomainNameChar as
    // negative numbers.
    mvgui::attachFilter(nameEdit_, [](const std::string& typed) {
        for (size_t i = 0; i < typed.size(); ++i)
            if (!IsDomainNameChar(static_cast<unsigned char>(typed[i])))
                return static_cast<int>(i);
        return -1;
    });
    nameEdit_->setText(name);
    commentEdit_->setText(comment);
    connect(browse, &QPushButton::clicked, this, [this] {
        CSelectServerDlg select(this);
        // The browse hands over only names this edit accepts as they stand.
        if (mvgui::runModal(select) == mvgui::kIdOk && !select.serverName().isEmpty())
            nameEdit_->setText(select.serverName());
    });
    if (!name.isEmpty()) {
        nameEdit_->setEnabled(false);
        browse->setEnabled(false);
    }
    (name.isEmpty() ? nameEdit_ : commentEdit_)->setFocus();
}

// A name that is blank after trimming ends the dialog with 2 instead of the OK result, and
// comment_ is then left unset. The description has no such check and may be empty.
bool CRegisterServerDlg::onOk() {
    name_ = nameEdit_->text().trimmed();
    if (name_.isEmpty()) {
        done(2);
        return false;
    }
    comment_ = commentEdit_->text().trimmed();
    return true;
}
