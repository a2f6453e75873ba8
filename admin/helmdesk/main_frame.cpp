// The console's main window: menus, tool bar, status bar, splitter, right
// pane switching and window placement.
#include "admin/helmdesk/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QListView>
#include <QMenuBar>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include "admin/helmdesk/about_dialog.h"
#include "admin/helmdesk/command_ids.h"
#include "admin/helmdesk/helmdesk_app.h"
#include "admin/helmdesk/helmdesk_list.h"
#include "admin/helmdesk/helmdesk_view.h"
#include "admin/helmdesk/images.h"
#include "admin/helmdesk/model/strings.h"

using namespace helmdesk::cmd;

namespace {

// This is both the key of the built-in factory and the object name of the widget it makes.
// ShowRightPane compares object names with class names, so the two must stay equal.
constexpr const char* kEmptyPane = "CHelmdeskListNone";

// The map is a function-local static, built on the first call, so a RegisterPaneClass call made
// during static initialisation already finds it complete with the empty pane.
std::map<std::string, CMainFrame::PaneFactory>& paneClasses() {
    static std::map<std::string, CMainFrame::PaneFactory> classes{
        {kEmptyPane, [](QWidget* parent) -> QWidget* {
             // The parent owns the pane. A plain QListView is no CHelmdeskList, so listPane()
             // answers null for it and the pane's commands stay disabled.
             auto* pane = new QListView(parent);
             pane->setObjectName(QString::fromLatin1(kEmptyPane));
             return pane;
         }}};
    return classes;
}

// Tool bar 128 in order; 0 is a separator.
const unsigned kToolBarButtons[40] = {32788, 32790, 32789, 32791, 32852, 0,     57664, 0,
                                      32798, 32807, 32808, 32800, 32799, 32855, 32826, 32827,
                                      32828, 32829, 32830, 32845, 32846, 32778, 32777, 32851,
                                      0,     32801, 32802, 32803, 32804, 32805, 32806, 32820,
                                      32821, 32822, 32823, 32824, 32825, 32781, 32782, 32783};

// The buttons the tree decides, and those of the list panes.
bool treeButton(unsigned id) {
    // The two plug-in ranges are half open and hold six ids each, from the first to the first + 5.
    // UpdateCommands tests this group before paneButton, so an id in both would follow the tree's
    // rule.
    return id == kRegisterServer || id == kDeregisterServer || id == kDisconnect ||
           (id >= kNewDomain && id <= kDeleteDomain) ||
           (id >= kNewMailboxFirst && id < kNewMailboxFirst + 6) ||
           (id >= kNewListFirst && id < kNewListFirst + 6);
}
bool paneButton(unsigned id) {
    return id == 32798 || id == 32799 || id == 32800 || id == 32807 || id == 32808 || id == 32855 ||
           (id >= 32826 && id <= 32830) || id == 32845 || id == 32846;
}

// These ids are enabled whatever is selected, and dispatch has a case for each. An id added here
// without a case there would fall through to the panes.
bool frameCommand(unsigned id) {
    return id == kAbout || id == kExit || id == kHelpTopics || id == kHelp || id == kHelpIndex ||
           id == kToolBar || id == kStatusBar;
}

} // namespace

