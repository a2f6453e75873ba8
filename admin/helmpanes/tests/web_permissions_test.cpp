// The permission dialogs on the offscreen platform, driven through the round
// a Security page runs: read, show, write what changed.
#include <QComboBox>
#include <QLabel>
#include <QListWidget>

#include <gtest/gtest.h>

#include "admin/helmpanes/web_permissions.h"
#include "cofferhub.h"
#include "mervane.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

using helmpanes::WebPermissionSet;

// Runs the dialogs through EditWebPermissions while a callback plays the user: it finds controls
// by their numeric object names, ticks rows and clicks "1" for OK or "2" for Cancel. The test then
// checks the answer and reads the stored values back. The fixture opens manager, server and domain
// in that order and closes them in reverse, skipping what a failed SetUp did not open. Passing
// domain_ edits the domain's own values and passing null the server's; a read-only call shows the
// server's values even with domain_.
class PermissionDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        managerUp_ = true;
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "dom.test")) << GetLastError();
        domain_ = OpenDomain(server_, "dom.test");
        ASSERT_NE(domain_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (domain_ != nullptr)
            CloseDomain(domain_);
        if (server_ != nullptr)
            CloseMailServer(server_);
        if (managerUp_)
            TermMailboxManager();
    }
    int edit(DomainHandle* domain, WebPermissionSet set, bool readOnly,
             const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven(
            [&] { return helmpanes::EditWebPermissions(nullptr, server_, domain, set, readOnly); },
            drive);
    }
    // The check list of that number now on screen.
    static QListWidget* shownList(QDialog* dialog, const char* id) {
        // The mailbox properties dialog holds two lists named 1366, one per level, so a plain
        // findChild could return the hidden one. Null means that no list of that number is
        // visible.
        for (QListWidget* list : dialog->findChildren<QListWidget*>(id))
            if (list->isVisible())
                return list;
        return nullptr;
    }
    static void tick(QListWidget* list, int row, bool on) {
        list->item(row)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
    static bool ticked(QListWidget* list, int row) {
        return list->item(row)->checkState() == Qt::Checked;
    }
    const std::string domainKey_ = mvtest::productKey("Domains\\dom.test");
    mvtest::TempRoot root_;
    mvtest::PluginFolder plugins_{{"Cofferplug0", "Cofferplug1", "Cofferplug3"}};
    bool managerUp_ = false;
    ServerHandle* server_ = nullptr;
    DomainHandle* domain_ = nullptr;
};

