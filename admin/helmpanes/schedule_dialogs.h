/*
 * schedule_dialogs.h - the time-of-day delivery schedule and dial-up dialog
 * (191) with its schedule builder (192). The phonebook is a pppd peers
 * folder, given by the caller (the export passes /etc/ppp/peers); its Edit
 * opens an entry's peer file in $VISUAL, $EDITOR or xdg-open.
 *
 * Who includes it: helmpanes.cpp (the exports), the gallery, the tests and
 * the benchmark. Threads: the application's; the status line refreshes from
 * a timer on it.
 */
#ifndef MERVANE_ADMIN_HELMPANES_SCHEDULE_DIALOGS_H
#define MERVANE_ADMIN_HELMPANES_SCHEDULE_DIALOGS_H

#include <memory>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QSpinBox>
#include <QTimer>

#include "admin/helmpanes/model/dialup_schedule.h"
#include "admin/helmpanes/secret_field.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

// The time field of the builder: "HHMM", stepped with carry and wrap.
class TimeSpinBox : public QSpinBox {
  public:
    explicit TimeSpinBox(QWidget* parent);
    void stepBy(int steps) override;

  protected:
    QString textFromValue(int value) const override;
    int valueFromText(const QString& text) const override;
    QValidator::State validate(QString& text, int& pos) const override;
};

class CTimeScheduleDialog : public mvgui::Dialog {
  public:
    CTimeScheduleDialog(QWidget* parent, const QString& title, std::string* schedule);

  protected:
    bool onOk() override;

  private:
    void add();
    void remove();

    std::string* schedule_;
    TimeSpinBox* time_;
    QListWidget* list_;
};

class CDialupScheduleDialog : public mvgui::Dialog {
  public:
    CDialupScheduleDialog(QWidget* parent, ServerHandle* server, std::string peersFolder);
    ~CDialupScheduleDialog() override;

  protected:
    bool onOk() override;

  private:
    void applyEnableRules();
    void refreshStatus();
    void dialupClicked(bool checked);
    void act(DWORD action);
    void warnNotSetUp();
    void fillPhonebook();
    void editEntry();

    ServerHandle* server_;
    std::string peersFolder_;
    DialupSettings loaded_;
    std::string weekday_, weekend_;
    bool available_ = false;
    bool minEdited_ = false, maxEdited_ = false;
    QTimer statusTimer_;
    QCheckBox *dialup_, *trigger_;
    QLineEdit *retryLimit_, *command_, *user_, *password_, *initialWait_, *timeMin_, *timeMax_;
    QComboBox* phonebook_;
    QLabel* status_;
    std::unique_ptr<SecretField> secret_;
};

} // namespace helmpanes

#endif
