// The console on the offscreen platform over a private root whose local
// server is installed: first start, the tree, domains by label edit, the
// context menu, refusals, disconnecting, quitting, and its pictures.
#include <sys/stat.h>

#include <functional>

#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSplitter>
#include <QToolButton>

#include <gtest/gtest.h>

#include "admin/helmdesk/about_dialog.h"
#include "admin/helmdesk/model/settings.h"
#include "admin/helmdesk/tests/console_fixture.h"
#include "basekit.h"
#include "cofferhub.h"
#include "core/regkey/registry_key.h"
#include "realmhub.h"
#include "testkit/testkit.h"

namespace {

using helmdesktest::Console;

// The call answers a UNC name, so \\HOST becomes HOST; the tree and the registry key compared with
// it carry no backslashes.
std::string hostName() {
    char unc[300] = "";
    DWORD length = sizeof unc;
    EXPECT_TRUE(GetUncComputerName(unc, &length));
    std::string name = unc;
    return name.substr(name.find_first_not_of('\\'));
}

// Each test gets a seeded server and a console that is not yet started, so it can still change the
// registry before calling start(). The helpers reach the tree through the running console and need
// that call first. Every message box text is gathered in boxes_ for boxSaid to search.
class ConsoleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
    }
    // Expanding the server and then the folder makes their children available, so tests also call
    // this just to open the tree. It may be called repeatedly and answers null, after a recorded
    // failure, when there is no Domains folder.
    QTreeWidgetItem* domains() {
        QTreeWidgetItem* server = console_.server();
        EXPECT_TRUE(console_.expand(server));
        QTreeWidgetItem* folder = Console::child(server, "Domains");
        EXPECT_NE(folder, nullptr);
        if (folder != nullptr) {
            EXPECT_TRUE(console_.expand(folder));
        }
        return folder;
    }
    // A domain made by label edit under the Domains folder.
    QTreeWidgetItem* newDomain(const QString& typed) {
        // The command acts on the selection, so the folder is selected first. It opens a label
        // editor, which typeLabel fills and closes. The lookup uses lower case because that is how
        // an accepted name is shown; a refused name leaves no such child and gives null.
        console_.select(domains());
        console_.frame()->RunCommand(32781);
        EXPECT_TRUE(console_.editing());
        console_.typeLabel(typed);
        return Console::child(domains(), typed.toLower());
    }
    // This is the console's own connection to the server, which lets a test create a mailbox
    // behind the tree's back. The cast is unchecked and relies on the first top-level item being a
    // server.
    ServerHandle* handle() {
        return static_cast<CServerItem*>(CTreeItem::nodeOf(console_.server()))->GetHandle();
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test. The texts
    // of the whole test are searched, including those of earlier steps.
    bool boxSaid(const std::string& start) const {
        for (const std::string& text : boxes_.texts)
            if (text.rfind(start, 0) == 0)
                return true;
        return false;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // console quits while the recorder, the plug-in folder and the private root still exist.
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    helmtest::BoxRecorder boxes_;
    Console console_;
};

TEST_F(ConsoleTest, FirstStartRegistersThisMachineAndManagesItsDomains) {
    ASSERT_TRUE(console_.start());
    ASSERT_EQ(console_.view()->topLevelItemCount(), 1);
    std::string host = hostName();
    EXPECT_EQ(console_.server()->text(0).toStdString(), host);
    // The key is looked up by a separate program, so the check does not lean on the console's own
    // view of the registry. Exit code 0 means that the query found it.
    EXPECT_EQ(mvtest::runProgram({mvtest::binDir() + "/mvreg", "query",
                                  "HKCU\\Software\\Tellane\\Mervane\\RegisteredServers\\" + host}),
              0)
        << "the first start registers this machine";
    EXPECT_TRUE(console_.frame()->findChild<QLabel*>("59393")->text().isEmpty())
        << "the search text is gone from the status bar";

    QTreeWidgetItem* folder = domains();
    ASSERT_NE(folder, nullptr);
    EXPECT_NE(Console::child(console_.server(), "Configuration"), nullptr);
    ASSERT_GE(folder->childCount(), 1);
    // The position matters below, where child 0 is renamed as the default domain.
    EXPECT_EQ(folder->child(0)->text(0), "main.example") << "the default domain first";

    // A domain typed in mixed case is stored in lower case.
    QTreeWidgetItem* sales = newDomain("Sales.Example");
    ASSERT_NE(sales, nullptr);
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\sales.example")));

    // The default domain renamed by its label.
    console_.select(folder->child(0));
    // This command opens the label editor on the selected domain, whereas 32781 makes a new one.
    console_.frame()->RunCommand(32782);
    ASSERT_TRUE(console_.editing());
    console_.typeLabel("Main2.Example");
    // Both places are checked because a rename has to reach the stored default as well as the
    // label.
    EXPECT_EQ(folder->child(0)->text(0), "main2.example");
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "DefaultDomainName"), "main2.example");

    // A domain holding a mailbox is refused and kept.
    ASSERT_TRUE(CreateMailbox(handle(), "alice", 0, "sales.example")) << GetLastError();
    console_.select(sales);
    console_.frame()->RunCommand(32783);
    EXPECT_TRUE(boxSaid("The domain \"sales.example\" is not empty."));
    // Comparing with the earlier pointer shows that the node itself stayed, not that a new one
    // with the same text replaced it.
    EXPECT_EQ(Console::child(folder, "sales.example"), sales);
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\sales.example")));

    // An empty one goes with the Delete key, after the question (answered OK).
    QTreeWidgetItem* old = newDomain("old.example");
    ASSERT_NE(old, nullptr);
    console_.select(old);
    // The key goes to the view and so tests the keyboard route, where the refusal above went
    // through RunCommand.
    QTest::keyClick(console_.view(), Qt::Key_Delete);
    EXPECT_TRUE(boxSaid("Are you sure you want to delete the \"old.example\" domain?"));
    EXPECT_EQ(Console::child(folder, "old.example"), nullptr);
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\old.example")));

    // The checks that follow concern what is left in the registry after the console has ended, so
    // it is quit here and not by the fixture.
    console_.quit();
    helmdesk::ConsoleSettings saved;
    helmdesk::LoadSettings(saved);
    CRegistryKey key;
    ASSERT_TRUE(key.Open(HKEY_CURRENT_USER, helmdesk::kSettingsKey, KEY_ALL_ACCESS));
    std::string placement;
    ASSERT_TRUE(key.QueryStringValue("WindowPlacement", placement));
    // There is room for one number more than expected. Twelve conversions are asked for and
    // exactly eleven must succeed, so a placement with too many numbers fails just as one with too
    // few does.
    unsigned numbers[12];
    EXPECT_EQ(std::sscanf(placement.c_str(), "%u %u %u %u %u %u %u %u %u %u %u %u", &numbers[0],
                          &numbers[1], &numbers[2], &numbers[3], &numbers[4], &numbers[5],
                          &numbers[6], &numbers[7], &numbers[8], &numbers[9], &numbers[10],
                          &numbers[11]),
              11)
        << placement;
    for (const char* view : {"ServicesIconView", "MailboxesIconView", "RostersIconView"}) {
        // The start value differs from the expected 3, so a read that leaves it alone cannot pass
        // by chance.
        DWORD style = 99;
        EXPECT_TRUE(key.QueryDWORDValue(view, style)) << view;
        EXPECT_EQ(style, 3u) << view;
    }
    EXPECT_FALSE(saved.barState.empty()) << "the bars' state is kept under Control";
}

