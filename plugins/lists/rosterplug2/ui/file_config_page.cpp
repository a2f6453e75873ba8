// The text-file list's configuration page (dialog 1000 "Text file"), built into the sheet's page.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "membership_plugin.h"
#include "platform/boundary.h"
#include "platform/gui/mvgui.h"
#include "plugins/lists/rosterplug2/file_config_edit.h"
#include "plugins/lists/shared/config_page_state.h"

namespace {

using rosterplug2::FileConfigEdit;

// Builds the page on which the member file of a list is chosen, and copies the text back into the
// FileConfigEdit on apply. The exported function hands each window message to the shared page
// procedure, with build and apply as its two steps. They share the edit object and the widget name
// "1000", by which apply finds the field again. When the edit isn't local, the controls are
// disabled and apply stores nothing.
void build(QWidget* page, FileConfigEdit* edit) {
    auto* layout = new QVBoxLayout(page);
    auto* prompt = new QLabel("&Member file:", page);
    layout->addWidget(prompt);
    auto* row = new QHBoxLayout;
    QLineEdit* file = mvgui::makeEdit(page, "1000");
    prompt->setBuddy(file);
    QPushButton* browse = mvgui::makeButton(page, "1001", "&Browse");
    row->addWidget(file, 1);
    row->addWidget(browse);
    layout->addLayout(row);
    auto* note = new QLabel(
        "If you do not specify a path, the file is assumed to be in the list-request directory.",
        page);
    note->setObjectName("1002");
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(1);

    // The text is set before textChanged is connected, so filling the field doesn't report a
    // change.
    file->setText(QString::fromStdString(edit->file()));
    if (!edit->local()) {
        file->setEnabled(false);
        browse->setEnabled(false);
    }
    if (edit->formatVersion() < 3)
        note->hide();
    QObject::connect(file, &QLineEdit::textChanged, page, [page, edit](const QString& text) {
        if (!edit->local())
            return;
        // Comparing with the stored name means that typing the old name again withdraws the
        // change.
        listplugin::tellChanged(page, text.toStdString() != edit->file());
    });
    QObject::connect(browse, &QPushButton::clicked, page, [page, file, edit] {
        const QString folder = QString::fromStdString(edit->listsDir());
        const QString chosen =
            QFileDialog::getOpenFileName(page, QString(), folder, "Text (*.TXT *.txt)");
        // A cancelled dialog gives an empty name and leaves the field alone. Otherwise setText
        // triggers the change check above.
        if (!chosen.isEmpty())
            file->setText(chosen);
    });
}

void apply(QWidget* page, FileConfigEdit* edit) {
    if (!edit->local())
        return;
    auto* file = mvgui::control<QLineEdit>(page, "1000");
    edit->setFile(file->text().trimmed().toStdString());
}

} // namespace

extern "C" __attribute__((visibility("default"))) LRESULT
Rosterplug2uiPage(HWND window, UINT message, WPARAM, LPARAM lParam) {
    return mv::guard<LRESULT>(0, [&] {
        return listplugin::pageProcedure<FileConfigEdit>(window, message, lParam, build, apply);
    });
}