TEST_F(PermissionDialogs, DomainRowsTickedChangeTheDomainValuesOnly) {
    // 223: the message lifetime row.
    EXPECT_EQ(edit(domain_, WebPermissionSet::DomainProperties, false,
                   [](QDialog* dialog) {
                       EXPECT_EQ(dialog->objectName(), "CAllowedDomainPropertiesDialog");
                       // The banner label exists in both modes and is hidden while values can be
                       // edited, so its visibility is what counts, not its presence.
                       EXPECT_FALSE(dialog->findChild<QLabel*>("1002")->isVisible());
                       QListWidget* list = shownList(dialog, "1366");
                       ASSERT_NE(list, nullptr);
                       ASSERT_EQ(list->count(), 7);
                       EXPECT_EQ(list->item(3)->text(), "Default mailbox message lifetime");
                       tick(list, 3, true);
                       helmtest::click(dialog, "1");
                   }),
              1);
    EXPECT_EQ(mvtest::readDword(domainKey_, "AllowSetMsgLifeTime"), 1u);
    // Row 4 was left alone, so its value must still be missing: the save step writes differences,
    // not all 7 rows.
    bool found = true;
    mvtest::readDword(domainKey_, "AllowSetMbxLifeTime", &found);
    EXPECT_FALSE(found) << "an untouched row is not written";

    // 226: "Quotas limit" of the Domain level.
    EXPECT_EQ(edit(domain_, WebPermissionSet::MailboxProperties, false,
                   [](QDialog* dialog) {
                       auto* level = dialog->findChild<QComboBox*>("1375");
                       EXPECT_EQ(shownList(dialog, "1366")->count(), 4);
                       // Changing the index hides the first list and shows the second, so the list
                       // has to be looked up again; the 4 rows counted before belong to "Not
                       // privileged".
                       level->setCurrentIndex(1);
                       QListWidget* list = shownList(dialog, "1366");
                       ASSERT_EQ(list->count(), 8);
                       EXPECT_EQ(list->item(2)->text(), "Quotas limit");
                       tick(list, 2, true);
                       helmtest::click(dialog, "1");
                   }),
              1);
    EXPECT_EQ(mvtest::readDword(domainKey_, "DomUsrSetQuotaL"), 1u);
    // Walks the rows of both levels: no server value may appear, and on the domain DomUsrSetQuotaL
    // alone may. This shows that the tick in row 2 of the second list reached the right table
    // entry.
    for (const helmpanes::MailboxPermissionRow& row : helmpanes::MailboxPermissionRows()) {
        bool set = true;
        mvtest::readDword(mvtest::productKey(), row.serverValue, &set);
        EXPECT_FALSE(set) << row.serverValue;
        if (std::string(row.domainValue) != "DomUsrSetQuotaL") {
            mvtest::readDword(domainKey_, row.domainValue, &set);
            EXPECT_FALSE(set) << row.domainValue;
        }
    }

    // Reopened, the dialog shows what was stored; Cancel writes nothing.
    EXPECT_EQ(edit(domain_, WebPermissionSet::DomainProperties, false,
                   [](QDialog* dialog) {
                       QListWidget* list = shownList(dialog, "1366");
                       EXPECT_TRUE(ticked(list, 3));
                       // The untick stays in the control: Cancel goes through neither store() nor
                       // the save step, so the value read below is still 1.
                       tick(list, 3, false);
                       helmtest::click(dialog, "2");
                   }),
              2);
    EXPECT_EQ(mvtest::readDword(domainKey_, "AllowSetMsgLifeTime"), 1u);
}

TEST_F(PermissionDialogs, ServerDefaultsShowReadOnlyAndAreNeverWritten) {
    // These values go on the server and none on the domain, so the ticks seen below must come from
    // the server's defaults although domain_ is passed.
    mvtest::setDword(mvtest::productKey(), "DomSecAllowNewDomainUsr", 1);
    mvtest::setDword(mvtest::productKey(), "DomSecAllowSetMbxLifeTime", 1);
    EXPECT_EQ(edit(domain_, WebPermissionSet::DomainOperations, true,
                   [](QDialog* dialog) {
                       auto* banner = dialog->findChild<QLabel*>("1002");
                       EXPECT_TRUE(banner->isVisible());
                       EXPECT_EQ(banner->text(), "USING SERVER DEFAULT");
                       auto* assign = dialog->findChild<QCheckBox*>("1353");
                       EXPECT_TRUE(assign->isChecked());
                       EXPECT_FALSE(assign->isEnabled());
                       EXPECT_FALSE(dialog->findChild<QCheckBox*>("1354")->isChecked());
                       helmtest::click(dialog, "1");
                   }),
              1);
    // The server's message-lifetime permission shows on the message-lifetime row.
    EXPECT_EQ(edit(domain_, WebPermissionSet::DomainProperties, true,
                   [](QDialog* dialog) {
                       QListWidget* list = shownList(dialog, "1366");
                       EXPECT_FALSE(list->isEnabled());
                       EXPECT_TRUE(ticked(list, 3));
                       EXPECT_FALSE(ticked(list, 4));
                       // Setting the state on the item works even though the list is disabled, so
                       // a real difference exists at OK. The checks at the end show that read-only
                       // mode still stops the write.
                       tick(list, 4, true);
                       helmtest::click(dialog, "1");
                   }),
              1);
    bool found = true;
    for (const char* name : {"AllowNewDomainUser", "AllowSetMbxLifeTime", "AllowSetMsgLifeTime"}) {
        mvtest::readDword(domainKey_, name, &found);
        EXPECT_FALSE(found) << name;
    }
    // The server's name for row 4, where the forced tick would have landed had the save step run.
    mvtest::readDword(mvtest::productKey(), "DomSecAllowSetMsgLifeTime", &found);
    EXPECT_FALSE(found);
}