CMainFrame::CMainFrame() {
    setObjectName(QStringLiteral("CMainFrame"));
    CHelmdeskApp& app = *CHelmdeskApp::instance();
    // Menus come before the tool bar because buildToolBar looks up the actions that buildMenus
    // creates.
    buildMenus();
    buildToolBar();
    message_ = new QLabel(this);
    message_->setObjectName(QStringLiteral("59393"));
    statusBar()->setObjectName(QStringLiteral("statusbar"));
    statusBar()->addWidget(message_, 1);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    // Until this assignment view_ is null, so an UpdateCommands call made while the view is being
    // constructed returns at once.
    view_ = new CHelmdeskView(this);
    splitter_->addWidget(view_);
    rightPane_ = paneClasses()[kEmptyPane](splitter_);
    splitter_->addWidget(rightPane_);
    // Only the right pane has a stretch factor, so extra window width goes to it and the tree
    // keeps its own.
    splitter_->setStretchFactor(1, 1);
    // The stored width sets both the split and the first window size: 200 gives panes of 200 and
    // 600 in a window 800 wide. A valid stored placement then replaces the window size.
    int width = static_cast<int>(app.settings().leftPaneWidth);
    splitter_->setSizes({width, 600});
    setCentralWidget(splitter_);
    resize(width + 600, 500);

    // restoreState matches tool bars by object name, so it has to run after buildToolBar has made
    // and named the bar. An empty state leaves the default layout.
    const std::string& bars = app.settings().barState;
    if (!bars.empty())
        restoreState(QByteArray(bars.data(), static_cast<int>(bars.size())));
    applyPlacement();
    setWindowTitle(QStringLiteral("Mervane ") + helmdesk::ConsoleString(61213));
    view_->setFocus();
}

CMainFrame::~CMainFrame() = default;

// Makes one QAction for a command, owned by the window, and files it under its id. The same id may
// be added several times, once for each menu that shows it; actions_ is a multimap for that
// reason. A null menu makes an action that appears in no menu.
QAction* CMainFrame::addCommand(QMenu* menu, unsigned id, const QString& text) {
    auto* a = new QAction(text, this);
    a->setObjectName(QString::number(id));
    // Shown in the status bar while the command is under the pointer.
    helmdesk::CommandPrompt prompt = helmdesk::PromptOf(id);
    a->setStatusTip(QString::fromStdString(prompt.status));
    if (!prompt.tip.empty())
        a->setToolTip(QString::fromStdString(prompt.tip));
    // The action carries only the id. RunCommand checks again whether the command is enabled, so a
    // state that went stale since the last update cannot start it.
    connect(a, &QAction::triggered, this, [this, id] { RunCommand(id); });
    if (menu != nullptr)
        menu->addAction(a);
    actions_.emplace(id, a);
    return a;
}

