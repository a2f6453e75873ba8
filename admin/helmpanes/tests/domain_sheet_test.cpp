// The domain property sheet and the server's default access keys dialog on
// the offscreen platform, over a private root.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "basekit.h"
#include "cofferhub.h"
#include "helmpanes.h"
#include "mervane.h"
#include "platform/gui/tests/dialog_driver.h"
#include "testkit/testkit.h"

namespace {

// Runs the real dialogs against a seeded server and checks both what they show and what they leave
// in the registry. A test stores values, opens a dialog through runDriven, and acts inside the
// drive function while that dialog is open. Controls are found by object names that are numbers;
// clicking "1" accepts and "2" cancels, and the same number comes back as the dialog's result.
// SetUp starts the manager before opening the server and creating dom.test, and TearDown undoes
// this in reverse.
class DomainSheet : public ::testing::Test {
  protected:
    void SetUp() override {
        helmtest::useOffscreen();
        mvtest::seedServer();
        mvtest::setDword(mvtest::productKey(), "QuotasEnabled", 1);
        mvtest::setDword(mvtest::productKey(), "ExpiryEnabled", 1);
        ManagerInitBlock block{MANAGER_INIT_BLOCK_SIZE, MANAGER_INTERFACE_VERSION, 0, 0, nullptr};
        ASSERT_TRUE(InitMailboxManager(&block)) << GetLastError();
        // Set only once the manager is up. A failed ASSERT ends SetUp, but TearDown still runs and
        // must know what there is to undo.
        managerUp_ = true;
        server_ = OpenMailServer(nullptr);
        ASSERT_NE(server_, nullptr) << GetLastError();
        ASSERT_TRUE(CreateDomain(server_, "dom.test")) << GetLastError();
    }
    void TearDown() override {
        // The server handle belongs to the manager's session, so it is closed before the manager
        // is terminated.
        if (server_ != nullptr)
            CloseMailServer(server_);
        if (managerUp_)
            TermMailboxManager();
    }
    // EditDomain returns only when the sheet closes, so the checks made on the open sheet have to
    // go in drive; the sheet's result is passed back.
    int edit(const char* domain, const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return EditDomain(nullptr, server_, domain); }, drive);
    }
    static QLineEdit* line(QDialog* dialog, const char* id) {
        // The id must exist on the dialog: findChild gives null otherwise, and the callers use the
        // result directly.
        return dialog->findChild<QLineEdit*>(id);
    }
    static void type(QDialog* dialog, const char* id, const char* text) {
        // Selecting everything first makes the typed keys replace the old text. Real key events
        // also pass through the field's editing signals, which setText would not fully do.
        line(dialog, id)->selectAll();
        QTest::keyClicks(line(dialog, id), text);
    }
    // Shows the page of that class; false when the sheet has none.
    static bool showPage(QDialog* dialog, const char* className) {
        auto* tabs = dialog->findChild<QTabWidget*>();
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->widget(i)->objectName() == className) {
                tabs->setCurrentIndex(i);
                // The index is read back, so a switch that did not take place also counts as
                // false.
                return tabs->currentIndex() == i;
            }
        return false;
    }
    // Clicks id on the sheet and drives the dialog that opens over it.
    static void clickInto(QDialog* sheet, const char* id,
                          const std::function<void(QDialog*)>& drive) {
        // The click is handed over as a function, so that driveOver can prepare for the new dialog
        // before it opens.
        helmtest::driveOver(
            sheet, [&] { helmtest::click(sheet, id); }, drive);
    }
    const std::string domainKey_ = mvtest::productKey("Domains\\dom.test");
    // Members are built before SetUp and destroyed after TearDown, so the private root and the
    // plugin folder outlast the manager and the server handle.
    mvtest::TempRoot root_;
    mvtest::PluginFolder plugins_{{"Cofferplug0"}};
    bool managerUp_ = false;
    ServerHandle* server_ = nullptr;
};

