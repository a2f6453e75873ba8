// The text-file list's configuration page (dialog 1000 "Text file"), built into the sheet's page.
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "membership_plugin.h"
#include "platform/boundary.h"
#include "platform/gui/mvgui.h"
#include "plugins/lists/rosterplug2/file_config_edit.h"

namespace {

using rosterplug2::FileConfigEdit;

// What the page keeps: the plug-in's object, found again through the page.
class PageState : public QObject {
  public:
    PageState(QObject* page, FileConfigEdit* edit) : QObject(page), edit(edit) {
        setObjectName("Rosterplug2uiState");
    }
    FileConfigEdit* edit;
};

PageState* stateOf(QWidget* page) {
    return dynamic_cast<PageState*>(page->findChild<QObject*>("Rosterplug2uiState"));
}

void build(QWidget* page, FileConfigEdit* edit) {
    auto* state = new PageState(page, edit);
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

    file->setText(QString::fromStdString(edit->file()));
    if (!edit->local()) {
        file->setEnabled(false);
        browse->setEnabled(false);
    }
    if (edit->formatVersion() < 3)
        note->hide();
    QObject::connect(file, &QLineEdit::textChanged, page, [page, state](const QString& text) {
        if (!state->edit->local())
            return;
        const bool differs = text.toStdString() != state->edit->file();
        QMetaObject::invokeMethod(page, differs ? "setModified" : "setUnmodified");
    });
    QObject::connect(browse, &QPushButton::clicked, page, [page, file, state] {
        const QString folder = QString::fromStdString(state->edit->listsDir());
        const QString chosen =
            QFileDialog::getOpenFileName(page, QString(), folder, "Text (*.TXT *.txt)");
        if (!chosen.isEmpty())
            file->setText(chosen);
    });
}

void apply(QWidget* page) {
    PageState* state = stateOf(page);
    if (state == nullptr || !state->edit->local())
        return;
    auto* file = mvgui::control<QLineEdit>(page, "1000");
    state->edit->setFile(file->text().trimmed().toStdString());
}

} // namespace

extern "C" __attribute__((visibility("default"))) LRESULT
Rosterplug2uiPage(HWND window, UINT message, WPARAM, LPARAM lParam) {
    return mv::guard<LRESULT>(0, [&]() -> LRESULT {
        QWidget* page = mvgui::windowOf(window);
        switch (message) {
        case WM_INITDIALOG:
            build(page, reinterpret_cast<FileConfigEdit*>(lParam));
            return 0;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header != nullptr && header->code == PSN_APPLY) {
                apply(page);
                return PSNRET_NOERROR;
            }
            return header != nullptr && header->code == PSN_HELP ? 1 : 0;
        }
        case WM_HELP:
            return 1;
        default:
            return 0;
        }
    });
}
