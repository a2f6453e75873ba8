// Dialog 183: converting old-style domains.
#include "admin/helmdesk/convert_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/model/strings.h"

// Keeps a reference to the caller's names, which must outlive the dialog because finish() writes
// the result back through it. The list widget is the working copy: it is filled once from
// OfferedNames, apply() removes what was handled, and names_ stays untouched until closing.
CConvertDomainsDlg::CConvertDomainsDlg(QWidget* parent, ServerHandle* server, DWORD formatVersion,
                                       std::vector<std::string>& names)
    : mvgui::Dialog(parent, "CConvertDomainsDlg", QStringLiteral("Convert old-style domains"),
                    2041),
      converter_(server, formatVersion), names_(names) {
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QString::fromUtf8(helmdesk::ConsoleString(59354)), this);
    text->setObjectName("1259");
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);

    auto* row = new QHBoxLayout;
    list_ = new QListWidget(this);
    list_->setObjectName("1000");
    // Rows follow the sort order, not the order in names_, so a row number must not be used as an
    // index into names_.
    list_->setSortingEnabled(true);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    row->addWidget(list_, 1);
    auto* buttons = new QVBoxLayout;
    struct Action {
        const char* id;
        const char* text;
        helmdesk::Conversion action;
    } actions[] = {
        {"1157", "Convert selected domains to &Virtual Domains",
         helmdesk::Conversion::VirtualDomains},
        {"1160", "Convert selected domains to &Aliases", helmdesk::Conversion::Aliases},
        {"1162", "Convert selected domains to &Synonyms", helmdesk::Conversion::Synonyms},
        {"1158", "&Delete selected domains", helmdesk::Conversion::Delete},
    };
    for (const Action& a : actions) {
        QPushButton* button = mvgui::makeButton(this, a.id, QString::fromUtf8(a.text));
        // Copied so that the lambda holds its own value: the actions array is gone when the
        // constructor returns, long before a click.
        helmdesk::Conversion action = a.action;
        connect(button, &QPushButton::clicked, this, [this, action] { apply(action); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    QPushButton* done = mvgui::makeButton(this, "1159", QStringLiteral("&Continue"));
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &CConvertDomainsDlg::finish);
    buttons->addWidget(done);
    QPushButton* help = mvgui::makeButton(this, "57670", QStringLiteral("&Help"));
    connect(help, &QPushButton::clicked, this, &CConvertDomainsDlg::showHelp);
    buttons->addWidget(help);
    row->addLayout(buttons);
    layout->addLayout(row);

    {
        mvgui::WaitCursor wait;
        for (const std::string& name : helmdesk::OfferedNames(server, names_))
            list_->addItem(QString::fromStdString(name));
    }
    // NoUpdate makes the first row current for the keyboard without selecting it, so no domain is
    // converted or deleted unless the user picked it.
    if (list_->count() > 0)
        list_->setCurrentRow(0, QItemSelectionModel::NoUpdate);
    connect(list_, &QListWidget::itemSelectionChanged, this, &CConvertDomainsDlg::setButtonStates);
    setButtonStates();
    list_->setFocus();
}

void CConvertDomainsDlg::setButtonStates() {
    // Goes by the list having rows, not by a selection, so apply() can be reached with nothing
    // selected. Synonyms additionally depend on the converter, which is asked again on every call.
    bool any = list_->count() > 0;
    button("1157")->setEnabled(any);
    button("1160")->setEnabled(any);
    button("1158")->setEnabled(any);
    button("1162")->setEnabled(any && converter_.SynonymsAllowed());
}

void CConvertDomainsDlg::apply(helmdesk::Conversion action) {
    // rows and selected grow together: entry i of both, and of outcome.handled, means the same
    // domain.
    std::vector<int> rows;
    std::vector<std::string> selected;
    for (int row = 0; row < list_->count(); ++row)
        if (list_->item(row)->isSelected()) {
            rows.push_back(row);
            selected.push_back(list_->item(row)->text().toStdString());
        }
    helmdesk::ConversionOutcome outcome;
    {
        mvgui::WaitCursor wait;
        outcome = converter_.Apply(action, selected);
        // Removes from the bottom up so that the remaining row numbers stay valid. With rows 1 and
        // 3 handled, 3 goes first and 1 still fits; the other way round, old row 4 would be taken
        // in place of 3. takeItem hands over ownership, hence the delete. Names not handled stay
        // listed for another try.
        for (size_t i = rows.size(); i-- > 0;)
            if (outcome.handled[i]) {
                delete list_->takeItem(rows[i]);
                changed_ = true;
            }
    }
    // Shown after the block above has ended the wait cursor and the list already reflects the
    // outcome.
    for (const helmdesk::Message& message : outcome.messages)
        CHelmdeskApp::instance()->Show(message);
    setButtonStates();
}

void CConvertDomainsDlg::finish() {
    if (!changed_) {
        done(2);
        return;
    }
    // Rebuilt from the rows left: if a, b and c were listed and b was handled, the caller gets a
    // and c with result 1. An emptied list gives an empty vector, still with result 1.
    names_.clear();
    for (int row = 0; row < list_->count(); ++row)
        names_.push_back(list_->item(row)->text().toStdString());
    done(1);
}

// Escape and the window's close after a conversion: the names handled must
// leave the server's list as they do on Continue, or they are offered (and
// converted) again at the next connection.
void CConvertDomainsDlg::reject() {
    finish();
}