TEST_F(DomainSheet, NumberFieldsReadNoneAndDefaultAsTheirFieldAllows) {
    mvtest::setDword(domainKey_, "MaxNbMailboxes", 5);
    mvtest::setDword(domainKey_, "MaxNbRosters", 7);
    // The trigger field has no word for this value: it is expected below as the plain number
    // 4294967295.
    mvtest::setDword(domainKey_, "QuotaDefaultTrigger", 0xFFFFFFFF);
    struct Case {
        const char* id;
        const char* typed;
        const char* name;
        DWORD stored;
        const char* shown;
    } const cases[] = {
        {"1311", "none", "MaxNbMailboxes", 0, "none"},
        {"1313", " default ", "MaxNbRosters", 0, "none"},
        {"1306", "default", "DomainDefaultMsgLife", 0xFFFFFFFF, "default"},
        {"1304", "50", "QuotaDefaultLimit", 50, "50"},
    };
    EXPECT_EQ(edit("dom.test",
                   [&](QDialog* dialog) {
                       // Twelve characters are exactly "dom.test on "; the machine name after them
                       // differs between computers.
                       EXPECT_EQ(dialog->windowTitle().left(12), "dom.test on ");
                       EXPECT_EQ(line(dialog, "1305")->text(), "4294967295");
                       EXPECT_EQ(line(dialog, "1311")->text(), "5");
                       for (const Case& c : cases)
                           type(dialog, c.id, c.typed);
                       helmtest::click(dialog, "1");
                   }),
              1);
    for (const Case& c : cases)
        EXPECT_EQ(mvtest::readDword(domainKey_, c.name), c.stored) << c.name;
    // The second opening shows how the stored numbers turn back into words, and cancelling it
    // keeps this a pure reading.
    EXPECT_EQ(edit("dom.test",
                   [&](QDialog* dialog) {
                       for (const Case& c : cases)
                           EXPECT_EQ(line(dialog, c.id)->text(), c.shown) << c.id;
                       helmtest::click(dialog, "2");
                   }),
              2);
}

TEST_F(DomainSheet, TheDefaultDomainHasNoAddressList) {
    // Null, an empty name and the domain's own name in other letters all lead to the default
    // domain. The cast gives the list one element type, since a bare nullptr would not match the
    // string literals.
    for (const char* name : {static_cast<const char*>(nullptr), "", "MAIN.test"}) {
        SCOPED_TRACE(name == nullptr ? "NULL" : name);
        EXPECT_EQ(edit(name,
                       [](QDialog* dialog) {
                           auto* list = dialog->findChild<QComboBox*>("1160");
                           EXPECT_FALSE(list->isEnabled());
                           EXPECT_EQ(list->count(), 0);
                           // Changing another field gives OK something to write, so the missing
                           // IpAddress afterwards is not just the effect of an idle sheet.
                           type(dialog, "1311", "3");
                           helmtest::click(dialog, "1");
                       }),
                  1);
        // Starting from true means the test fails unless readString itself reports the value as
        // absent.
        bool found = true;
        mvtest::readString(mvtest::productKey(), "IpAddress", &found);
        EXPECT_FALSE(found);
    }
}

TEST_F(DomainSheet, AddressListLeavesOutUsedAddressesAndNoneDeletes) {
    // The returned buffer is the caller's to release, so it is copied into a std::string before
    // GlobalFree. Null stands for no list.
    char* machine = GetIpAddressList(GetLocalMachineKey(server_));
    std::string used = machine != nullptr ? machine : "";
    if (machine != nullptr)
        GlobalFree(machine);
    // On a computer without an address there is nothing to occupy, and the check that depends on
    // it is skipped as well.
    if (!used.empty()) {
        ASSERT_TRUE(CreateDomain(server_, "other.test"));
        // With the address now taken by another domain, the list for dom.test must not offer it.
        mvtest::setString(mvtest::productKey("Domains\\other.test"), "IpAddress", used);
    }
    mvtest::setString(domainKey_, "IpAddress", "192.0.2.7");
    EXPECT_EQ(edit("dom.test",
                   [&](QDialog* dialog) {
                       auto* list = dialog->findChild<QComboBox*>("1160");
                       // The stored address comes from a range reserved for documentation, so it
                       // is not expected to be one of the machine's own; it must still be listed
                       // and selected.
                       EXPECT_EQ(list->currentText(), "192.0.2.7");
                       EXPECT_EQ(list->itemText(list->count() - 1), "<none>");
                       if (!used.empty()) {
                           EXPECT_EQ(list->findText(QString::fromStdString(used)), -1);
                       }
                       list->setCurrentIndex(list->count() - 1);
                       helmtest::click(dialog, "1");
                   }),
              1);
    bool found = true;
    mvtest::readString(domainKey_, "IpAddress", &found);
    EXPECT_FALSE(found);
}