// The tool bar's faces come from the icon theme (the view styles aside),
// and no two buttons look alike, those hidden with their pane included.
TEST_F(ConsoleTest, NoTwoToolBarButtonsLookAlike) {
    // The theme is checked first because the faces come from it.
    ASSERT_TRUE(console_.start());
    EXPECT_FALSE(QIcon::fromTheme("edit-delete").isNull()) << "the icon theme is found";
    std::vector<std::pair<QString, QImage>> faces;
    for (QToolButton* button : console_.frame()->findChildren<QToolButton*>()) {
        QAction* command = button->defaultAction();
        // Buttons without a default action carry no command and so have no face to compare.
        if (command == nullptr)
            continue;
        // The same size is asked of each icon, since QImage's comparison would call two pictures
        // different for their size alone.
        QImage face = command->icon().pixmap(16, 17).toImage();
        ASSERT_FALSE(face.isNull()) << button->objectName().toStdString();
        // Each face is compared with those before it, which covers every pair once: 37 buttons
        // make 37 * 36 / 2 = 666 comparisons.
        for (const auto& [other, seen] : faces)
            EXPECT_NE(face, seen) << button->objectName().toStdString() << " looks like "
                                  << other.toStdString();
        faces.emplace_back(button->objectName(), face);
    }
    // The lower bound keeps the test from passing when few or no buttons were found.
    EXPECT_GE(faces.size(), 37u);
}

