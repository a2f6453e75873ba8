/*
 * server_dialogs.h - the five server settings dialogs: agents (141),
 * directories (136), miscellaneous (210), quotas (207), expiry (209). Each
 * reads its properties when built and writes its OK whole (model/
 * server_settings.h); a refused field or failed write keeps it open.
 *
 * Who includes it: helmpanes.cpp (the exports), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SERVER_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_SERVER_DIALOGS_H

#include <QLabel>
#include <QRadioButton>

#include "admin/helmpanes/model/server_settings.h"
#include "admin/helmpanes/shared_routines.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// What the dialogs share: a refusal or a failed write told, the dialog kept open.
class SettingsDialog : public mvgui::Dialog {
  public:
    using Dialog::Dialog;

  protected:
    // Unchanged ends with 2, Saved with 1.
    bool finish(SaveResult result, const Refusal& why, const char* failure);
};

class CAgentsDialog : public SettingsDialog {
  public:
    CAgentsDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    AgentsSettings settings_;
    QLineEdit* command_;
    QLineEdit* archive_;
};

class CDirectoriesDialog : public SettingsDialog {
  public:
    CDirectoriesDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    DirectorySettings settings_;
    FolderBrowser browser_;
    QLineEdit* spool_;
    QLineEdit* inbox_;
};

class CMiscDialog : public SettingsDialog {
  public:
    CMiscDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    MiscSettings settings_;
    QCheckBox* flags_[4];
    QLineEdit* size_;
    QRadioButton* rewrite_[3];
};

class CQuotasDialog : public SettingsDialog {
  public:
    CQuotasDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    void enableFields();

    QuotaSettings settings_;
    QCheckBox* enabled_;
    QCheckBox* copy_;
    QLabel* gapLabel_;
    QLineEdit* gap_;
};

class CExpiryDialog : public SettingsDialog {
  public:
    CExpiryDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    void enableFields();

    ExpirySettings settings_;
    QCheckBox* enabled_;
    QLabel* labels_[2];
    QLineEdit* lives_[2];
};

} // namespace helmpanes

#endif