TEST_F(DomainSheet, FormatTwoHasNoSynonymsAndKeepsTheRootDirectory) {
    // Has to be stored before the sheet opens, because the set of pages depends on it.
    mvtest::setDword(mvtest::productKey(), "RegistryFormatVersion", 2);
    EXPECT_EQ(edit("dom.test",
                   [](QDialog* dialog) {
                       EXPECT_FALSE(showPage(dialog, "CDomainSynonymsPage"));
                       EXPECT_FALSE(line(dialog, "1057")->isVisible());
                       type(dialog, "1311", "4");
                       helmtest::click(dialog, "1");
                   }),
              1);
    bool found = true;
    mvtest::readString(domainKey_, "MailInBoxDir", &found);
    EXPECT_FALSE(found);
    // Proves that OK did write the page, which gives the absent MailInBoxDir above its meaning.
    EXPECT_EQ(mvtest::readDword(domainKey_, "MaxNbMailboxes"), 4u);
}

TEST_F(DomainSheet, SynonymsAreRefusedOrMadeAndDeletedAtOnce) {
    // This handle stays open beside the sheet, so the test can later change the domain's synonyms
    // behind the sheet's back.
    DomainHandle* domain = OpenDomain(server_, "dom.test");
    ASSERT_NE(domain, nullptr);
    // The last one is a mask: it already covers x.mask.test, which is tried on the page later.
    for (const char* synonym : {"a.test", "b.test", "c.test", "*.mask.test"})
        ASSERT_TRUE(CreateDomainSynonym(domain, synonym)) << synonym;
    // Must be in place before the sheet opens, so that it catches the texts of the boxes shown
    // during the run.
    helmtest::BoxRecorder boxes;
    EXPECT_EQ(edit("dom.test",
                   [&](QDialog* dialog) {
                       // A failed ASSERT here leaves only this lambda; the checks after edit()
                       // still run.
                       ASSERT_TRUE(showPage(dialog, "CDomainSynonymsPage"));
                       // Each field under its caption, from the top of the page.
                       auto* page = dialog->findChild<QWidget*>("CDomainSynonymsPage");
                       for (const char* id : {"1042", "1040"}) {
                           QWidget* field = page->findChild<QWidget*>(id);
                           QLabel* caption = nullptr;
                           // The caption is found through its buddy link, not its text, so the
                           // layout check does not depend on the wording.
                           for (QLabel* label : page->findChildren<QLabel*>())
                               if (label->buddy() == field)
                                   caption = label;
                           ASSERT_NE(caption, nullptr) << id;
                           // Both positions are relative to the parent widget, so they compare
                           // directly as long as caption and field share one.
                           EXPECT_LT(caption->geometry().bottom(), field->y()) << id;
                           EXPECT_LT(field->y(), page->height() / 5) << id;
                       }
                       auto* list = dialog->findChild<QListWidget*>("1040");
                       EXPECT_EQ(list->count(), 4);
                       // The first name is already a domain and the second falls under the mask;
                       // both are refused with a box, and the list stays at four.
                       for (const char* text : {"main.test", "x.mask.test"}) {
                           type(dialog, "1042", text);
                           helmtest::click(dialog, "1041");
                       }
                       EXPECT_EQ(list->count(), 4) << "nothing made";
                       type(dialog, "1042", "d.test");
                       helmtest::click(dialog, "1041");
                       EXPECT_EQ(list->count(), 5);
                       // The synonym exists as soon as it is added and cancelling cannot take it
                       // back, so the button no longer says Cancel. It still returns 2.
                       EXPECT_EQ(dialog->findChild<QPushButton*>("2")->text(), "Close");

                       // Another console deletes b.test first: its deletion fails.
                       ASSERT_TRUE(DestroyDomainSynonym(domain, "b.test"));
                       // The list is not refreshed by the outside deletion, so b.test is still
                       // there to be found and selected.
                       for (const char* text : {"a.test", "b.test", "c.test"})
                           list->findItems(text, Qt::MatchExactly).front()->setSelected(true);
                       // 1043 is also a box of the Security page.
                       QTest::mouseClick(dialog->findChild<QPushButton*>("1043"), Qt::LeftButton);
                       // Of five entries, a.test and c.test go. One failed deletion does not stop
                       // the others, and b.test stays listed.
                       EXPECT_EQ(list->count(), 3);
                       // The lookup below takes the front of a search result, which would be
                       // undefined if b.test were gone, so the sheet is closed early instead.
                       if (list->count() != 3)
                           return helmtest::click(dialog, "2");
                       QListWidgetItem* kept = list->findItems("b.test", Qt::MatchExactly).front();
                       // The entry that could not be deleted also loses its selection.
                       EXPECT_FALSE(kept->isSelected());
                       EXPECT_TRUE(list->findItems("a.test", Qt::MatchExactly).isEmpty());
                       EXPECT_TRUE(list->findItems("c.test", Qt::MatchExactly).isEmpty());
                       helmtest::click(dialog, "2");
                   }),
              2);
    CloseDomain(domain);
    // An ASSERT, because the texts are indexed next: two refusals, then the one failed deletion.
    ASSERT_EQ(boxes.texts.size(), 3u);
    EXPECT_EQ(boxes.texts[0], "Domain \"main.test\" already exists.");
    EXPECT_EQ(boxes.texts[1],
              "\"x.mask.test\"is already included in a synonym mask for domain  \"dom.test\".");
    // rfind from position 0 tests for a prefix; the error text that follows is not fixed here.
    EXPECT_EQ(boxes.texts[2].rfind("Cannot delete synonym b.test.\nError: ", 0), 0u)
        << boxes.texts[2];
    char target[258] = {};
    // The sheet was closed with 2, yet d.test resolves and a.test does not: this page's changes do
    // not wait for OK.
    EXPECT_TRUE(ConvertDomainSynonym(server_, "d.test", target, 257));
    EXPECT_FALSE(ConvertDomainSynonym(server_, "a.test", target, 257));
}