// Both "Create new" popups name the plug-ins from the start, before their
// pane was ever shown, and never show the placeholder (no mail-list
// plug-in has number 0).
TEST_F(ConsoleTest, CreateNewPopupsAreNamedWhateverPaneIsShown) {
    ASSERT_TRUE(console_.start());
    // The popups are fetched straight from the frame, without selecting a folder first, so no pane
    // has had the chance to fill them. In both, the submenu hangs on the first action.
    for (int popup : {2, 3}) {
        QMenu* create = console_.frame()->ContextMenu(128, popup)->actions().front()->menu();
        ASSERT_NE(create, nullptr) << popup;
        ASSERT_EQ(create->actions().size(), 1) << popup;
        const QString name = create->actions().front()->text();
        EXPECT_NE(name, "Dummy") << popup;
        EXPECT_FALSE(name.isEmpty()) << popup;
    }
}

// Started where there is no display, the console says so and ends.
TEST_F(ConsoleTest, WithoutADisplayItSaysSoAndEnds) {
    std::string out, err;
    // The console runs as a program of its own because it is expected to end with exit code 1, and
    // env takes the display variables away from that child only.
    EXPECT_EQ(mvtest::runProgramWithin({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                        "-u", "QT_QPA_PLATFORM", mvtest::binDir() + "/Helmdesk"},
                                       20000, &out, &err),
              1);
    EXPECT_NE(err.find("needs a display"), std::string::npos) << err;
    EXPECT_NE(err.find("ssh -X"), std::string::npos) << err;
}

TEST_F(ConsoleTest, LabelEditsThatAreRefusedOrCancelledLeaveNoNode) {
    ASSERT_TRUE(console_.start());
    QTreeWidgetItem* folder = domains();
    // The count is taken before any edit, so a node left over from either the cancelled or the
    // refused name would show as one too many.
    int before = folder->childCount();
    console_.select(folder);
    console_.frame()->RunCommand(32781);
    console_.typeLabel("ignored", Qt::Key_Escape);
    EXPECT_EQ(folder->childCount(), before) << "a cancelled new domain goes without a message";
    // This has to come before the refused name below, which does add a text to the recorder.
    EXPECT_TRUE(boxes_.texts.empty());

    EXPECT_EQ(newDomain("bad name!"), nullptr);
    EXPECT_TRUE(boxSaid("\"bad name!\" is not a valid domain name."));
    EXPECT_EQ(folder->childCount(), before);

    // Cancelling the default domain's rename keeps its name.
    console_.select(folder->child(0));
    console_.frame()->RunCommand(32782);
    console_.typeLabel("other.example", Qt::Key_Escape);
    EXPECT_EQ(folder->child(0)->text(0), "main.example");
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "DefaultDomainName"), "main.example");
}

