// Error boxes, edit filters, file choosers and captions shared by every dialog.
#include "admin/helmpanes/shared_routines.h"

#include <QFileDialog>

#include "admin/helmpanes/model/failure_text.h"
#include "admin/helmpanes/model/field_text.h"
#include "basekit.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// Puts the model's texts and character checks on screen through Qt. Failure codes become text in
// FailureText before a box shows them, and the edit filters hand attachFilter a function that
// looks for an offending character. The file and folder choosers all end in chosen(), which turns
// Qt's answer into a bool and a path. FolderBrowser works only after a successful Init, while
// InstallHelp sets handlers shared by the whole process.
void ReportFailure(DWORD code, const std::string& prefix) {
    mvgui::messageBox(nullptr, QString::fromStdString(FailureText(code, prefix)),
                      mvgui::kApplicationTitle, mvgui::kMbOk);
}

void ReportFailure1(DWORD code, const std::string& prefix, const std::string& insert) {
    // With prefix "Cannot delete %1" and insert "b.test", ReportFailure receives "Cannot delete
    // b.test".
    ReportFailure(code,
                  QString::fromStdString(prefix).arg(QString::fromStdString(insert)).toStdString());
}

void FilterDomainMaskEdit(QLineEdit* edit) {
    mvgui::attachFilter(edit, [](const std::string& text) { return FindBadMaskChar(text); });
}

void FilterMaskEdit(QLineEdit* edit, bool allowNegation) {
    // The flag is captured by value because the filter runs long after this function has returned.
    mvgui::attachFilter(edit, [allowNegation](const std::string& text) {
        return FindBadMaskEditChar(text, allowNegation);
    });
}

void FilterMaskListEdit(QLineEdit* edit, bool allowNegation) {
    mvgui::attachFilter(edit, [allowNegation](const std::string& text) {
        return FindBadMaskListChar(text, allowNegation);
    });
}

void FilterAddressEdit(QLineEdit* edit, bool allowComma) {
    mvgui::attachFilter(edit, [allowComma](const std::string& text) {
        return FindBadAddressChar(text, allowComma);
    });
}

void FilterFileNameEdit(QLineEdit* edit) {
    mvgui::attachFilter(edit, [](const std::string& text) { return FindBadFileNameChar(text); });
}

namespace {

const char* const kTextFilter = "Text files (*.TXT *.txt);;All files (*)";

bool chosen(const QString& file, std::string* path) {
    // Qt answers a cancelled dialog with an empty string; *path then keeps what the caller had in
    // it.
    if (file.isEmpty())
        return false;
    *path = file.toStdString();
    return true;
}

} // namespace

bool ChooseTextFileToOpen(QWidget* owner, std::string* path) {
    return chosen(QFileDialog::getOpenFileName(owner, QString(), QString(), kTextFilter), path);
}

bool ChooseTextFileToSave(QWidget* owner, std::string* path) {
    // The dialog asks before overwriting.
    return chosen(QFileDialog::getSaveFileName(owner, QString(), QString(), kTextFilter), path);
}

bool FolderBrowser::Init(QWidget* owner, ServerHandle* server) {
    owner_ = owner;
    // A folder dialog shows this computer's disks, so a path picked there means nothing to a
    // remote server.
    usable_ = server != nullptr && IsLocalMachine(server);
    return usable_;
}

bool FolderBrowser::Browse(const std::string& title, std::string* path) {
    if (!usable_)
        return false;
    // *path goes in as the folder to start from and comes back as the one chosen.
    return chosen(QFileDialog::getExistingDirectory(owner_, QString::fromStdString(title),
                                                    QString::fromStdString(*path)),
                  path);
}

void SetCaptionMachineName(QWidget* window, ServerHandle* server) {
    // No value means the title stays as it is, so the title must be set before this call.
    std::optional<std::string> caption =
        CaptionWithMachineName(window->windowTitle().toStdString(), server);
    if (caption)
        window->setWindowTitle(QString::fromStdString(*caption));
}

void InstallHelp() {
    // The help handler stands for both settings: once one is present, the error box is left alone
    // too.
    if (mvgui::Dialog::hasHelpHandler())
        return;
    mvgui::Dialog::setHelpHandler(
        [](QWidget* window, DWORD topic) { ShowHelpTopic(static_cast<HWND>(window), topic); });
    SetHelpErrorBox([](HWND owner, const char* text, const char* caption) {
        mvgui::messageBox(mvgui::windowOf(owner), QString::fromUtf8(text),
                          QString::fromUtf8(caption), mvgui::kMbOk | mvgui::kMbIconExclamation);
    });
}

} // namespace helmpanes
