/*
 * helmdesk_app.h - CHelmdeskApp, the console's application object: start-up
 * (settings, the three managers, the image lists, the main frame) and exit
 * (managers terminated, settings written), the one error box, help, and the
 * accessors the tree and the panes use.
 *
 * One instance per process, made after the QApplication; the GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_HELMDESK_APP_H
#define MERVANE_ADMIN_HELMDESK_HELMDESK_APP_H

#include <QPixmap>
#include <QString>
#include <QVector>

#include "admin/helmdesk/model/messages.h"
#include "admin/helmdesk/model/settings.h"
#include "realmhub.h"

class CMainFrame;
class QWidget;

class CHelmdeskApp {
  public:
    CHelmdeskApp();
    ~CHelmdeskApp();
    CHelmdeskApp(const CHelmdeskApp&) = delete;
    CHelmdeskApp& operator=(const CHelmdeskApp&) = delete;

    static CHelmdeskApp* instance();

    // Start-up: false when the program must end (ExitInstance still runs).
    bool InitInstance();
    void ExitInstance();

    // The error box: the message with its inserts, the code and its system
    // text below; answers the box's result.
    int ReportError(DWORD code, unsigned messageId, const QString* first = nullptr,
                    const QString* second = nullptr, unsigned style = helmdesk::kBoxIconError);
    // Any message of the console (an error box when it carries a code).
    int Show(const helmdesk::Message& message);
    void WinHelp(DWORD data);

    CMainFrame* mainFrame() const { return frame_; }
    QWidget* mainWindow() const;
    const QVector<QPixmap>& smallImages() const { return small_; }
    const QVector<QPixmap>& largeImages() const { return large_; }
    helmdesk::ConsoleSettings& settings() { return settings_; }
    const PropertyRule* mailboxProperties() const { return mailboxRules_; }
    const PropertyRule* rosterProperties() const { return rosterRules_; }

  private:
    bool startManagers();
    void stopManagers();

    helmdesk::ConsoleSettings settings_;
    QVector<QPixmap> small_;
    QVector<QPixmap> large_;
    bool domainStarted_ = false;
    bool mailboxStarted_ = false;
    bool rosterStarted_ = false;
    const PropertyRule* mailboxRules_ = nullptr;
    const PropertyRule* rosterRules_ = nullptr;
    CMainFrame* frame_ = nullptr;
};

#endif