// One domain is selected and the other is clicked. A menu that acted on the selection would delete
// a.example, so the two cases cannot be confused.
TEST_F(ConsoleTest, RightClickActsOnTheNodeItHits) {
    ASSERT_TRUE(console_.start());
    QTreeWidgetItem* a = newDomain("a.example");
    QTreeWidgetItem* b = newDomain("b.example");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    console_.select(a);

    // Right-click b and choose "Delete domain" from its menu.
    QTimer::singleShot(0, [] {
        // This is queued before the click is sent and runs from the event loop once the menu is
        // open, which is why it can find the menu as the active popup.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* action : menu->actions())
            if (action->objectName() == "32783") {
                EXPECT_TRUE(action->isEnabled());
                action->trigger();
            }
        // Triggering an action from code does not close its menu, so it is closed here; this also
        // ends it when the action was not found.
        menu->close();
    });
    // The rectangle is in viewport coordinates. The event is therefore sent to the viewport and
    // not to the view, and its global position is mapped from there.
    QRect rect = console_.view()->visualItemRect(b);
    QContextMenuEvent click(QContextMenuEvent::Mouse, rect.center(),
                            console_.view()->viewport()->mapToGlobal(rect.center()));
    QApplication::sendEvent(console_.view()->viewport(), &click);

    QTreeWidgetItem* folder = domains();
    EXPECT_EQ(Console::child(folder, "b.example"), nullptr);
    EXPECT_EQ(Console::child(folder, "a.example"), a) << "the selected domain is untouched";
    EXPECT_TRUE(mvtest::keyExists(mvtest::productKey("Domains\\a.example")));
    EXPECT_FALSE(mvtest::keyExists(mvtest::productKey("Domains\\b.example")));
}

// The version is raised before the start, so the console meets it on its first attempt to expand
// the server. The refused expansion must also leave command 32851 disabled.
TEST_F(ConsoleTest, ATooNewFormatVersionStaysCollapsed) {
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 4);
    ASSERT_TRUE(console_.start());
    EXPECT_FALSE(console_.expand(console_.server()));
    EXPECT_TRUE(boxSaid("The server cannot be configured by this version of the configuration "
                        "console."));
    console_.select(console_.server());
    EXPECT_FALSE(console_.frame()->action(32851)->isEnabled());
}

