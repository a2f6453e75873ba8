/*
 * log_dialogs.h - the log configuration dialogs: the database log (205) with
 * its field lengths (206), the daily log files (204) and the destinations of
 * a group of event classes (137). Each OK writes in one transaction; a
 * failure is told and the dialog stays open.
 *
 * Who includes it: helmpanes.cpp (the exports), the gallery and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_LOG_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_LOG_DIALOGS_H

#include <memory>
#include <vector>

#include <QLabel>
#include <QPlainTextEdit>

#include "admin/helmpanes/model/log_config.h"
#include "admin/helmpanes/secret_field.h"
#include "admin/helmpanes/shared_routines.h"
#include "platform/gui/mvgui.h"
#include "support/sqljournal/db_log_config.h"

namespace helmpanes {

class CDbLogConfigDialog : public mvgui::Dialog {
  public:
    CDbLogConfigDialog(QWidget* parent, ServerHandle* server);
    ~CDbLogConfigDialog() override;

  protected:
    bool onOk() override;

  private:
    void applyEnableRule();

    ServerHandle* server_;
    CDbLogConfig config_; // the loaded record; its plain password stays here
    QCheckBox* enabled_;
    QLineEdit *name_, *user_, *password_, *loginTimeout_, *queryTimeout_;
    QPlainTextEdit* template_;
    std::unique_ptr<SecretField> secret_;
};

class CDbLogAdvancedDialog : public mvgui::Dialog {
  public:
    CDbLogAdvancedDialog(QWidget* parent, CDbLogConfig* config);

  protected:
    bool onOk() override;

  private:
    CDbLogConfig* config_;
    QLineEdit* fields_[9];
};

class CFileLogConfigDialog : public mvgui::Dialog {
  public:
    CFileLogConfigDialog(QWidget* parent, ServerHandle* server);

  protected:
    bool onOk() override;

  private:
    ServerHandle* server_;
    FileLogSettings loaded_;
    FolderBrowser browser_;
    QLineEdit *directory_, *maxSize_;
    QLineEdit* lifetimes_[4];
};

class CLogFlagsDialog : public mvgui::Dialog {
  public:
    CLogFlagsDialog(QWidget* parent, ServerHandle* server, const char* title,
                    const LogFlagsRow* rows);

  protected:
    bool onOk() override;

  private:
    ServerHandle* server_;
    QString title_;
    std::vector<LogFlagsRow> rows_;
    std::vector<DWORD> stored_;
    // Per template row: event-log, database and file boxes.
    QCheckBox* boxes_[9][3];
};

} // namespace helmpanes

#endif
