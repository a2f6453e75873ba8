/*
 * shared_routines.h - what every dialog of Helmpanes shares on screen: the
 * error boxes, the edit filters, the text-file choosers, the folder browser
 * and the caption with the machine name. The texts behind them are in
 * model/ (no Qt).
 *
 * Who includes it: Helmpanes' dialogs. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SHARED_ROUTINES_H
#define MERVANE_ADMIN_HELMPANES_SHARED_ROUTINES_H

#include <string>

#include <QLineEdit>
#include <QWidget>

#include "helmhub.h"

namespace helmpanes {

// The error box: prefix, then the code and what it means; OK only.
void ReportFailure(DWORD code, const std::string& prefix);
// The prefix's "%1" replaced by insert first.
void ReportFailure1(DWORD code, const std::string& prefix, const std::string& insert);

// The edit filters: every offending character goes with one beep.
void FilterDomainMaskEdit(QLineEdit* edit);
void FilterMaskEdit(QLineEdit* edit, bool allowNegation);
void FilterMaskListEdit(QLineEdit* edit, bool allowNegation);
void FilterAddressEdit(QLineEdit* edit, bool allowComma);
void FilterFileNameEdit(QLineEdit* edit);

// The text-file choosers: false when cancelled.
bool ChooseTextFileToOpen(QWidget* owner, std::string* path);
bool ChooseTextFileToSave(QWidget* owner, std::string* path);

// The folder browser, offered only for the local server.
class FolderBrowser {
  public:
    // False (hide "Browse...") unless the server is this machine.
    bool Init(QWidget* owner, ServerHandle* server);
    bool Browse(const std::string& title, std::string* path);

  private:
    QWidget* owner_ = nullptr;
    bool usable_ = false;
};

// Replaces "%1" in the window's caption by the server's machine name.
void SetCaptionMachineName(QWidget* window, ServerHandle* server);

// Every dialog's help goes to the suite's help pages: set on the process's
// application (which must exist) unless a handler is set there already.
void InstallHelp();

} // namespace helmpanes

#endif
