// The account store's dialogs through the mailbox manager, under fake
// accounts (nss_wrapper) on the offscreen platform.
#include <QComboBox>
#include <QListWidget>

#include <cstdio>

#include <gtest/gtest.h>

#include "cofferhub.h"
#include "platform/gui/tests/dialog_driver.h"
#include "plugins/mailbox/shared/tests/manager_calls.h"
#include "realmhub.h"
#include "testkit/account_wrappers.h"
#include "testkit/mailbox_manager.h"
#include "testkit/testkit.h"

namespace {

// Runs the account dialogs from end to end: each test calls a mailbox manager function that opens
// a dialog, and a driver callback works its controls by object name while it is modal. The fixture
// starts a manager with the plugins and creates one domain, so each test begins without mailboxes
// there. Results are checked through what the manager returns, the message boxes recorded, or the
// names read from the creation handle. One test writes its mailboxes straight to the registry to
// check the cost with a large domain.
constexpr const char* kOsDomain = "os.test";

std::vector<std::string> texts(QListWidget* list) {
    std::vector<std::string> all;
    for (int i = 0; i < list->count(); ++i)
        all.push_back(list->item(i)->text().toStdString());
    return all;
}

// An exact comparison with regard to letter case, so a check for "bob" would not notice a listed
// "BOB".
bool has(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class AccountDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        server_ = manager_.open();
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, kOsDomain)) << GetLastError();
    }
    // Closes the manager while the plugin folder and the temporary root still exist.
    void TearDown() override { manager_.close(); }

    // Members are destroyed in reverse order, so the root, declared first, goes last, after the
    // manager and the plugin folder that are declared below it.
    mvtest::TempRoot root_;
    mvtest::PluginFolder plugins_{{"Cofferplug0", "Cofferplug1", "Cofferplug1ui"}};
    mvtest::MailboxManager manager_;
    ServerHandle* server_ = nullptr;
};

TEST_F(AccountDialogs, ConfigurationListsTheGroupsAndStoresTheChoice) {
    // Opens the configuration dialog, lets drive work it, and returns the dialog's result: 1 for a
    // saved change, 2 for none.
    auto edit = [&](const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven(
            [&] {
                return static_cast<int>(EditMailboxPluginConfig(nullptr, server_, 1, kOsDomain));
            },
            drive);
    };
    int result = edit([](QDialog* dialog) {
        EXPECT_EQ(dialog->objectName(), "CNtMailboxConfigDlg");
        auto* groups = dialog->findChild<QListWidget*>("1005");
        std::vector<std::string> names = texts(groups);
        EXPECT_TRUE(has(names, "staff") && has(names, "many") && has(names, "<all users>"));
        EXPECT_FALSE(groups->isEnabled()) << "auto-creation is off";
        // A driven click also sends the signal the dialog listens to, so the group list becomes
        // enabled, which setChecked() alone would not do.
        helmtest::click(dialog, "1000");
        EXPECT_TRUE(groups->isEnabled());
        // Together with the check box this makes two changes, the flag and the group name, which
        // one OK saves.
        groups->findItems("staff", Qt::MatchExactly).front()->setSelected(true);
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 1);
    // Opened again: the stored choice shows; OK without a change answers 2.
    result = edit([](QDialog* dialog) {
        EXPECT_TRUE(dialog->findChild<QCheckBox*>("1000")->isChecked());
        QList<QListWidgetItem*> selected = dialog->findChild<QListWidget*>("1005")->selectedItems();
        // Exactly one item must be selected before front() is read; an empty list has no front.
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.front()->text(), "staff");
        helmtest::click(dialog, "1");
    });
    EXPECT_EQ(result, 2);
}

