/*
 * about_dialog.h - CAboutConsoleDlg (dialog 133): the console's name and
 * version (1002), a notice line (1004), OK and Help (topic 2102).
 */
#ifndef MERVANE_ADMIN_HELMDESK_ABOUT_DIALOG_H
#define MERVANE_ADMIN_HELMDESK_ABOUT_DIALOG_H

#include "platform/gui/mvgui.h"

class CAboutConsoleDlg : public mvgui::Dialog {
  public:
    explicit CAboutConsoleDlg(QWidget* parent);
};

#endif
