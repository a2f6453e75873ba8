// The right pane's list views in the real main window over a private root:
// the mailbox pane (fill, status text, create by label edit, rename, copy,
// move, delete with Yes to all, access keys), the mail-list pane (create,
// delete with and without its directories), the sort question, and the
// pictures of the panes and their dialogs.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "admin/helmdesk/helmdesk_list.h"
#include "admin/helmdesk/list_panes.h"
#include "admin/helmdesk/model/pane_rules.h"
#include "admin/helmdesk/pane_dialogs.h"
#include "admin/helmdesk/tests/console_fixture.h"
#include "basekit.h"
#include "cofferhub.h"
#include "realmhub.h"
#include "rosterhub.h"
#include "platform/service.h"
#include "mervane.h"
#include "testkit/testkit.h"

namespace {

using helmdesk::ReadMailboxFields;
using helmdesktest::Console;
namespace fs = std::filesystem;

// Drives the main window by command number and checks each result twice, in the pane's rows and
// through the store's own calls. A test usually goes through open(), which picks a folder in the
// tree and focuses its pane, then selects rows by name, runs a command and finishes it with
// typeLabel or runWithDialog. A BoxRecorder in scope answers message boxes with one chosen button
// and keeps their texts. Row numbers shift as records come and go, so rows are looked up again by
// name. ServicesPaneTest further down does the same with a real service process.
class PanesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
        ASSERT_TRUE(console_.start());
        // The server's handle is read from its tree item, so the server is expanded before the
        // handle is checked and used.
        ASSERT_TRUE(console_.expand(console_.server()));
        ASSERT_NE(handle(), nullptr);
        // The second domain is the destination for the copies and moves.
        ASSERT_TRUE(CreateDomain(handle(), "other.example"));
    }
    ServerHandle* handle() {
        // Looked up on each call and not kept, so it is still right after a test has quit and
        // restarted the console. The tree item owns the handle, and the tests do not close it.
        return static_cast<CServerItem*>(CTreeItem::nodeOf(console_.server()))->GetHandle();
    }
    // The domain's folder (Mailboxes or Mail lists) selected; the pane it shows.
    CHelmdeskList* open(const char* domain, const char* folder) {
        QTreeWidgetItem* domains = Console::child(console_.server(), "Domains");
        EXPECT_NE(domains, nullptr);
        if (domains == nullptr)
            return nullptr;
        EXPECT_TRUE(console_.expand(domains));
        QTreeWidgetItem* d = Console::child(domains, domain);
        EXPECT_NE(d, nullptr) << domain;
        if (d == nullptr)
            return nullptr;
        // The result is not checked here because the search for the folder just below fails with
        // the folder's name if nothing was filled in.
        console_.expand(d);
        QTreeWidgetItem* f = Console::child(d, folder);
        EXPECT_NE(f, nullptr) << folder;
        if (f == nullptr)
            return nullptr;
        console_.select(f);
        // Gives null when the node shows something other than a list, which callers must check.
        auto* pane = dynamic_cast<CHelmdeskList*>(console_.frame()->GetRightPane());
        if (pane != nullptr) {
            // The tree filled the pane; the focus makes it the active view.
            pane->currentView()->setFocus();
            console_.settle();
        }
        return pane;
    }
    // The match is exact in letter case, which lets a search for "newbox" prove that "NewBox" was
    // stored in lower case. -1 means no such row.
    int rowNamed(CHelmdeskList* pane, const std::string& name) {
        for (int i = 0; i < pane->RowCount(); ++i)
            if (pane->item(i)->name == name)
                return i;
        return -1;
    }
    void selectOnly(CHelmdeskList* pane, std::initializer_list<const char*> names) {
        pane->ClearSelection();
        for (const char* n : names) {
            int row = rowNamed(pane, n);
            // A failed ASSERT leaves this helper but not the test that called it, so the row name
            // is printed to show where the trouble began.
            ASSERT_GE(row, 0) << n;
            pane->SetSelected(row, true);
        }
    }
    // Types into the pane's open label editor and ends the edit with key.
    void typeLabel(CHelmdeskList* pane, const QString& text, Qt::Key key = Qt::Key_Return) {
        QLineEdit* editor = nullptr;
        for (QLineEdit* line : pane->findChildren<QLineEdit*>())
            if (line->isVisible())
                editor = line;
        ASSERT_NE(editor, nullptr);
        // Typing then replaces the whole old name. Without it the letters could be added to the
        // text already in the editor.
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, key);
        // Waits for the edit to end, but gives up after 200 rounds of at most 10 ms, about two
        // seconds, so a stuck editor cannot hang the test.
        for (int i = 0; i < 200 && pane->IsEditingLabel(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        console_.settle();
    }
    bool mailboxExists(const char* name, const char* domain) {
        // Asks the store and not the pane. A null handle counts as absent, whatever the reason for
        // it.
        MailboxHandle* m = OpenMailbox(handle(), name, domain);
        if (m != nullptr)
            CloseMailbox(m);
        return m != nullptr;
    }
    // Runs a command that shows a modal dialog; drive handles it.
    void runWithDialog(unsigned id, const std::function<void(QDialog*)>& drive) {
        // RunCommand does not return while the dialog is open, so drive has to close it, normally
        // by clicking a button. The 0 merely gives the callable a result.
        helmtest::runDriven(
            [&] {
                console_.frame()->RunCommand(id);
                return 0;
            },
            drive);
        console_.settle();
    }
    // Dialog 156: the first server, the domain, OK.
    static void chooseDomain(QDialog* dialog, const char* domain) {
        // Dialog controls carry their control number as object name, so "1007" is the tree and "1"
        // the OK button.
        auto* tree = dialog->findChild<QTreeWidget*>("1007");
        ASSERT_NE(tree, nullptr);
        ASSERT_GE(tree->topLevelItemCount(), 1);
        QTreeWidgetItem* server = tree->topLevelItem(0);
        // The server is opened before its domains are searched, as they are its child items.
        tree->expandItem(server);
        QTreeWidgetItem* target = Console::child(server, domain);
        ASSERT_NE(target, nullptr) << domain;
        tree->setCurrentItem(target);
        helmtest::click(dialog, "1");
    }
    std::string statusText() {
        auto* label = console_.frame()->findChild<QLabel*>("59393");
        // A missing label reads the same as an empty one.
        return label != nullptr ? label->text().toStdString() : "";
    }

    // Members are destroyed from the last to the first, so the console goes while the plug-in
    // folder and the root it works on still exist.
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    Console console_;
};