TEST_F(AccountDialogs, ChangingDomainAsksAndCancelKeepsTheEdits) {
    // Answers each message box with Cancel and records its text, so no box waits for a user.
    helmtest::BoxRecorder boxes(mvgui::kIdCancel);
    int result = helmtest::runDriven(
        [&] { return static_cast<int>(EditMailboxPluginConfig(nullptr, server_, 1, kOsDomain)); },
        [](QDialog* dialog) {
            auto* domains = dialog->findChild<QComboBox*>("1006");
            ASSERT_EQ(domains->currentText(), kOsDomain);
            // Makes the edit that is pending when the domain changes; without it the dialog would
            // switch without asking.
            helmtest::click(dialog, "1000");
            // Another domain chosen with an edit pending: Cancel keeps this one and the edit.
            domains->setCurrentIndex(domains->findText("<main.test>"));
            // The dialog has put its old domain back by the time setCurrentIndex() returns,
            // because the signal is handled directly within that call.
            EXPECT_EQ(domains->currentText(), kOsDomain);
            EXPECT_TRUE(dialog->findChild<QCheckBox*>("1000")->isChecked());
            helmtest::click(dialog, "1");
        });
    EXPECT_EQ(result, 1) << "the kept edit is saved at OK";
    // One box and no more: putting the domain back must not ask again, and the save at OK must not
    // report an error.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find(kOsDomain), std::string::npos) << boxes.texts[0];
}

TEST_F(AccountDialogs, AddUserListsOnlyAccountsWithoutAMailbox) {
    ASSERT_TRUE(CreateMailbox(server_, "alice", 1, kOsDomain)) << GetLastError();
    // Names match without regard to case, whatever store holds the mailbox.
    ASSERT_TRUE(CreateMailbox(server_, "BOB", 0, kOsDomain)) << GetLastError();
    // Set inside the callback but declared here, because the handle is needed after the dialog has
    // ended.
    MailboxCreationHandle* handle = nullptr;
    helmtest::runDriven(
        [&] {
            handle = OpenMailboxCreationHandle(nullptr, server_, 1, kOsDomain);
            return 0;
        },
        [](QDialog* dialog) {
            EXPECT_EQ(dialog->objectName(), "CAddNtUserDlg");
            auto* users = dialog->findChild<QListWidget*>("1143");
            std::vector<std::string> names = texts(users);
            EXPECT_FALSE(has(names, "alice"));
            EXPECT_FALSE(has(names, "bob"));
            EXPECT_TRUE(has(names, "dave") && has(names, "erin") && has(names, "user300"));
            users->findItems("dave", Qt::MatchExactly).front()->setSelected(true);
            helmtest::click(dialog, "1");
        });
    ASSERT_NE(handle, nullptr) << GetLastError();
    char name[64] = {};
    // The length is passed by address, so it is set to the full buffer size before every call.
    DWORD length = sizeof name;
    ASSERT_TRUE(GetNextNewMailbox(handle, name, &length));
    EXPECT_STREQ(name, "dave");
    length = sizeof name;
    // Only "dave" was selected, so the second call has no name left to give.
    EXPECT_FALSE(GetNextNewMailbox(handle, name, &length));
    CloseMailboxCreationHandle(handle);
}