TEST_F(ConsoleTest, ActionsFollowTheSelectionAndDisconnectEmptiesTheRightPane) {
    // A stand-in for the mailbox pane, to see the right pane follow the tree.
    CMainFrame::RegisterPaneClass("CMailboxListView", [](QWidget* parent) {
        auto* pane = new QWidget(parent);
        // The pane needs this object name because the test later identifies the right pane by it.
        pane->setObjectName("CMailboxListView");
        return pane;
    });
    ASSERT_TRUE(console_.start());
    CMainFrame* frame = console_.frame();
    // Selecting the server alone does not connect it. Command 32851 becomes available only after
    // domains() has expanded it, which the two checks around that call show.
    console_.select(console_.server());
    EXPECT_FALSE(frame->action(32851)->isEnabled()) << "not expanded yet";
    QTreeWidgetItem* folder = domains();
    console_.select(console_.server());
    EXPECT_TRUE(frame->action(32851)->isEnabled());
    EXPECT_FALSE(frame->action(32781)->isEnabled());
    for (unsigned id : {32777u, 32844u, 32778u})
        EXPECT_TRUE(frame->action(id)->isEnabled()) << id;

    QTreeWidgetItem* main = folder->child(0);
    console_.select(main);
    EXPECT_TRUE(frame->action(32777)->isEnabled()) << "registering is always open";
    EXPECT_FALSE(frame->action(32844)->isEnabled()) << "a server's commands need a server";
    EXPECT_FALSE(frame->action(32778)->isEnabled());
    EXPECT_TRUE(frame->action(32781)->isEnabled());
    EXPECT_TRUE(frame->action(32782)->isEnabled());
    EXPECT_FALSE(frame->action(32783)->isEnabled()) << "the default domain is never deleted";

    ASSERT_TRUE(console_.expand(main));
    // The folder appears under the domain only once that domain is expanded.
    QTreeWidgetItem* mailboxes = Console::child(main, "Mailboxes");
    ASSERT_NE(mailboxes, nullptr);
    EXPECT_FALSE(console_.expand(mailboxes)) << "a list folder never expands";
    console_.select(mailboxes);
    EXPECT_EQ(frame->GetRightPane()->objectName(), "CMailboxListView");

    // Disconnected while its pane shows: the pane goes back to the empty one.
    static_cast<CServerItem*>(CTreeItem::nodeOf(console_.server()))->Disconnect();
    EXPECT_EQ(frame->GetRightPane()->objectName(), "CHelmdeskListNone");
    EXPECT_FALSE(console_.server()->isExpanded());
    console_.select(console_.server());
    EXPECT_FALSE(frame->action(32851)->isEnabled());

    // Expanding again reconnects and rebuilds.
    EXPECT_TRUE(console_.expand(console_.server()));
    EXPECT_NE(Console::child(console_.server(), "Configuration"), nullptr);
    // The exact count shows that the children of the first connection were cleared and not
    // doubled.
    EXPECT_EQ(console_.server()->childCount(), 2);
    // The registration is made through a static function and would outlast this console, so it is
    // taken back before later tests in the same process start theirs.
    CMainFrame::RegisterPaneClass("CMailboxListView", {});
}

// The mask has one bit for each plug-in number: 5 is 1 + 4, bits 0 and 2. Plug-in 1 would need bit
// 1, and 5 & 2 is 0, so the loaded plug-in must not be listed.
TEST_F(ConsoleTest, PluginsShownFollowTheServersMasks) {
    // Membership plug-in 1 is loaded here but the server reports only 0 and 2.
    mvtest::setDword(mvtest::productKey(), "RosterPluginsLoaded", 5);
    ASSERT_TRUE(console_.start());
    QTreeWidgetItem* folder = domains();
    QTreeWidgetItem* configuration = Console::child(console_.server(), "Configuration");
    ASSERT_NE(configuration, nullptr);
    QTreeWidgetItem* plugins = Console::child(configuration, "Plugins");
    ASSERT_NE(plugins, nullptr);
    std::vector<std::string> tags;
    for (int i = 0; i < plugins->childCount(); ++i)
        tags.push_back(CTreeItem::nodeOf(plugins->child(i))->tag());
    EXPECT_EQ(tags, std::vector<std::string>{"CMailboxPluginItem"});
    EXPECT_TRUE(plugins->child(0)->text(0).endsWith(" plugin"));

    // The Mailboxes folder shows the create button of mailbox plug-in 0.
    QTreeWidgetItem* main = folder->child(0);
    ASSERT_TRUE(console_.expand(main));
    console_.select(Console::child(main, "Mailboxes"));
    auto* button = console_.frame()->findChild<QToolButton*>("32801");
    ASSERT_NE(button, nullptr);
    // The button's visibility changes only with the tool bar's next layout, so the events are
    // processed before it is checked, here and after the next selection.
    console_.settle();
    EXPECT_TRUE(button->isVisibleTo(console_.frame()));
    EXPECT_TRUE(console_.frame()->action(32801)->toolTip().startsWith("New "))
        << console_.frame()->action(32801)->toolTip().toStdString();
    EXPECT_FALSE(console_.frame()->findChild<QToolButton*>("32821")->isVisibleTo(console_.frame()));
    console_.select(main);
    console_.settle();
    EXPECT_FALSE(button->isVisibleTo(console_.frame()));
}

