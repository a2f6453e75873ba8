// The mask-list dialog (134).
#include "admin/helmpanes/mask_list.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "admin/helmpanes/model/property_batch.h"
#include "admin/helmpanes/shared_routines.h"

namespace helmpanes {

// Edits one mask list, either as a file path or as direct entries, on a model built from the
// caller's string. While the dialog is open the widgets hold the current state: Add, Up, Down and
// the remove buttons change the list widget and leave the model alone. takeList must therefore run
// before the model imports, exports or builds its result, and fillList shows the model's entries
// again after an import. updateControls works out which controls are usable from the chosen form,
// the selection and the entry count. The caller's string is written on an accepted OK, so it must
// outlive the dialog.
CMaskListDialog::CMaskListDialog(QWidget* parent, ServerHandle* server, std::string* list,
                                 const QString& title, DWORD helpTopic, bool unfiltered)
    : Dialog(parent, "CMaskListDialog", title.isEmpty() ? QString("Mask list") : title, helpTopic),
      model_(*list, ReadServerDword(server, nullptr, "RegistryFormatVersion", 0), unfiltered),
      list_(list), local_(IsLocalMachine(server) != FALSE) {
    auto* layout = new QVBoxLayout(this);
    fileForm_ = new QRadioButton("Read mask list from this file:", this);
    fileForm_->setObjectName("1015");
    layout->addWidget(fileForm_);
    auto* fileRow = new QHBoxLayout;
    file_ = mvgui::makeEdit(this, "1022");
    fileRow->addWidget(file_, 1);
    QPushButton* browse = mvgui::makeButton(this, "1018", "Browse...");
    fileRow->addWidget(browse);
    layout->addLayout(fileRow);
    directForm_ = new QRadioButton("Specify mask list directly", this);
    directForm_->setObjectName("1016");
    layout->addWidget(directForm_);
    auto* grid = new QGridLayout;
    entry_ = mvgui::makeEdit(this, "1020");
    grid->addWidget(entry_, 0, 0);
    grid->addWidget(mvgui::makeButton(this, "1195", "Add >>>"), 0, 1);
    entries_ = new QListWidget(this);
    entries_->setObjectName("1019");
    // The list spans six grid rows so that the six side buttons, one per row in column 3, line up
    // beside it.
    grid->addWidget(entries_, 0, 2, 6, 1);
    const struct {
        const char* id;
        const char* text;
    } side[] = {{"1197", "Up"},         {"1198", "Down"},      {"1196", "Remove"},
                {"1199", "Remove all"}, {"1200", "Import..."}, {"1201", "Export..."}};
    int row = 0;
    for (const auto& b : side)
        grid->addWidget(mvgui::makeButton(this, b.id, b.text), row++, 3);
    layout->addLayout(grid);
    addButtons(layout, Ok | Cancel | Help, "OK", "Cancel");

    (model_.fileForm ? fileForm_ : directForm_)->setChecked(true);
    // The disabled radio button stays visible but can't be clicked, so the user can't switch to
    // the file form when the model rules it out.
    if (!model_.fileFormAllowed()) {
        fileForm_->setEnabled(false);
        file_->setEnabled(false);
    }
    // On a remote server Browse is hidden, but a path can still be typed.
    browse->setVisible(local_);
    file_->setText(QString::fromStdString(model_.filePath));
    fillList();
    // An unfiltered list offers no reordering and takes any typed text; otherwise the entry field
    // gets the mask filter.
    if (model_.unfiltered()) {
        button("1197")->setVisible(false);
        button("1198")->setVisible(false);
    } else {
        FilterMaskEdit(entry_, true);
    }
    FilterFileNameEdit(file_);

    // The signals are connected after the widgets are filled, so filling runs no handler; the
    // updateControls call at the end sets the first state.
    connect(fileForm_, &QRadioButton::clicked, this, [this] { updateControls(); });
    connect(directForm_, &QRadioButton::clicked, this, [this] { updateControls(); });
    connect(entries_, &QListWidget::itemSelectionChanged, this, [this] { updateControls(); });
    connect(entry_, &QLineEdit::textChanged, this, [this] {
        button("1195")->setEnabled(directForm_->isChecked() && !entry_->text().isEmpty());
    });
    connect(browse, &QPushButton::clicked, this, [this] {
        std::string path;
        if (ChooseTextFileToOpen(this, &path))
            file_->setText(QString::fromStdString(path));
    });
    connect(button("1195"), &QPushButton::clicked, this, [this] { add(); });
    connect(button("1197"), &QPushButton::clicked, this, [this] { move(-1); });
    connect(button("1198"), &QPushButton::clicked, this, [this] { move(1); });
    connect(button("1196"), &QPushButton::clicked, this, [this] { removeSelected(); });
    connect(button("1199"), &QPushButton::clicked, this, [this] {
        entries_->clear();
        updateControls();
    });
    connect(button("1200"), &QPushButton::clicked, this, [this] { importFile(); });
    connect(button("1201"), &QPushButton::clicked, this, [this] { exportFile(); });
    updateControls();
}

// Clearing first makes this a full rebuild from the model, which also drops the selection. Widget
// edits not yet passed through takeList are lost.
void CMaskListDialog::fillList() {
    entries_->clear();
    for (const std::string& entry : model_.entries)
        entries_->addItem(QString::fromStdString(entry));
}

// Copies the entries, the chosen form and the path, whichever form is active, so the model's
// result is built from what is on screen.
void CMaskListDialog::takeList() {
    model_.entries.clear();
    for (int i = 0; i < entries_->count(); ++i)
        model_.entries.push_back(entries_->item(i)->text().toStdString());
    model_.fileForm = fileForm_->isChecked();
    model_.filePath = file_->text().toStdString();
}

void CMaskListDialog::updateControls() {
    const bool file = fileForm_->isChecked(), direct = !file;
    const int selected = entries_->currentRow();
    // The current row can outlast the selection, and it is -1 when there is none, so both are
    // tested before a row counts as selected.
    const bool hasSelection = direct && !entries_->selectedItems().isEmpty() && selected >= 0;
    const int count = entries_->count();
    file_->setEnabled(file);
    button("1018")->setEnabled(file && local_);
    entries_->setEnabled(direct);
    entry_->setEnabled(direct);
    button("1195")->setEnabled(direct && !entry_->text().isEmpty());
    // With three entries and row 0 selected, Up is off and Down is on; on row 2 it is the other
    // way round.
    button("1197")->setEnabled(hasSelection && selected > 0);
    button("1198")->setEnabled(hasSelection && selected < count - 1);
    button("1196")->setEnabled(hasSelection);
    button("1199")->setEnabled(direct && count > 0);
    button("1201")->setEnabled(direct && count > 0);
    button("1200")->setEnabled(direct);
}

// Empty text and text starting with '@' are ignored without a message, and the field keeps what
// was typed.
void CMaskListDialog::add() {
    QString text = entry_->text();
    if (text.isEmpty() || text.startsWith('@'))
        return;
    const bool hasSelection = !entries_->selectedItems().isEmpty();
    // The new entry goes below the selected one, or to the top without a selection. It then
    // becomes current, so entries added in a row keep their typed order: after row 1 they land on
    // rows 2, 3 and so on.
    int at = hasSelection ? entries_->currentRow() + 1 : 0;
    entries_->insertItem(at, text);
    entries_->setCurrentRow(at);
    entry_->clear();
    updateControls();
}

void CMaskListDialog::move(int delta) {
    int row = entries_->currentRow(), to = row + delta;
    if (row < 0 || to < 0 || to >= entries_->count())
        return;
    // takeItem shortens the list and hands over the item, and insertItem gives it back to the
    // widget. The target row fits both directions: moving a down in a, b, c leaves b, c, and
    // inserting at 1 gives b, a, c.
    QListWidgetItem* item = entries_->takeItem(row);
    entries_->insertItem(to, item);
    entries_->setCurrentRow(to);
    updateControls();
}

void CMaskListDialog::removeSelected() {
    int row = entries_->currentRow();
    if (row < 0)
        return;
    // The widget no longer owns a taken item, so it is deleted here. The selection then moves to
    // the entry that slid into the same row, which lets repeated presses remove one after another;
    // after the last row nothing stays selected.
    delete entries_->takeItem(row);
    if (row < entries_->count())
        entries_->setCurrentRow(row);
    else
        entries_->clearSelection();
    updateControls();
}

void CMaskListDialog::importFile() {
    std::string path;
    if (!ChooseTextFileToOpen(this, &path))
        return;
    // Brings the on-screen edits into the model first; otherwise the fillList below would replace
    // them with older entries. The callback returns true when the user answers OK to the question
    // about a bad line.
    takeList();
    TextFileResult result = model_.importFile(path, [this](const std::string& line) {
        return mvgui::messageBox(this, QString::fromStdString(BadMaskLineQuestion(line)),
                                 mvgui::kApplicationTitle,
                                 mvgui::kMbOkCancel | mvgui::kMbIconExclamation) == mvgui::kIdOk;
    });
    fillList();
    if (!result.ok())
        mvgui::messageBox(this, QString::fromStdString(TextFileMessage(result)),
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
}

void CMaskListDialog::exportFile() {
    if (entries_->count() == 0)
        return;
    std::string path;
    if (!ChooseTextFileToSave(this, &path))
        return;
    // The file is written from the model, so the current widget contents have to reach it first.
    takeList();
    TextFileResult result = model_.exportFile(path);
    if (!result.ok())
        mvgui::messageBox(this, QString::fromStdString(TextFileMessage(result)),
                          mvgui::kApplicationTitle, mvgui::kMbOk | mvgui::kMbIconExclamation);
}

// A refusal shows its reason, puts the focus on the path field and returns false, leaving the
// caller's string as it was. The string is replaced only once the model has produced a result.
bool CMaskListDialog::onOk() {
    takeList();
    std::string text;
    Refusal why;
    if (!model_.result(&text, &why)) {
        mvgui::messageBox(this, QString::fromStdString(why.text), mvgui::kApplicationTitle,
                          mvgui::kMbOk | mvgui::kMbIconExclamation);
        file_->setFocus();
        return false;
    }
    *list_ = text;
    return true;
}

int RunMaskListDialog(QWidget* parent, ServerHandle* server, std::string* list,
                      const QString& title, DWORD helpTopic, bool unfiltered) {
    CMaskListDialog dialog(parent, server, list, title, helpTopic, unfiltered);
    return mvgui::runModal(dialog);
}

} // namespace helmpanes