// Mailbox keys made straight in the domain's hive key, in one transaction
// (what CreateMailbox would leave, without 10,000 of its round trips).
void seedMailboxKeys(ServerHandle* server, const char* domain,
                     const std::vector<std::string>& names) {
    // The ASSERT macros need a function returning void, and they leave only this function. A test
    // that calls it goes on after a failure, so it should check the result itself, as the count of
    // mailboxes does below.
    DomainHandle* handle = OpenDomain(server, domain);
    ASSERT_NE(handle, nullptr) << GetLastError();
    char path[512] = "";
    DWORD size = sizeof path;
    ASSERT_TRUE(GetDomainProperty(handle, "RegKeyName", path, &size, nullptr)) << GetLastError();
    CloseDomain(handle);
    // The separator is added only after a non-empty path: "a" gives "a\MailUsers", while an empty
    // path gives "MailUsers" without a leading backslash.
    std::string users = std::string(path) + (path[0] != '\0' ? "\\" : "") + "MailUsers";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(GetMainProductKey(server), users.c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegBeginTransaction(key), ERROR_SUCCESS);
    for (const std::string& name : names) {
        HKEY mailbox = nullptr;
        ASSERT_EQ(RegCreateKeyEx(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &mailbox, nullptr),
                  ERROR_SUCCESS);
        // Each mailbox key is closed at once, so the loop doesn't hold thousands of open handles;
        // creating the key is all that is needed.
        RegCloseKey(mailbox);
    }
    ASSERT_EQ(RegCommitTransaction(key), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(AccountDialogs, AddUserOnTenThousandMailboxesReadsThemInOneWalk) {
    // 10,000 mailboxes: half of the "many" accounts in other letter case, the rest not accounts.
    std::vector<std::string> names;
    char name[16];
    // Gives USER001 to USER150, the upper-case forms of accounts that exist in lower case, so they
    // match only if case is ignored.
    for (int i = 1; i <= 150; ++i) {
        std::snprintf(name, sizeof name, "USER%03d", i);
        names.push_back(name);
    }
    // Runs until the total is reached and not to a fixed number: 10000 less the 150 above leaves
    // 9850 names, box00001 to box09850.
    for (int i = 1; names.size() < 10000; ++i) {
        std::snprintf(name, sizeof name, "box%05d", i);
        names.push_back(name);
    }
    seedMailboxKeys(server_, kOsDomain, names);
    // Confirms that the seeded keys count as mailboxes; otherwise the low call counts below would
    // prove nothing.
    ASSERT_EQ(CountMailboxesInDomain(server_, kOsDomain), 10000);
    std::vector<std::string> listed;
    // Reset after the seeding and the count, so that only the calls made for the dialog are
    // measured.
    storetest::ResetManagerCalls();
    MailboxCreationHandle* handle = nullptr;
    helmtest::runDriven(
        [&] {
            handle = OpenMailboxCreationHandle(nullptr, server_, 1, kOsDomain);
            return 0;
        },
        [&](QDialog* dialog) {
            listed = texts(dialog->findChild<QListWidget*>("1143"));
            // Cancels, since only the list and the cost of filling it matter here.
            helmtest::click(dialog, "2");
        });
    // Read before the handle is closed, so closing it can't add to the numbers.
    storetest::ManagerCalls calls = storetest::CountedManagerCalls();
    if (handle != nullptr)
        CloseMailboxCreationHandle(handle);
    EXPECT_EQ(calls.walks, 1) << "one enumeration of the domain";
    EXPECT_EQ(calls.opens, 0) << "no mailbox opened per account";
    // The first and last of the accounts that have a mailbox; the next check takes user151, the
    // first one past them, and user300.
    EXPECT_FALSE(has(listed, "user001") || has(listed, "user150"));
    EXPECT_TRUE(has(listed, "user151") && has(listed, "user300") && has(listed, "alice"));
}

TEST_F(AccountDialogs, AddGroupTakesItsMembersWithoutAMailbox) {
    ASSERT_TRUE(CreateMailbox(server_, "alice", 1, kOsDomain)) << GetLastError();
    MailboxCreationHandle* handle = nullptr;
    helmtest::runDriven(
        [&] {
            handle = OpenMailboxCreationHandle(nullptr, server_, 1, kOsDomain);
            return 0;
        },
        [](QDialog* users) {
            // "Add System Group..." leads to dialog 160.
            QTimer::singleShot(0, [] {
                auto* groups = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                ASSERT_NE(groups, nullptr);
                EXPECT_EQ(groups->objectName(), "CAddNtGroupDlg");
                auto* list = groups->findChild<QListWidget*>("1004");
                // The group dialog lists the model's groups alone; the all-users entry belongs to
                // the configuration dialog.
                EXPECT_FALSE(has(texts(list), "<all users>"));
                list->findItems("staff", Qt::MatchExactly).front()->setSelected(true);
                helmtest::click(groups, "1");
            });
            // Ends the user dialog with result 3. The timer above is already queued, and it fires
            // once the group dialog runs its own event loop, when that is the active modal window.
            helmtest::click(users, "3");
        });
    ASSERT_NE(handle, nullptr) << GetLastError();
    std::vector<std::string> names;
    char name[64] = {};
    for (DWORD length = sizeof name; GetNextNewMailbox(handle, name, &length); length = sizeof name)
        names.push_back(name);
    CloseMailboxCreationHandle(handle);
    // Sorted because the order in which a group's members come back is not what is tested.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dave", "erin"})) << "alice has a mailbox";
}

} // namespace

int main(int argc, char** argv) {
    // Comes before the test framework reads the arguments and before any test looks up an account.
    mvtest::RunUnderAccountWrappers(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