TEST_F(PanesTest, MailboxPaneCreatesRenamesCopiesMovesAndDeletes) {
    // Every message box in this test is answered with Yes, and its text is kept for the checks
    // below.
    helmtest::BoxRecorder boxes(mvgui::kIdYes);
    for (const char* name : {"ann", "bob", "cid"})
        ASSERT_TRUE(CreateMailbox(handle(), name, 0, "main.example"));
    MailboxHandle* ann = OpenMailbox(handle(), "ann", "main.example");
    ASSERT_NE(ann, nullptr);
    const char full[] = "Ann Example";
    ASSERT_TRUE(SetMailboxProperty(ann, REG_SZ, "FullName", full, sizeof full));
    ASSERT_TRUE(SetMailboxPassword(ann, "pw-of-ann"));
    CloseMailbox(ann);

    CHelmdeskList* pane = open("main.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->objectName(), "CMailboxListView");
    LONG count = CountMailboxesInDomain(handle(), "main.example");
    // The expected number comes from the store and not from the three names above, so the check
    // does not depend on what the seeded domain already holds.
    EXPECT_EQ(pane->RowCount(), count);
    std::string host = console_.server()->text(0).toStdString();
    EXPECT_EQ(statusText(), std::to_string(count) + " mailboxes in domain main.example on " + host);

    // Store 0 answers by label edit; the name is stored in lower case.
    console_.frame()->RunCommand(32801);
    // The editor must be open as soon as the command returns, because typeLabel looks for a
    // visible line edit.
    ASSERT_TRUE(pane->IsEditingLabel());
    typeLabel(pane, "NewBox");
    EXPECT_TRUE(mailboxExists("newbox", "main.example"));
    EXPECT_GE(rowNamed(pane, "newbox"), 0);

    // Escape gives the new row up; a refused name too, with its message.
    int rows = pane->RowCount();
    console_.frame()->RunCommand(32801);
    typeLabel(pane, "gone", Qt::Key_Escape);
    // The row added for the edit is gone again, so the count is back where it started.
    EXPECT_EQ(pane->RowCount(), rows);
    console_.frame()->RunCommand(32801);
    typeLabel(pane, ".bad");
    EXPECT_EQ(pane->RowCount(), rows);
    ASSERT_FALSE(boxes.texts.empty());
    EXPECT_EQ(boxes.texts.back(), "\".bad\" is not a valid mailbox name.");
    EXPECT_FALSE(mailboxExists("gone", "main.example"));

    // Rename: the old mailbox goes, the new one keeps its settings.
    selectOnly(pane, {"ann"});
    console_.frame()->RunCommand(32798);
    typeLabel(pane, "Anna");
    // The store sees a rename as one name vanishing and another appearing, so both are checked.
    // "Anna" was typed and "anna" is found.
    EXPECT_FALSE(mailboxExists("ann", "main.example"));
    ASSERT_TRUE(mailboxExists("anna", "main.example"));
    EXPECT_EQ(ReadMailboxFields(handle(), "main.example", "anna").fullName, "Ann Example");

    // Copy two to another domain: both stay here and appear there, with
    // their full name and password.
    selectOnly(pane, {"anna", "bob"});
    runWithDialog(32807, [](QDialog* d) { chooseDomain(d, "other.example"); });
    EXPECT_TRUE(mailboxExists("anna", "other.example"));
    EXPECT_TRUE(mailboxExists("bob", "other.example"));
    EXPECT_TRUE(mailboxExists("anna", "main.example"));
    EXPECT_EQ(ReadMailboxFields(handle(), "other.example", "anna").fullName, "Ann Example");
    MailboxHandle* copy = OpenMailbox(handle(), "anna", "other.example");
    ASSERT_NE(copy, nullptr);
    // The password was set on "ann" and has since passed through a rename and a copy.
    EXPECT_TRUE(ValidMailboxPassword(copy, "pw-of-ann"));
    CloseMailbox(copy);
    // A finished copy clears the selection. A failed move, tested further down, leaves the row
    // selected.
    EXPECT_TRUE(pane->SelectedRows().empty());

    // Move one: it leaves this domain and its row goes.
    selectOnly(pane, {"cid"});
    runWithDialog(32808, [](QDialog* d) { chooseDomain(d, "other.example"); });
    EXPECT_FALSE(mailboxExists("cid", "main.example"));
    EXPECT_TRUE(mailboxExists("cid", "other.example"));
    EXPECT_LT(rowNamed(pane, "cid"), 0);

    // Copying to the pane's own domain is refused before anything is made.
    size_t told = boxes.texts.size();
    selectOnly(pane, {"bob"});
    runWithDialog(32807, [](QDialog* d) { chooseDomain(d, "main.example"); });
    // Exactly one more box means that the refusal ended the command and no question followed it.
    ASSERT_EQ(boxes.texts.size(), told + 1);
    EXPECT_EQ(boxes.texts.back(), "Copying to the same domain is not allowed.");

    // Delete three with Yes to all: one question, three mailboxes gone.
    selectOnly(pane, {"anna", "bob", "newbox"});
    int asked = 0;
    runWithDialog(32800, [&](QDialog* d) {
        ++asked;
        EXPECT_EQ(d->objectName(), "CConfirmAllDlg");
        // Yes to all is offered because several rows are selected. The check box for directories,
        // 1009, stays hidden for mailboxes.
        EXPECT_TRUE(d->findChild<QWidget*>("3")->isVisible());
        EXPECT_FALSE(d->findChild<QWidget*>("1009")->isVisible());
        helmtest::click(d, "3");
    });
    // The one answer covered the two mailboxes that were left.
    EXPECT_EQ(asked, 1);
    for (const char* name : {"anna", "bob", "newbox"}) {
        EXPECT_FALSE(mailboxExists(name, "main.example")) << name;
        EXPECT_LT(rowNamed(pane, name), 0) << name;
    }
    EXPECT_EQ(pane->RowCount(), CountMailboxesInDomain(handle(), "main.example"));
}

// The pane's status text shows as soon as the tree chooses its folder (the
// tree keeps the focus), and each command tells its prompt in the status bar
// and its tool tip on its button.
TEST_F(PanesTest, StatusTextFollowsTheTreeAndCommandsShowTheirPrompts) {
    // Walks the tree by hand instead of calling open(), because open() moves the focus to the pane
    // and this test needs it to stay in the tree.
    QTreeWidgetItem* domains = Console::child(console_.server(), "Domains");
    ASSERT_NE(domains, nullptr);
    ASSERT_TRUE(console_.expand(domains));
    QTreeWidgetItem* other = Console::child(domains, "other.example");
    ASSERT_NE(other, nullptr);
    console_.expand(other);
    console_.view()->setFocus();
    const std::string server = console_.server()->text(0).toStdString();
    console_.select(Console::child(other, "Mailboxes"));
    console_.settle();
    // SetUp made this domain and put nothing in it, so both of its counts are 0.
    EXPECT_EQ(statusText(), "0 mailboxes in domain other.example on " + server);
    console_.select(Console::child(other, "Mail lists"));
    console_.settle();
    EXPECT_EQ(statusText(), "0 mail lists in domain other.example on " + server);
    console_.select(Console::child(other, "Domain Properties"));
    console_.settle();
    EXPECT_EQ(statusText(), "") << "a node without a list tells nothing";
    EXPECT_TRUE(console_.view()->hasFocus());

    // A null tip marks a command whose tool button is not checked.
    const struct {
        unsigned id;
        const char *status, *tip;
    } prompts[] = {
        {32777, "Register a mail server and add it to the list", "Register new mail server"},
        {32844, "Change the comment displayed for this server", nullptr},
        {32788, "View items in right pane as large icons", "Large icons in right pane"},
        {32807, "Copy mailbox to another domain", "Copy mailbox to another domain"},
        {32830, "Edit mail list properties", "Edit mail list properties"},
        {32853, "Change service port number", nullptr}, // no tool bar button
        {32845, "Start services", "Start services"},
    };
    CMainFrame* frame = console_.frame();
    for (const auto& p : prompts) {
        QAction* command = frame->action(p.id);
        ASSERT_NE(command, nullptr) << p.id;
        // What the status bar shows while the pointer rests on the command.
        ASSERT_TRUE(command->showStatusText(frame)) << p.id;
        // showStatusText sends the status tip to the frame, and the text then appears as the bar's
        // temporary message.
        EXPECT_EQ(frame->statusBar()->currentMessage().toStdString(), p.status) << p.id;
        if (p.tip == nullptr)
            continue;
        // Tool buttons are named after their command number, which ties each button to its action.
        auto* button = frame->findChild<QToolButton*>(QString::number(p.id));
        ASSERT_NE(button, nullptr) << p.id;
        EXPECT_EQ(button->toolTip().toStdString(), p.tip) << p.id;
    }
}

// Details: every column as wide as its texts, the last one filling the
// pane; the chosen style is the one the console comes back with.
TEST_F(PanesTest, DetailsColumnsFitTheirTextsAndTheStyleIsKept) {
    ASSERT_TRUE(CreateMailbox(handle(), "alice", 0, "main.example"));
    MailboxHandle* alice = OpenMailbox(handle(), "alice", "main.example");
    ASSERT_NE(alice, nullptr);
    // Much wider than the column's heading, so a column sized by its heading alone would fail the
    // width check below.
    const char full[] = "Alice Administrator of the Example Domain";
    ASSERT_TRUE(SetMailboxProperty(alice, REG_SZ, "FullName", full, sizeof full));
    CloseMailbox(alice);

    CHelmdeskList* pane = open("main.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    console_.frame()->RunCommand(32790);
    console_.settle();
    ASSERT_EQ(pane->GetViewStyle(), 1);
    // The cast succeeds only for the details view, which is a tree view. ListView tests further
    // down use the plain list view.
    auto* details = qobject_cast<QTreeView*>(pane->currentView());
    ASSERT_NE(details, nullptr);
    const int row = rowNamed(pane, "alice");
    ASSERT_GE(row, 0);
    const int columns = details->model()->columnCount();
    ASSERT_GT(columns, 2);
    // Stops before the last column, whose width comes from stretching and not from its text.
    for (int c = 0; c + 1 < columns; ++c) {
        const QString text = details->model()->index(row, c).data().toString();
        const QString header = details->model()->headerData(c, Qt::Horizontal).toString();
        // Cells and headings may use different fonts, so each text is measured with its own. The
        // column must be wider than the larger of the two, which leaves room for margins.
        const int needed = std::max(details->fontMetrics().horizontalAdvance(text),
                                    details->header()->fontMetrics().horizontalAdvance(header));
        EXPECT_GT(details->columnWidth(c), needed) << c << " " << text.toStdString();
    }
    EXPECT_TRUE(details->header()->stretchLastSection());
    const int used = details->header()->length();
    EXPECT_GE(used, details->viewport()->width()) << "the last column fills the pane";

    // Quitting ends the window that the pane pointer belongs to, so the pane is opened again after
    // the restart before it is used.
    console_.quit();
    ASSERT_TRUE(console_.start());
    ASSERT_TRUE(console_.expand(console_.server()));
    pane = open("main.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->GetViewStyle(), 1) << "the style is kept per user";
}

TEST_F(PanesTest, AccessKeysWriteOnlyTheToggledPositions) {
    helmtest::BoxRecorder boxes(mvgui::kIdOk);
    for (const char* name : {"ann", "bob"})
        ASSERT_TRUE(CreateMailbox(handle(), name, 0, "main.example"));
    for (const char* name : {"ann", "bob"}) {
        MailboxHandle* m = OpenMailbox(handle(), name, "main.example");
        ASSERT_NE(m, nullptr);
        const char keys[] = "1X0XXXXX";
        ASSERT_TRUE(SetMailboxProperty(m, REG_SZ, "MbxAccessKeys", keys, sizeof keys));
        // With UseDomainAccessKeys at 0 the mailbox goes by its own key string, the one stored
        // just above.
        DWORD own = 0;
        ASSERT_TRUE(SetMailboxProperty(m, REG_DWORD, "UseDomainAccessKeys", &own, sizeof own));
        CloseMailbox(m);
    }
    CHelmdeskList* pane = open("main.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    selectOnly(pane, {"ann", "bob"});
    int shown = 0;
    // Starts as true so that the false expected later can only come from reading the box in the
    // dialog.
    bool receiveBefore = true;
    runWithDialog(32855, [&](QDialog* d) {
        ++shown;
        EXPECT_EQ(d->objectName(), "CAccessKeysDlg");
        // This box belongs to position 2, which holds the fixed 0.
        receiveBefore = d->findChild<QCheckBox*>("1351")->isChecked();
        // Toggle SMTP AUTH on, then Yes to all.
        auto* smtp = d->findChild<QCheckBox*>("1352");
        ASSERT_NE(smtp, nullptr);
        // Turns the box over from whatever it shows. Position 3 is X, so the state it inherits is
        // not assumed here.
        smtp->setChecked(!smtp->isChecked());
        // One answer writes both mailboxes, so shown stays at 1.
        helmtest::click(d, "3");
    });
    EXPECT_EQ(shown, 1);
    EXPECT_FALSE(receiveBefore) << "the stored 0 shows as cleared";
    for (const char* name : {"ann", "bob"}) {
        MailboxHandle* m = OpenMailbox(handle(), name, "main.example");
        ASSERT_NE(m, nullptr);
        char keys[16] = "";
        DWORD size = sizeof keys, type = 0;
        ASSERT_TRUE(GetMailboxProperty(m, "MbxAccessKeys", keys, &size, &type));
        CloseMailbox(m);
        std::string k = keys;
        ASSERT_EQ(k.size(), 8u) << name;
        EXPECT_EQ(k.substr(0, 3), "1X0") << name;
        // "1X0XXXXX" becomes "1X00XXXX" or "1X01XXXX", depending on the inherited state. What
        // matters is that the X gave way to a fixed digit while the seven positions around it kept
        // theirs.
        EXPECT_NE(k[3], 'X') << name << ": the toggled position is fixed";
        EXPECT_EQ(k.substr(4), "XXXX") << name;
    }
}

TEST_F(PanesTest, AMoveWhoseDirectoryCannotBeRenamedKeepsTheOldMailbox) {
    helmtest::BoxRecorder boxes(mvgui::kIdYes);
    ASSERT_TRUE(CreateMailbox(handle(), "dan", 0, "main.example"));
    // Returns an empty string when the mailbox cannot be opened or has no such property, which the
    // caller checks for the old directory.
    auto directory = [&](const char* domain) {
        MailboxHandle* m = OpenMailbox(handle(), "dan", domain);
        char value[600] = "";
        DWORD size = sizeof value, type = 0;
        if (m != nullptr) {
            GetMailboxProperty(m, "MailboxDirectory", value, &size, &type);
            CloseMailbox(m);
        }
        return std::string(value);
    };
    std::string oldDir = directory("main.example");
    ASSERT_FALSE(oldDir.empty());
    // Does nothing if the directory is already there. The message file then gives the move
    // something that must not be lost.
    fs::create_directories(oldDir);
    std::ofstream(oldDir + "/1.msg") << "mail";

    CHelmdeskList* pane = open("main.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    // The destination's directory already holds something: the accepted
    // rename fails, and the old mailbox must keep naming its mail.
    ASSERT_TRUE(CreateMailbox(handle(), "probe", 0, "other.example"));
    // A throwaway mailbox shows where the other domain keeps its directories. If its path ends in
    // ".../probe", the moved mailbox will want ".../dan".
    MailboxHandle* probe = OpenMailbox(handle(), "probe", "other.example");
    char probeDir[600] = "";
    DWORD size = sizeof probeDir, type = 0;
    ASSERT_TRUE(GetMailboxProperty(probe, "MailboxDirectory", probeDir, &size, &type));
    CloseMailbox(probe);
    ASSERT_TRUE(DestroyMailbox(handle(), "probe", "other.example", FALSE, DeletionReasonNone));
    std::string newDir = fs::path(probeDir).parent_path().string() + "/dan";
    fs::create_directories(newDir);
    // One file is enough to make the destination non-empty, which the directory move refuses.
    std::ofstream(newDir + "/other") << "x";

    selectOnly(pane, {"dan"});
    // The recorder answers Yes, so the offer to move the directory is accepted and the failure
    // comes from the rename itself.
    runWithDialog(32808, [](QDialog* d) { chooseDomain(d, "other.example"); });
    EXPECT_TRUE(mailboxExists("dan", "main.example"));
    EXPECT_TRUE(fs::exists(oldDir + "/1.msg"));
    EXPECT_GE(rowNamed(pane, "dan"), 0);
    // With its row still selected, the move can be tried again without picking the mailbox a
    // second time.
    EXPECT_EQ(pane->SelectedRows().size(), 1u) << "the row stays selected";
    bool told = false;
    // rfind with position 0 tests for a beginning. The rest of the message is left open, and all
    // boxes are searched because the question comes before the failure.
    for (const std::string& text : boxes.texts)
        told = told || text.rfind("Cannot rename\n" + oldDir, 0) == 0;
    EXPECT_TRUE(told) << (boxes.texts.empty() ? "" : boxes.texts.back());
}

TEST_F(PanesTest, MailListsAreMadeByLabelEditAndDeletedWithTheirDirectories) {
    helmtest::BoxRecorder boxes(mvgui::kIdOk);
    CHelmdeskList* pane = open("main.example", "Mail lists");
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->objectName(), "CRosterListView");
    // The first membership plug-in that may create.
    unsigned create = 32820;
    // Brings the enabled states up to date with the pane now in front, as the loop below relies on
    // them.
    console_.frame()->UpdateCommands();
    // Tries 32820 to 32825. The search must stop there because 32826 is already the rename command
    // for lists.
    while (create < 32826 && !console_.frame()->action(create)->isEnabled())
        ++create;
    ASSERT_LT(create, 32826u);
    for (const char* name : {"Sales", "staff"}) {
        console_.frame()->RunCommand(create);
        ASSERT_TRUE(pane->IsEditingLabel()) << name;
        typeLabel(pane, name);
    }
    // The first index is the list and the second the kind of directory: 0 for ListDir, 1 for
    // RequestDir.
    std::string dirs[2][2];
    for (int i = 0; i < 2; ++i) {
        const char* name = i == 0 ? "sales" : "staff";
        MailingListHandle* l = OpenMailingList(handle(), name, "main.example");
        ASSERT_NE(l, nullptr) << name;
        for (int j = 0; j < 2; ++j) {
            char value[600] = "";
            DWORD size = sizeof value, type = 0;
            ASSERT_TRUE(
                GetMailingListProperty(l, j == 0 ? "ListDir" : "RequestDir", value, &size, &type));
            dirs[i][j] = value;
            // The directories are made on disk here, so that deleting has something to remove or
            // to leave behind.
            fs::create_directories(dirs[i][j]);
        }
        CloseMailingList(l);
    }
    // Ticked: both directories go; unticked: they stay.
    for (int i = 0; i < 2; ++i) {
        const char* name = i == 0 ? "sales" : "staff";
        selectOnly(pane, {name});
        runWithDialog(32829, [&](QDialog* d) {
            auto* box = d->findChild<QCheckBox*>("1009");
            ASSERT_NE(box, nullptr);
            EXPECT_TRUE(box->isVisible());
            // Set outright and not toggled, so the test does not depend on the box's first state:
            // ticked for "sales", cleared for "staff".
            box->setChecked(i == 0);
            helmtest::click(d, "1");
        });
        MailingListHandle* l = OpenMailingList(handle(), name, "main.example");
        // The list itself goes in both rounds. The box decides about its directories and nothing
        // more.
        EXPECT_EQ(l, nullptr) << name;
        if (l != nullptr)
            CloseMailingList(l);
        // For i = 0 the directory must be gone, for i = 1 it must still exist.
        EXPECT_EQ(fs::exists(dirs[i][0]), i != 0) << dirs[i][0];
        EXPECT_EQ(fs::exists(dirs[i][1]), i != 0) << dirs[i][1];
    }
    EXPECT_EQ(pane->RowCount(), 0);
}

// "Create new" is taken as its menu opens, from the pane the tree's
// selection shows while the tree keeps the focus: the shown pane's kind is
// on, the other kind's popup is off.
TEST_F(PanesTest, CreateNewFollowsTheTreeSelectionWithoutAClickInThePane) {
    QTreeWidgetItem* domains = Console::child(console_.server(), "Domains");
    ASSERT_NE(domains, nullptr);
    ASSERT_TRUE(console_.expand(domains));
    QTreeWidgetItem* domain = Console::child(domains, "main.example");
    ASSERT_NE(domain, nullptr);
    console_.expand(domain);
    CMainFrame* frame = console_.frame();
    // A popup by one of its entries (the placeholder goes when no plug-in 0 is loaded).
    auto popupOf = [frame](unsigned entry) -> QMenu* {
        // An action knows the widgets it was added to, such as menus and tool bars. The first one
        // that is a menu is the popup wanted.
        for (QObject* o : frame->action(entry)->associatedObjects())
            if (auto* menu = qobject_cast<QMenu*>(o))
                return menu;
        return nullptr;
    };
    QMenu* newMailbox = popupOf(32801);
    QMenu* newList = popupOf(32821);
    ASSERT_NE(newMailbox, nullptr);
    ASSERT_NE(newList, nullptr);
    const struct {
        const char* folder;
        QMenu* shown;
        QMenu* other;
    } cases[] = {{"Mailboxes", newMailbox, newList}, {"Mail lists", newList, newMailbox}};
    for (const auto& c : cases) {
        // Done again in each round, so that the selection is made with the tree in focus. The
        // check after it shows that selecting did not move the focus away.
        console_.view()->setFocus();
        console_.select(Console::child(domain, c.folder));
        console_.settle();
        ASSERT_TRUE(console_.view()->hasFocus()) << c.folder;
        // Opening the popup is what sets its entries, so their states are read only after it has
        // been shown and events have run.
        c.shown->popup(QPoint(0, 0));
        console_.settle();
        EXPECT_TRUE(c.shown->menuAction()->isEnabled()) << c.folder;
        for (QAction* entry : c.shown->actions())
            EXPECT_TRUE(entry->isEnabled()) << c.folder << " " << entry->text().toStdString();
        c.shown->hide();
        // The other popup was not opened in this round. Its own entry in the parent menu must
        // already be off.
        EXPECT_FALSE(c.other->menuAction()->isEnabled()) << c.folder;
    }
    // The entry makes the record in the pane shown.
    frame->RunCommand(32821);
    // The last round left the mail lists showing, so this is the list pane.
    auto* pane = dynamic_cast<CHelmdeskList*>(frame->GetRightPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->IsEditingLabel());
    typeLabel(pane, "helpers");
    MailingListHandle* made = OpenMailingList(handle(), "helpers", "main.example");
    EXPECT_NE(made, nullptr);
    if (made != nullptr)
        CloseMailingList(made);
}

// List view: every name whole, however wide the last row's name is.
TEST_F(PanesTest, ListViewShowsEveryNameWhole) {
    // The widest name is neither first nor last, and "zi" is narrow. A column measured from one of
    // the end rows would cut the m's short.
    for (const char* name : {"sales", "mmmmmmmmmmmm", "staff", "zi"})
        ASSERT_TRUE(CreateMailingList(handle(), name, 1, "main.example")) << name;
    CHelmdeskList* pane = open("main.example", "Mail lists");
    ASSERT_NE(pane, nullptr);
    // Style 3 is the list view, shown here without any command to choose it.
    ASSERT_EQ(pane->GetViewStyle(), 3);
    QListView* list = pane->listView();
    // Asks the item's delegate how wide it would like to be, with the view's own font, icon size
    // and left-hand icon, so the answer can be compared with the width the view really gives it.
    auto natural = [list](const QModelIndex& index) {
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.widget = list;
        option.font = list->font();
        option.decorationSize = list->iconSize();
        option.decorationPosition = QStyleOptionViewItem::Left;
        option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        option.showDecorationSelected = true;
        return list->itemDelegateForIndex(index)->sizeHint(option, index).width();
    };
    auto check = [&] {
        // Lets waiting layout work finish first, since the rectangles are taken from the finished
        // layout.
        console_.settle();
        for (int row = 0; row < pane->RowCount(); ++row) {
            QModelIndex index = list->model()->index(row, 0);
            EXPECT_GE(list->visualRect(index).width(), natural(index))
                << index.data().toString().toStdString();
        }
    };
    check();
    // A rename to a longer name widens the column too.
    selectOnly(pane, {"zi"});
    // Renames the last row, so the width has to be worked out again for a change to one name and
    // not just for a fresh fill.
    console_.frame()->RunCommand(32826);
    ASSERT_TRUE(pane->IsEditingLabel());
    typeLabel(pane, "wwwwwwwwwwwwwwwwww");
    check();
}

TEST_F(PanesTest, PicturesOfThePanesAndTheirDialogs) {
    helmtest::BoxRecorder boxes(mvgui::kIdOk);
    const char* names[][2] = {{"ann", "Ann Example"}, {"bob", "Bob Builder"}, {"cid", ""}};
    for (auto& n : names) {
        ASSERT_TRUE(CreateMailbox(handle(), n[0], 0, "main.example"));
        MailboxHandle* m = OpenMailbox(handle(), n[0], "main.example");
        ASSERT_NE(m, nullptr);
        // The closing zero is counted, so the empty full name of "cid" is written as one byte.
        SetMailboxProperty(m, REG_SZ, "FullName", n[1], static_cast<DWORD>(strlen(n[1]) + 1));
        CloseMailbox(m);
    }
    // Plug-in 0 is tried only if plug-in 1 could not make the list.
    ASSERT_TRUE(CreateMailingList(handle(), "sales", 1, "main.example") ||
                CreateMailingList(handle(), "sales", 0, "main.example"));
    std::string folder = mvtest::buildDir() + "/screenshots";
    fs::create_directories(folder);
    auto shot = [&](QWidget* w, const char* file) {
        // grab draws the widget into a picture without needing it on a screen. save returns false
        // when the file cannot be written.
        EXPECT_TRUE(w->grab().save(QString::fromStdString(folder + "/" + file))) << file;
    };

    CHelmdeskList* lists = open("main.example", "Mail lists");
    ASSERT_NE(lists, nullptr);
    console_.frame()->RunCommand(32790);
    console_.settle();
    EXPECT_EQ(lists->GetViewStyle(), 1);
    shot(console_.frame(), "helmdesk-pane-lists.png");

    CHelmdeskList* pane = open("main.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    console_.frame()->RunCommand(32790);
    console_.settle();
    EXPECT_EQ(pane->GetViewStyle(), 1);
    // Column 1 is the full name, so the picture taken next shows filled rows.
    EXPECT_EQ(pane->item(rowNamed(pane, "ann"))->GetDispInfo(1), "Ann Example");
    shot(console_.frame(), "helmdesk-pane-mailboxes.png");

    selectOnly(pane, {"ann", "bob"});
    runWithDialog(32800, [&](QDialog* d) {
        shot(d, "helmdesk-dialog-155.png");
        // "2" is Cancel. All three dialogs end this way, which is why "ann" must still exist at
        // the end.
        helmtest::click(d, "2");
    });
    runWithDialog(32855, [&](QDialog* d) {
        shot(d, "helmdesk-dialog-184.png");
        helmtest::click(d, "2");
    });
    runWithDialog(32807, [&](QDialog* d) {
        auto* tree = d->findChild<QTreeWidget*>("1007");
        ASSERT_NE(tree, nullptr);
        // Opened so that the picture shows the domains below the server.
        tree->expandItem(tree->topLevelItem(0));
        shot(d, "helmdesk-dialog-156.png");
        helmtest::click(d, "2");
    });
    EXPECT_TRUE(mailboxExists("ann", "main.example")) << "Cancel touches nothing";
}

TEST_F(PanesTest, ConfirmAndDestinationDialogsAnswerAsTheirButtons) {
    // Dialog 155: each button's result; the check box only with a result
    // and a text, its state stored on Yes and Yes to all only.
    struct Case {
        const char* button;
        bool withCheck;
        int result;
        int stored; // -1: untouched
    } cases[] = {
        {"1", false, 1, -1}, {"1", true, 1, 1},  {"3", true, 3, 1},
        {"7", true, 7, -1},  {"2", true, 2, -1},
    };
    for (const Case& c : cases) {
        // -1 is neither of the values a check box can store, so it shows whether Ask wrote
        // anything.
        int check = -1;
        bool boxShown = true;
        int result = helmtest::runDriven(
            [&] {
                return CConfirmAllDlg::Ask(console_.frame(), {61262}, {61287, "a", "b.example"},
                                           {61288, "/x", "/y"}, c.withCheck ? &check : nullptr,
                                           true);
            },
            [&](QDialog* d) {
                auto* box = d->findChild<QCheckBox*>("1009");
                // Read while the dialog is open, because a closed dialog's children no longer
                // count as visible.
                boxShown = box->isVisible();
                EXPECT_EQ(d->findChild<QLabel*>("1008")->text(),
                          "Are you sure you wish to delete a@b.example?");
                // Ticked even when hidden. With no address to store to, the first row must still
                // come back as -1.
                box->setChecked(true);
                helmtest::click(d, c.button);
            });
        EXPECT_EQ(result, c.result) << c.button;
        EXPECT_EQ(boxShown, c.withCheck) << c.button;
        // Buttons "7" and "2" leave -1 although the box was ticked.
        EXPECT_EQ(check, c.stored) << c.button;
    }

    // Dialog 156: OK on a server does nothing; on a domain it answers both.
    CSelectDomainDlg dialog(console_.frame());
    // Filled in while the dialog is open, as its tree is the source of the name expected
    // afterwards.
    std::string server;
    int result = helmtest::runDriven([&] { return mvgui::runModal(dialog); },
                                     [&](QDialog* d) {
                                         auto* tree = d->findChild<QTreeWidget*>("1007");
                                         QTreeWidgetItem* top = tree->topLevelItem(0);
                                         server = top->text(0).toStdString();
                                         tree->setCurrentItem(top);
                                         helmtest::click(d, "1");
                                         // Proves that the first OK, on a server, did not close
                                         // the dialog. The second click, on a domain, ends the
                                         // modal loop.
                                         EXPECT_TRUE(d->isVisible());
                                         tree->expandItem(top);
                                         tree->setCurrentItem(Console::child(top, "other.example"));
                                         helmtest::click(d, "1");
                                     });
    EXPECT_EQ(result, 1);
    // The dialog object outlives its modal loop, so its answers can be read after it has closed.
    EXPECT_EQ(dialog.serverName, server);
    EXPECT_EQ(dialog.domainName, "other.example");
}

TEST_F(PanesTest, ManyRowsAskBeforeTheFirstSortOnly) {
    // The names run from "u1000" to "u2000". All have four digits, so text order and number order
    // are the same.
    for (int i = 0; i < 1001; ++i)
        ASSERT_TRUE(
            CreateMailbox(handle(), ("u" + std::to_string(1000 + i)).c_str(), 0, "other.example"));
    CHelmdeskList* pane = open("other.example", "Mailboxes");
    ASSERT_NE(pane, nullptr);
    ASSERT_EQ(pane->RowCount(), 1001);
    {
        // The inner block ends this recorder before the one that answers OK takes over.
        helmtest::BoxRecorder cancel(mvgui::kIdCancel);
        pane->Sort(0);
        // Cancel must not count as having agreed: the next sort has to ask again.
        ASSERT_EQ(cancel.texts.size(), 1u);
        EXPECT_EQ(cancel.texts[0].rfind("There are 1001 items.", 0), 0u);
    }
    std::string first = pane->item(0)->name;
    helmtest::BoxRecorder ok(mvgui::kIdOk);
    pane->Sort(0); // asks, then ascending
    pane->Sort(0); // no question, descending
    EXPECT_EQ(ok.texts.size(), 1u);
    // Had the cancelled call counted as a sort, the two that follow would have ended ascending
    // with "u1000" on top.
    EXPECT_EQ(pane->item(0)->name, "u2000");
    EXPECT_EQ(pane->item(1000)->name, "u1000");
    (void)first;
}

} // namespace

namespace {

// A root with Fetchgate installed by its own "-install" on a free port.
class ServicesPaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Rosterplug1"});
        mvtest::seedServer({"Outbearer\\Parameters"}, "main.example");
        // Runs to its end before the console starts, so the service is already registered when the
        // pane is filled. The limit is 60 seconds.
        ASSERT_EQ(0, mvtest::runProgramWithin(
                         {mvtest::binDir() + "/Fetchgate", "-install", "-silent"}, 60000));
        // Written after the installation so that this port is the one in force, and the service
        // does not collide with another program.
        mvtest::setDword(std::string(MV_SERVICES_KEY) + "\\Fetchgate\\Parameters", "PortNo",
                         static_cast<DWORD>(mvtest::freePort()));
        ASSERT_TRUE(console_.start());
        ASSERT_TRUE(console_.expand(console_.server()));
    }
    void TearDown() override {
        console_.quit();
        // Ends a service that a failed check left running. It comes after the console has quit and
        // while the root still exists.
        mvtest::killProcessesOfRoot(root_.path());
    }
    mvtest::TempRoot root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    Console console_;
};

TEST_F(ServicesPaneTest, StartsAndStopsARealFetchgate) {
    helmtest::BoxRecorder boxes;
    QTreeWidgetItem* services = nullptr;
    QTreeWidgetItem* config = Console::child(console_.server(), "Configuration");
    ASSERT_NE(config, nullptr);
    console_.expand(config);
    services = Console::child(config, "Services");
    ASSERT_NE(services, nullptr);
    console_.select(services);
    auto* pane = dynamic_cast<CServiceListView*>(console_.frame()->GetRightPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->objectName(), "CServiceListView");
    // Found once and kept, as starting and stopping change a row's contents and not its place.
    int row = -1;
    for (int i = 0; i < pane->RowCount(); ++i)
        if (pane->item(i)->name == "Fetchgate")
            row = i;
    ASSERT_GE(row, 0);
    // Reads the item again on each call, so the checks after a command see the current text.
    auto status = [&] { return pane->item(row)->GetDispInfo(2).toStdString(); };
    EXPECT_EQ(status(), "Stopped");
    pane->currentView()->setFocus();
    console_.frame()->RunCommand(32790);
    console_.settle();
    std::string folder = mvtest::buildDir() + "/screenshots";
    fs::create_directories(folder);
    EXPECT_TRUE(console_.frame()->grab().save(
        QString::fromStdString(folder + "/helmdesk-pane-services.png")));
    pane->ClearSelection();
    pane->SetSelected(row, true);
    // The enabled states follow the selection only after this call, so it comes before each look
    // at them.
    console_.frame()->UpdateCommands();
    EXPECT_TRUE(console_.frame()->action(32845)->isEnabled());
    EXPECT_FALSE(console_.frame()->action(32846)->isEnabled());

    console_.frame()->RunCommand(32845);
    // Read straight after the command with no waiting in between, so the command itself must see
    // the start through to "Running".
    EXPECT_EQ(status(), "Running");
    // Asks the service layer directly, so a pane that merely changed its own text would not pass.
    EXPECT_TRUE(MvServiceIsRunning("Fetchgate", nullptr));
    EXPECT_EQ(pane->item(row)->image, 12);
    console_.frame()->UpdateCommands();
    EXPECT_TRUE(console_.frame()->action(32846)->isEnabled());

    console_.frame()->RunCommand(32846);
    EXPECT_EQ(status(), "Stopped");
    EXPECT_FALSE(MvServiceIsRunning("Fetchgate", nullptr));
    // The row's picture follows the state: 12 while running, 13 when stopped.
    EXPECT_EQ(pane->item(row)->image, 13);
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
}

} // namespace