TEST_F(PermissionDialogs, PluginTypesOnTheServer) {
    mvtest::setString(mvtest::productKey(), "DomSecPluginAllowed", "30");
    EXPECT_EQ(edit(nullptr, WebPermissionSet::MailboxTypes, false,
                   [](QDialog* dialog) {
                       EXPECT_EQ(dialog->windowTitle(), "Allowed mailbox types for creation");
                       QListWidget* list = shownList(dialog, "1001");
                       ASSERT_EQ(list->count(), 3);
                       // Rows run 3, 1, 0, so the text "30" ticks rows 0 and 2; unticking row 0
                       // takes out plug-in 3 and leaves "0".
                       EXPECT_TRUE(ticked(list, 0));
                       EXPECT_FALSE(ticked(list, 1));
                       EXPECT_TRUE(ticked(list, 2));
                       EXPECT_FALSE(dialog->findChild<QCheckBox*>("1031")->isChecked());
                       tick(list, 0, false);
                       helmtest::click(dialog, "1");
                   }),
              1);
    EXPECT_EQ(mvtest::readString(mvtest::productKey(), "DomSecPluginAllowed"), "0");

    // "not allowed" clears every plug-in and the list; OK stores none.
    EXPECT_EQ(edit(nullptr, WebPermissionSet::MailboxTypes, false,
                   [](QDialog* dialog) {
                       // Has to be a click: the dialog listens to clicked, which setChecked does
                       // not emit, so setting the box from code would leave the list as it was.
                       helmtest::click(dialog, "1031");
                       QListWidget* list = shownList(dialog, "1001");
                       EXPECT_FALSE(list->isEnabled());
                       for (int row = 0; row < list->count(); ++row)
                           EXPECT_FALSE(ticked(list, row));
                       helmtest::click(dialog, "1");
                   }),
              1);
    bool found = true;
    mvtest::readString(mvtest::productKey(), "DomSecPluginAllowed", &found);
    EXPECT_FALSE(found);

    // Nothing allowed: the box starts ticked and the list disabled.
    EXPECT_EQ(edit(nullptr, WebPermissionSet::MailboxTypes, false,
                   [](QDialog* dialog) {
                       // The value removed above reads back as a list with nothing allowed, so the
                       // box must be ticked without a click.
                       EXPECT_TRUE(dialog->findChild<QCheckBox*>("1031")->isChecked());
                       EXPECT_FALSE(shownList(dialog, "1001")->isEnabled());
                       helmtest::click(dialog, "2");
                   }),
              2);
}

TEST_F(PermissionDialogs, AFailedWriteIsToldAndKeepsTheDialogOpen) {
    helmtest::BoxRecorder boxes;
    EXPECT_EQ(edit(domain_, WebPermissionSet::DomainOperations, false,
                   [&](QDialog* dialog) {
                       // Another console removes the domain under the dialog.
                       ASSERT_TRUE(DestroyDomain(server_, "dom.test")) << GetLastError();
                       // Ticks both boxes, so two writes are pending at OK; domain_ is still an
                       // open handle to a domain that is gone.
                       helmtest::click(dialog, "1353");
                       helmtest::click(dialog, "1354");
                       helmtest::click(dialog, "1");
                       EXPECT_TRUE(dialog->isVisible());
                       // The failed save left the dialog open, so it takes Cancel to end it, and
                       // edit answers 2.
                       helmtest::click(dialog, "2");
                   }),
              2);
    // Two values had changed but one box is expected, naming the first of them: a failure is told
    // once per OK, not once per value.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Cannot set domain property AllowNewDomainUser\nError: ", 0), 0u)
        << boxes.texts[0];
}

} // namespace