TEST_F(ConsoleTest, AStoredMaximisedPlacementIsRestored) {
    {
        // The inner block closes the key before the console starts.
        CRegistryKey key;
        ASSERT_TRUE(key.Create(HKEY_CURRENT_USER, helmdesk::kSettingsKey, KEY_ALL_ACCESS));
        key.SetStringValue("WindowPlacement", "1 3 0 0 0 0 10 10 500 400 0");
    }
    ASSERT_TRUE(console_.start());
    EXPECT_TRUE(console_.frame()->windowState() & Qt::WindowMaximized);
    // The stored rectangle runs from 10 to 500, so its width is 490. The normal geometry is
    // checked because the window itself is maximised.
    EXPECT_EQ(console_.frame()->normalGeometry().width(), 490);
    EXPECT_EQ(console_.frame()->findChild<QSplitter*>()->sizes().value(0), 250);
}

// The rectangle starts at 90000, beyond any real screen. Only the position may be corrected: the
// width stays 90600 - 90000 = 600.
TEST_F(ConsoleTest, PlacementOffEveryScreenMovesOntoThePrimary) {
    {
        CRegistryKey key;
        ASSERT_TRUE(key.Create(HKEY_CURRENT_USER, helmdesk::kSettingsKey, KEY_ALL_ACCESS));
        key.SetStringValue("WindowPlacement", "0 1 0 0 0 0 90000 90000 90600 90400 0");
    }
    ASSERT_TRUE(console_.start());
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.intersects(console_.frame()->geometry()))
        << console_.frame()->geometry().x();
    EXPECT_EQ(console_.frame()->geometry().width(), 600);
}

// Activates a leaf as Return does; answers the dialog's class name (empty
// when none showed) after drive saw it; the dialog is then cancelled.
std::string openLeaf(Console& console, QTreeWidgetItem* leaf,
                     const std::function<void(QDialog*)>& drive = {}) {
    // The key press opens a modal dialog and does not return until it closes, so the second
    // function does the work meanwhile. The locals can be captured by reference because both
    // functions are done before runDriven returns.
    std::string shown;
    console.select(leaf);
    helmtest::runDriven(
        [&] {
            QTest::keyClick(console.view(), Qt::Key_Return);
            return 0;
        },
        [&](QDialog* dialog) {
            shown = dialog->objectName().toStdString();
            if (drive)
                drive(dialog);
            // The dialog is rejected even after an ASSERT in drive has failed, since that leaves
            // only drive itself. Without this the modal loop would not end.
            dialog->reject();
        });
    return shown;
}

