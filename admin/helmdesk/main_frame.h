/*
 * main_frame.h - CMainFrame, the console's main window: menu 128, tool bar
 * 128, the status bar's message pane, and a splitter holding the tree and the
 * right pane that follows the tree's selection.
 *
 * Command routing: the tree's commands go to CHelmdeskView, the frame's own
 * (About, Exit, Help, bars) stay here, everything else belongs to the right
 * pane (disabled while it is the empty pane). Command states are brought up
 * to date whenever the selection, the focused pane or the rows change.
 *
 * The GUI thread only.
 */
#ifndef MERVANE_ADMIN_HELMDESK_MAIN_FRAME_H
#define MERVANE_ADMIN_HELMDESK_MAIN_FRAME_H

#include <functional>
#include <map>

#include <QMainWindow>

class CHelmdeskList;
class CHelmdeskView;
class CServerItem;
class QAction;
class QLabel;
class QMenu;
class QSplitter;
class QToolBar;
class QWidgetAction;

class CMainFrame : public QMainWindow {
  public:
    CMainFrame();
    ~CMainFrame() override;

    CHelmdeskView* view() const { return view_; }
    QWidget* GetRightPane() const { return rightPane_; }
    // Makes the right pane a view of that class (null: the empty pane); a pane
    // already of that class stays. False when it cannot be made.
    bool ShowRightPane(const char* paneClass);
    // The list panes register how to make themselves.
    using PaneFactory = std::function<QWidget*(QWidget* parent)>;
    static void RegisterPaneClass(const char* paneClass, PaneFactory factory);
    // The server the right pane shows.
    void SetRightPaneServer(CServerItem* server);
    // A server being disconnected or removed: a right pane showing it goes
    // back to the empty pane, so nothing uses its closed handle.
    void ForgetServer(CServerItem* server);
    // Puts text into the message pane at once and hands back the old text.
    void SwapStatusText(QString& text);
    // Puts text into the message pane at once (the right pane's status text).
    void SetMessageText(const QString& text);

    QMenu* ContextMenu(int menu, int popup) const;
    void UpdateCommands();
    // Runs a command when it is enabled.
    void RunCommand(unsigned id);
    QAction* action(unsigned id) const;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QAction* addCommand(QMenu* menu, unsigned id, const QString& text);
    void buildMenus();
    void buildToolBar();
    void applyPlacement();

  public:
    // Shows the window as the stored placement says (maximised or normal).
    void ShowAsPlaced();

  private:
    bool commandEnabled(unsigned id) const;
    // The right pane as a list pane (null while it is another widget).
    CHelmdeskList* listPane() const;
    void dispatch(unsigned id);
    void showAbout();

    CHelmdeskView* view_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* rightPane_ = nullptr;
    CServerItem* paneServer_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QLabel* message_ = nullptr;
    std::multimap<unsigned, QAction*> actions_;
    std::map<unsigned, QWidgetAction*> buttons_;
    std::map<int, QMenu*> popups128_;
    QMenu* menu159_ = nullptr;
    QMenu* newMailbox_ = nullptr;
    QMenu* newList_ = nullptr;
    QMenu* viewAs_ = nullptr;
    bool firstActivation_ = true;
    bool maximized_ = false;
};

#endif
