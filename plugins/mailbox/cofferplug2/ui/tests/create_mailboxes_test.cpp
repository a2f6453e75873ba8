// Dialog 131 of the database store (accounts to make mailboxes for) on the
// offscreen platform, over a private PostgreSQL: its existing-mailbox filter
// reads the domain's mailboxes in one walk and the chosen names reach the
// mailbox manager.
//
// The program links no mvgui (the ui module has its own): mvgui's and the
// ODBC tests' leak suppressions would clash, so both lists are here.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QListWidget>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "plugins/mailbox/cofferplug2/tests/pg_fixture.h"
#include "plugins/mailbox/shared/tests/manager_calls.h"
#include "realmhub.h"
#include "testkit/mailbox_manager.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

// odbcinst.h's, declared here: its types clash with the suite's Win32 ones.
extern "C" int SQLGetPrivateProfileString(const char*, const char*, const char*, char*, int,
                                          const char*);

namespace {

// The SQLite driver loads and unloads libodbcinst itself; held here it stays named.
[[maybe_unused]] volatile auto g_keepOdbcinst = &SQLGetPrivateProfileString;

std::vector<std::string> texts(QListWidget* list) {
    std::vector<std::string> all;
    for (int i = 0; i < list->count(); ++i)
        all.push_back(list->item(i)->text().toStdString());
    return all;
}

bool has(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

void click(QWidget* dialog, const char* id) {
    QWidget* control = dialog->findChild<QWidget*>(id);
    ASSERT_NE(control, nullptr) << id;
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(6, control->height() / 2));
}

class CreateMailboxesDialog : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!c2test::PgAccounts::instance().available())
            GTEST_SKIP() << "PostgreSQL is not installed";
        if (QApplication::instance() == nullptr) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            static int argc = 1;
            static char name[] = "test";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);
        }
        root_ = std::make_unique<mvtest::TempRoot>();
        plugins_ = std::make_unique<mvtest::PluginFolder>(
            std::vector<std::string>{"Cofferplug0", "Cofferplug2", "Cofferplug2ui"});
        mvtest::seedServer({"Outbearer"}, "main.test");
        c2test::configure(c2test::PgAccounts::instance().freshDatabase());
        server_ = manager_.open();
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "example.org")) << GetLastError();
    }
    void TearDown() override {
        manager_.close();
        MvRegCloseHives();
        plugins_.reset();
        root_.reset();
    }

    std::unique_ptr<mvtest::TempRoot> root_;
    std::unique_ptr<mvtest::PluginFolder> plugins_;
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
};

TEST_F(CreateMailboxesDialog, HidesExistingMailboxesInOneWalkAndAddsTheChosen) {
    // A mailbox of another store, named in other letter case, counts as existing.
    ASSERT_TRUE(CreateMailbox(server_, "ALICE", 0, "example.org")) << GetLastError();
    storetest::ManagerCalls calls{};
    MailboxCreationHandle* handle = nullptr;
    helmtest::driveOver(
        nullptr, [&] { handle = OpenMailboxCreationHandle(nullptr, server_, 2, "example.org"); },
        [&](QDialog* dialog) {
            EXPECT_EQ(dialog->objectName(), "CCreateMailboxesDlg");
            auto* list = dialog->findChild<QListWidget*>("1012");
            std::vector<std::string> names = texts(list);
            EXPECT_TRUE(has(names, "alice") && has(names, "carol") && has(names, "Mixed"));
            EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
            storetest::ResetManagerCalls();
            click(dialog, "1014");
            calls = storetest::CountedManagerCalls();
            names = texts(list);
            EXPECT_FALSE(has(names, "alice"));
            EXPECT_TRUE(has(names, "carol"));
            EXPECT_FALSE(dialog->findChild<QCheckBox*>("1014")->isEnabled());
            for (const char* chosen : {"carol", "Mixed"})
                list->findItems(chosen, Qt::MatchExactly).front()->setSelected(true);
            QTest::mouseClick(dialog->findChild<QWidget*>("1"), Qt::LeftButton);
        });
    EXPECT_EQ(calls.walks, 1) << "one enumeration of the domain";
    EXPECT_EQ(calls.opens, 0) << "no mailbox opened per name";
    ASSERT_NE(handle, nullptr) << GetLastError();
    std::vector<std::string> added;
    char name[64] = {};
    for (DWORD length = sizeof name; GetNextNewMailbox(handle, name, &length); length = sizeof name)
        added.push_back(name);
    CloseMailboxCreationHandle(handle);
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"Mixed", "carol"}));
}

} // namespace

// The ODBC driver manager's and drivers' process-wide caches, and
// fontconfig's configuration once Qt has looked up a font, live until exit.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libodbcinst.so\n"
           "leak:libodbc.so\n"
           "leak:psqlodbca.so\n"
           "leak:psqlodbcw.so\n"
           "leak:libsqlite3odbc\n"
           "leak:libfontconfig.so\n";
}
