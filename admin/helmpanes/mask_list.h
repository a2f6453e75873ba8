/*
 * mask_list.h - the mask-list dialog (134): one MaskList text edited as a
 * file reference or as entries, handed back on OK in the receiver's form.
 *
 * Who includes it: the security sheet, the gallery's sheet and the tests.
 * Threads: the application's.
 */
#ifndef MERVANE_ADMIN_HELMPANES_MASK_LIST_H
#define MERVANE_ADMIN_HELMPANES_MASK_LIST_H

#include <string>

#include <QListWidget>
#include <QRadioButton>

#include "admin/helmpanes/model/mask_list.h"
#include "platform/gui/mvgui.h"

namespace helmpanes {

class CMaskListDialog : public mvgui::Dialog {
  public:
    // list: in, and out after OK; title empty keeps the template's caption.
    CMaskListDialog(QWidget* parent, ServerHandle* server, std::string* list, const QString& title,
                    DWORD helpTopic, bool unfiltered);

  protected:
    bool onOk() override;

  private:
    void updateControls();
    void fillList();
    void takeList();
    void add();
    void move(int delta);
    void removeSelected();
    void importFile();
    void exportFile();

    MaskListModel model_;
    std::string* list_;
    bool local_;
    QRadioButton* fileForm_;
    QRadioButton* directForm_;
    QLineEdit* file_;
    QLineEdit* entry_;
    QListWidget* entries_;
};

// The dialog on one list text: 1 (OK, text replaced) or 2.
int RunMaskListDialog(QWidget* parent, ServerHandle* server, std::string* list,
                      const QString& title, DWORD helpTopic, bool unfiltered);

} // namespace helmpanes

#endif