// Creates the QActions that the rest of the frame finds by id, including those that only tool bar
// buttons or shortcuts use. It must run once, before buildToolBar.
void CMainFrame::buildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* server = bar->addMenu(QStringLiteral("&Server"));
    addCommand(server, kRegisterServer, "&Register new server...");
    addCommand(server, kEditServerComment, "&Edit server comment...");
    addCommand(server, kDeregisterServer, "&De-register server");
    addCommand(server, kDisconnect, "Di&sconnect from server");
    addCommand(server, kExit, "E&xit");

    QMenu* domain = bar->addMenu(QStringLiteral("&Domain"));
    addCommand(domain, kNewDomain, "&New domain");
    addCommand(domain, kRenameDomain, "&Rename domain");
    addCommand(domain, kDeleteDomain, "&Delete domain");

    QMenu* mailbox = bar->addMenu(QStringLiteral("&Mailbox"));
    QMenu* newMailbox = mailbox->addMenu(QStringLiteral("Create &new"));
    // The submenu starts grey and UpdateCommands enables it when the right pane claims the
    // command. Its one entry supplies the action for kNewMailboxFirst; the loop at the end of this
    // function makes the other five without a menu.
    newMailbox->setEnabled(false);
    addCommand(newMailbox, kNewMailboxFirst, "Dummy");
    addCommand(mailbox, 32798, "&Rename");
    addCommand(mailbox, 32807, "&Copy...");
    addCommand(mailbox, 32808, "&Move...");
    addCommand(mailbox, 32800, "&Delete");
    addCommand(mailbox, 32855, "&Access Keys");
    mailbox->addSeparator();
    addCommand(mailbox, 32799, "&Properties...");

    QMenu* list = bar->addMenu(QStringLiteral("Mail &list"));
    QMenu* newList = list->addMenu(QStringLiteral("Create &new"));
    newList->setEnabled(false);
    addCommand(newList, kNewListFirst, "Dummy");
    addCommand(list, 32826, "&Rename");
    addCommand(list, 32827, "&Copy...");
    addCommand(list, 32828, "&Move...");
    addCommand(list, 32829, "&Delete");
    list->addSeparator();
    addCommand(list, 32830, "&Properties");

    QMenu* service = bar->addMenu(QStringLiteral("Se&rvice"));
    addCommand(service, 32845, "St&art");
    addCommand(service, 32846, "St&op");
    addCommand(service, 32853, "Port...");

    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    // Qt flips a checkable action before it sends triggered. RunCommand's update puts the mark
    // back to the bar's real state, and dispatch updates it again after the bar has changed.
    addCommand(view, kToolBar, "&Tool Bar")->setCheckable(true);
    addCommand(view, kStatusBar, "&Status Bar")->setCheckable(true);
    QMenu* viewAs = view->addMenu(QStringLiteral("&View as"));
    addCommand(viewAs, kLargeIcons, "&Large icons");
    addCommand(viewAs, kSmallIcons, "&Small icons");
    addCommand(viewAs, kList, "L&ist");
    addCommand(viewAs, kDetails, "&Details");
    viewAs->addSeparator();
    addCommand(viewAs, kArrange, "&Arrange");
    addCommand(view, kRefresh, "Refresh");

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    addCommand(help, kHelpTopics, "&Help Topics");
    help->addSeparator();
    addCommand(help, kAbout, "&About helmdesk...");

    // The keys are the popup numbers ContextMenu takes. View and Help are not entered, so asking
    // menu 128 for popup 5 gives null.
    popups128_ = {{0, server}, {1, domain}, {2, mailbox}, {3, list}, {4, service}};
    newMailbox_ = newMailbox;
    newList_ = newList;
    viewAs_ = viewAs;
    // Each menu's states are taken as it opens, from the pane shown then:
    // a tree selection fills the right pane after its own update.
    for (QMenu* menu : findChildren<QMenu*>())
        connect(menu, &QMenu::aboutToShow, this, [this] { UpdateCommands(); });

    // Menu 159: the server node's context menu.
    menu159_ = new QMenu(this);
    menu159_->setObjectName(QStringLiteral("159"));
    addCommand(menu159_, kRegisterServer, "&Register new server...");
    addCommand(menu159_, kEditServerComment, "Edit server...");
    addCommand(menu159_, kDeregisterServer, "De-register server");
    addCommand(menu159_, kDisconnect, "Di&sconnect from server");

    // Accelerators 128 and the plug-in buttons' commands outside the menus.
    addAction(addCommand(nullptr, kHelp, "Help"));
    // A shortcut works only while its action belongs to a widget. This one is in no menu, so the
    // addAction call on the window is what makes the key work.
    action(kHelp)->setShortcut(Qt::Key_F1);
    addAction(addCommand(nullptr, kRefreshKey, "Refresh"));
    action(kRefreshKey)->setShortcut(Qt::Key_F5);
    // Offset 0 of each range already has its action from the submenus above, so counting starts at
    // 1 and ends at 5.
    for (unsigned n = 1; n < 6; ++n) {
        addCommand(nullptr, kNewMailboxFirst + n, "New mailbox");
        addCommand(nullptr, kNewListFirst + n, "New mail list");
    }
}