TEST_F(DomainSheet, AccessKeysWriteOnlyWhatTheUserChanged) {
    // UseSvrAccessKeys missing reads as ticked: a look keeps the stored string.
    mvtest::setString(domainKey_, "DefDomainMbxAccessKeys", "1X0XXXX1");
    EXPECT_EQ(edit("dom.test",
                   [](QDialog* dialog) {
                       ASSERT_TRUE(showPage(dialog, "CDomainAccessKeysPage"));
                       EXPECT_TRUE(dialog->findChild<QCheckBox*>("1354")->isChecked());
                       helmtest::click(dialog, "1");
                   }),
              1);
    // The X positions are still X, so looking at the page did not replace them with the states it
    // displayed.
    EXPECT_EQ(mvtest::readString(domainKey_, "DefDomainMbxAccessKeys"), "1X0XXXX1");

    // Own keys: a toggled box changes its position only.
    EXPECT_EQ(edit("dom.test",
                   [](QDialog* dialog) {
                       ASSERT_TRUE(showPage(dialog, "CDomainAccessKeysPage"));
                       // Unticking the server's keys comes first, since only then do the boxes
                       // stand for keys of the domain's own.
                       helmtest::click(dialog, "1354");
                       helmtest::click(dialog, "1342");
                       helmtest::click(dialog, "12321");
                       helmtest::click(dialog, "1");
                   }),
              1);
    // Compared with "1X0XXXX1", only position 1 has changed, from X to 1. The 0, the other X
    // positions and the final 1, which has no box, are as before.
    EXPECT_EQ(mvtest::readString(domainKey_, "DefDomainMbxAccessKeys"), "110XXXX1");
    EXPECT_EQ(mvtest::readDword(domainKey_, "UseSvrAccessKeys"), 0u);

    // Back to the server's keys: the domain's string goes.
    EXPECT_EQ(edit("dom.test",
                   [](QDialog* dialog) {
                       ASSERT_TRUE(showPage(dialog, "CDomainAccessKeysPage"));
                       // Ticking the box again removes the domain's string altogether, while the
                       // flag is now stored as 1 where it was once missing.
                       helmtest::click(dialog, "1354");
                       helmtest::click(dialog, "1");
                   }),
              1);
    bool found = true;
    mvtest::readString(domainKey_, "DefDomainMbxAccessKeys", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(mvtest::readDword(domainKey_, "UseSvrAccessKeys"), 1u);
}

TEST_F(DomainSheet, SecurityPageEditsTheDomainOrShowsTheServerReadOnly) {
    // Sets one server value, so the read-only view can be told from the domain's own values: box
    // 1354 is ticked in the first and empty in the second.
    mvtest::setDword(mvtest::productKey(), "DomSecAllowSetSynonyms", 1);
    EXPECT_EQ(edit("dom.test",
                   [](QDialog* sheet) {
                       ASSERT_TRUE(showPage(sheet, "CDomainSecurityPage"));
                       // A new domain uses the server's values: shown read-only.
                       EXPECT_TRUE(sheet->findChild<QCheckBox*>("1031")->isChecked());
                       // The button's caption follows box 1031: "View..." while the server's
                       // values apply, "Edit..." once it is unticked.
                       EXPECT_EQ(sheet->findChild<QPushButton*>("1366")->text(), "View...");
                       clickInto(sheet, "1366", [](QDialog* dialog) {
                           EXPECT_EQ(dialog->findChild<QLabel*>("1002")->text(),
                                     "USING SERVER DEFAULT");
                           EXPECT_TRUE(dialog->findChild<QLabel*>("1002")->isVisible());
                           EXPECT_TRUE(dialog->findChild<QCheckBox*>("1354")->isChecked());
                           EXPECT_FALSE(dialog->findChild<QCheckBox*>("1353")->isEnabled());
                           helmtest::click(dialog, "1");
                       });
                       // Its own values, before any Apply, written by the dialog's OK.
                       helmtest::click(sheet, "1031");
                       EXPECT_EQ(sheet->findChild<QPushButton*>("1366")->text(), "Edit...");
                       clickInto(sheet, "1366", [](QDialog* dialog) {
                           EXPECT_FALSE(dialog->findChild<QLabel*>("1002")->isVisible());
                           EXPECT_FALSE(dialog->findChild<QCheckBox*>("1354")->isChecked());
                           // This one box becomes AllowNewDomainUser, stored by the inner dialog's
                           // OK while the sheet is still open.
                           helmtest::click(dialog, "1353");
                           helmtest::click(dialog, "1");
                       });
                       helmtest::click(sheet, "2");
                   }),
              2);
    // Cancelling the sheet does not undo what the inner dialog wrote; only the sheet's own flag,
    // UseSvrRemoteSecurity, keeps its old value.
    EXPECT_EQ(mvtest::readDword(domainKey_, "AllowNewDomainUser"), 1u);
    bool found = true;
    // The server stores the same setting under another name, and editing the domain must not
    // create it.
    mvtest::readDword(mvtest::productKey(), "DomSecAllowNewDomainUsr", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(mvtest::readDword(domainKey_, "UseSvrRemoteSecurity"), 1u)
        << "the sheet was cancelled";
}

TEST_F(DomainSheet, ServerAccessKeysDialog) {
    const std::string product = mvtest::productKey();
    auto run = [&](const std::function<void(QDialog*)>& drive) {
        return helmtest::runDriven([&] { return EditAccessKeys(nullptr, server_); }, drive);
    };
    EXPECT_EQ(run([](QDialog* dialog) {
                  // Nothing is stored yet, so these ticks come from the built-in default, in which
                  // all seven boxes are on.
                  for (const char* id : {"1341", "1342", "1351", "1352", "1353", "1348", "1349"})
                      EXPECT_TRUE(dialog->findChild<QCheckBox*>(id)->isChecked()) << id;
                  // The placeholder must have been replaced by the machine name.
                  EXPECT_FALSE(dialog->windowTitle().contains("%1"));
                  helmtest::click(dialog, "1");
              }),
              1);
    bool found = true;
    mvtest::readString(product, "DefServerMbxAccessKeys", &found);
    EXPECT_FALSE(found) << "no change, no write";
    EXPECT_EQ(run([](QDialog* dialog) {
                  helmtest::click(dialog, "1349");
                  helmtest::click(dialog, "1");
              }),
              1);
    // The default "11111110" with box 1349 cleared: position 6 turns to 0 and the whole string is
    // now stored.
    EXPECT_EQ(mvtest::readString(product, "DefServerMbxAccessKeys"), "11111100");
    // A 1 at position 7 cannot be seen in the boxes; it is stored here to see whether it survives.
    mvtest::setString(product, "DefServerMbxAccessKeys", "11111111");
    EXPECT_EQ(run([](QDialog* dialog) {
                  helmtest::click(dialog, "1347");
                  helmtest::click(dialog, "1");
              }),
              1);
    // Button 1347 clears all seven boxes at once, but position 7 keeps its 1.
    EXPECT_EQ(mvtest::readString(product, "DefServerMbxAccessKeys"), "00000001");
}

// With the product key gone, OK has nowhere to write. The dialog must show the error and stay
// open, so the second click, on "2", is what ends it.
TEST_F(DomainSheet, ServerAccessKeysWriteFailureIsToldAndKeepsTheDialog) {
    helmtest::BoxRecorder boxes;
    EXPECT_EQ(helmtest::runDriven([&] { return EditAccessKeys(nullptr, server_); },
                                  [](QDialog* dialog) {
                                      // Another console removes the product key under the dialog.
                                      ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, MV_PRODUCT_KEY),
                                                ERROR_SUCCESS);
                                      helmtest::click(dialog, "1347");
                                      helmtest::click(dialog, "1");
                                      EXPECT_TRUE(dialog->isVisible());
                                      helmtest::click(dialog, "2");
                                  }),
              2);
    // Exactly one box is expected: the failure is told once, and cancelling afterwards adds none.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0].rfind("Cannot set the default mailbox access keys\nError: ", 0), 0u)
        << boxes.texts[0];
}

TEST_F(DomainSheet, TheDefaultDomainListsItsSynonyms) {
    // The empty name opens the default domain, the same one the sheet shows for a null name below.
    DomainHandle* domain = OpenDomain(server_, "");
    ASSERT_NE(domain, nullptr);
    ASSERT_TRUE(CreateDomainSynonym(domain, "alias.test"));
    // Released before the sheet opens, so the sheet finds the synonym through a handle of its own.
    CloseDomain(domain);
    helmtest::BoxRecorder boxes;
    EXPECT_EQ(edit(nullptr,
                   [](QDialog* dialog) {
                       EXPECT_TRUE(showPage(dialog, "CDomainSynonymsPage"));
                       auto* list = dialog->findChild<QListWidget*>("1040");
                       ASSERT_EQ(list->count(), 1);
                       EXPECT_EQ(list->item(0)->text(), "alias.test");
                       helmtest::click(dialog, "2");
                   }),
              2);
    // The message after << is built only when the check fails, and then there is a first text to
    // show.
    EXPECT_TRUE(boxes.texts.empty()) << boxes.texts.front();
}

} // namespace
