/*
 * pane_dialogs.h - the list panes' own dialogs: the Yes / Yes-to-all / No /
 * Cancel question (CConfirmAllDlg), the destination domain of a copy or move
 * (CSelectDomainDlg) and the access keys of several mailboxes
 * (CAccessKeysDlg). Controls carry their numbers as objectName.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_PANE_DIALOGS_H
#define MERVANE_ADMIN_HELMDESK_PANE_DIALOGS_H

#include <string>

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// A text of the string table with up to two inserts; id 0 is empty.
struct DialogText {
    unsigned id = 0;
    const char* first = nullptr;
    const char* second = nullptr;
};

class CConfirmAllDlg : public QDialog {
  public:
    // 1 Yes, 3 Yes to all, 7 No, 2 Cancel. check (may be null) gets the box's
    // state on Yes and Yes to all; the box shows only with check and a text.
    static int Ask(QWidget* parent, DialogText caption, DialogText message, DialogText checkText,
                   int* check, bool yesToAll);

  private:
    CConfirmAllDlg(QWidget* parent, DialogText caption, DialogText message, DialogText checkText,
                   int* check, bool yesToAll);
    void finish(int result);
    QCheckBox* box_ = nullptr;
    int* check_ = nullptr;
};

class CSelectDomainDlg : public QDialog {
  public:
    explicit CSelectDomainDlg(QWidget* parent);
    // The choice after OK.
    std::string serverName;
    std::string domainName;

  private:
    void expandServer(QTreeWidgetItem* item);
    void onOk();
    QTreeWidget* tree_;
};

class CAccessKeysDlg : public QDialog {
  public:
    // keys: the effective keys the boxes start from (any length: a position
    // beyond it counts as not "1").
    CAccessKeysDlg(QWidget* parent, const std::string& keys, DialogText message,
                   bool useDomainDefault, bool yesToAll);
    // After Yes or Yes to all: the seven boxes and the domain-default box.
    bool boxes[7] = {};
    bool useDomainDefault = false;

  private:
    void applyEnabling();
    void finish(int result);
    QCheckBox* keys_[7];
    QCheckBox* domainDefault_;
    QPushButton* full_;
    QPushButton* none_;
};

#endif