// Builds the buttons in table order on top of the existing actions, so a button and a menu entry
// with the same id share text, enabled state and command.
void CMainFrame::buildToolBar() {
    toolBar_ = new QToolBar(QStringLiteral("Tool Bar"), this);
    // saveState and restoreState identify the bar by this name; changing it would make a stored
    // layout miss the bar.
    toolBar_->setObjectName(QStringLiteral("59392"));
    toolBar_->setIconSize(QSize(16, 17));
    addToolBar(Qt::TopToolBarArea, toolBar_);
    for (unsigned id : kToolBarButtons) {
        if (id == 0) {
            toolBar_->addSeparator();
            continue;
        }
        // The result is used without a null test, so each nonzero id in kToolBarButtons needs an
        // addCommand call in buildMenus.
        QAction* command = action(id);
        auto* button = new QToolButton(toolBar_);
        button->setObjectName(QString::number(id));
        button->setAutoRaise(true);
        command->setIcon(helmdesk::ToolbarIcon(id, command->text()));
        // The icon is set on the shared action, so menus would show it too without this.
        command->setIconVisibleInMenu(false);
        button->setDefaultAction(command);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        std::string tip = helmdesk::PromptOf(id).tip;
        // setDefaultAction gives the button the action's tool tip, so the button's own comes after
        // it. With no prompt tip the menu text is stripped: "&Properties..." becomes "Properties".
        button->setToolTip(tip.empty() ? QString(command->text()).remove('&').remove("...")
                                       : QString::fromStdString(tip));
        // A widget in a QToolBar is shown and hidden through the action addWidget returns, not
        // through the widget itself, so that action is what buttons_ keeps. For addWidget it is a
        // QWidgetAction, which makes the cast valid.
        buttons_[id] = static_cast<QWidgetAction*>(toolBar_->addWidget(button));
    }
}

// Gives one action of that id, or null for an unknown id. Where several menus share an id, use
// equal_range on actions_ to reach them all, as UpdateCommands does.
QAction* CMainFrame::action(unsigned id) const {
    auto it = actions_.find(id);
    return it != actions_.end() ? it->second : nullptr;
}

// Menu 159 has the single popup 0, and menu 128 has popups 0 to 4. Other combinations give null,
// which the caller must expect. The window keeps ownership of the menu.
QMenu* CMainFrame::ContextMenu(int menu, int popup) const {
    if (menu == 159)
        return popup == 0 ? menu159_ : nullptr;
    auto it = popups128_.find(popup);
    return menu == 128 && it != popups128_.end() ? it->second : nullptr;
}

// Asks the possible owners in a fixed order: the frame, the tree, then the right pane. The first
// to claim the id decides, so the pane is not asked about a command the tree has claimed as
// disabled. An id nobody claims is disabled.
bool CMainFrame::commandEnabled(unsigned id) const {
    if (frameCommand(id))
        return true;
    bool enabled = false;
    // HandlesCommand answers two things: its result says whether the view owns the id, and the
    // reference says whether the command can run now.
    if (view_ != nullptr && view_->HandlesCommand(id, enabled))
        return enabled;
    // The tree's mail-list entries past plug-in 0 are always on; only the
    // tool bar shows whether a plug-in of that number may create.
    if (id > kNewListFirst && id < kNewListFirst + 6)
        return true;
    // Everything else is the right pane's.
    if (CHelmdeskList* pane = listPane(); pane != nullptr && pane->HandlesCommand(id, enabled))
        return enabled;
    return false;
}

