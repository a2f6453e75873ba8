/*
 * roster_pages.h - the mail-list sheet's property pages: general,
 * messages, security, digest and header script. Each shows its list
 * properties as loaded when first shown and writes those that changed; the
 * agents' command lines, the header script and Trusted are read-only unless
 * the sheet may act as the installation's owner.
 *
 * Who includes it: the roster sheet and its tests. Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_ROSTER_PAGES_H
#define MERVANE_ADMIN_HELMPANES_ROSTER_PAGES_H

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>

#include "admin/helmpanes/roster_sheet.h"

namespace helmpanes {

class CRosterGeneralPage : public RosterPage {
  public:
    explicit CRosterGeneralPage(CRosterSheet* sheet);
    bool validate() override;
    bool writeProperties(WriteFailure* failure) override;
    void propertiesStored() override { loaded_ = pending_; }

  protected:
    void load() override;

  private:
    GeneralValues current() const;
    void replyClicked();
    void moderatorControlClicked(QCheckBox* control, QCheckBox* notify, bool allowed);

    GeneralValues loaded_, pending_;
    QRadioButton *returnToSender_, *sendTo_;
    QLineEdit *bouncesTo_, *moderators_, *maxSize_, *commandLine_, *requestCommandLine_;
    QRadioButton* whoCanSend_[4];
    QCheckBox *controlJoin_, *controlLeave_, *controlContent_, *notifyJoin_, *notifyLeave_;
    QCheckBox *reply_, *force_, *logCommands_, *noMultiple_, *disable_, *localJournal_;
    QComboBox* domain_;
    QWidget *domainRow_, *agents_, *sizeRow_;
    QLabel *whoLabel_, *controlsLabel_, *notifyLabel_;
};

class CRosterMessagesPage : public RosterPage {
  public:
    explicit CRosterMessagesPage(CRosterSheet* sheet);
    bool writeProperties(WriteFailure* failure) override;
    void propertiesStored() override { loaded_ = working_; }

  protected:
    void load() override;

  private:
    void choiceChanged(int index);

    MessageTexts loaded_, working_;
    int choice_ = 0;
    QComboBox* choices_;
    QPlainTextEdit* text_;
    QCheckBox* trusted_;
};

class CRosterSecurityPage : public RosterPage {
  public:
    explicit CRosterSecurityPage(CRosterSheet* sheet);
    bool writeProperties(WriteFailure* failure) override;
    void propertiesStored() override { loaded_ = pending_; }

  protected:
    void load() override;

  private:
    SecurityValues loaded_, pending_;
    QCheckBox *review_, *extended_;
    QLineEdit *ignoreMessages_, *ignoreCommands_;
    QLabel* ignoreMessagesLabel_;
};

class CRosterDigestPage : public RosterPage {
  public:
    explicit CRosterDigestPage(CRosterSheet* sheet);
    bool writeProperties(WriteFailure* failure) override;
    void propertiesStored() override;

  protected:
    void load() override;

  private:
    DigestValues loaded_, pending_;
    QComboBox* frequency_;
    QLineEdit* subject_;
    QCheckBox* contents_;
};

class CRosterScriptPage : public RosterPage {
  public:
    explicit CRosterScriptPage(CRosterSheet* sheet);
    bool writeProperties(WriteFailure* failure) override;
    void propertiesStored() override { loaded_ = pending_; }

  protected:
    void load() override;

  private:
    ScriptValues loaded_, pending_;
    QPlainTextEdit* script_;
};

// Text fields hold LF line ends; the stored texts CR LF.
QString ShownText(const std::string& stored);
std::string StoredText(const QString& shown);

} // namespace helmpanes

#endif
