/*
 * register_dialog.h - CRegisterServerDlg (dialog 134): the machine name and
 * comment of a server to register, or the comment of one registered (the
 * name then fixed). The name edit refuses every character that is not a
 * domain-name character, one beep each, typed or pasted; Browse fills it
 * from the network (dialog 151).
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_REGISTER_DIALOG_H
#define MERVANE_ADMIN_HELMDESK_REGISTER_DIALOG_H

#include <QString>

#include "platform/gui/mvgui.h"

class QLineEdit;

class CRegisterServerDlg : public mvgui::Dialog {
  public:
    // A non-empty name edits that server's comment.
    CRegisterServerDlg(QWidget* parent, const QString& name, const QString& comment);

    // After OK: both trimmed, the name never empty.
    const QString& name() const { return name_; }
    const QString& comment() const { return comment_; }

  protected:
    bool onOk() override;

  private:
    QLineEdit* nameEdit_;
    QLineEdit* commentEdit_;
    QString name_;
    QString comment_;
};

#endif