// Recomputes the visible command state from scratch: enabled actions, check marks, submenus, and
// which buttons show. It keeps no record of what changed, so it can be called after any change of
// selection, focus or pane. It also tells the list pane whether it is active.
void CMainFrame::UpdateCommands() {
    if (view_ == nullptr)
        return;
    // This walks the whole multimap, so copies of a command in different menus get the same state.
    for (auto& [id, a] : actions_)
        a->setEnabled(commandEnabled(id));
    // isHidden reports whether the bar itself was hidden. isVisible would also be false while the
    // window is not shown, and would clear the marks wrongly.
    for (unsigned id : {kToolBar, kStatusBar})
        for (auto [it, end] = actions_.equal_range(id); it != end; ++it)
            it->second->setChecked(id == kToolBar ? !toolBar_->isHidden()
                                                  : !statusBar()->isHidden());
    CHelmdeskList* pane = listPane();
    // Style -1 matches none of the four entries below, so without a list pane all four marks are
    // cleared. With style 1 only kDetails is checked.
    int style = pane != nullptr ? pane->GetViewStyle() : -1;
    for (auto [id, s] :
         {std::pair<unsigned, int>{kLargeIcons, 0}, {kSmallIcons, 2}, {kDetails, 1}, {kList, 3}})
        for (auto [it, end] = actions_.equal_range(id); it != end; ++it) {
            it->second->setCheckable(true);
            it->second->setChecked(style == s);
        }
    bool enabled = false;
    // This submenu needs the command both claimed and enabled. The two creation submenus below
    // need it only claimed.
    viewAs_->setEnabled(pane != nullptr && pane->HandlesCommand(kLargeIcons, enabled) && enabled);
    newMailbox_->setEnabled(pane != nullptr && pane->HandlesCommand(kNewMailboxFirst, enabled));
    newList_->setEnabled(pane != nullptr && pane->HandlesCommand(kNewListFirst, enabled));
    // The tree's buttons follow its selection while it is the active pane.
    QWidget* focus = QApplication::focusWidget();
    // The pane counts as active when it or a widget inside it has the focus. With no focus widget
    // at all the result is false and the tree's buttons are used.
    bool paneActive = focus != nullptr && rightPane_ != nullptr &&
                      (focus == rightPane_ || rightPane_->isAncestorOf(focus));
    if (pane != nullptr)
        pane->Activate(paneActive);
    // At most one of the two sets is filled, depending on which side is active. A tree button
    // shows if its id is in either set, so an active pane can offer such a command too.
    std::set<unsigned> paneButtons;
    if (paneActive && pane != nullptr)
        for (unsigned id : pane->PaneButtons())
            paneButtons.insert(id);
    std::set<unsigned> visible;
    if (!paneActive)
        visible = view_->VisibleButtons();
    // Tree buttons follow the sets from the start. Pane buttons stay hidden while firstActivation_
    // is true, and afterwards show only when the active pane lists them. A button in neither group
    // keeps its visibility.
    for (auto& [id, button] : buttons_) {
        if (treeButton(id))
            button->setVisible(visible.count(id) != 0 || paneButtons.count(id) != 0);
        else if (paneButton(id) && !firstActivation_)
            button->setVisible(paneButtons.count(id) != 0);
        if ((id >= kNewMailboxFirst && id < kNewMailboxFirst + 6) ||
            (id >= kNewListFirst && id < kNewListFirst + 6)) {
            QString tip = view_->PluginButtonTip(id);
            // The tip goes on the action, and the button takes it over as its default action. When
            // the view has no tip for the plug-in, the general prompt returns, so a tip from an
            // earlier selection does not linger.
            action(id)->setToolTip(
                tip.isEmpty() ? QString::fromStdString(helmdesk::PromptOf(id).tip) : tip);
        } else if (paneButton(id) && firstActivation_)
            button->setVisible(false);
    }
}

// Refreshes the states first and then asks commandEnabled rather than the QAction, so the decision
// rests on the current selection and also works for an id that has no action.
void CMainFrame::RunCommand(unsigned id) {
    UpdateCommands();
    if (!commandEnabled(id))
        return;
    dispatch(id);
}

// Sends a command to its owner without testing whether it is enabled; RunCommand has done that.
void CMainFrame::dispatch(unsigned id) {
    CHelmdeskApp& app = *CHelmdeskApp::instance();
    switch (id) {
    case kAbout:
        showAbout();
        return;
    case kExit:
        // Leaving through close() runs closeEvent, which records the placement and bar layout.
        close();
        return;
    case kHelpTopics:
    case kHelpIndex:
        app.WinHelp(0);
        return;
    case kHelp:
        app.WinHelp(2101);
        return;
    case kToolBar:
        // Passing isHidden to setVisible toggles the bar: a hidden bar is shown, a shown one
        // hidden.
        toolBar_->setVisible(toolBar_->isHidden());
        UpdateCommands();
        return;
    case kStatusBar:
        statusBar()->setVisible(statusBar()->isHidden());
        UpdateCommands();
        return;
    default: {
        bool enabled = false;
        // The tree is asked before the pane, in the same order as in commandEnabled, so the owner
        // that enabled a command also runs it. What neither claims goes to the view, such as the
        // mail-list entries commandEnabled allows by number.
        if (CHelmdeskList* pane = listPane(); pane != nullptr &&
                                              !view_->HandlesCommand(id, enabled) &&
                                              pane->HandlesCommand(id, enabled)) {
            pane->OnCommand(id);
            return;
        }
        view_->OnCommand(id);
        return;
    }
    }
}