TEST_F(ConsoleTest, ConfigurationLeavesOpenTheirDialogs) {
    ASSERT_TRUE(console_.start());
    ASSERT_TRUE(console_.expand(console_.server()));
    QTreeWidgetItem* config = Console::child(console_.server(), "Configuration");
    ASSERT_NE(config, nullptr);
    ASSERT_TRUE(console_.expand(config));
    QTreeWidgetItem* logs = Console::child(config, "Logs");
    QTreeWidgetItem* schedules = Console::child(config, "Schedules");
    ASSERT_NE(logs, nullptr);
    ASSERT_NE(schedules, nullptr);
    // Both folders are opened so that their leaves can be looked up and activated below.
    console_.expand(logs);
    console_.expand(schedules);

    // The operation table: its labels, the columns each row may use, and
    // nothing past its eighth row.
    QString title;
    std::vector<std::pair<QString, bool>> labels;
    // Each flag starts as the opposite of what is expected, so the test fails if the callback
    // never runs.
    bool eventBoxOfConnections = true, databaseBoxOfConnections = false;
    std::string flags =
        openLeaf(console_, Console::child(logs, "Operation Log Flags"), [&](QDialog* dialog) {
            title = dialog->windowTitle();
            // A failed ASSERT here leaves only the callback and a shorter list, which the size
            // check below catches before the entries are indexed.
            for (const char* id : {"1282", "1315", "1319", "1322"}) {
                auto* label = dialog->findChild<QLabel*>(id);
                ASSERT_NE(label, nullptr) << id;
                labels.emplace_back(label->text(), label->isVisibleTo(dialog));
            }
            // The values are copied out now because the dialog is gone once openLeaf returns.
            eventBoxOfConnections = dialog->findChild<QWidget*>("1277")->isVisibleTo(dialog);
            databaseBoxOfConnections = dialog->findChild<QWidget*>("1303")->isVisibleTo(dialog);
        });
    EXPECT_EQ(flags, "CLogFlagsDialog");
    EXPECT_EQ(title, "Operation Log Flags");
    ASSERT_EQ(labels.size(), 4u);
    EXPECT_EQ(labels[0], std::make_pair(QString("Protocol exchanges"), true));
    EXPECT_EQ(labels[1], std::make_pair(QString("Received message data"), true));
    EXPECT_EQ(labels[2], std::make_pair(QString("Network connections"), true));
    EXPECT_FALSE(labels[3].second) << "the ninth row is hidden";
    EXPECT_FALSE(eventBoxOfConnections);
    EXPECT_TRUE(databaseBoxOfConnections);

    // Every other leaf opens a dialog of its own.
    int leaves = 0;
    // The folders can hold items that are not leaves, such as Logs inside Configuration. Those are
    // skipped by their tag, and the count makes sure that enough real leaves were opened.
    for (QTreeWidgetItem* folder : {config, logs, schedules})
        for (int i = 0; i < folder->childCount(); ++i) {
            QTreeWidgetItem* leaf = folder->child(i);
            CTreeItem* node = CTreeItem::nodeOf(leaf);
            if (node == nullptr ||
                !(node->HasTag("CGenericLeafItem") || node->HasTag("CLogFlagsItem")))
                continue;
            EXPECT_FALSE(openLeaf(console_, leaf).empty()) << leaf->text(0).toStdString();
            ++leaves;
        }
    EXPECT_GE(leaves, 13) << "the leaves every format version shows";
}

TEST_F(ConsoleTest, PicturesOfTheMainWindowAndTheAboutBox) {
    ASSERT_TRUE(console_.start());
    // Called only to open the tree, so that the picture shows its contents.
    domains();
    console_.select(console_.server());
    std::string folder = mvtest::buildDir() + "/screenshots";
    // The result is ignored because the folder may exist from an earlier run; if it cannot be
    // made, saving the picture below fails the test.
    mkdir(folder.c_str(), 0755);
    QPixmap main = console_.frame()->grab();
    EXPECT_TRUE(main.save(QString::fromStdString(folder + "/helmdesk-main.png")));

    QString caption, version;
    int result = helmtest::runDriven(
        [&] {
            // The box is created inside the driven function and destroyed on its return, so the
            // texts are copied out while it is open.
            CAboutConsoleDlg about(console_.frame());
            return mvgui::runModal(about);
        },
        [&](QDialog* dialog) {
            caption = dialog->windowTitle();
            version = dialog->findChild<QLabel*>("1002")->text();
            EXPECT_NE(dialog->findChild<QLabel*>("1004"), nullptr);
            EXPECT_EQ(dialog->objectName(), "CAboutConsoleDlg");
            dialog->grab().save(QString::fromStdString(folder + "/helmdesk-about.png"));
            // The box is closed through its own button, which has to give the result 1 checked
            // below; reject() would not show that the button works.
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(caption, "About Mervane Console");
    EXPECT_TRUE(version.startsWith("Mervane Server Version ")) << version.toStdString();
    // Together with the prefix check this proves that some version text follows the fixed words.
    EXPECT_NE(version, "Mervane Server Version ");
}

} // namespace