CHelmdeskList* CMainFrame::listPane() const {
    return dynamic_cast<CHelmdeskList*>(rightPane_);
}

void CMainFrame::showAbout() {
    CAboutConsoleDlg about(this);
    mvgui::runModal(about);
}

// Registering a name again replaces its factory. The name must not be null, since it becomes a
// std::string key, and the factory should give its widget that name as object name so that
// ShowRightPane recognises it.
void CMainFrame::RegisterPaneClass(const char* paneClass, PaneFactory factory) {
    paneClasses()[paneClass] = std::move(factory);
}

// Replaces the right pane by class name. The early return for a pane of the same class also keeps
// paneServer_, so a caller that changes server must call SetRightPaneServer afterwards in either
// case.
bool CMainFrame::ShowRightPane(const char* paneClass) {
    QString name = QString::fromLatin1(paneClass != nullptr ? paneClass : kEmptyPane);
    if (rightPane_ != nullptr && rightPane_->objectName() == name)
        return true;
    // The factory is looked up before the old pane is touched, so an unknown class or an empty
    // factory leaves the present pane in place.
    auto it = paneClasses().find(name.toStdString());
    if (it == paneClasses().end() || !it->second)
        return false;
    // The sizes are read while both panes are still in the splitter and put back once the new one
    // is in, so the divider does not move.
    QList<int> sizes = splitter_->sizes();
    if (CHelmdeskList* pane = listPane())
        pane->Activate(false);
    delete rightPane_;
    rightPane_ = nullptr;
    // The new pane has no server yet. A SetRightPaneServer call made before this function would be
    // lost here.
    paneServer_ = nullptr;
    // The old pane's status text goes with it; the new one tells its own.
    message_->clear();
    rightPane_ = it->second(splitter_);
    // On this path the old pane is already gone and rightPane_ stays null; listPane() then answers
    // null.
    if (rightPane_ == nullptr)
        return false;
    splitter_->addWidget(rightPane_);
    splitter_->setSizes(sizes);
    UpdateCommands();
    return true;
}

// The pointer is not owned and is only compared, in ForgetServer. Without this call ForgetServer
// would not recognise the server and would leave its pane standing.
void CMainFrame::SetRightPaneServer(CServerItem* server) {
    paneServer_ = server;
}

// The null test matters because paneServer_ is null too while no server is shown; without it the
// two would match and the pane would be rebuilt.
void CMainFrame::ForgetServer(CServerItem* server) {
    if (server == nullptr || paneServer_ != server)
        return;
    QList<int> sizes = splitter_->sizes();
    if (CHelmdeskList* pane = listPane())
        pane->Activate(false);
    delete rightPane_;
    paneServer_ = nullptr;
    message_->clear();
    rightPane_ = paneClasses()[kEmptyPane](splitter_);
    splitter_->addWidget(rightPane_);
    splitter_->setSizes(sizes);
    UpdateCommands();
}

// A second call with the same variable restores the first text. With "Ready" in the pane and
// "Loading" in the variable, one call exchanges them and the next changes them back.
void CMainFrame::SwapStatusText(QString& text) {
    QString old = message_->text();
    message_->setText(text);
    message_->repaint();
    text = old;
}

void CMainFrame::SetMessageText(const QString& text) {
    message_->setText(text);
    // repaint draws at once. A mere update would wait for the event loop, and the text would not
    // appear before a long blocking call ends.
    message_->repaint();
}

void CMainFrame::applyPlacement() {
    const helmdesk::WindowPlacement& p = CHelmdeskApp::instance()->settings().placement;
    if (!p.valid)
        return;
    // Stored right and bottom lie one past the edge, while QRect's corner points are inclusive:
    // left 100 and right 900 give a last column of 899 and a width of 800. The casts bring back
    // negative positions, which closeEvent stores as unsigned.
    QRect normal(QPoint(static_cast<int>(p.left), static_cast<int>(p.top)),
                 QPoint(static_cast<int>(p.right) - 1, static_cast<int>(p.bottom) - 1));
    if (normal.isValid()) {
        // Touching the available area of one screen is enough to keep the position. Otherwise, for
        // instance after a monitor was removed, the window moves to the primary screen's corner
        // with its size unchanged.
        bool onScreen = false;
        for (QScreen* screen : QGuiApplication::screens())
            onScreen = onScreen || screen->availableGeometry().intersects(normal);
        if (!onScreen && QGuiApplication::primaryScreen() != nullptr)
            normal.moveTopLeft(QGuiApplication::primaryScreen()->availableGeometry().topLeft());
        // setGeometry takes the area without the window frame, the same area closeEvent reads, so
        // the window does not shift by the frame's size from one run to the next.
        setGeometry(normal);
    }
    // A window closed while minimised has another value here and opens at its normal size.
    maximized_ = p.showCommand == helmdesk::kShowMaximized;
}

void CMainFrame::ShowAsPlaced() {
    if (maximized_)
        showMaximized();
    else
        show();
}

bool CMainFrame::event(QEvent* event) {
    // The update runs while the flag is still set, which hides the pane buttons; only then is the
    // flag cleared. In the other order this pass would already show buttons for an active pane.
    if (event->type() == QEvent::WindowActivate && firstActivation_) {
        UpdateCommands();
        firstActivation_ = false;
    }
    return QMainWindow::event(event);
}

// Fills the application's settings with what the constructor and applyPlacement read at the next
// start, then lets the window close.
void CMainFrame::closeEvent(QCloseEvent* event) {
    helmdesk::ConsoleSettings& settings = CHelmdeskApp::instance()->settings();
    helmdesk::WindowPlacement& p = settings.placement;
    p.valid = true;
    p.flags = 0;
    p.showCommand = isMaximized()   ? helmdesk::kShowMaximized
                    : isMinimized() ? helmdesk::kShowMinimized
                                    : helmdesk::kShowNormal;
    // Minimised and maximised positions are the system's choice here.
    p.minX = p.minY = p.maxX = p.maxY = 0xFFFFFFFFu;
    // A maximised or minimised window reports its present geometry, so the one it would return to
    // is taken instead.
    QRect normal = isMaximized() || isMinimized() ? normalGeometry() : geometry();
    p.left = static_cast<unsigned>(normal.left());
    p.top = static_cast<unsigned>(normal.top());
    // Left plus width gives the edge one past the last column: 100 and 800 give 900.
    // QRect::right() would give 899 and, with the subtraction in applyPlacement, lose a pixel at
    // each run.
    p.right = static_cast<unsigned>(normal.left() + normal.width());
    p.bottom = static_cast<unsigned>(normal.top() + normal.height());
    // Width 0 means the tree is collapsed. The earlier width is kept, so the tree is not opened at
    // zero width next time.
    int width = view_->width();
    if (width != 0)
        settings.leftPaneWidth = static_cast<unsigned>(width);
    QByteArray bars = saveState();
    // The state is binary and may contain NUL bytes, so its length is passed along, as it is when
    // the constructor reads it.
    settings.barState.assign(bars.constData(), static_cast<size_t>(bars.size()));
    event->accept();
}
